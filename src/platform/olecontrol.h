// The control framework: what a hosted control gets from its container and gives back. The host
// hands the control a site (ambient UserMode, the modified flag, the event sink); the control
// raises events with FireEvent, refuses with ThrowError, and exposes its members through a
// dispatch table that Invoke serves by DISPID and GetIDOfName by name.
//
// Threading: everything here runs on the host's thread, the one that runs the control's window.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/serial.h"
#include "platform/variant.h"
#include "platform/window.h"

namespace quenlo {

constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

// What the host gives the control.
class ControlSite {
 public:
  virtual ~ControlSite() = default;
  // True at run time, false while the host is designing.
  virtual bool AmbientUserMode() { return true; }
  // The control's persistent state changed.
  virtual void OnModified() {}
  // An event, with its DISPID and its arguments in declaration order.
  virtual void OnEvent(DISPID /*dispid*/, std::span<const Variant> /*args*/) {}
};

struct ExcepInfo {
  SCODE scode = 0;
  std::string description;
  uint32_t help_context = 0;
};

class COleControl;

// One member of the automation interface. A property has get and, unless read-only, put; a
// method has call. Arguments arrive in declaration order; omitted optional ones as Missing.
struct DispatchEntry {
  DISPID dispid;
  const char* name;
  HRESULT (*get)(COleControl& self, Variant& result);
  HRESULT (*put)(COleControl& self, const Variant& value);
  HRESULT (*call)(COleControl& self, std::span<Variant> args, Variant& result);
  uint8_t required_args;
  uint8_t max_args;
};

class COleControl {
 public:
  COleControl();
  virtual ~COleControl();
  COleControl(const COleControl&) = delete;
  COleControl& operator=(const COleControl&) = delete;

  void SetClientSite(ControlSite* site) { site_ = site; }
  ControlSite* GetClientSite() const { return site_; }

  // The platform services this control runs on. Defaults: the real clock and termios ports.
  // Set them before the first connection.
  void SetPlatform(Clock* clock, SerialBackend* backend);
  Clock& GetClock() { return *clock_; }
  SerialBackend& GetSerialBackend() { return *backend_; }

  // The control's window; the host runs its loop (RunFor, PumpPending, Fd).
  Window& GetWindow() { return *window_; }
  bool HasWindow() const { return window_ && window_->Exists(); }

  // Automation access.
  HRESULT Invoke(DISPID dispid, uint16_t flags, std::span<Variant> args, Variant* result,
                 ExcepInfo* excep = nullptr);
  HRESULT GetIDOfName(std::string_view name, DISPID& out) const;
  // Convenience wrappers for C++ hosts and tests: throw DispatchException on failure.
  Variant GetProperty(std::string_view name);
  void SetProperty(std::string_view name, const Variant& value);
  Variant CallMethod(std::string_view name, std::vector<Variant> args = {});

  bool IsModified() const { return modified_; }
  void SetModifiedFlag(bool modified = true);

 protected:
  void FireEvent(DISPID dispid, std::span<const Variant> args);
  [[noreturn]] void ThrowError(SCODE scode, const std::string& description,
                               uint32_t help_context = 0);
  [[noreturn]] static void SetNotSupported();
  // The framework's invalid-argument exception: the host's call ends with E_INVALIDARG.
  [[noreturn]] static void ThrowInvalidArg();
  bool AmbientUserMode() const { return site_ ? site_->AmbientUserMode() : true; }

  // The control's window procedure; the base version is the default procedure.
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);

  virtual std::span<const DispatchEntry> GetDispatchTable() const = 0;

 private:
  const DispatchEntry* FindEntry(DISPID dispid) const;
  ControlSite* site_ = nullptr;
  Clock* clock_;
  SerialBackend* backend_;
  std::unique_ptr<Window> window_;
  bool modified_ = false;
};

}  // namespace quenlo
