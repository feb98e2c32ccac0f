// The registry's file on Windows: the tree in "classes.reg" in a folder of its own, with a
// LockFileEx lock on the folder's ".lock" for writers and readers, as flock is on the other
// systems, and the folder under the user's local application data. (The module's registration
// for the system's own hosts goes to the system's registry instead.)
#include <cstdlib>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace quenlo {

namespace {

constexpr const char* kFileName = "classes.reg";
constexpr const char* kLockName = ".lock";

HANDLE LockHandle(intptr_t lock) {
  return reinterpret_cast<HANDLE>(lock);
}

}  // namespace

const char* TypeLibPlatformKey() {
  return "win64";
}

FileRegistry::~FileRegistry() {
  if (lock_ >= 0) CloseHandle(LockHandle(lock_));
}

std::unique_ptr<FileRegistry> FileRegistry::Open(const std::string& root, Access access,
                                                 FileResult* error) {
  auto fail = [&](ErrorCode code, const std::string& what) -> std::unique_ptr<FileRegistry> {
    if (error != nullptr) *error = FileResult{code, what + ": " + ErrorText(code)};
    return nullptr;
  };
  if (root.empty()) return fail(ERROR_INVALID_PARAMETER, "no registry folder given");
  const bool writing = access == Access::Write;
  if (writing) {
    // Every missing folder on the way; a drive or share prefix is not created.
    for (size_t pos = 1; pos <= root.size(); ++pos) {
      if (pos != root.size() && root[pos] != '/' && root[pos] != '\\') continue;
      const std::string part = root.substr(0, pos);
      if (part.size() <= 3 && part.find(':') != std::string::npos) continue;
      if (!CreateDirectoryW(Wide(part).c_str(), nullptr) &&
          GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) {
        return fail(GetLastError(), "cannot create " + part);
      }
    }
  }
  const std::string lock_path = root + "\\" + kLockName;
  HANDLE lock =
      CreateFileW(Wide(lock_path).c_str(), writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  writing ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    if (!(missing && !writing)) return fail(code, "cannot open " + lock_path);
  } else {
    OVERLAPPED whole{};
    if (!LockFileEx(lock, writing ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &whole)) {
      const DWORD code = GetLastError();
      CloseHandle(lock);
      return fail(code, "cannot lock " + lock_path);
    }
  }
  const intptr_t held = lock == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(lock);
  std::unique_ptr<FileRegistry> registry(new FileRegistry(root, held));
  const std::string path = root + "\\" + kFileName;
  std::string text;
  const FileResult read = ReadWholeFile(path, text, 16 << 20);
  if (!read.ok() && read.error != ERROR_FILE_NOT_FOUND && read.error != ERROR_PATH_NOT_FOUND) {
    return fail(read.error, "cannot read " + path);
  }
  if (const std::string why = registry->Parse(text); !why.empty()) {
    return fail(ERROR_INVALID_DATA, path + ": " + why);
  }
  // A reader has its snapshot; holding the lock on would only block writers.
  if (!writing && registry->lock_ >= 0) {
    CloseHandle(LockHandle(registry->lock_));
    registry->lock_ = -1;
  }
  return registry;
}

ErrorCode FileRegistry::Commit() {
  if (lock_ < 0) {
    last_error_ = "the registry was opened for reading";
    return ERROR_ACCESS_DENIED;
  }
  const FileResult written = WriteFileAtomically(root_ + "\\" + kFileName, Serialize());
  last_error_ = written.what;
  return written.error;
}

std::string DefaultRegistryRoot() {
  if (const char* data = std::getenv("LOCALAPPDATA"); data != nullptr && data[0] != '\0') {
    return std::string(data) + "\\quenlo\\registry";
  }
  return "";
}

}  // namespace quenlo
