// TCP connections, for serial ports that another machine serves over the network. A connection
// is a byte stream with the serial port's shape: a read that waits for the first byte or a stop
// event, a write with a limit. Connections go out with Nagle's delay off (each command leaves
// at once) and with keep-alive probes, so a peer that vanishes without closing is noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/serial.h"
#include "platform/types.h"

namespace quenlo {

// A host name that does not resolve. The system has no error number of its own for that on
// every platform; this is the one Windows gives (WSAHOST_NOT_FOUND), and ErrorText names it
// on each system.
constexpr ErrorCode ERROR_HOST_NOT_FOUND = 11001;

// The system's codes for the ways a network port fails, for the portable code above the
// sockets: no answer in time, a server that turns the client away, one that does not speak
// the protocol, a connection that ended, an address that is not one.
enum class NetFault { TimedOut, Busy, Unsupported, Lost, BadAddress, Interrupted };
ErrorCode NetError(NetFault fault);

class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  // Blocks until at least one byte is there (then reads up to cap bytes), stop is set, the peer
  // closes or resets the connection (HungUp), or the read fails. One reading thread at a time.
  virtual ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) = 0;
  // Sends all bytes, waiting at most limit_ms for room; stop ends the wait. written tells how
  // many went out. A connection the peer closed or reset is HungUp. One writing thread at a
  // time, which may be another than the reading one.
  virtual WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                            uint32_t limit_ms) = 0;
};

// Resolves host (a name, an IPv4 address or an IPv6 one without brackets) and connects to
// port, trying each address in turn for at most limit_ms in all. 0 or the error code:
// ERROR_HOST_NOT_FOUND when the name does not resolve, the system's "connection refused" when
// nothing listens there, its "timed out" when nothing answers.
ErrorCode ConnectTcp(const std::string& host, uint16_t port, uint32_t limit_ms,
                     std::unique_ptr<StreamSocket>& out);

}  // namespace quenlo
