// The automation interface of the control: every member by DISPID and name, with the argument
// conversions automation applies. Read-only properties have no put and so refuse writes.
#include <array>

#include "control/quenlo_ctrl.h"

namespace quenlo {

namespace {

CQuenloCtrl& Ctrl(COleControl& self) {
  return static_cast<CQuenloCtrl&>(self);
}

template <int16_t (CQuenloCtrl::*Get)() const>
HRESULT GetI2(COleControl& self, Variant& result) {
  result = Variant::I2((Ctrl(self).*Get)());
  return S_OK;
}

template <int32_t (CQuenloCtrl::*Get)() const>
HRESULT GetI4(COleControl& self, Variant& result) {
  result = Variant::I4((Ctrl(self).*Get)());
  return S_OK;
}

template <BOOL (CQuenloCtrl::*Get)() const>
HRESULT GetBool(COleControl& self, Variant& result) {
  result = Variant::Bool((Ctrl(self).*Get)() != 0);
  return S_OK;
}

template <DATE (CQuenloCtrl::*Get)() const>
HRESULT GetDate(COleControl& self, Variant& result) {
  result = Variant::Date((Ctrl(self).*Get)());
  return S_OK;
}

template <Variant (CQuenloCtrl::*Get)() const>
HRESULT GetVariant(COleControl& self, Variant& result) {
  result = (Ctrl(self).*Get)();
  return S_OK;
}

HRESULT GetDeviceVersion(COleControl& self, Variant& result) {
  result = Variant::R4(Ctrl(self).GetDeviceVersion());
  return S_OK;
}

template <void (CQuenloCtrl::*Set)(int16_t)>
HRESULT PutI2(COleControl& self, const Variant& value) {
  int16_t v = 0;
  if (const HRESULT hr = VariantToI2(value, v); hr != S_OK) return hr;
  (Ctrl(self).*Set)(v);
  return S_OK;
}

template <void (CQuenloCtrl::*Set)(int32_t)>
HRESULT PutI4(COleControl& self, const Variant& value) {
  int32_t v = 0;
  if (const HRESULT hr = VariantToI4(value, v); hr != S_OK) return hr;
  (Ctrl(self).*Set)(v);
  return S_OK;
}

template <void (CQuenloCtrl::*Set)(BOOL)>
HRESULT PutBool(COleControl& self, const Variant& value) {
  BOOL v = 0;
  if (const HRESULT hr = VariantToBool(value, v); hr != S_OK) return hr;
  (Ctrl(self).*Set)(v);
  return S_OK;
}

// An I2 argument, by the standard conversion.
HRESULT ArgI2(const Variant& v, int16_t& out) {
  return VariantToI2(v, out);
}

HRESULT CallTransmit(COleControl& self, std::span<Variant> args, Variant& result) {
  int16_t address = 0;
  if (const HRESULT hr = ArgI2(args[0], address); hr != S_OK) return hr;
  result = Variant::Bool(Ctrl(self).Transmit(address, args[1], args[2], args[3]) != 0);
  return S_OK;
}

HRESULT CallTransmitWithBusHold(COleControl& self, std::span<Variant> args, Variant& result) {
  int16_t address = 0;
  if (const HRESULT hr = ArgI2(args[0], address); hr != S_OK) return hr;
  result = Variant::Bool(Ctrl(self).TransmitWithBusHold(address, args[1], args[2]) != 0);
  return S_OK;
}

template <BOOL (CQuenloCtrl::*Method)(int16_t, int16_t, const Variant&, const Variant&)>
HRESULT CallRequest(COleControl& self, std::span<Variant> args, Variant& result) {
  int16_t address = 0;
  int16_t length = 0;
  if (const HRESULT hr = ArgI2(args[0], address); hr != S_OK) return hr;
  if (const HRESULT hr = ArgI2(args[1], length); hr != S_OK) return hr;
  result = Variant::Bool((Ctrl(self).*Method)(address, length, args[2], args[3]) != 0);
  return S_OK;
}

template <void (CQuenloCtrl::*Method)()>
HRESULT CallVoid(COleControl& self, std::span<Variant>, Variant& result) {
  (Ctrl(self).*Method)();
  result = Variant();
  return S_OK;
}

template <int N>
HRESULT GetSlaveAddress(COleControl& self, Variant& result) {
  result = Variant::I2(Ctrl(self).GetSlaveAddress(N));
  return S_OK;
}

template <int N>
HRESULT PutSlaveAddress(COleControl& self, const Variant& value) {
  int16_t v = 0;
  if (const HRESULT hr = VariantToI2(value, v); hr != S_OK) return hr;
  Ctrl(self).SetSlaveAddress(N, v);
  return S_OK;
}

template <BOOL (CQuenloCtrl::*Method)(int16_t)>
HRESULT CallSlave(COleControl& self, std::span<Variant> args, Variant& result) {
  int16_t n = 0;
  if (const HRESULT hr = ArgI2(args[0], n); hr != S_OK) return hr;
  result = Variant::Bool((Ctrl(self).*Method)(n) != 0);
  return S_OK;
}

HRESULT CallSlaveData(COleControl& self, std::span<Variant> args, Variant& result) {
  result = Variant::Bool(Ctrl(self).SlaveData(args[0], args[1]) != 0);
  return S_OK;
}

HRESULT CallSlaveConfigBuffer(COleControl& self, std::span<Variant> args, Variant& result) {
  int16_t n = 0;
  if (const HRESULT hr = ArgI2(args[0], n); hr != S_OK) return hr;
  result = Variant::Bool(Ctrl(self).SlaveConfigBuffer(n, args[1], args[2]) != 0);
  return S_OK;
}

HRESULT CallTriggerMatchSequence(COleControl& self, std::span<Variant> args, Variant& result) {
  result = Variant::Bool(Ctrl(self).TriggerMatchSequence(args[0], args[1], args[2]) != 0);
  return S_OK;
}

DispatchEntry Method(DISPID id, const char* name,
                     HRESULT (*call)(COleControl&, std::span<Variant>, Variant&), uint8_t required,
                     uint8_t max) {
  return DispatchEntry{id, name, nullptr, nullptr, call, required, max};
}

DispatchEntry Property(DISPID id, const char* name, HRESULT (*get)(COleControl&, Variant&),
                       HRESULT (*put)(COleControl&, const Variant&) = nullptr) {
  return DispatchEntry{id, name, get, put, nullptr, 0, 0};
}

const std::array kDispatchTable = {
    Property(1, "ComPort", GetI2<&CQuenloCtrl::GetComPort>, PutI2<&CQuenloCtrl::SetComPort>),
    Property(2, "Enabled", GetBool<&CQuenloCtrl::GetEnabled>, PutBool<&CQuenloCtrl::SetEnabled>),
    Property(3, "BaudRate", GetI4<&CQuenloCtrl::GetBaudRate>, PutI4<&CQuenloCtrl::SetBaudRate>),
    Property(4, "Input", GetVariant<&CQuenloCtrl::GetInput>),
    Property(5, "Len", GetI2<&CQuenloCtrl::GetLen>),
    Property(6, "RepeatedStart", GetBool<&CQuenloCtrl::GetRepeatedStart>),
    Property(7, "TimeStamp", GetDate<&CQuenloCtrl::GetTimeStamp>),
    Property(8, "Address", GetI2<&CQuenloCtrl::GetAddress>),
    Property(9, "OverRun", GetBool<&CQuenloCtrl::GetOverRun>),
    Property(10, "DeviceType", GetI2<&CQuenloCtrl::GetDeviceType>),
    Property(11, "TransmitBaud", GetI4<&CQuenloCtrl::GetTransmitBaud>,
             PutI4<&CQuenloCtrl::SetTransmitBaud>),
    Property(12, "Acks", GetVariant<&CQuenloCtrl::GetAcks>),
    Property(13, "Transmitted", GetBool<&CQuenloCtrl::GetTransmitted>),
    Property(14, "TriggerType", GetI4<&CQuenloCtrl::GetTriggerType>,
             PutI4<&CQuenloCtrl::SetTriggerType>),
    Property(15, "EndTimeStamp", GetDate<&CQuenloCtrl::GetEndTimeStamp>),
    Property(16, "AckDetect", GetBool<&CQuenloCtrl::GetAckDetect>,
             PutBool<&CQuenloCtrl::SetAckDetect>),
    Property(17, "Slave1Address", GetSlaveAddress<1>, PutSlaveAddress<1>),
    Property(18, "Slave2Address", GetSlaveAddress<2>, PutSlaveAddress<2>),
    Property(19, "Slave3Address", GetSlaveAddress<3>, PutSlaveAddress<3>),
    Property(20, "Slave4Address", GetSlaveAddress<4>, PutSlaveAddress<4>),
    Property(21, "DeviceVersion", GetDeviceVersion),
    Property(22, "LineStatus", GetI2<&CQuenloCtrl::GetLineStatus>),
    Property(23, "Pullups", GetBool<&CQuenloCtrl::GetPullups>, PutBool<&CQuenloCtrl::SetPullups>),
    Property(24, "StopCondition", GetBool<&CQuenloCtrl::GetStopCondition>),
    Property(25, "ComPortList", GetVariant<&CQuenloCtrl::GetComPortList>),
    Method(26, "SlaveDisable", CallSlave<&CQuenloCtrl::SlaveDisable>, 1, 1),
    Method(27, "SlaveData", CallSlaveData, 1, 2),
    Method(28, "SlaveConfigBuffer", CallSlaveConfigBuffer, 2, 3),
    Method(29, "SlaveConfigEvent", CallSlave<&CQuenloCtrl::SlaveConfigEvent>, 1, 1),
    Method(30, "TriggerMatchSequence", CallTriggerMatchSequence, 1, 3),
    Method(31, "Request", CallRequest<&CQuenloCtrl::Request>, 2, 4),
    Method(32, "Transmit", CallTransmit, 2, 4),
    Method(33, "ResetBus", CallVoid<&CQuenloCtrl::ResetBus>, 0, 0),
    Method(34, "TransmitWithBusHold", CallTransmitWithBusHold, 3, 3),
    Method(35, "RequestWithBusHold", CallRequest<&CQuenloCtrl::RequestWithBusHold>, 4, 4),
    Method(36, "ReleaseBusHold", CallVoid<&CQuenloCtrl::ReleaseBusHold>, 0, 0),
    // The standard DISPID of an about box.
    Method(-552, "AboutBox", CallVoid<&CQuenloCtrl::AboutBox>, 0, 0),
};

}  // namespace

std::span<const DispatchEntry> CQuenloCtrl::GetDispatchTable() const {
  return kDispatchTable;
}

}  // namespace quenlo
