// Plain values to automation values and back, the members of the dispatch interface, and the
// dispatch failures as the host API's errors.
#include "host/automation.h"

#include <time.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "control/type_library.h"
#include "platform/date.h"
#include "platform/errors.h"

namespace quenlo {

namespace {

// Converts between the host API's Value and Date types and the control's Variant and DATE, and
// turns dispatch failures into Error exceptions. Values go in through ToVariant and results come
// back through FromVariant, both recursing into lists. The type library supplies the member list,
// which the error texts then use to name parameters and the values they accept. ThrowFailure and
// ThrowDispatch call each other, so a failure gets the same kind of Error whether the control
// returned it or raised it as an exception.
constexpr double kMsPerDay = 86400000.0;
constexpr uint32_t kLow16 = 0xFFFF;

}  // namespace

// A zero date means no time and gives the default time point, the same rule as for event stamps.
std::chrono::system_clock::time_point DateToTime(Date date) {
  if (date.days == 0.0) return {};
  const LocalTime t = DateToLocalTime(date.days);
  const auto seconds = static_cast<time_t>(LocalTimeToUnixSeconds(t));
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(t.millisecond);
}

Date TimeToDate(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Rounds down, where plain division would round towards zero. For -1 ms this gives second -1,
  // and the remainder below is 999 ms, so the fraction is never negative.
  const int64_t whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const double date = LocalTimeToDate(UnixSecondsToLocalTime(whole));
  const double fraction = static_cast<double>(ms - whole * 1000) / kMsPerDay;
  // Before the epoch the time of day still counts forward, away from zero.
  return Date{date >= 0 ? date + fraction : date - fraction};
}

namespace host {

namespace {

// Picks the smallest type that holds the value: 32767 becomes VT_I2, 32768 VT_I4 and 2147483648
// VT_R8.
Variant Number(int64_t v) {
  if (v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max()) {
    return Variant::I2(static_cast<int16_t>(v));
  }
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    return Variant::I4(static_cast<int32_t>(v));
  }
  // Beyond every integer the control takes: its conversions report the overflow.
  return Variant::R8(static_cast<double>(v));
}

// The double a person would write for a single-precision value: 2.3 rather than 2.2999999523.
double Widen(float v) {
  char text[32];
  // Without a precision argument to_chars writes the shortest text that reads back as the same
  // float, and parsing that text as a double drops the widening noise. One byte is held back for
  // the terminator that strtod needs.
  const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, v);
  if (ec != std::errc()) return v;
  *end = '\0';
  return std::strtod(text, nullptr);
}

Value ArrayValue(const SafeArray& array) {
  Value::List list;
  list.reserve(array.Count());
  for (uint32_t i = 0; i < array.Count(); ++i) {
    switch (array.ElementType()) {
      case VT_I2:
        list.emplace_back(array.I2At(i));
        break;
      case VT_I4:
        list.emplace_back(array.I4At(i));
        break;
      case VT_UI1:
        list.emplace_back(array.UI1At(i));
        break;
      default:
        // Elements held as Variants go back through FromVariant, so nested arrays become nested
        // lists.
        list.push_back(FromVariant(array.VariantAt(i)));
        break;
    }
  }
  return Value(std::move(list));
}

// Builds texts such as "X takes 1 to 2 arguments (a, b optional)". The singular is used only when
// exactly one argument is accepted; "0 to 1" takes the plural.
std::string ArgumentCountText(std::string_view name) {
  const Member* m = Adapter::FindMember(name);
  if (m == nullptr) return std::string(name) + ": wrong number of arguments";
  const std::string shown = m->name;
  const size_t most = m->params.size();
  std::string text = shown + " takes ";
  if (m->required == most) {
    text += std::to_string(most);
  } else {
    text += std::to_string(m->required) + " to " + std::to_string(most);
  }
  text += most == 1 && m->required == most ? " argument" : " arguments";
  if (most > 0) {
    text += " (";
    for (size_t i = 0; i < most; ++i) {
      if (i > 0) text += ", ";
      text += m->params[i];
      if (i >= m->required) text += " optional";
    }
    text += ")";
  }
  return text;
}

// What a parameter or property of the type library's type takes, in words, and the conversion
// the control applies to it; no conversion for a VARIANT, which the member judges itself.
struct Takes {
  const char* words = nullptr;
  HRESULT (*convert)(const Variant&) = nullptr;
};

Takes TakesOf(std::string_view type) {
  if (type == "VARIANT") return {};
  if (type == "short") {
    // The converted number is thrown away; only the HRESULT matters, as WhichArgument compares it
    // with the failure. A lambda without captures converts to the plain function pointer.
    return {"a number from -32768 to 32767", [](const Variant& v) {
              int16_t n = 0;
              return VariantToI2(v, n);
            }};
  }
  if (type == "VARIANT_BOOL") {
    return {"a bool or a number", [](const Variant& v) {
              BOOL b = FALSE;
              return VariantToBool(v, b);
            }};
  }
  // long and the enumerations.
  return {"a number", [](const Variant& v) {
            int32_t n = 0;
            return VariantToI4(v, n);
          }};
}

[[noreturn]] void Raise(Error::Kind kind, uint32_t status, std::string text) {
  // The Error gets the whole status and, as its code, the low 16 bits: 0x80020005 gives code 5.
  throw Error(kind, status & kLow16, std::move(text), status);
}

}  // namespace

Variant ToVariant(const Value& value, bool as_argument) {
  struct Visit {
    bool as_argument;
    // An empty value means an omitted argument in a call, but an empty variant elsewhere.
    Variant operator()(std::monostate) const {
      return as_argument ? Variant::Missing() : Variant();
    }
    Variant operator()(bool v) const { return Variant::Bool(v); }
    Variant operator()(int64_t v) const { return Number(v); }
    Variant operator()(double v) const { return Variant::R8(v); }
    Variant operator()(const std::string& v) const { return Variant::Str(v); }
    Variant operator()(const Value::Bytes& v) const {
      // Bytes travel as 16-bit elements, so 0xFF arrives as 255 and not as -1.
      SafeArray array(VT_I2, 0, static_cast<uint32_t>(v.size()));
      for (size_t i = 0; i < v.size(); ++i) array.I2At(static_cast<uint32_t>(i)) = v[i];
      return Variant::Array(std::move(array));
    }
    Variant operator()(const Value::List& v) const {
      SafeArray array(VT_VARIANT, 0, static_cast<uint32_t>(v.size()));
      for (size_t i = 0; i < v.size(); ++i) {
        array.VariantAt(static_cast<uint32_t>(i)) = ToVariant(v[i]);
      }
      return Variant::Array(std::move(array));
    }
    Variant operator()(Date v) const { return Variant::Date(v.days); }
  };
  return std::visit(Visit{as_argument}, value.data);
}

Value FromVariant(const Variant& v) {
  // The flags are tested before the switch, since a type combined with VT_BYREF or VT_ARRAY
  // matches none of its cases. A null reference gives an empty value.
  if (v.vt & VT_BYREF) return v.pvarVal != nullptr ? FromVariant(*v.pvarVal) : Value();
  if (v.vt & VT_ARRAY) return v.parray ? ArrayValue(*v.parray) : Value(Value::List{});
  switch (v.vt) {
    case VT_I2:
      return Value(v.iVal);
    case VT_I4:
      return Value(v.lVal);
    case VT_UI1:
      return Value(v.bVal);
    case VT_R4:
      return Value(Widen(v.fltVal));
    case VT_R8:
      return Value(v.dblVal);
    case VT_DATE:
      return Value(Date{v.date});
    case VT_BSTR:
      return Value(v.bstrVal);
    case VT_BOOL:
      return Value(v.boolVal != VARIANT_FALSE);
    // VT_EMPTY, VT_NULL and VT_ERROR all end here, so they cannot be told apart afterwards.
    default:
      return Value();
  }
}

std::vector<Member> DescribeMembers() {
  std::vector<Member> out;
  const TypeInterface* dispatch = QuenloTypeLibrary().FindInterface(DIID__DQuenlo);
  if (dispatch == nullptr) return out;
  for (const TypeMember& t : dispatch->members) {
    Member m;
    m.name = t.name;
    m.dispid = t.dispid;
    m.method = t.kind == TypeMember::Kind::Method;
    m.writable = !m.method && !t.read_only;
    m.type = t.type;
    for (const TypeParam& p : t.params) {
      m.params.push_back(p.name);
      // Ends as the position of the last parameter that is not optional, so an optional one
      // standing before it still counts as required.
      if (!p.optional) m.required = m.params.size();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Finds the culprit by repeating each conversion and returning the first argument that fails with
// the same hr. The text is empty when none does, so it can be appended to a message
// unconditionally.
std::string WhichArgument(HRESULT hr, std::string_view name, std::span<const Variant> args) {
  const TypeInterface* dispatch = QuenloTypeLibrary().FindInterface(DIID__DQuenlo);
  const Member* member = Adapter::FindMember(name);
  if (dispatch == nullptr || member == nullptr) return {};
  for (const TypeMember& t : dispatch->members) {
    // Compares with the spelling from FindMember, because the caller's name may differ in case.
    if (t.name != member->name) continue;
    if (t.kind == TypeMember::Kind::Property) {
      const Takes takes = TakesOf(t.type);
      if (args.size() != 1 || takes.convert == nullptr || takes.convert(args[0]) != hr) return {};
      return std::string(" (it takes ") + takes.words + ")";
    }
    for (size_t i = 0; i < args.size() && i < t.params.size(); ++i) {
      const Takes takes = TakesOf(t.params[i].type);
      if (takes.convert != nullptr && takes.convert(args[i]) == hr) {
        return " for " + t.params[i].name + " (it takes " + takes.words + ")";
      }
    }
  }
  return {};
}

// Every branch ends in a throw. Since Raise does not return, the cases need no break.
void ThrowFailure(HRESULT hr, const ExcepInfo& excep, std::string_view what, std::string_view name,
                  std::string_view detail) {
  const auto status = static_cast<uint32_t>(hr);
  const std::string shown(name);
  switch (hr) {
    case DISP_E_UNKNOWNNAME:
      Raise(Error::Kind::UnknownName, status, "the control has no member named " + shown);
    case DISP_E_MEMBERNOTFOUND:
      Raise(Error::Kind::NotAProperty, status,
            "cannot " + std::string(what) + " " + shown + ": it is a method; call it");
    case CTL_E_SETNOTSUPPORTED:
      Raise(Error::Kind::ReadOnly, status,
            shown + " is read-only: " +
                (excep.description.empty() ? std::string("Set not supported") : excep.description));
    case DISP_E_TYPEMISMATCH:
      Raise(Error::Kind::TypeMismatch, status,
            "cannot " + std::string(what) + " " + shown + ": a value of a type it does not take" +
                std::string(detail));
    case DISP_E_OVERFLOW:
      Raise(Error::Kind::Overflow, status,
            "cannot " + std::string(what) + " " + shown + ": a number out of its range" +
                std::string(detail));
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_PARAMNOTOPTIONAL:
      Raise(Error::Kind::ArgumentCount, status, ArgumentCountText(name));
    case DISP_E_EXCEPTION:
      // The control raised this itself, so the real reason is in excep.scode and not in hr.
      ThrowDispatch(DispatchException(excep.scode, excep.description, excep.help_context), what,
                    name);
    default:
      break;
  }
  char hex[16];
  // The text needs 11 bytes: "0x", eight digits and the terminator.
  std::snprintf(hex, sizeof hex, "0x%08X", status);
  Raise(Error::Kind::Other, status, "cannot " + std::string(what) + " " + shown + ": error " + hex);
}

void ThrowDispatch(const DispatchException& e, std::string_view what, std::string_view name) {
  const auto status = static_cast<uint32_t>(e.scode());
  const std::string text = std::string(name) + ": " + e.description();
  if (e.scode() == E_INVALIDARG) Raise(Error::Kind::InvalidArgument, status, text);
  if (e.scode() == CTL_E_SETNOTSUPPORTED) Raise(Error::Kind::ReadOnly, status, text);
  // These four codes get the standard wording instead of the control's description. None of them
  // is DISP_E_EXCEPTION, so ThrowFailure does not come back here and the mutual calls end.
  if (e.scode() == DISP_E_TYPEMISMATCH || e.scode() == DISP_E_OVERFLOW ||
      e.scode() == DISP_E_BADPARAMCOUNT || e.scode() == DISP_E_PARAMNOTOPTIONAL) {
    ExcepInfo none;
    ThrowFailure(e.scode(), none, what, name);
  }
  Raise(Error::Kind::Other, status, text);
}

}  // namespace host

}  // namespace quenlo
