// `quenlo replay`: a capture of `quenlo monitor --format pcap` printed as the monitor printed it
// (text, jsonl or csv), so that it can be read or converted again later. The lines go through
// the same non-blocking output as the monitor's: a reader that stops reading holds the replay
// back, and a signal still ends it.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "cli.h"
#include "connected_commands.h"
#include "docs.h"
#include "monitor_command.h"
#include "output.h"
#include "watch_options.h"

#include <nlohmann/json.hpp>

namespace quenlo::cli {

namespace {

// Parsed options become a ReplayOptions in RunReplayCommand, which hands them to RunReplay. There
// a CaptureReader yields packets, a PacketDecoder turns them into events, the filter drops
// messages and slave events not asked for, and a Formatter makes the lines queued in io.out().
// ReplaySummary sees a message only after it has passed the filter. One loop alternates flushing,
// looking for signals and reading a bounded batch of packets. After it the decoder is finished
// before the summary is made, and each way out goes through Conclude with an exit code.
const char* const kReplayNotes =
    "Reads a capture of quenlo monitor --format pcap (pcap or pcapng, link type\n"
    "DLT_I2C_LINUX) and prints every field as the monitor did, to the millisecond: the text\n"
    "lines are the same; in jsonl and csv the automation dates date and end_date are made\n"
    "again from the millisecond, so their last digits can differ from the live ones (the\n"
    "adapter's clock adds a microsecond and sums from the connection's start). A local time\n"
    "that the clocks skipped when summer time began (the adapter's clock does not follow the\n"
    "change) reads back an hour later.\n\n"
    "A file that is not a capture, one of another link type, and one cut short (after the\n"
    "packets before the cut) are refused with one line naming the file, exit 1. A packet\n"
    "shorter than the 5-byte I2C header, a data packet without an address byte, or an event\n"
    "quenlo did not write, is skipped; a message whose details packet is missing is shown 0\n"
    "ms long; the counts are said on stderr at the end, exit 1, also when Ctrl-C ends the\n"
    "replay. A time no format can show (before the year 100 or after 9999, which only a\n"
    "damaged capture holds) is shown as unknown: --:--:--.--- and -- ms in text, null in\n"
    "jsonl, empty in csv. The capture may be a FIFO or a pipe that is still being written\n"
    "(-): the replay waits for its packets, and Ctrl-C ends the wait.\n\n"
    "The filters (--address, --read, --write, --own, --not-own) and --time-format are the\n"
    "monitor's (monitor --help). --summary adds at the end, on stderr, the monitor's\n"
    "--summary table of the messages shown, the messages during which the adapter overran\n"
    "(lost: data during 2 messages (OVERRUN); the losses the monitor counted are not in a\n"
    "capture) and the time from the first message to the last; with --format jsonl the same\n"
    "is the last line too: {\"event\":\"summary\",\"messages\":40,\"reads\":20,\"writes\":20,\n"
    "\"bytes\":..., \"not_acknowledged\":null (acknowledges not monitored), \"overruns\":0,\n"
    "\"skipped_packets\":0, \"first_time\", \"last_time\", \"span_s\", "
    "\"addresses\":[{\"addr7\":80,\n"
    "...}]}.\n\n"
    "Examples:\n"
    "  $ quenlo replay bus.pcap                 # the text lines the monitor would have printed\n"
    "  $ quenlo replay bus.pcap --format jsonl\n"
    "  $ quenlo monitor --simulate --format pcap --output - | quenlo replay -\n\n";

// Packets read between two looks at the signals and the output.
constexpr int kPacketsPerRound = 256;

// Makes one sentence of the decoder's counters, or an empty string when all four are zero, which
// RunReplay takes as no problem to report.
std::string Skipped(const PacketDecoder& decoder, const std::string& name) {
  std::vector<std::string> parts;
  if (decoder.too_short()) {
    parts.push_back(Counted(decoder.too_short(), "packet", "packets") +
                    " shorter than the 5-byte I2C header");
  }
  if (decoder.no_address()) {
    parts.push_back(Counted(decoder.no_address(), "data packet", "data packets") +
                    " without an address byte");
  }
  if (decoder.unknown_events()) {
    parts.push_back(Counted(decoder.unknown_events(), "event", "events") +
                    " that quenlo did not write");
  }
  if (decoder.missing_details()) {
    parts.push_back(Counted(decoder.missing_details(), "message", "messages") +
                    " without the details packet that should follow (shown with a duration of "
                    "0 ms)");
  }
  if (parts.empty()) return "";
  std::string text = name + ": skipped ";
  for (size_t i = 0; i < parts.size(); ++i) {
    // Commas between the parts and "and" before the last: with three parts, i = 1 adds ", " and i
    // = 2 adds " and "; with two, i = 1 is already the last and adds " and ".
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// What --summary counts of the messages shown: the table of the monitor's --summary, the
// overruns (the losses a capture shows; those the monitor counted stayed on its stderr) and the
// time from the first message to the last.
class ReplaySummary {
 public:
  // The table and the overruns take in a message whatever its date; only the time span leaves out
  // a date that cannot be shown. The early return must therefore stay below the counting.
  void Count(const MessageView& m) {
    summary_.Count(m);
    if (m.acks) acks_ = true;
    if (m.overrun) ++overruns_;
    // A NaN let in as the first date would stay: each later comparison with it is false, so
    // neither end would move again.
    if (!std::isfinite(m.date) || !ShowableTime(m.date)) return;
    // Earliest and latest date, not first and last to arrive, so the span is not negative even if
    // the capture's times go backwards. The first dated message sets both, so testing first_ alone
    // is enough elsewhere.
    if (!first_ || m.date < *first_) first_ = m.date;
    if (!last_ || m.date > *last_) last_ = m.date;
  }

  // The lines for stderr.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = summary_.Table(acks_);
    lines.push_back(overruns_ == 0 ? "lost: nothing the capture shows"
                                   : "lost: data during " +
                                         Counted(overruns_, "message", "messages") + " (OVERRUN)");
    if (first_) {
      char span[48];
      std::snprintf(span, sizeof span, "%.3f s", SpanSeconds());
      lines.push_back("time: " + Rfc3339Time(*first_) + " to " + Rfc3339Time(*last_) + ", " + span);
    } else {
      lines.push_back("time: no message");
    }
    return lines;
  }

  // jsonl's last line: the same as one object.
  std::string Json(uint64_t skipped) const {
    using json = nlohmann::ordered_json;
    // Fills in the fields that the total and each address row share. ordered_json keeps the order
    // of insertion, so these lines fix the order in the output. not_acknowledged is null, not 0,
    // when no message counted had acks set.
    const auto counts = [this](const AddressCounts& c, json& o) {
      o["messages"] = c.messages;
      o["reads"] = c.reads;
      o["writes"] = c.writes;
      o["bytes"] = c.bytes;
      o["not_acknowledged"] = acks_ ? json(c.not_acknowledged) : json(nullptr);
    };
    json o;
    o["event"] = "summary";
    counts(summary_.total(), o);
    o["overruns"] = overruns_;
    o["skipped_packets"] = skipped;
    o["first_time"] = first_ ? json(Rfc3339Time(*first_)) : json(nullptr);
    o["last_time"] = last_ ? json(Rfc3339Time(*last_)) : json(nullptr);
    // Rounded to whole milliseconds, the precision of the text line: 1.23456 s becomes 1234.56,
    // then 1235, then 1.235.
    o["span_s"] = first_ ? json(std::round(SpanSeconds() * 1000) / 1000) : json(nullptr);
    json rows = json::array();
    for (const auto& [address, c] : summary_.by_address()) {
      json row;
      row["addr7"] = address < 0 ? json(nullptr) : json(address);
      counts(c, row);
      rows.push_back(row);
    }
    o["addresses"] = rows;
    return o.dump();
  }

 private:
  // Dates count in days, so the difference times 86400 gives seconds: 0.25 of a day is 21600 s.
  // Call it only when first_ is set, since reading an empty optional is undefined.
  double SpanSeconds() const { return (*last_ - *first_) * 86400.0; }

  Summary summary_;
  bool acks_ = false;
  uint64_t overruns_ = 0;
  std::optional<double> first_;
  std::optional<double> last_;
};

}  // namespace

int RunReplay(const ReplayOptions& options, SignalWatch& signals, Outputs& io) {
  std::string error;
  // While the capture's pipe is slow to give the next packet, the lines made so far go out.
  const auto while_waiting = [&io] {
    io.Flush();
    return io.out().pending() ? io.out().fd() : -1;
  };
  const std::unique_ptr<CaptureReader> reader =
      CaptureReader::Open(options.path, error, signals.fd(), while_waiting);
  if (!reader) {
    // A signal before the capture's header came (a FIFO nobody writes to) ends the replay as
    // one while it reads does.
    if (const int number = signals.Take(); number != 0) {
      return Conclude(io, signals, true, kExitOk, {});
    }
    return Conclude(io, signals, false, kExitFailure, {error});
  }

  FormatOptions format;
  format.color = UseColor(options.color, isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"),
                          std::getenv("TERM"));
  format.time = options.time;
  const std::unique_ptr<Formatter> formatter = MakeFormatter(options.format, format);
  // The text format's line of the connection says whether acknowledges were monitored.
  format.ack_detect = true;
  const std::unique_ptr<Formatter> with_acks = MakeFormatter(options.format, format);
  // Only one of the two formatters is asked for the header, so that it is printed once whichever
  // of them writes the status lines.
  if (const auto header = formatter->Header()) io.out().Add(*header);

  PacketDecoder decoder;
  ReplaySummary summary;
  const auto print = [&](const std::vector<CaptureEvent>& events) {
    for (const CaptureEvent& e : events) {
      switch (e.kind) {
        case CaptureEvent::Kind::Message:
          // This break leaves the switch, not the loop: a message the filter rejects is neither
          // printed nor counted, and the next event follows.
          if (!options.filter.Passes(e.message)) break;
          summary.Count(e.message);
          io.out().Add(formatter->Message(e.message));
          break;
        case CaptureEvent::Kind::Status:
          io.out().Add((e.ack_detect ? with_acks : formatter)->Status(e.status));
          break;
        case CaptureEvent::Kind::Trigger:
          io.out().Add(formatter->Trigger(e.trigger));
          break;
        case CaptureEvent::Kind::Slave:
          if (options.filter.Passes(e.slave)) io.out().Add(formatter->Slave(e.slave));
          break;
      }
    }
  };

  int signal_number = 0;
  bool done = false;
  while (!done && signal_number == 0) {
    if (!io.Flush()) break;
    // A reader that is behind gets the output first.
    const bool backlogged = io.backlogged();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signals.fd(), POLLIN, 0};
    if (io.out().pending()) fds[n++] = {io.out().fd(), POLLOUT, 0};
    if (!io.shared() && io.err().pending()) fds[n++] = {io.err().fd(), POLLOUT, 0};
    // Backlogged, poll sleeps until an output takes more or a signal comes; otherwise the timeout
    // of 0 only looks, so that reading is not held up. EINTR is no failure: revents keeps the
    // zeros set above and the round goes on.
    if (poll(fds, n, backlogged ? -1 : 0) < 0 && errno != EINTR) {
      return Conclude(io, signals, false, kExitFailure,
                      {std::string("cannot wait for the output: ") + std::strerror(errno)});
    }
    if (fds[0].revents & POLLIN) signal_number = signals.Take();
    // Nothing is read while the output is behind, so the queued lines do not grow with the size of
    // the capture. The loop's condition then ends the loop on a signal, or the next round flushes
    // again.
    if (backlogged || signal_number != 0) continue;
    // Bounded, so that a long capture cannot keep signals and output waiting: 1000 packets take
    // three rounds of 256 and a fourth of 232, in which Next also finds the end.
    for (int i = 0; i < kPacketsPerRound && !done; ++i) {
      const std::optional<Packet> packet = reader->Next();
      if (!packet) {
        // Waiting for the next packet of a pipe, the signal came.
        if (reader->interrupted()) signal_number = signals.Take();
        // No packet and no signal ends the loop, at the end of the capture or on a read error;
        // reader->error() tells the two apart below.
        done = signal_number == 0;
        break;
      }
      print(decoder.Feed(*packet));
    }
  }
  const bool signalled = signal_number != 0;
  // Tested before the held message and the summary are made, since a failed output could not take
  // them.
  if (io.out().error() != 0) {
    return Conclude(io, signals, signalled, OutputFailureCode(io.out().error()), {});
  }
  // Interrupted, a message still held may yet have had its details: it is not shown as one
  // without them.
  if (!signalled) print(decoder.Finish());
  std::vector<std::string> problems;
  const std::string name = options.path == "-" ? "the standard input" : options.path;
  if (const std::string skipped = Skipped(decoder, name); !skipped.empty()) {
    problems.push_back(skipped);
  }
  if (reader->error()) problems.push_back(*reader->error());
  std::vector<std::string> last;
  if (options.summary) {
    last = summary.Lines();
    if (options.format == Format::Jsonl) {
      // missing_details() is left out of the sum: those messages were shown, so they are not
      // skipped packets. They are still named among the problems and make the exit code a failure.
      io.out().Add(
          summary.Json(decoder.too_short() + decoder.no_address() + decoder.unknown_events()));
    }
  }
  last.insert(last.end(), problems.begin(), problems.end());
  const bool failed = !problems.empty();
  return Conclude(io, signals, signalled, failed ? kExitFailure : kExitOk, last);
}

CLI::App* AddReplayCommand(CLI::App& app, ReplayCommand& c, const std::string& footer) {
  // CLI11 keeps references to the fields of c given to the options below and writes them while
  // parsing, so c must stay in place until then. Format, color, time format and filter stay as
  // typed until RunReplayCommand converts them.
  c.cmd = app.add_subcommand("replay",
                             "print a capture of monitor --format pcap as the monitor printed it");
  c.cmd->footer(std::string(kReplayNotes) + footer);
  // No check that the file exists is attached: "-" is a valid value here, and a file that cannot
  // be opened is reported by RunReplay.
  CompleteFiles(c.cmd->add_option("FILE", c.options.path, "the capture; - reads the standard input")
                    ->required());
  CompleteWith(c.cmd->add_option("--format", c.format, "output format")
                   ->check(CLI::IsMember({"text", "jsonl", "csv"}))
                   ->capture_default_str(),
               {"text", "jsonl", "csv"});
  AddColorOption(*c.cmd, c.color);
  AddTimeFormatOption(*c.cmd, c.time_format);
  AddFilterOptions(*c.cmd, c.filter);
  c.cmd->add_flag("--summary", c.options.summary,
                  "at the end, on stderr, the monitor's --summary table of the messages shown, "
                  "the messages the adapter overran and the time from the first message to the "
                  "last; with --format jsonl also a last line {\"event\":\"summary\",...}");
  return c.cmd;
}

int RunReplayCommand(const ReplayCommand& c, SignalWatch& signals, Outputs& io) {
  ReplayOptions options = c.options;
  options.format = FormatNamed(c.format);
  options.color = ColorModeNamed(c.color);
  options.filter = ResolveFilter(c.filter);
  // A refused time format ends the command with the usage exit code before the capture is opened,
  // so no header or line has been printed yet.
  if (const std::optional<std::string> refused =
          TimeFormatRefusal(c.time_format, c.format, options.time)) {
    return Conclude(io, signals, false, kExitUsage, {"quenlo replay: " + *refused});
  }
  return RunReplay(options, signals, io);
}

}  // namespace quenlo::cli
