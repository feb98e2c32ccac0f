// Emulated slaves and the trigger end to end over a real pseudo-terminal: the control on the
// real clock, the simulated adapter behind the pty with another master on its bus running a
// script, and the refills, requests, reloads and trigger reports crossing the line as on a real
// adapter. The waits are for conditions, with generous guards; nothing is timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "platform/ports.h"
#include "sim/external_master.h"
#include "sim/pty_link.h"
#include "support/command_bytes.h"
#include "support/event_log.h"
#include "support/master_script.h"

namespace quenlo {
namespace {

using testing::Cat;
using testing::Script;

using Bytes = std::vector<uint8_t>;
using testing::Counting;
using testing::I2Array;

constexpr int16_t kPort = 250;
constexpr uint32_t kGuardMs = 20000;

class SlavePty : public ::testing::Test {
 protected:
  SlavePty() : link(Config()) {}
  static sim::AdapterConfig Config() {
    sim::AdapterConfig c;
    c.device_type = Dev_Quay;
    return c;
  }
  void SetUp() override {
    link.adapter().AddDefaultDevices();
    ASSERT_EQ(link.Start(), 0u);
    PortNamespace::Instance().RegisterAlias(kPort, link.path());
    recorder.ctrl = &ctrl;
    ctrl.SetClientSite(&site);
    ctrl.SetComPort(kPort);
    ctrl.SetBaudRate(Baud_460k8);
    ctrl.SetEnabled(TRUE);
    ASSERT_TRUE(Run([&] { return ctrl.LinkState == LINK_RUNNING; }));
  }
  void TearDown() override {
    ctrl.SetEnabled(FALSE);
    PortNamespace::Instance().RemoveAlias(kPort);
  }
  bool Run(const std::function<bool()>& done) { return ctrl.GetWindow().RunUntil(done, kGuardMs); }
  bool RunScript(const std::string& text, size_t messages) {
    link.StartMasterScript(Script(text));
    return Run([&] {
      return link.adapter().master_script_finished() && recorder.messages.size() >= messages;
    });
  }

  sim::PtyLink link;
  testing::EventLog recorder;
  TypedEventSite site{&recorder};
  CQuenloCtrl ctrl;
};

// The script starts with a wait, so the link has to wake for a step that is only due later.
TEST_F(SlavePty, BufferModeReadOfAHundredBytesGivesTheLoadedBytesTwiceInARow) {
  const Bytes data = Counting(100, 0x30);
  ctrl.SetSlaveAddress(2, 0xA6);
  ASSERT_TRUE(ctrl.SlaveConfigBuffer(2, I2Array(data), Variant::Missing()));
  ASSERT_TRUE(RunScript("sleep 20\nr100@0x53\nr100@0x53", 2));
  const std::vector<sim::TransferResult> results = link.adapter().master_script_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].read, data);
  EXPECT_EQ(results[1].read, data) << "loaded again after the first read";
  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[0].bytes(), Cat(0xA7, data));
  EXPECT_EQ(recorder.messages[1].bytes(), Cat(0xA7, data));
  EXPECT_LE(recorder.messages[0].end, recorder.messages[1].start);
}

TEST_F(SlavePty, EventModeSlaveAnswersWithTheHandlersData) {
  ctrl.SetSlaveAddress(1, 0xA0);
  ASSERT_TRUE(ctrl.SlaveConfigEvent(1));
  const Bytes answer = Counting(40, 0x60);
  BOOL answered = FALSE;
  recorder.on_slave = [&](int16_t, int16_t, bool request) {
    if (request) answered = ctrl.SlaveData(I2Array(answer), Variant::Missing());
  };
  ASSERT_TRUE(RunScript("r40@0x50", 1));
  EXPECT_TRUE(answered);
  EXPECT_EQ(std::ranges::count_if(recorder.Of(DISPID_SLAVE),
                                  [](const testing::EventLog::Entry& e) { return e.c != 0; }),
            1)
      << "requests";
  EXPECT_EQ(link.adapter().master_script_results().at(0).read, answer);
  EXPECT_EQ(recorder.messages.at(0).bytes(), Cat(0xA1, answer));
}

TEST_F(SlavePty, MatchSequenceFiresOneTriggerAtTheRightMessage) {
  ASSERT_TRUE(
      ctrl.TriggerMatchSequence(I2Array({0xA0, 0x00}), Variant::Missing(), Variant::Missing()));
  ctrl.SetTriggerType(Trigger_OutputHighOnMatch);
  ASSERT_TRUE(RunScript("w2@0x50 0x01 0x00\nsleep 5\nw2@0x50 0x00 0x11\nsleep 5\nr1@0x50", 3));
  // The report of a trigger after the last message would come with it; give the loop a turn.
  ASSERT_TRUE(Run([&] { return recorder.Count(DISPID_TRIGGER) > 0; }));
  const auto triggers = recorder.Of(DISPID_TRIGGER);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].a, 1);  // rising
  EXPECT_EQ(recorder.messages.at(1).bytes(), (Bytes{0xA0, 0x00, 0x11}));
  EXPECT_GE(triggers[0].time, recorder.messages[1].start);
  EXPECT_LE(triggers[0].time, recorder.messages[1].end);
}

TEST_F(SlavePty, InputEdgesFromOutsideRaiseTrigger) {
  ctrl.SetTriggerType(Trigger_InputFallingEdge);
  link.SetTriggerInput(true);
  link.SetTriggerInput(false);
  ASSERT_TRUE(Run([&] { return recorder.Count(DISPID_TRIGGER) > 0; }));
  link.SetTriggerInput(true);
  link.SetTriggerInput(false);
  ASSERT_TRUE(Run([&] { return recorder.Count(DISPID_TRIGGER) >= 2; }));
  EXPECT_EQ(recorder.TriggerDirections(), (std::vector<bool>{false, false}));
  EXPECT_EQ(link.adapter().trigger_edges(), 2u);
}

}  // namespace
}  // namespace quenlo
