// quenlo: watch and drive an I2C bus through a serial-port bus adapter.
//
// A program makes a quenlo::Adapter, says where the adapter is (a port number or a device
// path), opens it and runs its loop; the adapter's events reach the program's quenlo::Events.
//
//   quenlo::Adapter adapter;
//   adapter.SetDevice("/dev/ttyUSB0");
//   adapter.SetEvents(&my_events);
//   adapter.Open();               // throws quenlo::Error when the port cannot be opened
//   adapter.RunFor(10000);        // events are raised from in here, on this thread
//
// Threading: every member runs on the thread that calls it, and events are raised only from
// inside RunFor, RunUntil and Dispatch, on that thread. A program with its own poll loop adds
// Fd() to it (readable when there is work), waits no longer than NextDueMs(), and calls
// Dispatch(). An event handler may call back into the adapter, even to Close() it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenlo {

// A failure to open or configure the port: code is the system's error number (ENOENT for a
// port that does not exist, EBUSY for one another program holds, EACCES without permission).
class Error : public std::runtime_error {
 public:
  Error(uint32_t code, std::string text);
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

// One bus message, from a start or repeated start to its stop, repeated start or overrun.
struct Message {
  int address = -1;  // the address byte, read/write bit included; -1 for a message of no bytes
  int addr7 = -1;    // the 7-bit address
  char rw = 'W';     // 'R' when the read/write bit is set
  std::vector<uint8_t> bytes;  // address byte first
  // Per byte: true when acknowledged. Empty unless acknowledge detection is on. A read's last
  // byte, which the master leaves unacknowledged, reads true when that is what happened.
  std::vector<bool> acks;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;  // equals start for an overrun
  double start_date = 0.0;  // the same times as automation dates (days since 1899-12-30, local)
  double end_date = 0.0;    // 0 for an overrun
  bool repeated_start = false;
  bool stop = false;
  bool transmitted = false;  // the adapter sent it itself, as bus master
  bool overrun = false;      // the adapter lost data during it; its end is unknown
};

// What the receive path had to drop since the adapter object was made.
struct Losses {
  uint64_t received_bytes = 0;
  uint64_t messages = 0;
  uint64_t triggers = 0;
};

class Events {
 public:
  virtual ~Events() = default;
  virtual void OnMessage(const Message& /*message*/) {}
  virtual void OnTrigger(std::chrono::system_clock::time_point /*time*/, bool /*rising*/) {}
  // An emulated slave (1 to 4) was addressed; request: a master reads it and waits for data.
  virtual void OnSlave(int /*slave*/, int /*address*/, bool /*request*/) {}
  // The connection came up (connected) or the adapter never answered (not connected, closed).
  virtual void OnConnection(bool /*connected*/) {}
  // The state of the bus lines changed: 0 fine, 1 clock stuck, 2 data stuck, 3 both.
  virtual void OnLineStatus(int /*status*/) {}
  virtual void OnDataLost(const Losses& /*totals*/) {}
  // The device went away (unplugged); Close() and open again when it is back.
  virtual void OnDeviceLost() {}
};

class Adapter {
 public:
  Adapter();
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Where the adapter is: a port number (COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31,
  // COM65-96 /dev/ttyACM0-31) or any tty path, a pseudo-terminal included.
  void SetPort(int number);
  void SetDevice(const std::string& path);
  // 57600, 115200, 230400, 460800 or 921600; anything else means 115200.
  void SetBaudRate(int32_t baud);
  int32_t BaudRate() const;
  // Report which bytes were acknowledged (the adapter must watch for it).
  void SetAckDetect(bool on);
  void SetEvents(Events* events);

  // Opens the port and starts the handshake; OnConnection tells how it went.
  void Open();
  void Close();
  bool IsOpen() const;
  // The handshake is done and the bus is being watched.
  bool IsConnected() const;
  int DeviceType() const;          // 0 until connected
  double FirmwareVersion() const;  // 0 until connected
  Losses GetLosses() const;

  // Bus master (adapters of types 2, 4 and 6): false when refused. The result arrives as a
  // Message with transmitted set.
  bool Write(int addr7, std::span<const uint8_t> bytes, int read_back = 0);
  bool Read(int addr7, int length);

  // The loop.
  void RunFor(uint32_t ms);
  bool RunUntil(const std::function<bool()>& done, uint32_t max_ms);
  int Fd() const;
  // Milliseconds until the next timer is due, nothing when none is set.
  std::optional<int64_t> NextDueMs() const;
  // Handles what is there now without waiting.
  void Dispatch();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
