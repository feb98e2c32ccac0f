// Captures of the bus that Wireshark and tshark open: `quenlo monitor --format pcap` writes one,
// `quenlo replay` reads it back and prints it as the monitor would have.
//
// A capture is a pcap file of link type DLT_I2C_LINUX (209), one packet per event. Each packet
// starts with the 5-byte header Wireshark's I2C dissector reads: byte 0 is the bus number (0),
// with bit 7 set for an event and clear for data; bytes 1-4 are a 32-bit flags word, big-endian.
// Every packet is stamped with the event's time to the millisecond.
//
// A message is a data packet: the header, then its bytes as the bus carried them, address byte
// first, so Wireshark shows the 7-bit address, the direction and the data. Its flags word:
//   0x00000001  read: the address byte's R/W bit (the one flag Wireshark reads)
//   0x00010000  repeated start (Sr)
//   0x00020000  stop (P)
//   0x00040000  transmitted: the adapter's own transfer
//   0x00080000  overrun: the adapter lost data during the message; it has no end time
//   0x00100000  acknowledges were monitored (--ack-detect)
//   0x00200000  the last byte's acknowledge entry is 0; every other entry is 1
//   0x00400000  details follow: the next packet is a details event (below)
//   0xFF800000  the duration in milliseconds, 0 to 511
// Bits 1 to 15 stay 0, as they mean options of the Linux I2C layer. A message that lasted
// longer than 511 ms (or a negative time), or whose acknowledges have a 0 before the last entry,
// sets "details follow" and leaves the duration 0. Wireshark shows that flags word as it is and
// nothing else of ours.
//
// Everything else is an event packet, which Wireshark names by its flags word and whose bytes
// after the header it does not show: those bytes are ours, a kind byte and its fields,
// big-endian.
//   kind 1, status: status (32 bits), line status (32 bits), connected (8), acknowledges
//           monitored (8). Flags 0x00000004 ("operational") when the connection came up,
//           0x00000008 ("non-operational") when it went down, 0x00010000 for any other status.
//   kind 2, trigger: direction (8). Flags 0x00020000.
//   kind 3, slave: slave number (16), address byte with its R/W bit (16), request (8).
//           Flags 0x00040000.
//   kind 4, a message without any byte, which a data packet cannot carry (Wireshark reads the
//           address byte of every data packet): the message flags word (32), the duration in
//           milliseconds (64). Flags 0x00080000.
//   kind 5, details of the data packet just before: the duration in milliseconds (64), then
//           one acknowledge entry (8) per byte when acknowledges were monitored. Flags
//           0x00100000.
// Losses the adapter or the monitor counted are not in the capture; they are on stderr.
//
// What a replay gives back: every field the monitor prints, to the millisecond. The automation
// dates (jsonl and csv `date` and `end_date`) are made again from the millisecond, so they may
// differ from the live ones below it: the control's stream clock adds a microsecond and rounds
// the sum of the connection's start and its count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "formats.h"
#include "watch_options.h"

namespace quenlo::cli {

class InputFile;

constexpr int kLinkTypeI2cLinux = 209;
constexpr size_t kPseudoHeaderSize = 5;
// The longest packet: the header and the longest message, 65535 bytes.
constexpr int kCaptureSnapLength = 65540;

namespace capture {
constexpr uint8_t kBusEvent = 0x80;
constexpr uint32_t kRead = 0x00000001;
constexpr uint32_t kRepeatedStart = 0x00010000;
constexpr uint32_t kStop = 0x00020000;
constexpr uint32_t kTransmitted = 0x00040000;
constexpr uint32_t kOverrun = 0x00080000;
constexpr uint32_t kAcks = 0x00100000;
constexpr uint32_t kLastNotAcked = 0x00200000;
constexpr uint32_t kDetails = 0x00400000;
constexpr int kDurationShift = 23;
constexpr int64_t kMaxFlagDuration = 511;

constexpr uint32_t kEventOnline = 0x00000004;
constexpr uint32_t kEventOffline = 0x00000008;
constexpr uint32_t kEventStatus = 0x00010000;
constexpr uint32_t kEventTrigger = 0x00020000;
constexpr uint32_t kEventSlave = 0x00040000;
constexpr uint32_t kEventEmptyMessage = 0x00080000;
constexpr uint32_t kEventDetails = 0x00100000;

enum class Kind : uint8_t { Status = 1, Trigger = 2, Slave = 3, EmptyMessage = 4, Details = 5 };
}  // namespace capture

// One packet: its time and its bytes, the 5-byte header first.
struct Packet {
  int64_t unix_ms = 0;
  std::vector<uint8_t> data;
  bool operator==(const Packet&) const = default;
};

// The time of a packet: the moment of a local automation date, in Unix milliseconds.
int64_t DateToUnixMs(double date);
// The local automation date of that moment, to the millisecond.
double UnixMsToDate(int64_t unix_ms);

// The packets of one message: the data packet, and its details event when the flags cannot
// hold them; a single event for a message without bytes.
std::vector<Packet> MessagePackets(const MessageView& m);
// ack_detect: whether the monitor asked for acknowledges, which the text format's line of the
// connection tells.
Packet StatusPacket(const StatusView& s, bool ack_detect);
Packet TriggerPacket(const TriggerView& t);
Packet SlavePacket(const SlaveView& s);

// What a capture's packet gives back.
struct CaptureEvent {
  enum class Kind { Message, Status, Trigger, Slave };
  Kind kind = Kind::Message;
  MessageView message;
  StatusView status;
  bool ack_detect = false;  // with a status
  TriggerView trigger;
  SlaveView slave;
};

// Turns packets back into events, in order. A data packet that says details follow is held
// until the next packet.
class PacketDecoder {
 public:
  // The events the packet completes (none, one, or a held message and this one).
  std::vector<CaptureEvent> Feed(const Packet& p);
  // At the end of the capture: a message still waiting for its details.
  std::vector<CaptureEvent> Finish();

  uint64_t too_short() const { return too_short_; }
  // Data packets of the header alone, without the address byte every message has.
  uint64_t no_address() const { return no_address_; }
  uint64_t unknown_events() const { return unknown_events_; }
  uint64_t missing_details() const { return missing_details_; }

 private:
  std::optional<CaptureEvent> Event(const Packet& p);
  // The held message passed on without its details, counted.
  CaptureEvent WithoutDetails(CaptureEvent held);
  std::optional<CaptureEvent> held_;
  uint32_t held_flags_ = 0;
  uint64_t too_short_ = 0;
  uint64_t no_address_ = 0;
  uint64_t unknown_events_ = 0;
  uint64_t missing_details_ = 0;
};

// Writes packets as a pcap file through libpcap into a buffer, and the buffer to a descriptor
// when it takes them, without waiting, so a reader that stops reading never holds up the
// monitor's loop. The loop polls fd() for POLLOUT while pending() and takes no new work while
// backlogged(), as with the text output.
class CaptureWriter {
 public:
  // Writes the file header at once (queued for fd).
  explicit CaptureWriter(int fd);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  void Message(const MessageView& m);
  void Status(const StatusView& s, bool ack_detect);
  void Trigger(const TriggerView& t);
  void Slave(const SlaveView& s);

  // Writes what the descriptor takes now. False once a write has failed.
  bool Flush();
  bool pending() const { return error_ == 0 && offset_ < buffer_.size(); }
  bool backlogged() const { return error_ == 0 && buffer_.size() - offset_ >= kHighWater; }
  int fd() const { return fd_; }
  int error() const { return error_; }
  size_t unwritten_bytes() const { return buffer_.size() - offset_; }
  uint64_t packets() const { return packets_; }
  // Every byte of the file so far, its header included, written or not.
  uint64_t bytes() const { return bytes_; }

  static constexpr size_t kHighWater = 1024 * 1024;

 private:
  struct Dumper;
  void Dump(const Packet& p);

  int fd_;
  bool socket_ = false;
  std::unique_ptr<Dumper> dumper_;
  std::string buffer_;
  size_t offset_ = 0;
  int error_ = 0;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
};

// "No space left on device (free some space, or write somewhere else)": errno's text with what
// to do about it.
std::string WriteErrorText(int error);

// Reads a capture with libpcap. Open gives nothing and sets error to one line when the file
// cannot be opened or is not a capture of this link type.
class CaptureReader {
 public:
  // path: the file, or "-" for the standard input, read as input_file.h reads: a FIFO that has
  // no writer yet, or a pipe that is slow to give the next packet, waits only until signal_fd
  // (-1: none) is readable. Interrupted so before the file header came, error says so.
  // while_waiting: as for an InputFile.
  static std::unique_ptr<CaptureReader> Open(const std::string& path, std::string& error,
                                             int signal_fd = -1,
                                             std::function<int()> while_waiting = {});
  // A capture in a stream the reader takes and closes (fmemopen for bytes in memory); name:
  // how messages call it.
  static std::unique_ptr<CaptureReader> FromStream(FILE* file, const std::string& name,
                                                   std::string& error);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // The next packet; nothing at the end of the file, on an error (then error() is set), or
  // when the signal came while waiting for it (then interrupted() is true).
  std::optional<Packet> Next();
  const std::optional<std::string>& error() const { return error_; }
  bool interrupted() const { return interrupted_; }
  uint64_t packets() const { return packets_; }

 private:
  struct Handle;
  static std::unique_ptr<CaptureReader> Make(FILE* file, const std::string& name,
                                             std::string& error, const InputFile* input);
  CaptureReader(std::unique_ptr<Handle> handle, std::string name, const InputFile* input);
  std::unique_ptr<Handle> handle_;
  std::string name_;
  // The file under the stream, which the handle owns; null for a stream of the caller's.
  const InputFile* input_;
  std::optional<std::string> error_;
  bool interrupted_ = false;
  uint64_t packets_ = 0;
};

}  // namespace quenlo::cli

namespace CLI {
class App;
}

namespace quenlo::cli {

class Outputs;
class SignalWatch;

struct ReplayOptions {
  std::string path;  // "-": the standard input
  Format format = Format::Text;
  ColorMode color = ColorMode::Auto;
  MessageFilter filter;  // as the monitor's
  bool summary = false;
  TimeFormat time = TimeFormat::Time;
};

// `quenlo replay`: prints a capture's events as `quenlo monitor` printed them.
int RunReplay(const ReplayOptions& options, SignalWatch& signals, Outputs& io);

// `quenlo replay` as the command line gives it: main.cpp adds it with AddReplayCommand and runs
// it with RunReplayCommand, which takes the format and colour mode by their names.
struct ReplayCommand {
  ReplayOptions options;
  std::string format = "text";
  std::string color = "auto";
  FilterArgs filter;
  std::string time_format = "time";
  CLI::App* cmd = nullptr;
};
// footer: what every subcommand's help ends with (the exit codes).
CLI::App* AddReplayCommand(CLI::App& app, ReplayCommand& c, const std::string& footer);
int RunReplayCommand(const ReplayCommand& c, SignalWatch& signals, Outputs& io);

}  // namespace quenlo::cli
