// The control framework's dispatch: DISPID and name lookup, argument-count checks and the
// translation of a control's thrown errors into automation exception information.
#include "framework/olecontrol.h"

#include <cctype>

namespace quenlo {

namespace {

// Shared by SetNotSupported and Invoke, so a read-only property reports the same text on either
// path.
constexpr const char* kSetNotSupportedText = "Set not supported (read-only property)";
constexpr const char* kInvalidArgText = "The parameter is incorrect.";

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can
// have.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A null excep is accepted, so callers of Invoke that want only the result code can leave it out.
void Fill(ExcepInfo* excep, SCODE scode, const std::string& description, uint32_t help = 0) {
  if (excep == nullptr) return;
  excep->scode = scode;
  excep->description = description;
  excep->help_context = help;
}

}  // namespace

// The window is created in the body because it needs clock_ to be set. Its callback captures this,
// so the control must stay at one address.
COleControl::COleControl() : clock_(&RealClock()), backend_(&SystemSerialBackend()) {
  window_ = std::make_unique<Window>(
      *clock_, [this](UINT m, WPARAM w, LPARAM l) { return WindowProc(m, w, l); });
}

COleControl::~COleControl() = default;

// A null argument leaves that service as it is. The control keeps the pointers without owning
// them, so both must outlive it. Changing the clock replaces the window, so do it before anything
// relies on the old one.
void COleControl::SetPlatform(Clock* clock, SerialBackend* backend) {
  if (backend != nullptr) backend_ = backend;
  if (clock != nullptr) {
    clock_ = clock;
    // Timers and waits of the window run on the control's clock.
    if (window_) window_->Destroy();
    window_ = std::make_unique<Window>(
        *clock_, [this](UINT m, WPARAM w, LPARAM l) { return WindowProc(m, w, l); });
  }
}

// Only setting the flag tells the site; clearing it is silent.
void COleControl::SetModifiedFlag(bool modified) {
  modified_ = modified;
  if (modified && site_ != nullptr) site_->OnModified();
}

void COleControl::FireEvent(DISPID dispid, std::span<const Variant> args) {
  if (site_ != nullptr) site_->OnEvent(dispid, args);
}

// Does not return. When the control was entered through Invoke, the exception is caught there and
// becomes DISP_E_EXCEPTION with these details; otherwise it reaches the direct caller.
void COleControl::ThrowError(SCODE scode, const std::string& description, uint32_t help_context) {
  throw DispatchException(scode, description, help_context);
}

void COleControl::SetNotSupported() {
  throw DispatchException(CTL_E_SETNOTSUPPORTED, kSetNotSupportedText);
}

void COleControl::ThrowInvalidArg() {
  throw DispatchException(E_INVALIDARG, kInvalidArgText);
}

LRESULT COleControl::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProc(message, wparam, lparam);
}

LRESULT COleControl::DefWindowProc(UINT, WPARAM, LPARAM) {
  return 0;
}

const DispatchEntry* COleControl::FindEntry(DISPID dispid) const {
  for (const DispatchEntry& e : GetDispatchTable()) {
    if (e.dispid == dispid) return &e;
  }
  return nullptr;
}

// An unknown name leaves out unchanged, so check the result before using it.
HRESULT COleControl::GetIDOfName(std::string_view name, DISPID& out) const {
  for (const DispatchEntry& e : GetDispatchTable()) {
    if (SameNameIgnoringCase(e.name, name)) {
      out = e.dispid;
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// An entry with call is a method; one with get or put is a property. Failures come back as result
// codes, but only DispatchException is translated: other exception types pass through to the
// caller.
HRESULT COleControl::Invoke(DISPID dispid, uint16_t flags, std::span<Variant> args, Variant* result,
                            ExcepInfo* excep) {
  const DispatchEntry* entry = FindEntry(dispid);
  if (entry == nullptr) return DISP_E_MEMBERNOTFOUND;
  Variant scratch;
  // Getters and methods always receive a Variant to write to, even if the caller wants no result.
  Variant& out = result != nullptr ? *result : scratch;
  try {
    // A put is tested first, so it wins when flags are combined. The argument count is checked
    // before writability: two values for a read-only property give DISP_E_BADPARAMCOUNT.
    if (flags & DISPATCH_PROPERTYPUT) {
      if (entry->call != nullptr) return DISP_E_MEMBERNOTFOUND;
      if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
      if (entry->put == nullptr) {
        Fill(excep, CTL_E_SETNOTSUPPORTED, kSetNotSupportedText);
        return CTL_E_SETNOTSUPPORTED;
      }
      return entry->put(*this, args[0]);
    }
    // Properties also answer to DISPATCH_METHOD, so CallMethod with a property's name and no
    // arguments reads it.
    if (entry->get != nullptr && (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) {
      if (!args.empty()) return DISP_E_BADPARAMCOUNT;
      return entry->get(*this, out);
    }
    if (entry->call != nullptr && (flags & DISPATCH_METHOD)) {
      // With one required argument and a maximum of three, none is refused as not optional, four
      // as a bad count, three go straight through, and two are padded to three.
      if (args.size() < entry->required_args) return DISP_E_PARAMNOTOPTIONAL;
      if (args.size() > entry->max_args) return DISP_E_BADPARAMCOUNT;
      if (args.size() == entry->max_args) return entry->call(*this, args, out);
      // Omitted trailing optional arguments arrive as Missing, so the method sees them all.
      std::vector<Variant> padded(args.begin(), args.end());
      padded.resize(entry->max_args, Variant::Missing());
      return entry->call(*this, padded, out);
    }
    return DISP_E_MEMBERNOTFOUND;
  } catch (const DispatchException& e) {
    Fill(excep, e.scode(), e.description(), e.help_context());
    return DISP_E_EXCEPTION;
  }
}

namespace {

// Turns a failed Invoke back into an exception. The scode test also covers a read-only property,
// where Invoke fills in the details but returns CTL_E_SETNOTSUPPORTED instead of DISP_E_EXCEPTION.
// Failures without details, such as a wrong argument count, get a text made from the name.
[[noreturn]] void Fail(HRESULT hr, const ExcepInfo& excep, std::string_view what,
                       std::string_view name) {
  if (hr == DISP_E_EXCEPTION || excep.scode != 0) {
    throw DispatchException(excep.scode, excep.description, excep.help_context);
  }
  throw DispatchException(hr, std::string(what) + " failed: " + std::string(name));
}

}  // namespace

Variant COleControl::GetProperty(std::string_view name) {
  DISPID id = 0;
  HRESULT hr = GetIDOfName(name, id);
  if (hr != S_OK) throw DispatchException(hr, "Unknown name: " + std::string(name));
  Variant result;
  ExcepInfo excep;
  // Anything but S_OK counts as failure here, other success codes included.
  hr = Invoke(id, DISPATCH_PROPERTYGET, {}, &result, &excep);
  if (hr != S_OK) Fail(hr, excep, "Invoke", name);
  return result;
}

void COleControl::SetProperty(std::string_view name, const Variant& value) {
  DISPID id = 0;
  HRESULT hr = GetIDOfName(name, id);
  if (hr != S_OK) throw DispatchException(hr, "Unknown name: " + std::string(name));
  // Invoke takes a span of modifiable Variants, so the constant value is copied first.
  Variant arg = value;
  ExcepInfo excep;
  hr = Invoke(id, DISPATCH_PROPERTYPUT, std::span<Variant>(&arg, 1), nullptr, &excep);
  if (hr != S_OK) Fail(hr, excep, "Invoke", name);
}

Variant COleControl::CallMethod(std::string_view name, std::vector<Variant> args) {
  DISPID id = 0;
  HRESULT hr = GetIDOfName(name, id);
  if (hr != S_OK) throw DispatchException(hr, "Unknown name: " + std::string(name));
  Variant result;
  ExcepInfo excep;
  hr = Invoke(id, DISPATCH_METHOD, args, &result, &excep);
  if (hr != S_OK) Fail(hr, excep, "Invoke", name);
  return result;
}

}  // namespace quenlo
