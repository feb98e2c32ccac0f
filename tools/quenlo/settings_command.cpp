// `quenlo settings save|show`, and --settings of the subcommands that connect.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "bus_commands.h"
#include "cli.h"
#include "control/persistence.h"
#include "docs.h"
#include "options.h"
#include "persist_commands.h"
#include "platform/errors.h"

namespace quenlo::cli {

namespace {

const char* const kSettingsNotes =
    "A settings file holds what a control keeps between runs: ComPort, BaudRate,\n"
    "TransmitBaud, AckDetect, Pullups and TriggerType, one Key=value a line. The\n"
    "subcommands monitor, transfer and slave load one with --settings FILE; options\n"
    "given on their command line win over the file.\n\n";

const std::vector<std::string> kSpeeds = {"57600", "115200", "230400", "460800", "921600"};
const std::vector<std::string> kBitrates = {"50000", "100000", "200000", "400000"};

const char* OnOff(bool value) {
  return value ? "TRUE" : "FALSE";
}

}  // namespace

void AddSettingsCommand(CLI::App& app, PersistCommands& c, const std::string& footer) {
  c.settings_cmd = app.add_subcommand("settings", "save or show a file of the control's settings");
  c.settings_cmd->footer(std::string(kSettingsNotes) + footer);
  // At most one; none is said by RunSettings, in a line that names the two.
  c.settings_cmd->require_subcommand(0, 1);
  SettingsOptions& o = c.settings;

  c.save_cmd = c.settings_cmd->add_subcommand("save", "write a settings file from the options");
  c.save_cmd->footer(std::string(kSettingsNotes) + footer);
  c.save_cmd->add_option("FILE", o.file, "the settings file to write")->required();
  c.save_cmd->add_option("--port", o.port, "ComPort number (COMn)")->check(PortNumber());
  c.save_cmd->add_option("--baud", o.baud, "BaudRate: the serial speed")
      ->check(CLI::IsMember(kSpeeds));
  CompleteWith(c.save_cmd->get_option("--baud"), kSpeeds);
  c.save_cmd->add_option("--bitrate", o.bitrate, "TransmitBaud: the adapter's own bus rate in Hz")
      ->check(CLI::IsMember(kBitrates));
  CompleteWith(c.save_cmd->get_option("--bitrate"), kBitrates);
  c.save_cmd->add_flag("--ack-detect", o.ack_detect, "AckDetect: report acknowledges");
  c.save_cmd->add_flag("--pullups", o.pullups, "Pullups: the adapter's pull-up resistors on");
  c.save_cmd->add_option("--trigger", o.trigger, "TriggerType: the trigger's type, a number");

  c.show_cmd =
      c.settings_cmd->add_subcommand("show", "print what a control would load from a file");
  c.show_cmd->footer(std::string(kSettingsNotes) + footer);
  c.show_cmd->add_option("FILE", o.file, "the settings file to read")->required();
}

namespace {

int Save(const SettingsOptions& o) {
  DesignTimeSite site;
  CQuenloCtrl ctrl;
  ctrl.SetClientSite(&site);
  try {
    if (o.port) ctrl.SetComPort(static_cast<int16_t>(*o.port));
    if (o.baud) ctrl.SetBaudRate(*o.baud);
    if (o.bitrate) ctrl.SetTransmitBaud(*o.bitrate);
    if (o.ack_detect) ctrl.SetAckDetect(TRUE);
    if (o.pullups) ctrl.SetPullups(TRUE);
    if (o.trigger) ctrl.SetTriggerType(*o.trigger);
  } catch (const DispatchException& e) {
    std::fprintf(stderr, "quenlo settings save: %s: %s (nothing was written)\n", o.file.c_str(),
                 e.description().c_str());
    ctrl.SetClientSite(nullptr);
    return kExitUsage;
  }
  const std::optional<std::string> error = SaveSettingsFile(ctrl, o.file);
  ctrl.SetClientSite(nullptr);
  if (error) {
    std::fprintf(stderr, "quenlo settings save: %s\n", error->c_str());
    return kExitFailure;
  }
  std::printf("saved the settings to %s\n", o.file.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int Show(const SettingsOptions& o) {
  const SettingsPreview preview = PreviewSettingsFile(o.file);
  if (!preview.load.ok()) {
    std::fprintf(stderr, "quenlo settings show: %s\n", preview.load.error->c_str());
    return kExitFailure;
  }
  for (const std::string& key : preview.load.unknown_keys) {
    std::fprintf(stderr, "quenlo settings show: warning: %s: the key %s is not used\n",
                 o.file.c_str(), key.c_str());
  }
  const ControlSettings& s = preview.settings;
  std::printf("Version=0x%08X\n", static_cast<unsigned>(preview.version));
  std::printf("ComPort=%d\n", s.com_port);
  std::printf("BaudRate=%u\n", static_cast<unsigned>(s.baud_rate));
  std::printf("TransmitBaud=%u\n", static_cast<unsigned>(s.transmit_baud));
  std::printf("AckDetect=%s\n", OnOff(s.ack_detect));
  std::printf("Pullups=%s\n", OnOff(s.pullups));
  std::printf("TriggerType=%u\n", static_cast<unsigned>(s.trigger_type));
  std::string defaulted;
  for (const std::string& key : preview.defaulted) {
    defaulted += (defaulted.empty() ? "" : " ") + key;
  }
  std::printf("defaults: %s\n", defaulted.empty() ? "none" : defaulted.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace

int RunSettings(const PersistCommands& c) {
  if (c.save_cmd->parsed()) return Save(c.settings);
  if (c.show_cmd->parsed()) return Show(c.settings);
  std::fprintf(stderr,
               "quenlo settings: say what to do: save FILE [options] or show FILE (quenlo "
               "settings --help)\n");
  return kExitUsage;
}

std::optional<int> RunPersistCommand(const PersistCommands& c) {
  if (c.settings_cmd != nullptr && c.settings_cmd->parsed()) return RunSettings(c);
  if (c.register_cmd != nullptr && c.register_cmd->parsed()) return RunRegister(c.reg);
  return std::nullopt;
}

void AddSettingsOption(CLI::App& command, std::optional<std::string>& path) {
  command.add_option("--settings", path,
                     "load ComPort, BaudRate, TransmitBaud, AckDetect, Pullups and TriggerType "
                     "from this file (quenlo settings save); options given here win");
}

std::optional<std::string> PrepareMonitorSettings(const CLI::App& command,
                                                  MonitorOptions& options) {
  return PrepareMonitorSettings(options, command.get_option("--baud")->count() != 0,
                                command.get_option("--ack-detect")->count() != 0);
}

std::optional<std::string> PrepareBusSettings(BusCommands& bus) {
  if (bus.transfer_cmd == nullptr || !bus.transfer_cmd->parsed()) return std::nullopt;
  Where& where = bus.transfer.where;
  if (!where.settings) return std::nullopt;
  const SettingsPreview preview = PreviewSettingsFile(*where.settings);
  if (!preview.load.ok()) return *preview.load.error + " (fix the file, or leave --settings out)";
  if (!where.port && !where.device && !where.simulate) where.port = preview.settings.com_port;
  if (bus.transfer_cmd->get_option("--bitrate")->count() == 0) {
    bus.transfer.bitrate = static_cast<int32_t>(preview.settings.transmit_baud);
  }
  return std::nullopt;
}

std::optional<std::string> PrepareMonitorSettings(MonitorOptions& options, bool baud_given,
                                                  bool ack_detect_given) {
  if (!options.settings) return std::nullopt;
  const SettingsPreview preview = PreviewSettingsFile(*options.settings);
  if (!preview.load.ok()) return *preview.load.error + " (fix the file, or leave --settings out)";
  if (!options.port && !options.device && !options.simulate) {
    options.port = preview.settings.com_port;
  }
  if (!baud_given) {
    options.baud = static_cast<int32_t>(preview.settings.baud_rate);
  }
  if (!ack_detect_given) {
    options.ack_detect = preview.settings.ack_detect;
  }
  return std::nullopt;
}

std::optional<std::string> ApplySettingsFile(CQuenloCtrl& ctrl, const std::string& path) {
  const SettingsLoadResult result = LoadSettingsFile(ctrl, path);
  if (!result.ok()) return *result.error + " (fix the file, or leave --settings out)";
  for (const std::string& key : result.unknown_keys) {
    std::fprintf(stderr, "quenlo: warning: %s: the key %s is not used, and is ignored\n",
                 path.c_str(), key.c_str());
  }
  return std::nullopt;
}

}  // namespace quenlo::cli
