// The registry's file on Windows: the tree in "classes.reg" in a folder of its own, with a
// LockFileEx lock on the folder's ".lock" for writers and readers, as flock is on the other
// systems, and the folder under the user's local application data; and the classes registry
// that registration writes and every host reads, which here is the system's: HKEY_CLASSES_ROOT
// through the W functions, keys, value names and strings converted between UTF-8 and UTF-16.
#include <cerrno>
#include <cstdlib>
#include <string>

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

// ---- HKEY_CLASSES_ROOT.
//
// The system applies each change at once, so Commit only asks it to write the keys out; a
// registration that fails half-way leaves what it wrote, which unregistration removes. Names
// keep the interface's rules (1 to 255 characters, no '\' or control character), so a key
// that the file-backed registry would refuse is refused here too.

// A value name is one name of a key, or "" for the default value.
bool ValidValueName(std::string_view name) {
  return name.empty() || (name.find('\\') == std::string_view::npos && ValidRegistryKey(name));
}

// The interface's codes for what is missing; the system's for everything else.
ErrorCode Code(LSTATUS status) {
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return ENOENT;
  return static_cast<ErrorCode>(status);
}

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

class ClassesRegistry final : public Registry {
 public:
  explicit ClassesRegistry(bool writing) : writing_(writing) {}

  ErrorCode CreateKey(std::string_view key) override {
    Key k;
    return Create(key, k);
  }

  ErrorCode SetValue(std::string_view key, std::string_view name, const RegValue& value) override {
    if (!ValidValueName(name)) return EINVAL;
    Key k;
    if (const ErrorCode e = Create(key, k)) return e;
    const std::wstring wname = Wide(name);
    LSTATUS status;
    if (const auto* s = std::get_if<std::string>(&value)) {
      const std::wstring text = Wide(*s);
      status = RegSetValueExW(k.get(), wname.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else {
      const DWORD number = std::get<uint32_t>(value);
      status = RegSetValueExW(k.get(), wname.c_str(), 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&number), sizeof number);
    }
    return Code(status);
  }

  ErrorCode GetValue(std::string_view key, std::string_view name, RegValue& out) const override {
    if (!ValidRegistryKey(key) || !ValidValueName(name)) return ENOENT;
    Key k;
    if (const LSTATUS s = RegOpenKeyExW(HKEY_CLASSES_ROOT, Wide(key).c_str(), 0, KEY_READ, k.out());
        s != ERROR_SUCCESS) {
      return Code(s);
    }
    const std::wstring wname = Wide(name);
    for (;;) {
      DWORD type = 0;
      DWORD size = 0;
      LSTATUS s = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &size);
      if (s != ERROR_SUCCESS) return Code(s);
      if (type == REG_DWORD) {
        DWORD number = 0;
        size = sizeof number;
        s = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(&number), &size);
        if (s == ERROR_MORE_DATA) continue;
        if (s != ERROR_SUCCESS) return Code(s);
        if (type != REG_DWORD) continue;
        out = static_cast<uint32_t>(number);
        return 0;
      }
      if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
      // Room for a terminator the value may lack.
      std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      s = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(text.data()), &got);
      // Changed in between: read it again.
      if (s == ERROR_MORE_DATA) continue;
      if (s != ERROR_SUCCESS) return Code(s);
      if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
      size_t n = got / sizeof(wchar_t);
      while (n > 0 && text[n - 1] == L'\0') --n;
      out = Utf8(std::wstring_view(text.data(), n));
      return 0;
    }
  }

  bool KeyExists(std::string_view key) const override {
    if (!ValidRegistryKey(key)) return false;
    Key k;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, Wide(key).c_str(), 0, KEY_READ, k.out()) ==
           ERROR_SUCCESS;
  }

  std::vector<std::string> SubKeys(std::string_view key) const override {
    std::vector<std::string> names;
    if (!ValidRegistryKey(key)) return names;
    Key k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Wide(key).c_str(), 0, KEY_READ, k.out()) !=
        ERROR_SUCCESS) {
      return names;
    }
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD length = sizeof name / sizeof name[0];
      const LSTATUS s =
          RegEnumKeyExW(k.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (s != ERROR_SUCCESS) break;
      names.push_back(Utf8(std::wstring_view(name, length)));
    }
    return names;
  }

  ErrorCode DeleteTree(std::string_view key) override {
    // Never the root: a key has a name at least.
    if (!ValidRegistryKey(key)) return EINVAL;
    if (!writing_) return EBADF;
    return Code(RegDeleteTreeW(HKEY_CLASSES_ROOT, Wide(key).c_str()));
  }

  ErrorCode Commit() override {
    if (!writing_) return EBADF;
    return Code(RegFlushKey(HKEY_CLASSES_ROOT));
  }

 private:
  ErrorCode Create(std::string_view key, Key& k) {
    if (!ValidRegistryKey(key)) return EINVAL;
    if (!writing_) return EBADF;
    return Code(RegCreateKeyExW(HKEY_CLASSES_ROOT, Wide(key).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, k.out(),
                                nullptr));
  }

  bool writing_;
};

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

// The folder is the file-backed registry's; the system has one classes root.
std::unique_ptr<Registry> OpenClassesRegistry(const std::string& /*root*/,
                                              FileRegistry::Access access) {
  return std::make_unique<ClassesRegistry>(access == FileRegistry::Access::Write);
}

std::string DefaultRegistryRoot() {
  if (const char* data = std::getenv("LOCALAPPDATA"); data != nullptr && data[0] != '\0') {
    return std::string(data) + "\\quenlo\\registry";
  }
  return "";
}

}  // namespace quenlo
