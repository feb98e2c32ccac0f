// The registry, for self-registration and for hosts that find components by name: a tree of
// keys under the classes root, each key holding named values (a string or a 32-bit number; the
// name "" is the key's default value).
//
// Keys are written as names joined by '\', e.g. "CLSID\{...}\InprocServer32". A name is 1 to
// 255 characters, none of them '\' or a control character; names compare without regard to
// case, and a key is at most 512 names deep, as on the platform this layout comes from.
// Changes are made in memory and become permanent, all together, at Commit (the system's own
// classes root, where OpenClassesRegistry gives it, applies each change at once).
//
// FileRegistry keeps the tree in one text file, "classes.reg", in a folder of its own. Only
// the folder comes from outside; a key never becomes a path, so no name can reach another
// file. Writers hold an exclusive lock on the folder from Open to destruction, so two
// registrations never interleave; a reader takes a shared one while it reads the file, so it
// never sees half of a registration, and then keeps its snapshot without the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/types.h"

namespace quenlo {

using RegValue = std::variant<std::string, uint32_t>;

class Registry {
 public:
  virtual ~Registry() = default;
  // Creates the key and every missing parent. EINVAL for a malformed key.
  virtual ErrorCode CreateKey(std::string_view key) = 0;
  // Sets a value, creating the key. EINVAL for a malformed key or value name.
  virtual ErrorCode SetValue(std::string_view key, std::string_view name,
                             const RegValue& value) = 0;
  // ENOENT when the key or the value is missing.
  virtual ErrorCode GetValue(std::string_view key, std::string_view name, RegValue& out) const = 0;
  virtual bool KeyExists(std::string_view key) const = 0;
  // The names of the key's direct subkeys.
  virtual std::vector<std::string> SubKeys(std::string_view key) const = 0;
  // Removes the key, its values and all keys below it. ENOENT when it is missing.
  virtual ErrorCode DeleteTree(std::string_view key) = 0;
  // Makes the changes permanent.
  virtual ErrorCode Commit() = 0;

  // The key's default value as a string, or nullopt.
  std::optional<std::string> GetString(std::string_view key, std::string_view name = "") const;
};

// Whether key is well-formed: names as above, at least one.
bool ValidRegistryKey(std::string_view key);

// A registry held in memory only; the base of the file-backed one.
class MemoryRegistry : public Registry {
 public:
  ErrorCode CreateKey(std::string_view key) override;
  ErrorCode SetValue(std::string_view key, std::string_view name, const RegValue& value) override;
  ErrorCode GetValue(std::string_view key, std::string_view name, RegValue& out) const override;
  bool KeyExists(std::string_view key) const override;
  std::vector<std::string> SubKeys(std::string_view key) const override;
  ErrorCode DeleteTree(std::string_view key) override;
  ErrorCode Commit() override { return 0; }

  // The text form of the tree, and its reading ("" on success, else why, with the line).
  // A key is written on a line of its own when it has values or no subkeys; the others are
  // made again as the parents of the keys below them. Both take time in proportion to the text.
  std::string Serialize() const;
  std::string Parse(std::string_view text);
  size_t KeyCount() const { return key_count_; }

 private:
  struct NoCase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  // A key holds its own name only (the map's key, as first written), so a deep key costs its
  // names once and not a full path for each of its parents.
  struct Key {
    std::map<std::string, RegValue, NoCase> values;
    std::map<std::string, std::unique_ptr<Key>, NoCase> subkeys;
  };
  const Key* Find(std::string_view key) const;
  Key* Make(std::string_view key);
  static size_t CountBelow(const Key& key);
  static void SerializeKey(const Key& key, std::string& path, std::string& text);

  Key root_;
  size_t key_count_ = 0;
};

class FileRegistry : public MemoryRegistry {
 public:
  enum class Access : uint8_t { Read, Write };
  ~FileRegistry() override;

  // Opens the registry in folder root. Writing creates the folder (mode 0755) when it is
  // missing; reading a missing folder gives an empty registry. error gets errno and, in what,
  // what failed with the file's name.
  static std::unique_ptr<FileRegistry> Open(const std::string& root, Access access,
                                            FileResult* error = nullptr);
  ErrorCode Commit() override;
  const std::string& Root() const { return root_; }
  // The last Commit's failure, naming the file.
  const std::string& LastError() const { return last_error_; }

 private:
  FileRegistry(std::string root, intptr_t lock) : root_(std::move(root)), lock_(lock) {}
  std::string root_;
  intptr_t lock_;  // what holds the folder's lock (a descriptor, a handle); -1: none

  std::string last_error_;
};

// The folder of the registry a host or the command uses unless told otherwise:
// $XDG_DATA_HOME/quenlo/registry, else $HOME/.local/share/quenlo/registry; empty when neither
// variable is set.
std::string DefaultRegistryRoot();

// The registry that a module's registration writes and its hosts read: the file-backed one in
// folder root (FileRegistry::Open), or the system's own classes root where the platform has one
// (Windows: HKEY_CLASSES_ROOT, and root is not used). Null when it cannot be opened.
std::unique_ptr<Registry> OpenClassesRegistry(const std::string& root, FileRegistry::Access access);

// The platform's key of a type library's module path under TypeLib\{libid}\version\lcid:
// "linux64" here, "win64" on 64-bit Windows.
const char* TypeLibPlatformKey();

}  // namespace quenlo
