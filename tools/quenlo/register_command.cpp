// `quenlo register`: what a registration tool does for the module beside this program.
#include <errno.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "cli.h"
#include "persist_commands.h"
#include "quenlo/module.h"
#include "quenlo/quenlo.h"

namespace quenlo::cli {

namespace {

// The codes and outcomes told here are those RunRegister produces, so the two have to change
// together. The blank line at the end sets off the footer that AddRegisterCommand appends.
const char* const kRegisterNotes =
    "Hosts find the control's classes through the registry. register finds libquenlo.so\n"
    "beside the command (../lib of an installed program, or the build tree) and runs its\n"
    "registration entry point against $XDG_DATA_HOME/quenlo/registry (else\n"
    "~/.local/share/quenlo/registry), or the folder given with --root; --unregister removes\n"
    "the entries again.\n\n"
    "A failure is one line with its code and what to do: 0x80040200 when the type library\n"
    "could not be registered (nothing else was done), 0x80040201 when a class could not be\n"
    "(the type library stays registered); both mostly mean a registry folder that cannot be\n"
    "written. A relative --root is a usage error, exit 2. Unregistering a module that is not\n"
    "registered (never, or already) changes and creates nothing, says nothing to unregister:\n"
    "... is not registered in ROOT and exits 0, so that an uninstall script may run it\n"
    "unconditionally. A damaged classes.reg is named with its line (the registry file is\n"
    "damaged: ROOT/classes.reg: line 2: a number is dword: and eight hexadecimal digits),\n"
    "exit 1, and left for the user to fix; a key may be at most 512 names deep.\n\n"
    "Examples:\n"
    "  $ quenlo register --root /tmp/registry\n"
    "  registered /usr/local/lib/libquenlo.so in /tmp/registry\n"
    "  $ quenlo register --unregister --root /tmp/registry\n"
    "  unregistered /usr/local/lib/libquenlo.so in /tmp/registry\n\n";

}  // namespace

// The options are bound to the fields of c.reg and filled in when app parses, so c has to outlive
// the parse. root is an optional so that RunRegister can tell a missing --root from a given one
// and take the default folder.
void AddRegisterCommand(CLI::App& app, PersistCommands& c, const std::string& footer) {
  c.register_cmd = app.add_subcommand(
      "register", "register the module libquenlo.so, so that hosts find its classes");
  c.register_cmd->footer(kRegisterNotes + footer);
  c.register_cmd->add_flag("--unregister", c.reg.unregister, "remove the registration instead");
  c.register_cmd->add_option("--root", c.reg.root,
                             "the registry folder, an absolute path (default: "
                             "$XDG_DATA_HOME/quenlo/registry or "
                             "~/.local/share/quenlo/registry)");
}

// Goes from checks that change nothing to the one step that does: find the module, settle the
// folder, look at the registry, then register or unregister. A folder that cannot be used returns
// kExitUsage, other failures kExitFailure.
int RunRegister(const RegisterOptions& options) {
  const char* const verb = options.unregister ? "unregister" : "register";
  const std::string module = ModuleNearProgram();
  if (module.empty()) {
    std::fprintf(stderr,
                 "quenlo register: libquenlo.so is not beside this program (in ../lib or the "
                 "build tree): install the library with the command\n");
    return kExitFailure;
  }
  const std::string root = options.root.value_or(DefaultRegistryFolder());
  // Has to precede the test for a leading slash, since front() on an empty string is undefined.
  if (root.empty()) {
    std::fprintf(stderr,
                 "quenlo register: no registry folder: neither XDG_DATA_HOME nor HOME is set; "
                 "give one with --root DIR\n");
    return kExitUsage;
  }
  if (root.front() != '/') {
    std::fprintf(stderr,
                 "quenlo register: the registry folder %s is not an absolute path: give --root "
                 "as /path/to/folder\n",
                 root.c_str());
    return kExitUsage;
  }
  // Read first, creating nothing: a damaged file is named with its line, and removing a
  // registration that is not there is no failure (the end is the same: nothing registered).
  // A registry that cannot be read otherwise is left to the entry, which says why.
  std::optional<bool> registered;
  try {
    registered = IsModuleRegistered(root);
  } catch (const Error& e) {
    // Only EINVAL ends the command here. After another error registered stays empty and the run
    // goes on to the try below.
    if (e.code() == EINVAL) {
      std::string why = e.what();
      // The system's text for EINVAL would add nothing after "is damaged", so a message ending in
      // ": Invalid argument" loses that ending. The size test keeps a message that consists of the
      // suffix alone from being cut to nothing.
      const std::string suffix = ": " + std::generic_category().message(EINVAL);
      if (why.size() > suffix.size() && why.ends_with(suffix)) {
        why.resize(why.size() - suffix.size());
      }
      std::fprintf(stderr,
                   "quenlo register: cannot %s %s: the registry file is damaged: %s (fix that "
                   "line, or move the file away; it holds every registration in %s)\n",
                   verb, module.c_str(), why.c_str(), root.c_str());
      return kExitFailure;
    }
  }
  // Comparing the optional with false holds only when the look succeeded and found no
  // registration. Writing !registered instead would test for an empty optional, the case where the
  // registry could not be read and UnregisterModule still has to run.
  if (options.unregister && registered == false) {
    std::printf("nothing to unregister: %s is not registered in %s\n", module.c_str(),
                root.c_str());
    // printf may only fill a buffer, so a full disk or a closed output can show up first at the
    // flush; its result decides the exit code.
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  try {
    if (options.unregister) {
      UnregisterModule(module, root);
    } else {
      // Reached also when registered is true: registering a module again is not cut short.
      RegisterModule(module, root);
    }
  } catch (const Error& e) {
    // Unsigned, to match the constants below, whose top bit is set, and the %08X that prints it.
    const unsigned code = e.status();
    if (code == 0x80040200u) {
      std::fprintf(stderr,
                   "quenlo register: cannot %s the type library of %s in %s (0x%08X): check "
                   "that the folder can be written\n",
                   verb, module.c_str(), root.c_str(), code);
    } else if (code == 0x80040201u) {
      std::fprintf(stderr,
                   "quenlo register: cannot %s the classes of %s in %s (0x%08X): check that the "
                   "folder can be written, then run it again\n",
                   verb, module.c_str(), root.c_str(), code);
    } else {
      std::fprintf(stderr, "quenlo register: cannot %s %s in %s (0x%08X): %s\n", verb,
                   module.c_str(), root.c_str(), code, e.what());
    }
    return kExitFailure;
  }
  std::printf("%s %s in %s\n", options.unregister ? "unregistered" : "registered", module.c_str(),
              root.c_str());
  // A failed flush changes the exit code only; the registry change made above stays.
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace quenlo::cli
