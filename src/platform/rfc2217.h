// Serial ports that another machine serves over the network with RFC 2217 (telnet with the
// COM-PORT-OPTION, as ser2net serves them), named "rfc2217://HOST:PORT". Such a port behaves
// as a local one behind the same SerialPort interface: line settings go to the server as
// COM-PORT-OPTION commands (a speed change waits for the server's answer, which is the speed
// the port now runs at), a purge discards what the server and this side still hold, and data
// travels with every 0xFF doubled both ways. A connection that ends is a hung-up device.
//
// The codec below is the protocol alone, with no socket: the port is built on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/serial.h"
#include "platform/types.h"

namespace quenlo {

namespace telnet {

constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

constexpr uint8_t OPT_BINARY = 0;
constexpr uint8_t OPT_SGA = 3;  // suppress go-ahead
constexpr uint8_t OPT_COM_PORT = 44;

// COM-PORT-OPTION commands as the client sends them; the server answers each with the same
// code plus CPO_SERVER.
constexpr uint8_t CPO_SIGNATURE = 0;
constexpr uint8_t CPO_SET_BAUDRATE = 1;
constexpr uint8_t CPO_SET_DATASIZE = 2;
constexpr uint8_t CPO_SET_PARITY = 3;
constexpr uint8_t CPO_SET_STOPSIZE = 4;
constexpr uint8_t CPO_SET_CONTROL = 5;
constexpr uint8_t CPO_NOTIFY_LINESTATE = 6;
constexpr uint8_t CPO_NOTIFY_MODEMSTATE = 7;
constexpr uint8_t CPO_FLOWCONTROL_SUSPEND = 8;
constexpr uint8_t CPO_FLOWCONTROL_RESUME = 9;
constexpr uint8_t CPO_SET_LINESTATE_MASK = 10;
constexpr uint8_t CPO_SET_MODEMSTATE_MASK = 11;
constexpr uint8_t CPO_PURGE_DATA = 12;
constexpr uint8_t CPO_SERVER = 100;

constexpr uint8_t PARITY_NONE = 1;
constexpr uint8_t STOPSIZE_1 = 1;
constexpr uint8_t CONTROL_NO_FLOW = 1;
constexpr uint8_t CONTROL_DTR_ON = 8;
constexpr uint8_t CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_RTS_ON = 11;
constexpr uint8_t CONTROL_RTS_OFF = 12;
constexpr uint8_t PURGE_RECEIVE = 1;  // what the server received from the device, not yet sent
// Line state: the errors of the line; modem state: the levels of CTS, DSR, RI and CD.
constexpr uint8_t LINESTATE_ERRORS = 0x1E;
constexpr uint8_t MODEMSTATE_LEVELS = 0xF0;

// What the decoder finds beside the data.
class Sink {
 public:
  virtual ~Sink() = default;
  // A request or an answer: verb is DO, DONT, WILL or WONT.
  virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
  // A complete subnegotiation, its bytes unescaped; produced is how many data bytes this Feed
  // had put out before it, so that a receiver can place it in the data.
  virtual void OnSubnegotiation(uint8_t option, const uint8_t* data, size_t n, size_t produced) = 0;
};

// The receiving side of the stream: data bytes out, doubled 0xFF as one, commands to the sink.
// Any split of the stream across Feed calls decodes the same.
class Decoder {
 public:
  // Decodes n bytes of in; the data bytes go to out, which has room for n (it may be in
  // itself). Returns their count.
  size_t Feed(const uint8_t* in, size_t n, uint8_t* out, Sink& sink);

  static constexpr size_t SUB_MAX = 64;  // longer subnegotiations are dropped whole

 private:
  enum class State { Data, Command, Option, SubOption, Sub, SubCommand };
  State state_ = State::Data;
  uint8_t verb_ = 0;
  uint8_t sub_option_ = 0;
  std::array<uint8_t, SUB_MAX> sub_{};
  size_t sub_len_ = 0;
  bool sub_overflow_ = false;
};

// What the client agrees to: binary transfer both ways, no go-ahead, and the COM-PORT-OPTION
// on its side. Anything else the server asks for is refused.
class Negotiation {
 public:
  // The requests that open a connection, in the order sent; they count as asked from here.
  static constexpr size_t OPENING_BYTES = 15;
  std::array<uint8_t, OPENING_BYTES> Open();

  // Takes the server's verb for option; the answer to send, if one is due (a server's answer to
  // our own request, or a request repeated for a state already in force, gets none).
  std::optional<std::array<uint8_t, 3>> OnReceived(uint8_t verb, uint8_t option);

  // The server took or refused what this side asked: the COM-PORT-OPTION, and binary both ways.
  bool Settled() const;
  // It took all of them.
  bool Accepted() const;

 private:
  enum class Side : uint8_t { Off, Asked, On, Refused };
  // Ours: what we WILL do (the server's DO and DONT answer it); theirs: what the server WILL do.
  std::array<Side, 256> ours_{};
  std::array<Side, 256> theirs_{};
};

// A COM-PORT-OPTION command as sent: IAC SB 44 command value... IAC SE, 0xFF in the value
// doubled.
struct Frame {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};
Frame ComPortCommand(uint8_t command, const uint8_t* value, size_t n);
Frame ComPortCommand(uint8_t command, uint8_t value);
// SET-BAUDRATE: the speed in four bytes, most significant first.
Frame SetBaudCommand(uint32_t baud);

// Doubles every 0xFF of in into out, which has room for cap bytes, without splitting a pair.
// Returns how many bytes of in went; out_n is how many bytes were written.
size_t Escape(const uint8_t* in, size_t n, uint8_t* out, size_t cap, size_t& out_n);

}  // namespace telnet

// Whether a device path names a port served over the network ("rfc2217://...").
bool IsRemoteSerialUrl(const std::string& path);

// The host and port of "rfc2217://HOST:PORT" (HOST a name, an IPv4 address or an IPv6 one in
// brackets, PORT 1 to 65535); nothing for another form.
struct RemoteSerialAddress {
  std::string host;
  uint16_t port = 0;
};
std::optional<RemoteSerialAddress> ParseRemoteSerialUrl(const std::string& url);

// Connects to the server and agrees the options. 0 or the error code: EINVAL for a malformed
// URL, ERROR_HOST_NOT_FOUND, the system's "connection refused" or "timed out", EBUSY when the
// server closes the connection at once (it serves the port to another client),
// EPROTONOSUPPORT when it refuses the COM-PORT-OPTION or binary transfer.
ErrorCode OpenRemoteSerial(const std::string& url, std::unique_ptr<SerialPort>& out);

}  // namespace quenlo
