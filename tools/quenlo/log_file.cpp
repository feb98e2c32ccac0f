// The output file and its rotation.
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quenlo::cli {

namespace {

// This is 2^40 bytes, 1 TiB. ParseSize tests the value against it before multiplying, so the
// product cannot overflow 64 bits.
constexpr uint64_t kMaxSize = uint64_t{1} << 40;

// Reads errno, so it has to be called before another library call can change it.
std::string CannotWrite(const std::string& path) {
  return "cannot write " + path + ": " + std::strerror(errno);
}

std::string Numbered(const std::string& path, uint64_t n) {
  return path + "." + std::to_string(n);
}

// lstat does not follow a link, so a dangling symbolic link also counts as a taken number.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Opens path with flags onto the standard output.
std::optional<std::string> OpenOnto(const std::string& path, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  if (fd < 0) return CannotWrite(path);
  // open gives the lowest free descriptor, so with the standard output closed the file may already
  // be number 1. Closing fd would then close the output itself.
  if (fd != STDOUT_FILENO) {
    if (dup2(fd, STDOUT_FILENO) < 0) {
      // The reason is built first because close may overwrite errno.
      const std::string reason = CannotWrite(path);
      close(fd);
      return reason;
    }
    close(fd);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ParseSize(const std::string& text) {
  uint64_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || p == text.data()) return std::nullopt;
  uint64_t unit = 1;
  if (p != end) {
    // One character at most may follow the digits, so "10M" passes and "10MB" does not.
    if (p + 1 != end) return std::nullopt;
    switch (*p) {
      case 'k':
      case 'K':
        unit = uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        unit = uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = uint64_t{1} << 30;
        break;
      default:
        return std::nullopt;
    }
  }
  // Dividing the limit avoids an overflowing product: for G it leaves 1024, so "1024G" is accepted
  // as exactly 2^40 and "1025G" is refused.
  if (value == 0 || value > kMaxSize / unit) return std::nullopt;
  return value * unit;
}

std::optional<std::string> OpenOutputFile(const std::string& path, bool& regular) {
  if (std::optional<std::string> failed = OpenOnto(path, O_TRUNC)) return failed;
  struct stat st {};
  regular = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  return std::nullopt;
}

LogRotation::LogRotation(LogOptions options, int64_t now_ms)
    : options_(std::move(options)), began_ms_(now_ms) {}

bool LogRotation::Due(uint64_t bytes_in_file, int64_t now_ms) const {
  // A file without events is never due, so a quiet bus does not fill the row with empty files.
  if (!has_events_) return false;
  if (options_.rotate_size != 0 && bytes_in_file >= options_.rotate_size) return true;
  const std::optional<int64_t> due = NextDueMs();
  return due && now_ms >= *due;
}

std::optional<int64_t> LogRotation::NextDueMs() const {
  if (!has_events_ || options_.rotate_seconds == 0) return std::nullopt;
  return began_ms_ + std::llround(options_.rotate_seconds * 1000);
}

std::optional<std::string> LogRotation::Rotate(int64_t now_ms) {
  const std::string& path = options_.path;
  const uint32_t count = options_.rotate_count;
  if (count == 1) {
    // The row is the one file: the old one goes.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return CannotWrite(path);
  } else {
    // The first free number, or the last one the count keeps, which the next one up replaces.
    uint64_t top = 1;
    while ((count == 0 || top + 1 < count) && Exists(Numbered(path, top))) ++top;
    // Goes from the top down so that no file is overwritten before it has moved. With a count of 4
    // and a full row, top is 3: FILE.2 replaces FILE.3, then FILE.1 becomes FILE.2, and FILE.1 is
    // free for FILE.
    for (uint64_t n = top; n > 1; --n) {
      if (rename(Numbered(path, n - 1).c_str(), Numbered(path, n).c_str()) != 0 &&
          errno != ENOENT) {
        return "cannot rename " + Numbered(path, n - 1) + ": " + std::strerror(errno);
      }
    }
    if (rename(path.c_str(), Numbered(path, 1).c_str()) != 0) {
      return "cannot rename " + path + " to " + Numbered(path, 1) + ": " + std::strerror(errno);
    }
  }
  bool empty_new = true;
  return OpenNew(O_TRUNC, now_ms, empty_new);
}

std::optional<std::string> LogRotation::Reopen(int64_t now_ms, bool truncate, bool& opened,
                                               bool& empty_new) {
  opened = false;
  empty_new = false;
  struct stat named {};
  struct stat written {};
  // Device and inode together identify a file, so this compares the file now at the path with the
  // open one, whatever its name has become.
  if (stat(options_.path.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &written) == 0 &&
      named.st_dev == written.st_dev && named.st_ino == written.st_ino) {
    return std::nullopt;
  }
  opened = true;
  return OpenNew(truncate ? O_TRUNC : O_APPEND, now_ms, empty_new);
}

std::optional<std::string> LogRotation::OpenNew(int flags, int64_t now_ms, bool& empty_new) {
  if (std::optional<std::string> failed = OpenOnto(options_.path, flags)) return failed;
  struct stat st {};
  // A file opened with O_APPEND may already hold data, so the size decides. If fstat fails, the
  // file counts as empty.
  empty_new = fstat(STDOUT_FILENO, &st) != 0 || st.st_size == 0;
  // Age and the event mark start again only after a successful open, so a failed one leaves both
  // as they were.
  began_ms_ = now_ms;
  has_events_ = false;
  return std::nullopt;
}

}  // namespace quenlo::cli
