// `quenlo sim`: the simulated adapter on a new pseudo-terminal, for another program to open.
#include <errno.h>
#include <poll.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli.h"
#include "docs.h"
#include "options.h"
#include "output.h"
#include "platform/errors.h"
#include "protocol/commands.h"
#include "sim/pty_link.h"

namespace quenlo::cli {

namespace {
constexpr int kNibbleShift = 4;
constexpr unsigned kMaxMajor = 15;
constexpr unsigned kMaxTenths = 9;
}  // namespace

std::optional<uint8_t> ParseFirmware(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const size_t dot = text.find('.');
  char* end = nullptr;
  if (dot == std::string::npos) {
    // "0x23" or decimal "35": the version byte itself.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFF || text[0] == '-') return std::nullopt;
    return static_cast<uint8_t>(v);
  }
  const std::string major = text.substr(0, dot);
  const std::string tenths = text.substr(dot + 1);
  if (major.empty() || tenths.size() != 1) return std::nullopt;
  const unsigned long hi = std::strtoul(major.c_str(), &end, 10);
  if (*end != '\0' || major[0] == '-' || hi > kMaxMajor) return std::nullopt;
  const unsigned long lo = std::strtoul(tenths.c_str(), &end, 10);
  if (*end != '\0' || tenths[0] == '-' || lo > kMaxTenths) return std::nullopt;
  return static_cast<uint8_t>((hi << kNibbleShift) | lo);
}

std::vector<CLI::Option*> AddSimDeviceOptions(CLI::App& app, SimDeviceOptions& options) {
  std::vector<CLI::Option*> made;
  made.push_back(app.add_option("--type", options.type,
                                "device type of the simulated adapter: 1, 2, 4, 5 or 6")
                     ->check(CLI::Validator(
                         [](std::string& s) -> std::string {
                           for (const char* type : {"1", "2", "4", "5", "6"}) {
                             if (s == type) return std::string();
                           }
                           return s + " is not a device type: 1, 2, 4, 5 or 6";
                         },
                         ""))
                     ->capture_default_str());
  CompleteWith(made.back(), {"1", "2", "4", "5", "6"});
  made.push_back(app.add_option("--firmware", options.firmware,
                                "firmware version byte, 0x23 or 2.3 (major, tenths)")
                     ->check(CLI::Validator(
                         [](std::string& s) {
                           return ParseFirmware(s) ? std::string() : "not a firmware version: " + s;
                         },
                         "VERSION"))
                     ->capture_default_str());
  made.push_back(
      app.add_option("--rate", options.rate,
                     "bus messages per second, " + PlainNumber(kMinRate) + " to " +
                         PlainNumber(kMaxRate) + " (0: as fast as possible)")
          ->check(NumberBetween(kMinRate, kMaxRate, "messages per second", "as fast as possible"))
          ->capture_default_str());
  made.push_back(
      app.add_option("--seed", options.seed, "seed of the generated traffic, 0 to 2^64 - 1")
          ->check(WholeNumberBetween(0, std::numeric_limits<uint64_t>::max(), ""))
          ->capture_default_str());
  made.push_back(app.add_flag("--no-traffic", options.no_traffic, "send no bus traffic"));
  made.push_back(app.add_flag("--pace", options.pace,
                              "send at the agreed line speed, as a real adapter does"));
  return made;
}

int RunSim(const SimDeviceOptions& options, SignalWatch& signals, Outputs& io) {
  sim::AdapterConfig config;
  config.device_type = static_cast<uint8_t>(options.type);
  config.firmware_version = ParseFirmware(options.firmware).value_or(0x23);
  sim::PtyLink link(config);
  link.SetPacing(options.pace);
  sim::PumpOptions pump;
  pump.enabled = !options.no_traffic;
  pump.messages_per_second = options.rate;
  pump.seed = options.seed;
  link.SetPump(pump);
  // An adapter that can be bus master has the EEPROM and the sensor on its bus, so that
  // `quenlo transfer --device` and `quenlo detect --device` find them.
  if (IsMasterCapable(config.device_type)) link.adapter().AddDefaultDevices();
  const auto take = [&signals] { return signals.Take(); };
  bool signalled = false;
  if (const ErrorCode err = link.Start(); err != 0) {
    io.err().Add("cannot create a pseudo-terminal: " + ErrorText(err));
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitFailure;
  }
  io.err().Add("simulated adapter, device type " + std::to_string(options.type) + " (" +
               DeviceTypeName(options.type) + "), firmware " +
               FirmwareText(config.firmware_version) + "; connect with: quenlo monitor --device " +
               link.path());
  io.out().Add(link.path());
  // The path goes out as soon as the reader takes it; the adapter serves the pty meanwhile.
  while (!signalled) {
    if (!io.Flush()) break;
    pollfd fds[3] = {{signals.fd(), POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}};
    if (io.out().pending()) fds[1].fd = io.out().fd();
    if (!io.shared() && io.err().pending()) fds[2].fd = io.err().fd();
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) && signals.Take() != 0) signalled = true;
  }
  link.Stop();
  if (io.out().error() != 0) {
    io.err().Add(WriteFailure(io.out()));
    DrainOutputs(io, signals.fd(), take, signalled);
    return kExitFailure;
  }
  return DrainOutputs(io, signals.fd(), take, signalled) == DrainResult::Written ? kExitOk
                                                                                 : kExitFailure;
}

}  // namespace quenlo::cli
