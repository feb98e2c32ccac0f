// Atomic replacement with Win32 calls: the temporary file beside the target is written through
// the C runtime's descriptors (the FileOps seam), flushed with FlushFileBuffers (_commit), and
// moved over the target with MoveFileExW, replacing it and returning only once the move is on
// the disk. Paths are UTF-8 and become UTF-16 for the system. Error codes are the system's
// (GetLastError; _doserrno after a runtime call).
#include <atomic>
#include <string>

#include "platform/atomic_file.h"
#include "platform/errors.h"
#include "platform/win32_text.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace quenlo {

namespace {

int64_t RealWrite(int fd, const void* data, uint64_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
int RealFsync(int fd) {
  return _commit(fd);
}
int RealRename(const char* from, const char* to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : -1;
}

const FileOps kWin32Ops = {RealWrite, RealFsync, RealRename};

// The system's code for the last failure: a Win32 call's, or the one behind a runtime call.
ErrorCode LastError() {
  const DWORD e = GetLastError();
  if (e != 0) return e;
  return _doserrno != 0 ? static_cast<ErrorCode>(_doserrno) : ERROR_WRITE_FAULT;
}

FileResult Failure(ErrorCode error, const std::string& what, const std::string& path) {
  return FileResult{error, what + " " + path + ": " + ErrorText(error)};
}

size_t LastSeparator(const std::string& path) {
  return path.find_last_of("/\\");
}

std::string TemporaryName(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  const size_t slash = LastSeparator(path);
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(GetTickCount64() & 0xFFFFFF);
}

}  // namespace

// The header's name for the real calls of the platform.
const FileOps& SystemFileOps() {
  return kWin32Ops;
}

FileResult WriteFileAtomically(const std::string& path, std::string_view contents,
                               const FileOps& ops) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A link is not followed and a folder is not replaced, as on the other platforms.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      return FileResult{ERROR_DIRECTORY, "cannot replace " + path +
                                             ": it is a folder; nothing was written: give a "
                                             "file's name"};
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return FileResult{ERROR_CANT_ACCESS_FILE,
                        "cannot replace " + path +
                            ": it is a symbolic link; nothing was written: save to the file the "
                            "link names, or remove the link"};
    }
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TemporaryName(path);
    SetLastError(0);
    _doserrno = 0;
    fd = _wopen(Wide(temp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Failure(LastError(), "cannot create", temp);
  auto fail = [&](const std::string& what, const std::string& name) {
    const ErrorCode error = LastError();
    if (fd >= 0) _close(fd);
    DeleteFileW(Wide(temp).c_str());
    return Failure(error, what, name);
  };
  size_t done = 0;
  while (done < contents.size()) {
    SetLastError(0);
    _doserrno = 0;
    const int64_t n = ops.write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) return fail("cannot write", temp);
    done += static_cast<size_t>(n);
  }
  SetLastError(0);
  _doserrno = 0;
  if (ops.fsync(fd) != 0) return fail("cannot flush", temp);
  const int closing = fd;
  fd = -1;
  if (_close(closing) != 0) return fail("cannot close", temp);
  SetLastError(0);
  if (ops.rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename to", path);
  return FileResult{};
}

FileResult ReadWholeFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure(GetLastError(), "cannot open", path);
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      const ErrorCode error = GetLastError();
      CloseHandle(file);
      return Failure(error, "cannot read", path);
    }
    if (n == 0) break;
    if (out.size() + n > limit) {
      out.clear();
      CloseHandle(file);
      return Failure(ERROR_FILE_TOO_LARGE, "cannot read", path);
    }
    out.append(buffer, n);
  }
  CloseHandle(file);
  return FileResult{};
}

}  // namespace quenlo
