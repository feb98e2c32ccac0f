// The control framework: what a hosted control gets from its container and gives back. The host
// hands the control a site (ambient UserMode, the modified flag, the event sink); the control
// raises events with FireEvent, refuses with ThrowError, and exposes its members through a
// dispatch table that Invoke serves by DISPID and GetIDOfName by name.
//
// Threading: everything here runs on the host's thread, the one that runs the control's window.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/dc.h"
#include "framework/guid.h"
#include "framework/propexchange.h"
#include "framework/variant.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/serial.h"
#include "platform/window.h"

namespace quenlo {

struct TypeLibrary;
using LCID = uint32_t;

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

  // The platform services this control runs on. Defaults: the real clock and the system's serial
  // ports. Set them before the first connection.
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

  // ==== Component: persistence, presentation, identity (framework/olecontrol_component.cpp).
 public:
  // What a load did: the value it refused (then nothing was changed) and the keys it ignored.
  struct LoadResult {
    std::optional<PropError> error;
    std::vector<std::string> unknown_keys;
    bool ok() const { return !error.has_value(); }
  };
  // Loads the settings from bag: every value is checked first, so a refused value changes
  // nothing. Only fields are stored; no setter runs and the modified flag ends clear.
  LoadResult LoadProperties(const PropertyBag& bag);
  // Saves the settings into bag (replacing what it held); the modified flag is cleared unless
  // clear_modified is false (a host saving a copy, whose document still holds the old state).
  void SaveProperties(PropertyBag& bag, bool clear_modified = true);
  // A control that starts without saved data: every setting takes its default.
  void InitNew() { OnResetState(); }
  // The version of the property data last loaded.
  uint32_t GetVersionLoaded() const { return version_loaded_; }

  // The size on the container, in HIMETRIC: the container proposes, the control decides.
  BOOL SetExtent(SIZE* size) { return OnSetExtent(size); }
  SIZE GetExtent() const { return extent_; }
  // Paints the control into dc within bounds.
  void Draw(CDC& dc, const RECT& bounds) { OnDraw(&dc, bounds, bounds); }

  // Identity. The base answers as a control that has none: no class, no pages, no library.
  virtual HRESULT GetClassID(CLSID* clsid);
  virtual uint32_t GetMiscStatus() { return 0; }
  virtual UINT GetUserTypeNameID() { return 0; }
  virtual std::vector<CLSID> GetPropPageIDs() { return {}; }
  virtual uint32_t GetTypeInfoCount() { return 0; }
  // The registered type library that describes this control, for lcid.
  virtual HRESULT GetTypeLib(LCID lcid, const TypeLibrary** lib);
  // The library the framework keeps for type information once it has been loaded.
  virtual const TypeLibrary* GetTypeLibCache() { return nullptr; }
  // The properties verb: shows the control's property pages. Throws DispatchException when
  // they cannot be shown (no display).
  virtual void OnProperties();

 protected:
  virtual void DoPropExchange(CPropExchange* pPX);
  virtual void OnResetState();
  void ExchangeVersion(CPropExchange* pPX, uint32_t version_default, BOOL convert = TRUE);
  virtual BOOL OnSetExtent(SIZE* size);
  virtual void OnDraw(CDC* pdc, const RECT& bounds, const RECT& invalid);

 private:
  SIZE extent_{};
  uint32_t version_loaded_ = 0;
  // ==== End of component.

 private:
  const DispatchEntry* FindEntry(DISPID dispid) const;
  ControlSite* site_ = nullptr;
  Clock* clock_;
  SerialBackend* backend_;
  std::unique_ptr<Window> window_;
  bool modified_ = false;
};

}  // namespace quenlo
