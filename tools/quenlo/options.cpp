// Validators of the numeric options.
#include "options.h"

#include "bus_args.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quenlo::cli {

std::string PlainNumber(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Empty text needs its own test: strtod would stop at once, at what is also the end of the text,
// and it would pass as 0. errno is cleared because strtod sets it only on failure. "5s" fails as
// parsing stops at the s, "1e400" by ERANGE, and "inf", which strtod reads without an error, by
// isfinite.
std::optional<double> FiniteNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The validator outlives this call, so the lambda copies what it uses. It takes the flag zero_too
// rather than the pointer zero_means, whose text is already in bounds.
CLI::Validator NumberBetween(double lo, double hi, const std::string& what,
                             const char* zero_means) {
  std::string bounds =
      "a number of " + what + " from " + PlainNumber(lo) + " to " + PlainNumber(hi);
  if (zero_means) bounds = "0 (" + std::string(zero_means) + ") or " + bounds;
  const bool zero_too = zero_means != nullptr;
  return CLI::Validator(
      [=](std::string& s) -> std::string {
        const std::optional<double> v = FiniteNumber(s);
        // With lo 0.001 and zero_means given, 0 passes although it is below lo, while 0.0005 is
        // refused.
        if (v && ((*v >= lo && *v <= hi) || (zero_too && *v == 0))) return std::string();
        return s + " is not " + bounds;
      },
      "");
}

CLI::Validator WholeNumberBetween(uint64_t lo, uint64_t hi, const std::string& what) {
  const std::string bounds =
      "a whole number" + what + " from " + std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [=](std::string& s) -> std::string {
        uint64_t v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars takes no sign or leading space for an unsigned number and reports overflow
        // instead of wrapping, so "-1", "+5" and 18446744073709551616 are all refused.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= lo && v <= hi) {
          return std::string();
        }
        return s + " is not " + bounds;
      },
      "");
}

CLI::Validator PortNumber() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        uint64_t v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 1 &&
            v <= static_cast<uint64_t>(kMaxPortNumber)) {
          return std::string();
        }
        return s + " is not a port number from 1 to " + std::to_string(kMaxPortNumber) +
               " (COM1-32 ttyS0-31, COM33-64 ttyUSB0-31, COM65-96 ttyACM0-31; other devices: "
               "--device PATH)";
      },
      "");
}

namespace {

// An item of a list as people write it: "0x50, 0x48" has a space after the comma.
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<int> ParseAddress(const std::string& text) {
  const Parsed<uint8_t> address = ParseAddress7(Trimmed(text));
  if (!address) return std::nullopt;
  return *address.value;
}

// Trims for the test only and leaves s as typed, so ParseAddress has to trim again.
CLI::Validator SevenBitAddress() {
  return CLI::Validator(
      [](std::string& s) -> std::string { return ParseAddress7(Trimmed(s)).error; }, "ADDR");
}

std::string ResolveDevice(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  return "/dev/" + name;
}

}  // namespace quenlo::cli
