// The registry tree in memory and its text form; the file that holds it is registry_posix.cpp.
//
//   # comment
//   [CLSID\{...}\InprocServer32]
//   @="/usr/lib/libquenlo.so"
//   "ThreadingModel"="Apartment"
//   "Flags"=dword:00000002
//
// Strings escape '\', '"' and control characters (\n, \r, \t, \xHH), so any value survives.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/errors.h"
#include "platform/registry.h"

namespace quenlo {

namespace {

// Name length is counted in bytes. The depth limit, which Make enforces through ValidRegistryKey,
// also bounds the recursion of CountBelow and SerializeKey.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxDepth = 512;

// Folds ASCII letters only and ignores the locale; bytes of multibyte UTF-8 characters pass
// unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A backslash would read as a key separator, and a control character such as a newline would break
// the "[key]" line, where names are written unescaped. allow_empty is for a key's default value,
// whose name is empty.
bool ValidName(std::string_view name, bool allow_empty) {
  if (name.empty()) return allow_empty;
  if (name.size() > kMaxName) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// The result holds no raw newline, which Parse relies on: it cuts the text into lines before it
// unquotes anything.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // Backslash, x, two digits and the NUL fill the five bytes exactly; 0x1B becomes \x1B.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A quoted string at the front of s; s is left after it.
bool Unquote(std::string_view& s, std::string& out) {
  // s moves only on success, while out may hold part of the string after a failure.
  out.clear();
  if (s.empty() || s.front() != '"') return false;
  size_t i = 1;
  while (i < s.size() && s[i] != '"') {
    char c = s[i++];
    if (c == '\\') {
      if (i >= s.size()) return false;
      const char e = s[i++];
      if (e == 'n') {
        c = '\n';
      } else if (e == 'r') {
        c = '\r';
      } else if (e == 't') {
        c = '\t';
      } else if (e == 'x') {
        if (i + 2 > s.size() || HexValue(s[i]) < 0 || HexValue(s[i + 1]) < 0) return false;
        // \x41 gives 4 * 16 + 1 = 65, the letter A.
        c = static_cast<char>(HexValue(s[i]) * 16 + HexValue(s[i + 1]));
        i += 2;
      } else if (e == '\\' || e == '"') {
        c = e;
      } else {
        return false;
      }
    }
    out += c;
  }
  // The loop ran off the end without finding a closing quote.
  if (i >= s.size()) return false;
  s.remove_prefix(i + 1);
  return true;
}

}  // namespace

// A leading, trailing or doubled backslash leaves an empty name and is refused. Without a
// separator, substr takes the whole rest, which is the last name; a key with more than kMaxDepth
// names falls out of the loop.
bool ValidRegistryKey(std::string_view key) {
  if (key.empty()) return false;
  for (size_t depth = 1; depth <= kMaxDepth; ++depth) {
    const size_t sep = key.find('\\');
    if (!ValidName(key.substr(0, sep), false)) return false;
    if (sep == std::string_view::npos) return true;
    key.remove_prefix(sep + 1);
  }
  return false;
}

// A number stored under the name gives nothing, just as a missing value does.
std::optional<std::string> Registry::GetString(std::string_view key, std::string_view name) const {
  RegValue value;
  if (GetValue(key, name, value) != 0) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::nullopt;
}

// Orders names without regard to ASCII case, so "CLSID" and "clsid" are the same map key. When one
// name is the start of the other, the shorter comes first.
bool MemoryRegistry::NoCase::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = Lower(a[i]);
    const char y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Needs no check of the names: an invalid one was never stored, so its lookup fails. The root
// itself cannot be reached, as an empty key finds nothing.
const MemoryRegistry::Key* MemoryRegistry::Find(std::string_view key) const {
  if (key.empty()) return nullptr;
  const Key* at = &root_;
  while (at != nullptr) {
    const size_t sep = key.find('\\');
    const auto it = at->subkeys.find(key.substr(0, sep));
    if (it == at->subkeys.end()) return nullptr;
    at = it->second.get();
    if (sep == std::string_view::npos) return at;
    key.remove_prefix(sep + 1);
  }
  return nullptr;
}

MemoryRegistry::Key* MemoryRegistry::Make(std::string_view key) {
  // The whole path is checked before anything is made, so a bad name near its end leaves no new
  // parents behind.
  if (!ValidRegistryKey(key)) return nullptr;
  Key* at = &root_;
  while (true) {
    const size_t sep = key.find('\\');
    const std::string_view name = key.substr(0, sep);
    auto it = at->subkeys.find(name);
    if (it == at->subkeys.end()) {
      // The first spelling of a name stays; making "clsid" after "CLSID" finds the existing key
      // and adds nothing to key_count_.
      it = at->subkeys.emplace(std::string(name), std::make_unique<Key>()).first;
      ++key_count_;
    }
    at = it->second.get();
    if (sep == std::string_view::npos) return at;
    key.remove_prefix(sep + 1);
  }
}

// Counts all descendants but not the key itself, which DeleteTree adds as the 1.
size_t MemoryRegistry::CountBelow(const Key& key) {
  size_t n = 0;
  for (const auto& [name, sub] : key.subkeys) n += 1 + CountBelow(*sub);
  return n;
}

ErrorCode MemoryRegistry::CreateKey(std::string_view key) {
  return Make(key) != nullptr ? 0 : EINVAL;
}

ErrorCode MemoryRegistry::SetValue(std::string_view key, std::string_view name,
                                   const RegValue& value) {
  // Checked before Make, so a refused value name does not create the key.
  if (!ValidName(name, true)) return EINVAL;
  Key* k = Make(key);
  if (k == nullptr) return EINVAL;
  const auto it = k->values.find(name);
  if (it != k->values.end()) {
    it->second = value;
  } else {
    k->values.emplace(std::string(name), value);
  }
  return 0;
}

// A missing key and a missing value both give ENOENT, and out is then left as it was.
ErrorCode MemoryRegistry::GetValue(std::string_view key, std::string_view name,
                                   RegValue& out) const {
  const Key* k = Find(key);
  if (k == nullptr) return ENOENT;
  const auto v = k->values.find(name);
  if (v == k->values.end()) return ENOENT;
  out = v->second;
  return 0;
}

bool MemoryRegistry::KeyExists(std::string_view key) const {
  return Find(key) != nullptr;
}

// Names come in the map's case-blind order; a missing key gives the same empty list as one without
// subkeys.
std::vector<std::string> MemoryRegistry::SubKeys(std::string_view key) const {
  std::vector<std::string> names;
  if (const Key* k = Find(key)) {
    for (const auto& [name, sub] : k->subkeys) names.push_back(name);
  }
  return names;
}

ErrorCode MemoryRegistry::DeleteTree(std::string_view key) {
  if (Find(key) == nullptr) return ENOENT;
  const size_t sep = key.rfind('\\');
  // Make serves here as a non-const lookup: Find has shown that the key exists, so its parent does
  // too and nothing is created.
  Key* parent = sep == std::string_view::npos ? &root_ : Make(key.substr(0, sep));
  const auto it = parent->subkeys.find(key.substr(sep == std::string_view::npos ? 0 : sep + 1));
  // The count must be taken before erase, which destroys the subtree that it walks.
  key_count_ -= 1 + CountBelow(*it->second);
  parent->subkeys.erase(it);
  return 0;
}

// path is one buffer shared by the whole recursion: each level appends its name and cuts it off
// again, so the caller gets path back unchanged.
void MemoryRegistry::SerializeKey(const Key& key, std::string& path, std::string& text) {
  // A key with neither values nor subkeys must be written to exist; one with subkeys only is
  // made again as their parent.
  if (!key.values.empty() || key.subkeys.empty()) text += "\n[" + path + "]\n";
  for (const auto& [name, value] : key.values) {
    text += name.empty() ? std::string("@") : Quote(name);
    text += '=';
    if (const auto* s = std::get_if<std::string>(&value)) {
      text += Quote(*s);
    } else {
      // "dword:", eight digits and the NUL need 15 bytes. The value 2 is written as
      // dword:00000002, the fixed width that Parse demands.
      char number[20];
      std::snprintf(number, sizeof number, "dword:%08X", std::get<uint32_t>(value));
      text += number;
    }
    text += '\n';
  }
  for (const auto& [name, sub] : key.subkeys) {
    const size_t length = path.size();
    path += '\\';
    path += name;
    SerializeKey(*sub, path, text);
    path.resize(length);
  }
}

// The root has no line of its own, since neither Find nor Make can return it and so no value is
// set on it.
std::string MemoryRegistry::Serialize() const {
  std::string text = "# quenlo registry: keys under the classes root.\n";
  std::string path;
  for (const auto& [name, sub] : root_.subkeys) {
    path = name;
    SerializeKey(*sub, path, text);
  }
  return text;
}

// Replaces the whole tree. Returns an empty string on success, or the line and reason of the first
// error, in which case the tree is left empty rather than half read.
std::string MemoryRegistry::Parse(std::string_view text) {
  root_.subkeys.clear();
  key_count_ = 0;
  Key* current = nullptr;
  uint32_t line_number = 0;
  auto fail = [&](const std::string& why) {
    root_.subkeys.clear();
    key_count_ = 0;
    return "line " + std::to_string(line_number) + ": " + why;
  };
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; taking all that is left then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("a key line ends with ']'");
      // Only the outer brackets are removed, so a key name may itself contain ']'.
      const std::string_view key = line.substr(1, line.size() - 2);
      // The key's parents are made once, here; its values below go straight to it.
      current = Make(key);
      if (current == nullptr) {
        // Make gives no reason for refusing, so it is worked out here: 512 separators mean 513
        // names, one too many.
        if (std::count(key.begin(), key.end(), '\\') >= static_cast<long>(kMaxDepth)) {
          return fail("a key is at most " + std::to_string(kMaxDepth) + " names deep");
        }
        return fail('\'' + std::string(key) + "' is not a key");
      }
      continue;
    }
    if (current == nullptr) return fail("a value before any key");
    std::string name;
    if (line.front() == '@') {
      // name stays empty, which is how the default value is stored.
      line.remove_prefix(1);
    } else if (!Unquote(line, name)) {
      return fail("a value's name is a quoted string or @");
    }
    if (line.empty() || line.front() != '=') return fail("expected '=' after the value's name");
    line.remove_prefix(1);
    RegValue value;
    if (line.substr(0, 6) == "dword:") {
      const std::string_view digits = line.substr(6);
      uint32_t v = 0;
      // Exactly eight digits fill the 32 bits, so the shifts below lose nothing; the loop stops at
      // the first character that is not hexadecimal.
      bool hex = digits.size() == 8;
      for (size_t i = 0; hex && i < digits.size(); ++i) {
        const int d = HexValue(digits[i]);
        hex = d >= 0;
        v = v << 4 | static_cast<uint32_t>(d < 0 ? 0 : d);
      }
      if (!hex) return fail("a number is dword: and eight hexadecimal digits");
      value = v;
    } else {
      std::string s;
      // Text left after the closing quote, even a space, makes the line invalid.
      if (!Unquote(line, s) || !line.empty()) return fail("a value is a quoted string");
      value = s;
    }
    // Tested on the unquoted name, because escapes can bring in a backslash or control character
    // that SetValue would refuse too.
    if (!ValidName(name, true)) return fail("'" + name + "' is not a value name");
    // When a name is repeated under one key, the last line wins.
    current->values[name] = value;
  }
  return "";
}

}  // namespace quenlo
