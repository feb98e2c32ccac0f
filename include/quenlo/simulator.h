// quenlo::Simulator: a simulated adapter on a pseudo-terminal, to try a program (or the
// command) without the hardware. It answers the handshake and the commands as an adapter of
// its device type does; a program opens it like any adapter, by its path.
//
//   quenlo::Simulator simulator({.traffic = true});
//   simulator.Start();                    // throws quenlo::Error when it cannot
//   quenlo::Adapter adapter;
//   adapter.SetDevice(simulator.Path());
//
// It comes with the project's build (the quenlo_sim library), not with the installed library.
//
// Threading: the simulated adapter runs on threads of its own; call its members from one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo/quenlo.h"

namespace quenlo {

class Simulator {
 public:
  // When a fault of the line sets in: once the adapter has sent this many bytes in all, or this
  // long after the sync byte of its first handshake (a host that connects late meets the fault
  // as early in its connection), whichever comes first. Neither: never.
  struct FaultPoint {
    std::optional<uint64_t> after_bytes = std::nullopt;
    std::optional<std::chrono::milliseconds> after_time = std::nullopt;
  };

  // What a fault of the line did, as it happened.
  enum class LineEvent {
    HungUp,       // the adapter went away: the device is gone
    Silent,       // it fell silent: no answer, no report, the line stays
    StallBegins,  // it stopped reading the host's bytes
    StallEnds,    // it reads them again
  };

  struct Options {
    int device_type = 2;               // 1, 2, 4, 5 or 6; types 2, 4 and 6 can be bus master
    uint8_t firmware = 0x23;           // the version byte: major high nibble, tenths low
    bool pace = false;                 // bytes at the serial line's speed, not at once
    bool traffic = false;              // other masters' messages on the bus while monitored
    double messages_per_second = 100;  // their rate; 0: as fast as the line takes them
    uint64_t seed = 1;                 // what they carry follows from it
    bool default_devices = false;      // the EEPROM at 0x50 and the sensor at 0x48
    // With default_devices: the EEPROM's first bytes (256 at most), the rest erased (0xFF).
    std::vector<uint8_t> eeprom = {};
    // Bus traffic in bursts of this many messages, back to back, every burst_every, in place
    // of the steady rate (a transaction's write and read stay in one burst). 0: no bursts.
    uint64_t burst = 0;
    std::chrono::milliseconds burst_every{1000};

    // Faults, for trying a host against a misbehaving adapter. Each sets in once and stays
    // until the simulator stops (a stall ends after its length).
    // Acknowledge register and buffer writes this many ms late; what the adapter answers
    // meanwhile goes out after the late acknowledge.
    uint32_t late_ack_ms = 0;
    FaultPoint hang_up = {};  // it goes away as an unplugged adapter does
    FaultPoint silence = {};  // it answers and reports nothing more; the host's writes go on
    // The device at this 7-bit address stops acknowledging (its address and every byte) after
    // answering stop_acking_after messages to it (0: at once). There must be a device there.
    std::optional<int> stop_acking = std::nullopt;
    uint32_t stop_acking_after = 0;
    // It stops reading the host's bytes for stall_length (0: no stall) from stall_at on (one
    // with neither set: from the first handshake); they wait in the line, then come all at once.
    std::chrono::milliseconds stall_length{0};
    FaultPoint stall_at = {};
    // Random bytes among the reports while it monitors, this many a second (0: none); the same
    // seed, the same bytes.
    double noise = 0;
    uint64_t noise_seed = 1;
  };

  // Made stopped: Start it. Error (Kind::InvalidArgument) when stop_acking names an address
  // with no device on the simulated bus.
  explicit Simulator(const Options& options);
  Simulator();
  // Stops it.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Makes the pseudo-terminal and starts answering on it; Error (Kind::System, with the
  // system's error number) when the pseudo-terminal cannot be made.
  void Start();
  // The device to open (SetDevice); empty until started.
  std::string Path() const;
  // Stops answering and closes the pseudo-terminal; a program that has it open sees a hang-up.
  void Stop();

  // Told on a thread of the simulator as each fault of the line sets in (and as a stall
  // ends); it must not call back into the simulator. Before Start.
  void SetLineEventHandler(std::function<void(LineEvent)> handler);

  // The bytes the adapter has sent since it started.
  uint64_t BytesSent() const;
  // The generated messages it has sent since monitoring last started.
  uint64_t Pumped() const;
  // Since it started: the generated messages that went into its transmit buffer whole, and
  // those (and the bytes) the buffer had to drop because the host did not read in time; the
  // host is told of each such loss as the adapter's overrun.
  struct TransmitCounts {
    uint64_t messages_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t messages_dropped = 0;
    uint64_t bytes_dropped = 0;
  };
  TransmitCounts Transmitted() const;
  // It has gone away (Options::hang_up).
  bool HungUp() const;
  // It has fallen silent (Options::silence).
  bool Silent() const;

  // The memory of the EEPROM at a 7-bit address; nothing when no EEPROM is there.
  std::optional<std::vector<uint8_t>> EepromMemory(int addr7) const;
  // The level something outside drives onto the adapter's trigger input.
  bool TriggerInput() const;
  void SetTriggerInput(bool high);
  // Another master on the simulated bus, running a script of transfers one step a line:
  // "r4@0x50" reads four bytes from the device at 0x50, "w2@0x50 0x10 0x20" writes two,
  // "w1@0x50 0x00 r4" writes and reads back after a repeated start, "sleep 100" waits 100 ms,
  // "rate 400000" clocks what follows at 400 kbit/s, "trigger high" and "trigger low" drive the
  // adapter's trigger input; # starts a comment. The emulated slaves of an adapter of type 2 or 6
  // answer its reads; the default devices (Options) answer too.
  //
  // Why script cannot run, naming its line ("line 3: ..."); nothing when it can.
  static std::optional<std::string> MasterScriptError(std::string_view script);
  // The other master runs script from now on (before Start: once the adapter is monitored), its
  // steps at their times, in place of any script before it. Error (Kind::InvalidArgument) with
  // what MasterScriptError says, and nothing runs, when the script does not parse.
  void RunMasterScript(std::string_view script);
  // The script has run to its end (or none was started).
  bool MasterScriptFinished() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
