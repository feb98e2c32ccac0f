// Numbers on the command line: finite, within bounds a person reads, refused with a message
// that names them ("--duration: inf is not a number of seconds from 0.001 to 31536000").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class Validator;
}

namespace quenlo::cli {

// A bound as a person writes it: "0.001", "31536000", never "3.1536e+07".
std::string PlainNumber(double v);
// The whole text as a finite number, or nothing ("inf", "nan", "1e400" and "5s" are not).
std::optional<double> FiniteNumber(const std::string& text);

// A number of `what` from lo to hi; with zero_means, 0 is allowed too and means that.
CLI::Validator NumberBetween(double lo, double hi, const std::string& what,
                             const char* zero_means = nullptr);
// A whole decimal number from lo to hi; `what` follows "a whole number" (" of messages").
CLI::Validator WholeNumberBetween(uint64_t lo, uint64_t hi, const std::string& what);

// The port numbers that name a device: COM1-32 /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31,
// COM65-96 /dev/ttyACM0-31.
constexpr int kMaxPortNumber = 96;
CLI::Validator PortNumber();

// A 7-bit device address as i2c-tools take it, 0x00 to 0x7F: "0x50" hex, "0120" octal, "80"
// decimal. ParseAddress7 (bus_args.h) with the reason dropped.
std::optional<int> ParseAddress(const std::string& text);
// Refuses anything else with ParseAddress7's reason, which says what an 8-bit address byte
// (0xA0) means as a 7-bit one. Spaces around it are allowed, as in a list "0x50, 0x48".
CLI::Validator SevenBitAddress();

// A device named without a directory ("ttyUSB0") is the one in /dev; a path stays as it is.
std::string ResolveDevice(const std::string& name);

}  // namespace quenlo::cli
