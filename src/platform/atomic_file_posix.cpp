// Atomic replacement with POSIX calls. The temporary file is created with O_EXCL under a name
// of our own (not mkstemp) so that the umask applies to its mode as it would to any new file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/atomic_file.h"
#include "platform/errors.h"

namespace quenlo {

namespace {

int64_t RealWrite(int fd, const void* data, uint64_t size) {
  return ::write(fd, data, static_cast<size_t>(size));
}
int RealFsync(int fd) {
  return ::fsync(fd);
}
int RealRename(const char* from, const char* to) {
  return ::rename(from, to);
}

const FileOps kPosixOps = {RealWrite, RealFsync, RealRename};

FileResult Failure(ErrorCode error, const std::string& what, const std::string& path) {
  return FileResult{error, what + " " + path + ": " + ErrorText(error)};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Unique within the process by the counter and across processes by the pid; the clock only
// makes a name left by a crashed process of the same pid unlikely to come up again.
std::string TemporaryName(const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string folder = FolderOf(path);
  if (folder != "/") folder += "/";
  return folder + "." + NameOf(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(ticks & 0xFFFFFF);
}

// What stands at path when it is not a regular file, as a person names it; null for a regular
// file.
const char* KindOf(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The refusal of anything but a regular file or a missing name. A link is not followed: its
// target may be anything, anywhere (a file of root's, for a root that saves into /tmp).
FileResult NotReplaced(const std::string& path, mode_t mode) {
  std::string what = "cannot replace " + path + ": it is " + KindOf(mode);
  if (S_ISLNK(mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    struct stat st {};
    if (n > 0) {
      what += " to " + std::string(target, static_cast<size_t>(n));
      if (::stat(path.c_str(), &st) != 0) what += ", which does not exist";
    }
    what += "; nothing was written: save to the file the link names, or remove the link";
  } else if (S_ISDIR(mode)) {
    what += " (" + ErrorText(EISDIR) + "); nothing was written: give a file's name";
  } else {
    what += ", not a regular file; nothing was written: give the name of a regular file";
  }
  return FileResult{static_cast<ErrorCode>(S_ISDIR(mode) ? EISDIR : EEXIST), what};
}

// How long a temporary file of a process that is still there may take to become the target.
constexpr int64_t kStaleSeconds = 3600;

// The process id in a temporary name of ours for base (".NAME.tmp-PID-N-T"), or 0.
long TemporaryOwner(const std::string& entry, const std::string& base) {
  const std::string prefix = "." + base + ".tmp-";
  if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return 0;
  long pid = 0;
  int fields = 0;
  bool digits = false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    const char c = entry[i];
    if (c >= '0' && c <= '9') {
      if (fields == 0 && pid < 100000000) pid = pid * 10 + (c - '0');
      digits = true;
    } else if (c == '-' && digits && fields < 2) {
      ++fields;
      digits = false;
    } else {
      return 0;
    }
  }
  return fields == 2 && digits ? pid : 0;
}

// Removes the temporary files that a save of path left when its process was killed before the
// rename: ours by name and owner, of a process that is gone or so old that none is waiting.
void RemoveStaleTemporaries(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::string base = NameOf(path);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const long pid = TemporaryOwner(name, base);
    if (pid <= 0) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (gone || now - st.st_mtime > kStaleSeconds) ::unlinkat(dfd, name.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace

const FileOps& SystemFileOps() {
  return kPosixOps;
}

FileResult WriteFileAtomically(const std::string& path, std::string_view contents,
                               const FileOps& ops) {
  struct stat old {};
  const bool replacing = ::lstat(path.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) return NotReplaced(path, old.st_mode);
  RemoveStaleTemporaries(path);

  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = TemporaryName(path);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return Failure(static_cast<ErrorCode>(errno), "cannot create", temp);
  Fd fd(raw);
  auto fail = [&](const std::string& what, const std::string& name) {
    const ErrorCode error = static_cast<ErrorCode>(errno != 0 ? errno : EIO);
    ::unlink(temp.c_str());
    return Failure(error, what, name);
  };

  if (replacing) ::fchmod(fd.get(), old.st_mode & 07777);
  size_t done = 0;
  while (done < contents.size()) {
    errno = 0;
    const int64_t n = ops.write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write", temp);
    done += static_cast<size_t>(n);
  }
  errno = 0;
  if (ops.fsync(fd.get()) != 0) return fail("cannot flush", temp);
  if (::close(fd.release()) != 0) return fail("cannot close", temp);
  errno = 0;
  if (ops.rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename to", path);

  // The rename itself is durable only once the folder is.
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return FileResult{};
}

FileResult ReadWholeFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  // Not blocking in the open: a FIFO that no program writes would hold it (and every signal
  // the caller waits for) forever. Its reads then block as usual, and end at once without a
  // writer.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return Failure(static_cast<ErrorCode>(errno), "cannot open", path);
  Fd fd(raw);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Failure(EISDIR, "cannot read", path);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(static_cast<ErrorCode>(errno), "cannot read", path);
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.clear();
      return Failure(EFBIG, "cannot read", path);
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return FileResult{};
}

}  // namespace quenlo
