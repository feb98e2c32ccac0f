// Shared libraries: loading one (a component's module) and finding its entry points by name,
// and where the code of this process lies on the disk. A library that a module's objects still
// use must stay loaded, so unloading is the holder's choice (KeepLoaded).
#pragma once

#include <memory>
#include <string>

namespace quenlo {

class SharedLibrary {
 public:
  // Loads the library at path, which must be absolute (IsAbsolutePath), with its symbols kept
  // to itself, so that two modules (or a module and the host) that carry the same code never
  // bind to each other's. Null when it cannot be loaded, with the loader's reason in error.
  static std::unique_ptr<SharedLibrary> Load(const std::string& path, std::string* error);
  // Unloads the library, unless KeepLoaded was called.
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // An exported function or object by name, or null.
  void* Symbol(const char* name) const;
  // Leaves the library loaded when this object goes: code of it is still in use.
  void KeepLoaded() { keep_ = true; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
  bool keep_ = false;
};

// Whether path names a file without depending on a search path or the current folder.
bool IsAbsolutePath(const std::string& path);

// The folder part of a file's path ("/usr/lib" of "/usr/lib/libquenlo.so"), "." when it has none.
std::string FolderOfPath(const std::string& path);

// The file holding the code at address (a module, or the program itself), with links resolved;
// "" when the system cannot say.
std::string PathOfCodeAt(const void* address);

// The file name of this project's module on this system ("libquenlo.so").
const char* ModuleFileName();

// Where the project's module is for a program of this project: beside an installed program
// (BIN/../lib*/libquenlo.so) or in the build tree it came from (BUILD/src/com/libquenlo.so for
// BUILD/tools/quenlo/quenlo or BUILD/examples/...). The absolute path, or "" when none is there.
std::string LocateModuleNearProgram(const std::string& file_name = ModuleFileName());

}  // namespace quenlo
