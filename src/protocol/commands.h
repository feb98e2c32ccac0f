// The command vocabulary of the link with the adapter: register writes, buffer writes, the
// single-byte commands, the report tokens the host acts on, and the states of the two protocol
// state machines.
//
// A register write is 0xA0 + (n - 1), the first register, then n values (n = 1 to 16).
// A buffer write is 0xB0 + (k - 1), the byte address, then k data bytes (k = 1 to 16).
// The adapter acknowledges each of them with one 0xF4 in its report stream.
#pragma once

#include <cstdint>

#include "idl/quenlo_enums.h"

namespace quenlo {

// First bytes of the framed writes.
constexpr uint8_t CMD_REGISTER_WRITE = 0xA0;  // + (n - 1)
constexpr uint8_t CMD_BUFFER_WRITE = 0xB0;    // + (k - 1)
// A first byte whose high four bits are one of these expects an acknowledge.
constexpr uint8_t ACKED_NIBBLE_REGISTER = 0xA;
constexpr uint8_t ACKED_NIBBLE_BUFFER = 0xB;

// Registers.
constexpr uint8_t REG_MASTER_CONTROL = 0x40;
constexpr uint8_t REG_SLAVE_ENABLE = 0x41;  // 'A'
constexpr uint8_t REG_BLOCK_COUNT = 0x42;   // 'B' high, 'C' low
constexpr uint8_t REG_READ_ADDRESS = 0x44;  // 'D'
constexpr uint8_t REG_READ_POSITION = 0x45;
constexpr uint8_t REG_READ_LENGTH = 0x46;  // two bytes, high first
constexpr uint8_t REG_READ_OFFSET = 0x48;
constexpr uint8_t REG_CONFIG1 = 0x49;       // 'I'
constexpr uint8_t REG_CONFIG2 = 0x4A;       // 'J'
constexpr uint8_t REG_TX_DIVISOR = 0x4B;    // 'K'
constexpr uint8_t REG_REPLY_LENGTH = 0x4C;  // 'L'
constexpr uint8_t REG_BUS_HOLD = 0x4D;      // 'M'
constexpr uint8_t REG_FOLLOW_ON = 0x80;
constexpr uint8_t REG_BUFFER_LENGTH = 0x88;   // + buffer
constexpr uint8_t REG_BUFFER_ADDRESS = 0x90;  // + buffer

// Single-byte commands.
constexpr uint8_t CMD_WAKE = 0x00;
constexpr uint8_t CMD_MONITOR = 0x0D;
constexpr uint8_t CMD_CLOSE = 0x11;
constexpr uint8_t CMD_RESET_BUS = 0x12;
constexpr uint8_t CMD_START_WRITE = 0x31;   // '1'
constexpr uint8_t CMD_START_READ = 0x72;    // 'r'
constexpr uint8_t CMD_RELEASE_HOLD = 0x73;  // 's'
constexpr uint8_t CMD_PULLUPS_ON = 0x90;
constexpr uint8_t CMD_PULLUPS_OFF = 0x91;
constexpr uint8_t CMD_POLL = 0xC5;
constexpr uint8_t CMD_START = 0xE2;
// The baud command: 'b', decimal kilobaud, CR.
constexpr uint8_t CMD_BAUD = 0x62;  // 'b'
constexpr uint8_t CHAR_CR = 0x0D;

// Report stream: tokens are 0x80-0xFF, payload bytes 0x00-0x7F.
constexpr uint8_t TOKEN_FIRST = 0x80;
constexpr uint8_t TOK_START_LONG = 0x80;       // 0x80-0x8F
constexpr uint8_t TOK_STOP_LONG = 0x90;        // 0x90-0x9F
constexpr uint8_t TOK_TRIGGER_LONG = 0xA0;     // 0xA0-0xAF
constexpr uint8_t TOK_SLAVE_REQUEST = 0xB0;    // 0xB0-0xBF
constexpr uint8_t TOK_START_SHORT = 0xC0;      // 0xC0-0xCF
constexpr uint8_t TOK_STOP_SHORT = 0xD0;       // 0xD0-0xDF
constexpr uint8_t TOK_START_SHORT_OWN = 0xE0;  // 0xE0-0xEF
constexpr uint8_t TOK_SYNC = 0xF0;
constexpr uint8_t TOK_SECOND = 0xF1;
constexpr uint8_t TOK_OVERRUN = 0xF2;
constexpr uint8_t TOK_NACK = 0xF3;
constexpr uint8_t TOK_ACK = 0xF4;
constexpr uint8_t TOK_REFILL = 0xF5;
constexpr uint8_t TOK_CLOCK_STUCK = 0xF6;
constexpr uint8_t TOK_DATA_STUCK = 0xF7;
constexpr uint8_t TOK_REPEATED_AHEAD = 0xF8;
constexpr uint8_t TOK_LONE_STOP = 0xF9;

// The link with the adapter.
enum : uint8_t {
  LINK_IDLE = 0,
  LINK_WAIT_SYNC = 1,
  LINK_WAIT_TYPE = 2,
  LINK_WAIT_VERSION = 3,
  LINK_BAUD_ECHO = 4,
  LINK_BAUD_REPLY = 5,
  LINK_WAIT_CONFIG = 6,
  LINK_RUNNING = 7,
};
const char* LinkStateName(uint8_t state);

// The report stream decoder.
enum : uint8_t {
  DEC_IDLE = 0,
  DEC_WAIT_DELTA = 1,
  DEC_IN_MESSAGE = 2,
  DEC_WAIT_SECONDS = 3,
};
const char* DecoderStateName(uint8_t state);

// Device types (DeviceTypeType) and the feature groups they fall into. The values of this and
// the enumerations below are the type library's (quenlo.idl); the names and widths are the
// protocol's.
enum : uint8_t {
  Not_Known = idl::DeviceTypeType::Not_Known,
  Dev_Pell = idl::DeviceTypeType::Dev_Pell,
  Dev_Quay = idl::DeviceTypeType::Dev_Quay,
  Dev_Rook = idl::DeviceTypeType::Dev_Rook,
  Dev_Sable = idl::DeviceTypeType::Dev_Sable,
  Dev_Tarn = idl::DeviceTypeType::Dev_Tarn,
};
constexpr bool IsMasterCapable(uint8_t type) {
  return type == Dev_Quay || type == Dev_Rook || type == Dev_Tarn;
}
constexpr bool IsSlaveCapable(uint8_t type) {
  return (type & 0xFB) == Dev_Quay;
}
constexpr bool HasBusHold(uint8_t type) {
  return type == Dev_Rook || type == Dev_Tarn;
}

// TriggerType values.
enum : int32_t {
  Trigger_Off = idl::TriggerType::Off,
  Trigger_InputEdge = idl::TriggerType::InputEdge,
  Trigger_InputRisingEdge = idl::TriggerType::InputRisingEdge,
  Trigger_InputFallingEdge = idl::TriggerType::InputFallingEdge,
  Trigger_OutputHighOnMatch = idl::TriggerType::OutputHighOnMatch,
  Trigger_OutputLowOnMatch = idl::TriggerType::OutputLowOnMatch,
  Trigger_OutputHighOnSlave = idl::TriggerType::OutputHighOnSlave,
  Trigger_OutputLowOnSlave = idl::TriggerType::OutputLowOnSlave,
  Trigger_OutputHighOnMaster = idl::TriggerType::OutputHighOnMaster,
  Trigger_OutputLowOnMaster = idl::TriggerType::OutputLowOnMaster,
  Trigger_OutputHigh = idl::TriggerType::OutputHigh,
  Trigger_OutputLow = idl::TriggerType::OutputLow,
};

// StatusEventType and LineStatusType.
enum : int32_t {
  Status_Enabled = idl::StatusEventType::Status_Enabled,
  Status_LineStatus = idl::StatusEventType::Status_LineStatus,
};
enum : uint16_t {
  Status_OK = idl::LineStatusType::Status_OK,
  Clock_Line_Stuck = idl::LineStatusType::Clock_Line_Stuck,
  Data_Line_Stuck = idl::LineStatusType::Data_Line_Stuck,
  Clock_and_Data_Line_Stuck = idl::LineStatusType::Clock_and_Data_Line_Stuck,
};

// BaudRateType.
constexpr int32_t Baud_57k6 = idl::BaudRateType::Baud_57k6;
constexpr int32_t Baud_115k2 = idl::BaudRateType::Baud_115k2;
constexpr int32_t Baud_230k4 = idl::BaudRateType::Baud_230k4;
constexpr int32_t Baud_460k8 = idl::BaudRateType::Baud_460k8;
constexpr int32_t Baud_921k6 = idl::BaudRateType::Baud_921k6;

}  // namespace quenlo
