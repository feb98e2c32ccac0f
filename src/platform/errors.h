// Result codes of the automation layer and the text of the platform's error codes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/types.h"

namespace quenlo {

constexpr HRESULT MakeHresult(uint32_t v) {
  return static_cast<HRESULT>(v);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000Au);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHresult(0x8002000Fu);
// Facility-control status codes raised by controls (0x800A0000 | code).
constexpr uint32_t FACILITY_CONTROL_BASE = 0x800A0000u;
constexpr HRESULT CTL_E_SETNOTSUPPORTED = MakeHresult(0x800A017Fu);  // 383

// The platform's message text for an error code (strerror on POSIX).
std::string ErrorText(ErrorCode code);

// The automation error a control raises through ThrowError; Invoke turns it into
// DISP_E_EXCEPTION with this information, a C++ caller catches it directly.
class DispatchException : public std::runtime_error {
 public:
  DispatchException(SCODE scode, std::string description, uint32_t help_context = 0)
      : std::runtime_error(description),
        scode_(scode),
        description_(std::move(description)),
        help_context_(help_context) {}
  SCODE scode() const { return scode_; }
  const std::string& description() const { return description_; }
  uint32_t help_context() const { return help_context_; }

 private:
  SCODE scode_;
  std::string description_;
  uint32_t help_context_;
};

}  // namespace quenlo
