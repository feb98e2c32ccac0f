// `quenlo ports`: the ComPortList numbers and the device behind each.
#include "platform/ports.h"

#include <CLI/CLI.hpp>

#include "cli.h"
#include "control/quenlo_ctrl.h"
#include "output.h"

namespace quenlo::cli {

int RunPorts(Outputs& io) {
  const CQuenloCtrl ctrl;
  const Variant list = ctrl.GetComPortList();
  if (list.vt != (VT_ARRAY | VT_VARIANT) || !list.parray || list.parray->Count() == 0) {
    io.err().Add("no serial ports found");
  } else {
    for (uint32_t i = 0; i < list.parray->Count(); ++i) {
      const int number = list.parray->VariantAt(i).iVal;
      const auto path = PortNamespace::Instance().PathFor(number);
      io.out().Add("COM" + std::to_string(number) + " " + path.value_or("?"));
    }
  }
  // No signal is watched here: Ctrl-C ends the command as usual while a reader holds it back.
  bool signalled = false;
  if (DrainOutputs(
          io, -1, [] { return 0; }, signalled) == DrainResult::Written)
    return kExitOk;
  io.err().Add(WriteFailure(io.out()));
  DrainOutputs(
      io, -1, [] { return 0; }, signalled);
  return kExitFailure;
}

CLI::App* AddPortsCommand(CLI::App& app, const std::string& footer) {
  CLI::App* ports_cmd = app.add_subcommand("ports", "list the serial ports and their devices");
  ports_cmd->footer(footer);
  return ports_cmd;
}

}  // namespace quenlo::cli
