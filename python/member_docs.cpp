/*
 * Supplies the Python-side documentation of the control's properties and methods from one constant
 * table. An entry holds a member's name, its Python type or result type as text, a description,
 * and for methods the parameters in order. DocOf finds an entry by its exact name, and MethodDoc
 * joins a signature with an entry into a docstring. An unknown name gives a null pointer, which
 * MethodDoc accepts, so the result of one can go straight into the other. The table never changes
 * after start-up, and the lookup hands out pointers into it.
 */
#include "member_docs.h"

#include <unordered_map>

namespace quenlo::python {

namespace {

// The type text shared by the parameters that take a run of bytes. It is written in Python's
// annotation syntax, so a change has to remain a valid annotation as well as readable text.
constexpr const char* kBytes = "bytes | Sequence[int]";
// For parameters that accept None. What None then means differs, so each entry's text has to say
// it: for Transmit a Length of None sends all the data, while a RequestLength of None reads 0
// bytes.
constexpr const char* kOptionalInt = "int | None";

// Only inside on_message do the message properties describe a message.
const std::vector<MemberDoc> kDocs = {
    {"ComPort",
     "int",
     "The serial port's number: COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96 "
     "/dev/ttyACM0-31. The low 8 bits are kept, and nothing while the port is open.",
     {}},
    {"Enabled", "bool", "True opens the port and starts the handshake; False closes it.", {}},
    {"BaudRate",
     "int",
     "The serial line's speed: 57600, 115200, 230400, 460800 or 921600; anything else is "
     "115200.",
     {}},
    {"Input", "list[int]", "Inside on_message: the message's bytes, the address byte first.", {}},
    {"Len", "int", "Inside on_message: how many bytes the message has.", {}},
    {"RepeatedStart", "bool", "Inside on_message: the message began with a repeated start.", {}},
    {"TimeStamp",
     "datetime.datetime | None",
     "Inside on_message: the time of the message's start condition.",
     {}},
    {"Address",
     "int",
     "Inside on_message: the address byte, read/write bit included; -1 for a message of no "
     "bytes.",
     {}},
    {"OverRun", "bool", "Inside on_message: the adapter lost data during the message.", {}},
    {"DeviceType",
     "int",
     "The adapter's model as the handshake reported it: 1, 2, 4, 5 or 6; 0 until connected. "
     "Types 2, 4 and 6 can be bus master.",
     {}},
    {"TransmitBaud",
     "int",
     "The bit rate of the adapter's own transfers: 50000, 100000, 200000 or 400000; 0 until an "
     "adapter that can be bus master is connected.",
     {}},
    {"Acks",
     "list[int]",
     "Inside on_message: per byte of Input, nonzero when it was acknowledged; empty unless "
     "AckDetect is on. A read's last entry is the master's acknowledge, inverted.",
     {}},
    {"Transmitted",
     "bool",
     "Inside on_message: the adapter sent the message itself, as master.",
     {}},
    {"TriggerType",
     "int",
     "What the trigger line does: 0 off, 1 to 3 an input whose edges raise on_trigger (both, "
     "rising, falling), 4 to 11 an output driven high or low on a match (TriggerMatchSequence), "
     "on a slave's or the adapter's own transfer, or at a fixed level. The control keeps what "
     "the adapter's type can do.",
     {}},
    {"EndTimeStamp",
     "datetime.datetime | None",
     "Inside on_message: the time the message ended.",
     {}},
    {"AckDetect",
     "bool",
     "Report which bytes were acknowledged (Acks, Message.acks; what the bus saw: "
     "Message.address_acked, Message.data_acked). The transfers write(), read() and "
     "write_read() turn it on.",
     {}},
    {"Slave1Address",
     "int",
     "The address byte emulated slave 1 answers to (the 7-bit address shifted left); -1 "
     "disabled.",
     {}},
    {"Slave2Address", "int", "The address byte emulated slave 2 answers to; -1 disabled.", {}},
    {"Slave3Address", "int", "The address byte emulated slave 3 answers to; -1 disabled.", {}},
    {"Slave4Address", "int", "The address byte emulated slave 4 answers to; -1 disabled.", {}},
    {"DeviceVersion", "float", "The adapter's firmware version (2.3); 0 until connected.", {}},
    {"LineStatus",
     "int",
     "The bus lines as last reported: 0 fine, 1 clock stuck, 2 data stuck, 3 both.",
     {}},
    {"Pullups", "bool", "The adapter's pull-up resistors on the bus lines are on.", {}},
    {"StopCondition", "bool", "Inside on_message: the message ended with a stop condition.", {}},
    {"ComPortList", "list[int] | None", "The numbers of the serial ports there are.", {}},
    {"SlaveDisable",
     "bool",
     "Emulated slave Slave stops answering. False when refused.",
     {{"Slave", "int", "the emulated slave, 1 to 4"}}},
    {"SlaveData",
     "bool",
     "Only inside on_slave for a request: the bytes for the master that waits. False elsewhere.",
     {{"Data", kBytes, "the bytes, as bytes or a list of numbers 0 to 255"},
      {"Length", kOptionalInt, "how many of them to send; None: all"}}},
    {"SlaveConfigBuffer",
     "bool",
     "Buffer mode, once connected (types 2 and 6): every read of emulated slave Slave gets "
     "these bytes. False when refused.",
     {{"Slave", "int", "the emulated slave, 1 to 4"},
      {"Data", kBytes, "the bytes, as bytes or a list of numbers 0 to 255"},
      {"Length", kOptionalInt, "how many of them to use; None: all"}}},
    {"SlaveConfigEvent",
     "bool",
     "Event mode, once connected (types 2 and 6): each read of emulated slave Slave raises "
     "on_slave with request set, and the master waits for SlaveData. False when refused.",
     {{"Slave", "int", "the emulated slave, 1 to 4"}}},
    {"TriggerMatchSequence",
     "bool",
     "The bytes whose passing on the bus drives the trigger output in a match mode (TriggerType "
     "4 or 5); types 2 and 6, connected. False when refused.",
     {{"MatchData", kBytes, "1 to 32 bytes, the address byte with its read/write bit first"},
      {"Length", kOptionalInt, "how many of them to match; None: all"},
      {"StartCondition", "bool | None",
       "True or None: only right after a start or repeated start; False: anywhere"}}},
    {"Request",
     "bool",
     "Queues a master read and returns at once (True when it was taken); its report arrives as "
     "a message with Transmitted set. read() waits for it instead.",
     {{"Address", "int", "the address byte with its read bit set: 0xA1 reads from 0x50"},
      {"Length", "int", "bytes to read, 1 to 32767; 0 for a register read (Position, Offset)"},
      {"Position", kOptionalInt,
       "with Length 0: how many bytes to read after the pointer write (required then)"},
      {"Offset", kOptionalInt,
       "with Length 0: the one-byte register or memory pointer written to the device first, "
       "before a repeated start; None: 0"}}},
    {"Transmit",
     "bool",
     "Queues a master write and returns at once (True when it was taken); its report arrives "
     "as a message with Transmitted set. write() and write_read() wait for it instead.",
     {{"Address", "int", "the address byte with its read bit clear: 0xA0 writes to 0x50"},
      {"Data", kBytes, "the bytes to write, as bytes or a list of numbers 0 to 255"},
      {"Length", kOptionalInt, "how many bytes of Data to write (0 to 255); None: all"},
      {"RequestLength", kOptionalInt,
       "bytes to read after a repeated start, 0 to 255, reported as the message after the "
       "write's; None: 0"}}},
    {"ResetBus", "None", "Puts a stop condition on the bus, whatever it was doing.", {}},
    {"TransmitWithBusHold",
     "bool",
     "As Transmit, keeping the bus (types 4 and 6): the message ends without a stop, and the "
     "next transfer starts with a repeated start. ReleaseBusHold gives the bus its stop.",
     {{"Address", "int", "the address byte with its read bit clear"},
      {"Data", kBytes, "the bytes to write (32 at most are held)"},
      {"Length", "int | None", "how many bytes of Data to write"}}},
    {"RequestWithBusHold",
     "bool",
     "As Request, keeping the bus (types 4 and 6).",
     {{"Address", "int", "the address byte with its read bit set"},
      {"Length", "int", "bytes to read; 0 for a register read"},
      {"Position", kOptionalInt, "with Length 0: how many bytes to read"},
      {"Offset", kOptionalInt, "with Length 0: the register or memory pointer"}}},
    {"ReleaseBusHold", "None", "Gives a held bus its stop (types 4 and 6).", {}},
    {"AboutBox", "None", "Shows the about box; quenlo.Error without a display.", {}},
};

}  // namespace

// The name must match the table's spelling, upper and lower case included: "ComPort" is found,
// "comport" is not. The caller does not own the result and must not free it; it points into kDocs
// and stays valid as long as the table does.
const MemberDoc* DocOf(const std::string& name) {
  // Built at the first call and kept, so later calls cost one hash lookup instead of a walk
  // through the table. As it is filled just once, the first call must come after kDocs has been
  // constructed, which rules out calls from static initializers in other files.
  static const std::unordered_map<std::string, const MemberDoc*> by_name = [] {
    std::unordered_map<std::string, const MemberDoc*> map;
    // The reference in the loop is essential: with a copy, the map would hold the address of a
    // local that is gone after each turn. emplace does not replace an existing key, so if a name
    // stood in the table twice, the first entry would be the one found.
    for (const MemberDoc& d : kDocs) map.emplace(d.name, &d);
    return map;
  }();
  const auto it = by_name.find(name);
  // A missing name is an ordinary result and not an error, so a member can exist without an entry
  // in the table.
  return it == by_name.end() ? nullptr : it->second;
}

// Puts the signature on the first line, the description after a blank line, and then one line per
// parameter. The signature is taken as given and not checked against the entry's parameters, so
// the two have to be kept in step by hand.
std::string MethodDoc(const std::string& signature, const MemberDoc* doc) {
  std::string text = signature;
  // Without an entry the docstring is the signature alone, with no blank line trailing after it.
  if (doc == nullptr) return text;
  text += "\n\n";
  text += doc->text;
  // This newline and the one that starts each parameter line together make the blank line before
  // the list. For SlaveDisable the text ends in "False when refused.", then comes an empty line,
  // then "Slave: the emulated slave, 1 to 4". Without parameters nothing is added, and the
  // docstring ends with the description.
  text += doc->params.empty() ? "" : "\n";
  // Parameters appear in the order of the table. Only the name and the text are written; the type
  // in the middle of each entry is left out here. Each line begins with its newline instead of
  // ending with one, so the result has no newline at its end.
  for (const MemberDoc::Param& p : doc->params) {
    text += "\n";
    text += p.name;
    text += ": ";
    text += p.text;
  }
  return text;
}

}  // namespace quenlo::python
