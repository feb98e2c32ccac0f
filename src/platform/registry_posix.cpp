// The registry's file: the tree in "classes.reg" in a folder of its own, with an flock on the
// folder's ".lock" for writers and readers, and the folder a host uses unless told otherwise;
// it is the classes registry that registration writes and hosts read.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/errors.h"
#include "platform/registry.h"

namespace quenlo {

namespace {

constexpr const char* kFileName = "classes.reg";
constexpr const char* kLockName = ".lock";

}  // namespace

const char* TypeLibPlatformKey() {
  return "linux64";
}

// No classes root of the system's here: the file-backed registry in its folder is it.
std::unique_ptr<Registry> OpenClassesRegistry(const std::string& root,
                                              FileRegistry::Access access) {
  return FileRegistry::Open(root, access);
}

FileRegistry::~FileRegistry() {
  if (lock_ >= 0) ::close(static_cast<int>(lock_));
}

std::unique_ptr<FileRegistry> FileRegistry::Open(const std::string& root, Access access,
                                                 FileResult* error) {
  auto fail = [&](ErrorCode code, const std::string& what) -> std::unique_ptr<FileRegistry> {
    if (error != nullptr) *error = FileResult{code, what + ": " + ErrorText(code)};
    return nullptr;
  };
  if (root.empty()) return fail(EINVAL, "no registry folder given");
  const bool writing = access == Access::Write;
  if (writing) {
    // Every missing folder on the way, as mkdir -p does.
    for (size_t pos = 1; pos <= root.size(); ++pos) {
      if (pos != root.size() && root[pos] != '/') continue;
      const std::string part = root.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(static_cast<ErrorCode>(errno), "cannot create " + part);
      }
    }
  }
  const std::string lock_path = root + "/" + kLockName;
  int lock_fd =
      ::open(lock_path.c_str(), (writing ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
  if (lock_fd < 0 && !(errno == ENOENT && !writing)) {
    return fail(static_cast<ErrorCode>(errno), "cannot open " + lock_path);
  }
  if (lock_fd >= 0) {
    int rc = 0;
    do {
      rc = ::flock(lock_fd, writing ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const ErrorCode code = static_cast<ErrorCode>(errno);
      ::close(lock_fd);
      return fail(code, "cannot lock " + lock_path);
    }
  }
  std::unique_ptr<FileRegistry> registry(new FileRegistry(root, lock_fd));
  const std::string path = root + "/" + kFileName;
  std::string text;
  const FileResult read = ReadWholeFile(path, text, 16 << 20);
  if (!read.ok() && read.error != ENOENT) return fail(read.error, "cannot read " + path);
  if (const std::string why = registry->Parse(text); !why.empty()) {
    return fail(EINVAL, path + ": " + why);
  }
  // A reader has its snapshot; holding the lock on would only block writers, this process's
  // own included.
  if (!writing && registry->lock_ >= 0) {
    ::close(static_cast<int>(registry->lock_));
    registry->lock_ = -1;
  }
  return registry;
}

ErrorCode FileRegistry::Commit() {
  if (lock_ < 0) {
    last_error_ = "the registry was opened for reading";
    return EBADF;
  }
  const FileResult written = WriteFileAtomically(root_ + "/" + kFileName, Serialize());
  last_error_ = written.what;
  return written.error;
}

std::string DefaultRegistryRoot() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return std::string(data) + "/quenlo/registry";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.local/share/quenlo/registry";
  }
  return "";
}

}  // namespace quenlo
