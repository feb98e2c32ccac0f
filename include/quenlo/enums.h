// The values of the control's enumerated properties and of its Status event, under the names
// its type library gives them, for a program that reads them by name (Get, Set, Call) or shows
// them; and what each device type of adapter can do.
#pragma once

#include <cstdint>

namespace quenlo::enums {

// DeviceType: the adapter's model, as the handshake reports it (0 until connected).
namespace DeviceTypeType {
enum : int32_t {
  Not_Known = 0,
  Dev_Pell = 1,
  Dev_Quay = 2,
  Dev_Rook = 4,
  Dev_Sable = 5,
  Dev_Tarn = 6,
};
}  // namespace DeviceTypeType

// BaudRate: the serial line's speed.
namespace BaudRateType {
enum : int32_t {
  Baud_57k6 = 57600,
  Baud_115k2 = 115200,
  Baud_230k4 = 230400,
  Baud_460k8 = 460800,
  Baud_921k6 = 921600,
};
}  // namespace BaudRateType

// TransmitBaud: the bit rate of the adapter's own transfers.
namespace TxBaudRateType {
enum : int32_t {
  TxBaud_50k = 50000,
  TxBaud_100k = 100000,
  TxBaud_200k = 200000,
  TxBaud_400k = 400000,
};
}  // namespace TxBaudRateType

// TriggerType: an input whose edges are reported, or an output the adapter drives.
namespace TriggerType {
enum : int32_t {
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
}  // namespace TriggerType

// The Status event's argument: what changed.
namespace StatusEventType {
enum : int32_t {
  Status_Enabled = 0,     // the connection (Enabled)
  Status_LineStatus = 1,  // the bus lines (LineStatus)
};
}  // namespace StatusEventType

// LineStatus: the bus lines as last reported.
namespace LineStatusType {
enum : int32_t {
  Status_OK = 0,
  Clock_Line_Stuck = 1,
  Data_Line_Stuck = 2,
  Clock_and_Data_Line_Stuck = 3,
};
}  // namespace LineStatusType

// Adapters of these types can be bus master (Transmit, Request; the simulated one has the
// EEPROM and the sensor on its bus): 2, 4 and 6.
constexpr bool CanBeMaster(int32_t device_type) {
  return device_type == DeviceTypeType::Dev_Quay || device_type == DeviceTypeType::Dev_Rook ||
         device_type == DeviceTypeType::Dev_Tarn;
}

}  // namespace quenlo::enums
