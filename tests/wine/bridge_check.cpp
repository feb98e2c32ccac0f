// A C++ automation host under Wine: creates the control as any Windows program does, through
// the system's CoCreateInstance (by CLSID and by ProgID), and drives the object it gets by hand:
// identity and interfaces, GetIDsOfNames, property gets and puts with the control's rules,
// methods with omitted and named arguments and with arrays, the control's errors as EXCEPINFO,
// the type information, the class information, the connection point's bookkeeping, and the
// module's lifetime (DllCanUnloadNow, LockServer, aggregation refused).
//
//   bridge_check   runs the cases, with the module registered (regsvr32): one line each,
//                  "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary line; the exit
//                  status is the number of failures
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/olecontrol_object.h"
#include "idl/quenlo_idl.h"
#include "system_guid.h"

#include <windows.h>
// After windows.h, which they build on.
#include <oaidl.h>
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>

namespace {

namespace id = quenlo::idl::DQuenlo;

// ToGuid turns the IDL header's constants into the Windows GUID type that COM calls and
// IsEqualGUID take. They are the reference values of the checks: a GUID read back from the control
// counts as right only when it equals one of these. kInternalIid is here only to be asked for and
// refused.
const ::GUID kClsid = ToGuid(quenlo::idl::CLSID_QuenloControl);
const ::GUID kDispatchIid = ToGuid(quenlo::idl::DIID__DQuenlo);
const ::GUID kEventsIid = ToGuid(quenlo::idl::DIID__DQuenloEvents);
const ::GUID kInternalIid = ToGuid(quenlo::IID_IOleControlObject);
constexpr const wchar_t* kProgId = L"Quenlo.QuenloCtrl.1";

// Converts in two passes: the first call, with no buffer, returns the size in bytes, and the
// second fills a string of that size. The length is passed explicitly, so no terminator is counted
// and embedded nulls survive. An empty input returns early because WideCharToMultiByte treats a
// length of 0 as an error.
std::string Utf8(const wchar_t* w, size_t n) {
  if (w == nullptr || n == 0) return "";
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), size, nullptr, nullptr);
  return s;
}

// Takes ownership of b: the text is copied out and the BSTR freed, so the caller must not use it
// again. Null gives an empty string, and SysFreeString accepts null.
std::string Take(BSTR b) {
  std::string s = b != nullptr ? Utf8(b, SysStringLen(b)) : std::string();
  SysFreeString(b);
  return s;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// Gives the symbolic name for a listed code and the hexadecimal form for the rest. The wanted
// strings in the tables are compared with this text, so a code missing here has to be expected as
// "0x" and eight digits.
std::string Name(HRESULT hr) {
  struct Known {
    HRESULT hr;
    const char* name;
  };
  static const Known known[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
      {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
      {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
      {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
      {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
      {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
      {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE"},
      {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
      {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
  };
  for (const Known& k : known) {
    if (k.hr == hr) return k.name;
  }
  return Hex(hr);
}

// Builds the name from the flag bits first and the base type after them: VT_ARRAY | VT_I2 becomes
// "ARRAY|I2". A base type without a case is shown by its number, so VT_DISPATCH reads "9".
std::string TypeName(VARTYPE t) {
  std::string prefix;
  if (t & VT_BYREF) prefix += "BYREF|";
  if (t & VT_ARRAY) prefix += "ARRAY|";
  switch (t & VT_TYPEMASK) {
    case VT_EMPTY:
      return prefix + "EMPTY";
    case VT_NULL:
      return prefix + "NULL";
    case VT_I2:
      return prefix + "I2";
    case VT_I4:
      return prefix + "I4";
    case VT_R4:
      return prefix + "R4";
    case VT_R8:
      return prefix + "R8";
    case VT_DATE:
      return prefix + "DATE";
    case VT_BSTR:
      return prefix + "BSTR";
    case VT_BOOL:
      return prefix + "BOOL";
    case VT_VARIANT:
      return prefix + "VARIANT";
    case VT_UI1:
      return prefix + "UI1";
    default:
      return prefix + std::to_string(t & VT_TYPEMASK);
  }
}

// Declared ahead because the two functions call each other: an array is described element by
// element, and an element of a VARIANT array may itself be an array.
std::string Describe(const VARIANT& v);

// Reads the first dimension only. An empty array has an upper bound one below its lower bound, so
// it prints as "ARRAY|I2 [0..-1]" and the loop does not run. Elements 1 to 3 from lower bound 1
// would print as "ARRAY|I2 [1..3] I2 1 I2 2 I2 3".
std::string DescribeArray(VARTYPE vt, SAFEARRAY* array) {
  if (array == nullptr) return TypeName(vt) + " null";
  LONG lower = 0;
  LONG upper = 0;
  SafeArrayGetLBound(array, 1, &lower);
  SafeArrayGetUBound(array, 1, &upper);
  std::string s = TypeName(vt) + " [" + std::to_string(lower) + ".." + std::to_string(upper) + "]";
  for (LONG i = lower; i <= upper; ++i) {
    VARIANT element;
    VariantInit(&element);
    // SafeArrayGetElement writes a whole VARIANT for a VARIANT array but only the bare value for
    // other types. In the second case the type is set by hand and the value goes into the union,
    // whose members share one address, so &V_I4 serves for each element type. With the type set,
    // VariantClear can also free a copied BSTR.
    if ((vt & VT_TYPEMASK) == VT_VARIANT) {
      SafeArrayGetElement(array, &i, &element);
    } else {
      V_VT(&element) = vt & VT_TYPEMASK;
      SafeArrayGetElement(array, &i, &V_I4(&element));
    }
    s += " " + Describe(element);
    VariantClear(&element);
  }
  return s;
}

// The array flag is tested first, since the switch compares the complete type and an array would
// match none of its cases. A type without a case, such as VT_R8, yields its name without a value.
// Booleans print their stored number, so True reads "BOOL -1", and an R4 zero reads "R4 0.000000".
std::string Describe(const VARIANT& v) {
  const VARTYPE t = V_VT(&v);
  if (t & VT_ARRAY) return DescribeArray(t, V_ARRAY(&v));
  switch (t) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_I2:
      return "I2 " + std::to_string(V_I2(&v));
    case VT_I4:
      return "I4 " + std::to_string(V_I4(&v));
    case VT_R4:
      return "R4 " + std::to_string(V_R4(&v));
    case VT_BOOL:
      return "BOOL " + std::to_string(V_BOOL(&v));
    case VT_BSTR:
      return "BSTR " + Utf8(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
    default:
      return TypeName(t);
  }
}

// ---- Values to pass.

VARIANT I4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_I4;
  V_I4(&r) = v;
  return r;
}
VARIANT I2(SHORT v) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_I2;
  V_I2(&r) = v;
  return r;
}
VARIANT R8(double v) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_R8;
  V_R8(&r) = v;
  return r;
}
// Automation's True is VARIANT_TRUE, which is -1 and not 1. That is why the wanted text for a
// property set to True is "BOOL -1".
VARIANT Bool(bool v) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_BOOL;
  V_BOOL(&r) = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
// The VARIANT owns the new BSTR. Passing it to Invoke, Put or Call hands it over, because Invoke
// clears its arguments after the call.
VARIANT Str(const wchar_t* s) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_BSTR;
  V_BSTR(&r) = SysAllocString(s);
  return r;
}
// An omitted optional argument is passed in Automation as VT_ERROR holding DISP_E_PARAMNOTFOUND.
// This keeps the argument's position filled, unlike a shorter argument list.
VARIANT Missing() {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_ERROR;
  V_ERROR(&r) = DISP_E_PARAMNOTFOUND;
  return r;
}
// Only the pointer is stored, so target must live until the call returns. Clearing such a VARIANT
// does not free what it points to; a caller that passes an array this way clears the array itself
// afterwards.
VARIANT ByRef(VARTYPE t, void* target) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = static_cast<VARTYPE>(VT_BYREF | t);
  V_BYREF(&r) = target;
  return r;
}
// A one-dimensional array of three elements 1, 2, 3 of the given type, from lower bound 1.
VARIANT Array(VARTYPE element) {
  VARIANT r;
  VariantInit(&r);
  SAFEARRAY* a = SafeArrayCreateVector(element, 1, 3);
  for (LONG i = 1; i <= 3; ++i) {
    VARIANT e = I4(i);
    // The mirror of the reading side: a VARIANT array takes the address of a whole VARIANT, other
    // arrays the address of the bare value. The value is first converted in place to the element
    // type, so that a VT_UI1 array, for instance, gets a byte from the start of the union.
    if (element == VT_VARIANT) {
      SafeArrayPutElement(a, &i, &e);
    } else {
      VariantChangeType(&e, &e, 0, element);
      SafeArrayPutElement(a, &i, &V_I4(&e));
    }
  }
  // From here the VARIANT owns the array, and VariantClear destroys it together with its elements.
  V_VT(&r) = static_cast<VARTYPE>(VT_ARRAY | element);
  V_ARRAY(&r) = a;
  return r;
}

// ---- Calls.

struct Outcome {
  HRESULT hr = S_OK;
  VARIANT result;
  // Zeroed so that the destructor hands null pointers to SysFreeString when the call raised no
  // exception and filled nothing in.
  EXCEPINFO excep{};
  Outcome() { VariantInit(&result); }
  // The caller of IDispatch::Invoke owns the result and the three strings of EXCEPINFO, so they
  // are freed here on each way out.
  ~Outcome() {
    VariantClear(&result);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
  }
  // A copy would hold the same BSTRs and free them a second time.
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  // "S_OK I4 1", "DISP_E_EXCEPTION 0x800A017F Set not supported ...", "DISP_E_TYPEMISMATCH".
  std::string Text() const {
    // For an exception the HRESULT only says that there is one; the control's own code is in scode
    // and its sentence in the description, so both are printed. Other failures print the name
    // alone. A success adds the result unless it is EMPTY, so a put reads just "S_OK".
    if (hr == DISP_E_EXCEPTION) {
      return Name(hr) + " " + Hex(excep.scode) + " " +
             Utf8(excep.bstrDescription, SysStringLen(excep.bstrDescription));
    }
    if (FAILED(hr)) return Name(hr);
    return V_VT(&result) == VT_EMPTY ? Name(hr) : Name(hr) + " " + Describe(result);
  }
};

// The control under test, holding one reference. Cases sets it after the creation cases and sets
// it back to null when it releases the object. The helpers below use it without a null check, so a
// case that calls them must run between those two points.
IDispatch* g_object = nullptr;

// args in declaration order; named (when given) are the DISPIDs of the last ones.
std::string Invoke(DISPID dispid, WORD flags, std::vector<VARIANT> args,
                   std::vector<DISPID> named = {}, REFIID iid = IID_NULL) {
  // DISPPARAMS holds arguments last first, so both lists are turned round and stay paired.
  // Arguments {I2, array} with DISPIDs {0, 1} become {array, I2} with {1, 0}: the array still goes
  // to parameter 1. The elements are plain structure copies that share their strings and arrays
  // with args, so only one of the two vectors may be cleared.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  // Named arguments come first in DISPPARAMS, in the order of their DISPIDs' array.
  std::vector<DISPID> names(named.rbegin(), named.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(),
                    names.empty() ? nullptr : names.data(), static_cast<UINT>(reversed.size()),
                    static_cast<UINT>(names.size())};
  // The named arguments are counted in both totals: cArgs covers the whole list and cNamedArgs its
  // leading part.
  Outcome out;
  UINT arg_err = 0;
  out.hr = g_object->Invoke(dispid, iid, LOCALE_USER_DEFAULT, flags, &params, &out.result,
                            &out.excep, &arg_err);
  // Frees the strings, arrays and object references the callers handed over, once each, after the
  // control has finished with them. The outcome's text is made afterwards and rests only on the
  // result and the exception data.
  for (VARIANT& v : args) VariantClear(&v);
  return out.Text();
}

std::string Get(DISPID dispid) {
  return Invoke(dispid, DISPATCH_PROPERTYGET, {});
}

std::string Put(DISPID dispid, VARIANT value) {
  // A property put passes its new value as a named argument with the DISPID DISPID_PROPERTYPUT.
  // One of the cases leaves that name out on purpose and expects DISP_E_PARAMNOTFOUND.
  return Invoke(dispid, DISPATCH_PROPERTYPUT, {value}, {DISPID_PROPERTYPUT});
}

std::string Call(DISPID dispid, std::vector<VARIANT> args) {
  return Invoke(dispid, DISPATCH_METHOD, std::move(args));
}

// A put, then a get of the same property: "S_OK S_OK I2 44".
std::string PutGet(DISPID dispid, VARIANT value) {
  // The put clears value, so it must not be used after this line. Reading back matters because
  // S_OK alone does not show what was stored: a ComPort of 300 is accepted and reads back as 44.
  const std::string put = Put(dispid, value);
  return put + " " + Get(dispid);
}

// The object's DISPIDs for names, as "S_OK 32 0 1" or "DISP_E_UNKNOWNNAME -1".
std::string Ids(std::vector<const wchar_t*> names) {
  // The first name is the member and the others are its arguments. The slots start at 12345, so an
  // entry that the control leaves unwritten shows up in the text instead of passing for a real
  // DISPID.
  std::vector<DISPID> ids(names.size(), 12345);
  const HRESULT hr =
      g_object->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(names.data()),
                              static_cast<UINT>(names.size()), LOCALE_USER_DEFAULT, ids.data());
  std::string s = Name(hr);
  for (DISPID d : ids) s += " " + std::to_string(d);
  return s;
}

// The system's text for code as the control puts it in its sentences: without the ".\r\n".
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // the pointer passed as the buffer, hence the cast and the LocalFree below. On failure n is 0
  // and text stays null, which gives an empty string.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
  // One full stop is dropped, after the line end has gone: "Access is denied.\r\n" becomes "Access
  // is denied".
  if (n > 0 && text[n - 1] == L'.') --n;
  std::string s = Utf8(text, n);
  LocalFree(text);
  return s;
}

// ---- A sink that counts its references and the events it gets.

class Sink final : public IDispatch {
 public:
  // With answers_dispatch false the sink admits to IUnknown only, which makes it an object that
  // cannot receive events.
  explicit Sink(bool answers_dispatch) : answers_dispatch_(answers_dispatch) {}
  // Starts at 1 for the owner of the variable, so a reading of 2 means that someone else holds one
  // reference.
  ULONG refs = 1;
  int events = 0;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // The event interface is a dispinterface, called through IDispatch, so the same pointer
    // answers for both IIDs.
    if (IsEqualIID(iid, IID_IUnknown) ||
        (answers_dispatch_ && (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, kEventsIid)))) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Does not delete at 0. Sinks are locals or statics, and the cases read refs after the control
  // has let go.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    ++events;
    return S_OK;
  }

 private:
  bool answers_dispatch_;
};

// ---- The table.

struct Case {
  const char* name;
  // Called only when the case's turn comes, not when the table is built, so a case sees the state
  // that the cases before it left behind.
  std::function<std::string()> got;
  std::string want;
};

int g_failures = 0;
int g_cases = 0;

// Runs the cases strictly in table order and goes on after a failure. Many of them share one
// control, so moving a case can change what later ones read.
void Run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ++g_cases;
    const std::string got = c.got();
    if (got == c.want) {
      std::printf("ok   %s\n", c.name);
    } else {
      ++g_failures;
      std::printf("FAIL %s: got \"%s\", want \"%s\"\n", c.name, got.c_str(), c.want.c_str());
    }
  }
}

template <class I>
I* Query(IUnknown* object, REFIID iid) {
  void* out = nullptr;
  if (FAILED(object->QueryInterface(iid, &out))) return nullptr;
  return static_cast<I*>(out);
}

std::string Qi(REFIID iid) {
  IUnknown* face = nullptr;
  const HRESULT hr = g_object->QueryInterface(iid, reinterpret_cast<void**>(&face));
  // Only the answer is wanted, so the reference gained is given back at once and the object's
  // count stays as it was.
  if (face != nullptr) face->Release();
  return Name(hr);
}

// The IUnknown of a face is the object's one IUnknown.
std::string SameIdentity(REFIID iid) {
  IUnknown* face = Query<IUnknown>(g_object, iid);
  if (face == nullptr) return "no face";
  // COM promises the same pointer only for IUnknown; pointers to other interfaces of one object
  // may differ. So IUnknown is asked for twice, once from the object and once through the face,
  // and the two are compared.
  IUnknown* a = Query<IUnknown>(g_object, IID_IUnknown);
  IUnknown* b = Query<IUnknown>(face, IID_IUnknown);
  const bool same = a != nullptr && a == b;
  if (a) a->Release();
  if (b) b->Release();
  face->Release();
  return same ? "same" : "different";
}

std::string TypeInfoText(ITypeInfo* info) {
  if (info == nullptr) return "none";
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return "no attributes";
  BSTR name = nullptr;
  info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
  std::string s = Take(name) + " kind " + std::to_string(attr->typekind);
  // The attributes belong to the type information and are gone after ReleaseTypeAttr, so the GUID
  // is copied out first. info itself is only borrowed; the caller releases it.
  const ::GUID guid = attr->guid;
  info->ReleaseTypeAttr(attr);
  if (IsEqualGUID(guid, kDispatchIid)) s += " _DQuenlo's IID";
  if (IsEqualGUID(guid, kClsid)) s += " the control's CLSID";
  return s;
}

std::string DispatchTypeInfo(UINT index) {
  ITypeInfo* info = nullptr;
  const HRESULT hr = g_object->GetTypeInfo(index, LOCALE_USER_DEFAULT, &info);
  if (FAILED(hr)) return Name(hr);
  const std::string s = TypeInfoText(info);
  info->Release();
  return s;
}

std::string MemberNames(MEMBERID member) {
  ITypeInfo* info = nullptr;
  if (FAILED(g_object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info))) return "no type info";
  BSTR names[8] = {};
  UINT n = 0;
  // GetNames puts the member's own name first and its parameters after it, in order. Transmit
  // gives five names, which fit in the eight slots. Each one is a BSTR for the caller to free,
  // which Take does.
  const HRESULT hr = info->GetNames(member, names, 8, &n);
  info->Release();
  std::string s = Name(hr);
  for (UINT i = 0; i < n; ++i) s += " " + Take(names[i]);
  return s;
}

std::string ClassInfo() {
  IProvideClassInfo2* provider = Query<IProvideClassInfo2>(g_object, IID_IProvideClassInfo2);
  if (provider == nullptr) return "no IProvideClassInfo2";
  ITypeInfo* info = nullptr;
  const HRESULT hr = provider->GetClassInfo(&info);
  provider->Release();
  if (FAILED(hr)) return Name(hr);
  std::string s = TypeInfoText(info);
  // The coclass's default source, as a script host's ConnectObject finds it.
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  for (UINT k = 0; attr != nullptr && k < attr->cImplTypes; ++k) {
    INT flags = 0;
    info->GetImplTypeFlags(k, &flags);
    HREFTYPE ref = 0;
    ITypeInfo* impl = nullptr;
    // A coclass can list several interfaces. The default one for incoming calls has FDEFAULT
    // without FSOURCE, so both flags are needed to pick the default event interface. The reference
    // is then resolved in two steps, from index to HREFTYPE and from there to the type
    // information.
    if ((flags & IMPLTYPEFLAG_FDEFAULT) && (flags & IMPLTYPEFLAG_FSOURCE) &&
        SUCCEEDED(info->GetRefTypeOfImplType(k, &ref)) &&
        SUCCEEDED(info->GetRefTypeInfo(ref, &impl))) {
      BSTR name = nullptr;
      impl->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
      s += ", source " + Take(name);
      impl->Release();
    }
  }
  if (attr != nullptr) info->ReleaseTypeAttr(attr);
  info->Release();
  return s;
}

std::string DefaultSource(DWORD kind) {
  IProvideClassInfo2* provider = Query<IProvideClassInfo2>(g_object, IID_IProvideClassInfo2);
  if (provider == nullptr) return "no IProvideClassInfo2";
  ::GUID guid{};
  // guid starts as zeros, so a kind that is refused adds no interface name and only the error is
  // printed.
  const HRESULT hr = provider->GetGUID(kind, &guid);
  provider->Release();
  return Name(hr) + (IsEqualGUID(guid, kEventsIid) ? " _DQuenloEvents" : "");
}

IConnectionPoint* EventsPoint() {
  IConnectionPointContainer* container =
      Query<IConnectionPointContainer>(g_object, IID_IConnectionPointContainer);
  if (container == nullptr) return nullptr;
  IConnectionPoint* point = nullptr;
  container->FindConnectionPoint(kEventsIid, &point);
  // The point carries its own reference, so the container can be released here. The caller
  // releases the point; null means that there is no container or no such point.
  container->Release();
  return point;
}

std::string FindPoint(REFIID iid) {
  IConnectionPointContainer* container =
      Query<IConnectionPointContainer>(g_object, IID_IConnectionPointContainer);
  if (container == nullptr) return "no container";
  IConnectionPoint* point = nullptr;
  const HRESULT hr = container->FindConnectionPoint(iid, &point);
  container->Release();
  std::string s = Name(hr);
  if (point != nullptr) {
    IID got{};
    point->GetConnectionInterface(&got);
    if (IsEqualIID(got, kEventsIid)) s += " _DQuenloEvents";
    IConnectionPointContainer* back = nullptr;
    point->GetConnectionPointContainer(&back);
    if (back != nullptr) {
      // The container reached back through the point is compared with the object by IUnknown, as
      // the container's own pointer may differ from the IDispatch one even on the same object.
      IUnknown* a = Query<IUnknown>(back, IID_IUnknown);
      IUnknown* b = Query<IUnknown>(g_object, IID_IUnknown);
      s += a == b ? ", container is the object" : ", another container";
      a->Release();
      b->Release();
      back->Release();
    }
    point->Release();
  }
  return s;
}

std::string CountPoints() {
  IConnectionPointContainer* container =
      Query<IConnectionPointContainer>(g_object, IID_IConnectionPointContainer);
  if (container == nullptr) return "no container";
  IEnumConnectionPoints* e = nullptr;
  HRESULT hr = container->EnumConnectionPoints(&e);
  container->Release();
  if (FAILED(hr)) return Name(hr);
  std::string s;
  for (;;) {
    IConnectionPoint* point = nullptr;
    ULONG fetched = 0;
    // Asks for one point at a time and stops when none comes back, after adding that last answer
    // to the text. With a single point the loop runs twice and gives "S_OK 1 _DQuenloEvents,
    // S_FALSE 0".
    hr = e->Next(1, &point, &fetched);
    s += Name(hr) + " " + std::to_string(fetched);
    if (point == nullptr) break;
    IID iid{};
    point->GetConnectionInterface(&iid);
    s += IsEqualIID(iid, kEventsIid) ? " _DQuenloEvents, " : " another, ";
    point->Release();
  }
  e->Release();
  return s;
}

// The connections as "cookie cookie ...".
std::string Connections(IConnectionPoint* point) {
  IEnumConnections* e = nullptr;
  if (FAILED(point->EnumConnections(&e))) return "no enumerator";
  std::string s;
  CONNECTDATA data[4];
  ULONG fetched = 0;
  // Asks for four at once. With two sinks advised it gets two and S_FALSE, meaning fewer than
  // requested, so the text ends in "S_FALSE". Each entry comes with a reference to its sink, which
  // the loop gives back; otherwise the reference counts checked later would be off.
  const HRESULT hr = e->Next(4, data, &fetched);
  for (ULONG i = 0; i < fetched; ++i) {
    s += std::to_string(data[i].dwCookie) + " ";
    data[i].pUnk->Release();
  }
  e->Release();
  return s + Name(hr);
}

using CanUnloadFn = HRESULT(__stdcall*)();

CanUnloadFn CanUnload() {
  // GetModuleHandleW finds the module only if it is already loaded and adds no reference, so
  // asking does not itself keep the module in the process. The entry point is called directly to
  // read the module's own answer, without COM unloading anything.
  HMODULE module = GetModuleHandleW(L"Quenlo.ocx");
  return module != nullptr ? reinterpret_cast<CanUnloadFn>(
                                 reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))
                           : nullptr;
}

std::string UnloadAnswer() {
  CanUnloadFn f = CanUnload();
  return f != nullptr ? Name(f()) : "module not loaded";
}

void Cases() {
  // These cases run before g_object exists, so they create what they need themselves and release
  // it.
  Run({
      {"create by ProgID: the control's CLSID",
       [] {
         CLSID clsid{};
         const HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
         return Name(hr) + (IsEqualCLSID(clsid, kClsid) ? " same" : " other");
       },
       "S_OK same"},
      {"create by ProgID",
       [] {
         CLSID clsid{};
         CLSIDFromProgID(kProgId, &clsid);
         IDispatch* d = nullptr;
         const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                             reinterpret_cast<void**>(&d));
         if (d != nullptr) d->Release();
         return Name(hr);
       },
       "S_OK"},
      {"aggregation refused",
       [] {
         Sink outer(false);
         IUnknown* inner = nullptr;
         // COM demands IID_IUnknown when an outer object is given. Asking for it means that the
         // refusal is about aggregation and not about the interface.
         const HRESULT hr = CoCreateInstance(kClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&inner));
         return Name(hr) + (inner == nullptr ? " no object" : " an object");
       },
       "CLASS_E_NOAGGREGATION no object"},
  });

  // Created outside the table because the cases that follow need the object. The HRESULT is
  // captured and reported as a case of its own.
  const HRESULT created = CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                           reinterpret_cast<void**>(&g_object));
  Run({{"create by CLSID", [created] { return Name(created); }, "S_OK"}});
  // Without an object the remaining helpers would call through a null pointer, so the run ends
  // with the failure just recorded.
  if (g_object == nullptr) return;

  Run({
      {"QueryInterface _DQuenlo", [] { return Qi(kDispatchIid); }, "S_OK"},
      {"QueryInterface IConnectionPointContainer", [] { return Qi(IID_IConnectionPointContainer); },
       "S_OK"},
      {"QueryInterface IProvideClassInfo", [] { return Qi(IID_IProvideClassInfo); }, "S_OK"},
      {"QueryInterface IProvideClassInfo2", [] { return Qi(IID_IProvideClassInfo2); }, "S_OK"},
      {"never the internal object", [] { return Qi(kInternalIid); }, "E_NOINTERFACE"},
      {"not the event interface", [] { return Qi(kEventsIid); }, "E_NOINTERFACE"},
      {"one identity: IDispatch", [] { return SameIdentity(IID_IDispatch); }, "same"},
      {"one identity: container", [] { return SameIdentity(IID_IConnectionPointContainer); },
       "same"},
      {"one identity: class info", [] { return SameIdentity(IID_IProvideClassInfo2); }, "same"},
      {"DllCanUnloadNow while the object lives", UnloadAnswer, "S_FALSE"},
  });

  // Member names match whatever their case. Argument names resolve to their position in the
  // declaration, counted from 0.
  Run({
      {"name ComPort", [] { return Ids({L"ComPort"}); }, "S_OK 1"},
      {"name comport", [] { return Ids({L"comport"}); }, "S_OK 1"},
      {"name COMPORT", [] { return Ids({L"COMPORT"}); }, "S_OK 1"},
      {"name bAuDrAtE", [] { return Ids({L"bAuDrAtE"}); }, "S_OK 3"},
      {"name ackdetect", [] { return Ids({L"ackdetect"}); }, "S_OK 16"},
      {"name TRANSMIT", [] { return Ids({L"TRANSMIT"}); }, "S_OK 32"},
      {"name aboutbox", [] { return Ids({L"aboutbox"}); }, "S_OK -552"},
      {"name unknown", [] { return Ids({L"NoSuchMember"}); }, "DISP_E_UNKNOWNNAME -1"},
      {"names of arguments",
       [] {
         return Ids({L"Transmit", L"address", L"DATA", L"Length", L"requestlength"});
       },
       "S_OK 32 0 1 2 3"},
      {"an unknown argument name",
       [] {
         // One unknown name fails the whole call, yet the names that were found still get their
         // DISPIDs: Request is 31, Length is 1 and the unknown one is -1.
         return Ids({L"Request", L"Length", L"Nope"});
       },
       "DISP_E_UNKNOWNNAME 31 1 -1"},
      {"names for another interface",
       [] {
         DISPID d = 0;
         const wchar_t* n = L"ComPort";
         return Name(g_object->GetIDsOfNames(kDispatchIid, const_cast<LPOLESTR*>(&n), 1, 0, &d));
       },
       "DISP_E_UNKNOWNINTERFACE"},
  });

  // The order matters: the "fresh" cases must precede the puts, and each get shows what the put
  // before it left. A BaudRate of 9600 is answered with S_OK but not taken, so 115200 remains.
  // ComPort keeps the low byte: 300 - 256 = 44, and -1 becomes 255. 70000 does not fit in 16 bits
  // and overflows before that.
  Run({
      {"BaudRate fresh", [] { return Get(id::BaudRate); }, "S_OK I4 115200"},
      {"ComPort fresh", [] { return Get(id::ComPort); }, "S_OK I2 1"},
      {"Enabled fresh", [] { return Get(id::Enabled); }, "S_OK BOOL 0"},
      {"DeviceType fresh", [] { return Get(id::DeviceType); }, "S_OK I2 0"},
      {"DeviceVersion fresh", [] { return Get(id::DeviceVersion); }, "S_OK R4 0.000000"},
      {"BaudRate = 9600", [] { return Put(id::BaudRate, I4(9600)); }, "S_OK"},
      {"BaudRate after 9600", [] { return Get(id::BaudRate); }, "S_OK I4 115200"},
      {"BaudRate = \"921600\"", [] { return Put(id::BaudRate, Str(L"921600")); }, "S_OK"},
      {"BaudRate after \"921600\"", [] { return Get(id::BaudRate); }, "S_OK I4 921600"},
      {"BaudRate = by reference I4 460800",
       [] {
         LONG v = 460800;
         return PutGet(id::BaudRate, ByRef(VT_I4, &v));
       },
       "S_OK S_OK I4 460800"},
      {"BaudRate = by reference VARIANT 230400",
       [] {
         VARIANT v = I4(230400);
         return PutGet(id::BaudRate, ByRef(VT_VARIANT, &v));
       },
       "S_OK S_OK I4 230400"},
      {"BaudRate got as a method (DISPATCH_METHOD | DISPATCH_PROPERTYGET)",
       [] { return Invoke(id::BaudRate, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}); },
       "S_OK I4 230400"},
      {"ComPort = 300", [] { return PutGet(id::ComPort, I4(300)); }, "S_OK S_OK I2 44"},
      {"ComPort = -1.0", [] { return PutGet(id::ComPort, R8(-1)); }, "S_OK S_OK I2 255"},
      {"ComPort = \"abc\"", [] { return Put(id::ComPort, Str(L"abc")); }, "DISP_E_TYPEMISMATCH"},
      {"ComPort = 70000", [] { return Put(id::ComPort, I4(70000)); }, "DISP_E_OVERFLOW"},
      {"AckDetect = True", [] { return PutGet(id::AckDetect, Bool(true)); }, "S_OK S_OK BOOL -1"},
      {"AckDetect = 0", [] { return PutGet(id::AckDetect, I2(0)); }, "S_OK S_OK BOOL 0"},
      {"Len is read-only", [] { return Put(id::Len, I2(3)); },
       "DISP_E_EXCEPTION 0x800A017F Set not supported (read-only property)"},
      {"a put without DISPID_PROPERTYPUT",
       [] { return Invoke(id::ComPort, DISPATCH_PROPERTYPUT, {I2(3)}); }, "DISP_E_PARAMNOTFOUND"},
      {"a put by reference",
       [] { return Invoke(id::ComPort, DISPATCH_PROPERTYPUTREF, {I2(3)}, {DISPID_PROPERTYPUT}); },
       "DISP_E_MEMBERNOTFOUND"},
      {"a get with an argument", [] { return Invoke(id::ComPort, DISPATCH_PROPERTYGET, {I2(1)}); },
       "DISP_E_BADPARAMCOUNT"},
      {"an unknown DISPID", [] { return Get(999); }, "DISP_E_MEMBERNOTFOUND"},
      {"Invoke for another interface",
       [] { return Invoke(id::ComPort, DISPATCH_PROPERTYGET, {}, {}, kDispatchIid); },
       "DISP_E_UNKNOWNINTERFACE"},
      {"Input without a message", [] { return Get(id::Input); }, "S_OK ARRAY|I2 [0..-1]"},
      {"Acks without a message", [] { return Get(id::Acks); }, "S_OK ARRAY|I2 [0..-1]"},
      {"Enabled = True with ComPort 0",
       [] {
         // With port 0 the put of Enabled reports S_OK, yet the property still reads False. The
         // three S_OK in the wanted text are the ComPort put, the Enabled put and the get.
         const std::string port = Put(id::ComPort, I2(0));
         return port + " " + PutGet(id::Enabled, Bool(true));
       },
       "S_OK S_OK S_OK BOOL 0"},
      {"Enabled = True on a port that does not open: the control's code and the system's text",
       [] {
         // The case before left ComPort at 0, which raises no error, so a port that is not
         // expected to open is set first.
         Put(id::ComPort, I2(44));
         VARIANT on = Bool(true);
         DISPID put = DISPID_PROPERTYPUT;
         DISPPARAMS params{&on, &put, 1, 1};
         Outcome out;
         // Called directly, not through Put, because the parts of EXCEPINFO are checked one by
         // one. The null result and argument-error pointers are allowed for a put.
         out.hr = g_object->Invoke(id::Enabled, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                   &out.excep, nullptr);
         // The low 16 bits carry the system's error code and the high 16 bits must be 0x800A. An
         // open that fails with code 2 would give 0x800A0002, and the description must then equal
         // the system's text for 2. Comparing with SystemText keeps the case independent of the
         // system's language and of which error occurs.
         const DWORD code = static_cast<DWORD>(out.excep.scode) & 0xFFFF;
         const bool facility = (static_cast<DWORD>(out.excep.scode) & 0xFFFF0000) == 0x800A0000;
         const std::string text =
             Utf8(out.excep.bstrDescription, SysStringLen(out.excep.bstrDescription));
         const std::string source = Utf8(out.excep.bstrSource, SysStringLen(out.excep.bstrSource));
         // The failed put must not leave Enabled at True.
         const std::string after = Get(id::Enabled);
         return Name(out.hr) + (facility ? " 0x800A0000|code" : " " + Hex(out.excep.scode)) +
                (text == SystemText(code) && !text.empty() ? " with the system's text"
                                                           : " " + text) +
                " from " + source + ", then " + after;
       },
       "DISP_E_EXCEPTION 0x800A0000|code with the system's text from Quenlo.QuenloCtrl.1, then "
       "S_OK BOOL 0"},
  });

  // No port is open here, so a well-formed Transmit or Request returns False with S_OK. What these
  // cases show is which argument shapes the control accepts and which ones it answers with an
  // error.
  Run({
      {"Transmit, two arguments of four",
       [] {
         return Call(id::Transmit, {I2(0xA0), Array(VT_I2)});
       },
       "S_OK BOOL 0"},
      {"Transmit, Length passed as omitted",
       [] {
         return Call(id::Transmit, {I2(0xA0), Array(VT_I2), Missing()});
       },
       "S_OK BOOL 0"},
      {"Transmit, an array of VT_UI1",
       [] {
         return Call(id::Transmit, {I2(0xA0), Array(VT_UI1)});
       },
       "S_OK BOOL 0"},
      {"Transmit, an array of VT_I4",
       [] {
         return Call(id::Transmit, {I2(0xA0), Array(VT_I4)});
       },
       "S_OK BOOL 0"},
      {"Transmit, an array of VT_VARIANT",
       [] {
         return Call(id::Transmit, {I2(0xA0), Array(VT_VARIANT)});
       },
       "S_OK BOOL 0"},
      {"Transmit, an array by reference",
       [] {
         VARIANT a = Array(VT_VARIANT);
         const std::string s =
             Call(id::Transmit, {I2(0xA0), ByRef(VT_ARRAY | VT_VARIANT, &V_ARRAY(&a))});
         VariantClear(&a);
         return s;
       },
       "S_OK BOOL 0"},
      {"Transmit, a VARIANT by reference holding an array",
       [] {
         VARIANT a = Array(VT_VARIANT);
         const std::string s = Call(id::Transmit, {I2(0xA0), ByRef(VT_VARIANT, &a)});
         VariantClear(&a);
         return s;
       },
       "S_OK BOOL 0"},
      {"Transmit, an object for Data (refused, no error)",
       [] {
         Sink object(true);
         // The count goes from 1 to 2 here and back to 1 when Invoke clears its arguments.
         // Anything else afterwards means that the control changed the count and did not restore
         // it.
         object.AddRef();  // the reference the VARIANT holds, which the call clears
         VARIANT v;
         VariantInit(&v);
         V_VT(&v) = VT_DISPATCH;
         V_DISPATCH(&v) = &object;
         const std::string s = Call(id::Transmit, {I2(0xA0), v});
         return s + (object.refs == 1 ? "" : ", object kept");
       },
       "S_OK BOOL 0"},
      {"Transmit by name: Data and Address named",
       [] {
         // The names {0, 1} follow the order of the arguments: 0 is Address and 1 is Data. Invoke
         // reverses both lists, so the control sees Data first.
         return Invoke(id::Transmit, DISPATCH_METHOD, {I2(0xA0), Array(VT_I2)}, {0, 1});
       },
       "S_OK BOOL 0"},
      {"Transmit, a named argument twice",
       [] {
         return Invoke(id::Transmit, DISPATCH_METHOD, {I2(0xA0), I2(0xA0)}, {0, 0});
       },
       "DISP_E_PARAMNOTFOUND"},
      {"Request with its two optional arguments omitted",
       [] {
         return Call(id::Request, {I2(0xA1), I2(2)});
       },
       "S_OK BOOL 0"},
      {"Request, a required argument missing", [] { return Call(id::Request, {I2(0xA1)}); },
       "DISP_E_PARAMNOTOPTIONAL"},
      {"Request, five arguments",
       [] {
         // Request takes two required and two optional arguments, so a fifth is one too many. The
         // count is refused before a value is looked at for its meaning.
         return Call(id::Request, {I2(1), I2(2), I2(3), I2(4), I2(5)});
       },
       "DISP_E_BADPARAMCOUNT"},
      {"Request, an address that is not a number",
       [] {
         return Call(id::Request, {Str(L"x"), I2(2)});
       },
       "DISP_E_TYPEMISMATCH"},
      {"SlaveDisable 1 without a connection", [] { return Call(id::SlaveDisable, {I2(1)}); },
       "S_OK BOOL 0"},
      {"ResetBus", [] { return Call(id::ResetBus, {}); }, "S_OK"},
  });

  Run({
      {"GetTypeInfoCount",
       [] {
         UINT n = 0;
         const HRESULT hr = g_object->GetTypeInfoCount(&n);
         return Name(hr) + " " + std::to_string(n);
       },
       "S_OK 1"},
      {"GetTypeInfo 0", [] { return DispatchTypeInfo(0); },
       "_DQuenlo kind " + std::to_string(TKIND_DISPATCH) + " _DQuenlo's IID"},
      {"GetTypeInfo 1", [] { return DispatchTypeInfo(1); }, "DISP_E_BADINDEX"},
      {"names of Transmit", [] { return MemberNames(id::Transmit); },
       "S_OK Transmit Address Data Length RequestLength"},
      {"names of BaudRate", [] { return MemberNames(id::BaudRate); }, "S_OK BaudRate"},
      {"GetClassInfo", ClassInfo,
       "QuenloControl kind " + std::to_string(TKIND_COCLASS) +
           " the control's CLSID, source _DQuenloEvents"},
      {"GetGUID default source", [] { return DefaultSource(GUIDKIND_DEFAULT_SOURCE_DISP_IID); },
       "S_OK _DQuenloEvents"},
      {"GetGUID another kind", [] { return DefaultSource(7); }, "E_INVALIDARG"},
  });

  Run({
      {"FindConnectionPoint _DQuenloEvents", [] { return FindPoint(kEventsIid); },
       "S_OK _DQuenloEvents, container is the object"},
      {"FindConnectionPoint IPropertyNotifySink", [] { return FindPoint(IID_IPropertyNotifySink); },
       "CONNECT_E_NOCONNECTION"},
      {"EnumConnectionPoints", CountPoints, "S_OK 1 _DQuenloEvents, S_FALSE 0"},
  });

  // Static so that they outlive the control: second is still advised when the object is released,
  // and its count is read after that. It also lets lambdas without a capture reach them.
  static Sink first(true);
  static Sink second(true);
  static Sink deaf(false);
  static DWORD cookies[2] = {};
  IConnectionPoint* point = EventsPoint();
  if (point == nullptr) {
    Run({{"the events' connection point", [] { return std::string("none"); }, "found"}});
    return;
  }
  Run({
      {"Advise a sink",
       [point] {
         // The expected count of 2 is the sink's own reference plus the one that the connection
         // point keeps until Unadvise or its own end.
         const HRESULT hr = point->Advise(&first, &cookies[0]);
         return Name(hr) + (cookies[0] != 0 ? " a cookie" : " cookie 0") + ", sink refs " +
                std::to_string(first.refs);
       },
       "S_OK a cookie, sink refs 2"},
      {"Advise a second sink",
       [point] {
         const HRESULT hr = point->Advise(&second, &cookies[1]);
         return Name(hr) + (cookies[1] != 0 && cookies[1] != cookies[0] ? " its own cookie" : "");
       },
       "S_OK its own cookie"},
      {"Advise a sink that is no dispatch interface",
       [point] {
         // Starts at 99 so that the expected 0 can only come from the control writing it. A count
         // still at 1 shows that the refused sink was not kept.
         DWORD cookie = 99;
         const HRESULT hr = point->Advise(&deaf, &cookie);
         return Name(hr) + " cookie " + std::to_string(cookie) + ", refs " +
                std::to_string(deaf.refs);
       },
       "CONNECT_E_CANNOTCONNECT cookie 0, refs 1"},
      {"EnumConnections",
       [point] {
         // Both cookies must be listed in the order of the Advise calls. On a mismatch the list is
         // read again, so that the failure line shows what was there.
         return Connections(point) ==
                        std::to_string(cookies[0]) + " " + std::to_string(cookies[1]) + " S_FALSE"
                    ? std::string("both, in order")
                    : Connections(point);
       },
       "both, in order"},
      {"Unadvise the first",
       [point] {
         // Only first is disconnected. second stays advised on purpose, for the lifetime case
         // further down.
         const HRESULT hr = point->Unadvise(cookies[0]);
         return Name(hr) + " refs " + std::to_string(first.refs);
       },
       "S_OK refs 1"},
      {"Unadvise it again", [point] { return Name(point->Unadvise(cookies[0])); },
       "CONNECT_E_NOCONNECTION"},
      {"Unadvise a cookie never given", [point] { return Name(point->Unadvise(12345)); },
       "CONNECT_E_NOCONNECTION"},
      {"no event without an adapter", [] { return std::to_string(first.events + second.events); },
       "0"},
  });
  // Let go before the lifetime cases, so that the enumerator taken next is the only thing left to
  // hold the object.
  point->Release();

  // Lifetime: what holds the module, and the sinks let go with the object.
  IConnectionPointContainer* container =
      Query<IConnectionPointContainer>(g_object, IID_IConnectionPointContainer);
  IEnumConnectionPoints* points = nullptr;
  if (container != nullptr) {
    container->EnumConnectionPoints(&points);
    container->Release();
  }
  // Gives up the creating reference while the enumerator is still held. The cases below must not
  // use g_object any more.
  g_object->Release();
  g_object = nullptr;
  Run({
      {"an enumerator keeps the object and the module", UnloadAnswer, "S_FALSE"},
      {"a sink advised when the object goes is released",
       [points] {
         // Before the release second has 2 references, its own and the connection's. Releasing the
         // enumerator ends the object, which drops its sinks, so the count becomes 1.
         const ULONG before = second.refs;
         if (points != nullptr) points->Release();
         return std::to_string(before) + " then " + std::to_string(second.refs);
       },
       "2 then 1"},
      {"DllCanUnloadNow once all is released", UnloadAnswer, "S_OK"},
      {"LockServer holds the module",
       [] {
         IClassFactory* factory = nullptr;
         HRESULT hr = CoGetClassObject(kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                       reinterpret_cast<void**>(&factory));
         if (FAILED(hr)) return Name(hr);
         // TRUE and FALSE must balance, or the module would never report that it can unload. The
         // factory is still held at the second question and the wanted answer is S_OK, so a
         // reference to the factory alone does not hold the module.
         factory->LockServer(TRUE);
         std::string s = UnloadAnswer();
         factory->LockServer(FALSE);
         s += " " + UnloadAnswer();
         factory->Release();
         return s;
       },
       "S_FALSE S_OK"},
  });
}

}  // namespace

int wmain(int argc, wchar_t** /*argv*/) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: bridge_check\n");
    return 2;
  }
  // Has to succeed before anything is created, and CoUninitialize balances it once Cases has
  // returned. The control runs in this thread's single-threaded apartment.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::fprintf(stderr, "bridge_check: CoInitializeEx failed\n");
    return 2;
  }
  Cases();
  CoUninitialize();
  std::printf("bridge_check: %d cases, %d failed\n", g_cases, g_failures);
  return g_failures;
}
