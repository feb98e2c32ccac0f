// `quenlo detect`: the bus scan of i2cdetect, in its grid, from a write of no bytes to every
// address that i2cdetect scans by default. A device that acknowledges its address is there;
// the master session's acknowledge detection is what tells.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "connected_commands.h"
#include "output.h"

namespace quenlo::cli {

namespace {

// i2cdetect's default range: below it are the general call and the reserved addresses, above
// it the 10-bit addressing prefix and more reserved ones.
constexpr uint8_t kFirstScanned = 0x03;
constexpr uint8_t kLastScanned = 0x77;
constexpr int kRowLength = 16;
constexpr int kRows = 8;

const char* const kDetectNotes =
    "Scans the bus as i2cdetect does, with a write of no bytes to each address from 0x03 to\n"
    "0x77 and acknowledge detection on, and prints i2cdetect's grid: a row for each 16\n"
    "addresses (7-bit), the address in hex where a device acknowledged, -- where none did,\n"
    "blank where nothing was sent. Most devices take such a write for nothing; a few take it\n"
    "as a command, so scan only a bus you know.\n\n"
    "Examples:\n"
    "  $ quenlo detect --simulate\n"
    "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
    "  00:          -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- --\n"
    "  50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  70: -- -- -- -- -- -- -- --\n\n";

}  // namespace

CLI::App* AddDetectCommand(CLI::App& app, DetectOptions& options, const std::string& footer) {
  CLI::App* command = app.add_subcommand("detect", "list the devices that answer on the bus");
  command->footer(kDetectNotes + footer);
  AddWhereOptions(*command, options.where, true);
  AddBitrateOption(*command, options.bitrate);
  return command;
}

int RunDetect(const DetectOptions& options, SignalWatch& signals, Outputs& io) {
  if (std::optional<std::string> line = CheckWhere(options.where, "detect")) {
    return Conclude(io, signals, false, kExitUsage, {*line});
  }
  std::vector<MasterMessage> scan;
  for (int a = kFirstScanned; a <= kLastScanned; ++a) {
    MasterMessage m;
    m.address = static_cast<uint8_t>(a);
    m.text = "w0@" + ByteHex(static_cast<unsigned long>(a));
    scan.push_back(std::move(m));
  }

  MasterSession session(options.where, options.bitrate, signals, io);
  std::vector<bool> present(static_cast<size_t>(kRows * kRowLength), false);
  const auto row_line = [&](int row) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x: ", row * kRowLength);
    std::string line = buf;
    for (int a = row * kRowLength; a < (row + 1) * kRowLength; ++a) {
      if (a < kFirstScanned || a > kLastScanned) {
        line += "   ";
      } else if (present[static_cast<size_t>(a)]) {
        std::snprintf(buf, sizeof buf, "%02x ", a);
        line += buf;
      } else {
        line += "-- ";
      }
    }
    return line;
  };
  return session.Run(
      scan, [&](const MasterMessage& m, const MasterResult& r) -> std::optional<std::string> {
        using Outcome = MasterResult::Outcome;
        if (r.outcome != Outcome::Done && r.outcome != Outcome::AddressRefused) {
          return AdapterOn(session.label()) + " reported the scan of address " +
                 ByteHex(m.address) + " differently from what was sent: try again";
        }
        present[m.address] = r.outcome == Outcome::Done;
        // A row goes out as soon as its last address is scanned.
        if (m.address == kFirstScanned) {
          io.out().Add("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f");
        }
        if ((m.address + 1) % kRowLength == 0 || m.address == kLastScanned) {
          io.out().Add(row_line(m.address / kRowLength));
        }
        return std::nullopt;
      });
}

}  // namespace quenlo::cli
