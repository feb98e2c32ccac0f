// master_sim: the simulated adapter on a pseudo-terminal, as `quenlo sim --no-traffic` runs it,
// with another master on its bus running a script of transfers (the Simulator's master script:
// "r4@0x53", "w2@0x50 0x10 0x20", "sleep 100", ...). The Windows tests run it on Linux beside
// Wine and map a COM port to the path it prints, so that a script under Wine sees an external
// master read the control's emulated slaves. `quenlo sim` has no such option: the command's
// own slave and trigger commands take --master-script for the simulator inside them.
//
//   master_sim [--type N] SCRIPT_FILE
//
// Prints the path on one line, then serves it until SIGTERM, SIGINT or SIGHUP. The script
// starts with the first report stream (the host's first handshake) and goes on where it was
// across reconnections. The adapter has the EEPROM at 0x50 and the sensor at 0x48.
// Exit status: 0 after a signal, 1 when the script cannot be read or the pty made, 2 on usage.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quenlo/simulator.h"

int main(int argc, char** argv) {
  quenlo::Simulator::Options options;
  options.traffic = false;
  options.default_devices = true;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--type" && i + 1 < argc) {
      options.device_type = std::atoi(argv[++i]);
    } else if (path.empty() && !arg.starts_with("-")) {
      path = arg;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: master_sim [--type N] SCRIPT_FILE\n");
    return 2;
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) {
    std::fprintf(stderr, "master_sim: cannot read %s\n", path.c_str());
    return 1;
  }
  if (const auto error = quenlo::Simulator::MasterScriptError(text.str())) {
    std::fprintf(stderr, "master_sim: %s: %s\n", path.c_str(), error->c_str());
    return 1;
  }
  // Blocked before the simulator's threads start, so that only sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    quenlo::Simulator simulator(options);
    simulator.RunMasterScript(text.str());
    simulator.Start();
    std::cout << simulator.Path() << std::endl;
    int taken = 0;
    sigwait(&signals, &taken);
    simulator.Stop();
  } catch (const quenlo::Error& e) {
    std::fprintf(stderr, "master_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
