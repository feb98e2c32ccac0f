// The module side of the object model: the module's class factories, the registration helpers
// its factories call, its resources, and the answers of its entry points.
//
// A factory is a static object of the module; it joins the module's list when it is built, so
// the class-object lookup and UpdateRegistryAll find every factory the module has. Registration
// writes to the module's current registry, which the entry points set for the length of a
// registration (ScopedModuleRegistry); a helper that finds none fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/com.h"
#include "framework/dc.h"
#include "platform/registry.h"

namespace quenlo {

struct DialogTemplate;

// The module's resources, by number.
struct ResourceSet {
  const char* (*string)(UINT id);            // null when there is none
  const Bitmap* (*bitmap)(UINT id);          // likewise
  const DialogTemplate* (*dialog)(UINT id);  // likewise
};
void AfxSetResources(const ResourceSet* resources);
const ResourceSet* AfxGetResources();
// The string resource id, or "" when there is none.
std::string AfxLoadString(UINT id);
const Bitmap* AfxLoadBitmap(UINT id);
const DialogTemplate* AfxLoadDialog(UINT id);

// The file of the module that holds this code: the shared library when loaded as one, the
// program otherwise.
std::string AfxGetModulePath();

// Objects and locks that keep the module loaded.
void AfxOleLockApp();
void AfxOleUnlockApp();
uint32_t AfxOleLockCount();

// The registry that registration writes to.
Registry* AfxGetModuleRegistry();
class ScopedModuleRegistry {
 public:
  explicit ScopedModuleRegistry(Registry& registry);
  ~ScopedModuleRegistry();
  ScopedModuleRegistry(const ScopedModuleRegistry&) = delete;
  ScopedModuleRegistry& operator=(const ScopedModuleRegistry&) = delete;

 private:
  Registry* previous_;
};

// The registry folder the module's entry points open; DefaultRegistryRoot() unless set.
std::string AfxGetRegistryRoot();
void AfxSetRegistryRoot(const std::string& root);

class COleObjectFactory : public IClassFactory {
 public:
  // Makes one object with one reference, or null.
  using CreateFn = IUnknown* (*)();

  COleObjectFactory(const CLSID& clsid, CreateFn create, BOOL multiple_instance,
                    const char* progid);
  virtual ~COleObjectFactory();
  COleObjectFactory(const COleObjectFactory&) = delete;
  COleObjectFactory& operator=(const COleObjectFactory&) = delete;

  const CLSID& GetClassID() const { return clsid_; }
  const char* GetProgID() const { return progid_; }
  BOOL IsMultipleInstance() const { return multiple_instance_; }

  // Writes (bRegister) or removes this class's entries in the module's registry.
  virtual BOOL UpdateRegistry(BOOL bRegister) = 0;
  // Every factory of the module in turn; FALSE at the first that fails.
  static BOOL UpdateRegistryAll(BOOL bRegister);
  static COleObjectFactory* Find(const CLSID& clsid);
  static std::vector<COleObjectFactory*> All();

  // IClassFactory. The factory lives as long as the module, so its count only counts.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override { return --refs_; }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  CLSID clsid_;
  CreateFn create_;
  BOOL multiple_instance_;
  const char* progid_;
  std::atomic<uint32_t> refs_{1};
  COleObjectFactory* next_ = nullptr;
};

// The entries of a control class: its CLSID key with the name, ProgID, in-process server and
// threading model, control flag, toolbox bitmap, miscellaneous status, type library and
// version; the ProgID key pointing back. type_name_id names a string resource.
constexpr int afxRegApartmentThreading = 2;
BOOL AfxOleRegisterControlClass(const std::string& module, const CLSID& clsid, const char* progid,
                                UINT type_name_id, UINT bitmap_id, int reg_flags,
                                uint32_t misc_status, const GUID& tlid, uint16_t ver_major,
                                uint16_t ver_minor);
// A property page class: its CLSID key with the name and in-process server.
BOOL AfxOleRegisterPropertyPageClass(const std::string& module, const CLSID& clsid,
                                     UINT type_name_id);
// Removes the CLSID key and, when progid is not null, the ProgID key.
BOOL AfxOleUnregisterClass(const CLSID& clsid, const char* progid);
// The library's key (name, flags, help folder, module path for locale 0) and the keys of its
// interfaces.
BOOL AfxOleRegisterTypeLib(const std::string& module, const TypeLibrary& lib);
BOOL AfxOleUnregisterTypeLib(const TypeLibrary& lib, uint16_t ver_major, uint16_t ver_minor,
                             LCID lcid);

// The class-object lookup and the unload answer of the module's entry points.
HRESULT AfxDllGetClassObject(const CLSID& clsid, const IID& iid, void** out);
HRESULT AfxDllCanUnloadNow();

// The key of a class and of a type library version, as registration writes them.
std::string ClassKey(const CLSID& clsid);
std::string TypeLibKey(const GUID& libid, uint16_t major, uint16_t minor);

}  // namespace quenlo
