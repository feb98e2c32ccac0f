// `quenlo detect`: the bus scan of i2cdetect, in its grid. An address is probed with a write of
// no bytes or a read of one, as i2cdetect chooses; a device that acknowledges its address is
// there, and the master session's acknowledge detection is what tells.
#include <CLI/CLI.hpp>
#include <array>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "connected_commands.h"
#include "output.h"
#include "register_args.h"

namespace quenlo::cli {

namespace {

// Together these cover the 7-bit address space, 8 rows of 16 being 128 addresses, which is also
// the size of RunDetect's answered array.
constexpr int kRowLength = 16;
constexpr int kRows = 8;

// The man page is made from this text as well, so its layout matters: "Examples:" becomes a
// heading because it is short, starts with a capital, ends in a colon and has lines right below
// it, and the block is kept as it is because its first line begins with "$ " after the indent. The
// blank line at the end keeps the footer appended to it a paragraph of its own.
const char* const kDetectNotes =
    "Scans the bus as i2cdetect does and prints its grid: a row for each 16 addresses\n"
    "(7-bit), the address in hex where a device acknowledged, -- where none did, blank where\n"
    "nothing was sent. FIRST and LAST limit the scan (detect 0x40 0x4f); by default it goes\n"
    "from 0x08 to 0x77, and -a adds the reserved addresses 0x00 to 0x07 and 0x78 to 0x7F.\n"
    "Each address gets a write of no bytes (a quick write), except 0x30 to 0x37 and 0x50 to\n"
    "0x5F, which get a read of one byte: a quick write there can change what some EEPROMs\n"
    "hold or lock. -q probes every address with a quick write, -r with a read. Most devices\n"
    "take either for nothing; a few take it as a command, so scan only a bus you know.\n"
    "Acknowledge detection is on for the scan. -y is taken and ignored, as in every\n"
    "subcommand: nothing here asks for a confirmation.\n\n"
    "Examples:\n"
    "  $ quenlo detect --simulate\n"
    "       0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
    "  00:                         -- -- -- -- -- -- -- --\n"
    "  10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- --\n"
    "  50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --\n"
    "  70: -- -- -- -- -- -- -- --\n"
    "  $ quenlo detect -y -d ttyUSB0 0x40 0x4f      # i2cdetect -y 1 0x40 0x4f\n"
    "  $ quenlo detect --simulate -a -r\n\n";

}  // namespace

// CLI11 keeps references to the fields of options and fills them in when the command line is
// parsed, so options has to outlive the parsing.
CLI::App* AddDetectCommand(CLI::App& app, DetectOptions& options, const std::string& footer) {
  CLI::App* command = app.add_subcommand("detect", "list the devices that answer on the bus");
  command->footer(kDetectNotes + footer);
  AddWhereOptions(*command, options.where, true);
  AddBitrateOption(*command, options.bitrate);
  CLI::Option* quick = command->add_flag(
      "-q,--quick", options.quick, "probe every address with a write of no bytes (a quick write)");
  CLI::Option* read =
      command->add_flag("-r,--read", options.read, "probe every address with a read of one byte");
  // Giving both flags is a parse error, so the order in which RunDetect tests them decides
  // nothing.
  quick->excludes(read);
  command->add_flag("-a,--all-addresses", options.all,
                    "scan the reserved addresses too: 0x00 to 0x07 and 0x78 to 0x7F");
  command->add_option("FIRST", options.first, "the first address to scan (default 0x08)");
  command->add_option("LAST", options.last, "the last address to scan (default 0x77)");
  return command;
}

// Checks the arguments, plans one probe for each address, then lets the session run the plan while
// the callback prints the grid piece by piece. Bad arguments end in Conclude with the usage exit
// code before a session is made.
int RunDetect(const DetectOptions& options, SignalWatch& signals, Outputs& io) {
  if (std::optional<std::string> line = CheckWhere(options.where, "detect")) {
    return Conclude(io, signals, false, kExitUsage, {*line});
  }
  std::vector<std::string> words;
  if (options.first) words.push_back(*options.first);
  if (options.last) words.push_back(*options.last);
  const Parsed<AddressRange> parsed = ParseScanRange(words, options.all);
  if (!parsed) return Conclude(io, signals, false, kExitUsage, {"quenlo detect: " + parsed.error});
  const AddressRange range = *parsed.value;
  const ProbeMode mode = options.quick  ? ProbeMode::Quick
                         : options.read ? ProbeMode::Read
                                        : ProbeMode::Auto;
  // The probes are listed in ascending order without gaps; the callback relies on this to know
  // when a row is complete and when the scan begins and ends.
  std::vector<MasterMessage> scan;
  for (int a = range.first; a <= range.last; ++a) {
    MasterMessage m;
    m.address = static_cast<uint8_t>(a);
    m.read = ProbesByRead(mode, m.address);
    // A probe by read asks for one byte, and a probe by write carries none, so the address alone
    // is tested.
    m.read_length = m.read ? 1 : 0;
    m.text = (m.read ? "r1@" : "w0@") + ByteHex(static_cast<unsigned long>(a));
    scan.push_back(std::move(m));
  }

  MasterSession session(options.where, options.bitrate, signals, io);
  std::array<bool, 128> answered{};
  // A row goes out as soon as its last address is probed; the rows the range leaves out go
  // with the first and the last.
  const auto rows = [&](int from, int to) {
    // Nothing is printed when from is greater than to, which the callback uses at the edges: a
    // scan starting at 0x08 asks for rows 0 to -1, and one ending at 0x77 for rows 8 to 7.
    for (int row = from; row <= to; ++row) io.out().Add(ScanRow(row, range, answered));
  };
  return session.Run(
      scan, [&](const MasterMessage& m, const MasterResult& r) -> std::optional<std::string> {
        using Outcome = MasterResult::Outcome;
        // Only these two outcomes tell whether a device is there. Any other is returned as an
        // error line instead of being shown as an empty address.
        if (r.outcome != Outcome::Done && r.outcome != Outcome::AddressRefused) {
          return AdapterOn(session.label()) + " reported the probe of address " +
                 ByteHex(m.address) + " (" + m.text + ") differently from what was sent: try again";
        }
        // Has to be stored before the row is printed below, since ScanRow reads it from the array.
        answered[m.address] = r.outcome == Outcome::Done;
        const int row = m.address / kRowLength;
        // The header waits for the first result, so a run that fails before it prints no part of
        // the grid. For a scan from 0x40, row is 4 and rows 0 to 3 go out here.
        if (m.address == range.first) {
          io.out().Add(ScanHeader());
          rows(0, row - 1);
        }
        // With the range 0x40 to 0x4f, row 4 goes out at 0x4f, as 80 is a multiple of 16. With
        // 0x40 to 0x45 no address fills the row, and the second test prints it.
        if ((m.address + 1) % kRowLength == 0 || m.address == range.last) rows(row, row);
        // Comes after the row of the last address to keep the grid in order: a scan ending at 0x4f
        // adds rows 5 to 7, so a finished scan has all 8 rows whatever its range.
        if (m.address == range.last) rows(row + 1, kRows - 1);
        return std::nullopt;
      });
}

}  // namespace quenlo::cli
