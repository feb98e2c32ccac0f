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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenlo/quenlo.h"

namespace quenlo {

class Simulator {
 public:
  struct Options {
    int device_type = 2;               // 1, 2, 4, 5 or 6; types 2, 4 and 6 can be bus master
    uint8_t firmware = 0x23;           // the version byte: major high nibble, tenths low
    bool pace = false;                 // bytes at the serial line's speed, not at once
    bool traffic = false;              // other masters' messages on the bus while monitored
    double messages_per_second = 100;  // their rate; 0: as fast as the line takes them
    uint64_t seed = 1;                 // what they carry follows from it
    bool default_devices = false;      // the EEPROM at 0x50 and the sensor at 0x48
  };

  // Made stopped: Start it.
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

  // Another master on the simulated bus, running a script of transfers one step a line:
  // "r4@0x50" reads four bytes from the device at 0x50, "w2@0x50 0x10 0x20" writes two,
  // "w1@0x50 0x00 r4" writes and reads back after a repeated start, "sleep 100" waits 100 ms,
  // "trigger high" and "trigger low" drive the adapter's trigger input; # starts a comment.
  // The emulated slaves of an adapter of type 2 or 6 answer its reads; the default devices
  // (Options) answer too.
  //
  // Why script cannot run, naming its line ("line 3: ..."); nothing when it can.
  static std::optional<std::string> MasterScriptError(std::string_view script);
  // Once started: the other master runs script from now on, its steps at their times, in
  // place of any script before it. false, and nothing runs, when MasterScriptError names a
  // fault or the simulator is not started.
  bool StartMasterScript(std::string_view script);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
