// Reading a serial port in a test: until n bytes came or the read ends otherwise (stopped,
// hung up, failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/event.h"
#include "platform/serial.h"

namespace quenlo::test {

inline std::vector<uint8_t> ReadAtLeast(SerialPort& port, size_t n, Event& stop) {
  std::vector<uint8_t> got;
  uint8_t buf[256];
  while (got.size() < n) {
    size_t k = 0;
    if (port.Read(buf, sizeof buf, k, stop) != ReadResult::Data) break;
    got.insert(got.end(), buf, buf + k);
  }
  return got;
}

}  // namespace quenlo::test
