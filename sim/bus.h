// The simulated I²C bus that the adapter drives as master: devices at 7-bit addresses, each a
// small class behind one interface, and a bus that does nothing but route each bus event to the
// device that was addressed.
//
// The master's side, one event at a time: Start (a start or repeated start with its address
// byte), then Write or Read for each byte, then Stop. An address with no device leaves the
// address byte unacknowledged; so does a device that has stopped acknowledging, which then
// hears nothing more until it is made to answer again. A repeated start to another address
// ends the first device's transaction as a stop would: it is told OnStop.
//
// Not thread-safe: the adapter drives it under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace quenlo::sim {

// One device on the bus. Called only between its OnStart and OnStop.
class Device {
 public:
  virtual ~Device() = default;
  // Its address came with a start or repeated start; read: the read/write bit was set. True
  // acknowledges the address.
  virtual bool OnStart(bool read) = 0;
  // A byte the master wrote; true acknowledges it.
  virtual bool OnWriteByte(uint8_t b) = 0;
  // The next byte the master reads.
  virtual uint8_t OnReadByte() = 0;
  // The transaction ended.
  virtual void OnStop() = 0;
};

class Bus {
 public:
  static constexpr size_t kAddresses = 128;
  // What the master reads when no device drives the data line.
  static constexpr uint8_t kIdleLine = 0xFF;
  static constexpr uint32_t kForever = std::numeric_limits<uint32_t>::max();

  // Places a device at a 7-bit address, replacing the one there; returns it.
  template <typename T, typename... Args>
  T& Add(uint8_t address, Args&&... args) {
    auto device = std::make_unique<T>(std::forward<Args>(args)...);
    T& out = *device;
    Attach(address, std::move(device));
    return out;
  }
  void Attach(uint8_t address, std::unique_ptr<Device> device);
  void Remove(uint8_t address);
  Device* Find(uint8_t address) const;

  // The device at address acknowledges only this many more bytes (its address included), then
  // none: it has hung. 0: from now on.
  void StopAcknowledging(uint8_t address, uint32_t after_bytes = 0);
  // The device at address answers this many more messages (starts with its address, repeated
  // ones included), then acknowledges nothing: it hangs after them. 0: from the next one on.
  void StopAcknowledgingAfterMessages(uint8_t address, uint32_t messages);
  void ResumeAcknowledging(uint8_t address);

  // A start, or a repeated start while a transaction is open, with its address byte (7-bit
  // address and the read/write bit). True when a device acknowledged it.
  bool Start(uint8_t address_byte);
  // True when the addressed device acknowledged the byte.
  bool Write(uint8_t b);
  uint8_t Read();
  void Stop();

  // True while a device that acknowledged its address takes part in the open transaction.
  bool addressed() const { return current_ != nullptr; }

 private:
  struct Slot {
    std::unique_ptr<Device> device;
    uint32_t acks_left = kForever;
    uint32_t messages_left = kForever;
  };
  // Spends one of the slot's acknowledges; false once it has none left.
  static bool Acknowledges(Slot& slot);
  void EndTransaction();

  std::array<Slot, kAddresses> slots_{};
  Slot* current_ = nullptr;
};

}  // namespace quenlo::sim
