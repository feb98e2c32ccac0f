// Whole-file reads and atomic replacement of small files (settings, the registry store).
//
// A replacement is written to a temporary file beside the target, flushed to the disk, and
// renamed over the target, and the folder is flushed too: whatever happens in between (a crash,
// a full disk, power lost), the target holds either the old contents or the new, never a part.
// A temporary file left by a crash is named ".NAME.tmp-PID-..." and is never read; the next
// replacement of NAME removes those of processes that are gone.
//
// Only a regular file is replaced, or a missing name made: a symbolic link, a FIFO, a device,
// a socket or a folder at the path is refused, and nothing is written. A link is not followed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace quenlo {

// The system calls of a replacement, so that tests can make one fail or stop short. Each
// reports a failure as -1 with the error code in errno: write returns how many bytes it took.
struct FileOps {
  int64_t (*write)(int fd, const void* data, uint64_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The real calls.
const FileOps& SystemFileOps();

struct FileResult {
  ErrorCode error = 0;  // errno, 0 on success
  std::string what;     // what failed, naming the file: "cannot write /x/.s.tmp-1: ..."
  bool ok() const { return error == 0; }
};

// Replaces path with contents. A new file gets mode 0666 less the umask; a replaced one keeps
// its mode. The temporary file is removed on any failure the process lives through.
FileResult WriteFileAtomically(const std::string& path, std::string_view contents,
                               const FileOps& ops = SystemFileOps());

// Reads all of path into out; files over limit bytes are refused (EFBIG).
FileResult ReadWholeFile(const std::string& path, std::string& out, size_t limit = 1 << 20);

}  // namespace quenlo
