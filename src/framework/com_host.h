// The host side of the object model: find a class by its ProgID in the registry, load the
// module registered for it (platform/shared_library.h) and ask it for the class object, as a
// host that knows a component only by name does. Nothing of the component is linked into the host.
//
// Only what the registry says is used, and only in a safe form: a ProgID must be a single key
// name, and a module path must be absolute (a bare name would be looked for along the
// library path, where anyone could have put a file of that name).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "framework/com.h"
#include "platform/registry.h"
#include "platform/shared_library.h"

namespace quenlo {

// CO_E_CLASSSTRING for a malformed ProgID, REGDB_E_CLASSNOTREG when it is not registered.
HRESULT CLSIDFromProgID(const Registry& registry, std::string_view progid, CLSID* clsid);

// A module loaded for its classes. It stays loaded while this object lives; a host keeps it as
// long as it holds objects of the module.
class InprocServer {
 public:
  // The module of clsid's InprocServer32 entry. error tells why it failed.
  static HRESULT Load(const Registry& registry, const CLSID& clsid,
                      std::shared_ptr<InprocServer>* out, std::string* error = nullptr);
  ~InprocServer();
  InprocServer(const InprocServer&) = delete;
  InprocServer& operator=(const InprocServer&) = delete;

  HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** out);
  HRESULT CanUnloadNow();
  const std::string& Path() const { return path_; }
  // An exported function of the module by name, or null.
  void* Symbol(const char* name) const;

 private:
  InprocServer(std::string path, std::unique_ptr<SharedLibrary> library)
      : path_(std::move(path)), library_(std::move(library)) {}
  std::string path_;
  std::unique_ptr<SharedLibrary> library_;
};

// Creates an object of clsid through its module's class factory; module keeps the module.
HRESULT CoCreateInstance(const Registry& registry, const CLSID& clsid, const IID& iid, void** out,
                         std::shared_ptr<InprocServer>* module, std::string* error = nullptr);

// What a registration tool does: loads the module at module_path, points it at the registry
// folder root (QuenloSetRegistryRoot) and calls DllRegisterServer, or DllUnregisterServer when
// unregister is set. The entry's result, or CO_E_DLLNOTFOUND / CO_E_ERRORINDLL with error set.
HRESULT RunRegistrationEntry(const std::string& module_path, const std::string& root,
                             bool unregister, std::string* error = nullptr);

}  // namespace quenlo
