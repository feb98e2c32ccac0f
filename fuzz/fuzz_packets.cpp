// Fuzz target: the packets of a capture as libpcap hands them over, straight into the packet
// decoder and everything `quenlo replay` prints, with times of any value a file can give.
//
// The input is a run of packets, each:
//   a control byte: bit 0 set, an 8-byte time in Unix ms follows (little-endian, any value);
//                   clear, the time is the last one plus bits 2-7 ms;
//                   bit 1 set, a 2-byte length follows (little-endian), else a 1-byte length
//   the time, the length, and that many bytes of the packet (fewer at the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/capture_events.h"
#include "tools/quenlo/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quenlo::fuzz::EventSink sink;
  quenlo::cli::PacketDecoder decoder;
  int64_t unix_ms = 1766400000000;  // December 2025
  size_t i = 0;
  while (i < size) {
    const uint8_t control = data[i++];
    if (control & 1) {
      uint64_t raw = 0;
      const size_t n = size - i < 8 ? size - i : 8;
      std::memcpy(&raw, data + i, n);
      i += n;
      unix_ms = static_cast<int64_t>(raw);
    } else {
      // Wraps as the file's times can: unsigned arithmetic, then back.
      unix_ms = static_cast<int64_t>(static_cast<uint64_t>(unix_ms) + (control >> 2));
    }
    size_t length = 0;
    if (control & 2) {
      if (i + 2 > size) break;
      length = static_cast<size_t>(data[i] | (data[i + 1] << 8));
      i += 2;
    } else {
      if (i >= size) break;
      length = data[i++];
    }
    if (length > size - i) length = size - i;
    quenlo::cli::Packet p;
    p.unix_ms = unix_ms;
    p.data.assign(data + i, data + i + length);
    i += length;
    sink.Take(decoder.Feed(p));
  }
  sink.Take(decoder.Finish());
  sink.Finish();
  return 0;
}
