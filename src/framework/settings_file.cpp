// Settings files. The reader is strict on purpose: a file that a person edited by hand and got
// wrong is refused with the line to look at, rather than loaded half right.
#include "framework/settings_file.h"

#include <charconv>
#include <limits>
#include <unordered_map>

#include "platform/errors.h"

namespace quenlo {

namespace {

// Binds both directions, since ParseSettings and WriteSettingsFile both go through ValidKey.
constexpr size_t kMaxKeyLength = 64;

// Strips spaces and tabs only. The result is a view into the same characters, so it lives no
// longer than the text it was cut from.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares against ASCII ranges directly, so the accepted letters do not change with the locale.
bool IsKeyChar(char c, bool first) {
  if (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && c >= '0' && c <= '9';
}

// The reader and the writer share this test, so a key that can be written is also one that can be
// read back.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (!IsKeyChar(key[i], i == 0)) return false;
  }
  return true;
}

// Folds only the ASCII letters; other bytes must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The value's text as a stored value, or a reason it is not one.
std::optional<PropValue> ParseValue(std::string_view text, std::string& why) {
  if (EqualsIgnoringCase(text, "TRUE")) return PropValue{PropType::Bool, 1};
  if (EqualsIgnoringCase(text, "FALSE")) return PropValue{PropType::Bool, 0};
  bool negative = false;
  std::string_view digits = text;
  // The sign is taken off before the 0x prefix, so "-0x10" is -16. from_chars accepts no sign for
  // an unsigned type, so "--5", "0x-10" and "+5" are all refused.
  if (!digits.empty() && digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix. A bare "0x" stays decimal, where from_chars
  // stops at the 'x' and the text is refused.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  // Read as unsigned because the magnitude of the lowest int64_t is one more than the highest
  // int64_t can hold.
  uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, base);
  // Trailing characters, as in "12a", leave ptr short of end. An out-of-range number made of
  // digits alone is let through so that the next check can call it too large instead of not a
  // number.
  if (digits.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    why = '\'' + std::string(text) + "' is neither a number nor TRUE or FALSE";
    return std::nullopt;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is too large.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    why = '\'' + std::string(text) + "' is too large";
    return std::nullopt;
  }
  // Negating in unsigned arithmetic avoids signed overflow at the lowest value, whose magnitude
  // has no positive int64_t.
  const int64_t value =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return PropValue{PropType::Number, value};
}

}  // namespace

std::string SettingsError::ToString() const {
  if (path.empty()) return message;
  std::string text = path;
  if (line != 0) text += ':' + std::to_string(line);
  return text + ": " + message;
}

// Entries are gathered in a local bag that replaces the caller's only after the last line has
// passed, so an error leaves bag as it was. The first error ends the reading.
std::optional<SettingsError> ParseSettings(std::string_view text, const std::string& source_name,
                                           PropertyBag& bag) {
  PropertyBag parsed;
  parsed.SetSource(source_name);
  // The keys are views into the characters behind text. The loop only narrows its own view of
  // them, so they stay valid for as long as the map does.
  std::unordered_map<std::string_view, uint32_t> seen;  // key -> its line
  uint32_t line_number = 0;
  // line_number is captured by reference, so each error carries the line being read at that
  // moment.
  auto error = [&](std::string message) {
    return SettingsError{source_name, line_number, std::move(message)};
  };
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; then everything left is consumed. A newline at the very
    // end does not start another line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Removed before the check for control characters, which would refuse it. Just one is removed,
    // so a CR anywhere else in the line is an error.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      // Without the cast, bytes from 0x80 up, such as those of UTF-8 text, would be negative where
      // char is signed and count as control characters. Comment lines are checked too.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return error("a control character is not allowed in a settings file");
      }
    }
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return error("expected Key=value");
    const std::string_view key = Trim(line.substr(0, equals));
    std::string_view value_text = line.substr(equals + 1);
    // No value holds a '#', so one after it starts a comment: `I2CBaudRate=50000  # TransmitBaud`.
    value_text = Trim(value_text.substr(0, value_text.find('#')));
    if (!ValidKey(key)) {
      return error('\'' + std::string(key) +
                   "' is not a key (letters, digits and '_', not starting with a digit)");
    }
    if (value_text.empty()) return error(std::string(key) + " has no value");
    // Looked up in a table, not along the bag: a file of many keys reads in linear time.
    const auto [first, fresh] = seen.emplace(key, line_number);
    if (!fresh) {
      return error(std::string(key) + " is given twice (first on line " +
                   std::to_string(first->second) + ")");
    }
    std::string why;
    const std::optional<PropValue> value = ParseValue(value_text, why);
    if (!value) return error(std::string(key) + ": " + why);
    parsed.Append(key, *value, line_number);
  }
  bag = std::move(parsed);
  return std::nullopt;
}

// Number widths are not written: a Short of 3 becomes "3" and is read back as a Number, which the
// PX_ call then checks against its field. Only Bool keeps its type, through the words TRUE and
// FALSE.
std::string FormatSettings(const PropertyBag& bag) {
  std::string text = "# Settings of a quenlo control: one Key=value per line.\n";
  for (const PropertyBag::Entry& e : bag.Entries()) {
    text += e.key;
    text += '=';
    if (e.value.type == PropType::Bool) {
      text += e.value.number ? "TRUE" : "FALSE";
    } else {
      text += std::to_string(e.value.number);
    }
    text += '\n';
  }
  return text;
}

// The path becomes the bag's source, so a value refused later by a property exchange can still
// name the file and line. When the file cannot be read, bag is unchanged.
std::optional<SettingsError> ReadSettingsFile(const std::string& path, PropertyBag& bag) {
  std::string text;
  const FileResult read = ReadWholeFile(path, text);
  if (!read.ok()) {
    return SettingsError{path, 0, "cannot be read: " + ErrorText(read.error)};
  }
  return ParseSettings(text, path, bag);
}

std::optional<SettingsError> WriteSettingsFile(const std::string& path, const PropertyBag& bag,
                                               const FileOps& ops) {
  // A host's bag may hold any string as a key, and one with '=' or a line break would not read
  // back as the same entry. All keys are checked before the file is touched, so one bad key fails
  // the whole write.
  for (const PropertyBag::Entry& e : bag.Entries()) {
    if (!ValidKey(e.key)) {
      return SettingsError{path, 0, "'" + e.key + "' cannot be written as a settings key"};
    }
  }
  const FileResult written = WriteFileAtomically(path, FormatSettings(bag), ops);
  // The failure names the file already (or the temporary one beside it).
  if (!written.ok()) return SettingsError{"", 0, written.what};
  return std::nullopt;
}

}  // namespace quenlo
