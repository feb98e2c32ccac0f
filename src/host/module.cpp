// The public module API: registration through the module's own entry points and a control made
// by ProgID, over the platform's component host, as a host that knows the control only by name.
#include "quenlo/module.h"

#include <utility>

#include "com/module.h"
#include "framework/com_host.h"
#include "framework/guid.h"
#include "framework/olecontrol_object.h"
#include "framework/settings_file.h"
#include "host/automation.h"
#include "platform/errors.h"
#include "platform/registry.h"

namespace quenlo {

namespace {

// The code is the low 16 bits of hr and the status keeps all 32: 0x80040154 gives code 0x0154
// (340) and status 0x80040154.
[[noreturn]] void Fail(HRESULT hr, std::string text) {
  const auto status = static_cast<uint32_t>(hr);
  throw Error(Error::Kind::Other, status & 0xFFFF, std::move(text), status);
}

// Anything but S_OK throws, so a success code such as S_FALSE counts as a failure here, unlike the
// FAILED tests in Component. The entry's own text is preferred; the fixed one stands in when it
// left none.
void RunEntry(const std::string& module_path, const std::string& folder, bool unregister) {
  std::string error;
  const HRESULT hr = RunRegistrationEntry(module_path, folder, unregister, &error);
  if (hr != S_OK) Fail(hr, error.empty() ? "the entry failed" : error);
}

// Get and Set are given only the number, so their errors name the member by it, as in "DISPID 3".
std::string DispidName(int32_t dispid) {
  return "DISPID " + std::to_string(dispid);
}

}  // namespace

std::string DefaultRegistryFolder() {
  return DefaultRegistryRoot();
}

std::string ModuleNearProgram() {
  return LocateModuleNearProgram();
}

// A folder that cannot be opened throws, so false is an answer about a registry that was opened
// and not a sign of a failed read.
bool IsModuleRegistered(const std::string& folder) {
  FileResult read;
  const std::unique_ptr<FileRegistry> registry =
      FileRegistry::Open(folder, FileRegistry::Access::Read, &read);
  if (!registry) throw Error(static_cast<uint32_t>(read.error), read.what);
  return ModuleRegistered(*registry);
}

void RegisterModule(const std::string& module_path, const std::string& folder) {
  RunEntry(module_path, folder, false);
}

void UnregisterModule(const std::string& module_path, const std::string& folder) {
  RunEntry(module_path, folder, true);
}

struct Component::Impl {
  CLSID clsid{};
  // The module outlives the objects it made: they are released first.
  std::shared_ptr<InprocServer> module;
  IDispatch* control = nullptr;
  IOleControlObject* object = nullptr;
  // The body runs before the members are destroyed, so module still holds the library while both
  // Release calls run its code. The null checks matter when Create throws halfway and only some of
  // the pointers are set.
  ~Impl() {
    if (object != nullptr) object->Release();
    if (control != nullptr) control->Release();
  }
};

Component::Component(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Component::~Component() = default;

// Each step fills one more part of impl, and the next step relies on it: the class id, then the
// object with its module, then the control interface. A throw at any step releases through ~Impl
// whatever was obtained so far.
std::unique_ptr<Component> Component::Create(const std::string& folder, const std::string& progid) {
  auto impl = std::make_unique<Impl>();
  FileResult opened;
  const std::unique_ptr<FileRegistry> registry =
      FileRegistry::Open(folder, FileRegistry::Access::Read, &opened);
  if (!registry) throw Error(static_cast<uint32_t>(opened.error), opened.what);
  HRESULT hr = CLSIDFromProgID(*registry, progid, &impl->clsid);
  if (FAILED(hr)) Fail(hr, progid + " is not registered in " + folder);
  std::string error;
  hr = CoCreateInstance(*registry, impl->clsid, IID_IDispatch,
                        reinterpret_cast<void**>(&impl->control), &impl->module, &error);
  if (FAILED(hr)) Fail(hr, error.empty() ? "the module created no " + progid : error);
  // A successful QueryInterface adds a reference of its own, so control and object are released
  // separately even though they belong to the same component.
  hr =
      impl->control->QueryInterface(IID_IOleControlObject, reinterpret_cast<void**>(&impl->object));
  if (FAILED(hr)) Fail(hr, progid + " is no control: it has no control object");
  return std::unique_ptr<Component>(new Component(std::move(impl)));
}

std::string Component::ClassId() const {
  return GuidToString(impl_->clsid);
}

std::string Component::ModulePath() const {
  return impl_->module->Path();
}

int32_t Component::DispatchId(std::string_view name) const {
  DISPID dispid = 0;
  // A string_view need not end in a null character, and GetIDOfName takes a C string, hence the
  // copy.
  const std::string text(name);
  const HRESULT hr = impl_->control->GetIDOfName(text.c_str(), &dispid);
  if (FAILED(hr)) host::ThrowFailure(hr, ExcepInfo{}, "find", name);
  return dispid;
}

Value Component::Get(int32_t dispid) {
  Variant result;
  ExcepInfo excep;
  const HRESULT hr =
      impl_->control->Invoke(dispid, DISPATCH_PROPERTYGET, nullptr, 0, &result, &excep);
  if (FAILED(hr)) host::ThrowFailure(hr, excep, "get", DispidName(dispid));
  return host::FromVariant(result);
}

void Component::Set(int32_t dispid, const Value& value) {
  // as_argument stays false, so an empty Value is sent as VT_EMPTY and not as an omitted argument.
  Variant arg = host::ToVariant(value);
  ExcepInfo excep;
  const HRESULT hr = impl_->control->Invoke(dispid, DISPATCH_PROPERTYPUT, &arg, 1, nullptr, &excep);
  if (FAILED(hr)) host::ThrowFailure(hr, excep, "set", DispidName(dispid));
}

std::string Component::UserTypeName() const {
  return impl_->object->GetUserTypeName();
}

uint32_t Component::MiscStatus() const {
  return impl_->object->GetMiscStatus();
}

uint32_t Component::PropertyPageCount() const {
  // With no array and a size of 0 the call is used for its returned count alone.
  return impl_->object->GetPropPageIDs(nullptr, 0);
}

// The settings go into a bag in memory and are returned as text; no file is written.
std::string Component::SavedSettings() const {
  PropertyBag bag;
  impl_->object->Save(&bag);
  return FormatSettings(bag);
}

}  // namespace quenlo
