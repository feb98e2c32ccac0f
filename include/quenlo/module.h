// The control as a component: the module libquenlo.so, its registration in a registry folder,
// and the control made by its ProgID as a host that knows it only by name makes it (the module
// the registry names is loaded, its class factory creates the control, and the host talks to
// it through its dispatch interface alone; nothing of the control is linked into the host).
//
//   quenlo::RegisterModule(quenlo::ModuleNearProgram(), quenlo::DefaultRegistryFolder());
//   auto control = quenlo::Component::Create(quenlo::DefaultRegistryFolder());
//   control->Set(control->DispatchId("BaudRate"), 230400);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quenlo/quenlo.h"

namespace quenlo {

// The ProgID of the control's class.
inline constexpr const char* kControlProgId = "Quenlo.QuenloCtrl.1";

// The registry folder a program uses unless told otherwise: $XDG_DATA_HOME/quenlo/registry,
// else $HOME/.local/share/quenlo/registry; empty when neither variable is set.
std::string DefaultRegistryFolder();
// The module beside the running program: BIN/../lib*/libquenlo.so for an installed program,
// the build tree's for one in the build tree. Its absolute path, or empty when none is there.
std::string ModuleNearProgram();

// Whether the registry in folder holds any key the module's registration writes (a folder that
// does not exist holds none). Error (Kind::System) with the system's error number when the
// registry cannot be read: EINVAL for a damaged registry file, whose text names the line.
bool IsModuleRegistered(const std::string& folder);
// What a registration tool does: loads the module at module_path (an absolute path), points it
// at the registry folder and runs its registration entry (or the unregistration entry). Error
// (Kind::Other) with the entry's result as status(): 0x80040200 when the type library step
// failed, 0x80040201 when a class step did, 0x800401F8 when the module cannot be loaded,
// 0x800401F9 when it has no registration entry; what failed as the text.
void RegisterModule(const std::string& module_path, const std::string& folder);
void UnregisterModule(const std::string& module_path, const std::string& folder);

// A control made from the module the registry names for a ProgID. It keeps the module loaded.
// Its members run on the thread that calls them.
class Component {
 public:
  // Looks progid up in the registry in folder and creates the control through the class
  // factory of the module registered for its class. Error: Kind::System with the system's
  // error number when the registry cannot be read; Kind::Other with the failure's status when
  // the ProgID is not registered (0x80040154) or the module cannot be loaded or creates nothing.
  static std::unique_ptr<Component> Create(const std::string& folder,
                                           const std::string& progid = kControlProgId);
  ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // The class the ProgID names, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::string ClassId() const;
  // The module the control came from.
  std::string ModulePath() const;

  // The dispatch interface: a member's DISPID by its name (without regard to case), and a
  // property by its DISPID. Failures throw Error as Adapter's Get and Set do.
  int32_t DispatchId(std::string_view name) const;
  Value Get(int32_t dispid);
  void Set(int32_t dispid, const Value& value);

  // The host's side: the name a host shows for the class, its OLEMISC status bits and how
  // many property pages it has.
  std::string UserTypeName() const;
  uint32_t MiscStatus() const;
  uint32_t PropertyPageCount() const;
  // The settings as a host keeps them in its document, in the form of a settings file.
  std::string SavedSettings() const;

 private:
  struct Impl;
  explicit Component(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
