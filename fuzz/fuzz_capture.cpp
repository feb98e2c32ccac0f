// Fuzz target: a capture file, as `quenlo replay FILE` reads it: libpcap's reading of a pcap or
// pcapng file, the packets' times, the packet decoder and everything the replay prints.
//
// The input is the file. It is written to a file in memory that the reader opens by its path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/capture_events.h"
#include "fuzz/fuzz_check.h"
#include "tools/quenlo/capture.h"

namespace {

// Packets read from one input, at most: a capture of empty packets is cheap to write and long
// to read.
constexpr int kMaxPackets = 4096;

int MemoryFile() {
  static const int fd = [] {
    const int f = memfd_create("capture", MFD_CLOEXEC);
    QUENLO_FUZZ_CHECK(f >= 0);
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = MemoryFile();
  QUENLO_FUZZ_CHECK(ftruncate(fd, 0) == 0);
  QUENLO_FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::string error;
  const std::unique_ptr<quenlo::cli::CaptureReader> reader =
      quenlo::cli::CaptureReader::Open(path, error);
  if (!reader) {
    QUENLO_FUZZ_CHECK(!error.empty());
    return 0;
  }
  quenlo::fuzz::EventSink sink;
  quenlo::cli::PacketDecoder decoder;
  for (int i = 0; i < kMaxPackets; ++i) {
    const std::optional<quenlo::cli::Packet> packet = reader->Next();
    if (!packet) break;
    sink.Take(decoder.Feed(*packet));
  }
  sink.Take(decoder.Finish());
  sink.Finish();
  return 0;
}
