// The conversions between the platform's automation types and the control's (the rules are in
// the header).
#include "com/automation_win32.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace quenlo_win32 {

namespace {

using quenlo::SafeArray;
using quenlo::Variant;

// A by-reference VARIANT inside a by-reference VARIANT inside ... is not something a host
// makes; the bound keeps a malformed one from recursing without end.
constexpr int kMaxDepth = 8;

// The element types with a case of their own in FromArray and ToArray, plus VT_VARIANT, which both
// leave to their default branch. A type added here needs a case in both, or its raw elements would
// be read as VARIANTs.
bool IsArrayElement(VARTYPE t) {
  return t == VT_UI1 || t == VT_I2 || t == VT_I4 || t == VT_VARIANT;
}

// A value the control cannot hold: its type code alone.
Variant Opaque(VARTYPE vt) {
  Variant v;
  v.vt = vt;
  return v;
}

// The integers and decimals a Variant has no room for, as the nearest type it has: an integer
// that fits as VT_I4, anything else as VT_R8 (exact for integers up to 2^53). The range is
// checked here: not every implementation of VariantChangeType refuses an unsigned value
// above 2^31 - 1 as a VT_I4.
HRESULT Widened(const VARIANT& in, Variant& out) {
  VARIANT changed;
  VariantInit(&changed);
  const VARTYPE t = V_VT(&in);
  // The const_cast only satisfies the signature: the source is not changed when the destination is
  // another VARIANT. The result is a plain double, so nothing has to be cleared afterwards.
  if (FAILED(VariantChangeType(&changed, const_cast<VARIANT*>(&in), 0, VT_R8))) {
    out = Opaque(t);
    return S_OK;
  }
  const double v = V_R8(&changed);
  const bool decimal = t == VT_CY || t == VT_DECIMAL;
  // A VT_I8 of 5 becomes the VT_I4 5, and a VT_UI4 of 3000000000 stays a double. Currency and
  // decimal values become doubles even when whole, so their type does not depend on the amount.
  if (!decimal && v >= std::numeric_limits<int32_t>::min() &&
      v <= std::numeric_limits<int32_t>::max()) {
    out = Variant::I4(static_cast<int32_t>(v));
  } else {
    out = Variant::R8(v);
  }
  return S_OK;
}

HRESULT FromArray(const VARIANT& in, Variant& out, std::deque<Variant>& targets, int depth);
HRESULT From(const VARIANT& in, Variant& out, std::deque<Variant>& targets, int depth);

// The value referred to goes into targets and out only points at it, so targets must outlive out.
// A deque is needed: nested calls append to it while target is still in use here, and emplace_back
// at its end leaves references to earlier elements valid.
HRESULT FromReference(const VARIANT& in, Variant& out, std::deque<Variant>& targets, int depth) {
  const VARTYPE target_type = V_VT(&in) & ~VT_BYREF;
  if (V_BYREF(&in) == nullptr || depth >= kMaxDepth) return DISP_E_TYPEMISMATCH;
  if (target_type == VT_VARIANT) {
    targets.emplace_back();
    Variant& target = targets.back();
    if (const HRESULT hr = From(*V_VARIANTREF(&in), target, targets, depth + 1); FAILED(hr)) {
      return hr;
    }
    // The flag is true for a reference to a VARIANT and false for a typed one, as below.
    out = Variant::ByRef(&target, true);
    return S_OK;
  }
  // A typed reference: its value, read through the pointer, then a reference to a copy of it.
  VARIANT value;
  VariantInit(&value);
  // The copy owns its string or array, so it is cleared below before the result is looked at, on
  // failure as well as success.
  if (FAILED(VariantCopyInd(&value, const_cast<VARIANT*>(&in)))) {
    out = Opaque(V_VT(&in));
    return S_OK;
  }
  targets.emplace_back();
  Variant& target = targets.back();
  const HRESULT hr = From(value, target, targets, depth + 1);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  out = Variant::ByRef(&target, false);
  return S_OK;
}

HRESULT From(const VARIANT& in, Variant& out, std::deque<Variant>& targets, int depth) {
  const VARTYPE vt = V_VT(&in);
  // The flags are tested before the switch, which compares the whole type code, and by-reference
  // comes first because an array may carry both. A byte array by reference is 0x6011:
  // VariantCopyInd in FromReference yields 0x2011, which comes back here and goes to FromArray.
  if (vt & VT_BYREF) return FromReference(in, out, targets, depth);
  if (vt & VT_ARRAY) return FromArray(in, out, targets, depth);
  switch (vt) {
    case VT_EMPTY:
      out = Variant();
      return S_OK;
    case VT_NULL:
      out = Opaque(quenlo::VT_NULL);
      return S_OK;
    case VT_I2:
      out = Variant::I2(V_I2(&in));
      return S_OK;
    case VT_I4:
      out = Variant::I4(V_I4(&in));
      return S_OK;
    case VT_R4:
      out = Variant::R4(V_R4(&in));
      return S_OK;
    case VT_R8:
      out = Variant::R8(V_R8(&in));
      return S_OK;
    case VT_DATE:
      out = Variant::Date(V_DATE(&in));
      return S_OK;
    case VT_BSTR:
      out = Variant::Str(Utf8FromBstr(V_BSTR(&in)));
      return S_OK;
    case VT_ERROR:
      out = Variant::Error(V_ERROR(&in));
      return S_OK;
    case VT_BOOL:
      // As it came: the control reads any nonzero as true.
      out = Variant::Bool(true);
      out.boolVal = V_BOOL(&in);
      return S_OK;
    case VT_UI1:
      out = Variant::UI1(V_UI1(&in));
      return S_OK;
    case VT_I1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_CY:
    case VT_DECIMAL:
      return Widened(in, out);
    default:
      // A type without a counterpart does not fail the call on its way in. To refuses it with
      // DISP_E_TYPEMISMATCH on its way out.
      out = Opaque(vt);
      return S_OK;
  }
}

HRESULT FromArray(const VARIANT& in, Variant& out, std::deque<Variant>& targets, int depth) {
  const VARTYPE element = V_VT(&in) & VT_TYPEMASK;
  SAFEARRAY* array = V_ARRAY(&in);
  // Arrays of other element types or of several dimensions go in as their type code alone, like
  // any other value the control cannot hold.
  if (!IsArrayElement(element) || array == nullptr || SafeArrayGetDim(array) != 1) {
    out = Opaque(V_VT(&in));
    return S_OK;
  }
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    out = Opaque(V_VT(&in));
    return S_OK;
  }
  // The upper bound is inclusive: 1 to 3 is three elements. An empty array has its upper bound one
  // below the lower, such as 0 and -1, and gives 0.
  const uint32_t count = upper >= lower ? static_cast<uint32_t>(upper - lower + 1) : 0;
  SafeArray copy(element, lower, count);
  void* data = nullptr;
  if (count > 0) {
    if (FAILED(SafeArrayAccessData(array, &data))) {
      out = Opaque(V_VT(&in));
      return S_OK;
    }
  }
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    switch (element) {
      case VT_UI1:
        copy.UI1At(i) = static_cast<const BYTE*>(data)[i];
        break;
      case VT_I2:
        copy.I2At(i) = static_cast<const SHORT*>(data)[i];
        break;
      case VT_I4:
        copy.I4At(i) = static_cast<const LONG*>(data)[i];
        break;
      default:
        // Nesting through arrays counts towards kMaxDepth too, but only FromReference tests the
        // limit.
        hr = From(static_cast<const VARIANT*>(data)[i], copy.VariantAt(i), targets, depth + 1);
        break;
    }
  }
  // Pairs with the access above, which an empty array skipped, and comes before the check of hr so
  // that a failed element does not leave the host's array locked.
  if (count > 0) SafeArrayUnaccessData(array);
  if (FAILED(hr)) return hr;
  out = Variant::Array(std::move(copy));
  return S_OK;
}

HRESULT ToArray(const SafeArray& in, VARIANT* out) {
  const VARTYPE element = in.ElementType();
  SAFEARRAY* array = SafeArrayCreateVector(element, in.LowerBound(), in.Count());
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) {
    // No element has been written yet, so destroying the array is all the cleanup there is.
    SafeArrayDestroy(array);
    return E_OUTOFMEMORY;
  }
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < in.Count() && SUCCEEDED(hr); ++i) {
    switch (element) {
      case VT_UI1:
        static_cast<BYTE*>(data)[i] = in.UI1At(i);
        break;
      case VT_I2:
        static_cast<SHORT*>(data)[i] = in.I2At(i);
        break;
      case VT_I4:
        static_cast<LONG*>(data)[i] = in.I4At(i);
        break;
      default:
        hr = ToPlatform(in.VariantAt(i), &static_cast<VARIANT*>(data)[i]);
        break;
    }
  }
  // Must come before SafeArrayDestroy, which refuses an array that is still locked. Destroying an
  // array of VARIANTs also clears the elements already converted.
  SafeArrayUnaccessData(array);
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  // out is given its type only once the array is complete. Until then it is the VT_EMPTY that To
  // made it, so clearing it after a failure frees nothing twice.
  V_VT(out) = static_cast<VARTYPE>(VT_ARRAY | element);
  V_ARRAY(out) = array;
  return S_OK;
}

// Overwrites out without releasing it, so out must not own anything on entry. References are
// followed and the value itself is returned: a reference to a VT_I4 of 7 comes out as a plain
// VT_I4 of 7.
HRESULT To(const Variant& in, VARIANT* out, int depth) {
  VariantInit(out);
  if (in.vt & quenlo::VT_BYREF) {
    if (in.pvarVal == nullptr || depth >= kMaxDepth) return DISP_E_TYPEMISMATCH;
    return To(*in.pvarVal, out, depth + 1);
  }
  if (in.vt & quenlo::VT_ARRAY) {
    if (!in.parray) return DISP_E_TYPEMISMATCH;
    return ToArray(*in.parray, out);
  }
  switch (in.vt) {
    case quenlo::VT_EMPTY:
      return S_OK;
    case quenlo::VT_NULL:
      V_VT(out) = VT_NULL;
      return S_OK;
    case quenlo::VT_I2:
      V_VT(out) = VT_I2;
      V_I2(out) = in.iVal;
      return S_OK;
    case quenlo::VT_I4:
      V_VT(out) = VT_I4;
      V_I4(out) = in.lVal;
      return S_OK;
    case quenlo::VT_R4:
      V_VT(out) = VT_R4;
      V_R4(out) = in.fltVal;
      return S_OK;
    case quenlo::VT_R8:
      V_VT(out) = VT_R8;
      V_R8(out) = in.dblVal;
      return S_OK;
    case quenlo::VT_DATE:
      V_VT(out) = VT_DATE;
      V_DATE(out) = in.date;
      return S_OK;
    case quenlo::VT_BSTR: {
      BSTR text = BstrFromUtf8(in.bstrVal);
      // An empty string still gives a BSTR of length 0, so null here means that the allocation
      // failed.
      if (text == nullptr) return E_OUTOFMEMORY;
      V_VT(out) = VT_BSTR;
      V_BSTR(out) = text;
      return S_OK;
    }
    case quenlo::VT_ERROR:
      V_VT(out) = VT_ERROR;
      V_ERROR(out) = in.scode;
      return S_OK;
    case quenlo::VT_BOOL:
      V_VT(out) = VT_BOOL;
      // FromPlatform keeps a host's boolean as it came, for example 1. Going out, any nonzero
      // value becomes VARIANT_TRUE, which is -1, since callers may compare with exactly that.
      V_BOOL(out) = in.boolVal != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case quenlo::VT_UI1:
      V_VT(out) = VT_UI1;
      V_UI1(out) = in.bVal;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

::GUID ToPlatformGuid(const quenlo::GUID& guid) {
  ::GUID out;
  out.Data1 = guid.Data1;
  out.Data2 = guid.Data2;
  out.Data3 = guid.Data3;
  std::memcpy(out.Data4, guid.Data4, sizeof out.Data4);
  return out;
}

bool SameGuid(REFGUID a, const quenlo::GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof b.Data4) == 0;
}

std::string Utf8FromWide(const wchar_t* text, size_t length) {
  if (text == nullptr || length == 0) return {};
  const int n = static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max()));
  // The first call only measures, the second converts. The length is passed explicitly, so no
  // terminator is needed or counted and embedded null characters survive. One wide character such
  // as U+00E4 takes two bytes.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), size, nullptr, nullptr);
  return out;
}

std::string Utf8FromBstr(BSTR text) {
  // A null BSTR is by convention the empty string. SysStringLen reads the stored length, so text
  // after an embedded null is kept.
  return text == nullptr ? std::string() : Utf8FromWide(text, SysStringLen(text));
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n = static_cast<int>(std::min<size_t>(text.size(), std::numeric_limits<int>::max()));
  // The size is in UTF-16 units, not characters: the three bytes of U+20AC give one, the four
  // bytes of U+1F600 give two.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

// The caller owns the result and frees it with SysFreeString, or with VariantClear once it is in a
// VARIANT.
BSTR BstrFromUtf8(const std::string& text) {
  const std::wstring wide = WideFromUtf8(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Adds to targets without emptying it, so the arguments of one call can share a deque. Running out
// of memory becomes a result code, because an exception must not cross a COM call.
HRESULT FromPlatform(const VARIANT& in, quenlo::Variant& out,
                     std::deque<quenlo::Variant>& targets) {
  try {
    return From(in, out, targets, 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ToPlatform(const quenlo::Variant& in, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT hr = To(in, out, 0);
  // A conversion that fails part way leaves out as VT_EMPTY, so the caller can clear it either
  // way.
  if (FAILED(hr)) {
    VariantClear(out);
    VariantInit(out);
  }
  return hr;
}

HRESULT InvokeArguments::Take(const DISPPARAMS& params, UINT index, quenlo::Variant& out,
                              UINT* arg_err) {
  const HRESULT hr = FromPlatform(params.rgvarg[index], out, targets_);
  // The index reported is the place in rgvarg, as IDispatch::Invoke wants it, not the argument's
  // position: when the first of three positional arguments fails, it is 2.
  if (FAILED(hr) && arg_err != nullptr) *arg_err = index;
  return hr;
}

// Puts the arguments in declared order. For one positional argument a and x named with id 3,
// rgvarg is {x, a}; the list grows to four entries: a, missing, missing, x.
HRESULT InvokeArguments::TakeCall(const DISPPARAMS& params, UINT* arg_err) {
  // The list goes first, since its references point into targets_.
  list_.clear();
  targets_.clear();
  const UINT named = params.cNamedArgs;
  const UINT total = params.cArgs;
  if (named > total || (total > 0 && params.rgvarg == nullptr) ||
      (named > 0 && params.rgdispidNamedArgs == nullptr)) {
    return E_INVALIDARG;
  }
  // The last VARIANT is the first argument; the named ones come first in the array.
  const UINT positional = total - named;
  size_t size = positional;
  for (UINT k = 0; k < named; ++k) {
    const DISPID id = params.rgdispidNamedArgs[k];
    // An id below the positional count names an argument already given. The test also refuses
    // negative ids such as DISPID_PROPERTYPUT, and the upper limit keeps a named argument from
    // growing the list beyond 256 entries.
    if (id < static_cast<DISPID>(positional) || id > 255) return DISP_E_PARAMNOTFOUND;
    size = std::max<size_t>(size, static_cast<size_t>(id) + 1);
  }
  // Kept apart from the list because a host may itself pass the value that stands for a missing
  // argument.
  std::vector<bool> given(size, false);
  list_.resize(size, quenlo::Variant::Missing());
  for (UINT p = 0; p < positional; ++p) {
    if (const HRESULT hr = Take(params, total - 1 - p, list_[p], arg_err); FAILED(hr)) return hr;
    given[p] = true;
  }
  for (UINT k = 0; k < named; ++k) {
    const auto at = static_cast<size_t>(params.rgdispidNamedArgs[k]);
    // Positional clashes were ruled out above, so this catches two named arguments with the same
    // id.
    if (given[at]) return DISP_E_PARAMNOTFOUND;
    if (const HRESULT hr = Take(params, k, list_[at], arg_err); FAILED(hr)) return hr;
    given[at] = true;
  }
  // Trailing omitted arguments are left out, as a host that passes fewer would.
  while (!list_.empty() && !given[list_.size() - 1]) list_.pop_back();
  return S_OK;
}

HRESULT InvokeArguments::TakePut(const DISPPARAMS& params, UINT* arg_err) {
  list_.clear();
  targets_.clear();
  // A property put carries its new value as a single argument named DISPID_PROPERTYPUT. Further
  // arguments, as for an indexed property, are refused below.
  if (params.cNamedArgs != 1 || params.rgdispidNamedArgs == nullptr ||
      params.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT || params.rgvarg == nullptr) {
    return DISP_E_PARAMNOTFOUND;
  }
  if (params.cArgs != 1) return DISP_E_BADPARAMCOUNT;
  list_.resize(1);
  return Take(params, 0, list_[0], arg_err);
}

HRESULT EventArguments::Set(std::span<const quenlo::Variant> args) {
  Clear();
  values_.resize(args.size());
  // All are initialized before the first conversion, because Clear after a failure runs
  // VariantClear over every element, including those not reached.
  for (VARIANT& v : values_) VariantInit(&v);
  for (size_t i = 0; i < args.size(); ++i) {
    // Stored in reverse, as DISPPARAMS expects: a, b, c become c, b, a, with the first argument at
    // index 2.
    if (const HRESULT hr = ToPlatform(args[i], &values_[args.size() - 1 - i]); FAILED(hr)) {
      Clear();
      return hr;
    }
  }
  // Points into values_, so the parameters hold only until the next Set or Clear, or until this
  // object is destroyed.
  params_.rgvarg = values_.empty() ? nullptr : values_.data();
  params_.cArgs = static_cast<UINT>(values_.size());
  params_.rgdispidNamedArgs = nullptr;
  params_.cNamedArgs = 0;
  return S_OK;
}

void EventArguments::Clear() {
  // Destroying a VARIANT in the vector would not release its string or array, so each is cleared
  // first. Resetting params_ then drops the pointer into the emptied vector.
  for (VARIANT& v : values_) VariantClear(&v);
  values_.clear();
  params_ = DISPPARAMS{};
}

EventArguments::~EventArguments() {
  Clear();
}

void ToPlatform(const quenlo::ExcepInfo& in, const wchar_t* source, EXCEPINFO* out) {
  if (out == nullptr) return;
  // Old strings in out are overwritten, not freed. Zeroing leaves wCode at 0, as it must be when
  // scode carries the error, and the help file and deferred fill-in null. The caller frees the
  // strings set below.
  std::memset(out, 0, sizeof *out);
  out->scode = in.scode;
  out->bstrDescription = BstrFromUtf8(in.description);
  out->bstrSource = source != nullptr ? SysAllocString(source) : nullptr;
  out->dwHelpContext = in.help_context;
}

}  // namespace quenlo_win32
