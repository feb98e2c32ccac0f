// Where the platform's automation types meet the control's, and the only place: VARIANT and
// Variant, BSTR and UTF-8, SAFEARRAY and SafeArray, DISPPARAMS and the control's argument list,
// EXCEPINFO and ExcepInfo, the platform's GUID and ours. The two sets are not layout-compatible
// (a Variant holds a std::string and owns its array; a VARIANT is 24 bytes of C), so every value
// that crosses between a Windows host and the control is converted here, by value.
//
// Into the control:
//   VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_DATE, VT_BSTR, VT_ERROR, VT_BOOL, VT_UI1
//     as they are (a BSTR as UTF-8);
//   the other integers as VT_I4 when they fit and VT_R8 otherwise; VT_CY and VT_DECIMAL as
//     VT_R8; so the control's own conversions see the number the host meant;
//   one-dimensional SAFEARRAYs of VT_UI1, VT_I2, VT_I4 and VT_VARIANT as a SafeArray with the
//     same element type and lower bound;
//   VT_BYREF of any of these as a by-reference Variant pointing at a copy of the host's value,
//     so the control sees the shape the host passed (a Dim'd VBScript array arrives as
//     VT_BYREF | VT_VARIANT around VT_ARRAY | VT_VARIANT);
//   anything else (objects, other arrays) keeps its type code and no value: the control's
//     conversions refuse it as a type mismatch and its array checks as an array of the wrong
//     form, which is what the control does with such a value on the platform it comes from.
// Out of the control: the same types back, by value; arrays as one-dimensional SAFEARRAYs.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <vector>

#include "framework/guid.h"
#include "framework/olecontrol.h"
#include "framework/variant.h"

#include <windows.h>
// After windows.h, which they build on.
#include <oleauto.h>

namespace quenlo_win32 {

::GUID ToPlatformGuid(const quenlo::GUID& guid);
bool SameGuid(REFGUID a, const quenlo::GUID& b);

// UTF-16 (a BSTR keeps its length, embedded NULs included) to UTF-8 and back. Text that is not
// valid in its encoding comes out with U+FFFD in place of the bad units.
std::string Utf8FromWide(const wchar_t* text, size_t length);
std::string Utf8FromBstr(BSTR text);
std::wstring WideFromUtf8(const std::string& text);
// A new BSTR the caller frees; null only when memory ran out.
BSTR BstrFromUtf8(const std::string& text);

// A host's value as the control takes it. By-reference targets are copied into targets, which
// must outlive every use of out (a deque, so that earlier targets stay where they are).
// S_OK, or DISP_E_TYPEMISMATCH for a by-reference VARIANT with a null pointer, or
// E_OUTOFMEMORY.
HRESULT FromPlatform(const VARIANT& in, quenlo::Variant& out, std::deque<quenlo::Variant>& targets);

// The control's value as a new VARIANT the caller clears; out is initialised first. S_OK,
// E_OUTOFMEMORY, or DISP_E_TYPEMISMATCH for a value of a type no automation host knows.
HRESULT ToPlatform(const quenlo::Variant& in, VARIANT* out);

// The arguments of one Invoke in the control's order: declaration order, by position, with
// named arguments (their DISPID is the argument's position) put in their place and the gaps
// between filled with Missing.
class InvokeArguments {
 public:
  // A call or a get: positional arguments, then named ones. S_OK, DISP_E_PARAMNOTFOUND for a
  // named argument that is not a position or names a position twice, or what FromPlatform
  // says (then *arg_err, when given, is the argument's index in params).
  HRESULT TakeCall(const DISPPARAMS& params, UINT* arg_err);
  // A property put: exactly the one value named DISPID_PROPERTYPUT (DISP_E_PARAMNOTFOUND when
  // it is not named so, DISP_E_BADPARAMCOUNT when there is more).
  HRESULT TakePut(const DISPPARAMS& params, UINT* arg_err);
  std::span<quenlo::Variant> List() { return list_; }

 private:
  HRESULT Take(const DISPPARAMS& params, UINT index, quenlo::Variant& out, UINT* arg_err);
  std::deque<quenlo::Variant> targets_;
  std::vector<quenlo::Variant> list_;
};

// An event's arguments, given in declaration order, as the DISPPARAMS of a sink's Invoke
// (reversed). The VARIANTs are cleared when the object goes.
class EventArguments {
 public:
  // S_OK, or the first failure of ToPlatform (then there are no arguments).
  HRESULT Set(std::span<const quenlo::Variant> args);
  ~EventArguments();
  EventArguments() = default;
  EventArguments(const EventArguments&) = delete;
  EventArguments& operator=(const EventArguments&) = delete;
  DISPPARAMS* Params() { return &params_; }

 private:
  void Clear();
  std::vector<VARIANT> values_;
  DISPPARAMS params_{};
};

// The control's exception as the host's; source names the object ("Quenlo.QuenloCtrl.1").
// A null out is left alone.
void ToPlatform(const quenlo::ExcepInfo& in, const wchar_t* source, EXCEPINFO* out);

}  // namespace quenlo_win32
