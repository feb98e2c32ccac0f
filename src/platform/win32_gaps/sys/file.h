// What registry_file.cpp uses of POSIX beyond what the C runtime has (a folder lock with flock,
// mkdir with a mode, O_CLOEXEC), for the Windows build only (cmake/windows.cmake puts this
// folder before the system's on its include path), with Win32 behind it
// (posix_gaps_win32.cpp). It goes once the registry store is a platform service with a Windows
// file of its own.
#pragma once

#include <fcntl.h>
#include <io.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;

// A whole-file lock on a runtime descriptor (LockFileEx): 0, or -1 with errno set.
int flock(int fd, int operation);
// The folder; the mode has no meaning for the system's folders.
int mkdir(const char* path, unsigned mode);
