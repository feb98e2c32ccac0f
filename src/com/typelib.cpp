// The type library QuenloLib as the module reports it. src/com/quenlo.idl is the same library
// in the interface description language; a test reads that file and holds the two, and the
// control's dispatch table, to each other.
#include <cstdio>

#include "com/module.h"

namespace quenlo {

namespace {

// Builds a description of the type library in memory: its enumerations, the dispatch interface,
// the event interface and the class that joins the two. Small helpers make the single entries,
// Build puts them together, and QuenloTypeLibrary builds the result on first use and returns that
// same object afterwards. Types are referred to by name as plain text, so the compiler does not
// notice a property type that matches no enumeration.
constexpr const char* kLibraryHelp = "Morvane I\u00B2C Control";

// The type is the name of an Automation type or of one of the enumerations in Build. A property is
// writable unless the caller says otherwise.
TypeMember Property(DISPID id, const char* name, const char* type, bool read_only = false) {
  TypeMember m;
  m.dispid = id;
  m.name = name;
  m.kind = TypeMember::Kind::Property;
  m.type = type;
  m.read_only = read_only;
  return m;
}

// For a method the type field holds the result, with "void" for none. Parameters are listed in the
// order in which a caller passes them.
TypeMember Method(DISPID id, const char* name, const char* result,
                  std::vector<TypeParam> params = {}) {
  TypeMember m;
  m.dispid = id;
  m.name = name;
  m.kind = TypeMember::Kind::Method;
  m.type = result;
  m.params = std::move(params);
  return m;
}

// The false marks the argument as required, whatever its type, VARIANT included.
TypeParam Arg(const char* name, const char* type) {
  return TypeParam{name, type, false};
}

// The type is fixed to VARIANT because Automation can mark an omitted argument only in a VARIANT;
// a short has no value to spare for "not given".
TypeParam Optional(const char* name) {
  return TypeParam{name, "VARIANT", true};
}

TypeEnum Enum(const char* name, GUID guid, const char* help, std::vector<TypeEnumMember> members) {
  return TypeEnum{name, guid, help, std::move(members)};
}

// Makes 257 entries: Disabled, then one name for each byte value, so 10 becomes hex0A and 255
// becomes hexFF. Disabled is -1 because 0 is already taken by hex00.
std::vector<TypeEnumMember> AddressMembers() {
  std::vector<TypeEnumMember> members = {{"Disabled", -1}};
  for (int v = 0; v <= 0xFF; ++v) {
    // The longest name, such as hexFF, needs five characters and a terminator, so eight bytes are
    // enough.
    char name[8];
    std::snprintf(name, sizeof name, "hex%02X", v);
    members.push_back({name, v});
  }
  return members;
}

// Everything is filled in by value, and the identifiers and version come from constants shared
// with the rest of the module, so that both sides name the same library.
TypeLibrary Build() {
  TypeLibrary lib;
  lib.name = "QuenloLib";
  lib.libid = LIBID_QuenloLib;
  lib.major = TYPELIB_MAJOR;
  lib.minor = TYPELIB_MINOR;
  lib.lcid = TYPELIB_LCID;
  lib.control = true;
  lib.help = kLibraryHelp;
  lib.help_file = "QuenloControl.hlp";
  lib.help_context = 0;

  // Clients compile these numbers into their own code, so a changed value breaks them without any
  // message. The numbers need not be consecutive: the device types go from 2 to 4, and the baud
  // rates are the rates themselves. TriggerType is the name of both an enumeration and a property.
  lib.enums = {
      Enum("TriggerType",
           {0x9897BFBE, 0x05A4, 0x4907, {0x9E, 0xCC, 0x89, 0x9B, 0x24, 0xB0, 0xF5, 0xB6}},
           "Trigger type constants",
           {{"Off", 0},
            {"InputEdge", 1},
            {"InputRisingEdge", 2},
            {"InputFallingEdge", 3},
            {"OutputHighOnMatch", 4},
            {"OutputLowOnMatch", 5},
            {"OutputHighOnSlave", 6},
            {"OutputLowOnSlave", 7},
            {"OutputHighOnMaster", 8},
            {"OutputLowOnMaster", 9},
            {"OutputHigh", 10},
            {"OutputLow", 11}}),
      Enum("BaudRateType",
           {0xD70691BB, 0x122B, 0x4AEF, {0x86, 0x16, 0xE0, 0xEA, 0xA3, 0xAF, 0x73, 0xBD}},
           "Baud Rate constants",
           {{"Baud_57k6", 57600},
            {"Baud_115k2", 115200},
            {"Baud_230k4", 230400},
            {"Baud_460k8", 460800},
            {"Baud_921k6", 921600}}),
      Enum("TxBaudRateType",
           {0x72A3678D, 0xBDEE, 0x4A4A, {0x93, 0x03, 0x4D, 0xA2, 0x7F, 0x32, 0x85, 0xAF}},
           "Baud Rate constants",
           {{"TxBaud_50k", 50000},
            {"TxBaud_100k", 100000},
            {"TxBaud_200k", 200000},
            {"TxBaud_400k", 400000}}),
      Enum("AddressType",
           {0x57EDE6A6, 0x311B, 0x414E, {0xBF, 0x83, 0x3B, 0x78, 0x54, 0x79, 0x19, 0xD7}},
           "Address constants", AddressMembers()),
      Enum("DeviceTypeType",
           {0x120993EE, 0x3929, 0x4CC0, {0xB3, 0xD5, 0x45, 0x58, 0x0E, 0xAC, 0x24, 0x95}},
           "Device Type constants",
           {{"Not_Known", 0},
            {"Dev_Pell", 1},
            {"Dev_Quay", 2},
            {"Dev_Rook", 4},
            {"Dev_Sable", 5},
            {"Dev_Tarn", 6}}),
      Enum("LineStatusType",
           {0xD8342CFC, 0x1E3D, 0x4E82, {0x92, 0xAE, 0xCB, 0x4F, 0xF3, 0x74, 0x43, 0xE6}},
           "Line Status constants",
           {{"Status_OK", 0},
            {"Clock_Line_Stuck", 1},
            {"Data_Line_Stuck", 2},
            {"Clock_and_Data_Line_Stuck", 3}}),
      Enum("StatusEventType",
           {0x357C8055, 0x034A, 0x4CD0, {0x95, 0xA9, 0x9A, 0x2E, 0xDD, 0xB9, 0x1D, 0x12}},
           "Status Event constants", {{"Status_Enabled", 0}, {"Status_LineStatus", 1}}),
  };

  // The interface through which a host reads properties and calls methods. It is marked hidden, so
  // browsers leave it out and show the class instead.
  TypeInterface dispatch;
  dispatch.name = "_DQuenlo";
  dispatch.iid = DIID__DQuenlo;
  dispatch.help = "Dispatch interface for Morvane I\u00B2C Control";
  dispatch.hidden = true;
  // Gives the bare true a readable name in the table below.
  constexpr bool RO = true;
  // The DISPIDs are the contract with clients: 1 to 25 are properties, 26 to 36 methods, and -552
  // is the standard number for AboutBox. Optional arguments come after the required ones. A
  // VARIANT is not optional by itself: Transmit lets Length be left out, while TransmitWithBusHold
  // requires it.
  dispatch.members = {
      Property(1, "ComPort", "short"),
      Property(2, "Enabled", "VARIANT_BOOL"),
      Property(3, "BaudRate", "BaudRateType"),
      Property(4, "Input", "VARIANT", RO),
      Property(5, "Len", "short", RO),
      Property(6, "RepeatedStart", "VARIANT_BOOL", RO),
      Property(7, "TimeStamp", "DATE", RO),
      Property(8, "Address", "short", RO),
      Property(9, "OverRun", "VARIANT_BOOL", RO),
      Property(10, "DeviceType", "DeviceTypeType", RO),
      Property(11, "TransmitBaud", "TxBaudRateType"),
      Property(12, "Acks", "VARIANT", RO),
      Property(13, "Transmitted", "VARIANT_BOOL", RO),
      Property(14, "TriggerType", "TriggerType"),
      Property(15, "EndTimeStamp", "DATE", RO),
      Property(16, "AckDetect", "VARIANT_BOOL"),
      Property(17, "Slave1Address", "AddressType"),
      Property(18, "Slave2Address", "AddressType"),
      Property(19, "Slave3Address", "AddressType"),
      Property(20, "Slave4Address", "AddressType"),
      Property(21, "DeviceVersion", "float", RO),
      Property(22, "LineStatus", "LineStatusType", RO),
      Property(23, "Pullups", "VARIANT_BOOL"),
      Property(24, "StopCondition", "VARIANT_BOOL", RO),
      Property(25, "ComPortList", "VARIANT", RO),
      Method(26, "SlaveDisable", "VARIANT_BOOL", {Arg("Slave", "short")}),
      Method(27, "SlaveData", "VARIANT_BOOL", {Arg("Data", "VARIANT"), Optional("Length")}),
      Method(28, "SlaveConfigBuffer", "VARIANT_BOOL",
             {Arg("Slave", "short"), Arg("Data", "VARIANT"), Optional("Length")}),
      Method(29, "SlaveConfigEvent", "VARIANT_BOOL", {Arg("Slave", "short")}),
      Method(30, "TriggerMatchSequence", "VARIANT_BOOL",
             {Arg("MatchData", "VARIANT"), Optional("Length"), Optional("StartCondition")}),
      Method(31, "Request", "VARIANT_BOOL",
             {Arg("Address", "short"), Arg("Length", "short"), Optional("Position"),
              Optional("Offset")}),
      Method(32, "Transmit", "VARIANT_BOOL",
             {Arg("Address", "short"), Arg("Data", "VARIANT"), Optional("Length"),
              Optional("RequestLength")}),
      Method(33, "ResetBus", "void"),
      Method(34, "TransmitWithBusHold", "VARIANT_BOOL",
             {Arg("Address", "short"), Arg("Data", "VARIANT"), Arg("Length", "VARIANT")}),
      Method(35, "RequestWithBusHold", "VARIANT_BOOL",
             {Arg("Address", "short"), Arg("Length", "short"), Arg("Position", "VARIANT"),
              Arg("Offset", "VARIANT")}),
      Method(36, "ReleaseBusHold", "void"),
      Method(-552, "AboutBox", "void"),
  };

  // The interface that the host implements and the control calls; hidden is left at its default
  // here.
  TypeInterface events;
  events.name = "_DQuenloEvents";
  events.iid = DIID__DQuenloEvents;
  events.help = "Event interface for Morvane I\u00B2C Control";
  // Events have their own number space, so 1 means I2CMessage here but ComPort in the dispatch
  // interface. The argument order and types have to agree with what the Fire methods of the
  // control pack.
  events.members = {
      Method(1, "I2CMessage", "void", {Arg("Address", "short")}),
      Method(2, "Trigger", "void", {Arg("Time", "DATE"), Arg("Direction", "VARIANT_BOOL")}),
      Method(3, "Slave", "void",
             {Arg("Slave", "short"), Arg("Address", "short"), Arg("Request", "VARIANT_BOOL")}),
      Method(4, "Status", "void", {Arg("StatusID", "StatusEventType")}),
  };

  // The list takes copies, so both interfaces must be complete before this line.
  lib.interfaces = {dispatch, events};
  // The two interfaces are named by text, which must equal the names given to dispatch and events
  // above.
  lib.coclasses = {TypeCoclass{"QuenloControl", CLSID_QuenloCtrl, kLibraryHelp, true, "_DQuenlo",
                               "_DQuenloEvents"}};
  return lib;
}

}  // namespace

const TypeLibrary& QuenloTypeLibrary() {
  // Initialised once, even when several threads make the first call together.
  static const TypeLibrary lib = Build();
  return lib;
}

}  // namespace quenlo
