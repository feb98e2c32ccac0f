// The module: its identities, its type library, its two classes and their factories, and the
// registration steps behind the entry points (libquenlo.so exports those with C linkage):
//
//   DllRegisterServer    type library, then every factory's classes; 0, or 0x80040200 when the
//                        type library step fails (then nothing else is done), or 0x80040201
//                        when a class step fails (the type library stays registered)
//   DllUnregisterServer  the same steps, removing
//   DllGetClassObject    the factory of a class ID
//   DllCanUnloadNow      0 when no object or lock keeps the module
//
// and, beside them, QuenloSetRegistryRoot(const char* folder), which chooses the registry
// folder that the two registration entry points and GetTypeLib use (the default otherwise).
#pragma once

#include <string>

#include "control/type_library.h"
#include "framework/com.h"
#include "framework/typelib.h"
#include "idl/quenlo_idl.h"
#include "platform/registry.h"

namespace quenlo {

// The identities of the library and the classes, fixed once: the type library's from
// quenlo.idl (the interfaces' are in control/type_library.h); the property page is not in the
// type library.
constexpr GUID LIBID_QuenloLib = idl::LIBID_QuenloLib;
constexpr CLSID CLSID_QuenloCtrl = idl::CLSID_QuenloControl;
constexpr CLSID CLSID_QuenloPropPage{
    0x5DE7D15E, 0x0A64, 0x4997, {0xAD, 0x1E, 0xEA, 0xE9, 0x4E, 0x7B, 0xE3, 0xBB}};

constexpr const char* PROGID_QUENLO_CTRL = "Quenlo.QuenloCtrl.1";
constexpr const char* PROGID_QUENLO_PPG = "Quenlo.QuenloPropPage.1";
constexpr uint16_t TYPELIB_MAJOR = idl::LIBRARY_MAJOR;
constexpr uint16_t TYPELIB_MINOR = idl::LIBRARY_MINOR;
constexpr uint32_t QUENLO_MISC_STATUS = 0x20191;  // see module.cpp for its flags
constexpr LCID TYPELIB_LCID = idl::LIBRARY_LCID;

// The registration steps against a registry, each committed when it is done.
HRESULT RegisterServer(Registry& registry);
HRESULT UnregisterServer(Registry& registry);
// Whether registry holds any key that registration writes (the type library, the two classes,
// the control's ProgID, the interfaces).
bool ModuleRegistered(const Registry& registry);

}  // namespace quenlo

extern "C" {
quenlo::HRESULT DllRegisterServer();
quenlo::HRESULT DllUnregisterServer();
quenlo::HRESULT DllGetClassObject(const quenlo::CLSID* clsid, const quenlo::IID* iid, void** out);
quenlo::HRESULT DllCanUnloadNow();
// 0, or EINVAL for a null or relative folder.
int QuenloSetRegistryRoot(const char* folder);
}
