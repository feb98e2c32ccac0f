/*
 * Answers bus bytes for a simulated memory and a simulated sensor, each behind a pointer that
 * outlives the transfer. A start in the write direction arms pointer_next_, so the next byte
 * written is taken as the pointer and later ones as data. A read start leaves the pointer alone,
 * so reads go on from where the last transfer left it.
 */
#include "sim/devices.h"

namespace quenlo::sim {
namespace {

constexpr uint8_t kPageMask = static_cast<uint8_t>(Eeprom::kPageSize - 1);
constexpr int kBitsPerByte = 8;
constexpr uint16_t kLowByte = 0x00FF;

}  // namespace

Eeprom::Eeprom() {
  memory_.fill(kErased);
}

bool Eeprom::OnStart(bool read) {
  pointer_next_ = !read;
  return true;
}

bool Eeprom::OnWriteByte(uint8_t b) {
  if (pointer_next_) {
    pointer_ = b;
    pointer_next_ = false;
    return true;
  }
  memory_[pointer_] = b;
  // Only the low four bits count up: from 0x2F the next byte goes to 0x20, not 0x30.
  pointer_ = static_cast<uint8_t>((pointer_ & ~kPageMask) | ((pointer_ + 1) & kPageMask));
  return true;
}

uint8_t Eeprom::OnReadByte() {
  // The pointer is eight bits wide: a sequential read wraps from the last byte to the first.
  return memory_[pointer_++];
}

RegisterSensor::RegisterSensor() {
  values_[kTemperature] = kDefaultTemperature;
  values_[kLowLimit] = kDefaultLowLimit;
  values_[kHighLimit] = kDefaultHighLimit;
  values_[kId] = kIdValue;
}

bool RegisterSensor::Exists(uint8_t reg) {
  switch (reg) {
    case kTemperature:
    case kConfiguration:
    case kLowLimit:
    case kHighLimit:
    case kId:
      return true;
    default:
      return false;
  }
}

bool RegisterSensor::Writable(uint8_t reg) {
  return reg == kConfiguration || reg == kLowLimit || reg == kHighLimit;
}

bool RegisterSensor::OnStart(bool read) {
  pointer_next_ = !read;
  byte_index_ = 0;
  return true;
}

bool RegisterSensor::OnWriteByte(uint8_t b) {
  if (pointer_next_) {
    pointer_next_ = false;
    // A refused number leaves pointer_ as it was, so it stays a valid index into values_.
    if (!Exists(b)) return false;
    pointer_ = b;
    return true;
  }
  if (!Writable(pointer_)) return false;
  if (byte_index_ == 0) {
    // The register changes only when the low byte arrives; a start in between drops this half.
    high_ = b;
    byte_index_ = 1;
    return true;
  }
  values_[pointer_] = static_cast<uint16_t>((high_ << kBitsPerByte) | b);
  byte_index_ = 0;
  return true;
}

uint8_t RegisterSensor::OnReadByte() {
  const uint16_t v = values_[pointer_];
  const uint8_t out = static_cast<uint8_t>(byte_index_ == 0 ? v >> kBitsPerByte : v & kLowByte);
  byte_index_ ^= 1;
  return out;
}

}  // namespace quenlo::sim
