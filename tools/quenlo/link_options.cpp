// The options of the connection itself, taken alike by every subcommand that opens one.
#include <CLI/CLI.hpp>
#include <charconv>
#include <string>

#include "cli.h"
#include "docs.h"
#include "options.h"
#include "quenlo/enums.h"

namespace quenlo::cli {

namespace {

// Shown in the option's help and in its refusal. IsBaudRate and the completion list below name the
// same five speeds, so a change to one belongs in all three.
const char* const kAllowedSpeeds = "57600 115200 230400 460800 921600";

bool IsBaudRate(long v) {
  namespace baud = enums::BaudRateType;
  return v == baud::Baud_57k6 || v == baud::Baud_115k2 || v == baud::Baud_230k4 ||
         v == baud::Baud_460k8 || v == baud::Baud_921k6;
}

// Tells an option that was typed from one left at its default, even when the values are equal. The
// null test covers a LinkOptions that AddLinkOptions has not filled in.
bool Given(const CLI::Option* option) {
  return option != nullptr && option->count() != 0;
}

}  // namespace

bool LinkOptions::baud_given() const {
  return Given(baud_option);
}

bool LinkOptions::ack_detect_given() const {
  return Given(ack_detect_option);
}

bool LinkOptions::pullups_given() const {
  return Given(pullups_option);
}

// of_transfers changes only the help text of --ack-detect, not what is parsed.
void AddLinkOptions(CLI::App& command, LinkOptions& link, bool of_transfers) {
  CLI::Option* baud =
      command.add_option("--baud", link.baud, std::string("serial speed: ") + kAllowedSpeeds)
          ->check(CLI::Validator(
              [](std::string& s) {
                long v = 0;
                const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
                // All three tests are needed: ec catches text with no number or one too big for a
                // long, ptr catches trailing characters as in 115200x, and the last a number that
                // is no allowed speed.
                if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !IsBaudRate(v)) {
                  return "unknown speed " + s + ": the allowed speeds are " + kAllowedSpeeds;
                }
                // An empty string is how a CLI11 validator accepts a value; any other is the error
                // shown.
                return std::string();
              },
              ""))
          ->capture_default_str();
  CompleteWith(baud, {"57600", "115200", "230400", "460800", "921600"});
  link.baud_option = baud;
  link.ack_detect_option = command.add_flag(
      "--ack-detect", link.ack_detect,
      of_transfers ? "report acknowledges: ! marks a byte not acknowledged (always on for the "
                     "command's own transfers, which need it)"
                   : "report acknowledges: ! marks a byte not acknowledged");
  command.add_flag("-y,--yes", link.yes,
                   "taken and ignored, as scripts written for i2c-tools carry it: nothing here "
                   "asks for a confirmation");
  link.pullups_option = command.add_flag(
      "--pullups", link.pullups,
      "switch on the adapter's pull-up resistors on the bus lines (device types that can be "
      "master)");
}

}  // namespace quenlo::cli
