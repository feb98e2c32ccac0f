// The serial port service: open by device name, line settings, purge, error clearing, and a
// read and a write that a stop event can end. The system's backend serves real devices (on
// POSIX through termios, pseudo-terminals included); other backends (the in-process simulated
// adapter) plug in behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/types.h"

namespace quenlo {

// Everything of a port's line setting that the control changes. Framing is always 8 data bits,
// no parity, one stop bit, raw bytes, no flow control.
struct LineSettings {
  uint32_t baud = 115200;
  bool dtr = false;
  bool rts = false;
};

// HungUp: the device went away for good (a USB adapter unplugged, the far side of a
// pseudo-terminal closed); reads and writes will not succeed again on this port.
enum class ReadResult { Data, Stopped, Failed, HungUp };
enum class WriteResult { Done, Stopped, TimedOut, Failed, HungUp };
// What WaitInput ended with. Closed: the port hung up or failed, which a read then tells apart.
enum class InputWait { Input, Closed, First, Second, TimedOut };

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual ErrorCode SetQueues(uint32_t in_bytes, uint32_t out_bytes) = 0;
  // Reads return what is there at once, or wait for the first byte.
  virtual ErrorCode SetTimeouts() = 0;
  virtual ErrorCode GetSettings(LineSettings& out) = 0;
  // Writes a complete setting. A line (DTR, RTS) that the device cannot drive, as on a
  // pseudo-terminal, is not an error.
  virtual ErrorCode SetSettings(const LineSettings& settings) = 0;
  // Discards everything received and not yet read.
  virtual ErrorCode PurgeInput() = 0;
  // Clears the line error state after a failed read or write.
  virtual void ClearErrors() = 0;
  // Blocks until at least one byte is there (then reads up to cap bytes), stop is set, or the
  // read fails. May be called from another thread than the other operations.
  virtual ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) = 0;
  // Writes all bytes, waiting at most limit_ms for room; stop ends the wait. written tells how
  // many went out, also when the limit or the stop ended the write early.
  virtual WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                            uint32_t limit_ms) = 0;

  // Where a port's input can be read without a thread blocked in Read: by a loop that waits on
  // this descriptor with others. -1 where input only comes through Read (overlapped reads, a
  // telnet stream, an in-process device); the members below are then never used.
  virtual WaitHandle InputHandle() const { return -1; }
  // Reads what is there now without waiting: Data (got is 0 when nothing was), Failed or HungUp.
  virtual ReadResult ReadNow(uint8_t* /*buf*/, size_t /*cap*/, size_t& got) {
    got = 0;
    return ReadResult::Failed;
  }
  // Waits until input (or a hang-up) is there, first or second is set, or ms pass (INFINITE).
  virtual InputWait WaitInput(Event& /*first*/, Event& /*second*/, uint32_t /*ms*/) {
    return InputWait::Input;
  }
  // How many bytes wait to be read; -1 when that cannot be told (the port may be gone).
  virtual long QueuedInput() { return -1; }
};

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  // Opens a device by its name ("\\.\COMn"), read and write, exclusively. 0 or the error code:
  // ENOENT for a name with no device behind it, EBUSY when another opener holds it.
  virtual ErrorCode Open(const std::string& device_name, std::unique_ptr<SerialPort>& out) = 0;
};

// Real devices, named through the port namespace (platform/ports.h).
SerialBackend& SystemSerialBackend();

// Opens a device by its path (a tty on POSIX), as the backend does once the name is resolved.
// Exclusive: on POSIX TIOCEXCL and an flock, so a second opener gets EBUSY even as root.
ErrorCode OpenSerialDevice(const std::string& path, std::unique_ptr<SerialPort>& out);

}  // namespace quenlo
