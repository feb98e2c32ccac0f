// Fuzz target: arbitrary bytes from the adapter, through the handshake or straight into the
// running link, one byte at a time as the window procedure feeds them, or through the receive
// ring as the window procedure drains it; and between them what a host does meanwhile: master
// transfers, slaves loaded and reloaded (also from the Slave event, as a host answers a
// request), the trigger's match, property changes, the window loop with its timers, a
// reconnection, holes in the receive ring as a full ring leaves them.
//
// The control opens a port stand-in instead of a real one: it takes every speed change and
// write at once (or, as the input says, part of a write, or fails it) and, as an adapter that
// answers at once would, sets the acknowledge event for framed writes, so the handshake gets
// past the speed switch to the configuration of bus-master types and every link state is
// reached. The receive thread waits for the close without reading: the input stands for what
// it would have read. Waits are on a virtual clock and cost nothing. The rings are drained
// after every input (and part-way through a long one) so that memory stays bounded.
//
// The first input byte sets up the run:
//   bit 0     start in the running link (set) or waiting for the sync byte (clear)
//   bit 1     through the receive ring (set) or one byte at a time into the state machine
//   bit 2     the port refuses every speed but the handshake's (BaudRate falls back to 115200)
//   bit 3     framed writes are not acknowledged (the acknowledged send polls)
//   bit 4     polls are answered
//   bits 5-7  BaudRate: 115200, 57600, 230400, 460800, 921600, then from the start again
// The second:
//   bits 0-2  the device type, as the handshake leaves it: 0 (what the input's handshake
//             says), 1, 2, 4, 5, 6, then 2 and 6 again
//   bits 3-4  how the port takes writes (as action 15 below)
//   bit 5     AckDetect
// Then steps, each a byte:
//   0x00-0x7F  that many bytes plus one from the adapter follow
//   0x80-0xFF  a host action: bits 0-3 which (Action below), bits 4-6 a parameter p; the
//              action's own bytes follow.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "framework/variant.h"
#include "platform/clock.h"

namespace {

using quenlo::Variant;

// Posted window messages pile up between drains; a long input is drained part-way too.
constexpr size_t kDrainEvery = 4096;
constexpr size_t kRingChunk = 1024;
constexpr uint32_t kHandshakeBaud = 115200;
constexpr uint32_t kWakeBaud = 4800;
constexpr int32_t kSpeeds[] = {quenlo::Baud_115k2, quenlo::Baud_57k6, quenlo::Baud_230k4,
                               quenlo::Baud_460k8, quenlo::Baud_921k6};
constexpr int kSpeedShift = 5;
constexpr uint8_t kDeviceTypes[] = {0, 1, 2, 4, 5, 6, 2, 6};
constexpr int32_t kTransmitBauds[] = {50000, 100000, 200000, 400000, 1, 0, -1, 5000000};
// Slave data up to the most a slave holds and past it.
constexpr uint16_t kMaxSlaveData = 1100;

// How the port takes a write.
enum class Writes : uint8_t { Whole, Half, Failing, Stopping };

class StandInPort final : public quenlo::SerialPort {
 public:
  bool refuse_speeds = false;
  bool acknowledge = true;
  bool answer_polls = false;
  Writes writes = Writes::Whole;
  quenlo::Event* ack = nullptr;

  quenlo::ErrorCode SetQueues(uint32_t, uint32_t) override { return 0; }
  quenlo::ErrorCode SetTimeouts() override { return 0; }
  quenlo::ErrorCode GetSettings(quenlo::LineSettings& out) override {
    out = settings_;
    return 0;
  }
  quenlo::ErrorCode SetSettings(const quenlo::LineSettings& settings) override {
    // The speed the port is opened at is taken: the control refuses to open otherwise.
    if (opened_ && refuse_speeds && settings.baud != kHandshakeBaud && settings.baud != kWakeBaud &&
        settings.baud != settings_.baud) {
      return EINVAL;
    }
    opened_ = true;
    settings_ = settings;
    return 0;
  }
  quenlo::ErrorCode PurgeInput() override { return 0; }
  void ClearErrors() override {}
  // The receive thread: nothing comes but the close.
  quenlo::ReadResult Read(uint8_t*, size_t, size_t& got, quenlo::Event& stop) override {
    got = 0;
    quenlo::RealClock().WaitOne(stop, quenlo::INFINITE);
    return quenlo::ReadResult::Stopped;
  }
  quenlo::WriteResult Write(const uint8_t* data, size_t count, size_t& written, quenlo::Event&,
                            uint32_t) override {
    switch (writes) {
      case Writes::Whole:
        written = count;
        break;
      case Writes::Half:
        written = count / 2;
        if (written < count) return quenlo::WriteResult::TimedOut;
        break;
      case Writes::Failing:
        written = 0;
        return quenlo::WriteResult::Failed;
      case Writes::Stopping:
        written = 0;
        return quenlo::WriteResult::Stopped;
    }
    if (count > 0 && ack) {
      const uint8_t nibble = data[0] >> 4;
      const bool framed =
          nibble == quenlo::ACKED_NIBBLE_REGISTER || nibble == quenlo::ACKED_NIBBLE_BUFFER;
      if ((framed && acknowledge) || (data[0] == quenlo::CMD_POLL && answer_polls)) ack->Set();
    }
    return quenlo::WriteResult::Done;
  }

 private:
  bool opened_ = false;
  quenlo::LineSettings settings_;
};

// Opens a new stand-in each time; the harness sets it up as the input says.
class StandInBackend final : public quenlo::SerialBackend {
 public:
  StandInPort* port = nullptr;
  StandInPort setup;  // what the next port starts as
  quenlo::ErrorCode Open(const std::string&, std::unique_ptr<quenlo::SerialPort>& out) override {
    auto stand_in = std::make_unique<StandInPort>(setup);
    port = stand_in.get();
    out = std::move(stand_in);
    return 0;
  }
};

// A host: it answers a slave's request with the data the input armed it with.
struct Host final : quenlo::IQuenloEvents {
  quenlo::CQuenloCtrl* ctrl = nullptr;
  std::vector<Variant> answer;  // one Data array, or none
  void OnSlave(int16_t, int16_t, bool request) override {
    if (!request || answer.empty()) return;
    try {
      ctrl->SlaveData(answer[0], Variant::Missing());
    } catch (const quenlo::DispatchException&) {
      // Refused as a host would see it refused.
    }
  }
};

struct Harness {
  quenlo::VirtualClock clock;
  StandInBackend backend;
  Host host;
  quenlo::TypedEventSite site{&host};
  quenlo::CQuenloCtrl ctrl;
  Harness() {
    ctrl.SetPlatform(&clock, &backend);
    ctrl.SetClientSite(&site);
    host.ctrl = &ctrl;
  }
};

Harness& TheHarness() {
  static Harness* harness = new Harness;  // never destroyed: the fuzzer exits without unwinding
  return *harness;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t at() const { return at_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  // Up to n bytes from the input.
  const uint8_t* Take(size_t& n) {
    if (n > size_ - at_) n = size_ - at_;
    const uint8_t* p = data_ + at_;
    at_ += n;
    return p;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// What the window procedure would deliver is taken off the rings, so memory stays bounded.
void Drain(quenlo::CQuenloCtrl& ctrl) {
  while (!ctrl.m_MessageRing.IsEmpty()) ctrl.m_MessageRing.Pop();
  while (!ctrl.m_TriggerRing.IsEmpty()) ctrl.m_TriggerRing.Pop();
  ctrl.m_bMessagePosted = 0;
  ctrl.GetWindow().PumpPending();
}

// An automation array of n bytes: the input's own first, then a count that runs on.
Variant Bytes(Input& in, uint16_t n) {
  quenlo::SafeArray array(quenlo::VT_I2, 0, n);
  size_t own = n < 64 ? n : 64;
  const uint8_t* bytes = in.Take(own);
  for (uint32_t i = 0; i < n; ++i) array.I2At(i) = static_cast<int16_t>(i < own ? bytes[i] : i);
  return Variant::Array(std::move(array));
}

Variant CountOrMissing(uint8_t p, uint8_t value) {
  return p & 1 ? Variant::I2(value) : Variant::Missing();
}

// Every input starts from the same control: what one input changed must not steer the next.
void Reset(Harness& h, uint8_t setup, uint8_t more) {
  quenlo::CQuenloCtrl& ctrl = h.ctrl;
  if (ctrl.m_bEnabled) ctrl.SetEnabled(quenlo::FALSE);
  ctrl.GetWindow().KillTimer(quenlo::TIMER_CONNECT);
  // Transfers queued and not sent stay queued over a reconnection; not over an input.
  while (!ctrl.m_MasterQueue.IsEmpty()) ctrl.m_MasterQueue.Pop();
  ctrl.ResetPersistedDefaults();
  ctrl.SetBaudRate(kSpeeds[(setup >> kSpeedShift) % std::size(kSpeeds)]);
  ctrl.SetAckDetect((more & 0x20) ? quenlo::TRUE : quenlo::FALSE);
  ctrl.m_nConfig1 = 0;
  ctrl.m_nConfig2 = 0;
  for (quenlo::CSlave& slave : ctrl.m_Slaves) slave.nMode = quenlo::Slave_Inactive;
  ctrl.m_nSlaveEnableMask = 0;
  h.host.answer.clear();
  StandInPort& next = h.backend.setup;
  next.refuse_speeds = (setup & 4) != 0;
  next.acknowledge = (setup & 8) == 0;
  next.answer_polls = (setup & 16) != 0;
  next.writes = Writes::Whole;
  ctrl.SetEnabled(quenlo::TRUE);
  StandInPort* port = h.backend.port;
  port->ack = ctrl.m_hAckEvent.get();
  port->writes = static_cast<Writes>((more >> 3) & 3);
  ctrl.m_Diagnostics = {};
  ctrl.m_PendingWrite.clear();
  ctrl.m_hAckEvent->Clear();
  ctrl.LinkState = (setup & 1) ? quenlo::LINK_RUNNING : quenlo::LINK_WAIT_SYNC;
  if (const uint8_t type = kDeviceTypes[more & 7]; type != 0) {
    ctrl.m_nDeviceType = type;
    ctrl.m_nFirmwareVersion = 0x23;
  }
  // As opening a connection leaves the decoder.
  ctrl.m_nDecoderState = quenlo::DEC_IDLE;
  ctrl.m_bMessagePosted = 0;
  ctrl.m_bTimeSyncPending = 0;
  ctrl.m_nPendingAcks = 0;
  ctrl.m_nHandshakeIndex = 0;
}

// The host's calls; what a call refuses is refused as the host would see it.
void Act(Harness& h, Input& in, uint8_t op, bool through_ring, bool& gap) {
  quenlo::CQuenloCtrl& ctrl = h.ctrl;
  const uint8_t p = (op >> 4) & 7;
  try {
    switch (op & 0x0F) {
      case 0:  // a hole in the receive ring before the next byte
        if (through_ring) {
          gap = true;
        } else {
          ctrl.OnReceiveGap();
        }
        break;
      case 1: {
        const auto address = static_cast<int16_t>(in.Byte() & 0xFE);
        const Variant data = Bytes(in, in.Byte());
        ctrl.Transmit(address, data, Variant::Missing(), CountOrMissing(p, in.Byte()));
        break;
      }
      case 2: {
        const auto address = static_cast<int16_t>(in.Byte() | 1);
        const auto length = static_cast<int16_t>(in.Word());
        ctrl.Request(address, length, CountOrMissing(p, in.Byte()),
                     CountOrMissing(p >> 1, in.Byte()));
        break;
      }
      case 3: {
        const auto address = static_cast<int16_t>(in.Byte() & 0xFE);
        const Variant data = Bytes(in, in.Byte() & 0x3F);
        ctrl.TransmitWithBusHold(address, data, Variant::Missing());
        break;
      }
      case 4: {
        const auto address = static_cast<int16_t>(in.Byte() | 1);
        const auto length = static_cast<int16_t>(in.Word());
        ctrl.RequestWithBusHold(address, length, Variant::I2(in.Byte()), Variant::I2(in.Byte()));
        break;
      }
      case 5:
        if (p & 1) {
          ctrl.ReleaseBusHold();
        } else {
          ctrl.ResetBus();
        }
        break;
      case 6: {  // a slave in buffer mode
        const int n = p % 4 + 1;
        ctrl.SetSlaveAddress(n, static_cast<int16_t>(in.Byte() & 0xFE));
        const Variant data = Bytes(in, in.Word() % kMaxSlaveData);
        ctrl.SlaveConfigBuffer(static_cast<int16_t>(n), data, Variant::Missing());
        break;
      }
      case 7: {  // a slave in event mode
        const int n = p % 4 + 1;
        ctrl.SetSlaveAddress(n, static_cast<int16_t>(in.Byte() & 0xFE));
        ctrl.SlaveConfigEvent(static_cast<int16_t>(n));
        break;
      }
      case 8:
        ctrl.SlaveDisable(static_cast<int16_t>(p % 4 + 1));
        break;
      case 9:  // what the host answers the next requests with
        h.host.answer.clear();
        h.host.answer.push_back(Bytes(in, in.Word() % kMaxSlaveData));
        break;
      case 10: {
        ctrl.SetTriggerType(in.Byte());
        const Variant data = Bytes(in, in.Byte() % 12);
        ctrl.TriggerMatchSequence(data, Variant::Missing(), Variant::Bool(p & 1));
        break;
      }
      case 11:
        ctrl.SetAckDetect(p & 1 ? quenlo::TRUE : quenlo::FALSE);
        ctrl.SetPullups(p & 2 ? quenlo::TRUE : quenlo::FALSE);
        ctrl.SetTransmitBaud(kTransmitBauds[in.Byte() % std::size(kTransmitBauds)]);
        break;
      case 12:  // the window delivers what is queued: messages, triggers, slave requests
        ctrl.GetWindow().PumpPending();
        break;
      case 13:  // time passes: timers (the connection's watchdog) run
        ctrl.GetWindow().RunFor(1 + p * 150u);
        break;
      case 14:  // the host closes the connection and opens it again
        ctrl.SetEnabled(quenlo::FALSE);
        h.backend.setup.writes = Writes::Whole;
        ctrl.SetEnabled(quenlo::TRUE);
        h.backend.port->ack = ctrl.m_hAckEvent.get();
        if (p & 1) ctrl.LinkState = quenlo::LINK_RUNNING;
        break;
      case 15:  // how the port takes writes from now on
        if (h.backend.port && ctrl.m_hPort) h.backend.port->writes = static_cast<Writes>(p & 3);
        break;
    }
  } catch (const quenlo::DispatchException&) {
    // Refused as a host would see it refused.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Harness& h = TheHarness();
  quenlo::CQuenloCtrl& ctrl = h.ctrl;
  Input in(data, size);
  const uint8_t setup = in.Byte();
  Reset(h, setup, in.Byte());
  const bool through_ring = (setup & 2) != 0;
  bool gap = false;
  size_t fed = 0;
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    if (op & 0x80) {
      Act(h, in, op, through_ring, gap);
      continue;
    }
    size_t n = static_cast<size_t>(op) + 1;
    const uint8_t* bytes = in.Take(n);
    for (size_t i = 0; i < n; ++i) {
      if (through_ring) {
        if (gap && !ctrl.m_RxRing.IsFull()) {
          // As the receive thread marks the byte after a drop.
          ctrl.m_abRxGap[static_cast<size_t>(ctrl.m_RxRing.Head())] = 1;
          ctrl.m_nRxGaps.fetch_add(1, std::memory_order_relaxed);
          gap = false;
        }
        ctrl.m_RxRing.Push(bytes[i]);
        if (++fed % kRingChunk == 0) ctrl.OnRxData();
      } else {
        ctrl.OnLinkBytes(&bytes[i], 1);
        ++fed;
      }
      if (fed % kDrainEvery == 0) Drain(ctrl);
    }
    if (through_ring) ctrl.OnRxData();
  }
  // A drain ends early after a restarted handshake or with the message ring full; the rest is
  // this input's, not the next one's.
  while (!ctrl.m_RxRing.IsEmpty()) {
    ctrl.OnRxData();
    Drain(ctrl);
  }
  Drain(ctrl);
  return 0;
}
