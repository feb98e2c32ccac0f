// The acknowledged send against an adapter that answers late, never, or only its polls.
#include <gtest/gtest.h>

#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::SimControl;

const std::vector<uint8_t> kCommand = {0xA0, 0x4A, 0x55};

struct SendCase {
  const char* name;
  int drop_acks;
  int ignore_polls;
  bool polls_only;
  std::vector<uint8_t> expected;  // what the host writes after the handshake
  int64_t virtual_ms;             // time the send blocks, on the virtual clock
};

class SendAcknowledgedTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendAcknowledgedTest, WritesAndPollsAsTheAdapterAnswers) {
  const SendCase& c = GetParam();
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);  // let the handshake's acknowledge reach the decoder
  s.adapter().faults().drop_acks = c.drop_acks;
  s.adapter().faults().ignore_polls = c.ignore_polls;
  s.adapter().faults().polls_only = c.polls_only;
  const size_t before = s.HostBytes().size();
  const int64_t t0 = s.clock.NowMs();
  s.ctrl.SendAcknowledged(kCommand.data(), static_cast<uint8_t>(kCommand.size()));
  EXPECT_EQ(s.clock.NowMs() - t0, c.virtual_ms);
  const std::vector<uint8_t> all = s.HostBytes();
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + static_cast<long>(before), all.end()), c.expected);
}

std::vector<uint8_t> Repeat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<uint8_t> P = {0xC5};

INSTANTIATE_TEST_SUITE_P(
    Adapters, SendAcknowledgedTest,
    ::testing::Values(
        SendCase{"AnswersAtOnce", 0, 0, false, kCommand, 0},
        SendCase{"NeverAnswers", 1, 16, false,
                 Repeat({kCommand, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P}), 1700},
        SendCase{"AnswersTheSecondPoll", 1, 1, false, Repeat({kCommand, P, P, kCommand}), 200},
        SendCase{"AnswersOnlyPolls", 0, 0, true, Repeat({kCommand, P, kCommand, P, kCommand, P}),
                 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendAcknowledged, PollOnlyAdapterLeavesThePendingCountBalancedOnceDecoded) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  const uint8_t before = s.ctrl.m_nPendingAcks;
  s.adapter().faults().polls_only = true;
  s.ctrl.SendAcknowledged(kCommand.data(), 3);
  EXPECT_EQ(s.ctrl.m_nPendingAcks, static_cast<uint8_t>(before + 3));
  s.RunFor(50);  // the three answers to the polls reach the decoder
  EXPECT_EQ(s.ctrl.m_nPendingAcks, before);
}

TEST(SendAcknowledged, LeftOverAcknowledgeSatisfiesTheFirstWait) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  s.adapter().faults().drop_acks = 1;
  s.ctrl.m_hAckEvent->Set();
  const size_t before = s.HostBytes().size();
  s.ctrl.SendAcknowledged(kCommand.data(), 3);
  EXPECT_EQ(s.HostBytes().size(), before + 3);  // no poll
}

// The receive thread queues nothing while the link is idle (during a wake), but an
// acknowledge read then still reaches a sender waiting for it.
TEST(SendAcknowledged, AcknowledgeReadWhileTheLinkIsIdleSatisfiesTheNextWait) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  s.ctrl.LinkState = LINK_IDLE;
  const uint64_t sets = s.ctrl.m_hAckEvent->SetCount();
  s.adapter().Send({0xF4, 0x10, 0xF4, 0xF4, 0x20});
  s.link.Settle();
  EXPECT_EQ(s.ctrl.m_hAckEvent->SetCount(), sets + 3);
  EXPECT_TRUE(s.ctrl.m_RxRing.IsEmpty());
  s.ctrl.LinkState = LINK_RUNNING;
  s.adapter().faults().drop_acks = 1;
  const size_t before = s.HostBytes().size();
  s.ctrl.SendAcknowledged(kCommand.data(), 3);
  EXPECT_EQ(s.HostBytes().size(), before + 3);  // no poll
}

// A host that must stop (a signal came) interrupts the control: a send gives its command up
// at once, whenever the interrupt comes, and sends as before once it is cleared.
TEST(SendAcknowledged, InterruptGivesTheCommandUpAtOnce) {
  struct Case {
    const char* name;
    int interrupt_at_wait;  // the wait (1: the one after the command) that finds it set
    std::vector<uint8_t> expected;
    int64_t virtual_ms;
  };
  const Case cases[] = {
      // Still written, so that what the caller sends next finds it in the adapter.
      {"BeforeTheSend", 1, kCommand, 0},
      {"WhileItPolls", 4, Repeat({kCommand, P, P, P}), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimControl s;
    ASSERT_TRUE(s.Connect());
    s.RunFor(50);
    s.adapter().faults().silent = true;
    int waits = 0;
    s.clock.SetSettle([&] {
      s.link.Settle();
      if (++waits == c.interrupt_at_wait) s.ctrl.Interrupt();
    });
    const size_t before = s.HostBytes().size();
    const int64_t t0 = s.clock.NowMs();
    s.ctrl.SendAcknowledged(kCommand.data(), 3);
    EXPECT_EQ(s.clock.NowMs() - t0, c.virtual_ms);
    std::vector<uint8_t> all = s.HostBytes();
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + static_cast<long>(before), all.end()), c.expected);
    EXPECT_TRUE(s.ctrl.IsInterrupted());
    // Every later send and the wake's pauses give up too, until the host clears it.
    const int64_t t1 = s.clock.NowMs();
    s.ctrl.SendAcknowledged(kCommand.data(), 3);
    s.ctrl.Pause(200);
    EXPECT_EQ(s.clock.NowMs(), t1);
    s.clock.SetSettle([&] { s.link.Settle(); });
    s.ctrl.ClearInterrupt();
    EXPECT_FALSE(s.ctrl.IsInterrupted());
    const size_t cleared = s.HostBytes().size();
    const int64_t t2 = s.clock.NowMs();
    s.ctrl.SendAcknowledged(kCommand.data(), 3);
    EXPECT_EQ(s.clock.NowMs() - t2, 1700);
    all = s.HostBytes();
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + static_cast<long>(cleared), all.end()),
              Repeat({kCommand, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P}));
  }
}

struct LostCount : ILinkNotices {
  int lost = 0;
  void OnDeviceLost(ErrorCode) override { ++lost; }
};

// A device that went away answers nothing: the send does not wait out its polls, and the host
// hears of the loss once, whoever noticed it first (the write or the receive thread).
TEST(SendAcknowledged, LostDeviceGivesTheCommandUpAtOnce) {
  SimControl s;
  LostCount notices;
  s.ctrl.SetLinkNotices(&notices);
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  s.link.HangUp();
  const int64_t t0 = s.clock.NowMs();
  s.ctrl.SendAcknowledged(kCommand.data(), 3);
  s.ctrl.SendAcknowledged(kCommand.data(), 3);
  EXPECT_EQ(s.clock.NowMs() - t0, 0);
  EXPECT_TRUE(s.ctrl.IsDeviceLost());
  s.RunFor(50);
  EXPECT_EQ(notices.lost, 1);
}

TEST(WritePort, CountsOnlyRegisterAndBufferWrites) {
  struct Case {
    std::vector<uint8_t> bytes;
    int added;
  };
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.RunFor(50);
  s.adapter().faults().silent = true;  // keep the decoder from taking any back
  for (const Case& c : {Case{{0xC5}, 0}, Case{{0x0D}, 0}, Case{{0x11}, 0}, Case{{0xE2}, 0},
                        Case{{0x90}, 0}, Case{{0xB3, 0x20, 1, 2, 3, 4}, 1},
                        Case{{0xA5, 0x44, 1, 2, 3, 4, 5, 6}, 1}, Case{{0xA2, 0x49, 0, 0, 0x60}, 1},
                        Case{{0xBF, 0x00}, 1}, Case{{0x9F}, 0}, Case{{0xC0}, 0}}) {
    const uint8_t before = s.ctrl.m_nPendingAcks;
    EXPECT_EQ(s.ctrl.WritePort(c.bytes.data(), static_cast<uint8_t>(c.bytes.size())), TRUE);
    EXPECT_EQ(s.ctrl.m_nPendingAcks, static_cast<uint8_t>(before + c.added))
        << std::hex << int(c.bytes[0]);
  }
}

}  // namespace
}  // namespace quenlo
