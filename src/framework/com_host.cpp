// Loading in-process servers with dlopen. RTLD_LOCAL keeps each module's symbols to itself, so
// two modules (or a module and the host) that carry the same code never bind to each other's.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "framework/com_host.h"

namespace quenlo {

HRESULT CLSIDFromProgID(const Registry& registry, std::string_view progid, CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  if (progid.empty() || progid.find('\\') != std::string_view::npos || !ValidRegistryKey(progid)) {
    return CO_E_CLASSSTRING;
  }
  const std::optional<std::string> text = registry.GetString(std::string(progid) + "\\CLSID");
  if (!text) return REGDB_E_CLASSNOTREG;
  const std::optional<GUID> guid = GuidFromString(*text);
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
  if (path->empty() || path->front() != '/') {
    return fail(CO_E_DLLNOTFOUND, "the registered module '" + *path + "' is not an absolute path");
  }
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(CO_E_DLLNOTFOUND, why != nullptr ? why : *path + " cannot be loaded");
  }
  out->reset(new InprocServer(*path, handle));
  return S_OK;
}

InprocServer::~InprocServer() {
  // A module that still has objects or locks must stay; unloading it would pull code from
  // under them.
  if (CanUnloadNow() == S_OK) ::dlclose(handle_);
}

void* InprocServer::Symbol(const char* name) const {
  return ::dlsym(handle_, name);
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
  factory->Release();
  if (FAILED(hr) && error != nullptr) *error = "the class factory refused to create the object";
  return hr;
}

std::string LocateModuleNearProgram(const std::string& file_name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  const std::string candidates[] = {
      dir + "/../lib/" + file_name,
      dir + "/../lib64/" + file_name,
      dir + "/../lib/x86_64-linux-gnu/" + file_name,
      dir + "/../../src/com/" + file_name,
      dir + "/../src/com/" + file_name,
  };
  for (const std::string& c : candidates) {
    char resolved[4096];
    if (::access(c.c_str(), R_OK) == 0 && ::realpath(c.c_str(), resolved) != nullptr) {
      return resolved;
    }
  }
  return "";
}

HRESULT RunRegistrationEntry(const std::string& module_path, const std::string& root,
                             bool unregister, std::string* error) {
  auto fail = [&](HRESULT hr, const std::string& why) {
    if (error != nullptr) *error = why;
    return hr;
  };
  if (module_path.empty() || module_path.front() != '/') {
    return fail(CO_E_DLLNOTFOUND, "the module '" + module_path + "' is not an absolute path");
  }
  void* handle = ::dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(CO_E_DLLNOTFOUND, why != nullptr ? why : module_path + " cannot be loaded");
  }
  using SetRootFn = int (*)(const char*);
  const auto set_root = reinterpret_cast<SetRootFn>(::dlsym(handle, "QuenloSetRegistryRoot"));
  const auto entry = reinterpret_cast<DllRegisterServerFn>(
      ::dlsym(handle, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  HRESULT hr = CO_E_ERRORINDLL;
  if (set_root == nullptr || entry == nullptr) {
    fail(hr, module_path + " has no registration entry points");
  } else if (set_root(root.c_str()) != 0) {
    fail(hr, "the registry folder '" + root + "' is not an absolute path");
  } else {
    hr = entry();
  }
  ::dlclose(handle);
  return hr;
}

}  // namespace quenlo
