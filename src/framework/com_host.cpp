// Finding classes in the registry and loading their in-process servers (platform/shared_library.h).
#include "framework/com_host.h"

namespace quenlo {

// Leads from a ProgID to a CLSID, from there to the module the registry names, and on to an object
// made by that module's class factory. CoCreateInstance chains InprocServer::Load, GetClassObject
// and the factory's CreateInstance, and hands the module back beside the object, because the
// object's code lives in it. RunRegistrationEntry takes a module path directly and needs no
// registry entry. Failures come back as an HRESULT, with a text where the caller passed an error
// string.
HRESULT CLSIDFromProgID(const Registry& registry, std::string_view progid, CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  // A backslash would turn the name into a path of nested keys once "\\CLSID" is appended, so it
  // is refused before any lookup.
  if (progid.empty() || progid.find('\\') != std::string_view::npos || !ValidRegistryKey(progid)) {
    return CO_E_CLASSSTRING;
  }
  const std::optional<std::string> text = registry.GetString(std::string(progid) + "\\CLSID");
  if (!text) return REGDB_E_CLASSNOTREG;
  const std::optional<GUID> guid = GuidFromString(*text);
  // A CLSID value that does not parse counts as not registered, and clsid stays GUID_NULL.
  if (!guid) return REGDB_E_CLASSNOTREG;
  *clsid = *guid;
  return S_OK;
}

HRESULT InprocServer::Load(const Registry& registry, const CLSID& clsid,
                           std::shared_ptr<InprocServer>* out, std::string* error) {
  auto fail = [&](HRESULT hr, const std::string& why) {
    if (error != nullptr) *error = why;
    return hr;
  };
  if (out == nullptr) return E_POINTER;
  const std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  const std::optional<std::string> path = registry.GetString(key);
  if (!path) return fail(REGDB_E_CLASSNOTREG, GuidToString(clsid) + " is not registered");
  if (!IsAbsolutePath(*path)) {
    return fail(CO_E_DLLNOTFOUND, "the registered module '" + *path + "' is not an absolute path");
  }
  std::string why;
  std::unique_ptr<SharedLibrary> library = SharedLibrary::Load(*path, &why);
  if (!library) return fail(CO_E_DLLNOTFOUND, why);
  // The constructor is private, so std::make_shared could not reach it. On the failure paths
  // above, *out keeps whatever module it held before.
  out->reset(new InprocServer(*path, std::move(library)));
  return S_OK;
}

// Runs before library_ is destroyed, so the module can still be asked. One that does not export
// DllCanUnloadNow answers S_FALSE through CanUnloadNow and is kept as well.
InprocServer::~InprocServer() {
  // A module that still has objects or locks must stay; unloading it would pull code from
  // under them.
  if (CanUnloadNow() != S_OK) library_->KeepLoaded();
}

void* InprocServer::Symbol(const char* name) const {
  return library_->Symbol(name);
}

HRESULT InprocServer::GetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  const auto get = reinterpret_cast<DllGetClassObjectFn>(Symbol("DllGetClassObject"));
  if (get == nullptr) return CO_E_ERRORINDLL;
  return get(&clsid, &iid, out);
}

HRESULT InprocServer::CanUnloadNow() {
  const auto can = reinterpret_cast<DllCanUnloadNowFn>(Symbol("DllCanUnloadNow"));
  return can != nullptr ? can() : S_FALSE;
}

HRESULT CoCreateInstance(const Registry& registry, const CLSID& clsid, const IID& iid, void** out,
                         std::shared_ptr<InprocServer>* module, std::string* error) {
  // The module pointer is required too: without it nothing would keep the code of the new object
  // loaded.
  if (out == nullptr || module == nullptr) return E_POINTER;
  *out = nullptr;
  HRESULT hr = InprocServer::Load(registry, clsid, module, error);
  if (FAILED(hr)) return hr;
  IClassFactory* factory = nullptr;
  hr = (*module)->GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) {
    if (error != nullptr) *error = "the module has no class object for " + GuidToString(clsid);
    return hr;
  }
  hr = factory->CreateInstance(nullptr, iid, out);
  // The factory is needed for this one call only, so its reference is dropped whether or not
  // CreateInstance succeeded.
  factory->Release();
  if (FAILED(hr) && error != nullptr) *error = "the class factory refused to create the object";
  return hr;
}

HRESULT RunRegistrationEntry(const std::string& module_path, const std::string& root,
                             bool unregister, std::string* error) {
  auto fail = [&](HRESULT hr, const std::string& why) {
    if (error != nullptr) *error = why;
    return hr;
  };
  if (!IsAbsolutePath(module_path)) {
    return fail(CO_E_DLLNOTFOUND, "the module '" + module_path + "' is not an absolute path");
  }
  std::string why;
  const std::unique_ptr<SharedLibrary> library = SharedLibrary::Load(module_path, &why);
  if (!library) return fail(CO_E_DLLNOTFOUND, why);
  using SetRootFn = int (*)(const char*);
  const auto set_root = reinterpret_cast<SetRootFn>(library->Symbol("QuenloSetRegistryRoot"));
  const auto entry = reinterpret_cast<DllRegisterServerFn>(
      library->Symbol(unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  // Stands for both failures below, which is why the return value of fail is not used there.
  HRESULT hr = CO_E_ERRORINDLL;
  if (set_root == nullptr || entry == nullptr) {
    fail(hr, module_path + " has no registration entry points");
  } else if (set_root(root.c_str()) != 0) {
    fail(hr, "the registry folder '" + root + "' is not an absolute path");
  } else {
    hr = entry();
  }
  return hr;
}

}  // namespace quenlo
