// The module object, the two class factories, the control's identity and the entry points.
#include "com/module.h"

#include <errno.h>

#include <atomic>
#include <memory>

#include "com/control_object.h"
#include "com/prop_page.h"
#include "com/resources.h"
#include "control/quenlo_ctrl.h"
#include "framework/guid.h"
#include "framework/olefactory.h"

namespace quenlo {

namespace {

// The miscellaneous status: set the client site first (0x20000), activate when visible
// (0x100), inside-out (0x80), no linking inside (0x10), recompose on resize (0x1).
constexpr uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;
constexpr uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
constexpr uint32_t OLEMISC_INSIDEOUT = 0x80;
constexpr uint32_t OLEMISC_CANTLINKINSIDE = 0x10;
constexpr uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
static_assert((OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
               OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE) == QUENLO_MISC_STATUS);

// The module object: its start and end do only what the framework's do, which here is to
// make its resources known.
class CQuenloApp {
 public:
  CQuenloApp() { InitInstance(); }
  ~CQuenloApp() { ExitInstance(); }
  CQuenloApp(const CQuenloApp&) = delete;
  CQuenloApp& operator=(const CQuenloApp&) = delete;
  bool InitInstance() {
    AfxSetResources(&ModuleResources());
    return true;
  }
  int ExitInstance() {
    AfxSetResources(nullptr);
    return 0;
  }
};

IUnknown* CreateControl() {
  return NewControlObject(std::make_unique<CQuenloCtrl>());
}

IUnknown* CreatePropPage() {
  return NewPropertyPageObject();
}

// The type library once loaded from the registry, as the framework's cache keeps it.
std::atomic<const TypeLibrary*> g_typelib_cache{nullptr};

// The registered library's module for lcid, trying the locale, then the neutral one.
bool TypeLibRegistered(const Registry& registry, LCID lcid) {
  const std::string key = TypeLibKey(LIBID_QuenloLib, TYPELIB_MAJOR, TYPELIB_MINOR);
  for (const LCID l : {lcid, LCID{0}}) {
    if (registry.GetString(key + "\\" + std::to_string(l) + "\\" + TypeLibPlatformKey())) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Factories.

class CQuenloCtrl::CQuenloCtrlFactory : public COleObjectFactory {
 public:
  CQuenloCtrlFactory()
      : COleObjectFactory(CLSID_QuenloCtrl, CreateControl, FALSE, PROGID_QUENLO_CTRL) {}
  BOOL UpdateRegistry(BOOL bRegister) override {
    if (bRegister) {
      return AfxOleRegisterControlClass(AfxGetModulePath(), CLSID_QuenloCtrl, PROGID_QUENLO_CTRL,
                                        IDS_QUENLO, IDB_QUENLO, afxRegApartmentThreading,
                                        QUENLO_MISC_STATUS, LIBID_QuenloLib, TYPELIB_MAJOR,
                                        TYPELIB_MINOR);
    }
    return AfxOleUnregisterClass(CLSID_QuenloCtrl, PROGID_QUENLO_CTRL);
  }
};

class CQuenloPropPage::CQuenloPropPageFactory : public COleObjectFactory {
 public:
  CQuenloPropPageFactory()
      : COleObjectFactory(CLSID_QuenloPropPage, CreatePropPage, FALSE, PROGID_QUENLO_PPG) {}
  // The page's ProgID is given to neither its registration nor its unregistration.
  BOOL UpdateRegistry(BOOL bRegister) override {
    if (bRegister) {
      return AfxOleRegisterPropertyPageClass(AfxGetModulePath(), CLSID_QuenloPropPage,
                                             IDS_QUENLO_PPG);
    }
    return AfxOleUnregisterClass(CLSID_QuenloPropPage, nullptr);
  }
};

namespace {

// Built in this order when the module loads, destroyed in reverse when it unloads.
CQuenloApp theApp;
CQuenloCtrl::CQuenloCtrlFactory theControlFactory;
CQuenloPropPage::CQuenloPropPageFactory thePageFactory;

}  // namespace

// ---- The control's identity.

HRESULT CQuenloCtrl::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_QuenloCtrl;
  return S_OK;
}

uint32_t CQuenloCtrl::GetMiscStatus() {
  return QUENLO_MISC_STATUS;
}

UINT CQuenloCtrl::GetUserTypeNameID() {
  return IDS_QUENLO;
}

std::vector<CLSID> CQuenloCtrl::GetPropPageIDs() {
  return {CLSID_QuenloPropPage};
}

uint32_t CQuenloCtrl::GetTypeInfoCount() {
  return 1;
}

HRESULT CQuenloCtrl::GetTypeLib(LCID lcid, const TypeLibrary** lib) {
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  const std::unique_ptr<Registry> registry =
      OpenClassesRegistry(AfxGetRegistryRoot(), FileRegistry::Access::Read);
  if (!registry || !TypeLibRegistered(*registry, lcid)) return TYPE_E_LIBNOTREGISTERED;
  *lib = &QuenloTypeLibrary();
  g_typelib_cache.store(*lib);
  return S_OK;
}

const TypeLibrary* CQuenloCtrl::GetTypeLibCache() {
  return g_typelib_cache.load();
}

// ---- Registration.

HRESULT RegisterServer(Registry& registry) {
  ScopedModuleRegistry scope(registry);
  if (!AfxOleRegisterTypeLib(AfxGetModulePath(), QuenloTypeLibrary()) || registry.Commit() != 0) {
    return SELFREG_E_TYPELIB;
  }
  if (!COleObjectFactory::UpdateRegistryAll(TRUE) || registry.Commit() != 0) {
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

bool ModuleRegistered(const Registry& registry) {
  const std::string keys[] = {
      "TypeLib\\" + GuidToString(LIBID_QuenloLib),
      ClassKey(CLSID_QuenloCtrl),
      ClassKey(CLSID_QuenloPropPage),
      PROGID_QUENLO_CTRL,
      "Interface\\" + GuidToString(DIID__DQuenlo),
      "Interface\\" + GuidToString(DIID__DQuenloEvents),
  };
  for (const std::string& key : keys) {
    if (registry.KeyExists(key)) return true;
  }
  return false;
}

HRESULT UnregisterServer(Registry& registry) {
  ScopedModuleRegistry scope(registry);
  if (!AfxOleUnregisterTypeLib(QuenloTypeLibrary(), TYPELIB_MAJOR, TYPELIB_MINOR, 0) ||
      registry.Commit() != 0) {
    return SELFREG_E_TYPELIB;
  }
  if (!COleObjectFactory::UpdateRegistryAll(FALSE) || registry.Commit() != 0) {
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // namespace quenlo

using namespace quenlo;

namespace {

// A registry that cannot be opened fails the first step, the type library's.
HRESULT WithModuleRegistry(HRESULT (*step)(Registry&)) {
  const std::unique_ptr<Registry> registry =
      OpenClassesRegistry(AfxGetRegistryRoot(), FileRegistry::Access::Write);
  if (!registry) return SELFREG_E_TYPELIB;
  return step(*registry);
}

// Removing what was never registered fails the type library step without opening the registry
// for writing, which would make its folder and lock file.
HRESULT WithRegisteredModule() {
  const std::unique_ptr<Registry> snapshot =
      OpenClassesRegistry(AfxGetRegistryRoot(), FileRegistry::Access::Read);
  if (!snapshot || !ModuleRegistered(*snapshot)) return SELFREG_E_TYPELIB;
  return WithModuleRegistry(UnregisterServer);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return WithModuleRegistry(RegisterServer);
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return WithRegisteredModule();
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID* clsid, const IID* iid,
                                                                 void** out) {
  if (clsid == nullptr || iid == nullptr) return E_POINTER;
  return AfxDllGetClassObject(*clsid, *iid, out);
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return AfxDllCanUnloadNow();
}

__attribute__((visibility("default"))) int QuenloSetRegistryRoot(const char* folder) {
  if (folder == nullptr || folder[0] != '/') return EINVAL;
  AfxSetRegistryRoot(folder);
  return 0;
}

}  // extern "C"
