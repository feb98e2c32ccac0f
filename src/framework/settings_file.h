// A settings file: a property bag on disk, as lines of text.
//
//   # comment
//   _Version=65536
//   ComPort=3
//   AckDetect=TRUE
//   I2CBaudRate=100000  # TransmitBaud
//
// One Key=value per line, in the bag's order; blank lines and lines starting with '#' are
// skipped, and a '#' after a value starts a comment to the end of its line; spaces around the
// key and the value are ignored; CR before the line end is allowed.
// A key is letters, digits and '_', not starting with a digit. A value is TRUE or FALSE (any
// case), or an integer: decimal with an optional '-', or hexadecimal after 0x. Reading refuses
// anything else, and a key given twice, with the file and line. Writing replaces the file
// atomically (platform/atomic_file.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/propexchange.h"
#include "platform/atomic_file.h"

namespace quenlo {

struct SettingsError {
  std::string path;   // empty when the message names the file itself
  uint32_t line = 0;  // 0 when the error is not about one line
  std::string message;
  // "PATH:LINE: MESSAGE", "PATH: MESSAGE", or the message alone.
  std::string ToString() const;
};

// Fills bag from text; bag's source becomes source_name and each entry keeps its line.
std::optional<SettingsError> ParseSettings(std::string_view text, const std::string& source_name,
                                           PropertyBag& bag);
// The text of bag, with a first comment line.
std::string FormatSettings(const PropertyBag& bag);

std::optional<SettingsError> ReadSettingsFile(const std::string& path, PropertyBag& bag);
std::optional<SettingsError> WriteSettingsFile(const std::string& path, const PropertyBag& bag,
                                               const FileOps& ops = SystemFileOps());

}  // namespace quenlo
