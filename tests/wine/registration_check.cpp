// What regsvr32 leaves in the system's registry, read back through the system's own functions
// (tests/wine/build_check.sh runs it around `regsvr32 Quenlo.ocx` and `regsvr32 /u`):
//
//   registration_check registered MODULE
//     the control's ProgID resolves to its CLSID (CLSIDFromProgID); both classes are there with
//     their type names (strings 1 and 2 of the module), InprocServer32 naming MODULE with
//     apartment threading, the control's ProgID, Control, MiscStatus 0x20191, toolbox bitmap 1,
//     type library and version, the page without a ProgID; the type library under 1.0\0\win64
//     naming MODULE, loadable by LoadRegTypeLib; both interfaces with the automation proxy;
//     CoCreateInstance makes a control through the registry
//   registration_check unregistered MODULE
//     none of those keys is there, the ProgID and the type library resolve no more, and
//     DllUnregisterServer of what is not registered fails with 0x80040200 and writes nothing
//
// One line per failure, then a summary; the exit code is the number of failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registration_ids.h"
#include "system_guid.h"

#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <oleauto.h>

namespace {

int g_failures = 0;
int g_checks = 0;

void Check(bool ok, const std::wstring& what) {
  ++g_checks;
  if (!ok) {
    ++g_failures;
    std::printf("FAIL: %ls\n", what.c_str());
  }
}

std::wstring Text(const ::GUID& g) {
  wchar_t buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

std::wstring Wide(const char* s) {
  return std::wstring(s, s + std::strlen(s));
}

bool KeyExists(const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(h);
  return true;
}

// A string value, or "<missing>".
std::wstring Value(const std::wstring& key, const wchar_t* name = nullptr) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buf;
}

void ValueIs(const std::wstring& key, const wchar_t* name, const std::wstring& want) {
  const std::wstring got = Value(key, name);
  Check(got == want, L"HKCR\\" + key + L" " + (name != nullptr ? name : L"(default)") +
                         L": got \"" + got + L"\", want \"" + want + L"\"");
}

// Paths compare as the system's do, without regard to case.
void PathIs(const std::wstring& key, const wchar_t* name, const std::wstring& want) {
  const std::wstring got = Value(key, name);
  Check(lstrcmpiW(got.c_str(), want.c_str()) == 0,
        L"HKCR\\" + key + L" " + (name != nullptr ? name : L"(default)") + L": got \"" + got +
            L"\", want \"" + want + L"\"");
}

std::wstring ModuleString(HMODULE module, UINT id) {
  const wchar_t* text = nullptr;
  const int n = LoadStringW(module, id, reinterpret_cast<wchar_t*>(&text), 0);
  return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : L"<no string>";
}

const quenlo::test::ModuleIdentities kIds = quenlo::test::TheModuleIdentities();

struct Keys {
  std::wstring control = L"CLSID\\" + Text(ToGuid(kIds.control));
  std::wstring page = L"CLSID\\" + Text(ToGuid(kIds.page));
  std::wstring progid = Wide(kIds.progid);
  std::wstring page_progid = Wide(kIds.page_progid);
  std::wstring typelib = L"TypeLib\\" + Text(ToGuid(kIds.libid));
  std::vector<std::wstring> interfaces;
};

Keys TheKeys() {
  Keys k;
  for (const quenlo::GUID& iid : kIds.interfaces) {
    k.interfaces.push_back(L"Interface\\" + Text(ToGuid(iid)));
  }
  return k;
}

void CheckRegistered(const std::wstring& module_path, HMODULE module) {
  const Keys k = TheKeys();
  const std::wstring control_clsid = Text(ToGuid(kIds.control));
  const std::wstring libid = Text(ToGuid(kIds.libid));
  const std::wstring control_name = ModuleString(module, kIds.control_name_id);
  const std::wstring page_name = ModuleString(module, kIds.page_name_id);

  ::CLSID found{};
  Check(CLSIDFromProgID(k.progid.c_str(), &found) == S_OK && Text(found) == control_clsid,
        L"CLSIDFromProgID(" + k.progid + L") gives " + control_clsid);
  ValueIs(k.progid, nullptr, control_name);
  ValueIs(k.progid + L"\\CLSID", nullptr, control_clsid);

  ValueIs(k.control, nullptr, control_name);
  PathIs(k.control + L"\\InprocServer32", nullptr, module_path);
  ValueIs(k.control + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  ValueIs(k.control + L"\\ProgID", nullptr, k.progid);
  Check(KeyExists(k.control + L"\\Control"), L"HKCR\\" + k.control + L"\\Control exists");
  ValueIs(k.control + L"\\MiscStatus\\1", nullptr, std::to_wstring(kIds.misc_status));
  PathIs(k.control + L"\\ToolboxBitmap32", nullptr, module_path + L", 1");
  ValueIs(k.control + L"\\TypeLib", nullptr, libid);
  ValueIs(k.control + L"\\Version", nullptr, L"1.0");

  ValueIs(k.page, nullptr, page_name);
  PathIs(k.page + L"\\InprocServer32", nullptr, module_path);
  ValueIs(k.page + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  Check(!KeyExists(k.page + L"\\ProgID"), L"the property page has no ProgID key");
  Check(!KeyExists(k.page_progid), L"the property page's ProgID is not registered");

  PathIs(k.typelib + L"\\1.0\\0\\win64", nullptr, module_path);
  ValueIs(k.typelib + L"\\1.0\\FLAGS", nullptr, L"2");
  for (const std::wstring& key : k.interfaces) {
    ValueIs(key + L"\\TypeLib", nullptr, libid);
    ValueIs(key + L"\\TypeLib", L"Version", L"1.0");
    ValueIs(key + L"\\ProxyStubClsid32", nullptr, L"{00020420-0000-0000-C000-000000000046}");
  }

  // The system's own readers of those keys.
  ITypeLib* lib = nullptr;
  const HRESULT loaded = LoadRegTypeLib(ToGuid(kIds.libid), 1, 0, 0, &lib);
  Check(loaded == S_OK, L"LoadRegTypeLib of the registered library");
  if (lib != nullptr) {
    TLIBATTR* attr = nullptr;
    if (lib->GetLibAttr(&attr) == S_OK) {
      Check(Text(attr->guid) == libid && attr->wMajorVerNum == 1 && attr->wMinorVerNum == 0 &&
                attr->syskind == SYS_WIN64,
            L"the loaded library is QuenloLib 1.0 for win64");
      lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
  }
  IUnknown* object = nullptr;
  Check(CoCreateInstance(ToGuid(kIds.control), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                         reinterpret_cast<void**>(&object)) == S_OK,
        L"CoCreateInstance of the control through the registry");
  if (object != nullptr) object->Release();
}

void CheckUnregistered(HMODULE module) {
  const Keys k = TheKeys();
  std::vector<std::wstring> keys = {k.control, k.page, k.progid, k.page_progid, k.typelib};
  keys.insert(keys.end(), k.interfaces.begin(), k.interfaces.end());
  for (const std::wstring& key : keys) Check(!KeyExists(key), L"HKCR\\" + key + L" is gone");
  ::CLSID found{};
  Check(CLSIDFromProgID(k.progid.c_str(), &found) != S_OK, L"the ProgID resolves no more");
  ITypeLib* lib = nullptr;
  Check(LoadRegTypeLib(ToGuid(kIds.libid), 1, 0, 0, &lib) != S_OK,
        L"the type library is not found any more");
  if (lib != nullptr) lib->Release();

  using Entry = HRESULT(__stdcall*)();
  const auto unregister = reinterpret_cast<Entry>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllUnregisterServer")));
  Check(unregister != nullptr, L"the module exports DllUnregisterServer");
  if (unregister == nullptr) return;
  const HRESULT again = unregister();
  Check(again == static_cast<HRESULT>(0x80040200),
        L"DllUnregisterServer of what is not registered: got 0x" + std::to_wstring(again) +
            L", want SELFREG_E_TYPELIB");
  for (const std::wstring& key : keys) {
    Check(!KeyExists(key), L"HKCR\\" + key + L" is not made by unregistering again");
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc >= 2 ? argv[1] : L"";
  if (argc != 3 || (mode != L"registered" && mode != L"unregistered")) {
    std::printf("usage: registration_check registered|unregistered MODULE\n");
    return 2;
  }
  wchar_t full[MAX_PATH];
  if (GetFullPathNameW(argv[2], MAX_PATH, full, nullptr) == 0) {
    std::printf("FAIL: no full path for %ls\n", argv[2]);
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const HMODULE module = LoadLibraryW(full);
  Check(module != nullptr, std::wstring(L"LoadLibrary ") + full);
  if (module != nullptr) {
    if (mode == L"registered") {
      CheckRegistered(full, module);
    } else {
      CheckUnregistered(module);
    }
  }
  CoUninitialize();
  std::printf("%ls: %ls, %d checks, %d failed\n", full, mode.c_str(), g_checks, g_failures);
  return g_failures;
}
