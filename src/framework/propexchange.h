// Property exchange: the one operation through which a control saves its settings, loads them
// and resets them to their defaults. The control lists its settings once, in DoPropExchange, as
// PX_ calls; the exchange object decides what each call does:
// - saving writes the field under its key;
// - loading stores the value found under the key, or the default when the key is missing, and
//   nothing else (no setter runs);
// - resetting stores the default.
//
// The storage is a PropertyBag of named, typed values, kept in the order they were written. A
// host keeps a bag in its own document; a settings file (framework/settings_file.h) is a bag on
// disk. Loading is checked: a value that does not fit its field is an error that names the key
// (and the file and line when the bag came from a file), and a check-only pass lets a caller
// refuse a bad bag before anything changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace quenlo {

// The kind of a stored value. Number is an integer whose width nobody gave (a settings file's
// values); the PX_ call that reads it decides whether it fits.
enum class PropType : uint8_t { Short, UShort, Long, ULong, Bool, Number };

struct PropValue {
  PropType type = PropType::Number;
  int64_t number = 0;  // Bool: 0 or 1
  bool operator==(const PropValue&) const = default;
};

class PropertyBag {
 public:
  struct Entry {
    std::string key;
    PropValue value;
    uint32_t line = 0;  // the line of the settings file it came from; 0 for a host's bag
  };

  // Replaces the value of key, or appends it.
  void Write(std::string_view key, PropValue value, uint32_t line = 0);
  // Appends key, which the caller knows is not in the bag yet.
  void Append(std::string_view key, PropValue value, uint32_t line = 0) {
    entries_.push_back(Entry{std::string(key), value, line});
  }
  // Keys compare exactly, as the control names them.
  const Entry* Find(std::string_view key) const;
  bool Remove(std::string_view key);
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

  // Where the values came from (a file's path), for messages; empty for a host's bag.
  const std::string& Source() const { return source_; }
  void SetSource(std::string source) { source_ = std::move(source); }

 private:
  std::vector<Entry> entries_;
  std::string source_;
};

// Why a load refused a value.
struct PropError {
  std::string source;  // the file, or empty
  uint32_t line = 0;   // the line in it, or 0
  std::string key;
  std::string message;
  // "FILE:LINE: KEY: MESSAGE", with the parts that are known.
  std::string ToString() const;
};

// The key under which the version of the property data is kept.
constexpr const char* PX_VERSION_KEY = "_Version";

constexpr uint32_t MakePropVersion(uint16_t major, uint16_t minor) {
  return (static_cast<uint32_t>(major) << 16) | minor;
}

class CPropExchange {
 public:
  enum class Mode : uint8_t { Save, Load, Reset };

  // Saving into bag.
  static CPropExchange Saving(PropertyBag& bag);
  // Loading from bag. With check_only, every value is looked at and none is stored.
  static CPropExchange Loading(const PropertyBag& bag, bool check_only = false);
  // Defaults only, as loading from an empty bag.
  static CPropExchange Resetting();

  Mode GetMode() const { return mode_; }
  bool IsLoading() const { return mode_ != Mode::Save; }
  bool IsCheckOnly() const { return check_only_; }

  // The version of the property data. Saving writes version_default when convert is set (the
  // data is written in this control's format) and version otherwise; loading stores the stored
  // version, or version_default when there is none. Data of a later major version than
  // version_default is refused, since its meaning is unknown here.
  bool ExchangeVersion(uint32_t& version, uint32_t version_default, bool convert);

  // One field, as a 64-bit number of the given type. The PX_ functions below call this.
  bool ExchangeProp(std::string_view key, PropType type, int64_t& value, int64_t default_value);

  // The first value a load refused; a load goes on past it, storing the defaults instead.
  const std::optional<PropError>& Error() const { return error_; }
  // The keys of the bag that no call asked for, in the bag's order.
  std::vector<std::string> UnusedKeys() const;

 private:
  CPropExchange(Mode mode, PropertyBag* out, const PropertyBag* in, bool check_only);
  void Refuse(const PropertyBag::Entry& entry, std::string message);

  Mode mode_;
  PropertyBag* out_;
  const PropertyBag* in_;
  bool check_only_;
  std::optional<PropError> error_;
  std::vector<std::string> asked_;
};

// The typed exchanges. Each returns false when a load refused the stored value (the field then
// takes the default).
bool PX_Short(CPropExchange* pPX, const char* name, int16_t& value, int16_t default_value);
bool PX_UShort(CPropExchange* pPX, const char* name, uint16_t& value, uint16_t default_value);
bool PX_Long(CPropExchange* pPX, const char* name, int32_t& value, int32_t default_value);
bool PX_ULong(CPropExchange* pPX, const char* name, uint32_t& value, uint32_t default_value);
bool PX_Bool(CPropExchange* pPX, const char* name, BOOL& value, BOOL default_value);

// The range of a type, for messages and checks.
std::string_view PropTypeName(PropType type);

}  // namespace quenlo
