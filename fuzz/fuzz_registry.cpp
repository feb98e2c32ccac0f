// Fuzz target: the registry's file, classes.reg, as `quenlo register` and every host that finds
// the control by name read it.
//
// A text that parses is written out and read again, which must give the same text; each of its
// keys is looked up, listed and read, and one is deleted. The text also goes through the file
// registry itself, from a folder of this process's own.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/registry.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    std::string tmpl = "/tmp/quenlo-fuzz-registry-XXXXXX";
    QUENLO_FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
    static std::string remove_at_exit = tmpl;
    std::atexit([] {
      unlink((remove_at_exit + "/classes.reg").c_str());
      unlink((remove_at_exit + "/.lock").c_str());
      rmdir(remove_at_exit.c_str());
    });
    return tmpl;
  }();
  return folder;
}

// The keys of a serialized registry: its "[...]" lines and the parents they imply, since a key
// that only holds other keys is not written out.
std::vector<std::string> KeysOf(std::string_view text) {
  std::set<std::string> keys;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string key(line.substr(1, line.size() - 2));
      for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
        keys.insert(key.substr(0, at));
      }
      keys.insert(key);
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return {keys.begin(), keys.end()};
}

// Every number the text holds is as the parser's refusal describes one: dword: and eight
// hexadecimal digits. A string value's line ends with its closing quote; the last "=dword:" of
// any other value line is where its number starts.
bool NumbersAsDescribed(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '[' || line.front() == '#' || line.back() == '"') continue;
    const size_t at = line.rfind("=dword:");
    if (at == std::string_view::npos) continue;
    const std::string_view digits = line.substr(at + 7);
    if (digits.size() != 8) return false;
    for (const char c : digits) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(Folder() + "/classes.reg", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  quenlo::FileResult error;
  const std::unique_ptr<quenlo::FileRegistry> file =
      quenlo::FileRegistry::Open(Folder(), quenlo::FileRegistry::Access::Read, &error);

  quenlo::MemoryRegistry registry;
  const std::string why = registry.Parse(text);
  QUENLO_FUZZ_CHECK(why.empty() == (file != nullptr));
  if (!why.empty()) return 0;
  QUENLO_FUZZ_CHECK(NumbersAsDescribed(text));
  const std::string serialized = registry.Serialize();
  QUENLO_FUZZ_CHECK(file->Serialize() == serialized);

  quenlo::MemoryRegistry back;
  QUENLO_FUZZ_CHECK(back.Parse(serialized).empty());
  QUENLO_FUZZ_CHECK(back.Serialize() == serialized);
  QUENLO_FUZZ_CHECK(back.KeyCount() == registry.KeyCount());

  const std::vector<std::string> keys = KeysOf(serialized);
  QUENLO_FUZZ_CHECK(keys.size() == registry.KeyCount());
  size_t listed = 0;
  for (const std::string& key : keys) {
    QUENLO_FUZZ_CHECK(quenlo::ValidRegistryKey(key));
    QUENLO_FUZZ_CHECK(registry.KeyExists(key));
    listed += registry.SubKeys(key).size();
    (void)registry.GetString(key);
  }
  // Every key but the top ones is listed under its parent once.
  size_t top = 0;
  for (const std::string& key : keys) top += key.find('\\') == std::string::npos;
  QUENLO_FUZZ_CHECK(listed + top == keys.size());

  if (!keys.empty()) {
    const std::string& victim = keys[size % keys.size()];
    QUENLO_FUZZ_CHECK(registry.DeleteTree(victim) == 0);
    QUENLO_FUZZ_CHECK(!registry.KeyExists(victim));
    quenlo::MemoryRegistry after;
    QUENLO_FUZZ_CHECK(after.Parse(registry.Serialize()).empty());
    QUENLO_FUZZ_CHECK(after.KeyCount() == registry.KeyCount());
  }
  return 0;
}
