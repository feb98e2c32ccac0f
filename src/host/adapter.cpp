// The public host API over the control: the same connection, events and loop, with the
// automation types turned into plain values.

#include <cctype>
#include <cmath>
#include <ctime>
#include <utility>

#include "control/persistence.h"
#include "control/quenlo_ctrl.h"
#include "host/automation.h"
#include "host/diagnostics.h"
#include "idl/quenlo_idl.h"
#include "platform/date.h"
#include "platform/errors.h"
#include "platform/ports.h"
#include "quenlo/quenlo.h"

namespace quenlo {

namespace {

// Wraps one control object per Adapter and turns its automation calls, events and failures into
// plain C++ values, callbacks and exceptions. Setters and transfers go down through Impl to the
// control, while events come back up into Impl, which reshapes them and passes them to the host's
// Events object if one is set. The port is remembered beside the control, as a number or a device
// path, and is settled in Open, so a choice made while open waits for the next Open. Get, Set and
// Call reach the same control by member name, and Set routes Enabled through Open and Close so
// that both ways share this state.
constexpr int kHighestPort = 255;
// The connection properties that the adapter handles itself when they are set by name.
constexpr DISPID DISPID_COMPORT = idl::DQuenlo::ComPort;
constexpr DISPID DISPID_ENABLED = idl::DQuenlo::Enabled;

// The stamps of a run as points in time, as DateToTime gives them. Most stamps fall in the
// local second of the one before, and the zone's rules (mktime) look at the zone's file on
// every call: they are asked once for each new local second, not twice for every message.
class StampTimes {
 public:
  // A zero date stands for no stamp and gives the default time point. The cached value holds whole
  // seconds only, and the milliseconds are added afterwards, so stamps at 12:00:05.120 and
  // 12:00:05.480 share one zone lookup and still come out 360 ms apart.
  std::chrono::system_clock::time_point At(DATE date) {
    if (date == 0.0) return {};
    const LocalTime t = DateToLocalTime(date);
    if (!known_ || !SameSecond(t, second_)) {
      second_ = t;
      unix_seconds_ = LocalTimeToUnixSeconds(t);
      known_ = true;
    }
    return std::chrono::system_clock::from_time_t(static_cast<time_t>(unix_seconds_)) +
           std::chrono::milliseconds(t.millisecond);
  }

 private:
  // Milliseconds are left out on purpose: comparing them would defeat the cache. The year must
  // take part, or the same moment in another year would reuse the wrong value.
  static bool SameSecond(const LocalTime& a, const LocalTime& b) {
    return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
           a.month == b.month && a.year == b.year;
  }

  // Until the first lookup second_ holds no real stamp, so this flag forces that lookup whatever
  // second_ happens to compare equal to.
  bool known_ = false;
  LocalTime second_;
  int64_t unix_seconds_ = 0;
};

}  // namespace

Diagnostics host::ToDiagnostics(const LinkDiagnostics& d) {
  Diagnostics out;
  out.bytes = d.bytes;
  out.syncs = d.syncs;
  out.restarts = d.restarts;
  // There is no default label, so a fault without a case here leaves last_fault as Diagnostics
  // initialises it. A new HandshakeFault value needs its own case.
  switch (d.last_fault) {
    case HandshakeFault::None:
      out.last_fault = Diagnostics::Fault::None;
      break;
    case HandshakeFault::WrongEcho:
      out.last_fault = Diagnostics::Fault::WrongEcho;
      break;
    case HandshakeFault::LongReply:
      out.last_fault = Diagnostics::Fault::LongReply;
      break;
    case HandshakeFault::SpeedRefused:
      out.last_fault = Diagnostics::Fault::SpeedRefused;
      break;
  }
  out.echo_expected = d.echo_expected;
  out.echo_got = d.echo_got;
  out.device_type = d.device_type;
  out.firmware = d.firmware;
  out.identified = d.identified;
  return out;
}

// Uses a control of its own that is never enabled, so listing the ports needs no Adapter. Any
// result other than an array of variants gives an empty list.
std::vector<int> PortNumbers() {
  const CQuenloCtrl ctrl;
  const Variant list = ctrl.GetComPortList();
  std::vector<int> numbers;
  if (list.vt != (VT_ARRAY | VT_VARIANT) || !list.parray) return numbers;
  for (uint32_t i = 0; i < list.parray->Count(); ++i) {
    // The element's type is not tested before iVal is read, so this depends on the control listing
    // its ports as VT_I2 values.
    numbers.push_back(list.parray->VariantAt(i).iVal);
  }
  return numbers;
}

std::optional<std::string> PortPath(int number) {
  return PortNamespace::Instance().PathFor(number);
}

// The short form for system errors: the code goes into the low bits of a control-facility status,
// so status and code describe the same failure.
Error::Error(uint32_t code, std::string text)
    : Error(Kind::System, code, std::move(text), FACILITY_CONTROL_BASE | code) {}

Error::Error(Kind kind, uint32_t code, std::string text, uint32_t status)
    : std::runtime_error(std::move(text)), kind_(kind), code_(code), status_(status) {}

// Holds the control and receives its events. The control keeps pointers to this object and to
// site, so an Impl must stay at one address; Adapter holds it through a unique_ptr for its whole
// life.
struct Adapter::Impl final : IQuenloEvents {
  CQuenloCtrl ctrl;
  TypedEventSite site{this};
  // Borrowed from the host, and null when nobody listens. The host must clear it with SetEvents
  // before destroying the object.
  Events* events = nullptr;
  // When set, this path wins over port in Open. SetPort, LoadSettings and setting ComPort by name
  // while closed all clear it.
  std::optional<std::string> device;
  // The port number registered for device, or 0 when none is registered.
  int alias = 0;
  int port = 1;
  Message message;  // reused: a message costs no allocation beyond its bytes' growth
  StampTimes times;
  DATE trigger_date = 0.0;

  Impl() {
    ctrl.SetClientSite(&site);
    ctrl.SetLinkNotices(this);
  }
  // The connection is closed before its alias is removed, since the alias is what the open port
  // number stands for. This runs in the destructor body, while site and the other members still
  // exist for any event raised by closing.
  ~Impl() override {
    if (ctrl.GetEnabled()) ctrl.SetEnabled(FALSE);
    DropAlias();
  }

  // Safe to repeat: the number returns to 0, so a second call leaves the namespace alone, even if
  // the number has since been given to something else.
  void DropAlias() {
    if (alias != 0) PortNamespace::Instance().RemoveAlias(alias);
    alias = 0;
  }

  // Takes the message from the control's current record, not from the argument. The Message passed
  // on is reused for the next one, so a handler that wants to keep it must copy it.
  void OnI2CMessage(int16_t) override {
    if (!events) return;
    const CI2CMessageRecord& r = ctrl.m_CurrentMessage;
    Message& m = message;
    const bool have = ctrl.GetEnabled() && r.pbData;
    // Without data both ends of the range are null, which is an empty range, so bytes left from
    // the previous message are cleared as well.
    m.bytes.assign(have ? r.pbData.get() : nullptr, have ? r.pbData.get() + r.wLength : nullptr);
    m.acks.clear();
    // The acks stay empty when detection is off, so a handler must not assume one entry per byte.
    if (have && ctrl.GetAckDetect() && r.pbAcks) {
      for (uint16_t i = 0; i < r.wLength; ++i) m.acks.push_back(r.pbAcks[i] != 0);
    }
    // The first byte carries the 7-bit address above the direction bit: 0xA1 gives address 0xA1,
    // addr7 0x50 and 'R', while 0xA0 gives the same addr7 and 'W'. A message without bytes gives
    // -1, -1 and 'W'.
    m.address = m.bytes.empty() ? -1 : m.bytes[0];
    m.addr7 = m.bytes.empty() ? -1 : m.bytes[0] >> 1;
    m.rw = !m.bytes.empty() && (m.bytes[0] & 1) ? 'R' : 'W';
    m.start_date = ctrl.GetTimeStamp();
    m.end_date = ctrl.GetEndTimeStamp();
    m.start = times.At(m.start_date);
    m.overrun = ctrl.GetOverRun() != 0;
    // After an overrun the end stamp is not converted and end equals start, though end_date still
    // carries the control's raw value.
    m.end = m.overrun ? m.start : times.At(m.end_date);
    m.repeated_start = ctrl.GetRepeatedStart() != 0;
    m.stop = ctrl.GetStopCondition() != 0;
    m.transmitted = ctrl.GetTransmitted() != 0;
    events->OnMessage(m);
  }
  // The date is stored before the test for a listener, so TriggerDate works for a host that set no
  // Events.
  void OnTrigger(DATE time, bool direction) override {
    trigger_date = time;
    if (events) events->OnTrigger(times.At(time), direction);
  }
  void OnSlave(int16_t slave, int16_t address, bool request) override {
    if (events) events->OnSlave(slave, address, request);
  }
  void OnStatus(int32_t status) override {
    if (!events) return;
    events->OnStatus(status);
    // The handler may have let go of the events.
    if (!events) return;
    // An enabled status reports whether the link is really running, which being enabled alone does
    // not show. Other statuses are followed by the current line status.
    if (status == Status_Enabled) {
      events->OnConnection(ctrl.GetEnabled() && ctrl.LinkState == LINK_RUNNING);
    } else {
      events->OnLineStatus(ctrl.GetLineStatus());
    }
  }
  void OnDataLost(const LossCounts& totals) override {
    if (events) events->OnDataLost({totals.rx_bytes, totals.messages, totals.triggers});
  }
  void OnDeviceLost(ErrorCode) override {
    if (events) events->OnDeviceLost();
  }
};

Adapter::Adapter() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the class, because unique_ptr can only delete Impl where Impl is a
// complete type.
Adapter::~Adapter() = default;

// An out-of-range number is kept without complaint and refused later by Open with ENOENT. While a
// connection is open the number is only stored, and the control keeps the port it is using.
void Adapter::SetPort(int number) {
  impl_->device.reset();
  impl_->port = number;
  // So that ComPort by name reads what Open will use.
  if (!impl_->ctrl.GetEnabled() && number >= 1 && number <= kHighestPort) {
    impl_->ctrl.SetComPort(static_cast<int16_t>(number));
  }
}

// The path is not checked here; a bad one shows up as an Error from Open.
void Adapter::SetDevice(const std::string& path) {
  impl_->device = path;
}

void Adapter::SetBaudRate(int32_t baud) {
  impl_->ctrl.SetBaudRate(baud);
}

int32_t Adapter::BaudRate() const {
  return impl_->ctrl.GetBaudRate();
}

void Adapter::SetAckDetect(bool on) {
  impl_->ctrl.SetAckDetect(on ? TRUE : FALSE);
}

void Adapter::SetPullups(bool on) {
  impl_->ctrl.SetPullups(on ? TRUE : FALSE);
}

bool Adapter::Pullups() const {
  return impl_->ctrl.GetPullups() != 0;
}

void Adapter::SetEvents(Events* events) {
  impl_->events = events;
}

// Does nothing when already open. Otherwise it settles the port number, gives it to the control
// and enables it, turning the control's dispatch exception into an Error.
void Adapter::Open() {
  Impl& d = *impl_;
  if (d.ctrl.GetEnabled()) return;
  int number = d.port;
  if (d.device) {
    // A path is reached through a port number of its own, the highest one that names nothing.
    d.DropAlias();
    number = 0;
    // Searches downwards from 255: if 255 and 254 both name something, 253 is taken. An alias left
    // by an earlier open was dropped first, so its number counts as free again.
    for (int n = kHighestPort; n > 0 && number == 0; --n) {
      if (!PortNamespace::Instance().PathFor(n)) number = n;
    }
    if (number == 0) throw Error(EMFILE, "no free port number for " + *d.device);
    PortNamespace::Instance().RegisterAlias(number, *d.device);
    d.alias = number;
  }
  if (number < 1 || number > kHighestPort) throw Error(ENOENT, ErrorText(ENOENT));
  // With a device path the control's ComPort now reads the alias number, while d.port keeps the
  // number the host chose.
  d.ctrl.SetComPort(static_cast<int16_t>(number));
  try {
    d.ctrl.SetEnabled(TRUE);
  } catch (const DispatchException& e) {
    // A failed open must not leave its number registered, because Close might never be called
    // after the exception.
    d.DropAlias();
    // Only the low 16 bits of the scode hold the error code; the Error constructor adds the
    // facility bits again for the status.
    throw Error(static_cast<uint32_t>(e.scode()) & 0xFFFF, e.description());
  }
}

void Adapter::Close() {
  if (impl_->ctrl.GetEnabled()) impl_->ctrl.SetEnabled(FALSE);
  impl_->DropAlias();
}

bool Adapter::IsOpen() const {
  return impl_->ctrl.GetEnabled() != 0;
}

// Narrower than IsOpen: the control can be enabled while its link is not in the running state.
bool Adapter::IsConnected() const {
  return IsOpen() && impl_->ctrl.LinkState == LINK_RUNNING;
}

int Adapter::DeviceType() const {
  return impl_->ctrl.GetDeviceType();
}

// For version 2.3 the float widens to about 2.2999999523; times ten that rounds to 23, and
// dividing gives the double nearest 2.3.
double Adapter::FirmwareVersion() const {
  // Tenths as the version byte says them, without the single precision of the property.
  return std::round(static_cast<double>(impl_->ctrl.GetDeviceVersion()) * 10.0) / 10.0;
}

Diagnostics Adapter::GetDiagnostics() const {
  return host::ToDiagnostics(impl_->ctrl.GetLinkDiagnostics());
}

// A failed load throws before the device path and port are touched. A successful one replaces
// both, so the next Open uses the port from the file even if SetDevice was called earlier.
void Adapter::LoadSettings(const std::string& path) {
  CQuenloCtrl& ctrl = impl_->ctrl;
  const SettingsLoadResult result = LoadSettingsFile(ctrl, path);
  if (!result.ok()) throw Error(Error::Kind::Other, 0, *result.error, 0);
  // The values as the setters take them, so that the connection, the configuration and the
  // timing of transfers are what a host that set each property would get.
  StoreSettings(ctrl, SettledSettings(PersistedSettings(ctrl)));
  impl_->device.reset();
  impl_->port = ctrl.GetComPort();
}

Losses Adapter::GetLosses() const {
  const LossCounts c = impl_->ctrl.GetLossCounts();
  return {c.rx_bytes, c.messages, c.triggers};
}

// Returns false without calling the control when an argument is out of range. The control takes
// 8-bit addresses with the direction bit clear for a write, so 0x50 is sent as 0xA0. A read_back
// of 0 is passed as an omitted argument, meaning no follow-on read is asked for.
bool Adapter::Write(int addr7, std::span<const uint8_t> bytes, int read_back) {
  if (addr7 < 0 || addr7 > 0x7F || read_back < 0 || read_back > 0xFF) return false;
  SafeArray array(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) array.I2At(static_cast<uint32_t>(i)) = bytes[i];
  const Variant follow_on =
      read_back > 0 ? Variant::I2(static_cast<int16_t>(read_back)) : Variant::Missing();
  return impl_->ctrl.Transmit(static_cast<int16_t>(addr7 << 1), Variant::Array(std::move(array)),
                              Variant::Missing(), follow_on) != 0;
}

// The low address bit marks a read, so 0x50 becomes 0xA1. The length stops at 32767 because the
// control's parameter is a signed 16-bit number; ReadLong goes further.
bool Adapter::Read(int addr7, int length) {
  if (addr7 < 0 || addr7 > 0x7F || length < 1 || length > 0x7FFF) return false;
  return impl_->ctrl.Request(static_cast<int16_t>((addr7 << 1) | 1), static_cast<int16_t>(length),
                             Variant::Missing(), Variant::Missing()) != 0;
}

bool Adapter::WriteHeld(int addr7, std::span<const uint8_t> bytes) {
  if (addr7 < 0 || addr7 > 0x7F) return false;
  SafeArray array(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) array.I2At(static_cast<uint32_t>(i)) = bytes[i];
  return impl_->ctrl.TransmitWithBusHold(static_cast<int16_t>(addr7 << 1),
                                         Variant::Array(std::move(array)), Variant::Missing()) != 0;
}

bool Adapter::ReadHeld(int addr7, int length) {
  if (addr7 < 0 || addr7 > 0x7F || length < 1 || length > 0x7FFF) return false;
  return impl_->ctrl.RequestWithBusHold(static_cast<int16_t>((addr7 << 1) | 1),
                                        static_cast<int16_t>(length), Variant::Missing(),
                                        Variant::Missing()) != 0;
}

void Adapter::ReleaseBusHold() {
  impl_->ctrl.ReleaseBusHold();
}

// Calls the queue directly instead of an automation method, so the tests for a master-capable
// device, and for bus hold on an open connection, are made here. A length of 40000 fits the
// unsigned parameter, where int16_t would turn it into -25536.
bool Adapter::ReadLong(int addr7, int length, bool hold) {
  CQuenloCtrl& ctrl = impl_->ctrl;
  if (addr7 < 0 || addr7 > 0x7F || length < 1 || length > 0xFFFF) return false;
  const uint8_t type = static_cast<uint8_t>(ctrl.GetDeviceType());
  if (!IsMasterCapable(type) || (hold && (!HasBusHold(type) || !ctrl.GetEnabled()))) {
    return false;
  }
  // Past 32767 the automation method's signed length cannot say it; the queue counts it in 16
  // bits unsigned, as the adapter does.
  return ctrl.QueueRequest(static_cast<uint16_t>((addr7 << 1) | 1), static_cast<uint16_t>(length),
                           0, 0, hold ? 1 : 0) != 0;
}

bool Adapter::IsMasterIdle() const {
  return impl_->ctrl.IsMasterIdle();
}

// The attempt count means something only during a transfer, so 0 is returned when none is in
// progress.
int Adapter::MasterSends() const {
  const CI2CCurrentTransfer& t = impl_->ctrl.m_CurrentTransfer;
  return t.bInProgress ? t.bAttempts : 0;
}

void Adapter::SetTransmitBaud(int32_t baud) {
  impl_->ctrl.SetTransmitBaud(baud);
}

int32_t Adapter::TransmitBaud() const {
  return impl_->ctrl.GetTransmitBaud();
}

bool Adapter::AckDetect() const {
  return impl_->ctrl.GetAckDetect() != 0;
}

int Adapter::LineStatus() const {
  return impl_->ctrl.GetLineStatus();
}

// SetTrigger and Trigger cast between the two enumerations without a table, so each pair must keep
// equal values. A changed value fails to compile here instead of choosing another trigger.
static_assert(static_cast<int32_t>(TriggerType::Off) == Trigger_Off);
static_assert(static_cast<int32_t>(TriggerType::InputEdge) == Trigger_InputEdge);
static_assert(static_cast<int32_t>(TriggerType::InputRisingEdge) == Trigger_InputRisingEdge);
static_assert(static_cast<int32_t>(TriggerType::InputFallingEdge) == Trigger_InputFallingEdge);
static_assert(static_cast<int32_t>(TriggerType::OutputHighOnMatch) == Trigger_OutputHighOnMatch);
static_assert(static_cast<int32_t>(TriggerType::OutputLowOnMatch) == Trigger_OutputLowOnMatch);
static_assert(static_cast<int32_t>(TriggerType::OutputHighOnSlave) == Trigger_OutputHighOnSlave);
static_assert(static_cast<int32_t>(TriggerType::OutputLowOnSlave) == Trigger_OutputLowOnSlave);
static_assert(static_cast<int32_t>(TriggerType::OutputHighOnMaster) == Trigger_OutputHighOnMaster);
static_assert(static_cast<int32_t>(TriggerType::OutputLowOnMaster) == Trigger_OutputLowOnMaster);
static_assert(static_cast<int32_t>(TriggerType::OutputHigh) == Trigger_OutputHigh);
static_assert(static_cast<int32_t>(TriggerType::OutputLow) == Trigger_OutputLow);

void Adapter::SetTrigger(TriggerType type) {
  impl_->ctrl.SetTriggerType(static_cast<int32_t>(type));
}

TriggerType Adapter::Trigger() const {
  return static_cast<TriggerType>(impl_->ctrl.GetTriggerType());
}

// Rejects an empty sequence and one longer than the buffer before the control sees it. Each byte
// is widened to a VT_I2 element.
bool Adapter::SetTriggerMatch(std::span<const uint8_t> bytes, bool after_start) {
  // The adapter's buffer for the sequence holds 32 bytes.
  constexpr size_t kMaxMatch = 32;
  if (bytes.empty() || bytes.size() > kMaxMatch) return false;
  SafeArray array(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) array.I2At(static_cast<uint32_t>(i)) = bytes[i];
  return impl_->ctrl.TriggerMatchSequence(Variant::Array(std::move(array)), Variant::Missing(),
                                          Variant::Bool(after_start ? TRUE : FALSE)) != 0;
}

// The raw date of the last trigger, or 0.0 before the first. Opening and closing do not reset it.
double Adapter::TriggerDate() const {
  return impl_->trigger_date;
}

namespace {

constexpr int kSlaves = 4;

// Slaves are numbered from 1, so 0 is refused like 5.
bool IsSlave(int slave) {
  return slave >= 1 && slave <= kSlaves;
}

Variant I2Array(std::span<const uint8_t> bytes) {
  SafeArray array(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) array.I2At(static_cast<uint32_t>(i)) = bytes[i];
  return Variant::Array(std::move(array));
}

}  // namespace

// True means only that the arguments were in range; the control's setter gives no result to pass
// on. As with transfers, 0x50 is stored as 0xA0, and SlaveAddress shifts it back.
bool Adapter::SetSlaveAddress(int slave, int addr7) {
  if (!IsSlave(slave) || addr7 < 0 || addr7 > 0x7F) return false;
  impl_->ctrl.SetSlaveAddress(slave, static_cast<int16_t>(addr7 << 1));
  return true;
}

std::optional<int> Adapter::SlaveAddress(int slave) const {
  if (!IsSlave(slave)) return std::nullopt;
  const int16_t address = impl_->ctrl.GetSlaveAddress(slave);
  // This test must come before the shift, which would turn the disabled marker into an
  // ordinary-looking number.
  if (address == ADDRESS_DISABLED) return std::nullopt;
  return address >> 1;
}

bool Adapter::SlaveBuffer(int slave, std::span<const uint8_t> bytes) {
  if (!IsSlave(slave)) return false;
  return impl_->ctrl.SlaveConfigBuffer(static_cast<int16_t>(slave), I2Array(bytes),
                                       Variant::Missing()) != 0;
}

bool Adapter::SlaveEvent(int slave) {
  if (!IsSlave(slave)) return false;
  return impl_->ctrl.SlaveConfigEvent(static_cast<int16_t>(slave)) != 0;
}

bool Adapter::SlaveDisable(int slave) {
  if (!IsSlave(slave)) return false;
  return impl_->ctrl.SlaveDisable(static_cast<int16_t>(slave)) != 0;
}

bool Adapter::SlaveData(std::span<const uint8_t> bytes) {
  return impl_->ctrl.SlaveData(I2Array(bytes), Variant::Missing()) != 0;
}

void Adapter::Interrupt() {
  impl_->ctrl.Interrupt();
}

void Adapter::ClearInterrupt() {
  impl_->ctrl.ClearInterrupt();
}

bool Adapter::IsInterrupted() const {
  return impl_->ctrl.IsInterrupted();
}

void Adapter::RunFor(uint32_t ms) {
  impl_->ctrl.GetWindow().RunFor(ms);
}

bool Adapter::RunUntil(const std::function<bool()>& done, uint32_t max_ms) {
  return impl_->ctrl.GetWindow().RunUntil(done, max_ms);
}

int Adapter::Fd() const {
  return impl_->ctrl.GetWindow().Fd();
}

// Turns the timer's absolute due time into a wait: due at 1500 with the clock at 1200 gives 300,
// and an overdue timer gives 0, never a negative wait. No value means that no timer is pending.
std::optional<int64_t> Adapter::NextDueMs() const {
  Window& w = impl_->ctrl.GetWindow();
  const std::optional<int64_t> due = w.NextTimerDue();
  if (!due) return std::nullopt;
  const int64_t left = *due - w.clock().NowMs();
  return left > 0 ? left : 0;
}

size_t Adapter::Dispatch() {
  return impl_->ctrl.GetWindow().PumpPending();
}

// Built on the first call and kept until the program ends, so pointers returned by FindMember stay
// valid.
const std::vector<Member>& Adapter::Members() {
  static const std::vector<Member> members = host::DescribeMembers();
  return members;
}

// Compares without regard to case, so the Member found carries the library's own spelling. The
// casts to unsigned char are required, as tolower is undefined for negative char values.
const Member* Adapter::FindMember(std::string_view name) {
  for (const Member& m : Adapter::Members()) {
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(m.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &m;
  }
  return nullptr;
}

// The name is resolved before the property is read, so an unknown name fails in the first step.
// The control fills excep when its own code raises the failure.
Value Adapter::Get(std::string_view name) {
  CQuenloCtrl& ctrl = impl_->ctrl;
  DISPID id = 0;
  ExcepInfo excep;
  HRESULT hr = ctrl.GetIDOfName(name, id);
  if (hr != S_OK) host::ThrowFailure(hr, excep, "get", name);
  Variant result;
  hr = ctrl.Invoke(id, DISPATCH_PROPERTYGET, {}, &result, &excep);
  if (hr != S_OK) host::ThrowFailure(hr, excep, "get", name);
  return host::FromVariant(result);
}

void Adapter::Set(std::string_view name, const Value& value) {
  Impl& d = *impl_;
  DISPID id = 0;
  ExcepInfo excep;
  HRESULT hr = d.ctrl.GetIDOfName(name, id);
  if (hr != S_OK) host::ThrowFailure(hr, excep, "set", name);
  Variant arg = host::ToVariant(value);
  // Enabled does not go through Invoke: only Open registers the alias for a device path, and only
  // Close removes it. Errors from Open reach the caller unchanged.
  if (id == DISPID_ENABLED) {
    // The same open as Open(), so that a device path set with SetDevice is used.
    BOOL on = FALSE;
    hr = VariantToBool(arg, on);
    if (hr != S_OK) {
      host::ThrowFailure(hr, excep, "set", name,
                         host::WhichArgument(hr, name, std::span<const Variant>(&arg, 1)));
    }
    if (on) {
      Open();
    } else {
      Close();
    }
    return;
  }
  hr = d.ctrl.Invoke(id, DISPATCH_PROPERTYPUT, std::span<Variant>(&arg, 1), nullptr, &excep);
  if (hr != S_OK) {
    host::ThrowFailure(hr, excep, "set", name,
                       host::WhichArgument(hr, name, std::span<const Variant>(&arg, 1)));
  }
  // Mirrors SetPort for a port set by name. The number is read back from the control because the
  // value given may have been converted, for example from the string "3".
  if (id == DISPID_COMPORT && !d.ctrl.GetEnabled()) {
    d.device.reset();
    d.port = d.ctrl.GetComPort();
  }
}

Value Adapter::Call(std::string_view name, const std::vector<Value>& args) {
  CQuenloCtrl& ctrl = impl_->ctrl;
  DISPID id = 0;
  ExcepInfo excep;
  HRESULT hr = ctrl.GetIDOfName(name, id);
  if (hr != S_OK) host::ThrowFailure(hr, excep, "call", name);
  // Omitted arguments at the end are left out, so the control sees only those given.
  size_t count = args.size();
  while (count > 0 && args[count - 1].empty()) --count;
  std::vector<Variant> converted;
  converted.reserve(count);
  // Gaps before the last given argument keep their place as omitted arguments: of {5, empty, 7,
  // empty} three are sent, the second as missing.
  for (size_t i = 0; i < count; ++i) converted.push_back(host::ToVariant(args[i], true));
  Variant result;
  hr = ctrl.Invoke(id, DISPATCH_METHOD, converted, &result, &excep);
  if (hr != S_OK)
    host::ThrowFailure(hr, excep, "call", name, host::WhichArgument(hr, name, converted));
  return host::FromVariant(result);
}

}  // namespace quenlo
