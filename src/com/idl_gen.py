#!/usr/bin/env python3
"""Generates the C++ side of the automation interface from its interface description.

quenlo.idl is the one source of the control's automation interface. From it this script writes,
into the build tree:

  quenlo_idl.h       the identities (library, interfaces, coclass), the library's version and
                     locale, and the DISPIDs of every member
  quenlo_enums.h     the values of every enumeration, for code that needs them as constants
  quenlo_typelib.cpp QuenloTypeLibrary(): the type library as the module reports it
  quenlo_dispatch.h  the shape of each dispatch interface's table (names, DISPIDs, kinds,
                     argument types, required and optional arguments), filled in with the
                     member functions that src/control/dispatch_table.cpp names, and checked at
                     compile time: a member without one fails the build, naming it

It reads the subset of the interface description language that a control's type library uses:
a library of enumerations, dispinterfaces and coclasses, with import lines, preprocessor
includes and importlib lines before or inside it skipped, so that the same file also compiles
with a Windows type library compiler. The file may be UTF-8 or Windows-1252.

Standard library only: it runs on the build machine, also when the library is cross-compiled.
The output depends on the description alone (no dates, no paths), and a file whose content would
not change is left untouched, so an edit elsewhere rebuilds nothing.

With --windows it writes instead the copy of the description that the Windows type library
compiler takes (windows_idl), from which the Windows build makes the module's type library.

Usage: idl_gen.py INPUT.idl OUTPUT_DIR
       idl_gen.py --windows INPUT.idl OUTPUT.idl
"""

import os
import re
import sys

# Types a member may have, as the type library names them. An enumeration of the library is also
# a type. The dispatch tag is the marshalling that src/control/dispatch_binding.h applies.
BASE_TYPES = {
    "short": "I2",
    "long": "I4",
    "float": "R4",
    "double": "R8",
    "DATE": "Date",
    "BSTR": "Str",
    "VARIANT_BOOL": "Bool",
    "VARIANT": "Var",
}

LIBRARY_ATTRIBUTES = {"uuid", "version", "lcid", "helpfile", "helpstring", "helpcontext", "control"}
ENUM_ATTRIBUTES = {"uuid", "helpstring", "helpcontext", "v1_enum", "public"}
ENUM_MEMBER_ATTRIBUTES = {"helpstring", "helpcontext"}
INTERFACE_ATTRIBUTES = {"uuid", "helpstring", "helpcontext", "hidden", "nonextensible"}
MEMBER_ATTRIBUTES = {"id", "readonly", "helpstring", "helpcontext", "hidden", "bindable",
                     "requestedit", "displaybind", "defaultbind", "nonbrowsable"}
PARAM_ATTRIBUTES = {"optional", "in"}
COCLASS_ATTRIBUTES = {"uuid", "helpstring", "helpcontext", "control", "licensed", "hidden"}
COCLASS_ITEM_ATTRIBUTES = {"default", "source"}


class IdlError(Exception):
    pass


# ---- Reading


TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<number>-?(?:0[xX][0-9A-Fa-f]+|\d+(?:\.\d+)?))
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct>[\[\](){};:,=*.-])
""", re.VERBOSE | re.DOTALL)


class Token:
    def __init__(self, kind, text, start, end, line):
        self.kind, self.text, self.start, self.end, self.line = kind, text, start, end, line


def tokenize(text, path):
    tokens = []
    pos = 0
    line = 1
    while pos < len(text):
        # Preprocessor lines (#include, #pragma) belong to the Windows compiler; skip them.
        if text[pos] == "#" and (pos == 0 or text[pos - 1] == "\n"):
            end = text.find("\n", pos)
            pos = len(text) if end < 0 else end
            continue
        m = TOKEN.match(text, pos)
        if not m:
            raise IdlError(f"{path}:{line}: unexpected character {text[pos]!r}")
        kind = m.lastgroup
        if kind not in ("space", "comment"):
            tokens.append(Token(kind, m.group(), m.start(), m.end(), line))
        line += m.group().count("\n")
        pos = m.end()
    tokens.append(Token("end", "", len(text), len(text), line))
    return tokens


class Reader:
    def __init__(self, text, path):
        self.text = text
        self.path = path
        self.tokens = tokenize(text, path)
        self.pos = 0

    def peek(self, ahead=0):
        return self.tokens[min(self.pos + ahead, len(self.tokens) - 1)]

    def next(self):
        token = self.peek()
        self.pos += 1
        return token

    def fail(self, message, token=None):
        token = token or self.peek()
        raise IdlError(f"{self.path}:{token.line}: {message}")

    def accept(self, text):
        token = self.peek()
        if token.kind != "string" and token.text == text:
            self.pos += 1
            return True
        return False

    def expect(self, text):
        if not self.accept(text):
            found = self.peek().text or "the end of the file"
            self.fail(f"expected '{text}', found '{found}'")

    def name(self, what):
        token = self.next()
        if token.kind != "name":
            self.fail(f"expected {what}, found '{token.text}'", token)
        return token.text

    def string(self):
        token = self.next()
        if token.kind != "string":
            self.fail(f"expected a string, found '{token.text}'", token)
        return token.text[1:-1]

    def attributes(self, allowed, what):
        """[a, b(x), c("y")] as {name: raw argument text or None}, in order."""
        attrs = {}
        if not self.accept("["):
            return attrs
        while not self.accept("]"):
            token = self.peek()
            key = self.name("an attribute")
            if key not in allowed:
                self.fail(f"attribute '{key}' of {what} is not one this generator knows "
                          f"(known: {', '.join(sorted(allowed))})", token)
            if key in attrs:
                self.fail(f"attribute '{key}' given twice", token)
            value = None
            if self.accept("("):
                open_end = self.tokens[self.pos - 1].end
                depth = 1
                while depth:
                    token = self.next()
                    if token.kind == "end":
                        self.fail("unclosed '(' in attributes", token)
                    if token.text == "(" and token.kind == "punct":
                        depth += 1
                    elif token.text == ")" and token.kind == "punct":
                        depth -= 1
                value = self.text[open_end:token.start].strip()
            attrs[key] = value
            if not self.accept(","):
                self.expect("]")
                break
        return attrs


def unquote(value, reader, key):
    if value is None or len(value) < 2 or value[0] != '"' or value[-1] != '"':
        reader.fail(f"{key} takes a string")
    return value[1:-1]


def number(value, reader, what):
    try:
        return int(value, 0)
    except (TypeError, ValueError):
        reader.fail(f"{what} is not a number: {value!r}")


GUID_TEXT = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                       r"[0-9A-Fa-f]{12}$")


def guid(attrs, reader, what):
    value = attrs.get("uuid")
    if value is None or not GUID_TEXT.match(value):
        reader.fail(f"{what} needs uuid(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx), found {value!r}")
    return value.upper()


def helpstring(attrs, reader):
    return unquote(attrs["helpstring"], reader, "helpstring") if "helpstring" in attrs else ""


def flag(attrs, reader, key):
    if key in attrs and attrs[key] is not None:
        reader.fail(f"{key} takes no argument")
    return key in attrs


def read_enum(r):
    attrs = r.attributes(ENUM_ATTRIBUTES, "an enumeration")
    r.expect("enum")
    # Where a tag would go, for the Windows copy (windows_idl).
    tag_at = r.tokens[r.pos - 1].end
    tag = r.name("the enumeration's name") if r.peek().kind == "name" else None
    r.expect("{")
    members = []
    while not r.accept("}"):
        r.attributes(ENUM_MEMBER_ATTRIBUTES, "an enumeration member")
        token = r.peek()
        name = r.name("an enumeration member")
        r.expect("=")
        value = number(r.next().text, r, f"the value of {name}")
        if not -2**31 <= value < 2**31:
            r.fail(f"{name} = {value} does not fit 32 bits", token)
        members.append((name, value, token.line))
        if not r.accept(","):
            r.expect("}")
            break
    name = r.name("the enumeration's type name")
    if tag is not None and tag != name:
        r.fail(f"enumeration tag '{tag}' differs from its type name '{name}'")
    r.expect(";")
    return {"name": name, "guid": guid(attrs, r, f"enumeration {name}"),
            "help": helpstring(attrs, r), "members": members,
            "tag_at": None if tag is not None else tag_at}


def read_type(r):
    token = r.peek()
    if r.accept("enum"):
        token = r.peek()
    type_name = r.name("a type")
    if r.peek().text == "*":
        r.fail(f"pointer types ({type_name}*) are not supported", token)
    return type_name, token


def read_member(r, is_property):
    attrs = r.attributes(MEMBER_ATTRIBUTES, "a member")
    start = r.peek()
    if "id" not in attrs:
        r.fail("member without [id(...)]", start)
    dispid = number(attrs["id"], r, "id")
    member_type, type_token = read_type(r)
    name = r.name("the member's name")
    member = {"name": name, "dispid": dispid, "property": is_property, "type": member_type,
              "type_line": type_token.line, "read_only": flag(attrs, r, "readonly"),
              "help": helpstring(attrs, r), "params": [], "line": start.line}
    if is_property:
        if member_type == "void":
            r.fail(f"property {name} has type void", type_token)
    else:
        if member["read_only"]:
            r.fail(f"readonly applies to properties, not to method {name}", start)
        r.expect("(")
        if r.peek().text == "void" and r.peek(1).text == ")":
            r.next()
        while not r.accept(")"):
            pattrs = r.attributes(PARAM_ATTRIBUTES, "a parameter")
            ptype, ptoken = read_type(r)
            pname = r.name("the parameter's name")
            member["params"].append({"name": pname, "type": ptype, "line": ptoken.line,
                                     "optional": flag(pattrs, r, "optional")})
            if not r.accept(","):
                r.expect(")")
                break
    r.expect(";")
    return member


def read_dispinterface(r, attrs):
    name = r.name("the interface's name")
    r.expect("{")
    members = []
    r.expect("properties")
    r.expect(":")
    while r.peek().text == "[":
        members.append(read_member(r, True))
    r.expect("methods")
    r.expect(":")
    while r.peek().text == "[":
        members.append(read_member(r, False))
    r.expect("}")
    r.accept(";")
    return {"name": name, "guid": guid(attrs, r, f"dispinterface {name}"),
            "help": helpstring(attrs, r), "hidden": flag(attrs, r, "hidden"), "members": members}


def read_coclass(r, attrs):
    name = r.name("the coclass's name")
    r.expect("{")
    items = []
    while not r.accept("}"):
        iattrs = r.attributes(COCLASS_ITEM_ATTRIBUTES, "a coclass interface")
        token = r.peek()
        if not (r.accept("dispinterface") or r.accept("interface")):
            r.fail(f"expected 'dispinterface' or 'interface', found '{token.text}'", token)
        items.append({"name": r.name("an interface name"), "line": token.line,
                      "default": flag(iattrs, r, "default"), "source": flag(iattrs, r, "source")})
        r.expect(";")
    r.accept(";")
    return {"name": name, "guid": guid(attrs, r, f"coclass {name}"), "help": helpstring(attrs, r),
            "control": flag(attrs, r, "control"), "items": items}


def skip_import(r):
    # import "a.idl", "b.idl";  and  importlib("x.tlb");
    if r.accept("import"):
        r.string()
        while r.accept(","):
            r.string()
        r.expect(";")
        return True
    if r.accept("importlib"):
        r.expect("(")
        r.string()
        r.expect(")")
        r.expect(";")
        return True
    return False


def read_library(text, path):
    r = Reader(text, path)
    imports = []
    while True:
        first = r.peek()
        if not skip_import(r):
            break
        imports.append(first.text)
    library_at = r.peek().start
    attrs = r.attributes(LIBRARY_ATTRIBUTES, "the library")
    r.expect("library")
    lib = {"name": r.name("the library's name"), "enums": [], "interfaces": [], "coclasses": [],
           "library_at": library_at, "imports": imports}
    version = attrs.get("version") or ""
    if not re.match(r"^\d+\.\d+$", version):
        r.fail(f"the library needs version(major.minor), found {version!r}")
    lib["major"], lib["minor"] = (int(part) for part in version.split("."))
    lib["guid"] = guid(attrs, r, "the library")
    lib["lcid"] = number(attrs.get("lcid", "0"), r, "lcid")
    lib["help"] = helpstring(attrs, r)
    lib["help_file"] = unquote(attrs["helpfile"], r, "helpfile") if "helpfile" in attrs else ""
    lib["help_context"] = number(attrs.get("helpcontext", "0"), r, "helpcontext")
    lib["control"] = flag(attrs, r, "control")
    r.expect("{")
    while not r.accept("}"):
        if skip_import(r):
            continue
        if r.accept("typedef"):
            lib["enums"].append(read_enum(r))
            continue
        item_attrs = r.attributes(INTERFACE_ATTRIBUTES | COCLASS_ATTRIBUTES, "a library item")
        token = r.peek()
        if r.accept("dispinterface"):
            if set(item_attrs) - INTERFACE_ATTRIBUTES:
                r.fail(f"attributes {sorted(set(item_attrs) - INTERFACE_ATTRIBUTES)} do not apply "
                       "to a dispinterface", token)
            lib["interfaces"].append(read_dispinterface(r, item_attrs))
        elif r.accept("coclass"):
            if set(item_attrs) - COCLASS_ATTRIBUTES:
                r.fail(f"attributes {sorted(set(item_attrs) - COCLASS_ATTRIBUTES)} do not apply "
                       "to a coclass", token)
            lib["coclasses"].append(read_coclass(r, item_attrs))
        else:
            r.fail(f"expected typedef, dispinterface or coclass, found '{token.text}'", token)
    r.accept(";")
    if r.peek().kind != "end":
        r.fail(f"unexpected '{r.peek().text}' after the library")
    check(lib, path)
    return lib


def check(lib, path):
    def fail(line, message):
        raise IdlError(f"{path}:{line}: {message}")

    enums = {e["name"] for e in lib["enums"]}
    constants = {}
    for e in lib["enums"]:
        for name, _, line in e["members"]:
            if name in constants:
                fail(line, f"enumeration member {name} is already a member of {constants[name]}")
            constants[name] = e["name"]
    guids = {lib["guid"]: "the library"}
    items = [(e["guid"], "enumeration " + e["name"]) for e in lib["enums"]]
    items += [(i["guid"], "dispinterface " + i["name"]) for i in lib["interfaces"]]
    items += [(c["guid"], "coclass " + c["name"]) for c in lib["coclasses"]]
    for value, what in items:
        if value in guids:
            fail(1, f"{what} has the uuid of {guids[value]}")
        guids[value] = what

    def check_type(type_name, line, what):
        if type_name not in BASE_TYPES and type_name not in enums and type_name != "void":
            fail(line, f"{what} has type {type_name}, which is neither one of "
                       f"{', '.join(sorted(BASE_TYPES))} nor an enumeration of the library")

    # Enumerations and interfaces share the C++ namespace quenlo::idl.
    namespaces = {e["name"]: "enumeration " + e["name"] for e in lib["enums"]}
    for i in lib["interfaces"]:
        cpp = cpp_namespace(i["name"])
        if cpp in namespaces:
            fail(1, f"{namespaces[cpp]} and dispinterface {i['name']} have the same C++ name")
        namespaces[cpp] = "dispinterface " + i["name"]
        dispids, names = {}, {}
        for m in i["members"]:
            where = f"{i['name']}.{m['name']}"
            if m["dispid"] in dispids:
                fail(m["line"], f"{where} has DISPID {m['dispid']}, like {dispids[m['dispid']]}")
            dispids[m["dispid"]] = m["name"]
            # Names are looked up ignoring case.
            folded = m["name"].lower()
            if folded in names:
                fail(m["line"], f"{where} differs from {names[folded]} only in case")
            names[folded] = m["name"]
            check_type(m["type"], m["type_line"], where)
            seen_optional = False
            params = set()
            for p in m["params"]:
                if p["name"] in params:
                    fail(p["line"], f"{where} has two parameters named {p['name']}")
                params.add(p["name"])
                check_type(p["type"], p["line"], f"parameter {p['name']} of {where}")
                if p["type"] == "void":
                    fail(p["line"], f"parameter {p['name']} of {where} has type void")
                if p["optional"] and p["type"] != "VARIANT":
                    fail(p["line"], f"optional parameter {p['name']} of {where} must be a VARIANT "
                                    "(an omitted one arrives as a missing VARIANT)")
                if seen_optional and not p["optional"]:
                    fail(p["line"], f"parameter {p['name']} of {where} follows an optional one")
                seen_optional = seen_optional or p["optional"]
    interfaces = {i["name"] for i in lib["interfaces"]}
    for c in lib["coclasses"]:
        for item in c["items"]:
            if item["name"] not in interfaces:
                fail(item["line"], f"coclass {c['name']} names {item['name']}, which is no "
                                   "dispinterface of the library")


# ---- Writing


def cpp_namespace(interface_name):
    # _DQuenlo -> DQuenlo: a leading underscore before a capital is reserved in C++.
    return interface_name.lstrip("_")


def cpp_string(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code <= 0xFFFF:
            out.append(f"\\u{code:04X}")
        else:
            out.append(f"\\U{code:08X}")
    return '"' + "".join(out) + '"'


def cpp_guid(text):
    parts = text.split("-")
    tail = parts[3] + parts[4]
    data4 = ", ".join(f"0x{tail[i:i + 2]}" for i in range(0, 16, 2))
    return f"{{0x{parts[0]}, 0x{parts[1]}, 0x{parts[2]}, {{{data4}}}}}"


def header(source_name, purpose):
    return (f"// Generated from {source_name} by src/com/idl_gen.py: do not edit; edit the "
            f"description.\n// {purpose}\n")


def write_constants(lib, source_name):
    lines = [header(source_name, "The identities and DISPIDs of " + lib["name"] + "."),
             "#pragma once", "",
             "#include <cstdint>", "",
             '#include "framework/guid.h"',
             '#include "platform/types.h"', "",
             "namespace quenlo::idl {", "",
             f"constexpr GUID LIBID_{lib['name']}{cpp_guid(lib['guid'])};",
             f"constexpr uint16_t LIBRARY_MAJOR = {lib['major']};",
             f"constexpr uint16_t LIBRARY_MINOR = {lib['minor']};",
             f"constexpr uint32_t LIBRARY_LCID = 0x{lib['lcid']:X};"]
    for i in lib["interfaces"]:
        lines.append(f"constexpr IID DIID_{i['name']}{cpp_guid(i['guid'])};")
    for c in lib["coclasses"]:
        lines.append(f"constexpr CLSID CLSID_{c['name']}{cpp_guid(c['guid'])};")
    for i in lib["interfaces"]:
        lines += ["", f"// The DISPIDs of {i['name']}.", f"namespace {cpp_namespace(i['name'])} {{"]
        lines += [f"constexpr DISPID {m['name']} = {m['dispid']};" for m in i["members"]]
        lines.append(f"}}  // namespace {cpp_namespace(i['name'])}")
    lines += ["", "}  // namespace quenlo::idl", ""]
    return "\n".join(lines)


def write_enums(lib, source_name):
    lines = [header(source_name, "The values of the enumerations of " + lib["name"] + "."),
             "#pragma once", "", "#include <cstdint>", "", "namespace quenlo::idl {"]
    for e in lib["enums"]:
        lines += ["", f"namespace {e['name']} {{", "enum : int32_t {"]
        lines += [f"  {name} = {value}," for name, value, _ in e["members"]]
        lines += ["};", f"}}  // namespace {e['name']}"]
    lines += ["", "}  // namespace quenlo::idl", ""]
    return "\n".join(lines)


def write_typelib(lib, source_name):
    lines = [header(source_name, "The type library as the module reports it."),
             '#include "control/type_library.h"', "",
             "namespace quenlo {", "", "namespace {", "",
             "TypeLibrary Build() {",
             "  TypeLibrary lib;",
             f"  lib.name = {cpp_string(lib['name'])};",
             f"  lib.libid = idl::LIBID_{lib['name']};",
             "  lib.major = idl::LIBRARY_MAJOR;",
             "  lib.minor = idl::LIBRARY_MINOR;",
             "  lib.lcid = idl::LIBRARY_LCID;",
             f"  lib.control = {'true' if lib['control'] else 'false'};",
             f"  lib.help = {cpp_string(lib['help'])};",
             f"  lib.help_file = {cpp_string(lib['help_file'])};",
             f"  lib.help_context = {lib['help_context']};", ""]
    for e in lib["enums"]:
        lines.append(f"  lib.enums.push_back({{{cpp_string(e['name'])}, {cpp_guid(e['guid'])}, "
                     f"{cpp_string(e['help'])}, {{")
        lines += [f"      {{{cpp_string(name)}, {value}}}," for name, value, _ in e["members"]]
        lines.append("  }});")
    for i in lib["interfaces"]:
        lines += ["", "  {", "    TypeInterface i;",
                  f"    i.name = {cpp_string(i['name'])};",
                  f"    i.iid = idl::DIID_{i['name']};",
                  f"    i.help = {cpp_string(i['help'])};",
                  f"    i.hidden = {'true' if i['hidden'] else 'false'};"]
        for m in i["members"]:
            kind = "Property" if m["property"] else "Method"
            params = ", ".join(
                f"{{{cpp_string(p['name'])}, {cpp_string(p['type'])}, "
                f"{'true' if p['optional'] else 'false'}}}" for p in m["params"])
            lines.append(
                f"    i.members.push_back({{{m['dispid']}, {cpp_string(m['name'])}, "
                f"TypeMember::Kind::{kind}, {cpp_string(m['type'])}, "
                f"{'true' if m['read_only'] else 'false'}, {{{params}}}, "
                f"{cpp_string(m['help'])}}});")
        lines += ["    lib.interfaces.push_back(std::move(i));", "  }"]
    for c in lib["coclasses"]:
        default = next((x["name"] for x in c["items"] if x["default"] and not x["source"]), "")
        source = next((x["name"] for x in c["items"] if x["default"] and x["source"]), "")
        lines.append(f"  lib.coclasses.push_back({{{cpp_string(c['name'])}, "
                     f"idl::CLSID_{c['name']}, {cpp_string(c['help'])}, "
                     f"{'true' if c['control'] else 'false'}, {cpp_string(default)}, "
                     f"{cpp_string(source)}}});")
    lines += ["  return lib;", "}", "", "}  // namespace", "",
              "const TypeLibrary& QuenloTypeLibrary() {",
              "  static const TypeLibrary lib = Build();",
              "  return lib;", "}", "", "}  // namespace quenlo", ""]
    return "\n".join(lines)


def tag(type_name, enums):
    if type_name == "void":
        return "Void"
    return "Enum" if type_name in enums else BASE_TYPES[type_name]


def write_dispatch(lib, source_name):
    enums = {e["name"] for e in lib["enums"]}
    lines = [header(source_name, "The dispatch tables' shape; src/control/dispatch_table.cpp "
                    "says which member function serves each member."),
             "#pragma once", "",
             "#include <array>", "",
             '#include "control/dispatch_binding.h"',
             '#include "idl/quenlo_idl.h"', "",
             "namespace quenlo::idl {"]
    # The interfaces a coclass implements; those it sources are fired, not served.
    served = {x["name"] for c in lib["coclasses"] for x in c["items"] if not x["source"]}
    for i in lib["interfaces"]:
        if i["name"] not in served:
            continue
        ns = cpp_namespace(i["name"])
        members = i["members"]
        lines += ["",
                  f"// The dispatch table of {i['name']}, in the order of the description; "
                  f"Serve<DISPID> names the",
                  "// member function behind each member (control/dispatch_binding.h).",
                  "template <template <DISPID> class Serve>",
                  f"constexpr std::array<DispatchEntry, {len(members)}> Make{ns}DispatchTable() {{"]
        for m in members:
            serve = f"Serve<{ns}::{m['name']}>"
            what = f"{source_name}: {i['name']}.{m['name']} (DISPID {m['dispid']})"
            where = f"{serve} in src/control/dispatch_table.cpp"
            if not m["property"]:
                n = len(m["params"])
                lines.append(f"  static_assert(dispatch::ServesMethod<{serve}, {n}>, "
                             f"\"{what} is a method of {n} argument{'s' if n != 1 else ''}: "
                             f"{where} needs a Call that takes {n}\");")
            elif m["read_only"]:
                lines.append(f"  static_assert(dispatch::ServesReadOnly<{serve}>, \"{what} is a "
                             f"read-only property: {where} needs a Get and no Put\");")
            else:
                lines.append(f"  static_assert(dispatch::ServesReadWrite<{serve}>, \"{what} is a "
                             f"read/write property: {where} needs a Get and a Put\");")
        lines.append("  return {")
        for m in members:
            serve = f"Serve<{ns}::{m['name']}>"
            if m["property"]:
                kind = "ReadOnly" if m["read_only"] else "ReadWrite"
                lines.append(f"      dispatch::{kind}<{serve}, dispatch::{tag(m['type'], enums)}>"
                             f"({ns}::{m['name']}, {cpp_string(m['name'])}),")
            else:
                tags = ", ".join(f"dispatch::{tag(x, enums)}"
                                 for x in [m["type"]] + [p["type"] for p in m["params"]])
                required = sum(1 for p in m["params"] if not p["optional"])
                lines.append(f"      dispatch::Method<{serve}, {tags}>({ns}::{m['name']}, "
                             f"{cpp_string(m['name'])}, {required}),")
        lines += ["  };", "}"]
    lines += ["", "}  // namespace quenlo::idl", ""]
    return "\n".join(lines)


def windows_idl(text, lib, path):
    """The description as the Windows type library compiler (widl, MIDL) takes it: the
    automation base types imported before the library, every enumeration named by its tag as
    well as its typedef (or the compiler makes up names), and the text in Windows-1252, the code
    page the compiler reads help strings in. Everything else, comments and layout included, stays
    as it is, so its line numbers are the source's."""
    edits = [(e["tag_at"], " " + e["name"]) for e in lib["enums"] if e["tag_at"] is not None]
    if "import" not in lib["imports"]:
        edits.append((lib["library_at"], 'import "oaidl.idl"; '))
    for at, insert in sorted(edits, reverse=True):
        text = text[:at] + insert + text[at:]
    try:
        return text.encode("cp1252")
    except UnicodeEncodeError as e:
        line = text.count("\n", 0, e.start) + 1
        raise IdlError(f"{path}:{line}: {text[e.start]!r} has no Windows-1252 form, which the "
                       "Windows type library compiler needs; write it another way")


def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    # The Windows compiler wants the help strings in the system's code page; here either works.
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252")


def write_if_changed(path, text):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    windows = len(argv) == 4 and argv[1] == "--windows"
    if windows:
        argv = argv[:1] + argv[2:]
    if len(argv) != 3:
        sys.stderr.write("usage: idl_gen.py INPUT.idl OUTPUT_DIR\n"
                         "       idl_gen.py --windows INPUT.idl OUTPUT.idl\n")
        return 2
    source, out_dir = argv[1], argv[2]
    source_name = os.path.basename(source)
    try:
        text = read_text(source)
        lib = read_library(text, source)
        if windows:
            write_if_changed(out_dir, windows_idl(text, lib, source))
            return 0
    except IdlError as e:
        sys.stderr.write(f"{e}\n")
        return 1
    except OSError as e:
        sys.stderr.write(f"cannot read {source}: {e.strerror}\n")
        return 1
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, "quenlo_idl.h"), write_constants(lib, source_name))
    write_if_changed(os.path.join(out_dir, "quenlo_enums.h"), write_enums(lib, source_name))
    write_if_changed(os.path.join(out_dir, "quenlo_typelib.cpp"), write_typelib(lib, source_name))
    write_if_changed(os.path.join(out_dir, "quenlo_dispatch.h"), write_dispatch(lib, source_name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
