// The one builder of the command's message view: every field of the adapter's message reaches
// the view, acknowledges only while they are detected, and a view refilled for every message
// allocates nothing once it has grown.
#include "message_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/allocation_count.h"

namespace quenlo::cli {
namespace {

// An overrun message gets an end date of 0, which the view has to carry over unchanged. The flags
// not set here keep the defaults of Message.
Message Make(std::vector<uint8_t> bytes, std::vector<bool> acks, bool overrun = false) {
  Message m;
  m.bytes = std::move(bytes);
  m.acks = std::move(acks);
  m.start_date = 46000.25;
  m.end_date = overrun ? 0.0 : 46000.2500001;
  m.overrun = overrun;
  return m;
}

// No list and an empty list mean different things: nullopt says acknowledges were not detected,
// while a detected message of no bytes has a list with nothing in it. Each flag becomes a byte of
// 1 or 0.
TEST(CliMessageView, TakesEveryFieldAndTheAcknowledgesOnlyWhileDetected) {
  struct Case {
    const char* name;
    Message message;
    bool ack_detect;
    AckList acks;
  };
  Message flags = Make({0xA1, 0x10}, {true, false});
  flags.repeated_start = true;
  flags.stop = true;
  flags.transmitted = true;
  const Case cases[] = {
      {"a write, acknowledged", Make({0xA0, 0x00, 0x11}, {true, true, true}), true,
       std::vector<uint8_t>{1, 1, 1}},
      {"a byte refused", Make({0xA0, 0x00, 0x11}, {true, true, false}), true,
       std::vector<uint8_t>{1, 1, 0}},
      {"acknowledges not detected", Make({0xA0, 0x00}, {}), false, std::nullopt},
      {"a message of no bytes, detected", Make({}, {}), true, std::vector<uint8_t>{}},
      {"a message of no bytes, not detected", Make({}, {}), false, std::nullopt},
      {"an overrun", Make({0x91, 0x01}, {true, true}, true), true, std::vector<uint8_t>{1, 1}},
      {"a read after a repeated start, by the adapter", flags, true, std::vector<uint8_t>{1, 0}},
  };
  // One view serves all the cases, so anything left from the case before would show: the
  // undetected case must clear the {1, 1, 0} of the refused byte.
  MessageView view;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillMessageView(c.message, c.ack_detect, view);
    EXPECT_EQ(view.date, c.message.start_date);
    EXPECT_EQ(view.end_date, c.message.end_date);
    EXPECT_EQ(view.bytes, c.message.bytes);
    EXPECT_EQ(view.acks, c.acks);
    EXPECT_EQ(view.repeated_start, c.message.repeated_start);
    EXPECT_EQ(view.stop, c.message.stop);
    EXPECT_EQ(view.transmitted, c.message.transmitted);
    EXPECT_EQ(view.overrun, c.message.overrun);
  }
}

TEST(CliMessageView, ARefilledViewAllocatesNothingOnceGrown) {
  if (!test::kAllocationsCounted) GTEST_SKIP() << "a sanitizer's operator new counts nothing";
  std::vector<Message> messages;
  for (size_t n = 0; n <= 64; ++n) {
    std::vector<uint8_t> bytes(n, static_cast<uint8_t>(n));
    // Even lengths carry acknowledges and odd ones none; the longest, 64, is even and so has a
    // full list.
    std::vector<bool> acks(n % 2 == 0 ? n : 0, true);
    messages.push_back(Make(std::move(bytes), std::move(acks)));
  }
  MessageView view;
  // Grown to the longest, with and without acknowledges.
  FillMessageView(messages.back(), true, view);
  // Dropping the list here must not give up its memory, as the loop below turns detection on
  // again.
  FillMessageView(messages.back(), false, view);
  const uint64_t before = test::AllocationCount();
  for (int round = 0; round < 3; ++round) {
    // Detection is off for lengths divisible by 3 and on for the rest, so the list comes and goes
    // while the lengths grow and then fall back to 0.
    for (const Message& m : messages) FillMessageView(m, m.bytes.size() % 3 != 0, view);
  }
  EXPECT_EQ(test::AllocationCount() - before, 0u);
  // The last message has 64 bytes, which shows that the loop did fill the view.
  EXPECT_EQ(view.bytes.size(), 64u);
}

}  // namespace
}  // namespace quenlo::cli
