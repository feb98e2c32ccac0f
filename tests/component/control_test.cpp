// The control's connection properties, open errors, watchdog and event pump, against the
// in-process simulated adapter on a virtual clock.
#include <gtest/gtest.h>

#include "platform/ports.h"
#include "support/sim_fixture.h"

namespace quenlo {
namespace {

using testing::EventLog;
using testing::SimControl;

TEST(ControlProperties, FreshControlReadsItsDefaults) {
  SimControl s;
  EXPECT_EQ(s.ctrl.GetEnabled(), FALSE);
  EXPECT_EQ(s.ctrl.GetDeviceType(), 0);
  EXPECT_EQ(s.ctrl.GetDeviceVersion(), 0.0f);
  EXPECT_EQ(s.ctrl.GetComPort(), 1);
  EXPECT_EQ(s.ctrl.GetBaudRate(), 115200);
  EXPECT_FALSE(s.ctrl.IsModified());
}

TEST(ControlProperties, ComPortTakesTheLowByteAndIsFrozenWhileEnabled) {
  SimControl s;
  s.ctrl.SetComPort(300);
  // Only the low byte of the written value is kept: 300 is 0x12C, which leaves 0x2C or 44, and -1
  // leaves 0xFF or 255.
  EXPECT_EQ(s.ctrl.GetComPort(), 44);
  s.ctrl.SetComPort(-1);
  EXPECT_EQ(s.ctrl.GetComPort(), 255);
  s.ctrl.SetComPort(3);
  ASSERT_TRUE(s.Connect());
  s.ctrl.SetComPort(5);
  EXPECT_EQ(s.ctrl.GetComPort(), 3);
  EXPECT_TRUE(s.ctrl.IsModified());
}

TEST(ControlProperties, BaudRateKeepsOnlyTheAdapterSpeeds) {
  struct Case {
    int32_t in, out;
  };
  for (const Case c :
       {Case{9600, 115200}, Case{921600, 921600}, Case{57600, 57600}, Case{230400, 230400},
        Case{460800, 460800}, Case{0, 115200}, Case{-115200, 115200}}) {
    SimControl s;
    s.ctrl.SetBaudRate(c.in);
    EXPECT_EQ(s.ctrl.GetBaudRate(), c.out) << c.in;
    // A speed that falls back still marks the control as modified. A fresh control already reads
    // 115200, so for inputs such as 9600 this flag is the visible sign that the write was
    // processed.
    EXPECT_TRUE(s.ctrl.IsModified());
  }
}

TEST(ControlProperties, EnabledWithPortZeroDoesNothing) {
  SimControl s;
  s.ctrl.SetComPort(0);
  s.ctrl.SetEnabled(TRUE);
  EXPECT_EQ(s.ctrl.GetEnabled(), FALSE);
  EXPECT_FALSE(s.link.IsOpen());
}

TEST(ControlProperties, ReadOnlyPropertiesRefuseWritesThroughDispatch) {
  SimControl s;
  for (const char* name : {"Len", "Input", "DeviceType", "ComPortList", "LineStatus"}) {
    DISPID id = 0;
    ASSERT_EQ(s.ctrl.GetIDOfName(name, id), S_OK) << name;
    Variant v = Variant::I2(1);
    ExcepInfo info;
    EXPECT_EQ(s.ctrl.Invoke(id, DISPATCH_PROPERTYPUT, {&v, 1}, nullptr, &info),
              CTL_E_SETNOTSUPPORTED)
        << name;
  }
  // Writable ones take the automation conversion, by name and by DISPID alike.
  s.ctrl.SetProperty("ComPort", Variant::R8(7.5));
  // Rounding shows here: 7.5 reads back as 8, where cutting off the fraction would give 7. The
  // name is also matched without regard to case, written as ComPort and read as comport.
  EXPECT_EQ(s.ctrl.GetProperty("comport").iVal, 8);
  Variant baud = Variant::Str("921600");
  EXPECT_EQ(s.ctrl.Invoke(3, DISPATCH_PROPERTYPUT, {&baud, 1}, nullptr), S_OK);
  EXPECT_EQ(s.ctrl.GetBaudRate(), 921600);
}

TEST(ControlOpen, AbsentPortRaisesTheFileNotFoundAutomationError) {
  VirtualClock clock;
  CQuenloCtrl ctrl;
  ctrl.SetPlatform(&clock, nullptr);  // the real termios backend
  // Port 201 is mapped to a path that cannot be opened, so the failure comes from the operating
  // system as error 2. The expected code is that number combined with 0x800A0000.
  PortNamespace::Instance().RegisterAlias(201, "/nonexistent/quenlo-tty");
  ctrl.SetComPort(201);
  try {
    ctrl.SetEnabled(TRUE);
    FAIL() << "no error";
  } catch (const DispatchException& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.scode()), 0x800A0002u);
    EXPECT_EQ(e.description(), ErrorText(2));
    EXPECT_EQ(e.description(), "No such file or directory");
  }
  EXPECT_EQ(ctrl.GetEnabled(), FALSE);
  EXPECT_FALSE(ctrl.m_hReadThread.joinable());
  // The alias table is shared through Instance(), so the entry has to go or later tests in the
  // same process would still find port 201.
  PortNamespace::Instance().RemoveAlias(201);
}

TEST(ControlOpen, InvokeReportsTheOpenErrorAsAnException) {
  SimControl s;
  s.link.SetOpenError(EBUSY);
  s.ctrl.ResetPersistedDefaults();
  Variant on = Variant::Bool(true);
  ExcepInfo info;
  // Called directly, SetEnabled throws the open error. Through Invoke the same failure comes back
  // as DISP_E_EXCEPTION, with the code and text in the ExcepInfo.
  EXPECT_EQ(s.ctrl.Invoke(2, DISPATCH_PROPERTYPUT, {&on, 1}, nullptr, &info), DISP_E_EXCEPTION);
  EXPECT_EQ(static_cast<uint32_t>(info.scode), 0x800A0000u | EBUSY);
  EXPECT_EQ(info.description, ErrorText(EBUSY));
  EXPECT_EQ(s.ctrl.GetEnabled(), FALSE);
  EXPECT_FALSE(s.ctrl.IsModified());
}

TEST(ControlWatchdog, SilentAdapterGetsThreeWakesThenStatusZero) {
  SimControl s;
  s.adapter().faults().silent = true;
  s.ctrl.SetEnabled(TRUE);
  ASSERT_EQ(s.ctrl.GetEnabled(), TRUE);
  s.RunFor(20000);
  int starts = 0, wakes = 0;
  for (uint8_t b : s.HostBytes()) {
    starts += b == 0xE2;
    wakes += b == 0x00;
  }
  // Each wake sends 0x00 0x00 0xE2, so three wakes give three start bytes and six zeros.
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(wakes, 6);
  EXPECT_EQ(s.events.Count(DISPID_STATUS), 1);
  ASSERT_FALSE(s.events.entries.empty());
  // Giving up raises the same status code as a successful connection. A handler has to read
  // Enabled to tell the two apart: it is FALSE here and TRUE once the link runs.
  EXPECT_EQ(s.events.entries.back().a, Status_Enabled);
  EXPECT_EQ(s.ctrl.GetEnabled(), FALSE);
  EXPECT_FALSE(s.link.IsOpen());
  EXPECT_FALSE(s.window().HasTimer(TIMER_CONNECT));
}

TEST(ControlWatchdog, StopsWatchingOnceTheLinkRuns) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.RunFor(10000);
  EXPECT_EQ(s.ctrl.GetEnabled(), TRUE);
  EXPECT_FALSE(s.window().HasTimer(TIMER_CONNECT));
  // A silent adapter would have used up its three wakes well within these ten seconds, so a count
  // of one means that the watchdog added none to the wake sent at the open.
  EXPECT_EQ(s.adapter().wake_count(), 1u);
}

TEST(ControlClose, SendsCloseByteBeforeStoppingTheReceiveThread) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  // The adapter answers the close byte; the receive thread is still reading then.
  s.adapter().SetTrafficHandler([&](bool monitoring) {
    // This runs when the close byte ends monitoring, while SetEnabled(FALSE) is still at work. If
    // the receive thread were stopped before that byte went out, these two bytes would never reach
    // the ring.
    if (!monitoring) s.adapter().Send({0x55, 0x66});
  });
  s.RunFor(100);
  while (!s.ctrl.m_RxRing.IsEmpty()) s.ctrl.m_RxRing.Pop();
  s.ctrl.SetEnabled(FALSE);
  EXPECT_EQ(s.HostBytes().back(), 0x11);
  EXPECT_EQ(s.adapter().close_count(), 1u);
  // The ring was emptied just before the close, so the count of two is exactly the adapter's
  // answer. Closing leaves these bytes in the ring.
  ASSERT_EQ(s.ctrl.m_RxRing.Count(), 2);
  EXPECT_EQ(s.ctrl.m_RxRing.Pop(), 0x55);
  EXPECT_FALSE(s.link.IsOpen());
  EXPECT_EQ(s.ctrl.GetDeviceType(), 0);
  // The port is left at 115200 with both lines off.
  EXPECT_EQ(s.link.timeline().back().kind, sim::LinkEvent::Kind::Close);
}

TEST(ControlClose, ReopenAfterCloseConnectsAgain) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.ctrl.SetEnabled(FALSE);
  ASSERT_TRUE(s.Connect());
  // Closing resets the type to 0, so the 2 read here was learned from the second handshake and is
  // not left over from the first.
  EXPECT_EQ(s.ctrl.GetDeviceType(), 2);
  EXPECT_EQ(s.link.open_count(), 2u);
}

// Records queued directly on the message ring, drained by one WM_I2C_MESSAGE.
CI2CMessageRecord Record(std::vector<uint8_t> bytes) {
  CI2CMessageRecord r;
  r.cStartType = 'S';
  r.wLength = static_cast<uint16_t>(bytes.size());
  r.pbData = std::make_unique<uint8_t[]>(bytes.size());
  // make_unique zeroes the array, so each record starts with all its acknowledge entries at 0. An
  // empty byte list gives wLength 0, the case that the pump reports as -1.
  r.pbAcks = std::make_unique<uint8_t[]>(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) r.pbData[i] = bytes[i];
  return r;
}

TEST(ControlEventPump, OneMessageDeliversEveryQueuedRecordInOrder) {
  SimControl s;
  // The flag is set by hand so that events are raised without opening a port or running a
  // handshake.
  s.ctrl.m_bEnabled = 1;
  s.ctrl.m_Slaves[1].nMode = Slave_Buffer;
  s.ctrl.m_Slaves[1].nAddress = 0xA0;
  s.ctrl.m_MessageRing.Push(Record({0xA0, 0x01}));
  s.ctrl.m_MessageRing.Push(Record({0xA1, 0x02}));
  s.ctrl.m_MessageRing.Push(Record({}));
  s.ctrl.m_bMessagePosted = 1;
  s.window().PostMessage(WM_I2C_MESSAGE, 0, 0);
  EXPECT_EQ(s.window().PumpPending(), 1u);
  // Index 1 of m_Slaves is slave number 2. Its address 0xA0 matches both 0xA0 (160) and the read
  // form 0xA1 (161), and for each record the slave event comes before the message event. The
  // record without bytes names no slave and gives just the -1.
  EXPECT_EQ(s.events.entries, (std::vector<EventLog::Entry>{
                                  {DISPID_SLAVE, 2, 160, 0},
                                  {DISPID_I2CMESSAGE, 160},
                                  {DISPID_SLAVE, 2, 161, 0},
                                  {DISPID_I2CMESSAGE, 161},
                                  {DISPID_I2CMESSAGE, -1},
                              }));
  EXPECT_EQ(s.ctrl.m_bMessagePosted, 0);
  EXPECT_TRUE(s.ctrl.m_MessageRing.IsEmpty());
  // Destroying an enabled control closes its connection. None was opened here, so the flag is
  // cleared first.
  s.ctrl.m_bEnabled = 0;
}

// A handler that closes the connection: the rest of the queue is still taken off, but only
// records without bytes raise an event.
TEST(ControlEventPump, DisabledInsideAHandlerStillDrainsTheQueue) {
  SimControl s;
  EventLog sink;
  sink.on_event = [&s](const EventLog::Entry& e) {
    // The test for a >= 0 limits this to records with bytes; the -1 of an empty record does not
    // touch the flag. The first record therefore disables the control while two more are still
    // queued.
    if (e.dispid == DISPID_I2CMESSAGE && e.a >= 0) s.ctrl.m_bEnabled = 0;
  };
  TypedEventSite site(&sink);
  s.ctrl.SetClientSite(&site);
  s.ctrl.m_bEnabled = 1;
  s.ctrl.m_MessageRing.Push(Record({0xA0}));
  s.ctrl.m_MessageRing.Push(Record({0xA2}));
  s.ctrl.m_MessageRing.Push(Record({}));
  s.ctrl.OnMessageReady();
  EXPECT_EQ(sink.entries,
            (std::vector<EventLog::Entry>{{DISPID_I2CMESSAGE, 0xA0}, {DISPID_I2CMESSAGE, -1}}));
  EXPECT_TRUE(s.ctrl.m_MessageRing.IsEmpty());
}

TEST(ControlEventPump, SlaveRequestRaisesTheReadAddress) {
  SimControl s;
  s.ctrl.m_bEnabled = 1;
  s.ctrl.m_Slaves[2].nMode = Slave_Event;
  s.ctrl.m_Slaves[2].nAddress = 0x42;
  int16_t requesting = -1;
  EventLog sink;
  // The requesting slave's number is held just for the duration of the event, so it has to be
  // sampled inside the handler. After the pump it is back to 0.
  sink.on_event = [&](const EventLog::Entry&) { requesting = s.ctrl.m_nRequestingSlave; };
  TypedEventSite site(&sink);
  s.ctrl.SetClientSite(&site);
  s.window().PostMessage(WM_I2C_SLAVE, 3, 0);
  s.window().PostMessage(WM_I2C_SLAVE, 5, 0);  // no such slave: nothing
  s.window().PumpPending();
  // The message carries the slave number counted from 1, so 3 selects m_Slaves[2]. The event gives
  // the address with the read bit set, 0x42 | 1 = 67, and a last argument of 1 where a received
  // message has 0.
  EXPECT_EQ(sink.entries, (std::vector<EventLog::Entry>{{DISPID_SLAVE, 3, 67, 1}}));
  EXPECT_EQ(requesting, 3);
  EXPECT_EQ(s.ctrl.m_nRequestingSlave, 0);
  s.ctrl.m_bEnabled = 0;
}

TEST(ControlEventPump, StatusWidensASignedSixteenBitValue) {
  SimControl s;
  s.ctrl.m_bEnabled = 1;
  s.window().PostMessage(WM_I2C_STATUS, 0xFFFF, 0);
  s.window().PostMessage(WM_I2C_STATUS, 1, 0);
  s.window().PumpPending();
  // 0xFFFF is taken as a signed 16-bit number before it is widened and so arrives as -1; widening
  // it unsigned would give 65535.
  EXPECT_EQ(s.events.entries,
            (std::vector<EventLog::Entry>{{DISPID_STATUS, -1}, {DISPID_STATUS, 1}}));
  s.ctrl.m_bEnabled = 0;
}

TEST(ControlEventPump, ReceivedDataAfterDisableStaysQueued) {
  SimControl s;
  ASSERT_TRUE(s.Connect());
  s.ctrl.SetEnabled(FALSE);
  while (!s.ctrl.m_RxRing.IsEmpty()) s.ctrl.m_RxRing.Pop();
  s.ctrl.m_RxRing.Push(0xC3);
  s.ctrl.m_RxRing.Push(0x50);
  s.window().PostMessage(WM_I2C_RXDATA, 0, 0);
  s.window().PumpPending();
  // A receive notice can still be waiting in the window's queue when the connection closes.
  // Handling it then must neither take bytes from the ring nor decode them into a message.
  EXPECT_EQ(s.ctrl.m_RxRing.Count(), 2);
  EXPECT_EQ(s.events.Count(DISPID_I2CMESSAGE), 0);
}

TEST(ControlEventPump, DestroyingWhileEnabledClosesTheConnection) {
  sim::MemoryLink link;
  VirtualClock clock;
  clock.SetSettle([&] { link.Settle(); });
  {
    // The inner block ends the control's life while the link and clock it uses still exist, and
    // leaves the link available for the checks that follow.
    CQuenloCtrl ctrl;
    ctrl.SetPlatform(&clock, &link);
    ctrl.SetEnabled(TRUE);
    ctrl.GetWindow().RunUntil([&] { return ctrl.LinkState == LINK_RUNNING; }, 5000);
    ASSERT_TRUE(link.IsOpen());
  }
  EXPECT_FALSE(link.IsOpen());
  // The last byte the adapter received is the close byte 0x11, so destruction takes leave of the
  // adapter just as SetEnabled(FALSE) does and does not merely drop the port.
  EXPECT_EQ(link.adapter().host_log().back().value, 0x11);
}

}  // namespace
}  // namespace quenlo
