// Devices for the simulated bus.
//
// Eeprom: 256 bytes behind an address pointer. The first byte of a write sets the pointer; the
// bytes after it are stored from there, the pointer wrapping within the 16-byte page it points
// into (a page write never spills into the next page). Reads go on from the pointer, wrapping at
// the end of the memory. A fresh part reads 0xFF everywhere. Writes are stored at once: there
// is no write cycle during which the part would refuse its address.
//
// RegisterSensor: a temperature sensor with 16-bit registers behind a pointer register. The
// first byte of a write selects a register (a number that names none is not acknowledged);
// pairs of bytes after it, high byte first, write the register when it is writable; a read-only
// register refuses the data. Reads return the selected register high byte first, over and over:
// the pointer does not advance.
#pragma once

#include <array>
#include <cstdint>

#include "sim/bus.h"

namespace quenlo::sim {

class Eeprom : public Device {
 public:
  static constexpr size_t kSize = 256;
  static constexpr size_t kPageSize = 16;
  static constexpr uint8_t kErased = 0xFF;

  Eeprom();

  bool OnStart(bool read) override;
  bool OnWriteByte(uint8_t b) override;
  uint8_t OnReadByte() override;
  void OnStop() override {}

  const std::array<uint8_t, kSize>& memory() const { return memory_; }
  std::array<uint8_t, kSize>& memory() { return memory_; }
  uint8_t pointer() const { return pointer_; }

 private:
  std::array<uint8_t, kSize> memory_;
  uint8_t pointer_ = 0;
  bool pointer_next_ = false;  // the next byte written sets the pointer
};

class RegisterSensor : public Device {
 public:
  enum Register : uint8_t {
    kTemperature = 0x00,  // read-only; 1/256 degree Celsius
    kConfiguration = 0x01,
    kLowLimit = 0x02,
    kHighLimit = 0x03,
    kId = 0x07,  // read-only
  };
  static constexpr size_t kRegisters = 8;
  static constexpr uint16_t kIdValue = 0x5A17;
  static constexpr uint16_t kDefaultTemperature = 0x1900;  // 25 degrees
  static constexpr uint16_t kDefaultLowLimit = 0x4B00;     // 75 degrees
  static constexpr uint16_t kDefaultHighLimit = 0x5000;    // 80 degrees

  RegisterSensor();

  bool OnStart(bool read) override;
  bool OnWriteByte(uint8_t b) override;
  uint8_t OnReadByte() override;
  void OnStop() override {}

  static bool Exists(uint8_t reg);
  static bool Writable(uint8_t reg);
  // A register's value (0 for a number that names none).
  uint16_t value(uint8_t reg) const { return Exists(reg) ? values_[reg] : 0; }
  uint8_t pointer() const { return pointer_; }
  void SetTemperature(uint16_t raw) { values_[kTemperature] = raw; }

 private:
  std::array<uint16_t, kRegisters> values_{};
  uint8_t pointer_ = kTemperature;
  bool pointer_next_ = false;  // the next byte written selects a register
  int byte_index_ = 0;         // 0: high byte next, 1: low byte next
  uint8_t high_ = 0;
};

}  // namespace quenlo::sim
