// A host that knows the control only by its ProgID (quenlo/module.h): it looks the name up in
// the registry, loads the module registered for the class with dlopen, asks the module's
// DllGetClassObject for the class factory, creates the control and talks to it through its
// dispatch interface. The control it talks to is the module's, wherever the registry says the
// module is; this program makes none of its own.
//
//   example_create_by_progid [--root DIR] [--register MODULE] [--unregister]
//
// --root chooses the registry folder (default: the user's, under ~/.local/share/quenlo);
// --register first registers MODULE there, as a registration tool does; --unregister removes
// the registration at the end.
#include <quenlo/module.h>
#include <quenlo/quenlo.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

int Fail(const std::string& what, const quenlo::Error& e) {
  if (e.kind() == quenlo::Error::Kind::System) {
    std::fprintf(stderr, "example: %s%s\n", what.c_str(), e.what());
  } else {
    std::fprintf(stderr, "example: %s%s (0x%08X)\n", what.c_str(), e.what(), e.status());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = quenlo::DefaultRegistryFolder();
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
    try {
      quenlo::RegisterModule(register_module, root);
    } catch (const quenlo::Error& e) {
      return Fail("cannot register " + register_module + ": ", e);
    }
    std::printf("registered %s in %s\n", register_module.c_str(), root.c_str());
  }

  std::string module_path;
  try {
    const std::unique_ptr<quenlo::Component> control = quenlo::Component::Create(root);
    std::printf("%s is %s\n", quenlo::kControlProgId, control->ClassId().c_str());
    module_path = control->ModulePath();
    std::printf("created from %s\n", module_path.c_str());

    // A property through the dispatch interface: by name, then by DISPID.
    const int32_t baud = control->DispatchId("BaudRate");
    control->Set(baud, 230400);
    const quenlo::Value read = control->Get(baud);
    std::printf("BaudRate (DISPID %d) = %lld\n", baud, static_cast<long long>(read.as<int64_t>()));

    // The host's side: identity, and the settings as the host would keep them.
    std::printf("%s, misc status 0x%X, %u property page\n", control->UserTypeName().c_str(),
                control->MiscStatus(), control->PropertyPageCount());
    std::fputs(control->SavedSettings().c_str(), stdout);
  } catch (const quenlo::Error& e) {
    return Fail("", e);
  }

  if (unregister) {
    try {
      quenlo::UnregisterModule(module_path, root);
    } catch (const quenlo::Error& e) {
      return Fail("cannot unregister " + module_path + ": ", e);
    }
    std::printf("unregistered\n");
  }
  return 0;
}
