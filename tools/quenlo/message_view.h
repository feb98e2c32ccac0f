// The message view the formatters and the capture take, filled from the message the adapter
// delivers (quenlo::Message, from OnMessage). The one place a command turns a message into
// that view: monitor, transfer and the subcommands built on the monitor all go through it.
#pragma once

#include <quenlo/quenlo.h>

#include "formats.h"

namespace quenlo::cli {

// Refills view with message, in place: its vectors keep their storage, so a view reused for
// every message allocates nothing once it has grown to the longest. ack_detect: the adapter
// reports acknowledges (Adapter::AckDetect), so the view's acknowledges are there, an entry per
// byte (none for a message of no bytes); without it they are not.
inline void FillMessageView(const Message& message, bool ack_detect, MessageView& view) {
  view.date = message.start_date;
  view.end_date = message.end_date;
  view.bytes.assign(message.bytes.begin(), message.bytes.end());
  if (ack_detect) {
    std::vector<uint8_t>& acks = view.acks.emplace();
    acks.resize(message.acks.size());
    for (size_t i = 0; i < acks.size(); ++i) acks[i] = message.acks[i] ? 1 : 0;
  } else {
    view.acks.reset();
  }
  view.repeated_start = message.repeated_start;
  view.stop = message.stop;
  view.transmitted = message.transmitted;
  view.overrun = message.overrun;
}

}  // namespace quenlo::cli
