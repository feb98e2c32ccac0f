// Modules through LoadLibraryEx. A module's imports are resolved in its own folder first
// (LOAD_WITH_ALTERED_SEARCH_PATH), and its exports are its own: Windows has no shared symbol
// namespace between modules to keep them out of.
#include "platform/errors.h"
#include "platform/shared_library.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace quenlo {

namespace {

// The file of a loaded module, UTF-8; empty when the system cannot say.
std::string FileOfModule(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A name that does not fit is cut and the full buffer size returned, so only n below the size
    // means a whole path. The buffer doubles from 260 up to 33280, the first size past the 32768
    // limit, and is tried there once more before giving up. A null module means the program
    // itself.
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      return Utf8(path);
    }
    if (path.size() >= 32768) return "";
    path.resize(path.size() * 2);
  }
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FullPath(const std::string& path) {
  const std::wstring wide = Wide(path);
  // With no buffer the call returns the size needed including the terminator; the second call
  // returns the length without it. For C:\a\b that is n = 7, then m = 6. An m of n or more means
  // the path has outgrown the buffer in between, and the path is then returned as given.
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (m == 0 || m >= n) return path;
  full.resize(m);
  return Utf8(full);
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::string& path, std::string* error) {
  // The altered search order is defined only for an absolute path, which the caller has to ensure.
  HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    if (error != nullptr) *error = path + ": " + ErrorText(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(reinterpret_cast<void*>(module)));
}

SharedLibrary::~SharedLibrary() {
  if (!keep_) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* SharedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

bool IsAbsolutePath(const std::string& path) {
  // C:\x passes; C:x, which hangs on the drive's current folder, and \x, which hangs on the
  // current drive, do not.
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  const bool share = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
                     (path[1] == '\\' || path[1] == '/');
  return drive || share;
}

std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string PathOfCodeAt(const void* address) {
  HMODULE module = nullptr;
  // FROM_ADDRESS makes the second argument an address inside the module and not a name, hence the
  // cast. UNCHANGED_REFCOUNT takes no reference, so there is none to release.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return "";
  }
  return FileOfModule(module);
}

const char* ModuleFileName() {
  return "Quenlo.ocx";
}

std::string LocateModuleNearProgram(const std::string& file_name) {
  const std::string program = FileOfModule(nullptr);
  if (program.empty()) return "";
  const std::string dir = FolderOfPath(program);
  // The program's own folder comes first, then an installed lib folder, then the build tree at two
  // depths.
  const std::string candidates[] = {
      dir + "\\" + file_name,
      dir + "\\..\\lib\\" + file_name,
      dir + "\\..\\src\\com\\win32\\" + file_name,
      dir + "\\..\\..\\src\\com\\win32\\" + file_name,
  };
  for (const std::string& c : candidates) {
    // FullPath folds the dots away: C:\App\bin\..\lib\Quenlo.ocx becomes C:\App\lib\Quenlo.ocx.
    if (IsFile(c)) return FullPath(c);
  }
  return "";
}

}  // namespace quenlo
