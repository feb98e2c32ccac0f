// What `quenlo replay` does with the events of a capture, for the capture fuzz targets: every
// event through every formatter (text with and without colours and acknowledges, jsonl, csv),
// and the summary. An event of a time the monitor can meet (1970 to 2200) also goes back into
// packets, as the monitor writes it, through the capture writer and a second decoder.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/types.h"
#include "tools/quenlo/capture.h"
#include "tools/quenlo/formats.h"

namespace quenlo::fuzz {

class EventSink {
 public:
  EventSink() {
    // Local times on a zone with summer time: its folds and gaps are where times go wrong.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    using cli::Format;
    for (const Format format : {Format::Text, Format::Jsonl, Format::Csv}) {
      for (int options = 0; options < (format == Format::Text ? 4 : 1); ++options) {
        cli::FormatOptions o;
        o.color = (options & 1) != 0;
        o.ack_detect = (options & 2) != 0;
        formatters_.push_back(cli::MakeFormatter(format, o));
      }
    }
    null_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    QUENLO_FUZZ_CHECK(null_ >= 0);
  }
  ~EventSink() { close(null_); }

  void Take(const std::vector<cli::CaptureEvent>& events) {
    for (const cli::CaptureEvent& e : events) Take(e);
  }

  // At the end of a capture.
  void Finish() {
    line_.clear();
    for (const auto& f : formatters_) {
      if (const auto header = f->Header()) line_ += *header;
    }
    for (const bool acks : {false, true}) {
      for (const std::string& row : summary_.Table(acks)) line_ += row;
    }
    (void)again_.Finish();
    writer_ = nullptr;
  }

 private:
  void Take(const cli::CaptureEvent& e) {
    using Kind = cli::CaptureEvent::Kind;
    line_.clear();
    std::vector<cli::Packet> packets;
    if (!writer_) writer_ = std::make_unique<cli::CaptureWriter>(null_);
    for (const auto& f : formatters_) {
      switch (e.kind) {
        case Kind::Message:
          f->AppendMessage(line_, e.message);
          break;
        case Kind::Status:
          f->AppendStatus(line_, e.status);
          break;
        case Kind::Trigger:
          f->AppendTrigger(line_, e.trigger);
          break;
        case Kind::Slave:
          f->AppendSlave(line_, e.slave);
          break;
      }
    }
    if (e.kind == Kind::Message) summary_.Count(e.message);
    if (!Live(e)) return;
    switch (e.kind) {
      case Kind::Message:
        packets = cli::MessagePackets(e.message);
        writer_->Message(e.message);
        break;
      case Kind::Status:
        packets.push_back(cli::StatusPacket(e.status, e.ack_detect));
        writer_->Status(e.status, e.ack_detect);
        break;
      case Kind::Trigger:
        packets.push_back(cli::TriggerPacket(e.trigger));
        writer_->Trigger(e.trigger);
        break;
      case Kind::Slave:
        packets.push_back(cli::SlavePacket(e.slave));
        writer_->Slave(e.slave);
        break;
    }
    (void)writer_->Flush();
    // What the monitor writes for an event reads back as one event.
    size_t back = 0;
    for (const cli::Packet& p : packets) back += again_.Feed(p).size();
    QUENLO_FUZZ_CHECK(back <= 2);
  }

  // The monitor stamps events with the host's clock; a capture may say anything.
  static bool Live(const cli::CaptureEvent& e) {
    using Kind = cli::CaptureEvent::Kind;
    static const DATE first = cli::UnixMsToDate(0);
    static const DATE last = cli::UnixMsToDate(7258118400000);  // 2200
    const auto live = [](DATE d) { return d >= first && d <= last; };
    switch (e.kind) {
      case Kind::Message:
        return live(e.message.date) && (e.message.end_date == 0.0 || live(e.message.end_date));
      case Kind::Status:
        return live(e.status.date);
      case Kind::Trigger:
        return live(e.trigger.date);
      case Kind::Slave:
        return live(e.slave.date);
    }
    return false;
  }

  std::vector<std::unique_ptr<cli::Formatter>> formatters_;
  cli::Summary summary_;
  cli::PacketDecoder again_;
  std::unique_ptr<cli::CaptureWriter> writer_;
  std::string line_;
  int null_ = -1;
};

}  // namespace quenlo::fuzz
