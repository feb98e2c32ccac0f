// The automation interface is generated from src/com/quenlo.idl: the type library, the
// identities and the shape of the dispatch table. These tests hold what generation alone does not:
// that the control serves exactly the described members, each with the types described, that the
// library reads back as the description says, and that the protocol's names for the
// enumerations' values are the right ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "com/module.h"
#include "control/quenlo_ctrl.h"
#include "framework/typelib.h"
#include "protocol/commands.h"

namespace quenlo {
namespace {

// The control's dispatch table, which is protected.
struct TableProbe : CQuenloCtrl {
  // A span only views the entries and owns nothing, so a test must keep its probe alive for as
  // long as it reads the table.
  std::span<const DispatchEntry> Table() const { return GetDispatchTable(); }
};

// Throws where the tests would assert, because the ASSERT macros return without a value and so
// need a void function. The null check has to come before the dereference, and the exception fails
// the calling test with its reason.
const TypeInterface& Dispatch() {
  const TypeInterface* i = QuenloTypeLibrary().FindInterface(DIID__DQuenlo);
  if (i == nullptr) throw std::runtime_error("no _DQuenlo in the type library");
  return *i;
}

// Walks the table and the description in step and checks each pair by its fields and by a lookup
// of the name. Properties are also read through Invoke; methods are judged by their entry alone
// and never called, so the test sets off none of their effects.
TEST(AutomationInterface, TheControlServesExactlyTheDescribedMembers) {
  const TypeInterface& described = Dispatch();
  TableProbe probe;
  const std::span<const DispatchEntry> table = probe.Table();
  // Must stop the test on a mismatch: the loop below runs to the table's size and uses the same
  // index for the described members, so a longer table would read past their end.
  ASSERT_EQ(table.size(), described.members.size());
  std::vector<std::string> enums;
  // The names are gathered first so that a property's type, which the description gives as text,
  // can be recognised as an enumeration.
  for (const TypeEnum& e : QuenloTypeLibrary().enums) enums.push_back(e.name);
  const std::map<std::string, VARTYPE> base = {
      {"short", VT_I2}, {"VARIANT_BOOL", VT_BOOL}, {"DATE", VT_DATE}, {"float", VT_R4}};
  for (size_t k = 0; k < table.size(); ++k) {
    const DispatchEntry& entry = table[k];
    // Pairing by index makes the order part of the check: the same members in another order fail
    // here.
    const TypeMember& m = described.members[k];
    SCOPED_TRACE(m.name);
    EXPECT_EQ(entry.dispid, m.dispid);
    EXPECT_EQ(std::string(entry.name), m.name);
    DISPID by_name = 0;
    // The name lookup is asked separately from the entry's own fields, since callers that bind
    // late go through it. A failure ends the whole test, not just this member's turn.
    ASSERT_EQ(probe.GetIDOfName(m.name, by_name), S_OK);
    EXPECT_EQ(by_name, m.dispid);
    if (m.kind == TypeMember::Kind::Property) {
      ASSERT_NE(entry.get, nullptr);
      // Checks both directions at once: a read-only property with a setter fails, and so does a
      // writable one without.
      EXPECT_EQ(entry.put == nullptr, m.read_only);
      EXPECT_EQ(entry.call, nullptr);
      // What the getter returns is the described type; enumerations come as I2 or I4.
      Variant v;
      // The control has only been constructed at this point, so every property getter must succeed
      // in that state, with no arguments.
      ASSERT_EQ(probe.Invoke(m.dispid, DISPATCH_PROPERTYGET, {}, &v), S_OK);
      if (base.count(m.type)) {
        EXPECT_EQ(v.vt, base.at(m.type));
      } else if (std::count(enums.begin(), enums.end(), m.type)) {
        // The variant's type tells only the width of the integer, not which enumeration it belongs
        // to, so either width is accepted.
        EXPECT_TRUE(v.vt == VT_I2 || v.vt == VT_I4) << v.vt;
      }
    } else {
      EXPECT_EQ(entry.get, nullptr);
      EXPECT_EQ(entry.put, nullptr);
      ASSERT_NE(entry.call, nullptr);
      // Only the optional flag counts here, not the type VARIANT. Transmit has four parameters,
      // two of them optional, so its entry must give 2 required and 4 at most; RequestWithBusHold
      // takes VARIANTs too, but none is optional, so both numbers are 4.
      const auto required = std::count_if(m.params.begin(), m.params.end(),
                                          [](const TypeParam& p) { return !p.optional; });
      EXPECT_EQ(entry.required_args, required);
      EXPECT_EQ(entry.max_args, m.params.size());
    }
  }
}

// The expected identities, names and counts are written out here rather than taken from the
// description, so a deliberate change there has to be repeated in this test.
TEST(AutomationInterface, TheTypeLibraryReadsBackAsDescribed) {
  const TypeLibrary& lib = QuenloTypeLibrary();
  EXPECT_EQ(lib.name, "QuenloLib");
  EXPECT_EQ(GuidToString(lib.libid), "{48D9BB43-4EA9-4A17-9716-AF45DC60242D}");
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 0);
  EXPECT_EQ(lib.lcid, 0x409u);
  EXPECT_TRUE(lib.control);
  EXPECT_EQ(lib.help, "Morvane I\u00B2C Control");
  EXPECT_EQ(lib.help_file, "QuenloControl.hlp");

  const TypeInterface& dispatch = Dispatch();
  EXPECT_EQ(GuidToString(dispatch.iid), "{063900ED-C9E7-4973-ACC9-A42BB2D3B813}");
  EXPECT_EQ(dispatch.help, "Dispatch interface for Morvane I\u00B2C Control");
  EXPECT_TRUE(dispatch.hidden);
  const TypeInterface* events = lib.FindInterface(DIID__DQuenloEvents);
  // Fatal because the pointer is dereferenced right below and again through the table of cases.
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->name, "_DQuenloEvents");
  EXPECT_EQ(GuidToString(events->iid), "{95B3DF79-384F-41C9-97CC-51EF34BF97B2}");
  EXPECT_FALSE(events->hidden);
  // 25 properties, 11 methods and the about box; four events.
  EXPECT_EQ(std::count_if(dispatch.members.begin(), dispatch.members.end(),
                          [](auto& m) { return m.kind == TypeMember::Kind::Property; }),
            25);
  EXPECT_EQ(dispatch.members.size(), 37u);
  EXPECT_EQ(events->members.size(), 4u);

  using P = std::vector<TypeParam>;
  // Each case carries the interface to search, because a dispid identifies a member only within
  // its own interface.
  const struct {
    const TypeInterface* in;
    DISPID dispid;
    const char* name;
    TypeMember::Kind kind;
    const char* type;
    bool read_only;
    P params;
  } cases[] = {
      {&dispatch, 1, "ComPort", TypeMember::Kind::Property, "short", false, {}},
      {&dispatch, 3, "BaudRate", TypeMember::Kind::Property, "BaudRateType", false, {}},
      {&dispatch, 21, "DeviceVersion", TypeMember::Kind::Property, "float", true, {}},
      {&dispatch, 32, "Transmit", TypeMember::Kind::Method, "VARIANT_BOOL", false,
       P{{"Address", "short", false},
         {"Data", "VARIANT", false},
         {"Length", "VARIANT", true},
         {"RequestLength", "VARIANT", true}}},
      {&dispatch, 35, "RequestWithBusHold", TypeMember::Kind::Method, "VARIANT_BOOL", false,
       P{{"Address", "short", false},
         {"Length", "short", false},
         {"Position", "VARIANT", false},
         {"Offset", "VARIANT", false}}},
      {&dispatch, -552, "AboutBox", TypeMember::Kind::Method, "void", false, {}},
      {events, 2, "Trigger", TypeMember::Kind::Method, "void", false,
       P{{"Time", "DATE", false}, {"Direction", "VARIANT_BOOL", false}}},
      {events, 4, "Status", TypeMember::Kind::Method, "void", false,
       P{{"StatusID", "StatusEventType", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Found by dispid, not by position, so a negative one such as AboutBox's -552 works like the
    // rest.
    const TypeMember* m = c.in->Find(c.dispid);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->read_only, c.read_only);
    // Fatal because the loop below indexes both lists by the expected count.
    ASSERT_EQ(m->params.size(), c.params.size());
    for (size_t p = 0; p < c.params.size(); ++p) {
      EXPECT_EQ(m->params[p].name, c.params[p].name);
      EXPECT_EQ(m->params[p].type, c.params[p].type);
      EXPECT_EQ(m->params[p].optional, c.params[p].optional);
    }
  }

  // Fixes the count before the enumeration at index 3 is taken, so the order of the enumerations
  // matters here as well.
  ASSERT_EQ(lib.enums.size(), 7u);
  const TypeEnum& address = lib.enums[3];
  EXPECT_EQ(address.name, "AddressType");
  EXPECT_EQ(address.help, "Address constants");
  EXPECT_EQ(GuidToString(address.guid), "{57EDE6A6-311B-414E-BF83-3B78547919D7}");
  // One member for Disabled at -1 and one for each byte value make 1 + 256 = 257. Disabled comes
  // first, so a value sits at its index plus one: 0xA0 at index 0xA1, and 0xFF at 256.
  ASSERT_EQ(address.members.size(), 257u);
  EXPECT_EQ(address.members[0].name, "Disabled");
  EXPECT_EQ(address.members[0].value, -1);
  EXPECT_EQ(address.members[0xA1].name, "hexA0");
  EXPECT_EQ(address.members[0xA1].value, 0xA0);
  EXPECT_EQ(address.members[256].name, "hexFF");

  ASSERT_EQ(lib.coclasses.size(), 1u);
  const TypeCoclass& co = lib.coclasses[0];
  EXPECT_EQ(co.name, "QuenloControl");
  EXPECT_EQ(GuidToString(co.clsid), "{233E5258-CA83-449E-88A1-3B52908BBA8E}");
  // The text above pins the published identity; this ties it to the constant used in the code, so
  // the two cannot drift apart.
  EXPECT_EQ(co.clsid, CLSID_QuenloCtrl);
  EXPECT_TRUE(co.control);
  EXPECT_EQ(co.default_interface, "_DQuenlo");
  EXPECT_EQ(co.default_source, "_DQuenloEvents");

  // Every identity distinct, the property page's too.
  std::vector<std::string> guids = {
      GuidToString(lib.libid), GuidToString(DIID__DQuenlo), GuidToString(DIID__DQuenloEvents),
      GuidToString(CLSID_QuenloCtrl), GuidToString(CLSID_QuenloPropPage)};
  // The coclass's identity is not added from the library: it equals CLSID_QuenloCtrl, already in
  // the list, and would count as a duplicate.
  for (const TypeEnum& e : lib.enums) guids.push_back(GuidToString(e.guid));
  // adjacent_find compares neighbours only, so equal identities must first be sorted next to each
  // other.
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(std::adjacent_find(guids.begin(), guids.end()), guids.end());
}

// The protocol gives the values its own names; each name must take the member it stands for.
TEST(AutomationInterface, TheProtocolsNamesTakeTheValuesOfTheirMembers) {
  // The first two columns are names as the library spells them, the third the protocol's constant,
  // so a row compares the two sources and no number is written here.
  const struct {
    const char* enumeration;
    const char* member;
    int32_t value;
  } cases[] = {
      {"TriggerType", "Off", Trigger_Off},
      {"TriggerType", "InputEdge", Trigger_InputEdge},
      {"TriggerType", "InputRisingEdge", Trigger_InputRisingEdge},
      {"TriggerType", "InputFallingEdge", Trigger_InputFallingEdge},
      {"TriggerType", "OutputHighOnMatch", Trigger_OutputHighOnMatch},
      {"TriggerType", "OutputLowOnMatch", Trigger_OutputLowOnMatch},
      {"TriggerType", "OutputHighOnSlave", Trigger_OutputHighOnSlave},
      {"TriggerType", "OutputLowOnSlave", Trigger_OutputLowOnSlave},
      {"TriggerType", "OutputHighOnMaster", Trigger_OutputHighOnMaster},
      {"TriggerType", "OutputLowOnMaster", Trigger_OutputLowOnMaster},
      {"TriggerType", "OutputHigh", Trigger_OutputHigh},
      {"TriggerType", "OutputLow", Trigger_OutputLow},
      {"BaudRateType", "Baud_57k6", Baud_57k6},
      {"BaudRateType", "Baud_115k2", Baud_115k2},
      {"BaudRateType", "Baud_230k4", Baud_230k4},
      {"BaudRateType", "Baud_460k8", Baud_460k8},
      {"BaudRateType", "Baud_921k6", Baud_921k6},
      {"DeviceTypeType", "Not_Known", Not_Known},
      {"DeviceTypeType", "Dev_Pell", Dev_Pell},
      {"DeviceTypeType", "Dev_Quay", Dev_Quay},
      {"DeviceTypeType", "Dev_Rook", Dev_Rook},
      {"DeviceTypeType", "Dev_Sable", Dev_Sable},
      {"DeviceTypeType", "Dev_Tarn", Dev_Tarn},
      {"LineStatusType", "Status_OK", Status_OK},
      {"LineStatusType", "Clock_Line_Stuck", Clock_Line_Stuck},
      {"LineStatusType", "Data_Line_Stuck", Data_Line_Stuck},
      {"LineStatusType", "Clock_and_Data_Line_Stuck", Clock_and_Data_Line_Stuck},
      {"StatusEventType", "Status_Enabled", Status_Enabled},
      {"StatusEventType", "Status_LineStatus", Status_LineStatus},
  };
  // Keyed by enumeration first, so that a member name used in two enumerations keeps both values.
  std::map<std::string, std::map<std::string, int32_t>> described;
  for (const TypeEnum& e : QuenloTypeLibrary().enums) {
    for (const TypeEnumMember& m : e.members) described[e.name][m.name] = m.value;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Has to come before the comparison: indexing a map with an unknown name inserts it with the
    // value 0, which would then match a constant that is 0. An unknown enumeration gives an empty
    // inner map and fails here too.
    ASSERT_TRUE(described[c.enumeration].count(c.member));
    EXPECT_EQ(described[c.enumeration][c.member], c.value);
  }
}

}  // namespace
}  // namespace quenlo
