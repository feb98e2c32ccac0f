// `quenlo ports`: the ComPortList numbers and the device behind each.
#include <quenlo/quenlo.h>
#include <CLI/CLI.hpp>

#include "cli.h"
#include "output.h"

namespace quenlo::cli {

int RunPorts(Outputs& io) {
  const std::vector<int> numbers = PortNumbers();
  if (numbers.empty()) io.err().Add("no serial ports found");
  for (const int number : numbers) {
    io.out().Add("COM" + std::to_string(number) + " " + PortPath(number).value_or("?"));
  }
  // No signal is watched here: Ctrl-C ends the command as usual while a reader holds it back.
  bool signalled = false;
  if (DrainOutputs(
          io, -1, [] { return 0; }, signalled) == DrainResult::Written)
    return kExitOk;
  if (ReaderEnded(io.out().error())) return kExitOk;
  io.err().Add(WriteFailure(io.out()));
  DrainOutputs(
      io, -1, [] { return 0; }, signalled);
  return kExitFailure;
}

CLI::App* AddPortsCommand(CLI::App& app, const std::string& footer) {
  CLI::App* ports_cmd = app.add_subcommand("ports", "list the serial ports and their devices");
  ports_cmd->footer(
      "One line per serial port there is: COMn and its device. The number is what --port takes:\n"
      "COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31.\n\n"
      "Examples:\n"
      "  $ quenlo ports\n"
      "  COM1 /dev/ttyS0\n"
      "  COM33 /dev/ttyUSB0\n\n" +
      footer);
  return ports_cmd;
}

}  // namespace quenlo::cli
