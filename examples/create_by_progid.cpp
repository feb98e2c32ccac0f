// A host that knows the control only by its ProgID: it looks the name up in the registry,
// loads the module registered for the class with dlopen, asks the module's DllGetClassObject
// for the class factory, creates the control and talks to it through its dispatch interface.
// No code of the control is linked into this program.
//
//   example_create_by_progid [--root DIR] [--register MODULE] [--unregister]
//
// --root chooses the registry folder (default: the user's, under ~/.local/share/quenlo);
// --register first registers MODULE there, as a registration tool does; --unregister removes
// the registration at the end.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/com_host.h"
#include "framework/olecontrol_object.h"
#include "framework/settings_file.h"
#include "framework/variant.h"
#include "platform/registry.h"

using namespace quenlo;

namespace {

constexpr const char* kProgId = "Quenlo.QuenloCtrl.1";

int Fail(const std::string& what, HRESULT hr = S_OK) {
  if (hr != S_OK) {
    std::fprintf(stderr, "example: %s (0x%08X)\n", what.c_str(), static_cast<unsigned>(hr));
  } else {
    std::fprintf(stderr, "example: %s\n", what.c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = DefaultRegistryRoot();
  std::string register_module;
  bool unregister = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--register") == 0 && i + 1 < argc) {
      // The registry keeps absolute paths only.
      char resolved[4096];
      const char* given = argv[++i];
      register_module = ::realpath(given, resolved) != nullptr ? resolved : given;
    } else if (std::strcmp(argv[i], "--unregister") == 0) {
      unregister = true;
    } else {
      std::fprintf(stderr, "usage: %s [--root DIR] [--register MODULE] [--unregister]\n", argv[0]);
      return 2;
    }
  }
  if (!register_module.empty()) {
    std::string error;
    const HRESULT hr = RunRegistrationEntry(register_module, root, false, &error);
    if (hr != S_OK) return Fail("cannot register " + register_module + ": " + error, hr);
    std::printf("registered %s in %s\n", register_module.c_str(), root.c_str());
  }

  std::string module_path;
  {
    FileResult opened;
    const std::unique_ptr<FileRegistry> registry =
        FileRegistry::Open(root, FileRegistry::Access::Read, &opened);
    if (!registry) return Fail(opened.what);
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(*registry, kProgId, &clsid);
    if (FAILED(hr)) return Fail(std::string(kProgId) + " is not registered in " + root, hr);
    std::printf("%s is %s\n", kProgId, GuidToString(clsid).c_str());

    std::shared_ptr<InprocServer> module;
    IDispatch* control = nullptr;
    std::string error;
    hr = CoCreateInstance(*registry, clsid, IID_IDispatch, reinterpret_cast<void**>(&control),
                          &module, &error);
    if (FAILED(hr)) return Fail(error, hr);
    module_path = module->Path();
    std::printf("created from %s\n", module_path.c_str());

    // A property through the dispatch interface: by name, then by DISPID.
    DISPID baud = 0;
    hr = control->GetIDOfName("BaudRate", &baud);
    if (FAILED(hr)) return Fail("no BaudRate", hr);
    Variant value = Variant::I4(230400);
    hr = control->Invoke(baud, DISPATCH_PROPERTYPUT, &value, 1, nullptr, nullptr);
    if (FAILED(hr)) return Fail("BaudRate cannot be set", hr);
    Variant read;
    hr = control->Invoke(baud, DISPATCH_PROPERTYGET, nullptr, 0, &read, nullptr);
    if (FAILED(hr)) return Fail("BaudRate cannot be read", hr);
    std::printf("BaudRate (DISPID %d) = %d\n", baud, read.lVal);

    // The host's side: identity, and the settings as the host would keep them.
    IOleControlObject* object = nullptr;
    hr = control->QueryInterface(IID_IOleControlObject, reinterpret_cast<void**>(&object));
    if (FAILED(hr)) return Fail("no control object", hr);
    std::printf("%s, misc status 0x%X, %u property page\n", object->GetUserTypeName().c_str(),
                object->GetMiscStatus(), object->GetPropPageIDs(nullptr, 0));
    PropertyBag bag;
    object->Save(&bag);
    std::fputs(FormatSettings(bag).c_str(), stdout);
    object->Release();
    control->Release();
  }

  if (unregister) {
    std::string error;
    const HRESULT hr = RunRegistrationEntry(module_path, root, true, &error);
    if (hr != S_OK) return Fail("cannot unregister " + module_path + ": " + error, hr);
    std::printf("unregistered\n");
  }
  return 0;
}
