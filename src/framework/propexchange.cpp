// Property exchange over a property bag. A load never stores a value that does not fit its
// field: the field takes its default and the first such value is kept as the load's error, so a
// caller that checks first (check-only) changes nothing when the bag is bad.
#include "framework/propexchange.h"

#include <algorithm>
#include <limits>

namespace quenlo {

namespace {

// Both ends are inclusive. They are 64-bit so that the limits of the signed and unsigned 32-bit
// types fit in one signed type and compare without wrapping.
struct Range {
  int64_t low;
  int64_t high;
};

// Number leaves the switch and gets the whole int64_t range, so the range check in ExchangeProp
// can refuse nothing for it.
Range RangeOf(PropType type) {
  switch (type) {
    case PropType::Short:
      return {std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()};
    case PropType::UShort:
      return {0, std::numeric_limits<uint16_t>::max()};
    case PropType::Long:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case PropType::ULong:
      return {0, std::numeric_limits<uint32_t>::max()};
    case PropType::Bool:
      return {0, 1};
    case PropType::Number:
      break;
  }
  return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// The major version is the high 16 bits and the minor the low 16, as MakePropVersion packs them:
// 65536 (0x10000) gives "1.0" and 0x20005 gives "2.5".
std::string VersionText(uint32_t version) {
  return std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
}

}  // namespace

std::string_view PropTypeName(PropType type) {
  switch (type) {
    case PropType::Short:
      return "a 16-bit signed integer";
    case PropType::UShort:
      return "a 16-bit unsigned integer";
    case PropType::Long:
      return "a 32-bit signed integer";
    case PropType::ULong:
      return "a 32-bit unsigned integer";
    case PropType::Bool:
      return "TRUE or FALSE";
    case PropType::Number:
      break;
  }
  return "a number";
}

// A replaced entry keeps its place, so the bag stays in the order in which keys were first
// written. The line is replaced along with the value, so a later error does not point at the old
// one.
void PropertyBag::Write(std::string_view key, PropValue value, uint32_t line) {
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.value = value;
      e.line = line;
      return;
    }
  }
  entries_.push_back(Entry{std::string(key), value, line});
}

// The result points into entries_, so it must not be kept across a Write that appends, an Append,
// a Remove or a Clear.
const PropertyBag::Entry* PropertyBag::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

bool PropertyBag::Remove(std::string_view key) {
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string PropError::ToString() const {
  std::string text;
  if (!source.empty()) {
    text += source;
    if (line != 0) text += ':' + std::to_string(line);
    text += ": ";
  }
  if (!key.empty()) text += key + ": ";
  return text + message;
}

CPropExchange::CPropExchange(Mode mode, PropertyBag* out, const PropertyBag* in, bool check_only)
    : mode_(mode), out_(out), in_(in), check_only_(check_only) {}

CPropExchange CPropExchange::Saving(PropertyBag& bag) {
  return CPropExchange(Mode::Save, &bag, nullptr, false);
}

CPropExchange CPropExchange::Loading(const PropertyBag& bag, bool check_only) {
  return CPropExchange(Mode::Load, nullptr, &bag, check_only);
}

CPropExchange CPropExchange::Resetting() {
  return CPropExchange(Mode::Reset, nullptr, nullptr, false);
}

// Only the first refusal is kept; later ones are dropped so that the error names the earliest bad
// value. It reads in_, so it may be called only while loading.
void CPropExchange::Refuse(const PropertyBag::Entry& entry, std::string message) {
  if (error_) return;
  error_ = PropError{in_->Source(), entry.line, entry.key, std::move(message)};
}

bool CPropExchange::ExchangeVersion(uint32_t& version, uint32_t version_default, bool convert) {
  if (mode_ != Mode::Load) {
    // The exchange works on a copy, so saving with convert writes version_default into the bag but
    // leaves the caller's version as it was. Only a reset copies the result back.
    int64_t v = convert ? version_default : version;
    ExchangeProp(PX_VERSION_KEY, PropType::ULong, v, version_default);
    if (mode_ == Mode::Reset) version = static_cast<uint32_t>(v);
    return true;
  }
  // Looked at here rather than through ExchangeProp so that a check-only pass sees it too.
  int64_t stored = version_default;
  // With check_only_ set, ExchangeProp would leave stored at the default and a newer version would
  // go unnoticed. Lifting the flag is harmless to the caller because only the local variable is
  // written, and it must be restored before the test that guards version below.
  const bool check_only = check_only_;
  check_only_ = false;
  const bool ok = ExchangeProp(PX_VERSION_KEY, PropType::ULong, stored, version_default);
  check_only_ = check_only;
  // Only the major halves are compared. For a control of version 1.0, stored data of 1.9 (0x10009)
  // is accepted and 2.0 (0x20000) is refused. A value that ExchangeProp already refused has ok
  // false and is not reported again.
  const bool newer = ok && (static_cast<uint32_t>(stored) >> 16) > (version_default >> 16);
  if (newer) {
    // Find cannot return null here: without an entry, stored would still be version_default, which
    // is not newer than itself.
    Refuse(*in_->Find(PX_VERSION_KEY),
           "the settings are of version " + VersionText(static_cast<uint32_t>(stored)) +
               ", newer than this control's " + VersionText(version_default));
    stored = version_default;
  }
  if (!check_only_) version = static_cast<uint32_t>(stored);
  return ok && !newer;
}

bool CPropExchange::ExchangeProp(std::string_view key, PropType type, int64_t& value,
                                 int64_t default_value) {
  // The key is noted in each mode and before its value is looked at, so UnusedKeys does not list a
  // key whose value was refused.
  asked_.emplace_back(key);
  switch (mode_) {
    case Mode::Save:
      out_->Write(key, PropValue{type, value});
      return true;
    case Mode::Reset:
      value = default_value;
      return true;
    case Mode::Load:
      break;
  }
  const PropertyBag::Entry* entry = in_->Find(key);
  // A missing key is not an error, so settings written before a field existed still load.
  if (entry == nullptr) {
    if (!check_only_) value = default_value;
    return true;
  }
  const PropValue& stored = entry->value;
  const bool want_bool = type == PropType::Bool;
  const bool have_bool = stored.type == PropType::Bool;
  // A boolean may be stored as 0 or 1; a number is never stored as TRUE or FALSE.
  const Range range = RangeOf(type);
  // The stored width is not compared, only the number: a value saved as Long 5 loads into a Short,
  // while 70000 is refused for a UShort, whose limit is 65535. For a Bool field the range 0 to 1
  // lets the number 1 in and keeps 2 out. TRUE is refused for a Long although its number, 1, would
  // fit.
  if ((have_bool && !want_bool) || stored.number < range.low || stored.number > range.high) {
    const std::string shown =
        have_bool ? (stored.number ? "TRUE" : "FALSE") : std::to_string(stored.number);
    Refuse(*entry, shown + " is not " + std::string(PropTypeName(type)));
    if (!check_only_) value = default_value;
    return false;
  }
  if (!check_only_) value = stored.number;
  return true;
}

// Call this after the whole exchange has run, since keys not yet asked for count as unused. Saving
// and resetting have no input bag and give an empty list.
std::vector<std::string> CPropExchange::UnusedKeys() const {
  std::vector<std::string> unused;
  if (in_ == nullptr) return unused;
  for (const PropertyBag::Entry& e : in_->Entries()) {
    if (std::find(asked_.begin(), asked_.end(), e.key) == asked_.end()) unused.push_back(e.key);
  }
  return unused;
}

namespace {

// Carries a typed field through the 64-bit ExchangeProp. IsLoading is also true for a reset, so
// defaults are copied back as well. The narrowing cast loses nothing, because v is then either a
// number that passed the range check for type or the default, which came from a T.
template <typename T>
bool Exchange(CPropExchange* pPX, const char* name, PropType type, T& value, T default_value) {
  int64_t v = static_cast<int64_t>(value);
  const bool ok = pPX->ExchangeProp(name, type, v, static_cast<int64_t>(default_value));
  if (pPX->IsLoading() && !pPX->IsCheckOnly()) value = static_cast<T>(v);
  return ok;
}

}  // namespace

bool PX_Short(CPropExchange* pPX, const char* name, int16_t& value, int16_t default_value) {
  return Exchange(pPX, name, PropType::Short, value, default_value);
}

bool PX_UShort(CPropExchange* pPX, const char* name, uint16_t& value, uint16_t default_value) {
  return Exchange(pPX, name, PropType::UShort, value, default_value);
}

bool PX_Long(CPropExchange* pPX, const char* name, int32_t& value, int32_t default_value) {
  return Exchange(pPX, name, PropType::Long, value, default_value);
}

bool PX_ULong(CPropExchange* pPX, const char* name, uint32_t& value, uint32_t default_value) {
  return Exchange(pPX, name, PropType::ULong, value, default_value);
}

bool PX_Bool(CPropExchange* pPX, const char* name, BOOL& value, BOOL default_value) {
  // Any nonzero BOOL is saved as TRUE.
  BOOL normalized = value ? TRUE : FALSE;
  // A BOOL of 5 passed on as it is would be saved as the number 5 and refused by the next load,
  // whose range for Bool is 0 to 1.
  const bool ok = Exchange(pPX, name, PropType::Bool, normalized, default_value ? TRUE : FALSE);
  // Copied back only when the exchange stores something; otherwise saving or checking would turn a
  // field of 5 into 1.
  if (pPX->IsLoading() && !pPX->IsCheckOnly()) value = normalized;
  return ok;
}

}  // namespace quenlo
