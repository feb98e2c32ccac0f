// Shared libraries through dlopen. RTLD_LOCAL keeps each module's symbols to itself.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/shared_library.h"

namespace quenlo {

// RTLD_NOW resolves every symbol the library needs during the load, so a missing one fails here
// with a message and not at some later call. dlerror hands its message out once, so it is read
// straight away; error may be null.
std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string* error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    if (error != nullptr) *error = why != nullptr ? why : path + " cannot be loaded";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() {
  if (!keep_) ::dlclose(handle_);
}

void* SharedLibrary::Symbol(const char* name) const {
  return ::dlsym(handle_, name);
}

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string PathOfCodeAt(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  // A program's own entry is its name as started; resolve it so the registry holds a path.
  char resolved[4096];
  // When realpath fails, the name the loader holds for the file is the answer.
  if (::realpath(info.dli_fname, resolved) != nullptr) return resolved;
  return info.dli_fname;
}

const char* ModuleFileName() {
  return "libquenlo.so";
}

std::string LocateModuleNearProgram(const std::string& file_name) {
  char self[4096];
  // readlink writes no terminator, so one byte of the buffer is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  // Installed layouts are tried before the build tree. For /opt/q/bin/app, dir is /opt/q/bin and
  // the first try is /opt/q/bin/../lib/libquenlo.so, which realpath turns into
  // /opt/q/lib/libquenlo.so.
  const std::string candidates[] = {
      dir + "/../lib/" + file_name,
      dir + "/../lib64/" + file_name,
      dir + "/../lib/x86_64-linux-gnu/" + file_name,
      dir + "/../../src/com/" + file_name,
      dir + "/../src/com/" + file_name,
  };
  for (const std::string& c : candidates) {
    char resolved[4096];
    if (::access(c.c_str(), R_OK) == 0 && ::realpath(c.c_str(), resolved) != nullptr) {
      return resolved;
    }
  }
  return "";
}

}  // namespace quenlo
