// Factories, the module's registration helpers and its class-object lookup. The entries written
// are those a registration writes on the platform the layout comes from, so a tool that knows
// them finds the same tree here.
#include "framework/olefactory.h"

#include <mutex>

#include "framework/typelib.h"
#include "platform/shared_library.h"

namespace quenlo {

namespace {

// Keeps the module-wide state behind class creation and registration: the resource table, the lock
// count, the current registry and a linked list of factories. Each factory links itself into the
// list when built; AfxDllGetClassObject finds one there by CLSID, and its CreateInstance makes the
// object. The registration helpers write to the registry that a ScopedModuleRegistry has put in
// place, and return FALSE when there is none. Live control objects and LockServer share the lock
// count that decides whether the module may be unloaded.
const ResourceSet* g_resources = nullptr;
std::atomic<uint32_t> g_locks{0};
Registry* g_registry = nullptr;

// A local static is built on first use, so the mutex is ready even for a call made during static
// initialisation.
std::mutex& RootMutex() {
  static std::mutex m;
  return m;
}
// Empty means no override. Read and write it only with RootMutex held.
std::string& RootOverride() {
  static std::string root;
  return root;
}

// The list's head; factories are built during static initialisation, one at a time.
COleObjectFactory*& Head() {
  static COleObjectFactory* head = nullptr;
  return head;
}

// Lets the registration helpers chain writes with &&, so that the first nonzero code stops the
// rest.
bool Ok(ErrorCode e) {
  return e == 0;
}

std::string VersionText(uint16_t major, uint16_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

// Only the pointer is kept, so the set has to outlive its use. Null makes the loaders below return
// an empty string or null.
void AfxSetResources(const ResourceSet* resources) {
  g_resources = resources;
}

const ResourceSet* AfxGetResources() {
  return g_resources;
}

std::string AfxLoadString(UINT id) {
  if (g_resources == nullptr || g_resources->string == nullptr) return "";
  const char* s = g_resources->string(id);
  return s != nullptr ? s : "";
}

const Bitmap* AfxLoadBitmap(UINT id) {
  if (g_resources == nullptr || g_resources->bitmap == nullptr) return nullptr;
  return g_resources->bitmap(id);
}

const DialogTemplate* AfxLoadDialog(UINT id) {
  if (g_resources == nullptr || g_resources->dialog == nullptr) return nullptr;
  return g_resources->dialog(id);
}

std::string AfxGetModulePath() {
  // The module this code is linked into, or the program when it is linked into one.
  return PathOfCodeAt(reinterpret_cast<const void*>(&AfxGetModulePath));
}

void AfxOleLockApp() {
  g_locks.fetch_add(1);
}

// Each call must match an earlier lock: the count is unsigned, and going below 0 would wrap to a
// huge value that keeps the module loaded.
void AfxOleUnlockApp() {
  g_locks.fetch_sub(1);
}

uint32_t AfxOleLockCount() {
  return g_locks.load();
}

Registry* AfxGetModuleRegistry() {
  return g_registry;
}

// The earlier registry is remembered so that scopes can nest; they must end in reverse order for
// the right one to come back.
ScopedModuleRegistry::ScopedModuleRegistry(Registry& registry) : previous_(g_registry) {
  g_registry = &registry;
}

ScopedModuleRegistry::~ScopedModuleRegistry() {
  g_registry = previous_;
}

std::string AfxGetRegistryRoot() {
  // The lock is held until the returned copy is made, so a concurrent AfxSetRegistryRoot cannot
  // change the string midway.
  std::lock_guard<std::mutex> lock(RootMutex());
  return RootOverride().empty() ? DefaultRegistryRoot() : RootOverride();
}

void AfxSetRegistryRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(RootMutex());
  RootOverride() = root;
}

std::string ClassKey(const CLSID& clsid) {
  return "CLSID\\" + GuidToString(clsid);
}

std::string TypeLibKey(const GUID& libid, uint16_t major, uint16_t minor) {
  return "TypeLib\\" + GuidToString(libid) + "\\" + VersionText(major, minor);
}

COleObjectFactory::COleObjectFactory(const CLSID& clsid, CreateFn create, BOOL multiple_instance,
                                     const char* progid)
    : clsid_(clsid), create_(create), multiple_instance_(multiple_instance), progid_(progid) {
  // Inserting at the head leaves the list newest first: after A, B and C are built, it runs C, B,
  // A. All reverses that, while Find walks it as it stands.
  next_ = Head();
  Head() = this;
}

COleObjectFactory::~COleObjectFactory() {
  // Walks the links rather than the nodes, so removing the first factory, where the link is the
  // head itself, needs no special case. Without the removal the list would keep a dangling
  // pointer.
  for (COleObjectFactory** p = &Head(); *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
}

std::vector<COleObjectFactory*> COleObjectFactory::All() {
  std::vector<COleObjectFactory*> all;
  for (COleObjectFactory* f = Head(); f != nullptr; f = f->next_) all.push_back(f);
  // In the order the module built them.
  return std::vector<COleObjectFactory*>(all.rbegin(), all.rend());
}

// If two factories share a CLSID, the one built last is found, as the list runs newest first.
COleObjectFactory* COleObjectFactory::Find(const CLSID& clsid) {
  for (COleObjectFactory* f = Head(); f != nullptr; f = f->next_) {
    if (f->clsid_ == clsid) return f;
  }
  return nullptr;
}

// Stops at the first factory that fails; what earlier ones wrote or removed stays that way.
BOOL COleObjectFactory::UpdateRegistryAll(BOOL bRegister) {
  for (COleObjectFactory* f : All()) {
    if (!f->UpdateRegistry(bRegister)) return FALSE;
  }
  return TRUE;
}

HRESULT COleObjectFactory::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  IUnknown* object = create_();
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(iid, out);
  // Drops the creation reference. For a COleControlObject the count goes from 1 to 2 in a
  // successful QueryInterface and back to 1 here, leaving the caller as sole owner; if the
  // interface was refused, it falls to 0 and the object is destroyed.
  object->Release();
  return hr;
}

HRESULT COleObjectFactory::LockServer(BOOL lock) {
  if (lock) {
    AfxOleLockApp();
  } else {
    AfxOleUnlockApp();
  }
  return S_OK;
}

BOOL AfxOleRegisterControlClass(const std::string& module, const CLSID& clsid, const char* progid,
                                UINT type_name_id, UINT bitmap_id, int reg_flags,
                                uint32_t misc_status, const GUID& tlid, uint16_t ver_major,
                                uint16_t ver_minor) {
  Registry* r = AfxGetModuleRegistry();
  if (r == nullptr || module.empty() || progid == nullptr) return FALSE;
  const std::string name = AfxLoadString(type_name_id);
  const std::string key = ClassKey(clsid);
  const std::string clsid_text = GuidToString(clsid);
  // An empty text means no ThreadingModel value is written at all, rather than an empty one.
  const char* threading = reg_flags == afxRegApartmentThreading ? "Apartment" : "";
  // The ProgID key and the class key point at each other, so either leads to the other. Evaluation
  // ends at the first failed write, and the entries already made are left in place.
  const bool ok =
      Ok(r->SetValue(progid, "", name)) &&
      Ok(r->SetValue(std::string(progid) + "\\CLSID", "", clsid_text)) &&
      Ok(r->SetValue(key, "", name)) && Ok(r->SetValue(key + "\\ProgID", "", progid)) &&
      Ok(r->SetValue(key + "\\InprocServer32", "", module)) &&
      (threading[0] == '\0' ||
       Ok(r->SetValue(key + "\\InprocServer32", "ThreadingModel", threading))) &&
      Ok(r->CreateKey(key + "\\Control")) &&
      Ok(r->SetValue(key + "\\ToolboxBitmap32", "", module + ", " + std::to_string(bitmap_id))) &&
      Ok(r->SetValue(key + "\\MiscStatus", "", "0")) &&
      Ok(r->SetValue(key + "\\MiscStatus\\1", "", std::to_string(misc_status))) &&
      Ok(r->SetValue(key + "\\TypeLib", "", GuidToString(tlid))) &&
      Ok(r->SetValue(key + "\\Version", "", VersionText(ver_major, ver_minor)));
  return ok ? TRUE : FALSE;
}

// Pages get no ProgID, so unregister them with a null progid.
BOOL AfxOleRegisterPropertyPageClass(const std::string& module, const CLSID& clsid,
                                     UINT type_name_id) {
  Registry* r = AfxGetModuleRegistry();
  if (r == nullptr || module.empty()) return FALSE;
  const std::string key = ClassKey(clsid);
  const bool ok = Ok(r->SetValue(key, "", AfxLoadString(type_name_id))) &&
                  Ok(r->SetValue(key + "\\InprocServer32", "", module)) &&
                  Ok(r->SetValue(key + "\\InprocServer32", "ThreadingModel", "Apartment"));
  return ok ? TRUE : FALSE;
}

BOOL AfxOleUnregisterClass(const CLSID& clsid, const char* progid) {
  Registry* r = AfxGetModuleRegistry();
  if (r == nullptr) return FALSE;
  // Keys already gone are no failure: unregistering twice is harmless.
  const ErrorCode e = r->DeleteTree(ClassKey(clsid));
  if (e != 0 && e != ENOENT) return FALSE;
  if (progid != nullptr) {
    const ErrorCode p = r->DeleteTree(progid);
    if (p != 0 && p != ENOENT) return FALSE;
  }
  return TRUE;
}

BOOL AfxOleRegisterTypeLib(const std::string& module, const TypeLibrary& lib) {
  Registry* r = AfxGetModuleRegistry();
  if (r == nullptr || module.empty()) return FALSE;
  const std::string key = TypeLibKey(lib.libid, lib.major, lib.minor);
  constexpr uint32_t kLibFlagControl = 0x2;
  const std::string libid = GuidToString(lib.libid);
  bool ok =
      Ok(r->SetValue(key, "", lib.help)) &&
      Ok(r->SetValue(key + "\\FLAGS", "", std::to_string(lib.control ? kLibFlagControl : 0))) &&
      Ok(r->SetValue(key + "\\HELPDIR", "", FolderOfPath(module))) &&
      Ok(r->SetValue(key + "\\0\\" + TypeLibPlatformKey(), "", module));
  // Interfaces come after the library's own entries, and each one names the library and version
  // that describe it. The check of ok skips the remaining interfaces after a failure.
  for (const TypeInterface& i : lib.interfaces) {
    if (!ok) break;
    const std::string ikey = "Interface\\" + GuidToString(i.iid);
    ok = Ok(r->SetValue(ikey, "", i.name)) &&
         Ok(r->SetValue(ikey + "\\ProxyStubClsid32", "", GuidToString(CLSID_PSDispatch))) &&
         Ok(r->SetValue(ikey + "\\TypeLib", "", libid)) &&
         Ok(r->SetValue(ikey + "\\TypeLib", "Version", VersionText(lib.major, lib.minor)));
  }
  return ok ? TRUE : FALSE;
}

BOOL AfxOleUnregisterTypeLib(const TypeLibrary& lib, uint16_t ver_major, uint16_t ver_minor,
                             LCID /*lcid*/) {
  Registry* r = AfxGetModuleRegistry();
  if (r == nullptr) return FALSE;
  // The version comes from the arguments, not from lib, so the caller picks which registered
  // version goes.
  const std::string key = TypeLibKey(lib.libid, ver_major, ver_minor);
  if (r->DeleteTree(key) != 0) return FALSE;
  const std::string lib_key = "TypeLib\\" + GuidToString(lib.libid);
  // The library's parent key goes only with its last version: if 1.0 and 1.1 are registered,
  // removing 1.0 leaves the key holding 1.1.
  if (r->SubKeys(lib_key).empty() && r->DeleteTree(lib_key) != 0) return FALSE;
  for (const TypeInterface& i : lib.interfaces) {
    const ErrorCode e = r->DeleteTree("Interface\\" + GuidToString(i.iid));
    if (e != 0 && e != ENOENT) return FALSE;
  }
  return TRUE;
}

HRESULT AfxDllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  COleObjectFactory* factory = COleObjectFactory::Find(clsid);
  if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  // The class object is the listed factory itself, not a new object.
  return factory->QueryInterface(iid, out);
}

HRESULT AfxDllCanUnloadNow() {
  // S_FALSE is also a success code, so a caller must compare with S_OK instead of testing
  // SUCCEEDED.
  return AfxOleLockCount() == 0 ? S_OK : S_FALSE;
}

}  // namespace quenlo
