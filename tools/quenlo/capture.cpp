// The capture's packets, written and read with libpcap.
#include "capture.h"

#include <errno.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "input_file.h"
#include "pending_write.h"
#include "quenlo/date.h"
#include "quenlo/enums.h"

namespace quenlo::cli {

namespace {

// Converts bus events to capture packets and back, and moves those packets through libpcap. Each
// packet starts with a byte that tells bus data from an event, then a 32-bit flags word; an event
// goes on with a kind byte and its fields. CaptureWriter has libpcap dump into a memory buffer,
// which Flush passes on to the descriptor. CaptureReader hands out packets one at a time, and
// PacketDecoder turns them into events again. A message too irregular for the flags word takes two
// adjacent packets, so the decoder holds the first until it has seen the next, and its Finish must
// be called after the last packet.
constexpr double kMsPerDay = 86400000.0;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kUsPerMs = 1000;
constexpr uint8_t kReadBit = 0x01;
// Nine bits: a duration read from the flags word is 0 to 511 ms.
constexpr uint32_t kDurationMask = 0x1FF;

// The Unix times of 1 January 100 and 1 January 10000 (UTC), with a day to spare for the
// zone's offset: the times the formats can show lie inside (ShowableTime decides which), and a
// time outside is no date at all.
constexpr int64_t kFirstUnixMs = (-59011459200LL - 86400) * kMsPerSecond;
// The first time past the range, itself outside it.
constexpr int64_t kEndUnixMs = (253402300800LL + 86400) * kMsPerSecond;
// A capture's time stamp in seconds beyond this is far outside those times anyway; the bound
// keeps the conversion to milliseconds from overflowing.
constexpr int64_t kMaxStampSeconds = int64_t{1} << 50;

// The payload sizes of the events, the kind byte included.
constexpr size_t kStatusSize = 11;
constexpr size_t kTriggerSize = 2;
// The kind, two 16-bit numbers and a request byte: 1 + 2 + 2 + 1.
constexpr size_t kSlaveSize = 6;
// The kind, the message's flags and a 64-bit duration: 1 + 4 + 8.
constexpr size_t kEmptyMessageSize = 13;  // and the acknowledge entries
constexpr size_t kDetailsSize = 9;        // likewise

// The high byte goes first here and in Put32 and Put64, and the Get functions read the same order:
// 0x1234 is stored as 0x12 0x34.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift: a byte of 0x80 or more, shifted by 24 as an int, would
// run into the sign bit. The Get functions check no length, so callers must have done that.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4);
}

// Writes the five bytes common to all packets. A date that cannot be shown gets the time 0, by way
// of DateToUnixMs.
Packet Header(double date, bool event, uint32_t flags) {
  Packet p;
  p.unix_ms = DateToUnixMs(date);
  p.data.push_back(event ? capture::kBusEvent : 0);
  Put32(p.data, flags);
  return p;
}

// The kind byte is the first of the payload, so the size constants count it.
Packet Event(double date, uint32_t flags, capture::Kind kind) {
  Packet p = Header(date, true, flags);
  p.data.push_back(static_cast<uint8_t>(kind));
  return p;
}

// The duration as the text format rounds it; nothing for an overrun, which has no end, nor for
// a message whose times cannot be shown.
int64_t DurationMs(const MessageView& m) {
  if (m.overrun || !ShowableTime(m.date) || !ShowableTime(m.end_date)) return 0;
  // Dates count in days, so the difference is scaled to milliseconds. An end before the start
  // gives a negative number, which MessagePackets stores in a details packet.
  return std::llround((m.end_date - m.date) * kMsPerDay);
}

// Whether the flags word can say what the acknowledges are: one entry per byte, 1 but for the
// last.
bool RegularAcks(const MessageView& m) {
  if (!m.acks) return true;
  const std::vector<uint8_t>& acks = *m.acks;
  // A count that differs from the bytes cannot be rebuilt from the flags word, so it needs the
  // details.
  if (acks.size() != m.bytes.size()) return false;
  for (size_t i = 0; i < acks.size(); ++i) {
    // 1 1 0 passes, since a 0 in last place has a flag of its own. 1 0 1 does not, and neither
    // does a value other than 0 or 1.
    if (acks[i] != 1 && (i + 1 < acks.size() || acks[i] != 0)) return false;
  }
  return true;
}

uint32_t MessageFlags(const MessageView& m) {
  uint32_t flags = 0;
  // The direction is bit 0 of the address byte, so a message without bytes is not marked as a
  // read.
  if (!m.bytes.empty() && (m.bytes[0] & kReadBit)) flags |= capture::kRead;
  if (m.repeated_start) flags |= capture::kRepeatedStart;
  if (m.stop) flags |= capture::kStop;
  if (m.transmitted) flags |= capture::kTransmitted;
  if (m.overrun) flags |= capture::kOverrun;
  if (m.acks) flags |= capture::kAcks;
  return flags;
}

}  // namespace

int64_t DateToUnixMs(double date) {
  const std::optional<CalendarTime> t = ShowableTime(date);
  // A time that cannot be shown is stored as 0, which reads back as the start of 1970.
  if (!t) return 0;
  return CalendarToUnixSeconds(*t) * kMsPerSecond + t->millisecond;
}

double UnixMsToDate(int64_t unix_ms) {
  if (unix_ms < kFirstUnixMs || unix_ms >= kEndUnixMs) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  int64_t seconds = unix_ms / kMsPerSecond;
  int64_t ms = unix_ms % kMsPerSecond;
  // Division truncates toward zero, so times before 1970 leave a negative rest. -1 ms gives 0 s
  // and -1 ms, corrected here to -1 s and 999 ms.
  if (ms < 0) {
    ms += kMsPerSecond;
    --seconds;
  }
  return CalendarToDate(UnixSecondsToCalendar(seconds)) + static_cast<double>(ms) / kMsPerDay;
}

// Gives one packet, or two when the message needs details. Their order matters: the decoder
// matches details with the message directly before them.
std::vector<Packet> MessagePackets(const MessageView& m) {
  uint32_t flags = MessageFlags(m);
  const int64_t duration = DurationMs(m);
  if (m.bytes.empty()) {
    Packet p = Event(m.date, capture::kEventEmptyMessage, capture::Kind::EmptyMessage);
    // The header's flags word is taken by the event's own mark, so the message's flags travel in
    // the payload.
    Put32(p.data, flags);
    Put64(p.data, static_cast<uint64_t>(duration));
    if (m.acks) p.data.insert(p.data.end(), m.acks->begin(), m.acks->end());
    return {p};
  }
  // The duration field in the flags word has no sign and few bits; a negative or longer duration
  // goes into the details in 64 bits.
  const bool details = !RegularAcks(m) || duration < 0 || duration > capture::kMaxFlagDuration;
  if (details) {
    flags |= capture::kDetails;
  } else {
    flags |= static_cast<uint32_t>(duration) << capture::kDurationShift;
    // back() has an element here: without details the entries are as many as the bytes, and there
    // is at least one byte.
    if (m.acks && m.acks->back() == 0) flags |= capture::kLastNotAcked;
  }
  Packet data = Header(m.date, false, flags);
  data.data.insert(data.data.end(), m.bytes.begin(), m.bytes.end());
  if (!details) return {data};
  Packet extra = Event(m.date, capture::kEventDetails, capture::Kind::Details);
  Put64(extra.data, static_cast<uint64_t>(duration));
  if (m.acks) extra.data.insert(extra.data.end(), m.acks->begin(), m.acks->end());
  return {data, extra};
}

Packet StatusPacket(const StatusView& s, bool ack_detect) {
  uint32_t flags = capture::kEventStatus;
  // The header's flags only label the event. The decoder takes the status from the payload, so the
  // choice between online and offline loses nothing.
  if (s.status == enums::StatusEventType::Status_Enabled)
    flags = s.enabled ? capture::kEventOnline : capture::kEventOffline;
  Packet p = Event(s.date, flags, capture::Kind::Status);
  Put32(p.data, static_cast<uint32_t>(s.status));
  Put32(p.data, static_cast<uint32_t>(s.line_status));
  p.data.push_back(s.enabled ? 1 : 0);
  p.data.push_back(ack_detect ? 1 : 0);
  return p;
}

Packet TriggerPacket(const TriggerView& t) {
  Packet p = Event(t.date, capture::kEventTrigger, capture::Kind::Trigger);
  p.data.push_back(t.direction ? 1 : 0);
  return p;
}

Packet SlavePacket(const SlaveView& s) {
  Packet p = Event(s.date, capture::kEventSlave, capture::Kind::Slave);
  // Negative numbers survive the unsigned cast: -1 is written as 0xFF 0xFF, and the decoder casts
  // it back to a signed 16-bit number.
  Put16(p.data, static_cast<uint16_t>(s.slave));
  Put16(p.data, static_cast<uint16_t>(s.address));
  p.data.push_back(s.request ? 1 : 0);
  return p;
}

// ---- reading packets back

namespace {

// Sets what the flags alone can tell. The end time, the bytes and the acknowledges are the
// caller's to fill in, and the read flag is left out because the address byte repeats it.
MessageView MessageFromFlags(uint32_t flags, double date) {
  MessageView m;
  m.date = date;
  m.repeated_start = (flags & capture::kRepeatedStart) != 0;
  m.stop = (flags & capture::kStop) != 0;
  m.transmitted = (flags & capture::kTransmitted) != 0;
  m.overrun = (flags & capture::kOverrun) != 0;
  return m;
}

// The end time and the acknowledges a details or an empty-message payload gives. Any duration
// gives a number; one that ends beyond the times the formats show is shown as unknown.
void ApplyDetails(MessageView& m, uint32_t flags, const uint8_t* p, size_t size) {
  const int64_t duration = static_cast<int64_t>(Get64(p));
  m.end_date = m.overrun ? 0.0 : m.date + static_cast<double>(duration) / kMsPerDay;
  // The entries are whatever follows the 8 bytes of the duration. With the flag set and nothing
  // after them the list is empty, which is not the same as having no list.
  if (flags & capture::kAcks) m.acks = std::vector<uint8_t>(p + 8, p + size);
}

}  // namespace

// Gives no event, one or two. A message marked as having details is kept back; if the next packet
// holds them, both make one event. Otherwise the held message comes out first, without its
// details, and then what the new packet gives, so the order of the capture is kept.
std::vector<CaptureEvent> PacketDecoder::Feed(const Packet& p) {
  std::vector<CaptureEvent> out;
  const std::vector<uint8_t>& d = p.data;
  if (held_) {
    // The size is tested first, so the two indexed bytes exist and ApplyDetails has its 8 bytes of
    // duration.
    const bool details = d.size() >= kPseudoHeaderSize + kDetailsSize &&
                         (d[0] & capture::kBusEvent) &&
                         d[kPseudoHeaderSize] == static_cast<uint8_t>(capture::Kind::Details);
    CaptureEvent held = std::move(*held_);
    // Moving out of the optional does not empty it, and Event below may need it to hold the new
    // packet.
    held_.reset();
    if (details) {
      const uint8_t* payload = d.data() + kPseudoHeaderSize + 1;
      ApplyDetails(held.message, held_flags_, payload, d.size() - kPseudoHeaderSize - 1);
      out.push_back(std::move(held));
      return out;
    }
    out.push_back(WithoutDetails(std::move(held)));
  }
  if (std::optional<CaptureEvent> e = Event(p)) out.push_back(std::move(*e));
  return out;
}

// A capture that ends between a message and its details leaves the message held; without this call
// it would be lost.
std::vector<CaptureEvent> PacketDecoder::Finish() {
  std::vector<CaptureEvent> out;
  if (held_) {
    out.push_back(WithoutDetails(std::move(*held_)));
    held_.reset();
  }
  return out;
}

// The acknowledges stay unset even if the flags announced them, since their entries were in the
// packet that did not come.
CaptureEvent PacketDecoder::WithoutDetails(CaptureEvent held) {
  ++missing_details_;
  // Its end is not known: shown as it began, 0 ms, or as an overrun without an end.
  held.message.end_date = held.message.overrun ? 0.0 : held.message.date;
  return held;
}

// No result means a packet that was counted as unusable, or a message now held for its details.
// Feed must have dealt with an earlier held message before calling this, or it would be
// overwritten.
std::optional<CaptureEvent> PacketDecoder::Event(const Packet& p) {
  const std::vector<uint8_t>& d = p.data;
  if (d.size() < kPseudoHeaderSize) {
    ++too_short_;
    return std::nullopt;
  }
  const uint32_t flags = Get32(d.data() + 1);
  const double date = UnixMsToDate(p.unix_ms);
  CaptureEvent e;
  if (!(d[0] & capture::kBusEvent)) {
    // quenlo writes a message without an address byte as an event.
    if (d.size() == kPseudoHeaderSize) {
      ++no_address_;
      return std::nullopt;
    }
    e.kind = CaptureEvent::Kind::Message;
    e.message = MessageFromFlags(flags, date);
    e.message.bytes.assign(d.begin() + kPseudoHeaderSize, d.end());
    if (flags & capture::kDetails) {
      // The end time and the acknowledges come with the next packet.
      held_ = std::move(e);
      held_flags_ = flags;
      return std::nullopt;
    }
    const int64_t duration = (flags >> capture::kDurationShift) & kDurationMask;
    e.message.end_date = e.message.overrun ? 0.0 : date + static_cast<double>(duration) / kMsPerDay;
    if (flags & capture::kAcks) {
      // Rebuilds what RegularAcks let through: three bytes with kLastNotAcked give 1 1 0. Without
      // kAcks the list stays unset, so unknown is kept apart from acknowledged.
      e.message.acks = std::vector<uint8_t>(e.message.bytes.size(), 1);
      if (!e.message.acks->empty() && (flags & capture::kLastNotAcked)) e.message.acks->back() = 0;
    }
    return e;
  }
  const size_t size = d.size() - kPseudoHeaderSize;
  const uint8_t* payload = d.data() + kPseudoHeaderSize;
  // The kind is read only when there is a payload, since a bare header ends before it.
  const auto kind = static_cast<capture::Kind>(size > 0 ? payload[0] : 0);
  switch (kind) {
    case capture::Kind::Status:
      // A size that does not fit leaves the switch and is counted as an unknown event, so no field
      // is read past the end. Fixed kinds must match exactly.
      if (size != kStatusSize) break;
      e.kind = CaptureEvent::Kind::Status;
      e.status.status = static_cast<int32_t>(Get32(payload + 1));
      e.status.line_status = static_cast<int32_t>(Get32(payload + 5));
      e.status.enabled = payload[9] != 0;
      e.ack_detect = payload[10] != 0;
      e.status.date = date;
      return e;
    case capture::Kind::Trigger:
      if (size != kTriggerSize) break;
      e.kind = CaptureEvent::Kind::Trigger;
      e.trigger.direction = payload[1] != 0;
      e.trigger.date = date;
      return e;
    case capture::Kind::Slave:
      if (size != kSlaveSize) break;
      e.kind = CaptureEvent::Kind::Slave;
      e.slave.slave = static_cast<int16_t>(Get16(payload + 1));
      e.slave.address = static_cast<int16_t>(Get16(payload + 3));
      e.slave.request = payload[5] != 0;
      e.slave.date = date;
      return e;
    case capture::Kind::EmptyMessage: {
      // A lower bound, since acknowledge entries may follow.
      if (size < kEmptyMessageSize) break;
      const uint32_t message_flags = Get32(payload + 1);
      e.kind = CaptureEvent::Kind::Message;
      e.message = MessageFromFlags(message_flags, date);
      // Skips the kind and the flags, 5 bytes; with 13 at least, the 8 of the duration are there.
      ApplyDetails(e.message, message_flags, payload + 5, size - 5);
      return e;
    }
    case capture::Kind::Details:
      // Details with no message before them.
      break;
  }
  ++unknown_events_;
  return std::nullopt;
}

// ---- writing

std::string WriteErrorText(int error) {
  std::string text = std::strerror(error);
  // Adds a hint to the system's text for the errors a user can act on or may not recognise.
  switch (error) {
    case ENOSPC:
      text += " (free some space, or write somewhere else)";
      break;
    case EPIPE:
      text += " (the program reading it has ended)";
      break;
    case EBADF:
      text += " (it is closed)";
      break;
    default:
      break;
  }
  return text;
}

// libpcap writes the file through a stdio stream; this one appends to the writer's buffer, which
// goes to the descriptor as fast as the reader takes it.
struct CaptureWriter::Dumper {
  pcap_t* pcap = nullptr;
  pcap_dumper_t* dumper = nullptr;
  FILE* stream = nullptr;

  // The dumper owns the stream once it exists, so the stream is closed separately only when the
  // constructor failed before that. The pcap handle goes last.
  ~Dumper() {
    // Closes the stream too.
    if (dumper) {
      pcap_dump_close(dumper);
    } else if (stream) {
      fclose(stream);
    }
    if (pcap) pcap_close(pcap);
  }
};

namespace {

ssize_t AppendToBuffer(void* cookie, const char* data, size_t size) {
  // Takes the whole block and says so, so stdio sees no short write; errors of the real descriptor
  // show up later, in Flush.
  static_cast<std::string*>(cookie)->append(data, size);
  return static_cast<ssize_t>(size);
}

}  // namespace

// Leaves error_ set when a step fails, and Dump then does nothing, so a writer without a dumper
// can still be called.
CaptureWriter::CaptureWriter(int fd) : fd_(fd), dumper_(std::make_unique<Dumper>()) {
  struct stat st {};
  if (fstat(fd, &st) == 0) socket_ = S_ISSOCK(st.st_mode);
  cookie_io_functions_t io{};
  io.write = AppendToBuffer;
  // The stream keeps the address of buffer_, so the writer must stay where it is while the stream
  // is open.
  dumper_->stream = fopencookie(&buffer_, "w", io);
  // A handle without a device behind it, there to give the dumper its link type and snapshot
  // length.
  dumper_->pcap = pcap_open_dead(kLinkTypeI2cLinux, kCaptureSnapLength);
  if (!dumper_->stream || !dumper_->pcap) {
    error_ = ENOMEM;
    return;
  }
  // Every packet goes into the buffer as it is dumped, so pending() tells all there is.
  setvbuf(dumper_->stream, nullptr, _IONBF, 0);
  // This writes the file header at once, so the buffer holds bytes before the first packet, and
  // bytes_ starts with their number.
  dumper_->dumper = pcap_dump_fopen(dumper_->pcap, dumper_->stream);
  if (!dumper_->dumper) error_ = ENOMEM;
  bytes_ = buffer_.size();
}

CaptureWriter::~CaptureWriter() = default;

void CaptureWriter::Dump(const Packet& p) {
  if (error_ != 0) return;
  pcap_pkthdr header{};
  // Times before 1970 are stored as 0, as the file's seconds field has no sign.
  const int64_t ms = std::max<int64_t>(p.unix_ms, 0);
  header.ts.tv_sec = static_cast<time_t>(ms / kMsPerSecond);
  // 1234 ms is 1 s and 234000 microseconds.
  header.ts.tv_usec = static_cast<suseconds_t>(ms % kMsPerSecond * kUsPerMs);
  header.caplen = static_cast<bpf_u_int32>(p.data.size());
  // Both lengths are the same: packets are written whole.
  header.len = header.caplen;
  // Flush may shorten the buffer, so its size is no running total. The growth across this one call
  // is added instead, the record's header included.
  const size_t before = buffer_.size();
  // pcap_dump has the form of a capture callback, hence the dumper passed as a u_char pointer.
  pcap_dump(reinterpret_cast<u_char*>(dumper_->dumper), &header, p.data.data());
  bytes_ += buffer_.size() - before;
  ++packets_;
}

void CaptureWriter::Message(const MessageView& m) {
  // Both packets of a message with details are dumped here one after the other, so no other event
  // gets between them.
  for (const Packet& p : MessagePackets(m)) Dump(p);
}

void CaptureWriter::Status(const StatusView& s, bool ack_detect) {
  Dump(StatusPacket(s, ack_detect));
}

void CaptureWriter::Trigger(const TriggerView& t) {
  Dump(TriggerPacket(t));
}

void CaptureWriter::Slave(const SlaveView& s) {
  Dump(SlavePacket(s));
}

// An error sticks: later calls write nothing, drop what is still buffered and return false again.
bool CaptureWriter::Flush() {
  if (error_ == 0) {
    error_ = WritePending(fd_, socket_, buffer_, offset_, kHighWater);
  } else {
    buffer_.clear();
    offset_ = 0;
  }
  return error_ == 0;
}

// ---- reading

struct CaptureReader::Handle {
  pcap_t* pcap = nullptr;
  ~Handle() {
    // Closes the file too.
    if (pcap) pcap_close(pcap);
  }
};

CaptureReader::CaptureReader(std::unique_ptr<Handle> handle, std::string name,
                             const InputFile* input)
    : handle_(std::move(handle)), name_(std::move(name)), input_(input) {}

CaptureReader::~CaptureReader() = default;

namespace {

// The stream libpcap reads: the input's reads, which wait in poll beside the signals.
ssize_t ReadInput(void* cookie, char* data, size_t size) {
  // Runs inside libpcap's reads, so an interruption looks like a failed read there; Make and Next
  // ask the input itself to tell the two apart.
  return static_cast<InputFile*>(cookie)->Read(data, size);
}

int CloseInput(void* cookie) {
  // Takes over what Open releases to the stream: closing the stream is what deletes the input.
  delete static_cast<InputFile*>(cookie);
  return 0;
}

}  // namespace

std::unique_ptr<CaptureReader> CaptureReader::Open(const std::string& path, std::string& error,
                                                   int signal_fd,
                                                   std::function<int()> while_waiting) {
  std::unique_ptr<InputFile> input =
      InputFile::Open(path, signal_fd, error, std::move(while_waiting));
  if (!input) return nullptr;
  const std::string name = input->name();
  struct stat st {};
  if (fstat(input->fd(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "cannot read " + name + ": it is a directory, not a capture";
    return nullptr;
  }
  // Restricted to regular files because a pipe also reports size 0 while its data is still to
  // come.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    error = name + " is empty, not a capture";
    return nullptr;
  }
  cookie_io_functions_t io{};
  io.read = ReadInput;
  io.close = CloseInput;
  // A plain pointer, kept to ask about interruptions. It is valid as long as the stream is open,
  // which the reader's handle sees to.
  InputFile* const source = input.get();
  FILE* const file = fopencookie(source, "rb", io);
  if (!file) {
    // Here the unique_ptr still owns the input and deletes it; the close callback has not been
    // handed anything.
    error = "cannot read " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  // The stream owns the input from here on.
  input.release();
  return Make(file, name, error, source);
}

std::unique_ptr<CaptureReader> CaptureReader::FromStream(FILE* file, const std::string& name,
                                                         std::string& error) {
  return Make(file, name, error, nullptr);
}

// Takes over the file in every case: it is closed here on failure, or by the reader's handle
// later.
std::unique_ptr<CaptureReader> CaptureReader::Make(FILE* file, const std::string& name,
                                                   std::string& error, const InputFile* input) {
  char message[PCAP_ERRBUF_SIZE] = "";
  auto handle = std::make_unique<Handle>();
  handle->pcap =
      pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, message);
  if (!handle->pcap) {
    const std::string why = message;
    // Asked first, because a read cut off by a signal can also look like a truncated file.
    if (input && input->interrupted()) {
      error = "interrupted while waiting to read " + name;
    } else if (why.find("unknown file format") != std::string::npos) {
      error = name + " is not a capture (neither pcap nor pcapng)";
    } else if (why.find("truncated") != std::string::npos) {
      error = name + " is not a capture: it ends inside its file header";
    } else {
      error = "cannot read " + name + " as a capture: " + why;
    }
    // libpcap leaves the file open when it fails. Closing it deletes the input, so this must come
    // after the question above.
    fclose(file);
    return nullptr;
  }
  const int link_type = pcap_datalink(handle->pcap);
  if (link_type != kLinkTypeI2cLinux) {
    const char* type = pcap_datalink_val_to_name(link_type);
    const char* what = pcap_datalink_val_to_description(link_type);
    // Either name may be null for a type libpcap does not know; the number then stands in for it.
    // The handle closes the file on return.
    error = name + " holds packets of link type " +
            (type ? std::string(type) : std::to_string(link_type)) +
            (what ? " (" + std::string(what) + ")" : std::string()) +
            ", not I2C (I2C_LINUX): replay reads the captures of monitor --format pcap";
    return nullptr;
  }
  return std::unique_ptr<CaptureReader>(new CaptureReader(std::move(handle), name, input));
}

// No packet means the end, an interruption or an error; error_ and interrupted_ tell which. After
// an error the file is not read again.
std::optional<Packet> CaptureReader::Next() {
  if (error_) return std::nullopt;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int r = pcap_next_ex(handle_->pcap, &header, &data);
  if (r == 1) {
    ++packets_;
    Packet p;
    // pcapng's stamps are 64-bit in units the file chooses, so the seconds can be anything.
    const int64_t seconds =
        std::clamp<int64_t>(header->ts.tv_sec, -kMaxStampSeconds, kMaxStampSeconds);
    // Anything below a millisecond is dropped: 5 s and 678901 microseconds give 5678 ms. The clamp
    // keeps an odd fraction from spilling into the next second.
    p.unix_ms = seconds * kMsPerSecond +
                std::clamp<int64_t>(header->ts.tv_usec, 0, kMsPerSecond * kUsPerMs - 1) / kUsPerMs;
    // Copied, because libpcap may reuse its buffer on the next call. caplen is the number of bytes
    // really there; the packet's full length may be larger.
    p.data.assign(data, data + header->caplen);
    return p;
  }
  // For a file this is the regular end, so no error is set.
  if (r == PCAP_ERROR_BREAK) return std::nullopt;
  if (input_ && input_->interrupted()) {
    interrupted_ = true;
    return std::nullopt;
  }
  const std::string why = pcap_geterr(handle_->pcap);
  if (why.find("truncated") != std::string::npos) {
    // packets_ counts the whole ones, so after 3 of them the incomplete one is packet 4.
    error_ = name_ + " is cut short: packet " + std::to_string(packets_ + 1) + " is incomplete";
  } else {
    error_ = "cannot read " + name_ + " after " + std::to_string(packets_) +
             (packets_ == 1 ? " packet: " : " packets: ") + why;
  }
  return std::nullopt;
}

}  // namespace quenlo::cli
