// The simulated adapter: the firmware at the far end of the serial line, written from the
// adapter's contract. It wakes on two 0x00 at 4800 baud, identifies itself after 0xE2, echoes
// and answers the baud command, stores register and buffer writes and acknowledges each with
// one 0xF4, answers polls, and starts and stops its report stream on CR and 0x11. Knobs make it
// misbehave in the ways the host must survive.
//
// With master_transfers on, adapters of types 2, 4 and 6 are bus masters on a simulated bus
// (sim/master_engine.h says how): '1' and 'r' carry out the write or read loaded in the
// registers and buffer 0, 's' releases a held bus, 0x12 resets it, and every transfer is
// reported in the stream as the adapter's own. Devices sit on the bus at any 7-bit address
// (WithBus); AddDefaultDevices sets the bus up as the command's simulated adapter has it.
//
// On types 2 and 6 the adapter also answers another master's reads and writes as the emulated
// slaves the host has loaded (sim/slave_engine.h), asking the host for their data with slave
// requests and refill requests, and it drives or watches its trigger line as the configuration
// bytes say (sim/trigger_watch.h). The other master runs a script (StartMasterScript,
// sim/external_master.h); something outside drives the trigger input (SetTriggerInput). While
// one of the emulated slaves holds that master's transfer for the host's answer, the adapter's
// own master waits: a start command then runs once the bus is free.
//
// The report stream has one clock, the adapter's: its time is 0 when the sync byte of the last
// identification went out, and every timed token in it (the adapter's own transfers, watched
// traffic from ReportTraffic, the ticks of ReportTime) is written by its one BusReport, so each
// delta counts from the timed token before it, whoever caused it. Bytes given to Send are
// outside that clock.
//
// Thread-safe: one internal mutex. The output callback is called with that mutex held and must
// not call back into the adapter; the traffic handler is called without it, one call at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/bus_report.h"
#include "sim/encoder.h"
#include "sim/external_master.h"
#include "sim/master_engine.h"
#include "sim/slave_engine.h"
#include "sim/trigger_watch.h"

namespace quenlo::sim {

struct AdapterConfig {
  uint8_t device_type = 2;  // types 1, 2, 4, 5, 6
  uint8_t firmware_version = 0x23;
  std::string baud_reply = "OK\r";  // 1 to 15 bytes ending in CR
  // Carry out master transfers on the simulated bus and report them. Off, the master commands
  // are taken and nothing comes of them, for tests that write the adapter's reports themselves.
  bool master_transfers = false;
};

// Bytes on the line that do not come from this adapter's firmware: another device, or this one
// heard at the wrong speed, or a line that picks up interference. Sent whatever the host does.
struct Noise {
  double bytes_per_second = 0;   // 0: none
  double sync_share = 1.0 / 16;  // share of sync bytes 0xF0 among them; the rest are random
  uint64_t seed = 1;
};

struct Faults {
  bool silent = false;          // never answer anything (noise still goes out)
  int wrong_echo_index = -1;    // echo a wrong byte at this index of the baud command
  int echo_overrun_index = -1;  // insert 0xF2 and a seconds byte before echo byte at this index
  bool long_reply = false;      // reply to the baud command with 16 bytes and no CR
  int drop_acks = 0;            // do not acknowledge the next N register/buffer commands
  int ignore_polls = 0;         // do not answer the next N polls
  bool polls_only = false;      // answer polls, never acknowledge a command
  // Acknowledge register and buffer writes this many ms late. The firmware's output is one
  // queue: whatever it answers meanwhile (a poll, say) goes out after the late acknowledge.
  uint32_t late_ack_ms = 0;
  Noise handshake_noise;  // while the adapter does not monitor
  // While it monitors: random bytes among the reports, between one report's bytes and the
  // next, which the host's decoder must get through.
  Noise stream_noise;
};

class Adapter {
 public:
  enum class State { Asleep, Woken, Identified, BaudEcho, Configured, Monitoring };
  static const char* StateName(State s);
  using TimePoint = std::chrono::steady_clock::time_point;

  // Where AddDefaultDevices puts its devices (7-bit addresses).
  static constexpr uint8_t kDefaultEepromAddress = 0x50;
  static constexpr uint8_t kDefaultSensorAddress = 0x48;

  explicit Adapter(AdapterConfig cfg = {});

  // The time the adapter's output and its report stream are timed by: the steady clock unless
  // a test (or the in-process link, with the test's clock) sets another. Set it before the
  // handshake: the stream's time counts from the sync byte on this clock.
  void SetClock(std::function<TimePoint()> now);
  // When the adapter next has output of its own due (a late acknowledge, noise); nullopt when
  // there is none. Whoever carries the adapter's output calls Flush then.
  std::optional<TimePoint> NextDue() const;
  // How long from now on the adapter's clock until then.
  std::optional<TimePoint::duration> TimeToNextDue() const;
  // Sends what has come due. Host bytes and Send flush too.
  void Flush();

  // Bytes to the host.
  void SetOutput(std::function<void(const uint8_t*, size_t)> out);
  // Bytes from the host, received at the given line speed. Commands may be split anywhere.
  void OnHostBytes(const uint8_t* data, size_t n, uint32_t baud);

  // Change only while no host is talking and no link carries the adapter's output, or from the
  // thread that feeds host bytes.
  Faults& faults();
  AdapterConfig& config();
  // Changes the faults under the adapter's lock: safe while a host talks to it.
  void ChangeFaults(const std::function<void(Faults&)>& change);

  State state() const;
  bool monitoring() const;
  uint32_t wake_count() const;
  uint32_t close_count() const;
  // The speed agreed by the baud command (115200 until one was answered).
  uint32_t baud() const;
  std::array<uint8_t, 256> registers() const;
  std::array<uint8_t, 256> buffer_memory() const;
  struct HostByte {
    uint8_t value;
    uint32_t baud;
  };
  std::vector<HostByte> host_log() const;
  // Every framed register or buffer write received, whole.
  std::vector<std::vector<uint8_t>> commands() const;
  // Single-byte commands received while awake (polls, pull-ups, CR, master and bus commands).
  std::vector<uint8_t> single_commands() const;
  bool pullups() const;
  uint32_t acks_sent() const;
  uint32_t polls_answered() const;
  // When the sync byte of the last identification went out, on the adapter's clock; the host's
  // stream clock starts there.
  TimePoint sync_time() const;
  // The report stream's time now: ms since that sync byte.
  uint64_t stream_ms() const;

  // Raw bytes to the host (a test's own report), sent as one piece. They are outside the
  // stream's clock: a timed token in them puts the host's time off the adapter's.
  void Send(const std::vector<uint8_t>& report);
  // Bus traffic of another master that the adapter watches, reported while it monitors: one
  // transaction, its messages in order, all but the last possibly without a stop (the next is
  // then a repeated start), the last with a stop or an overrun. The first message starts now on
  // the stream's clock plus its gap_ms, or when the bus is free if that is later. False, and
  // nothing sent, while the adapter does not monitor, while its own transfer holds the bus, or
  // when the last message has no stop.
  bool ReportTraffic(const std::vector<BusMessage>& transaction);
  // While monitoring: a one-second tick for each whole second since the stream's last timed
  // token. Without it the ticks of an idle bus go out with the next report, which then carries
  // the same time; a carrier that wants them as they fall due calls this.
  void ReportTime();
  // While monitoring: the overrun report, now on the stream's clock. Whoever carries the
  // adapter's output and had to drop some of it sends this once there is room again.
  void ReportOverrun();
  // Told when monitoring starts (true) and stops (false).
  void SetTrafficHandler(std::function<void(bool monitoring)> handler);

  // The bus, under the adapter's lock: place devices (Add, Attach, Remove), look at them, make
  // one stop acknowledging. Safe while a host talks to the adapter; use must not call back
  // into the adapter, and references to devices are for use inside it (or while no host
  // talks).
  void WithBus(const std::function<void(Bus&)>& use);
  // The EEPROM at 0x50 and the temperature sensor at 0x48, and master_transfers on: the
  // adapter a person can try the master commands on without hardware.
  void AddDefaultDevices();
  // The master's faults (a report that does not match, a start that is lost), changed under
  // the adapter's lock; master_faults() reads what is left of them.
  void ChangeMasterFaults(const std::function<void(MasterFaults&)>& change);
  MasterFaults master_faults() const;
  bool bus_held() const;
  bool waiting_for_refill() const;

  // Another master on the bus runs script from now on the stream's clock, in place of any
  // script before (a transfer of that one in progress ends first). Its steps run while the
  // adapter monitors; one that comes due while it does not waits. Whoever carries the
  // adapter's output sends what the script reports when NextDue says (PtyLink wakes for it).
  void StartMasterScript(MasterScript script);
  // Drops what is left of the script; a transfer in progress ends with a stop.
  void StopMasterScript();
  // Every step of the script has been carried out (true when none was given).
  bool master_script_finished() const;
  // An emulated slave holds the script's transfer until the host answers.
  bool master_script_held() const;
  // What each transfer of the script did, in order.
  std::vector<TransferResult> master_script_results() const;
  // The level that something outside drives onto the trigger line; its edges are reported
  // while the line is an input that configuration byte 2 watches.
  void SetTriggerInput(bool high);
  bool trigger_input() const;
  // Trigger edges the adapter has reported.
  uint64_t trigger_edges() const;

 private:
  void OnByte(uint8_t b, uint32_t baud, std::vector<bool>& changes);
  void Awake(uint8_t b, std::vector<bool>& changes);
  void BaudByte(uint8_t b);
  void FramedByte(uint8_t b);
  void SingleCommand(uint8_t b, std::vector<bool>& changes);
  void Emit(const uint8_t* data, size_t n);
  void Emit(uint8_t b) { Emit(&b, 1); }
  // Out now, or behind what is already waiting for its time.
  void Output(const uint8_t* data, size_t n);
  // The master's report: a piece of a long read waits for the time the bus carried it.
  void EmitMasterReport(const uint8_t* data, size_t n);
  void FlushLocked(TimePoint now);
  // The noise that goes out now, if any.
  const Noise* ActiveNoise() const;
  void Acknowledge();
  void SetMonitoring(bool on, std::vector<bool>& changes);
  uint32_t LineSpeed() const;
  std::optional<TimePoint> NextDueLocked() const;
  bool MasterActive() const;
  uint64_t StreamMs(TimePoint now) const;
  // The slave side: the host's writes, a new stream, the adapter's own master while another
  // one has the bus, and the other master's steps as they come due.
  void SlaveSideWritten(bool buffer, uint8_t first, size_t count);
  void RestartSlaveSide();
  void MasterCommand(uint8_t command);
  void RunDeferredCommand(uint64_t now_ms);
  void RunOtherMaster(TimePoint now);
  bool OtherMasterMayRun() const;
  std::optional<TimePoint> OtherMasterDue() const;
  // The time of the bus byte being reported, of whichever master drives it.
  uint64_t BusMs() const;

  mutable std::mutex mutex_;
  std::mutex handler_mutex_;
  AdapterConfig config_;
  Faults faults_;
  std::function<void(const uint8_t*, size_t)> out_;
  std::function<void(bool)> handler_;
  std::function<TimePoint()> now_;

  struct Timed {
    TimePoint due;
    std::vector<uint8_t> bytes;
  };
  std::deque<Timed> timed_;  // in the order sent; dues never decrease
  // Until then the master's long read is still being reported: it has the bus, and a start
  // command meanwhile finds the adapter busy.
  std::optional<TimePoint> master_reporting_until_;
  std::optional<TimePoint> noise_next_;
  const Noise* noise_running_ = nullptr;  // the noise noise_next_ and noise_rng_ are for
  std::mt19937_64 noise_rng_;

  State state_ = State::Asleep;
  int wake_zeros_ = 0;
  uint32_t wake_count_ = 0;
  uint32_t close_count_ = 0;
  uint32_t agreed_baud_ = 115200;
  bool speed_switched_ = false;
  std::vector<uint8_t> baud_cmd_;
  std::vector<uint8_t> frame_;  // the framed write being received
  size_t frame_len_ = 0;        // its whole length, 0 while none
  MasterEngine::Memory registers_{};
  MasterEngine::Memory buffer_{};
  // The report stream's one writer of timed tokens, whoever has something to report.
  BusReport report_;
  // After the memories it reads and the report it writes.
  MasterEngine engine_;
  // After the engine, whose bus the other master shares.
  SlaveEngine slaves_;
  TriggerWatch trigger_;
  ExternalMaster other_;
  std::optional<uint8_t> deferred_command_;  // a master start that waits for the bus
  bool pullups_ = false;
  uint32_t acks_sent_ = 0;
  uint32_t polls_answered_ = 0;
  TimePoint sync_time_{};
  std::vector<HostByte> host_log_;
  std::vector<std::vector<uint8_t>> commands_;
  std::vector<uint8_t> singles_;
};

}  // namespace quenlo::sim
