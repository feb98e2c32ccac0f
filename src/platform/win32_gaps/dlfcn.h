// The two POSIX calls that olefactory.cpp makes to find the module's file (dladdr, realpath),
// for the Windows build only (cmake/windows.cmake puts this folder on its include path), with
// Win32 behind them (posix_gaps_win32.cpp). It goes once the module's path is a platform
// service of its own.
#pragma once

struct Dl_info {
  const char* dli_fname;  // the module's file, UTF-8; valid until the next call
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
};

// The module that holds addr: nonzero on success.
int dladdr(const void* addr, Dl_info* info);
// The full path of path, into resolved (at least 4096 bytes); null on failure.
char* realpath(const char* path, char* resolved);
