// quenlo::Simulator: a simulated adapter on a pseudo-terminal, to try a program (or the
// command) without the hardware. It answers the handshake and the commands as an adapter of
// its device type does; a program opens it like any adapter, by its path.
//
//   quenlo::Simulator simulator({.traffic = true});
//   simulator.Start();                    // throws quenlo::Error when it cannot
//   quenlo::Adapter adapter;
//   adapter.SetDevice(simulator.Path());
//
// It comes with the project's build (the quenlo_sim library), not with the installed library.
//
// Threading: the simulated adapter runs on threads of its own; call its members from one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quenlo/quenlo.h"

namespace quenlo {

class Simulator {
 public:
  struct Options {
    int device_type = 2;               // 1, 2, 4, 5 or 6; types 2, 4 and 6 can be bus master
    uint8_t firmware = 0x23;           // the version byte: major high nibble, tenths low
    bool pace = false;                 // bytes at the serial line's speed, not at once
    bool traffic = false;              // other masters' messages on the bus while monitored
    double messages_per_second = 100;  // their rate; 0: as fast as the line takes them
    uint64_t seed = 1;                 // what they carry follows from it
    bool default_devices = false;      // the EEPROM at 0x50 and the sensor at 0x48
  };

  // Made stopped: Start it.
  explicit Simulator(const Options& options);
  Simulator();
  // Stops it.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Makes the pseudo-terminal and starts answering on it; Error (Kind::System, with the
  // system's error number) when the pseudo-terminal cannot be made.
  void Start();
  // The device to open (SetDevice); empty until started.
  std::string Path() const;
  // Stops answering and closes the pseudo-terminal; a program that has it open sees a hang-up.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
