// The automation interface of the control: which member function serves each member. Names,
// DISPIDs, kinds and argument types come from src/com/quenlo.idl (the generated
// idl/quenlo_dispatch.h); a member described there and not served here fails the build with a
// message that names it. Read-only properties have no Put and so refuse writes.
#include "control/dispatch_binding.h"
#include "control/quenlo_ctrl.h"
#include "idl/quenlo_dispatch.h"

namespace quenlo {

namespace {

using dispatch::Accessors;
using dispatch::Calls;
using dispatch::Getter;
namespace id = idl::DQuenlo;

// Ties each member of the automation interface to the control's function that serves it, at
// compile time. Each specialization inherits or defines static Get, Put or Call functions, from
// which the generated code makes a constant table of entries; a call then runs from an entry
// through a thunk that converts the variants to the member function. This general template is
// empty, so a DISPID without a specialization satisfies none of the checks for a property or a
// method.
template <DISPID>
struct Serve {};

// The setter's parameter type selects the conversion from VARIANT, so changing it to a type that
// does not fit the described one stops the build.
template <>
struct Serve<id::ComPort> : Accessors<&CQuenloCtrl::GetComPort, &CQuenloCtrl::SetComPort> {};
template <>
struct Serve<id::Enabled> : Accessors<&CQuenloCtrl::GetEnabled, &CQuenloCtrl::SetEnabled> {};
// An enumeration travels at the width of the member function's type. This one needs 32 bits, as
// 115200 does not fit in 16.
template <>
struct Serve<id::BaudRate> : Accessors<&CQuenloCtrl::GetBaudRate, &CQuenloCtrl::SetBaudRate> {};
template <>
struct Serve<id::Input> : Getter<&CQuenloCtrl::GetInput> {};
template <>
struct Serve<id::Len> : Getter<&CQuenloCtrl::GetLen> {};
template <>
struct Serve<id::RepeatedStart> : Getter<&CQuenloCtrl::GetRepeatedStart> {};
template <>
struct Serve<id::TimeStamp> : Getter<&CQuenloCtrl::GetTimeStamp> {};
template <>
struct Serve<id::Address> : Getter<&CQuenloCtrl::GetAddress> {};
template <>
struct Serve<id::OverRun> : Getter<&CQuenloCtrl::GetOverRun> {};
template <>
struct Serve<id::DeviceType> : Getter<&CQuenloCtrl::GetDeviceType> {};
template <>
struct Serve<id::TransmitBaud>
    : Accessors<&CQuenloCtrl::GetTransmitBaud, &CQuenloCtrl::SetTransmitBaud> {};
template <>
struct Serve<id::Acks> : Getter<&CQuenloCtrl::GetAcks> {};
template <>
struct Serve<id::Transmitted> : Getter<&CQuenloCtrl::GetTransmitted> {};
template <>
struct Serve<id::TriggerType>
    : Accessors<&CQuenloCtrl::GetTriggerType, &CQuenloCtrl::SetTriggerType> {};
template <>
struct Serve<id::EndTimeStamp> : Getter<&CQuenloCtrl::GetEndTimeStamp> {};
template <>
struct Serve<id::AckDetect> : Accessors<&CQuenloCtrl::GetAckDetect, &CQuenloCtrl::SetAckDetect> {};

// The four slave addresses share one pair of member functions.
template <int N>
struct SlaveAddress {
  // N is fixed for each property, and slaves are counted from 1. The 16-bit type makes the address
  // travel as a short, which has room for the -1 of Disabled.
  static int16_t Get(const CQuenloCtrl& ctrl) { return ctrl.GetSlaveAddress(N); }
  static void Put(CQuenloCtrl& ctrl, int16_t value) { ctrl.SetSlaveAddress(N, value); }
};
template <>
struct Serve<id::Slave1Address> : SlaveAddress<1> {};
template <>
struct Serve<id::Slave2Address> : SlaveAddress<2> {};
template <>
struct Serve<id::Slave3Address> : SlaveAddress<3> {};
template <>
struct Serve<id::Slave4Address> : SlaveAddress<4> {};

template <>
struct Serve<id::DeviceVersion> : Getter<&CQuenloCtrl::GetDeviceVersion> {};
template <>
struct Serve<id::LineStatus> : Getter<&CQuenloCtrl::GetLineStatus> {};
template <>
struct Serve<id::Pullups> : Accessors<&CQuenloCtrl::GetPullups, &CQuenloCtrl::SetPullups> {};
template <>
struct Serve<id::StopCondition> : Getter<&CQuenloCtrl::GetStopCondition> {};
template <>
struct Serve<id::ComPortList> : Getter<&CQuenloCtrl::GetComPortList> {};

template <>
struct Serve<id::SlaveDisable> : Calls<&CQuenloCtrl::SlaveDisable> {};
// The function must take as many parameters as are described, optional ones included: two here,
// Data and Length.
template <>
struct Serve<id::SlaveData> : Calls<&CQuenloCtrl::SlaveData> {};
template <>
struct Serve<id::SlaveConfigBuffer> : Calls<&CQuenloCtrl::SlaveConfigBuffer> {};
template <>
struct Serve<id::SlaveConfigEvent> : Calls<&CQuenloCtrl::SlaveConfigEvent> {};
template <>
struct Serve<id::TriggerMatchSequence> : Calls<&CQuenloCtrl::TriggerMatchSequence> {};
// Position and Offset may be left out by the caller; they still arrive, as variants marked
// Missing, so the function takes four parameters.
template <>
struct Serve<id::Request> : Calls<&CQuenloCtrl::Request> {};
template <>
struct Serve<id::Transmit> : Calls<&CQuenloCtrl::Transmit> {};
// A function without a result leaves an empty variant. A void function described with a result, or
// the reverse, does not compile.
template <>
struct Serve<id::ResetBus> : Calls<&CQuenloCtrl::ResetBus> {};
template <>
struct Serve<id::TransmitWithBusHold> : Calls<&CQuenloCtrl::TransmitWithBusHold> {};
template <>
struct Serve<id::RequestWithBusHold> : Calls<&CQuenloCtrl::RequestWithBusHold> {};
template <>
struct Serve<id::ReleaseBusHold> : Calls<&CQuenloCtrl::ReleaseBusHold> {};
template <>
struct Serve<id::AboutBox> : Calls<&CQuenloCtrl::AboutBox> {};

// Has to follow all the specializations, since a template cannot be specialized after it has been
// used.
constexpr auto kDispatchTable = idl::MakeDQuenloDispatchTable<Serve>();

}  // namespace

std::span<const DispatchEntry> CQuenloCtrl::GetDispatchTable() const {
  // The span points at static data shared by all controls, so it stays valid after this control is
  // gone.
  return kDispatchTable;
}

}  // namespace quenlo
