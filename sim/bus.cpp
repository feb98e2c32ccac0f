#include "sim/bus.h"

namespace quenlo::sim {
namespace {

constexpr uint8_t kAddressMask = 0x7F;
constexpr uint8_t kReadBit = 0x01;

}  // namespace

void Bus::Attach(uint8_t address, std::unique_ptr<Device> device) {
  Slot& slot = slots_[address & kAddressMask];
  if (current_ == &slot) current_ = nullptr;
  slot.device = std::move(device);
  slot.acks_left = kForever;
  slot.messages_left = kForever;
}

void Bus::Remove(uint8_t address) {
  Attach(address, nullptr);
}

Device* Bus::Find(uint8_t address) const {
  return slots_[address & kAddressMask].device.get();
}

void Bus::StopAcknowledging(uint8_t address, uint32_t after_bytes) {
  slots_[address & kAddressMask].acks_left = after_bytes;
}

void Bus::StopAcknowledgingAfterMessages(uint8_t address, uint32_t messages) {
  slots_[address & kAddressMask].messages_left = messages;
}

void Bus::ResumeAcknowledging(uint8_t address) {
  Slot& slot = slots_[address & kAddressMask];
  slot.acks_left = kForever;
  slot.messages_left = kForever;
}

bool Bus::Acknowledges(Slot& slot) {
  if (slot.acks_left == 0) return false;
  if (slot.acks_left != kForever) --slot.acks_left;
  return true;
}

void Bus::EndTransaction() {
  if (current_ && current_->device) current_->device->OnStop();
  current_ = nullptr;
}

bool Bus::Start(uint8_t address_byte) {
  Slot& slot = slots_[(address_byte >> 1) & kAddressMask];
  // A device addressed again by a repeated start keeps its transaction (an EEPROM keeps the
  // pointer it was just given); any other device's transaction ends with the new start.
  if (current_ != &slot) EndTransaction();
  current_ = nullptr;
  if (!slot.device) return false;
  if (slot.messages_left == 0) slot.acks_left = 0;  // hung for good: not even a byte now
  if (!Acknowledges(slot)) return false;
  if (slot.messages_left != kForever) --slot.messages_left;
  if (!slot.device->OnStart((address_byte & kReadBit) != 0)) return false;
  current_ = &slot;
  return true;
}

bool Bus::Write(uint8_t b) {
  if (!current_ || !current_->device) return false;
  if (!Acknowledges(*current_)) {
    // A device that hangs mid-transaction drops off the bus: it hears nothing more.
    current_ = nullptr;
    return false;
  }
  return current_->device->OnWriteByte(b);
}

uint8_t Bus::Read() {
  if (!current_ || !current_->device) return kIdleLine;
  return current_->device->OnReadByte();
}

void Bus::Stop() {
  EndTransaction();
}

}  // namespace quenlo::sim
