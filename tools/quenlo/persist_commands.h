// `quenlo settings` and `quenlo register`: a control's settings in a file, and the module's
// registration, without an adapter. main.cpp adds them with AddPersistCommands and runs the one
// given with RunPersistCommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli.h"

namespace CLI {
class App;
}

namespace quenlo {
class Adapter;
}  // namespace quenlo

namespace quenlo::cli {

struct SettingsOptions {
  std::string file;
  std::optional<int> port;
  std::optional<int32_t> baud;
  std::optional<int32_t> bitrate;
  bool ack_detect = false;
  bool pullups = false;
  std::optional<int32_t> trigger;
};

struct RegisterOptions {
  bool unregister = false;
  std::optional<std::string> root;
};

struct PersistCommands {
  SettingsOptions settings;
  RegisterOptions reg;
  CLI::App* settings_cmd = nullptr;
  CLI::App* save_cmd = nullptr;
  CLI::App* show_cmd = nullptr;
  CLI::App* register_cmd = nullptr;
};

void AddSettingsCommand(CLI::App& app, PersistCommands& c, const std::string& footer);
void AddRegisterCommand(CLI::App& app, PersistCommands& c, const std::string& footer);
// footers: what each subcommand's help ends with (its exit codes).
inline void AddPersistCommands(CLI::App& app, PersistCommands& c,
                               const SubcommandFooters& footers) {
  AddSettingsCommand(app, c, footers.settings);
  AddRegisterCommand(app, c, footers.reg);
}

int RunSettings(const PersistCommands& c);
int RunRegister(const RegisterOptions& options);
// The exit code of the subcommand given; nothing when it was another.
std::optional<int> RunPersistCommand(const PersistCommands& c);

struct MonitorOptions;

// --settings FILE on a subcommand that connects.
void AddSettingsOption(CLI::App& command, std::optional<std::string>& path);
// Before the monitor runs: what the file has and the command line did not give takes the
// file's value (the port, the speed, AckDetect, Pullups). The line to print when the file is
// refused.
// The file's BaudRate, AckDetect and Pullups fill in what the command line did not give.
std::optional<std::string> PrepareMonitorSettings(MonitorOptions& options);
struct BusCommands;
// The same for transfer when it was given: the port, the connection's options, and the file's
// TransmitBaud unless --bitrate was given.
std::optional<std::string> PrepareBusSettings(BusCommands& bus);

// The Prepare functions read the file first: the line to print when it is refused, else one
// warning on stderr for each key the control does not use and each value that is not used as
// it stands (BaudRate=9600: 115200 is used instead), except what an option given overrides.
//
// Loads the settings file path into the adapter before it is enabled, with its values as the
// property setters take them. The line to print, naming the file and line, when the file is
// refused.
std::optional<std::string> ApplySettingsFile(Adapter& adapter, const std::string& path);

}  // namespace quenlo::cli
