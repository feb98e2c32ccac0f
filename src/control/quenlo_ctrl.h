// CQuenloCtrl: the control that connects a host to an I2C bus adapter on a serial port.
//
// Threading contract:
// - Every property, method, window message, timer and event runs on the host's thread, the one
//   that runs the control's window loop (GetWindow().RunFor / PumpPending / RunUntil).
// - Events are raised only from inside that loop, synchronously; a handler may call back into
//   the control, even to set Enabled to false.
// - One receive thread per open connection reads the port: it sets m_hAckEvent for every
//   0xF4, queues bytes on m_RxRing and posts WM_I2C_RXDATA. It shares with the host's thread
//   only LinkState, m_bStopReading, the stop event, the acknowledge event, the port, the
//   window's existence and the reading hand-over below, each safe for that use.
// - While the link streams and the host's loop keeps up, the host's thread reads the port
//   itself (where its loop can wait on the port, see Window::WatchInput) and the receive
//   thread only looks in now and then: a batch then costs one wake instead of two. The
//   receive thread reads again as soon as the host's thread falls behind or blocks (a handler
//   that takes its time, a host that stops pumping), and before anything waits for an
//   acknowledge. Only one of them reads at a time: m_nReader says which, changed under
//   m_ReadLock.
//
// The data members are public so that the protocol's tests can set up and inspect exact states;
// hosts use the automation members (Invoke, GetProperty, the typed accessors below).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "framework/olecontrol.h"
#include "idl/quenlo_idl.h"
#include "link/ring_queue.h"
#include "master/transfer.h"
#include "platform/event.h"
#include "platform/serial.h"
#include "protocol/commands.h"
#include "protocol/records.h"
#include "slave/slave.h"

namespace quenlo {

class CQuenloCtrl;

// The value of a slave address property that says the slave is off.
constexpr int16_t ADDRESS_DISABLED = -1;

// Register 0x88's length code of a master write of length bytes.
uint8_t MasterLengthCode(uint16_t length);

// Window messages and timers of the control's window.
constexpr UINT WM_I2C_MESSAGE = 1197;
constexpr UINT WM_I2C_TRIGGER = 1198;
constexpr UINT WM_I2C_RXDATA = 1199;
constexpr UINT WM_I2C_SLAVE = 1200;
constexpr UINT WM_I2C_STATUS = 1201;
constexpr UINT WM_I2C_MASTER = 1202;
// The control's own: the receive thread found the device gone.
constexpr UINT WM_I2C_LINKLOST = 1203;
constexpr uintptr_t TIMER_CONNECT = 1;
constexpr uint32_t TIMER_CONNECT_MS = 2000;
constexpr uintptr_t TIMER_MASTER = 3;
constexpr uint32_t TIMER_MASTER_MS = 100;

// DISPIDs of the events (quenlo.idl).
constexpr DISPID DISPID_I2CMESSAGE = idl::DQuenloEvents::I2CMessage;
constexpr DISPID DISPID_TRIGGER = idl::DQuenloEvents::Trigger;
constexpr DISPID DISPID_SLAVE = idl::DQuenloEvents::Slave;
constexpr DISPID DISPID_STATUS = idl::DQuenloEvents::Status;

// Queue sizes.
constexpr int16_t RX_RING_SLOTS = 16384;
constexpr int16_t MESSAGE_RING_SLOTS = 1024;
constexpr int16_t TRIGGER_RING_SLOTS = 1024;
constexpr uint16_t MASTER_QUEUE_SLOTS = 1024;
constexpr int MSG_BUFFER_BYTES = 65536;

// An overlapped-I/O block: its own manual-reset event and the byte count of the last transfer.
struct OverlappedBlock {
  std::unique_ptr<Event> hEvent;
  size_t nBytes = 0;
};

// What the receive path had to drop since the control was made. The queues keep their sizes
// and drop the newest element when full; these counts make such a loss visible.
struct LossCounts {
  uint64_t rx_bytes = 0;  // bytes the receive ring could not take
  uint64_t messages = 0;  // message records the message ring could not take
  uint64_t triggers = 0;  // trigger records the trigger ring could not take
  uint64_t total() const { return rx_bytes + messages + triggers; }
  bool operator==(const LossCounts&) const = default;
};

// Why the handshake started over, for a host that explains a connection that never ran.
enum class HandshakeFault : uint8_t {
  None = 0,
  WrongEcho,     // an echo byte of the baud command differed from what was sent
  LongReply,     // the reply to the baud command passed 15 bytes without a CR
  SpeedRefused,  // the port could not run at BaudRate; it fell back to 115200
};

// What the handshake saw on the current (or last) connection. Reset when a port opens.
struct LinkDiagnostics {
  uint32_t bytes = 0;     // bytes that reached the link state machine before it ran
  uint32_t syncs = 0;     // sync bytes (0xF0) among them
  uint32_t restarts = 0;  // handshakes started over for one of the faults below
  HandshakeFault last_fault = HandshakeFault::None;
  uint8_t echo_expected = 0;  // the byte sent and the byte echoed, for WrongEcho
  uint8_t echo_got = 0;
  uint8_t device_type = 0;  // the identity last reported, even if the link never ran
  uint8_t firmware = 0;
  bool identified = false;  // a device type and version were reported
};

// Link, handshake and decoder state.
class CI2CDeviceData {
 public:
  uint8_t m_bSuppressTrigger = 0;
  uint16_t m_nLineAccum = 0;
  uint16_t m_nLineStatus = 0;
  uint8_t m_nHandshakeIndex = 0;
  uint8_t m_HandshakeBuf[16] = {};
  std::unique_ptr<Event> m_hStopEvent;
  std::unique_ptr<SerialPort> m_hPort;
  std::thread m_hReadThread;
  std::atomic<uint8_t> LinkState{LINK_IDLE};
  uint8_t m_nDeviceType = 0;
  uint8_t m_nFirmwareVersion = 0;
  OverlappedBlock m_ovRead;
  OverlappedBlock m_ovWrite;
  CQuenloCtrl* m_pOwner = nullptr;
  std::atomic<int16_t> m_bStopReading{0};
  uint8_t m_abMsgData[MSG_BUFFER_BYTES] = {};
  uint8_t m_abMsgAcks[MSG_BUFFER_BYTES] = {};
  CI2CMessageRecord m_WorkRecord;
  // Arrays of finished small messages, handed to the next ones (window thread only). Bounded:
  // after a burst that filled the message ring, the rest go back to the heap.
  static constexpr size_t SMALL_BLOCK_CACHE = 64;
  std::vector<std::unique_ptr<uint8_t[]>> m_SmallBlocks;

  // Stream clock.
  DATE m_dtLinkStart = 0.0;
  uint32_t m_lLinkMs = 0;  // arithmetic modulo 2^32
  // Decoder.
  int32_t m_nMsgBytes = 0;
  uint8_t m_nBitPhase = 0;
  uint8_t m_nDecoderState = DEC_IDLE;
  uint8_t m_nResumeState = DEC_IDLE;
  uint8_t m_nToken = 0;
  uint8_t m_nPrevToken = 0;
  uint8_t m_bMessagePosted = 0;
  uint8_t m_nTriggerDirection = 0;
  uint8_t m_bTimeSyncPending = 0;
};

// Notices beyond the automation events, for C++ hosts: what the events have no way to say.
// Raised from the window procedure on the host's thread, like the events.
class ILinkNotices {
 public:
  virtual ~ILinkNotices() = default;
  // The device went away (unplugged, its far side closed); code is the failed read's error.
  // The control stays enabled, as a silent adapter leaves it, until the host sets Enabled
  // false.
  virtual void OnDeviceLost(ErrorCode /*code*/) {}
  // Data was dropped since the last notice; totals are the counts since the control was made.
  virtual void OnDataLost(const LossCounts& /*totals*/) {}
};

// The typed form of the control's events, for C++ hosts.
class IQuenloEvents : public ILinkNotices {
 public:
  virtual void OnI2CMessage(int16_t /*address*/) {}
  virtual void OnTrigger(DATE /*time*/, bool /*direction*/) {}
  virtual void OnSlave(int16_t /*slave*/, int16_t /*address*/, bool /*request*/) {}
  virtual void OnStatus(int32_t /*status*/) {}
};

// A site that turns the control's events into calls on an IQuenloEvents.
class TypedEventSite : public ControlSite {
 public:
  explicit TypedEventSite(IQuenloEvents* sink, bool user_mode = true)
      : sink_(sink), user_mode_(user_mode) {}
  bool AmbientUserMode() override { return user_mode_; }
  void SetUserMode(bool user_mode) { user_mode_ = user_mode; }
  void OnEvent(DISPID dispid, std::span<const Variant> args) override;

 private:
  IQuenloEvents* sink_;
  bool user_mode_;
};

class CQuenloCtrl : public COleControl, public CI2CDeviceData {
 public:
  CQuenloCtrl();
  ~CQuenloCtrl() override;

  // ---- Connection properties.
  int16_t GetComPort() const { return m_nComPort; }
  void SetComPort(int16_t value);
  BOOL GetEnabled() const { return m_bEnabled; }
  // Opening may raise DispatchException (0x800A0000 | error code, with the system's text).
  void SetEnabled(BOOL value);
  int32_t GetBaudRate() const { return m_lBaudRate; }
  void SetBaudRate(int32_t value);

  // ---- What the receive path lost and what the handshake saw (C++ hosts).
  LossCounts GetLossCounts() const;
  const LinkDiagnostics& GetLinkDiagnostics() const { return m_Diagnostics; }
  // Whether the receive thread found the device gone on the open connection.
  bool IsDeviceLost() const { return m_nDeviceLostError.load(std::memory_order_acquire) != 0; }
  void SetLinkNotices(ILinkNotices* sink) { m_pNotices = sink; }

  // ---- Message properties.
  Variant GetInput() const;
  int16_t GetLen() const;
  BOOL GetRepeatedStart() const;
  DATE GetTimeStamp() const;
  int16_t GetAddress() const;
  BOOL GetOverRun() const;
  int16_t GetDeviceType() const;
  Variant GetAcks() const;
  // Input and Acks as bytes, for C++ hosts that need no automation arrays: the same bytes under
  // the same rules (empty where the property gives an empty array), without allocating. Valid
  // until the I2CMessage handler returns.
  std::span<const uint8_t> InputBytes() const;
  std::span<const uint8_t> AckBytes() const;
  BOOL GetTransmitted() const;
  DATE GetEndTimeStamp() const;
  float GetDeviceVersion() const;
  int16_t GetLineStatus() const;
  BOOL GetStopCondition() const;

  // ---- Bus configuration.
  int32_t GetTransmitBaud() const;
  void SetTransmitBaud(int32_t value);
  int32_t GetTriggerType() const;
  void SetTriggerType(int32_t value);
  BOOL GetAckDetect() const { return m_bAckDetect ? TRUE : FALSE; }
  void SetAckDetect(BOOL value);
  BOOL GetPullups() const { return m_bPullups ? TRUE : FALSE; }
  void SetPullups(BOOL value);
  static uint8_t TransmitDivisor(uint32_t baud);
  BOOL ApplyTriggerType(int32_t value);

  // ---- Port list.
  Variant GetComPortList() const;
  // The list built from port names as the system gives them ("COM%d" parsing, range 1-32766).
  static Variant ComPortListFromNames(const std::vector<std::string>& names);

  // ---- Serial connection (link/connection.cpp).
  ErrorCode OpenPort();
  BOOL ClosePort();
  BOOL WritePort(const uint8_t* bytes, uint8_t count);
  ErrorCode SetPortBaud(uint32_t baud);
  void PulseLines();
  BOOL WakeDevice();
  static uint32_t ReceiveThreadProc(CQuenloCtrl* control);
  // Queues bytes read from the port for the drain, and sets m_hAckEvent for each 0xF4. The
  // thread that reads the port.
  void QueueReceived(const uint8_t* bytes, size_t count);
  // The reading hand-over (link/connection.cpp). The window's input handler: reads what the
  // port has while the window thread is the reader, and drains it.
  bool OnPortInput();
  // The receive thread reads from now on. Either thread; the window thread's call also wakes
  // it and withdraws an offer to read.
  void TakeOverReading(bool wake);
  // Receive thread: the window thread becomes the reader if it asked to and still may.
  bool HandReadingToWindow();
  // Receive thread, while the window thread reads: looks in now and then, and takes over
  // when the port holds what the window thread has not read. False once stopped.
  bool WatchWindowReading();
  // The device is gone (a read hung up, a write failed for good): the first to notice tells
  // the host, once per connection. Either thread.
  void NoteDeviceLost(ErrorCode code);
  // The device name the control opens for ComPort n: "\\.\COMn".
  static std::string DeviceNameFor(int number);

  // ---- Command framing (protocol/send.cpp).
  void SendAcknowledged(const uint8_t* bytes, uint8_t count);

  // ---- Interrupt: a host that must stop (a signal came) while the control waits for the
  // adapter. Once set, and until cleared, no wait of the control lasts: an acknowledged send
  // writes its command and gives it up as one never answered, a write waits for no room, and
  // the wake sequence's pauses are cut short. Interrupt and IsInterrupted from any thread.
  void Interrupt();
  void ClearInterrupt();
  bool IsInterrupted() const;
  // A pause of the protocol that an interrupt cuts short.
  void Pause(uint32_t ms);

  // ---- Handshake (protocol/handshake.cpp).
  void OnLinkBytes(const uint8_t* bytes, uint32_t count);
  void SendConfiguration();
  void ResetConfiguration();
  void NoteRestart(HandshakeFault fault);

  // ---- Stream clock (protocol/stream_clock.cpp).
  void StartStreamClock();
  DATE StreamStamp() const;
  DATE HostStamp();
  void ResyncSeconds(uint8_t seconds);

  // ---- Decoder (protocol/decoder.cpp).
  void DecodeBytes(const uint8_t* bytes, uint32_t count);
  void PostSlaveRequest(uint16_t number);
  bool VerifyTransfer();

  // ---- Master methods (master/master_methods.cpp). Address is the 8-bit address byte.
  BOOL Transmit(int16_t address, const Variant& data, const Variant& length,
                const Variant& request_length);
  BOOL TransmitWithBusHold(int16_t address, const Variant& data, const Variant& length);
  BOOL Request(int16_t address, int16_t length, const Variant& position, const Variant& offset);
  BOOL RequestWithBusHold(int16_t address, int16_t length, const Variant& position,
                          const Variant& offset);
  void ResetBus();
  void ReleaseBusHold();
  BOOL TransmitCommon(int16_t address, const Variant& data, const Variant& length,
                      const Variant& request_length, uint8_t bus_hold);
  BOOL RequestCommon(int16_t address, int16_t length, const Variant& position,
                     const Variant& offset, uint8_t bus_hold);

  // ---- Master transfers (master/master.cpp).
  // Raises the invalid-argument automation error when source holds fewer than length bytes.
  BOOL QueueTransmit(uint16_t address, uint16_t length, const std::vector<uint8_t>& source,
                     uint8_t follow_on, uint8_t bus_hold);
  BOOL QueueRequest(uint16_t address, uint16_t length, uint8_t position, uint8_t offset,
                    uint8_t bus_hold);
  void StartNextTransfer();
  void SendCurrentTransfer();
  void SendMasterWrite();
  void SendMasterRead();
  // Register 'K' when the transmit rate differs from the one last sent on this connection.
  void SendTransmitRate();
  void ResendMasterStart();
  BOOL IsTransmitEcho();
  bool IsMasterIdle() const {
    return !m_CurrentTransfer.pbTxData && !m_CurrentTransfer.bInProgress;
  }

  // ---- Slaves (slave/). Slaves are numbered 1 to 4; addresses are 8-bit address bytes.
  int16_t GetSlaveAddress(int n) const;
  void SetSlaveAddress(int n, int16_t value);
  BOOL SlaveDisable(int16_t n);
  BOOL SlaveConfigEvent(int16_t n);
  BOOL SlaveConfigBuffer(int16_t n, const Variant& data, const Variant& length);
  // Only while the Slave event of a request is being raised.
  BOOL SlaveData(const Variant& data, const Variant& length);
  BOOL TriggerMatchSequence(const Variant& match_data, const Variant& length,
                            const Variant& start_condition);
  void RefillDeviceBuffer();
  void LoadSlaveBuffer(uint8_t slave);
  // An open connection to an adapter that emulates slaves.
  bool IsSlaveConnection() const;

  // ---- Events.
  void FireI2CMessage(int16_t address);
  void FireTrigger(DATE time, BOOL direction);
  void FireSlave(int16_t slave, int16_t address, BOOL request);
  void FireStatus(int32_t status);

  // ---- Window procedure and its handlers (control/event_pump.cpp).
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  void OnConnectTimer();
  void OnMessageReady();
  void OnTriggerReady();
  void OnRxData();
  void OnSlaveRequest(WPARAM slave);
  // Tells the host of drops it has not heard of yet.
  void ReportLoss();
  // How many more records the message and trigger rings both take.
  uint32_t RecordRoom() const;
  // Posts WM_I2C_RXDATA unless one is pending. Either thread.
  void PostRxData();
  // The receive ring dropped bytes just before the next byte: the message in progress ends as
  // an overrun and decoding resumes at the next token.
  void OnReceiveGap();

  // ---- Members of the control, in declaration order.
  uint8_t m_nConnectRetries = 0;
  CSlave m_Slaves[4];
  BOOL m_bAckDetect = 0;
  uint8_t m_nPendingAcks = 0;
  RingQueue<uint8_t> m_RxRing;
  CI2CCurrentTransfer m_CurrentTransfer;
  CI2CMasterTXBuffer m_MasterQueue;
  std::unique_ptr<Event> m_hAckEvent;
  CI2CTriggerRecord m_CurrentTrigger;
  RingQueue<CI2CTriggerRecord> m_TriggerRing;
  CI2CMessageRecord m_CurrentMessage;
  RingQueue<CI2CMessageRecord> m_MessageRing;
  BOOL m_bEnabled = 0;
  int16_t m_nComPort = 0;
  int32_t m_lBaudRate = 0;
  int32_t m_lTransmitBaud = 0;
  int32_t m_lLastTransmitBaud = 0xFFFF;
  CI2CTriggerRecord m_NewTrigger;
  BOOL m_bPullups = 0;
  int16_t m_nRequestingSlave = 0;
  uint8_t m_nLastFollowOn = 0xFF;
  // Whether m_nLastFollowOn holds a value sent on this connection: its none-yet mark, 0xFF, is
  // also a follow-on count a host may ask for, and a first 255-byte read must not be skipped.
  bool m_bFollowOnSent = false;
  uint8_t m_nLastBusHold = 0xFF;
  int32_t m_lTriggerType = 0;
  uint8_t m_nMasterControl = 0;
  uint8_t m_nSlaveEnableMask = 0;
  uint8_t m_nConfig1 = 0;
  uint8_t m_nConfig2 = 0;

  // Gives the persisted properties their defaults, as loading from empty storage does.
  void ResetPersistedDefaults();

  // ---- Beyond the members above: loss accounting, the drain's guard, notices.
  // Receive thread: bytes dropped by m_RxRing. Window thread: what was last reported.
  std::atomic<uint64_t> m_nRxDropped{0};
  // Receive thread: the number of the slot after a drop is set in m_abRxGap before the byte
  // in it is published, and m_nRxGaps counts such marks not yet handled.
  std::unique_ptr<uint8_t[]> m_abRxGap;
  std::atomic<uint32_t> m_nRxGaps{0};
  uint64_t m_nMessagesDropped = 0;
  uint64_t m_nTriggersDropped = 0;
  LossCounts m_ReportedLoss;
  bool m_bDraining = false;
  // Set by whoever posts WM_I2C_RXDATA, cleared when a drain begins: one pending at a time, so
  // a stream that keeps coming costs one drain per turn of the loop, not one per read.
  std::atomic<bool> m_bRxPosted{false};
  uint32_t m_nWakeCount = 0;  // WakeDevice calls; a drain ends after one
  // Receive thread: the error of the read that found the device gone, 0 while it is there.
  std::atomic<ErrorCode> m_nDeviceLostError{0};
  // Bytes of a write the port did not take within its limit; they go out, whole, before the
  // next write so that no command reaches the adapter cut in two.
  std::vector<uint8_t> m_PendingWrite;
  // Manual reset; set by Interrupt, for the whole life of the control (a host may interrupt
  // while no connection is open, or during the open).
  std::unique_ptr<Event> m_hInterruptEvent;
  LinkDiagnostics m_Diagnostics;
  ILinkNotices* m_pNotices = nullptr;

  // ---- Who reads the port (see the threading contract above).
  enum : uint8_t { READER_THREAD = 0, READER_WINDOW = 1 };
  std::atomic<uint8_t> m_nReader{READER_THREAD};
  std::mutex m_ReadLock;
  // Auto reset: the window thread made the receive thread the reader again.
  std::unique_ptr<Event> m_hTakeOverEvent;
  // Window thread: it drained everything on a running link, and would read next.
  std::atomic<bool> m_bWantToRead{false};
  // Reads by the window thread, so the receive thread can tell one that keeps up.
  std::atomic<uint32_t> m_nWindowReads{0};
  // For tests and diagnostics: how often the receive thread took the reading back because the
  // window thread fell behind, how often the window thread gave it back (to wait for an
  // acknowledge, for the handshake, on a hang-up), and how often the receive thread looked in
  // while the window thread read.
  std::atomic<uint32_t> m_nReaderTakeOvers{0};
  std::atomic<uint32_t> m_nReaderGiveBacks{0};
  std::atomic<uint32_t> m_nReaderLooks{0};
  std::atomic<bool> m_bReaderWaitsOnPort{false};  // the receive thread found the port quiet
  // Window thread: drains that ended caught up since the reading last changed hands.
  static constexpr uint32_t READER_CAUGHT_UP_DRAINS = 8;
  uint32_t m_nCaughtUpDrains = 0;
  uint32_t m_nReaderChangesSeen = 0;
  // The reader's: the ring dropped a byte, and the next byte queued carries a gap mark so that
  // the decoder never joins the two sides of the hole into one message.
  bool m_bRxGap = false;
  // The window thread may read this port (the port and the window's loop allow it).
  std::atomic<bool> m_bWindowCanRead{false};

  // ==== Component: persistence (control/persistence.cpp), identity (com/module.cpp),
  // appearance and the about box (com/appearance.cpp). Overrides of the framework's members.
 public:
  // The version of the property data: 1.0.
  static constexpr uint32_t PROPERTY_VERSION = MakePropVersion(1, 0);
  // The class factory of the control.
  class CQuenloCtrlFactory;
  HRESULT GetClassID(CLSID* clsid) override;
  uint32_t GetMiscStatus() override;
  UINT GetUserTypeNameID() override;
  std::vector<CLSID> GetPropPageIDs() override;
  uint32_t GetTypeInfoCount() override;
  HRESULT GetTypeLib(LCID lcid, const TypeLibrary** lib) override;
  const TypeLibrary* GetTypeLibCache() override;
  // Shows the about box until it is closed; DispatchException when it cannot be shown.
  void AboutBox();

 protected:
  void DoPropExchange(CPropExchange* pPX) override;
  void OnResetState() override;
  BOOL OnSetExtent(SIZE* size) override;
  void OnDraw(CDC* pdc, const RECT& bounds, const RECT& invalid) override;
  // ==== End of component.

 protected:
  std::span<const DispatchEntry> GetDispatchTable() const override;

 private:
  // Slave helpers (slave/).
  void SendSlaveEnable();
  void SendConfigBytes();
  // Bit 7 of both configuration bytes on, sent; the trigger's next report is the change's own.
  void EnableSlavesInConfig();
  void SendSlaveData(int n, uint16_t from, uint16_t count);
  // Data and Length of the slave methods as bytes; false for a form not accepted, the
  // invalid-argument error for a Length beyond the array.
  bool SlaveDataBytes(const Variant& data, const Variant& length, std::vector<uint8_t>& out);
  static void StoreSlaveData(CSlave& slave, const std::vector<uint8_t>& bytes);

  // Handshake steps, one per link state (protocol/handshake.cpp). The sync wait takes a run
  // and returns how many bytes it used; the others take one byte.
  uint32_t LinkWaitSync(const uint8_t* bytes, uint32_t count);
  void LinkWaitType(uint8_t b);
  void LinkWaitVersion(uint8_t b);
  void LinkBaudEcho(uint8_t c);
  void LinkBaudReply(uint8_t c);
  void LinkWaitConfig(uint8_t b);
  // The link is up: monitoring starts and the host hears it.
  void StartMonitoring();

  // Decoder steps (protocol/decoder.cpp).
  void DecodeIdle(uint8_t b);
  void DecodeWaitDelta(uint8_t b);
  void DecodeInMessage(uint8_t b);
  void DecodeDataBits(uint8_t b);
  uint32_t DecodeDataRun(const uint8_t* bytes, uint32_t count);
  void OpenMessage(DATE t);
  void TakeMessageCopies();
  std::unique_ptr<uint8_t[]> TakeSmallBlock();
  // Releases the record's arrays, into the block cache when they came from it.
  void RecycleBlocks(CI2CMessageRecord& record);
  // Returns whether the follow-on rule applies to a message opened right after.
  bool CloseMessage(bool transfer_step, bool slave_step);
  void QueueWorkRecord();
  void TriggerReport(DATE t);
  void LoneStopRecord();
};

}  // namespace quenlo
