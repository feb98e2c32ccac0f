// Fuzz target: arbitrary bytes from the adapter, through the handshake or straight into the
// running link, one byte at a time as the window procedure feeds them, or through the receive
// ring as the window procedure drains it.
//
// The control has a port stand-in instead of a real one: it takes every speed change and write
// at once and, as an adapter that answers at once would, sets the acknowledge event for framed
// writes, so the handshake gets past the speed switch to the configuration of bus-master types
// and every link state is reached. No receive thread runs: the input stands for what it would
// have read. Waits are on a virtual clock and cost nothing. The rings are drained after every
// input (and part-way through a long one) so that memory stays bounded.
//
// The first input byte sets up the run:
//   bit 0     start in the running link (set) or waiting for the sync byte (clear)
//   bit 1     through the receive ring (set) or one byte at a time into the state machine
//   bit 2     the port refuses every speed but the handshake's (BaudRate falls back to 115200)
//   bit 3     framed writes are not acknowledged (the acknowledged send polls)
//   bit 4     polls are answered
//   bits 5-7  BaudRate: 115200, 57600, 230400, 460800, 921600, then from the start again
//
// Built with libFuzzer, or with QUENLO_FUZZ_REPLAY defined as a plain program that runs the
// files named on its command line (a corpus, a crash) through the same entry point.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"

namespace {

// Posted window messages pile up between drains; a long input is drained part-way too.
constexpr size_t kDrainEvery = 4096;
constexpr size_t kRingChunk = 1024;
constexpr uint32_t kHandshakeBaud = 115200;
constexpr uint32_t kWakeBaud = 4800;
constexpr int32_t kSpeeds[] = {quenlo::Baud_115k2, quenlo::Baud_57k6, quenlo::Baud_230k4,
                               quenlo::Baud_460k8, quenlo::Baud_921k6};
constexpr int kSpeedShift = 5;

class StandInPort final : public quenlo::SerialPort {
 public:
  bool refuse_speeds = false;
  bool acknowledge = true;
  bool answer_polls = false;
  quenlo::Event* ack = nullptr;

  quenlo::ErrorCode SetQueues(uint32_t, uint32_t) override { return 0; }
  quenlo::ErrorCode SetTimeouts() override { return 0; }
  quenlo::ErrorCode GetSettings(quenlo::LineSettings& out) override {
    out = settings_;
    return 0;
  }
  quenlo::ErrorCode SetSettings(const quenlo::LineSettings& settings) override {
    if (refuse_speeds && settings.baud != kHandshakeBaud && settings.baud != kWakeBaud) {
      return EINVAL;
    }
    settings_ = settings;
    return 0;
  }
  quenlo::ErrorCode PurgeInput() override { return 0; }
  void ClearErrors() override {}
  quenlo::ReadResult Read(uint8_t*, size_t, size_t& got, quenlo::Event&) override {
    got = 0;
    return quenlo::ReadResult::Stopped;
  }
  quenlo::WriteResult Write(const uint8_t* data, size_t count, size_t& written, quenlo::Event&,
                            uint32_t) override {
    written = count;
    if (count > 0 && ack) {
      const uint8_t nibble = data[0] >> 4;
      const bool framed =
          nibble == quenlo::ACKED_NIBBLE_REGISTER || nibble == quenlo::ACKED_NIBBLE_BUFFER;
      if ((framed && acknowledge) || (data[0] == quenlo::CMD_POLL && answer_polls)) ack->Set();
    }
    return quenlo::WriteResult::Done;
  }

 private:
  quenlo::LineSettings settings_;
};

struct Harness {
  quenlo::VirtualClock clock;
  quenlo::CQuenloCtrl ctrl;
  StandInPort* port;
  Harness() {
    ctrl.SetPlatform(&clock, nullptr);
    auto stand_in = std::make_unique<StandInPort>();
    port = stand_in.get();
    ctrl.m_hPort = std::move(stand_in);
    ctrl.m_hStopEvent = std::make_unique<quenlo::Event>(quenlo::Event::Reset::Manual);
    ctrl.m_ovRead.hEvent = std::make_unique<quenlo::Event>(quenlo::Event::Reset::Manual);
    ctrl.m_ovWrite.hEvent = std::make_unique<quenlo::Event>(quenlo::Event::Reset::Manual);
    ctrl.m_hAckEvent = std::make_unique<quenlo::Event>(quenlo::Event::Reset::Auto);
    port->ack = ctrl.m_hAckEvent.get();
  }
};

Harness& TheHarness() {
  static Harness* harness = new Harness;  // never destroyed: the fuzzer exits without unwinding
  return *harness;
}

// What the window procedure would deliver is taken off the rings, so memory stays bounded.
void Drain(quenlo::CQuenloCtrl& ctrl) {
  while (!ctrl.m_MessageRing.IsEmpty()) ctrl.m_MessageRing.Pop();
  while (!ctrl.m_TriggerRing.IsEmpty()) ctrl.m_TriggerRing.Pop();
  ctrl.m_bMessagePosted = 0;
  ctrl.GetWindow().PumpPending();
}

// Every input starts from the same control: what one input changed must not steer the next.
void Reset(Harness& h, uint8_t setup) {
  quenlo::CQuenloCtrl& ctrl = h.ctrl;
  ctrl.ResetPersistedDefaults();
  ctrl.SetBaudRate(kSpeeds[(setup >> kSpeedShift) % std::size(kSpeeds)]);
  ctrl.m_nConfig1 = 0;
  ctrl.m_nConfig2 = 0;
  for (quenlo::CSlave& slave : ctrl.m_Slaves) slave.nMode = quenlo::Slave_Inactive;
  ctrl.m_nSlaveEnableMask = 0;
  ctrl.m_nDeviceType = 0;
  ctrl.m_nFirmwareVersion = 0;
  ctrl.m_Diagnostics = {};
  ctrl.m_PendingWrite.clear();
  ctrl.m_hAckEvent->Clear();
  h.port->refuse_speeds = (setup & 4) != 0;
  h.port->acknowledge = (setup & 8) == 0;
  h.port->answer_polls = (setup & 16) != 0;
  h.port->SetSettings({kHandshakeBaud, true, true});
  ctrl.LinkState = (setup & 1) ? quenlo::LINK_RUNNING : quenlo::LINK_WAIT_SYNC;
  // As opening a connection leaves the decoder.
  ctrl.m_nDecoderState = quenlo::DEC_IDLE;
  ctrl.m_bMessagePosted = 0;
  ctrl.m_bTimeSyncPending = 0;
  ctrl.m_nPendingAcks = 0;
  ctrl.m_nHandshakeIndex = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = TheHarness();
  quenlo::CQuenloCtrl& ctrl = h.ctrl;
  Reset(h, data[0]);
  const bool through_ring = (data[0] & 2) != 0;
  for (size_t i = 1; i < size; ++i) {
    if (through_ring) {
      ctrl.m_RxRing.Push(data[i]);
      if (i % kRingChunk == 0 || i + 1 == size) ctrl.OnRxData();
    } else {
      ctrl.OnLinkBytes(&data[i], 1);
    }
    if (i % kDrainEvery == 0) Drain(ctrl);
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
