// The adapter's emulated slaves: on types 2 and 6 it answers another master on the bus at up to
// four addresses, from its registers and buffers 1 to 4, and asks the host for what it lacks.
//
// Slave n (1 to 4) answers while bit n of the enable mask 'A' and bit 7 of configuration byte 1
// are set, at the address byte in register 0x90 + n, whose bit 0 must be set (the host always
// sends it so); the read/write bit of the master's address byte is not compared. The lowest
// numbered slave wins when two share an address. Register 0x88 + n says what a read returns:
// - 0 to 32: buffer mode, that many bytes of buffer n, over and over; 0 reads the idle line.
// - 0x80 + the low five bits of the length: buffer mode with data longer than the buffer. The
//   host loaded only the first half; the whole length is the block count in 'B'/'C' times 32
//   plus those bits, and the host sends the block count with the answer to the first refill
//   request, so the length is known from then on.
// - 0xC0 (bits 6 and 7): event mode. A read reports the request 0xB0 + n and waits for the host:
//   the answer's length in 'L' (0 to 32, or 0xC0 + the low five bits with the block count in
//   'B'/'C', sent before 'L'), then, unless it is empty, its first bytes in half 0 of buffer n.
//
// Data longer than a half of the buffer (buffer mode over 32 bytes, event answers over 16) is
// streamed: the adapter asks with the refill request 0xF5 for the next 16 bytes, right after
// the address byte for the second half, then each time the master acknowledges a byte that
// used up a half the next bytes will go into, and before it sends a byte from a half it asked
// for, it waits until the host has written into that half (a real adapter stretches the bus
// clock meanwhile). At the data's end the host starts again from the first byte, into the first
// half; the adapter asks for that only when the master reads past the end, since the master
// says with its missing acknowledge which byte is its last.
//
// After a read of streamed buffer-mode data the host loads the slave again; until it has (its
// length register is written), a read of that slave waits. Writes to an emulated slave are
// acknowledged byte by byte and kept nowhere: the host sees them in the report like any
// traffic.
//
// Not thread-safe: the adapter calls it under its own lock. The refill and request tokens go
// into the report given, inside the open message; whoever drives the bus sends them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/bus_report.h"

namespace quenlo::sim {

class SlaveEngine {
 public:
  using Memory = std::array<uint8_t, 256>;
  static constexpr int kSlaves = 4;

  // registers and buffer are the adapter's memories; they and report must outlive the engine.
  SlaveEngine(const Memory& registers, const Memory& buffer, BusReport& report);

  // Only types 2 and 6 emulate slaves.
  void SetDeviceType(uint8_t type);

  // The slave (1 to 4) that answers this address byte now, or 0.
  int Find(uint8_t address_byte) const;
  // A master addressed slave n, which acknowledged; read: the read/write bit was set.
  void Start(int n, bool read);
  // The next byte a master reads; nullopt while the slave waits for the host.
  std::optional<uint8_t> Read();
  // The master's acknowledge of the byte it just read: true when it will read another.
  void Acknowledged(bool more);
  // The transaction ended (a stop, or a repeated start).
  void Stop();

  // The host wrote buffer memory or registers (the memories already hold the values). True
  // when a read that waited may go on.
  bool OnBufferWritten(uint8_t address, size_t count);
  bool OnRegistersWritten(uint8_t first, size_t count);
  // A new report stream: nothing is pending any more.
  void Restart();

  // A read stands still until the host answers.
  bool waiting() const;
  // Slave n waits for the host to load it again after a streamed read.
  bool awaiting_reload(int n) const { return n >= 1 && n <= kSlaves && reload_[n]; }

 private:
  enum class Phase {
    Idle,     // no read of a slave
    Request,  // an event-mode read waits for the host's answer
    Reload,   // a buffer-mode read waits for the host to load the slave again
    Serving,  // bytes go out
  };

  enum class HalfState { Stale, Awaited, Ready };
  struct Half {
    HalfState state = HalfState::Stale;
    uint32_t end = 0;  // one past the last data position the half holds
  };

  // The data as the slave is loaded (buffer mode) or as the host answered (event mode).
  void BeginBufferData();
  void BeginAnswer();
  void BeginData(uint32_t length, bool streamed, bool length_known);
  // Asks for every refill that the halves have room for.
  void RequestAhead();
  uint32_t BlockCount() const;
  uint8_t BufferByte(uint32_t offset) const;

  const Memory& registers_;
  const Memory& buffer_;
  BusReport& report_;
  bool capable_ = true;

  int slave_ = 0;  // the slave in the open transaction, 0 for none
  bool reading_ = false;
  bool event_read_ = false;
  Phase phase_ = Phase::Idle;
  std::array<bool, kSlaves + 1> reload_{};  // by slave number

  // An event-mode request: the answer's length has come.
  bool answer_length_ = false;

  // The data being served, by data position (0 = its first byte).
  uint32_t length_ = 0;
  bool streamed_ = false;
  bool length_known_ = false;
  uint8_t length_low_ = 0;  // of buffer-mode data whose block count is still to come
  uint32_t pos_ = 0;        // the next byte to send
  uint32_t fetch_ = 0;      // the next byte the host will write (its position in the data)
  bool first_read_ = true;
  bool at_end_ = false;       // the byte just read was the data's last
  bool wrap_wanted_ = false;  // and the master read on: the host starts the data again
  std::array<Half, 2> halves_{};
};

}  // namespace quenlo::sim
