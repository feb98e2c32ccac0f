// Variant ownership and the standard automation conversions to numbers and booleans.
#include "framework/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/errors.h"

namespace quenlo {

namespace {

// Keeps the base type and drops the VT_ARRAY and VT_BYREF flags above it.
constexpr VARTYPE kTypeMask = 0x0FFF;

// Copies the scalar part as raw bytes: whichever member is live, the two widest cover it.
void CopyScalar(Variant& to, const Variant& from) {
  // The tag is copied here but the string and array are not; each caller must bring those along so
  // that they match vt.
  to.vt = from.vt;
  if (sizeof from.dblVal >= sizeof from.pvarVal) {
    std::memcpy(&to.dblVal, &from.dblVal, sizeof from.dblVal);
  } else {
    std::memcpy(&to.pvarVal, &from.pvarVal, sizeof from.pvarVal);
  }
}

}  // namespace

// The array is copied in depth, but a reference is copied as a pointer, so both Variants then
// refer to the same target.
Variant::Variant(const Variant& other) : dblVal(0) {
  CopyScalar(*this, other);
  bstrVal = other.bstrVal;
  if (other.parray) parray = std::make_unique<SafeArray>(*other.parray);
}

Variant::Variant(Variant&& other) noexcept : dblVal(0) {
  CopyScalar(*this, other);
  bstrVal = std::move(other.bstrVal);
  parray = std::move(other.parray);
  // The source's string and array have been moved out, so its old tag would describe content it no
  // longer has.
  other.vt = VT_EMPTY;
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // Copy the array first: if it throws, this Variant is unchanged.
    std::unique_ptr<SafeArray> array;
    if (other.parray) array = std::make_unique<SafeArray>(*other.parray);
    // The copies that can throw come before the steps that cannot, and the tag changes last, so a
    // failed assignment does not leave vt naming a value that was never copied.
    bstrVal = other.bstrVal;
    parray = std::move(array);
    CopyScalar(*this, other);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this test, a self-move would end by marking the Variant's own value VT_EMPTY.
  if (this != &other) {
    CopyScalar(*this, other);
    bstrVal = std::move(other.bstrVal);
    parray = std::move(other.parray);
    other.vt = VT_EMPTY;
  }
  return *this;
}

Variant::~Variant() = default;

// Like the factories below, sets the tag and its matching member together. The conversions pick
// the member to read by vt alone, so the two must agree.
Variant Variant::I2(int16_t v) {
  Variant r;
  r.vt = VT_I2;
  r.iVal = v;
  return r;
}

Variant Variant::I4(int32_t v) {
  Variant r;
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}

Variant Variant::R4(float v) {
  Variant r;
  r.vt = VT_R4;
  r.fltVal = v;
  return r;
}

Variant Variant::R8(double v) {
  Variant r;
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}

Variant Variant::Date(DATE v) {
  Variant r;
  r.vt = VT_DATE;
  r.date = v;
  return r;
}

Variant Variant::Bool(bool v) {
  Variant r;
  r.vt = VT_BOOL;
  // VARIANT_TRUE is -1 in automation, not 1, so the C++ bool cannot be stored directly.
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

Variant Variant::UI1(uint8_t v) {
  Variant r;
  r.vt = VT_UI1;
  r.bVal = v;
  return r;
}

Variant Variant::Str(std::string v) {
  Variant r;
  r.vt = VT_BSTR;
  r.bstrVal = std::move(v);
  return r;
}

Variant Variant::Error(SCODE v) {
  Variant r;
  r.vt = VT_ERROR;
  r.scode = v;
  return r;
}

// This error code is automation's mark for an omitted optional argument. The numeric conversions
// refuse it as a type mismatch and do not read it as 0.
Variant Variant::Missing() {
  return Error(DISP_E_PARAMNOTFOUND);
}

Variant Variant::Array(SafeArray array) {
  Variant r;
  // The element type must be read before array is moved from on the next line.
  r.vt = static_cast<VARTYPE>(VT_ARRAY | array.ElementType());
  r.parray = std::make_unique<SafeArray>(std::move(array));
  return r;
}

Variant Variant::ByRef(Variant* target, bool as_variant) {
  Variant r;
  r.vt = static_cast<VARTYPE>(VT_BYREF | (as_variant ? VARTYPE{VT_VARIANT} : target->vt));
  r.pvarVal = target;
  return r;
}

// Only the vector for element_type is sized; the others stay empty. Elements start as zero or as
// default Variants.
SafeArray::SafeArray(VARTYPE element_type, int32_t lower_bound, uint32_t count)
    : element_type_(element_type), lower_bound_(lower_bound), count_(count) {
  switch (element_type) {
    case VT_VARIANT:
      variants_.resize(count);
      break;
    case VT_I2:
      i2_.resize(count);
      break;
    case VT_I4:
      i4_.resize(count);
      break;
    case VT_UI1:
      ui1_.resize(count);
      break;
    default:
      throw std::invalid_argument("SafeArray: unsupported element type " +
                                  std::to_string(element_type));
  }
}

namespace {

// Rounds half to even, as the automation conversions do, and range-checks into [lo, hi].
HRESULT RoundToRange(double v, int64_t lo, int64_t hi, int64_t& out) {
  // NaN compares false with both bounds, so it would pass the range check and reach a cast whose
  // result is undefined.
  if (std::isnan(v)) return DISP_E_OVERFLOW;
  const double r = std::nearbyint(v);  // the default rounding mode is to nearest, ties to even
  // The check is made after rounding. For a 16-bit target 32767.4 becomes 32767 and fits, 32767.5
  // becomes 32768 and overflows, and -32768.5 goes to the even -32768 and fits. The callers'
  // bounds are at most 32 bits wide, so they are exact as doubles.
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return DISP_E_OVERFLOW;
  out = static_cast<int64_t>(r);
  return S_OK;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A decimal number with optional blanks around it; the whole text must be the number.
HRESULT ParseNumber(const std::string& text, double& out) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  // Empty or blank text is a mismatch, unlike VT_EMPTY, which converts to 0.
  if (begin == end) return DISP_E_TYPEMISMATCH;
  const std::string body = text.substr(begin, end - begin);
  // strtod would also take hexadecimal, "inf" and "nan"; only decimal digits are a number here.
  for (char c : body) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
    if (!ok) return DISP_E_TYPEMISMATCH;
  }
  char* stop = nullptr;
  errno = 0;
  const double v = std::strtod(body.c_str(), &stop);
  // The character filter still passes text such as "1.5.2" or "e5"; strtod stops early on these,
  // and the leftover shows that the whole was not a number.
  if (stop != body.c_str() + body.size()) return DISP_E_TYPEMISMATCH;
  // ERANGE can also report a result too small to represent. Only the infinite case is an overflow:
  // "1e999" fails, while "1e-999" is taken as the tiny or zero value strtod returns.
  if (errno == ERANGE && std::isinf(v)) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

// Every numeric conversion goes through a double; integers up to 32 bits are exact there.
HRESULT ToDouble(const Variant& in, double& out, int depth = 0) {
  if (in.vt & VT_BYREF) {
    // The depth limit ends a chain that leads back to itself. Depths 0 to 8 may each be a
    // reference, so nine are followed and a tenth is refused.
    if (in.pvarVal == nullptr || depth > 8) return DISP_E_TYPEMISMATCH;
    if ((in.vt & kTypeMask) == VT_VARIANT) return ToDouble(*in.pvarVal, out, depth + 1);
    // A typed reference: the target holds a value of the named type.
    if ((in.pvarVal->vt & kTypeMask) != (in.vt & kTypeMask)) return DISP_E_TYPEMISMATCH;
    return ToDouble(*in.pvarVal, out, depth + 1);
  }
  // Also catches a typed reference to an array, whose base type matched above once the flags were
  // masked off.
  if (in.vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  switch (in.vt) {
    case VT_EMPTY:
      out = 0;
      return S_OK;
    case VT_I2:
      out = in.iVal;
      return S_OK;
    case VT_I4:
      out = in.lVal;
      return S_OK;
    case VT_UI1:
      out = in.bVal;
      return S_OK;
    case VT_R4:
      out = in.fltVal;
      return S_OK;
    case VT_R8:
      out = in.dblVal;
      return S_OK;
    case VT_DATE:
      out = in.date;
      return S_OK;
    case VT_BOOL:
      // Any nonzero boolean counts as -1, the numeric value of TRUE in automation, so VariantToI2
      // of a true Variant gives -1.
      out = in.boolVal != 0 ? -1.0 : 0.0;
      return S_OK;
    case VT_BSTR:
      return ParseNumber(in.bstrVal, out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Fractions and text take the same path: the string "300.5" becomes 300.5 and then 300, the even
// neighbour. On failure out is not written.
HRESULT ToInteger(const Variant& in, int64_t lo, int64_t hi, int64_t& out) {
  double v = 0;
  const HRESULT hr = ToDouble(in, v);
  if (hr != S_OK) return hr;
  return RoundToRange(v, lo, hi, out);
}

}  // namespace

// The narrowing cast is exact because ToInteger has already checked the range. On failure the
// caller's value is kept, as in the conversions below.
HRESULT VariantToI2(const Variant& in, int16_t& out) {
  int64_t v = 0;
  const HRESULT hr =
      ToInteger(in, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max(), v);
  if (hr == S_OK) out = static_cast<int16_t>(v);
  return hr;
}

HRESULT VariantToI4(const Variant& in, int32_t& out) {
  int64_t v = 0;
  const HRESULT hr =
      ToInteger(in, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v);
  if (hr == S_OK) out = static_cast<int32_t>(v);
  return hr;
}

// Tests the unrounded number, so 0.4 is TRUE here although VariantToI2 makes it 0. The text "TRUE"
// is a type mismatch, since strings must be decimal numbers.
HRESULT VariantToBool(const Variant& in, BOOL& out) {
  double v = 0;
  const HRESULT hr = ToDouble(in, v);
  if (hr == S_OK) out = v != 0 ? TRUE : FALSE;
  return hr;
}

// Applies no rounding or range check; a date comes out as its underlying number.
HRESULT VariantToR8(const Variant& in, double& out) {
  double v = 0;
  const HRESULT hr = ToDouble(in, v);
  if (hr == S_OK) out = v;
  return hr;
}

}  // namespace quenlo
