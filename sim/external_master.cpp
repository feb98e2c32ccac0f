/*
 * Parses a text script into steps and plays them as another master's traffic, with bus time kept
 * in nanoseconds in bus_ns_. Run takes the steps that are due; BeginTransfer, Address and Advance
 * move a transfer's bytes and tell report_ of each, and EndTransfer files the result and moves
 * next_ on. A read the adapter's slave cannot answer yet stays in active_ with held_ set, until
 * Resume goes on from the same byte. The report's bytes leave through Emit.
 */
#include "sim/external_master.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace quenlo::sim {
namespace {

constexpr uint8_t kReadBit = 0x01;
constexpr uint32_t kMaxAddress = 0x7F;
constexpr uint32_t kMaxByte = 0xFF;
constexpr uint32_t kMaxRead = 65535;
constexpr uint32_t kMaxSleepMs = 24 * 3600 * 1000;
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 5000000;

// A number in decimal or with 0x in hexadecimal, the whole of text.
bool ParseNumber(std::string_view text, uint32_t max, uint32_t& out) {
  int base = 10;
  // A bare "0x" is too short for this branch and fails below, as decimal parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  // 64 bits wide, so that 4294967297 is compared with max as it is instead of wrapping to 1.
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars accepts a leading number, so the end check is what refuses "12ms". On failure out
  // keeps its old value.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// Splits at white space and commas, so "1,,2" gives two words and a carriage return at the line's
// end vanishes. The words are never empty, which lets ParseLine look at their first letter; they
// point into line's text and must not outlive it.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() &&
           (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ',')) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
           line[i] != ',') {
      ++i;
    }
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// "r40@0x50" or "w2@0x52": the letter, the count and the address.
bool ParseTransferWord(std::string_view word, char& kind, uint32_t& count, uint32_t& address,
                       std::string& why) {
  const size_t at = word.find('@');
  if (word.empty() || (word[0] != 'r' && word[0] != 'w') || at == std::string_view::npos) {
    why = "expected a transfer like r4@0x50 or w2@0x50, got '" + std::string(word) + "'";
    return false;
  }
  kind = word[0];
  // The @ is at index 1 or later, since the first character is r or w. In "r40@0x50" it is at 3,
  // so two characters from index 1 give "40".
  if (!ParseNumber(word.substr(1, at - 1), kMaxRead, count)) {
    why = "bad byte count in '" + std::string(word) + "'";
    return false;
  }
  if (!ParseNumber(word.substr(at + 1), kMaxAddress, address)) {
    why = "bad 7-bit address in '" + std::string(word) + "' (0x00 to 0x7F)";
    return false;
  }
  return true;
}

// Needs at least one word. On failure step may be partly filled, and the caller drops it.
bool ParseLine(const std::vector<std::string_view>& words, ScriptStep& step, std::string& why) {
  const std::string_view first = words[0];
  if (first == "sleep" || first == "rate") {
    const bool sleep = first == "sleep";
    if (words.size() != 2 || !ParseNumber(words[1], sleep ? kMaxSleepMs : kMaxRate, step.value) ||
        (!sleep && step.value < kMinRate)) {
      why = sleep ? "expected sleep and a time in ms" : "expected rate and 1000 to 5000000 bit/s";
      return false;
    }
    step.kind = sleep ? ScriptStep::Kind::Sleep : ScriptStep::Kind::Rate;
    return true;
  }
  if (first == "trigger") {
    if (words.size() != 2 || (words[1] != "high" && words[1] != "low")) {
      why = "expected trigger high or trigger low";
      return false;
    }
    step.kind = ScriptStep::Kind::Trigger;
    step.value = words[1] == "high" ? 1 : 0;
    return true;
  }
  char kind = 0;
  uint32_t count = 0;
  uint32_t address = 0;
  if (!ParseTransferWord(first, kind, count, address, why)) return false;
  step.kind = ScriptStep::Kind::Transfer;
  step.address = static_cast<uint8_t>(address);
  if (kind == 'r') {
    if (words.size() != 1) {
      why = "a read takes no data bytes";
      return false;
    }
    step.read = count;
    return true;
  }
  std::vector<uint8_t> data;
  size_t i = 1;
  // Stops at the first word starting with r: in "w2@0x52 0x00 0x10 r4" it takes two bytes and
  // leaves i at r4, the read that follows after a repeated start.
  for (; i < words.size() && words[i][0] != 'r'; ++i) {
    uint32_t b = 0;
    if (!ParseNumber(words[i], kMaxByte, b)) {
      why = "bad data byte '" + std::string(words[i]) + "' (0 to 0xFF)";
      return false;
    }
    data.push_back(static_cast<uint8_t>(b));
  }
  if (data.size() != count) {
    why = 'w' + std::to_string(count) + " needs " + std::to_string(count) + " data bytes, got " +
          std::to_string(data.size());
    return false;
  }
  // Set even for w0, with no data: a write part that is present, though empty, makes BeginTransfer
  // address the device for writing.
  step.write = std::move(data);
  if (i == words.size()) return true;
  uint32_t read = 0;
  if (i + 1 != words.size() || !ParseNumber(words[i].substr(1), kMaxRead, read)) {
    why = "expected the read after a write as r and a count, last on the line";
    return false;
  }
  step.read = read;
  return true;
}

}  // namespace

// Steps gather in a local list, so out is untouched when a line is bad.
bool ParseMasterScript(std::string_view text, MasterScript& out, std::string& error) {
  MasterScript steps;
  int number = 0;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Blank and comment lines count too, so that step.line and the error text match the script's
    // own lines.
    ++number;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    ScriptStep step;
    step.line = number;
    std::string why;
    if (!ParseLine(words, step, why)) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    steps.push_back(std::move(step));
  }
  out = std::move(steps);
  return true;
}

bool ReadMasterScript(const std::string& path, MasterScript& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseMasterScript(text.str(), out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

ExternalMaster::ExternalMaster(Bus& bus, SlaveEngine& slaves, TriggerWatch& trigger,
                               BusReport& report, Output out)
    : bus_(bus), slaves_(slaves), trigger_(trigger), report_(report), out_(std::move(out)) {}

// The first step is due at once but waits for a call of Run. bus_ns_ is kept, so the first
// transfer still follows what is already on the bus.
void ExternalMaster::Start(MasterScript script, uint64_t now_ms) {
  if (active_) Stop(now_ms);
  script_ = std::move(script);
  next_ = 0;
  due_ns_ = now_ms * kNsPerMs;
  bit_ns_ = kNsPerSecond / kDefaultRate;
  results_.clear();
  Emit();
}

void ExternalMaster::Stop(uint64_t now_ms) {
  if (active_) {
    // Moves the bus up to now first, so the stop is not reported earlier than the moment it was
    // asked for.
    bus_ns_ = std::max(bus_ns_, now_ms * kNsPerMs);
    EndTransfer();
  }
  script_.clear();
  next_ = 0;
  Emit();
}

// Time starts again at 0 along with the report stream. A transfer in progress is dropped without a
// result or a Close on the report, and its step is not tried again; the script goes on with the
// next one.
void ExternalMaster::Restart() {
  if (active_) {
    if (active_->slave != 0) slaves_.Stop();
    bus_.Stop();
    active_.reset();
    ++next_;
  }
  held_ = false;
  bus_ns_ = 0;
  due_ns_ = 0;
}

void ExternalMaster::ResetBus(uint64_t now_ms) {
  if (!active_) return;
  bus_ns_ = std::max(bus_ns_, now_ms * kNsPerMs);
  EndTransfer();
  Emit();
}

void ExternalMaster::BusBusyUntil(uint64_t ns) {
  bus_ns_ = std::max(bus_ns_, ns);
}

std::optional<uint64_t> ExternalMaster::NextDueMs() const {
  if (active_ || hold_off_ || next_ >= script_.size()) return std::nullopt;
  // Rounds up, as Run compares whole milliseconds: for a step due at 1.5 ms, a call at 1 would do
  // nothing, so this returns 2.
  return (due_ns_ + kNsPerMs - 1) / kNsPerMs;
}

void ExternalMaster::Run(uint64_t now_ms) {
  // Only a sleep waits for the clock: a transfer's bytes take bus time, which may run ahead of
  // the adapter's clock, and the next transfer follows them on the bus.
  while (!active_ && !hold_off_ && next_ < script_.size() && due_ns_ <= now_ms * kNsPerMs) {
    const ScriptStep& step = script_[next_];
    switch (step.kind) {
      case ScriptStep::Kind::Sleep:
        // The sleep counts from the end of the traffic before it: with the bus busy until 3 ms, a
        // sleep of 10 is due at 13 ms.
        due_ns_ = std::max(due_ns_, bus_ns_) + uint64_t{step.value} * kNsPerMs;
        ++next_;
        break;
      case ScriptStep::Kind::Rate:
        // 400000 bit/s gives 2500 ns a bit. ParseLine's lower limit keeps the divisor from being
        // 0.
        bit_ns_ = kNsPerSecond / step.value;
        ++next_;
        break;
      case ScriptStep::Kind::Trigger:
        trigger_.SetInput(step.value != 0, std::max(due_ns_, bus_ns_) / kNsPerMs);
        ++next_;
        break;
      case ScriptStep::Kind::Transfer:
        // Does not step next_ here: EndTransfer does, and a held transfer ends this loop through
        // active_.
        BeginTransfer();
        break;
    }
  }
  Emit();
}

void ExternalMaster::Resume(uint64_t now_ms) {
  if (!active_ || !held_) return;
  // The clock stood still until the slave let go.
  bus_ns_ = std::max(bus_ns_, now_ms * kNsPerMs);
  // Cleared before Advance, which sets it again if the slave still has no byte. Run then plays the
  // steps that follow and in either case emits the report.
  held_ = false;
  Advance();
  Run(now_ms);
}

void ExternalMaster::BeginTransfer() {
  bus_ns_ = std::max(bus_ns_, due_ns_);
  Active a;
  a.step = script_[next_];
  a.result.address = a.step.address;
  a.result.start_ms = NowMs();
  a.result.acknowledged = true;
  // Without a write part the transfer is a read from its first address byte on.
  a.reading = !a.step.write.has_value();
  active_ = std::move(a);
  const auto address_byte =
      static_cast<uint8_t>(active_->step.address << 1 | (active_->reading ? kReadBit : 0));
  report_.Open(NowMs(), false);
  if (!Address(address_byte)) {
    EndTransfer();
    return;
  }
  Advance();
}

bool ExternalMaster::Address(uint8_t address_byte) {
  Active& a = *active_;
  const int slave = slaves_.Find(address_byte);
  // After a repeated start the slave may still be in the write part, which has to end before the
  // new part starts.
  if (a.slave != 0) slaves_.Stop();
  a.slave = slave;
  bool acknowledged = true;
  if (slave != 0) {
    // The adapter answers; whatever device also sits there is not asked.
    bus_.Stop();
    slaves_.Start(slave, (address_byte & kReadBit) != 0);
  } else {
    acknowledged = bus_.Start(address_byte);
  }
  // The byte takes its bus time before it is reported, so NowMs below is the time after it.
  ClockByte();
  report_.Byte(address_byte, acknowledged);
  if (slave != 0) trigger_.OnSlaveAddressed(NowMs());
  if (!acknowledged) a.result.acknowledged = false;
  return acknowledged;
}

// Goes on from a.index, so it serves both a fresh transfer and one that was held. It returns with
// the transfer either ended or held.
void ExternalMaster::Advance() {
  Active& a = *active_;
  if (!a.reading) {
    const std::vector<uint8_t>& data = *a.step.write;
    while (a.index < data.size()) {
      const uint8_t b = data[a.index++];
      const bool acknowledged = a.slave != 0 ? true : bus_.Write(b);
      ClockByte();
      report_.Byte(b, acknowledged);
      if (!acknowledged) {
        a.result.acknowledged = false;
        EndTransfer();
        return;
      }
      ++a.result.written;
    }
    if (!a.step.read) {
      EndTransfer();
      return;
    }
    // The read part after a repeated start: the report ends the write's message there.
    a.reading = true;
    // The index counted bytes written and now counts bytes read. Close and Open below get the same
    // time, as nothing is clocked between them.
    a.index = 0;
    report_.Close(NowMs(), BusReport::End::Repeated);
    report_.Open(NowMs(), false);
    if (!Address(static_cast<uint8_t>(a.step.address << 1 | kReadBit))) {
      EndTransfer();
      return;
    }
  }
  const uint32_t count = *a.step.read;
  while (a.index < count) {
    const std::optional<uint8_t> b = a.slave != 0 ? slaves_.Read() : bus_.Read();
    // a.index has not moved, so Resume asks for this same byte again. FlushAll lets the host see
    // the bytes so far while the bus stands still.
    if (!b) {
      held_ = true;
      report_.FlushAll();
      return;
    }
    // The master acknowledges each byte but the last: a read of 3 reports true, true, false.
    const bool more = a.index + 1 < count;
    ClockByte();
    report_.Byte(*b, more);
    a.result.read.push_back(*b);
    ++a.index;
    if (a.slave != 0) slaves_.Acknowledged(more);
  }
  EndTransfer();
}

// Needs active_ to be set. The result is moved out before the reset, because a refers into
// active_. Nothing is emitted here; that is left to the callers further up.
void ExternalMaster::EndTransfer() {
  Active& a = *active_;
  if (a.slave != 0) slaves_.Stop();
  bus_.Stop();
  report_.Close(NowMs(), BusReport::End::Stop);
  a.result.end_ms = NowMs();
  results_.push_back(std::move(a.result));
  active_.reset();
  held_ = false;
  ++next_;
}

void ExternalMaster::Emit() {
  const std::vector<uint8_t> bytes = report_.Take();
  // The bytes live only until this call returns, so the receiver has to use or copy them at once.
  if (!bytes.empty() && out_) out_(bytes.data(), bytes.size());
}

}  // namespace quenlo::sim
