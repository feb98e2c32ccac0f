// The few POSIX calls that the Windows build still compiles portable files against
// (win32_gaps/), on Win32.
#include <errno.h>
#include <stdlib.h>

#include <string>

#include "win32_gaps/dlfcn.h"
#include "win32_gaps/sys/file.h"

#include <direct.h>
#include <windows.h>

namespace {

// With length -1 the count includes the terminating NUL, so "abc" gives n = 4 and a string of 3;
// the second call writes its NUL over the string's own terminator. A failed conversion gives an
// empty string.
std::string Utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring Wide(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

}  // namespace

// Returns nonzero on success, as the POSIX call does. The reference count is left unchanged, so
// there is no module handle to release.
int dladdr(const void* addr, Dl_info* info) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(addr), &module)) {
    return 0;
  }
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
  // A full buffer means the path was cut short, which counts as a failure.
  if (n == 0 || n == sizeof path / sizeof path[0]) return 0;
  // dli_fname points into this string, so it holds only until the next dladdr on the same thread.
  static thread_local std::string name;
  name = Utf8(path);
  *info = Dl_info{name.c_str(), module, nullptr, nullptr};
  return 1;
}

char* realpath(const char* path, char* resolved) {
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(Wide(path).c_str(), sizeof full / sizeof full[0], full, nullptr);
  // When the buffer is too small, n is the size needed, so this catches both failure and
  // truncation.
  if (n == 0 || n >= sizeof full / sizeof full[0]) return nullptr;
  const std::string text = Utf8(full);
  // The caller's buffer must hold 4096 bytes: 4095 of text and the NUL.
  if (text.size() >= 4096) return nullptr;
  text.copy(resolved, text.size());
  resolved[text.size()] = '\0';
  return resolved;
}

int flock(int fd, int operation) {
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // Zero offset and the largest length cover the file whatever its size; unlocking must name the
  // same range as locking did.
  OVERLAPPED whole{};
  BOOL ok;
  if (operation & LOCK_UN) {
    ok = UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  } else {
    DWORD flags = (operation & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (operation & LOCK_NB) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    ok = LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole);
  }
  if (!ok) {
    // LOCK_NB on a file held elsewhere ends here as EWOULDBLOCK, which callers can tell from a
    // real error.
    errno = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
    return -1;
  }
  return 0;
}

int mkdir(const char* path, unsigned /*mode*/) {
  return _wmkdir(Wide(path).c_str());
}
