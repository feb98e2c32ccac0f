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
//
// Beside the typed members, the control's whole automation interface is reachable by name with
// plain values (Get, Set, Call and Members): every property and method under the name the
// control gives it ("TransmitBaud", "Input", "Transmit", "SlaveConfigBuffer", ...).
//
//   adapter.Set("AckDetect", true);
//   adapter.Call("Transmit", {0xA0, quenlo::Value::Bytes{0x00, 0x11, 0x22}});
//   // inside OnMessage: the message properties describe the message being delivered
//   quenlo::Value input = adapter.Get("Input");   // a List of whole numbers
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenlo {

// A failure of the adapter or of a call by name. what() is the text the control gives.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    System,           // the port could not be opened or configured; code is the errno
    UnknownName,      // no member of the automation interface has that name
    ReadOnly,         // a property that cannot be set
    NotAProperty,     // Get or Set of a method
    TypeMismatch,     // a value the member cannot take in that form
    Overflow,         // a number out of the member's range
    ArgumentCount,    // too few or too many arguments for a method
    InvalidArgument,  // the control refused an argument (a Length beyond its array)
    Other,            // any other error the control raised
  };

  // A system error: the port (Kind::System).
  Error(uint32_t code, std::string text);
  Error(Kind kind, uint32_t code, std::string text, uint32_t status);
  // The system's error number for Kind::System (ENOENT for a port that does not exist, EBUSY
  // for one another program holds, EACCES without permission); otherwise the control's error
  // number, the low 16 bits of status.
  uint32_t code() const { return code_; }
  Kind kind() const { return kind_; }
  // The automation status code: 0x800A0000 | code for the control's own errors (the port's
  // among them), a dispatch error code (0x8002xxxx) for a call the interface refused.
  uint32_t status() const { return status_; }

 private:
  Kind kind_;
  uint32_t code_;
  uint32_t status_;
};

// Error::code() for a device rfc2217://HOST:PORT whose host name does not resolve (the system
// has no errno for it); a port nothing listens on is ECONNREFUSED, no answer ETIMEDOUT, a server
// that serves the port to another client EBUSY, one without RFC 2217 EPROTONOSUPPORT.
constexpr uint32_t kHostNotFound = 11001;

// An automation date: days since 1899-12-30 00:00 local time, the time of day as the fraction.
struct Date {
  double days = 0.0;
  bool operator==(const Date&) const = default;
};

// A date as a point in time, to the millisecond, by the system's zone rules, and back.
std::chrono::system_clock::time_point DateToTime(Date date);
Date TimeToDate(std::chrono::system_clock::time_point time);

// A value of the automation interface in plain types. Arrays the control returns (Input, Acks,
// ComPortList) come as a List of whole numbers. A List given to the control is an array of
// values and Bytes an array of whole numbers 0 to 255: the control's methods take either where
// they take data. An empty Value given as a method's argument leaves that argument out.
class Value {
 public:
  using Bytes = std::vector<uint8_t>;
  using List = std::vector<Value>;
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, List, Date>;

  Value() = default;
  Value(bool v) : data(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v)
      : data(static_cast<int64_t>(v)) {}
  Value(double v) : data(v) {}
  Value(std::string v) : data(std::move(v)) {}
  Value(const char* v) : data(std::string(v)) {}
  Value(Bytes v) : data(std::move(v)) {}
  Value(List v) : data(std::move(v)) {}
  Value(Date v) : data(v) {}

  bool empty() const { return std::holds_alternative<std::monostate>(data); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(data);
  }
  // The value as T; std::bad_variant_access when it holds another type.
  template <typename T>
  const T& as() const {
    return std::get<T>(data);
  }
  bool operator==(const Value&) const = default;

  Storage data;
};

// One member of the automation interface, as the control's type library describes it.
struct Member {
  std::string name;
  int32_t dispid = 0;
  bool method = false;              // a method; otherwise a property
  bool writable = false;            // a property that Set takes
  std::string type;                 // a property's type or a method's result ("void": none)
  std::vector<std::string> params;  // a method's parameters, in order
  size_t required = 0;              // how many of them a call must give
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

  // The payload: the bytes after the address byte.
  std::span<const uint8_t> data() const {
    return bytes.empty() ? std::span<const uint8_t>() : std::span<const uint8_t>(bytes).subspan(1);
  }
  // What the bus saw at bytes[i]: true when its receiver pulled SDA low (acknowledged), false
  // when not, the master's usual not-acknowledge of a read's last byte included; nullopt
  // without acknowledge detection. acks keeps the control's entries, where that last one of a
  // read is inverted.
  std::optional<bool> bus_acked(size_t i) const {
    if (i >= acks.size() || i >= bytes.size()) return std::nullopt;
    const bool inverted = (bytes[0] & 1) != 0 && i + 1 == acks.size();
    return acks[i] != inverted;
  }
};

// What the receive path had to drop since the adapter object was made.
struct Losses {
  uint64_t received_bytes = 0;
  uint64_t messages = 0;
  uint64_t triggers = 0;
};

// What the handshake saw on the current or last connection: enough to say why a connection
// never came up (nothing answered, something that is not this adapter did, or the adapter
// never finished). Reset when a port opens.
struct Diagnostics {
  enum class Fault {
    None,          // no fault
    WrongEcho,     // a byte of the speed command came back other than it went
    LongReply,     // the answer to the speed command passed 15 bytes without its end
    SpeedRefused,  // the port cannot run at BaudRate(); the connection fell back to 115200
  };
  uint32_t bytes = 0;              // bytes received before the connection came up
  uint32_t syncs = 0;              // the adapter's sync bytes (0xF0) among them
  uint32_t restarts = 0;           // handshakes started over for one of the faults
  Fault last_fault = Fault::None;  // the last of those faults
  uint8_t echo_expected = 0;       // for WrongEcho: the byte sent
  uint8_t echo_got = 0;            // for WrongEcho: the byte that came back
  int device_type = 0;             // the identity last reported, even if the link never ran
  uint8_t firmware = 0;            // its version byte: major in the high nibble, tenths low
  bool identified = false;         // a device type and a version were reported
};

// What the trigger line does: an input whose edges are reported (OnTrigger), or an output the
// adapter drives on a match of bytes, on a slave's or its own transfer, or at a fixed level.
enum class TriggerType : int32_t {
  Off = 0,
  InputEdge = 1,
  InputRisingEdge = 2,
  InputFallingEdge = 3,
  OutputHighOnMatch = 4,
  OutputLowOnMatch = 5,
  OutputHighOnSlave = 6,
  OutputLowOnSlave = 7,
  OutputHighOnMaster = 8,
  OutputLowOnMaster = 9,
  OutputHigh = 10,
  OutputLow = 11,
};

// The serial ports there are, by number (COM1-32 /dev/ttyS0-31, ...), as ComPortList says.
std::vector<int> PortNumbers();
// The device a port number names ("/dev/ttyUSB0"); nothing when it names none.
std::optional<std::string> PortPath(int number);

class Events {
 public:
  virtual ~Events() = default;
  virtual void OnMessage(const Message& /*message*/) {}
  virtual void OnTrigger(std::chrono::system_clock::time_point /*time*/, bool /*rising*/) {}
  // An emulated slave (1 to 4) was addressed; request: a master reads it and waits for data.
  virtual void OnSlave(int /*slave*/, int /*address*/, bool /*request*/) {}
  // The control's Status event: 0 for the connection, 1 for the bus lines. OnConnection or
  // OnLineStatus follows it with what changed.
  virtual void OnStatus(int /*status*/) {}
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
  // COM65-96 /dev/ttyACM0-31) or any tty path, a pseudo-terminal included, or a port another
  // machine serves with RFC 2217 (ser2net): "rfc2217://HOST:PORT".
  void SetPort(int number);
  void SetDevice(const std::string& path);
  // 57600, 115200, 230400, 460800 or 921600; anything else means 115200.
  void SetBaudRate(int32_t baud);
  int32_t BaudRate() const;
  // Report which bytes were acknowledged (the adapter must watch for it).
  void SetAckDetect(bool on);
  // The adapter's pull-up resistors on the bus lines (device types that can be master); set
  // before Open, they go with the connection's configuration.
  void SetPullups(bool on);
  bool Pullups() const;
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
  // What the handshake saw, to say why the connection did not come up.
  Diagnostics GetDiagnostics() const;
  // Loads a settings file (the port, the speeds, acknowledge detection, the trigger, the
  // slaves' addresses) as the command's --settings does, with each value as its property's
  // setter would keep it. A file with any fault changes nothing: Error (Kind::Other) says
  // which file and line. Call it before Open.
  void LoadSettings(const std::string& path);

  // Bus master (adapters of types 2, 4 and 6), to a 7-bit address (0 to 0x7F): false when
  // refused. The result arrives as a Message with transmitted set. Write sends up to 65535
  // bytes and then reads read_back bytes (0 to 255) after a repeated start; that read is the
  // Message after the write's, with repeated_start set. Read reads 1 to 32767 bytes.
  bool Write(int addr7, std::span<const uint8_t> bytes, int read_back = 0);
  bool Read(int addr7, int length);
  // Like every member, the master calls run on the loop's thread; their reports arrive as
  // OnMessage from inside the loop.
  // The same, keeping the bus (types 4 and 6, connected): the message ends without a stop, so
  // the next one starts with a repeated start. ReleaseBusHold gives the bus its stop.
  bool WriteHeld(int addr7, std::span<const uint8_t> bytes);
  bool ReadHeld(int addr7, int length);
  void ReleaseBusHold();
  // A read of 1 to 65535 bytes, as the adapter counts them (Read takes the automation method's
  // 32767 at most), holding the bus when hold is set (as ReadHeld). false when refused.
  bool ReadLong(int addr7, int length, bool hold = false);
  // Transfers are queued and sent one at a time. Idle: none is queued or in progress, the last
  // one was reported or given up.
  bool IsMasterIdle() const;
  // How many times the transfer in progress went out (a report that does not match what was
  // written sends it again, 10 times at most); 0 when none is in progress.
  int MasterSends() const;
  // The bit rate of the adapter's own transfers: 50000, 100000, 200000 or 400000.
  void SetTransmitBaud(int32_t baud);
  int32_t TransmitBaud() const;
  bool AckDetect() const;
  // The bus lines as last reported: 0 fine, 1 clock stuck, 2 data stuck, 3 both.
  int LineStatus() const;

  // The trigger (TriggerType). The adapter keeps what its device type can do: a match mode
  // before a match is loaded is Off, type 4's line is an output only; Trigger() says what it
  // kept. Set it once connected, after SetTriggerMatch for a match mode.
  void SetTrigger(TriggerType type);
  TriggerType Trigger() const;
  // The bytes (1 to 32, the address byte with its read/write bit first) whose passing on the
  // bus drives the trigger output; after_start: only right after a start or repeated start.
  // Types 2 and 6, connected; false when refused.
  bool SetTriggerMatch(std::span<const uint8_t> bytes, bool after_start = true);

  // The time of the last trigger delivered (inside OnTrigger: that one's) as the automation
  // date the control stamped it with (days since 1899-12-30, local, like Message::start_date),
  // exactly as stamped: OnTrigger's time is the same moment to the millisecond. 0 before any.
  double TriggerDate() const;

  // Emulated slaves, numbered 1 to 4, answering other masters' reads (types 2 and 6). A slave
  // given a 7-bit address (0 to 0x7F) answers in buffer mode with no data until configured;
  // false for a slave number or an address out of range.
  bool SetSlaveAddress(int slave, int addr7);
  // The slave's 7-bit address; nothing for a disabled slave or a number out of range.
  std::optional<int> SlaveAddress(int slave) const;
  // Buffer mode, once connected: every read of the slave gets these bytes. false when refused.
  bool SlaveBuffer(int slave, std::span<const uint8_t> bytes);
  // Event mode, once connected: each read raises OnSlave with request set, and the master
  // waits for SlaveData. false when refused.
  bool SlaveEvent(int slave);
  // The slave stops answering. false when refused.
  bool SlaveDisable(int slave);
  // Only from inside OnSlave for a request: the bytes for the waiting master; false elsewhere.
  bool SlaveData(std::span<const uint8_t> bytes);

  // For a program that must stop (a signal came) while a call waits for the adapter: an
  // acknowledged command waits up to 5 s, a write to a line that takes nothing up to 2 s.
  // Interrupt makes every such wait give up at once, until ClearInterrupt: a command still
  // goes out, but nothing waits for its answer (it is given up as one the adapter never
  // answered), and no write waits for room. Interrupt and IsInterrupted may be called from
  // any thread, such as one that watches for signals; the call that waited returns soon after.
  void Interrupt();
  void ClearInterrupt();
  bool IsInterrupted() const;

  // The loop.
  void RunFor(uint32_t ms);
  bool RunUntil(const std::function<bool()>& done, uint32_t max_ms);
  // For a program's own poll loop: readable while there is work for Dispatch (also the port's
  // bytes, which on POSIX this thread reads itself while it keeps up), with NextDueMs as the
  // time limit. It stays readable until Dispatch has handled that work.
  int Fd() const;
  // Milliseconds until the next timer is due, nothing when none is set.
  std::optional<int64_t> NextDueMs() const;
  // Handles what is there now without waiting; how many pieces of work it handled.
  size_t Dispatch();

  // The automation interface by name, for every property and method. Names are matched as the
  // control matches them, without regard to case. Failures throw Error, with the kind of
  // failure and the control's text; the control's own rules stay as they are (a value a
  // setter cannot take is replaced or ignored, a method refuses with false).
  //   Set("Enabled", true) is Open(), Set("Enabled", false) Close(); Set("ComPort", n) is
  //   SetPort(n) as the control takes it (the low 8 bits, ignored while open).
  static const std::vector<Member>& Members();
  // The member of that name, matched as Get, Set and Call match it (without regard to case);
  // null when there is none.
  static const Member* FindMember(std::string_view name);
  Value Get(std::string_view name);
  void Set(std::string_view name, const Value& value);
  // A property's value when name is a property and args is empty.
  Value Call(std::string_view name, const std::vector<Value>& args = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo
