// The interface description src/com/quenlo.idl, the type library the module reports and the
// control's dispatch table must say the same: this test reads the file with a parser of its
// own and holds the three to each other, member by member.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "com/module.h"
#include "control/quenlo_ctrl.h"
#include "platform/typelib.h"

namespace quenlo {
namespace {

// ---- A reader of the interface description, enough for this file.

struct Token {
  // The kind keeps quoted text apart from punctuation with the same characters; End marks the end
  // of the input.
  enum Kind { Name, Number, String, Punct, End } kind;
  std::string text;
};

// Takes one token per pass, chosen by the character at i, and moves i past it. White space and
// comments yield no token, and a string is stored without its quotes and without any escape
// handling.
std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) i = s.size();
    } else if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i) + 2;
    } else if (c == '"') {
      const size_t end = s.find('"', i + 1);
      tokens.push_back({Token::String, s.substr(i + 1, end - i - 1)});
      i = end + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      tokens.push_back({Token::Name, s.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < s.size() &&
                std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // Numbers, and the digits-and-dashes of a uuid, which the reader joins back.
      size_t j = i + 1;
      // Letters, dots and dashes stay in the token, so 1.0, 0x409 and a uuid that starts with a
      // digit each come out whole. A uuid that starts with a letter is split: a1b2-3c4d gives the
      // name a1b2 and then -3c4d.
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '-')) {
        ++j;
      }
      tokens.push_back({Token::Number, s.substr(i, j - i)});
      i = j;
    } else {
      // Any other character stands alone, so the reader matches punctuation one character at a
      // time.
      tokens.push_back({Token::Punct, std::string(1, c)});
      ++i;
    }
  }
  // Gives Peek something to return once the last real token has been taken.
  tokens.push_back({Token::End, ""});
  return tokens;
}

// A cursor over the tokens. Peek leaves the position alone, Next moves it on, and Accept moves it
// only on a match, which lets callers try one alternative after another.
class Reader {
 public:
  explicit Reader(const std::string& text) : tokens_(Tokenize(text)) {}
  const Token& Peek() const { return tokens_[pos_]; }
  Token Next() { return tokens_[pos_++]; }
  // Strings are refused even when their text matches, so a quoted ")" inside an attribute does not
  // close its argument list.
  bool Accept(const std::string& text) {
    if (Peek().text != text || Peek().kind == Token::String) return false;
    ++pos_;
    return true;
  }
  // Steps over the wrong token as well as reporting it, so that reading goes on from the next one.
  void Expect(const std::string& text) {
    if (!Accept(text)) {
      ADD_FAILURE() << "expected '" << text << "', found '" << Peek().text << "'";
      ++pos_;
    }
  }
  // [a, b(x), c("y")] as name -> argument text ("" when none).
  std::map<std::string, std::string> Attributes() {
    // Argument tokens are joined with nothing between them, which restores a uuid that was split
    // into several tokens. Without an opening bracket the map is empty and nothing is consumed; a
    // repeated name keeps its last value.
    std::map<std::string, std::string> attrs;
    if (!Accept("[")) return attrs;
    while (!Accept("]")) {
      const std::string name = Next().text;
      std::string value;
      if (Accept("(")) {
        while (!Accept(")")) value += Next().text;
      }
      attrs[name] = value;
      // The result is ignored because the last attribute has no comma after it.
      Accept(",");
    }
    return attrs;
  }

 private:
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

struct IdlParam {
  std::string type;
  std::string name;
  bool optional;
};
// Serves properties and methods alike; params stays empty for a property, which has no argument
// list.
struct IdlMember {
  bool property;
  DISPID id;
  bool read_only;
  std::string type;
  std::string name;
  std::vector<IdlParam> params;
};
// Members keep the order of the file, because the tests compare them with the reported library by
// index.
struct IdlInterface {
  std::map<std::string, std::string> attrs;
  std::string name;
  std::vector<IdlMember> members;
};
struct IdlEnum {
  std::map<std::string, std::string> attrs;
  std::string name;
  std::vector<std::pair<std::string, int32_t>> members;
};
// Enumerations, interfaces and the coclass's interface list are vectors for the same reason:
// position is part of what is compared. Attribute sets are maps, as their order does not matter.
struct Idl {
  std::map<std::string, std::string> library_attrs;
  std::string library;
  std::vector<IdlEnum> enums;
  std::vector<IdlInterface> interfaces;
  std::map<std::string, std::string> coclass_attrs;
  std::string coclass;
  std::vector<std::pair<std::map<std::string, std::string>, std::string>> coclass_interfaces;
};

// Reads attributes, type and name, then an argument list for methods only, and the closing
// semicolon. The id is mandatory: at() throws when it is absent. A negative id such as -552
// arrives as one number token, so std::stoi reads it with its sign.
IdlMember ReadMember(Reader& r, bool property) {
  IdlMember m{property, 0, false, "", "", {}};
  const auto attrs = r.Attributes();
  m.id = std::stoi(attrs.at("id"));
  m.read_only = attrs.count("readonly") != 0;
  m.type = r.Next().text;
  m.name = r.Next().text;
  if (!property) {
    r.Expect("(");
    while (!r.Accept(")")) {
      const auto pattrs = r.Attributes();
      // The braces matter: members of a braced list are evaluated left to right, so the type is
      // taken before the name. As plain function arguments the two Next calls would have no fixed
      // order.
      IdlParam p{r.Next().text, r.Next().text, pattrs.count("optional") != 0};
      m.params.push_back(p);
      r.Accept(",");
    }
  }
  r.Expect(";");
  return m;
}

// Descends through the library block: importlib lines, enumeration typedefs, dispinterfaces and
// the coclass, in any order. The first two are recognised by their leading word; the others start
// with attributes.
Idl ReadIdl(const std::string& text) {
  Idl idl;
  Reader r(text);
  idl.library_attrs = r.Attributes();
  r.Expect("library");
  idl.library = r.Next().text;
  r.Expect("{");
  while (!r.Accept("}")) {
    // The imported library's name is consumed and dropped, since no test compares it.
    if (r.Accept("importlib")) {
      r.Expect("(");
      r.Next();
      r.Expect(")");
      r.Expect(";");
      continue;
    }
    if (r.Accept("typedef")) {
      IdlEnum e;
      e.attrs = r.Attributes();
      r.Expect("enum");
      r.Expect("{");
      while (!r.Accept("}")) {
        // A member's own attributes are read only to get past them.
        r.Attributes();
        const std::string name = r.Next().text;
        r.Expect("=");
        // std::stoi works in base 10 here, so values have to be written in decimal: 160 is read as
        // 160, while 0xA0 would stop after its leading 0.
        e.members.emplace_back(name, std::stoi(r.Next().text));
        r.Accept(",");
      }
      // As in a C typedef, the name follows the closing brace.
      e.name = r.Next().text;
      r.Expect(";");
      idl.enums.push_back(e);
      continue;
    }
    // These belong to whichever keyword comes next, so they are read before the kind of block is
    // known.
    const auto attrs = r.Attributes();
    if (r.Accept("dispinterface")) {
      IdlInterface i;
      i.attrs = attrs;
      i.name = r.Next().text;
      r.Expect("{");
      // Both section labels are required, properties first, even if a section has no members. A
      // section ends at the first token that is not an opening bracket, so each member needs its
      // attribute list.
      r.Expect("properties");
      r.Expect(":");
      while (r.Peek().text == "[") i.members.push_back(ReadMember(r, true));
      r.Expect("methods");
      r.Expect(":");
      while (r.Peek().text == "[") i.members.push_back(ReadMember(r, false));
      r.Expect("}");
      r.Expect(";");
      idl.interfaces.push_back(i);
    } else if (r.Accept("coclass")) {
      idl.coclass_attrs = attrs;
      idl.coclass = r.Next().text;
      r.Expect("{");
      while (!r.Accept("}")) {
        const auto iattrs = r.Attributes();
        r.Expect("dispinterface");
        idl.coclass_interfaces.emplace_back(iattrs, r.Next().text);
        r.Expect(";");
      }
      r.Expect(";");
    } else {
      ADD_FAILURE() << "unexpected '" << r.Next().text << "'";
    }
  }
  r.Expect(";");
  // Nothing may follow the library's final semicolon.
  EXPECT_EQ(r.Peek().kind, Token::End);
  return idl;
}

// The file is parsed on the first call and shared by the tests after that, so a parse failure is
// reported in whichever test asks first. If parsing throws, the static stays uninitialised and the
// next call tries again.
const Idl& TheIdl() {
  static const Idl idl = [] {
    std::ifstream in(std::string(QUENLO_SOURCE_DIR) + "/src/com/quenlo.idl");
    std::stringstream s;
    s << in.rdbuf();
    return ReadIdl(s.str());
  }();
  return idl;
}

// Brings a uuid from the file into the upper-case, braced form that GuidToString is expected to
// return, so the two compare as text. The cast to unsigned char keeps std::toupper within its
// valid range.
std::string Braced(const std::string& uuid) {
  std::string upper;
  for (char c : uuid) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + upper + "}";
}

// The control's dispatch table, which is protected.
struct TableProbe : CQuenloCtrl {
  std::span<const DispatchEntry> Table() const { return GetDispatchTable(); }
};

TEST(TypeLibraryIdl, LibraryAttributesAndTheCoclass) {
  const Idl& idl = TheIdl();
  const TypeLibrary& lib = QuenloTypeLibrary();
  EXPECT_EQ(idl.library, "QuenloLib");
  EXPECT_EQ(idl.library, lib.name);
  EXPECT_EQ(Braced(idl.library_attrs.at("uuid")), GuidToString(lib.libid));
  EXPECT_EQ(idl.library_attrs.at("version"), "1.0");
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 0);
  // Base 16 accepts the number with or without a 0x prefix.
  EXPECT_EQ(std::stoul(idl.library_attrs.at("lcid"), nullptr, 16), lib.lcid);
  EXPECT_EQ(lib.lcid, 0x409u);
  // Tokenize passes bytes through unchanged, so the superscript two must be encoded in the file as
  // the compiler encodes it in this literal.
  EXPECT_EQ(idl.library_attrs.at("helpstring"), "Morvane I\u00B2C Control");
  EXPECT_EQ(idl.library_attrs.at("helpstring"), lib.help);
  EXPECT_EQ(idl.library_attrs.at("helpfile"), "QuenloControl.hlp");
  EXPECT_EQ(lib.help_file, "QuenloControl.hlp");
  EXPECT_EQ(idl.library_attrs.at("helpcontext"), "0");
  // An attribute without an argument maps to an empty string, so its presence is tested rather
  // than its value.
  EXPECT_TRUE(idl.library_attrs.count("control"));
  EXPECT_TRUE(lib.control);

  ASSERT_EQ(lib.coclasses.size(), 1u);
  const TypeCoclass& co = lib.coclasses[0];
  EXPECT_EQ(idl.coclass, "QuenloControl");
  EXPECT_EQ(idl.coclass, co.name);
  EXPECT_EQ(Braced(idl.coclass_attrs.at("uuid")), GuidToString(co.clsid));
  EXPECT_EQ(co.clsid, CLSID_QuenloCtrl);
  EXPECT_EQ(idl.coclass_attrs.at("helpstring"), "Morvane I\u00B2C Control");
  EXPECT_EQ(co.help, "Morvane I\u00B2C Control");
  EXPECT_TRUE(idl.coclass_attrs.count("control"));
  // Order counts: the dispatch interface comes first and the event interface second. Both are
  // marked default, and only the source attribute tells them apart.
  ASSERT_EQ(idl.coclass_interfaces.size(), 2u);
  EXPECT_EQ(idl.coclass_interfaces[0].second, "_DQuenlo");
  EXPECT_TRUE(idl.coclass_interfaces[0].first.count("default"));
  EXPECT_FALSE(idl.coclass_interfaces[0].first.count("source"));
  EXPECT_EQ(idl.coclass_interfaces[1].second, "_DQuenloEvents");
  EXPECT_TRUE(idl.coclass_interfaces[1].first.count("default"));
  EXPECT_TRUE(idl.coclass_interfaces[1].first.count("source"));
  EXPECT_EQ(co.default_interface, "_DQuenlo");
  EXPECT_EQ(co.default_source, "_DQuenloEvents");
}

TEST(TypeLibraryIdl, EnumerationsAgreeWithTheirGuidsHelpAndMembers) {
  const Idl& idl = TheIdl();
  const TypeLibrary& lib = QuenloTypeLibrary();
  // Keyed by enumeration name, so an unknown name makes at() throw. Two enumerations share the
  // same baud rate text.
  const std::map<std::string, std::string> help = {
      {"TriggerType", "Trigger type constants"},    {"BaudRateType", "Baud Rate constants"},
      {"TxBaudRateType", "Baud Rate constants"},    {"AddressType", "Address constants"},
      {"DeviceTypeType", "Device Type constants"},  {"LineStatusType", "Line Status constants"},
      {"StatusEventType", "Status Event constants"}};
  ASSERT_EQ(idl.enums.size(), 7u);
  ASSERT_EQ(lib.enums.size(), 7u);
  std::vector<std::string> guids;
  for (size_t i = 0; i < idl.enums.size(); ++i) {
    const IdlEnum& e = idl.enums[i];
    const TypeEnum& t = lib.enums[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, t.name);
    EXPECT_EQ(e.attrs.at("helpstring"), help.at(e.name));
    EXPECT_EQ(t.help, help.at(e.name));
    EXPECT_EQ(Braced(e.attrs.at("uuid")), GuidToString(t.guid));
    guids.push_back(GuidToString(t.guid));
    ASSERT_EQ(e.members.size(), t.members.size());
    for (size_t k = 0; k < e.members.size(); ++k) {
      EXPECT_EQ(e.members[k].first, t.members[k].name);
      EXPECT_EQ(e.members[k].second, t.members[k].value);
    }
  }
  // Every identity distinct, the enumerations' and the library's own.
  for (const GUID& g :
       {lib.libid, DIID__DQuenlo, DIID__DQuenloEvents, CLSID_QuenloCtrl, CLSID_QuenloPropPage}) {
    guids.push_back(GuidToString(g));
  }
  // Sorting puts equal identities side by side, so adjacent_find reaches the end only if all
  // twelve differ: seven enumerations and the five added above.
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(std::adjacent_find(guids.begin(), guids.end()), guids.end());
  // AddressType: Disabled, then hex00 to hexFF.
  const IdlEnum& address = idl.enums[3];
  // One entry for Disabled plus 256 addresses. Disabled shifts the rest by one, so address 0xA0
  // sits at index 0xA1 and 0xFF at index 256.
  ASSERT_EQ(address.members.size(), 257u);
  EXPECT_EQ(address.members[0], (std::pair<std::string, int32_t>{"Disabled", -1}));
  EXPECT_EQ(address.members[0xA1], (std::pair<std::string, int32_t>{"hexA0", 0xA0}));
  EXPECT_EQ(address.members[256], (std::pair<std::string, int32_t>{"hexFF", 0xFF}));
}

TEST(TypeLibraryIdl, InterfacesAgreeWithTheReportedLibrary) {
  const Idl& idl = TheIdl();
  const TypeLibrary& lib = QuenloTypeLibrary();
  ASSERT_EQ(idl.interfaces.size(), 2u);
  ASSERT_EQ(lib.interfaces.size(), 2u);
  // A third, fixed statement of names, identities, help and visibility, so the file and the
  // library cannot drift together unnoticed.
  const struct {
    const char* name;
    IID iid;
    const char* help;
    bool hidden;
  } expected[] = {
      {"_DQuenlo", DIID__DQuenlo, "Dispatch interface for Morvane I\u00B2C Control", true},
      {"_DQuenloEvents", DIID__DQuenloEvents, "Event interface for Morvane I\u00B2C Control",
       false},
  };
  for (size_t i = 0; i < 2; ++i) {
    const IdlInterface& d = idl.interfaces[i];
    const TypeInterface& t = lib.interfaces[i];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.name, expected[i].name);
    EXPECT_EQ(t.name, expected[i].name);
    EXPECT_EQ(Braced(d.attrs.at("uuid")), GuidToString(expected[i].iid));
    EXPECT_EQ(t.iid, expected[i].iid);
    EXPECT_EQ(d.attrs.at("helpstring"), expected[i].help);
    EXPECT_EQ(t.help, expected[i].help);
    EXPECT_EQ(d.attrs.count("hidden") != 0, expected[i].hidden);
    EXPECT_EQ(t.hidden, expected[i].hidden);
    // Stops here on a mismatch, because the loop below indexes both lists with the same k.
    ASSERT_EQ(d.members.size(), t.members.size());
    for (size_t k = 0; k < d.members.size(); ++k) {
      const IdlMember& m = d.members[k];
      const TypeMember& tm = t.members[k];
      SCOPED_TRACE(m.name);
      EXPECT_EQ(m.id, tm.dispid);
      EXPECT_EQ(m.name, tm.name);
      EXPECT_EQ(m.property, tm.kind == TypeMember::Kind::Property);
      EXPECT_EQ(m.type, tm.type);
      EXPECT_EQ(m.read_only, tm.read_only);
      ASSERT_EQ(m.params.size(), tm.params.size());
      for (size_t p = 0; p < m.params.size(); ++p) {
        EXPECT_EQ(m.params[p].name, tm.params[p].name);
        EXPECT_EQ(m.params[p].type, tm.params[p].type);
        EXPECT_EQ(m.params[p].optional, tm.params[p].optional);
      }
    }
  }
  // 25 properties, 11 methods and AboutBox; four events.
  const auto& members = idl.interfaces[0].members;
  EXPECT_EQ(std::count_if(members.begin(), members.end(), [](auto& m) { return m.property; }), 25);
  EXPECT_EQ(members.size(), 37u);
  // AboutBox has to stay the last member described, since it is looked up with back().
  EXPECT_EQ(members.back().id, -552);
  EXPECT_EQ(members.back().name, "AboutBox");
  EXPECT_EQ(idl.interfaces[1].members.size(), 4u);
}

TEST(TypeLibraryIdl, TheDispatchTableServesExactlyTheDescribedMembers) {
  const IdlInterface& d = TheIdl().interfaces[0];
  TableProbe probe;
  const std::span<const DispatchEntry> table = probe.Table();
  // With equal sizes and distinct ids, finding an entry for each described member also shows that
  // the table holds nothing extra.
  ASSERT_EQ(table.size(), d.members.size());
  std::map<std::string, std::string> enums;  // enumeration names
  for (const IdlEnum& e : TheIdl().enums) enums[e.name] = e.name;
  for (const IdlMember& m : d.members) {
    SCOPED_TRACE(m.name);
    const DispatchEntry* entry = nullptr;
    for (const DispatchEntry& e : table) {
      // The scan does not stop at a match, so the last entry with the id is the one checked.
      if (e.dispid == m.id) entry = &e;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->name), m.name);
    DISPID by_name = 0;
    ASSERT_EQ(probe.GetIDOfName(m.name, by_name), S_OK);
    EXPECT_EQ(by_name, m.id);
    if (m.property) {
      EXPECT_NE(entry->get, nullptr);
      // A property lacks a setter exactly when the file marks it readonly.
      EXPECT_EQ(entry->put == nullptr, m.read_only);
      EXPECT_EQ(entry->call, nullptr);
      // What the getter returns fits the described type (enumerations come as I2 or I4).
      Variant v;
      // The probe has had no SetPlatform call, so each getter must succeed on a control that was
      // only constructed.
      ASSERT_EQ(probe.Invoke(m.id, DISPATCH_PROPERTYGET, {}, &v), S_OK);
      const std::map<std::string, VARTYPE> base = {
          {"short", VT_I2}, {"VARIANT_BOOL", VT_BOOL}, {"DATE", VT_DATE}, {"float", VT_R4}};
      // A type that is neither in this table nor an enumeration has only the success of its getter
      // checked.
      if (base.count(m.type)) {
        EXPECT_EQ(v.vt, base.at(m.type));
      } else if (enums.count(m.type)) {
        EXPECT_TRUE(v.vt == VT_I2 || v.vt == VT_I4) << v.vt;
      }
    } else {
      EXPECT_EQ(entry->get, nullptr);
      EXPECT_EQ(entry->put, nullptr);
      ASSERT_NE(entry->call, nullptr);
      const auto required = std::count_if(m.params.begin(), m.params.end(),
                                          [](const IdlParam& p) { return !p.optional; });
      EXPECT_EQ(entry->required_args, required);
      EXPECT_EQ(entry->max_args, m.params.size());
      // Optional parameters come only after the required ones.
      for (size_t p = static_cast<size_t>(required); p < m.params.size(); ++p) {
        EXPECT_TRUE(m.params[p].optional) << m.params[p].name;
      }
    }
  }
}

TEST(TypeLibraryIdl, EventDispidsAreTheOnesTheControlFires) {
  const IdlInterface& events = TheIdl().interfaces[1];
  const std::map<std::string, DISPID> fired = {{"I2CMessage", DISPID_I2CMESSAGE},
                                               {"Trigger", DISPID_TRIGGER},
                                               {"Slave", DISPID_SLAVE},
                                               {"Status", DISPID_STATUS}};
  // Equal counts catch an event missing from the file, while at() throws on one that the table
  // above does not know.
  ASSERT_EQ(events.members.size(), fired.size());
  for (const IdlMember& m : events.members) {
    EXPECT_EQ(m.id, fired.at(m.name)) << m.name;
    EXPECT_EQ(m.type, "void");
  }
}

}  // namespace
}  // namespace quenlo
