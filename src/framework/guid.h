// Globally unique identifiers: the identities of classes, interfaces and type libraries, and
// their text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case when written; either
// case when read).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const GUID&) const = default;
};
using IID = GUID;
using CLSID = GUID;

constexpr GUID GUID_NULL{};

// "{...}" with braces, upper-case digits.
std::string GuidToString(const GUID& guid);
// The braced form only; anything else is not a GUID.
std::optional<GUID> GuidFromString(std::string_view text);

}  // namespace quenlo
