/*
 * Plays the adapter's end of the serial protocol: host bytes come in with the speed they were sent
 * at, drive a state machine from wake to monitoring, and the replies and bus reports leave through
 * one output callback. No thread runs here; what is due later waits until the owner, who can ask
 * for the next due time, flushes it or makes another call that does. The adapter's own master and
 * a scripted other master share one simulated bus and tell each other how long it is taken. The
 * state sits behind one mutex, and the traffic handler is called with that mutex released.
 */
#include "sim/adapter.h"

#include <cstdlib>
#include <limits>

#include "protocol/commands.h"
#include "sim/devices.h"

namespace quenlo::sim {
namespace {

constexpr uint32_t kWakeBaud = 4800;
constexpr uint32_t kHandshakeBaud = 115200;
// Wake bytes needed in a row at the wake speed.
constexpr int kWakeZeros = 2;
// The low nibble of a framed command holds the number of data bytes less one, so 0 means 1 and 15
// means 16.
constexpr uint8_t kCountMask = 0x0F;
constexpr size_t kFrameHeader = 2;  // command byte and first register or address
// Bytes a speed command may have before its CR, the command byte included. That leaves seven
// digits, so the number fits in 32 bits.
constexpr size_t kBaudCommandMax = 8;
constexpr size_t kLongReplyLength = 16;
constexpr uint8_t kLongReplyFill = 'X';
constexpr uint8_t kEchoSeconds = 7;  // any seconds count will do; the host skips it
constexpr uint8_t kWrongEchoFlip = 0x01;
constexpr uint32_t kKilo = 1000;
constexpr int32_t kSpeeds[] = {Baud_57k6, Baud_115k2, Baud_230k4, Baud_460k8, Baud_921k6};
// The most noise one flush sends; a carrier that fell behind gets no credit for the rest.
constexpr size_t kNoiseBurstMax = 1024;

bool IsDigit(uint8_t b) {
  return b >= '0' && b <= '9';
}

// The command names a speed in whole kilobaud; the adapter runs at the standard speed
// nearest to it.
uint32_t SpeedForKilobaud(uint32_t k) {
  uint32_t best = kHandshakeBaud;
  uint64_t best_diff = std::numeric_limits<uint64_t>::max();
  for (int32_t s : kSpeeds) {
    // Whole kilobaud, rounded down as the command names them: 57600 counts as 57.
    const uint64_t ks = static_cast<uint64_t>(s) / kKilo;
    const uint64_t diff = ks > k ? ks - k : k - ks;
    // A tie keeps the earlier, lower speed: 86 is 29 away from both 57 and 115 and gives 57600,
    // while 100 gives 115200.
    if (diff < best_diff) {
      best_diff = diff;
      best = static_cast<uint32_t>(s);
    }
  }
  return best;
}

}  // namespace

const char* Adapter::StateName(State s) {
  switch (s) {
    case State::Asleep:
      return "Asleep";
    case State::Woken:
      return "Woken";
    case State::Identified:
      return "Identified";
    case State::BaudEcho:
      return "BaudEcho";
    case State::Configured:
      return "Configured";
    case State::Monitoring:
      return "Monitoring";
  }
  // Reached for a value outside the enum. The switch has no default, so a compiler that checks
  // enum switches can point out a new state.
  return "?";
}

// Wires the parts to the same registers, buffer and report. The engine's reports leave through
// EmitMasterReport, because they may have to wait for the bus; the trigger's and the other
// master's go straight to Emit. other_ is built from engine_.bus(), slaves_ and trigger_, so the
// class must declare it after them.
Adapter::Adapter(AdapterConfig cfg)
    : config_(std::move(cfg)),
      now_([] { return std::chrono::steady_clock::now(); }),
      engine_(registers_, buffer_, report_,
              [this](const uint8_t* data, size_t n) { EmitMasterReport(data, n); }),
      slaves_(registers_, buffer_, report_),
      trigger_(registers_, buffer_, report_,
               [this](const uint8_t* data, size_t n) { Emit(data, n); }),
      other_(engine_.bus(), slaves_, trigger_, report_,
             [this](const uint8_t* data, size_t n) { Emit(data, n); }) {
  // The trigger's match sees every byte on the bus, whichever master drives it.
  report_.SetWatcher({[this](bool own) {
                        // The trigger is told the state before each transfer, as SetMonitoring
                        // does not tell it of a change.
                        trigger_.SetReporting(state_ == State::Monitoring);
                        trigger_.OnStart();
                        if (own) trigger_.OnMasterTransfer(BusMs());
                      },
                      [this](uint8_t b) { trigger_.OnByte(b, BusMs()); }});
}

// sync_time_ and the queued due times stay as they are, so a new clock has to go on from the old
// one's time or they no longer fit it.
void Adapter::SetClock(std::function<TimePoint()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

// Picks the noise for the current state, null when its rate is zero. The pointer leads into
// faults_, and FlushLocked compares it with the last one to notice a change of noise.
const Noise* Adapter::ActiveNoise() const {
  const Noise& noise = state_ == State::Monitoring ? faults_.stream_noise : faults_.handshake_noise;
  return noise.bytes_per_second > 0 ? &noise : nullptr;
}

std::optional<Adapter::TimePoint> Adapter::NextDue() const {
  std::lock_guard lock(mutex_);
  return NextDueLocked();
}

// Zero when something is overdue, empty when nothing is waiting. The due time and the clock are
// read under one lock.
std::optional<Adapter::TimePoint::duration> Adapter::TimeToNextDue() const {
  std::lock_guard lock(mutex_);
  const std::optional<TimePoint> due = NextDueLocked();
  if (!due) return std::nullopt;
  const TimePoint now = now_();
  return *due > now ? *due - now : TimePoint::duration::zero();
}

// The earliest of three sources: the queued output, the noise and the other master. The queue is
// kept sorted by due time, so its front is enough.
std::optional<Adapter::TimePoint> Adapter::NextDueLocked() const {
  std::optional<TimePoint> due;
  if (!timed_.empty()) due = timed_.front().due;
  if (const Noise* active = ActiveNoise()) {
    // Noise that has not set in yet is due at once, so that the next flush starts it.
    const TimePoint noise = noise_next_ && noise_running_ == active ? *noise_next_ : now_();
    if (!due || noise < *due) due = noise;
  }
  if (const auto other = OtherMasterDue(); other && (!due || *other < *due)) due = other;
  return due;
}

void Adapter::Flush() {
  std::lock_guard lock(mutex_);
  FlushLocked(now_());
}

// Brings the output up to now: queued bytes first, then the other master's steps, then noise.
// Callers hold the lock and flush before they add output of their own, so that what was due
// earlier goes first.
void Adapter::FlushLocked(TimePoint now) {
  while (!timed_.empty() && timed_.front().due <= now) {
    const Timed t = std::move(timed_.front());
    timed_.pop_front();
    // Called with the state mutex held, here and in Output, so the callback must not wait for a
    // thread that needs the adapter.
    if (out_) out_(t.bytes.data(), t.bytes.size());
  }
  RunOtherMaster(now);
  const Noise* active = ActiveNoise();
  // A change of noise drops the old schedule, and the new noise starts from its own seed below.
  if (active != noise_running_) noise_next_.reset();
  noise_running_ = active;
  if (!active) return;
  const Noise& noise = *active;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / noise.bytes_per_second));
  if (!noise_next_) {
    // Each noise starts from its seed when it sets in: the same seed, the same bytes.
    noise_next_ = now;
    noise_rng_.seed(noise.seed);
  }
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Drawn as int because the standard does not allow uint8_t as this distribution's type.
  std::uniform_int_distribution<int> any(0, 255);
  std::vector<uint8_t> bytes;
  // One byte for each period passed: at 200 bytes a second and 20 ms after the due time, the slots
  // at 0, 5, 10, 15 and 20 ms give 5 bytes.
  while (*noise_next_ <= now && bytes.size() < kNoiseBurstMax) {
    bytes.push_back(chance(noise_rng_) < noise.sync_share ? TOK_SYNC
                                                          : static_cast<uint8_t>(any(noise_rng_)));
    *noise_next_ += period;
  }
  // Still behind after a full burst: the rest is dropped. At 1000 bytes a second a pause of 5 s
  // yields 1024 bytes, and the next one comes 1 ms from now.
  if (*noise_next_ <= now) noise_next_ = now + period;
  // Not the firmware's output: neither silence nor a late acknowledge holds it back.
  if (out_ && !bytes.empty()) out_(bytes.data(), bytes.size());
}

// While no output is set, bytes are dropped rather than kept for a later one.
void Adapter::SetOutput(std::function<void(const uint8_t*, size_t)> out) {
  std::lock_guard lock(mutex_);
  out_ = std::move(out);
}

// Takes the mutex the handler is called under, so a handler still running on another thread has
// returned before it is replaced.
void Adapter::SetTrafficHandler(std::function<void(bool)> handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

// Entry point for the host's bytes. Changes of monitoring are gathered over the whole block and
// told in order afterwards, so an off and an on within one block both reach the handler.
void Adapter::OnHostBytes(const uint8_t* data, size_t n, uint32_t baud) {
  std::vector<bool> changes;
  {
    std::lock_guard lock(mutex_);
    FlushLocked(now_());
    for (size_t i = 0; i < n; ++i) {
      // Logged before any check, so bytes lost to a wrong speed are in the log too.
      host_log_.push_back({data[i], baud});
      OnByte(data[i], baud, changes);
    }
  }
  if (changes.empty()) return;
  // Told outside the state lock: the handler may start or join a thread that sends reports.
  std::lock_guard lock(handler_mutex_);
  if (!handler_) return;
  for (bool on : changes) handler_(on);
}

// The speed the adapter listens at: 115200 until a speed command is complete, the agreed one after
// it.
uint32_t Adapter::LineSpeed() const {
  return speed_switched_ ? agreed_baud_ : kHandshakeBaud;
}

void Adapter::OnByte(uint8_t b, uint32_t baud, std::vector<bool>& changes) {
  if (baud == kWakeBaud) {
    // At 4800 baud only the wake counts; whatever else arrives that slowly is noise.
    if (b != CMD_WAKE) {
      wake_zeros_ = 0;
      return;
    }
    // A byte at another speed or another value in between starts the count again, so the wake
    // bytes must follow each other directly.
    if (++wake_zeros_ < kWakeZeros) return;
    wake_zeros_ = 0;
    // Has to come before state_ is set: SetMonitoring sees by state_ whether monitoring ends here,
    // and leaves Configured behind, which the next line replaces.
    SetMonitoring(false, changes);
    state_ = State::Woken;
    ++wake_count_;
    agreed_baud_ = kHandshakeBaud;
    speed_switched_ = false;
    // A frame or speed command cut off by the wake is forgotten; otherwise its rest would swallow
    // the first bytes of the new handshake.
    frame_len_ = 0;
    frame_.clear();
    baud_cmd_.clear();
    return;
  }
  wake_zeros_ = 0;
  if (state_ == State::Asleep) return;
  // A byte sent at another speed than the adapter listens at arrives garbled; it is lost.
  if (baud != LineSpeed()) return;
  Awake(b, changes);
}

// The order of the tests matters: an unfinished frame takes the byte first, since its data may
// have the value of any command, then an unfinished speed command, and only then can a new command
// begin.
void Adapter::Awake(uint8_t b, std::vector<bool>& changes) {
  if (frame_len_ > 0) {
    FramedByte(b);
    return;
  }
  if (state_ == State::BaudEcho) {
    BaudByte(b);
    return;
  }
  const uint8_t nibble = b >> 4;
  if (nibble == ACKED_NIBBLE_REGISTER || nibble == ACKED_NIBBLE_BUFFER) {
    frame_.assign(1, b);
    // Command byte, first address and 1 to 16 data bytes: a low nibble of 3 gives 2 + 3 + 1 = 6
    // bytes in all.
    frame_len_ = kFrameHeader + (b & kCountMask) + 1;
    return;
  }
  // The speed is agreed once after identification; in other states this byte falls through to
  // SingleCommand.
  if (state_ == State::Identified && b == CMD_BAUD) {
    state_ = State::BaudEcho;
    baud_cmd_.clear();
    BaudByte(b);
    return;
  }
  SingleCommand(b, changes);
}

// Echoes the speed command byte by byte and acts on it at the CR. The fault indexes count from the
// command byte, which is 0.
void Adapter::BaudByte(uint8_t b) {
  const int index = static_cast<int>(baud_cmd_.size());
  baud_cmd_.push_back(b);
  if (index == faults_.echo_overrun_index) {
    const uint8_t sync[] = {TOK_OVERRUN, kEchoSeconds};
    Emit(sync, sizeof sync);
  }
  Emit(index == faults_.wrong_echo_index ? static_cast<uint8_t>(b ^ kWrongEchoFlip) : b);
  if (b == CHAR_CR) {
    uint32_t k = 0;
    // Skips the command byte in front and the CR at the end: 1, 11, 115 for "115". Other
    // characters have already ended the command below, so each byte here is a digit.
    for (size_t i = 1; i + 1 < baud_cmd_.size(); ++i) k = k * 10 + (baud_cmd_[i] - '0');
    if (faults_.long_reply) {
      const std::vector<uint8_t> reply(kLongReplyLength, kLongReplyFill);
      Emit(reply.data(), reply.size());
    } else {
      const auto* reply = reinterpret_cast<const uint8_t*>(config_.baud_reply.data());
      Emit(reply, config_.baud_reply.size());
    }
    // Follows the reply: from here on LineSpeed expects the host at the new speed.
    agreed_baud_ = SpeedForKilobaud(k);
    speed_switched_ = true;
    state_ = State::Configured;
    return;
  }
  // A byte that is no digit, or one too many, has been echoed but ends the command; the host may
  // begin a new one from Identified.
  if ((index > 0 && !IsDigit(b)) || baud_cmd_.size() > kBaudCommandMax) {
    state_ = State::Identified;
    baud_cmd_.clear();
  }
}

void Adapter::FramedByte(uint8_t b) {
  frame_.push_back(b);
  if (frame_.size() < frame_len_) return;
  const uint8_t first = frame_[1];
  const size_t count = frame_len_ - kFrameHeader;
  auto& memory = (frame_[0] >> 4) == ACKED_NIBBLE_REGISTER ? registers_ : buffer_;
  for (size_t i = 0; i < count; ++i) {
    // The address wraps within the 256 bytes: four values from 0xFE go to 0xFE, 0xFF, 0x00 and
    // 0x01.
    memory[static_cast<uint8_t>(first + i)] = frame_[kFrameHeader + i];
  }
  commands_.push_back(frame_);
  // Read, like first and count, before frame_ is cleared.
  const bool buffer = (frame_[0] >> 4) == ACKED_NIBBLE_BUFFER;
  frame_len_ = 0;
  frame_.clear();
  Acknowledge();
  // A write waiting for this half goes on only after the acknowledge: the host sees the
  // acknowledge of its refill before the bytes that use it.
  if (buffer && MasterActive()) engine_.OnBufferWritten(first, count, StreamMs(now_()));
  // Also told outside monitoring, so that settings written beforehand arrive; bus work is held
  // back there.
  SlaveSideWritten(buffer, first, count);
}

bool Adapter::MasterActive() const {
  return config_.master_transfers && state_ == State::Monitoring;
}

// Milliseconds since the sync byte, the time base of the reports. A clock at or before the sync
// gives 0, as the unsigned result would otherwise wrap.
uint64_t Adapter::StreamMs(TimePoint now) const {
  if (now <= sync_time_) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - sync_time_).count());
}

// Answers a framed write, subject to the faults: withheld, dropped a set number of times, or late.
void Adapter::Acknowledge() {
  if (faults_.polls_only) return;
  if (faults_.drop_acks > 0) {
    --faults_.drop_acks;
    return;
  }
  ++acks_sent_;
  if (faults_.late_ack_ms == 0) {
    Emit(TOK_ACK);
    return;
  }
  if (faults_.silent || !out_) return;
  TimePoint due = now_() + std::chrono::milliseconds(faults_.late_ack_ms);
  // Raised to the last entry's time to keep the queue sorted: due at 150 ms behind an entry for
  // 180 ms, it waits until 180.
  if (!timed_.empty() && timed_.back().due > due) due = timed_.back().due;
  timed_.push_back({due, {TOK_ACK}});
}

void Adapter::SingleCommand(uint8_t b, std::vector<bool>& changes) {
  singles_.push_back(b);
  switch (b) {
    case CMD_START:
      // A repeated start while Identified begins the stream anew; once a speed is agreed it is
      // ignored until the next wake.
      if (state_ == State::Woken || state_ == State::Identified) {
        const uint8_t identity[] = {TOK_SYNC, config_.device_type, config_.firmware_version};
        sync_time_ = now_();
        // A new stream: its clock starts at the sync byte, and what the master had on the bus
        // is gone with the old one.
        engine_.SetDeviceType(config_.device_type);
        engine_.Restart();
        master_reporting_until_.reset();
        RestartSlaveSide();
        Emit(identity, sizeof identity);
        state_ = State::Identified;
      }
      break;
    case CMD_POLL:
      if (faults_.ignore_polls > 0) {
        --faults_.ignore_polls;
        break;
      }
      // Sent through Emit rather than Acknowledge, so the faults for acknowledges do not touch the
      // answer to a poll.
      Emit(TOK_ACK);
      ++polls_answered_;
      break;
    case CMD_PULLUPS_ON:
      pullups_ = true;
      break;
    case CMD_PULLUPS_OFF:
      pullups_ = false;
      break;
    case CMD_MONITOR:
      // Needs an agreed speed, so a monitor command before that does nothing.
      if (state_ == State::Configured) SetMonitoring(true, changes);
      break;
    case CMD_CLOSE:
      // Before state_ changes, as at the wake, or the end of monitoring would go unnoticed.
      SetMonitoring(false, changes);
      state_ = State::Asleep;
      speed_switched_ = false;
      agreed_baud_ = kHandshakeBaud;
      ++close_count_;
      break;
    default:
      // The master acts only while it reports: a transfer nobody hears of would leave the
      // stream's clock behind the bus.
      if (MasterEngine::Handles(b) && MasterActive()) MasterCommand(b);
      break;
  }
}

// Records real changes only; OnHostBytes passes them to the handler once the state lock is
// released.
void Adapter::SetMonitoring(bool on, std::vector<bool>& changes) {
  const bool was = state_ == State::Monitoring;
  if (on == was) return;
  state_ = on ? State::Monitoring : State::Configured;
  changes.push_back(on);
}

void Adapter::Emit(const uint8_t* data, size_t n) {
  // Silence holds back the firmware's own output here; Send goes to Output directly and is not
  // affected.
  if (faults_.silent) return;
  Output(data, n);
}

// With pacing on, a report waits until the simulated bus time at which it arose; without it, it
// goes out at once.
void Adapter::EmitMasterReport(const uint8_t* data, size_t n) {
  if (!engine_.pacing() || faults_.silent || !out_ || n == 0) {
    Emit(data, n);
    return;
  }
  TimePoint due = sync_time_ + std::chrono::duration_cast<TimePoint::duration>(
                                   std::chrono::nanoseconds(engine_.bus_ns()));
  if (!timed_.empty() && timed_.back().due > due) due = timed_.back().due;
  timed_.push_back({due, std::vector<uint8_t>(data, data + n)});
  // MasterCommand refuses a new start until this time.
  master_reporting_until_ = due;
}

void Adapter::Output(const uint8_t* data, size_t n) {
  if (!out_ || n == 0) return;
  if (timed_.empty()) {
    out_(data, n);
    return;
  }
  // While something is queued, later output joins the last entry and leaves with it, so that
  // nothing overtakes a report or a late acknowledge.
  timed_.back().bytes.insert(timed_.back().bytes.end(), data, data + n);
}

// Puts out a finished report in any state, unlike ReportTraffic, which needs monitoring.
void Adapter::Send(const std::vector<uint8_t>& report) {
  std::lock_guard lock(mutex_);
  FlushLocked(now_());
  Output(report.data(), report.size());
}

bool Adapter::ReportTraffic(const std::vector<BusMessage>& transaction) {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  FlushLocked(now);
  // False tells the caller that the transaction was not reported, here because nobody monitors or
  // the other master has the bus.
  if (state_ != State::Monitoring || other_.busy()) return false;
  return engine_.Monitored(transaction, StreamMs(now));
}

void Adapter::ReportTime() {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  FlushLocked(now);
  if (state_ == State::Monitoring) engine_.Idle(StreamMs(now));
}

void Adapter::ReportOverrun() {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  FlushLocked(now);
  if (state_ == State::Monitoring) engine_.Overrun(StreamMs(now));
}

// The callback runs under the state lock, so it must not call back into the adapter or keep the
// reference.
void Adapter::WithBus(const std::function<void(Bus&)>& use) {
  std::lock_guard lock(mutex_);
  use(engine_.bus());
}

void Adapter::AddDefaultDevices() {
  std::lock_guard lock(mutex_);
  engine_.bus().Add<Eeprom>(kDefaultEepromAddress);
  engine_.bus().Add<RegisterSensor>(kDefaultSensorAddress);
  // Without this MasterActive stays false and the host's transfers would not reach the devices.
  config_.master_transfers = true;
}

void Adapter::ChangeMasterFaults(const std::function<void(MasterFaults&)>& change) {
  std::lock_guard lock(mutex_);
  change(engine_.faults());
}

MasterFaults Adapter::master_faults() const {
  std::lock_guard lock(mutex_);
  return engine_.faults();
}

bool Adapter::bus_held() const {
  std::lock_guard lock(mutex_);
  return engine_.bus_held();
}

bool Adapter::waiting_for_refill() const {
  std::lock_guard lock(mutex_);
  return engine_.waiting_for_refill();
}

// Hands out the faults without the lock, for setting them up before other threads use the adapter;
// ChangeFaults is the way after that.
Faults& Adapter::faults() {
  return faults_;
}
AdapterConfig& Adapter::config() {
  return config_;
}
void Adapter::ChangeFaults(const std::function<void(Faults&)>& change) {
  std::lock_guard lock(mutex_);
  change(faults_);
}

Adapter::State Adapter::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
// Locks through state(), so it is for callers that do not hold the mutex; code inside compares
// state_ itself.
bool Adapter::monitoring() const {
  return state() == State::Monitoring;
}
uint32_t Adapter::wake_count() const {
  std::lock_guard lock(mutex_);
  return wake_count_;
}
uint32_t Adapter::close_count() const {
  std::lock_guard lock(mutex_);
  return close_count_;
}
uint32_t Adapter::baud() const {
  std::lock_guard lock(mutex_);
  return agreed_baud_;
}
std::array<uint8_t, 256> Adapter::registers() const {
  std::lock_guard lock(mutex_);
  return registers_;
}
std::array<uint8_t, 256> Adapter::buffer_memory() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}
std::vector<Adapter::HostByte> Adapter::host_log() const {
  std::lock_guard lock(mutex_);
  return host_log_;
}
std::vector<std::vector<uint8_t>> Adapter::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}
std::vector<uint8_t> Adapter::single_commands() const {
  std::lock_guard lock(mutex_);
  return singles_;
}
bool Adapter::pullups() const {
  std::lock_guard lock(mutex_);
  return pullups_;
}
uint32_t Adapter::acks_sent() const {
  std::lock_guard lock(mutex_);
  return acks_sent_;
}
uint32_t Adapter::polls_answered() const {
  std::lock_guard lock(mutex_);
  return polls_answered_;
}
Adapter::TimePoint Adapter::sync_time() const {
  std::lock_guard lock(mutex_);
  return sync_time_;
}
uint64_t Adapter::stream_ms() const {
  std::lock_guard lock(mutex_);
  return StreamMs(now_());
}

void Adapter::StartMasterScript(MasterScript script) {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  FlushLocked(now);
  // Before the stream runs the script waits for it; a new sync starts it at the stream's start.
  other_.Start(std::move(script), state_ == State::Monitoring ? StreamMs(now) : 0);
  // Runs steps that are due already instead of leaving them to the next flush.
  RunOtherMaster(now);
}

void Adapter::StopMasterScript() {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  FlushLocked(now);
  // Nobody hears the end of a transfer the stream has left behind.
  if (state_ != State::Monitoring) other_.Restart();
  other_.Stop(StreamMs(now));
  // Ending the script may free the bus for a start that waited for it.
  RunDeferredCommand(StreamMs(now));
}

bool Adapter::master_script_finished() const {
  std::lock_guard lock(mutex_);
  return other_.finished();
}

bool Adapter::master_script_held() const {
  std::lock_guard lock(mutex_);
  return other_.held();
}

std::vector<TransferResult> Adapter::master_script_results() const {
  std::lock_guard lock(mutex_);
  return other_.results();
}

void Adapter::SetTriggerInput(bool high) {
  std::lock_guard lock(mutex_);
  const TimePoint now = now_();
  FlushLocked(now);
  // Told first, so that the change of level is handled according to the current state.
  trigger_.SetReporting(state_ == State::Monitoring);
  trigger_.SetInput(high, StreamMs(now));
}

bool Adapter::trigger_input() const {
  std::lock_guard lock(mutex_);
  return trigger_.input();
}

uint64_t Adapter::trigger_edges() const {
  std::lock_guard lock(mutex_);
  return trigger_.edges();
}

// Passes a host write on to the slaves, and a register write to the trigger as well. The slaves
// answer whether a transfer they hold can now go on.
void Adapter::SlaveSideWritten(bool buffer, uint8_t first, size_t count) {
  const bool monitoring = state_ == State::Monitoring;
  const TimePoint now = now_();
  const uint64_t now_ms = StreamMs(now);
  trigger_.SetReporting(monitoring);
  bool go_on = false;
  if (buffer) {
    go_on = slaves_.OnBufferWritten(first, count);
  } else {
    go_on = slaves_.OnRegistersWritten(first, count);
    trigger_.OnRegistersWritten(first, count, now_ms);
  }
  if (!go_on || !monitoring) return;
  // The host's answer lets the held transfer go on; the adapter's own master, if it waited for
  // the bus, comes before the other master's next step.
  other_.Resume(now_ms);
  RunDeferredCommand(now_ms);
  RunOtherMaster(now);
}

void Adapter::RestartSlaveSide() {
  // The type is read from config_ at each sync, so a change made there takes effect with the next
  // stream.
  slaves_.SetDeviceType(config_.device_type);
  trigger_.SetDeviceType(config_.device_type);
  slaves_.Restart();
  trigger_.Restart();
  other_.Restart();
  // The hold and the waiting command are set and cleared as a pair; a hold left without its
  // command would have nothing to lift it.
  other_.HoldOff(false);
  deferred_command_.reset();
}

void Adapter::MasterCommand(uint8_t command) {
  const uint64_t now_ms = StreamMs(now_());
  if (other_.busy()) {
    // One of the emulated slaves holds another master's transfer for the host: the bus is not
    // free. A reset ends that transfer; a start waits for the bus, the latest one only, as the
    // host sends it again when its report is late.
    if (command == CMD_RESET_BUS) {
      other_.ResetBus(now_ms);
      RunDeferredCommand(now_ms);
    } else if (command == CMD_START_WRITE || command == CMD_START_READ) {
      // Replaces a start already waiting, and holds the script so that it does not take the bus
      // again first.
      deferred_command_ = command;
      other_.HoldOff(true);
    }
    // Other commands are dropped while the bus is taken.
    return;
  }
  if (master_reporting_until_ && now_() < *master_reporting_until_ &&
      (command == CMD_START_WRITE || command == CMD_START_READ)) {
    return;  // busy with a long read: the start is not taken
  }
  // Gives the engine the other master's bus time, so that its transfer is not placed before that
  // one's end.
  engine_.BusBusyUntil(other_.bus_ns());
  engine_.OnCommand(command, now_ms);
}

// Does nothing while the other master is still busy, so it can be called whenever the bus may have
// become free.
void Adapter::RunDeferredCommand(uint64_t now_ms) {
  if (!deferred_command_ || other_.busy()) return;
  const uint8_t command = *deferred_command_;
  deferred_command_.reset();
  other_.HoldOff(false);
  engine_.BusBusyUntil(other_.bus_ns());
  engine_.OnCommand(command, now_ms);
}

// The adapter's own master is in the middle of a transfer while it waits for a refill or holds the
// bus; the script has to wait then.
bool Adapter::OtherMasterMayRun() const {
  return !engine_.waiting_for_refill() && !engine_.bus_held();
}

void Adapter::RunOtherMaster(TimePoint now) {
  if (state_ != State::Monitoring || !OtherMasterMayRun()) return;
  trigger_.SetReporting(true);
  // Bus time is exchanged in both directions: if the engine's last transfer ended at 5 ms, a step
  // due at 3 ms has to wait for it, and afterwards the engine learns how long the script used the
  // bus.
  other_.BusBusyUntil(engine_.bus_ns());
  other_.Run(StreamMs(now));
  engine_.BusBusyUntil(other_.bus_ns());
}

std::optional<Adapter::TimePoint> Adapter::OtherMasterDue() const {
  // The same conditions as in RunOtherMaster; a due time it would not act on would wake the caller
  // again and again for nothing.
  if (state_ != State::Monitoring || !OtherMasterMayRun()) return std::nullopt;
  const std::optional<uint64_t> ms = other_.NextDueMs();
  if (!ms) return std::nullopt;
  return sync_time_ + std::chrono::milliseconds(*ms);
}

// Bus time in whole milliseconds, from the clock of the master that has the bus: 2500000 ns gives
// 2.
uint64_t Adapter::BusMs() const {
  constexpr uint64_t kNsPerMs = 1000000;
  return (other_.busy() ? other_.bus_ns() : engine_.bus_ns()) / kNsPerMs;
}

}  // namespace quenlo::sim
