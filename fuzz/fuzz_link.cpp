// Fuzz target: arbitrary bytes from the adapter, through the handshake or straight into the
// running link, one byte at a time as the window procedure feeds them. The first input byte
// picks the starting link state (bit 0 set: running; clear: waiting for the sync byte). No
// port is open, so whatever the handshake writes goes nowhere; the rings are drained through
// the window after every input so that memory stays bounded.
//
// Built with libFuzzer, or with QUENLO_FUZZ_REPLAY defined as a plain program that runs the
// files named on its command line (a corpus, a crash) through the same entry point.
#include <cstddef>
#include <cstdint>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"

namespace {

// Posted window messages pile up between drains; a long input is drained part-way too.
constexpr size_t kDrainEvery = 4096;

struct Harness {
  quenlo::VirtualClock clock;
  quenlo::CQuenloCtrl ctrl;
  Harness() { ctrl.SetPlatform(&clock, nullptr); }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  quenlo::CQuenloCtrl& ctrl = TheHarness().ctrl;
  ctrl.LinkState = (data[0] & 1) ? quenlo::LINK_RUNNING : quenlo::LINK_WAIT_SYNC;
  // As opening a connection leaves the decoder.
  ctrl.m_nDecoderState = quenlo::DEC_IDLE;
  ctrl.m_bMessagePosted = 0;
  ctrl.m_bTimeSyncPending = 0;
  ctrl.m_nPendingAcks = 0;
  ctrl.m_nHandshakeIndex = 0;
  // Bit 1 of the first byte: through the receive ring as the window procedure drains it (runs
  // of data bits at once), or straight into the link state machine one byte at a time.
  const bool through_ring = (data[0] & 2) != 0;
  for (size_t i = 1; i < size; ++i) {
    if (through_ring) {
      ctrl.m_RxRing.Push(data[i]);
      if (i % 1024 == 0 || i + 1 == size) ctrl.OnRxData();
    } else {
      ctrl.OnLinkBytes(&data[i], 1);
    }
    if (i % kDrainEvery == 0) Drain(ctrl);
  }
  Drain(ctrl);
  return 0;
}

#ifdef QUENLO_FUZZ_REPLAY
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) return 2;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  return 0;
}
#endif
