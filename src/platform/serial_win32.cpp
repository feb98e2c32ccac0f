// The serial port on Windows: overlapped I/O on \\.\COMn is its implementation to come. Until
// then opening any port fails with ERROR_NOT_SUPPORTED, so that setting Enabled raises the
// automation error with the system's text and a host sees why no port opens.
#include "platform/serial.h"

#include <windows.h>

namespace quenlo {

namespace {

class Win32SerialBackend final : public SerialBackend {
 public:
  ErrorCode Open(const std::string& /*device_name*/, std::unique_ptr<SerialPort>& out) override {
    out.reset();
    return ERROR_NOT_SUPPORTED;
  }
};

}  // namespace

// The header's name for the platform's real backend.
SerialBackend& SystemSerialBackend() {
  static Win32SerialBackend backend;
  return backend;
}

ErrorCode OpenSerialDevice(const std::string& /*path*/, std::unique_ptr<SerialPort>& out) {
  out.reset();
  return ERROR_NOT_SUPPORTED;
}

}  // namespace quenlo
