#!/usr/bin/env python3
"""The generator of the automation interface (src/com/idl_gen.py), on the project's description
and on variants of it: what the Windows type library compiler needs must not change the output,
the output must not depend on where or how often it runs, and a description that cannot be right
is refused with the line and the reason."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(ROOT, "src", "com", "idl_gen.py")
with open(os.path.join(ROOT, "src", "com", "quenlo.idl"), encoding="utf-8") as f:
    IDL = f.read()
OUTPUTS = ["quenlo_idl.h", "quenlo_enums.h", "quenlo_dispatch.h", "quenlo_typelib.cpp"]


def generate(text, encoding="utf-8"):
    """Runs the generator on text; returns (exit code, stderr, {output name: bytes})."""
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "quenlo.idl")
        with open(source, "wb") as f:
            f.write(text.encode(encoding))
        out = os.path.join(work, "out")
        run = subprocess.run([sys.executable, GENERATOR, source, out], capture_output=True,
                             text=True, check=False)
        files = {}
        for name in OUTPUTS:
            path = os.path.join(out, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    files[name] = f.read()
        return run.returncode, run.stderr, files


def replace(old, new):
    assert old in IDL, old
    return IDL.replace(old, new, 1)


class TheProjectsDescription(unittest.TestCase):
    def test_generates_the_same_bytes_wherever_it_runs(self):
        code, err, first = generate(IDL)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(first), sorted(OUTPUTS))
        _, _, second = generate(IDL)
        self.assertEqual(first, second)
        for name, data in first.items():
            self.assertNotIn(b"/tmp", data, name)

    def test_what_the_windows_compiler_needs_changes_nothing(self):
        # An import of the automation base types, a preprocessor include, named enumerations and
        # help strings in the Windows code page.
        windows = '#include <olectl.h>\nimport "oaidl.idl";\nimport "ocidl.idl";\n' + IDL
        for name in ["TriggerType", "BaudRateType", "AddressType", "StatusEventType"]:
            head = windows.index("} " + name + ";")
            start = windows.rindex("enum {", 0, head)
            windows = windows[:start] + "enum " + name + " {" + windows[start + len("enum {"):]
        _, _, expected = generate(IDL)
        code, err, files = generate(windows, encoding="cp1252")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(files, expected)

    def test_an_unchanged_output_is_left_untouched(self):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "quenlo.idl")
            with open(source, "w", encoding="utf-8") as f:
                f.write(IDL)
            out = os.path.join(work, "out")
            subprocess.run([sys.executable, GENERATOR, source, out], check=True)
            header = os.path.join(out, "quenlo_idl.h")
            os.utime(header, (1, 1))
            subprocess.run([sys.executable, GENERATOR, source, out], check=True)
            self.assertEqual(os.stat(header).st_mtime, 1)


def windows_copy(text, encoding="utf-8"):
    """Runs the generator with --windows on text; returns (exit code, stderr, bytes or None)."""
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "quenlo.idl")
        with open(source, "wb") as f:
            f.write(text.encode(encoding))
        out = os.path.join(work, "win", "quenlo.idl")
        run = subprocess.run([sys.executable, GENERATOR, "--windows", source, out],
                             capture_output=True, text=True, check=False)
        data = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        return run.returncode, run.stderr, data


class TheWindowsCopy(unittest.TestCase):
    """What the Windows type library compiler is given: the same description, in its form."""

    def setUp(self):
        code, err, self.data = windows_copy(IDL)
        self.assertEqual((code, err), (0, ""))
        self.text = self.data.decode("cp1252")

    def test_is_the_same_description(self):
        # Read back by the generator, it gives the very tables the Linux build uses.
        _, _, expected = generate(IDL)
        code, err, files = generate(self.text, encoding="cp1252")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(files, expected)

    def test_has_what_the_compiler_needs(self):
        self.assertIn('import "oaidl.idl";', self.text)
        self.assertLess(self.text.index('import "oaidl.idl";'),
                        self.text.index("library QuenloLib"))
        for name in ["TriggerType", "BaudRateType", "TxBaudRateType", "AddressType",
                     "DeviceTypeType", "LineStatusType", "StatusEventType"]:
            with self.subTest(name):
                self.assertRegex(self.text, r"enum " + name + r" \{[^}]*\} " + name + ";")
        self.assertNotIn("enum {", self.text)
        # The help strings in the Windows code page: "²" is one byte there.
        self.assertIn("Morvane I\xb2C Control".encode("latin-1"), self.data)
        self.assertNotIn("²".encode("utf-8"), self.data)

    def test_keeps_the_lines_of_the_source(self):
        # So that the compiler's messages point at the source's lines.
        self.assertEqual(self.text.count("\n"), IDL.count("\n"))
        for source_line, copy_line in zip(IDL.splitlines(), self.text.splitlines()):
            if "enum" not in source_line and "uuid(48D9BB43" not in source_line:
                self.assertEqual(copy_line, source_line)

    def test_a_copy_of_the_copy_is_the_copy(self):
        code, err, again = windows_copy(self.text, encoding="cp1252")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(again, self.data)

    def test_text_with_no_windows_form_is_refused_with_its_line(self):
        text = replace('helpstring("Trigger type constants")', 'helpstring("Trigger \u2192 type")')
        code, err, data = windows_copy(text)
        self.assertEqual(code, 1)
        line = text[:text.index("\u2192")].count("\n") + 1
        self.assertIn(f"quenlo.idl:{line}: ", err)
        self.assertIn("no Windows-1252 form", err)
        self.assertIsNone(data)


class DescriptionsThatCannotBeRight(unittest.TestCase):
    CASES = [
        ("a DISPID twice",
         replace("[id(5), readonly] short Len;", "[id(4), readonly] short Len;"),
         "_DQuenlo.Len has DISPID 4, like Input"),
        ("names that differ only in case",
         replace("[id(5), readonly] short Len;", "[id(5), readonly] short input;"),
         "_DQuenlo.input differs from Input only in case"),
        ("an unknown type",
         replace("[id(5), readonly] short Len;", "[id(5), readonly] int Len;"),
         "_DQuenlo.Len has type int"),
        ("an optional argument that is not a VARIANT",
         replace("VARIANT_BOOL SlaveDisable(short Slave)",
                 "VARIANT_BOOL SlaveDisable([optional] short Slave)"),
         "optional parameter Slave of _DQuenlo.SlaveDisable must be a VARIANT"),
        ("a required argument after an optional one",
         replace("SlaveData(VARIANT Data, [optional] VARIANT Length)",
                 "SlaveData([optional] VARIANT Data, VARIANT Length)"),
         "parameter Length of _DQuenlo.SlaveData follows an optional one"),
        ("two arguments of one name",
         replace("SlaveData(VARIANT Data, [optional] VARIANT Length)",
                 "SlaveData(VARIANT Data, [optional] VARIANT Data)"),
         "_DQuenlo.SlaveData has two parameters named Data"),
        ("a member without a DISPID",
         replace("[id(5), readonly] short Len;", "[readonly] short Len;"),
         "member without [id(...)]"),
        ("an attribute the generator does not know",
         replace("[id(5), readonly] short Len;", "[id(5), readonly, vararg] short Len;"),
         "attribute 'vararg' of a member is not one this generator knows"),
        ("a constant in two enumerations",
         replace("Status_Enabled = 0,", "Status_OK = 0,"),
         "enumeration member Status_OK is already a member of LineStatusType"),
        ("an identity twice",
         replace("uuid(95B3DF79-384F-41C9-97CC-51EF34BF97B2)",
                 "uuid(063900ED-C9E7-4973-ACC9-A42BB2D3B813)"),
         "dispinterface _DQuenloEvents has the uuid of dispinterface _DQuenlo"),
        ("a coclass naming an interface that is not there",
         replace("[default] dispinterface _DQuenlo;", "[default] dispinterface _DQuenlon;"),
         "coclass QuenloControl names _DQuenlon"),
        ("a missing semicolon",
         replace("[id(5), readonly] short Len;", "[id(5), readonly] short Len"),
         "expected ';', found '['"),
    ]

    def test_each_is_refused_with_its_line_and_reason(self):
        for what, text, message in self.CASES:
            with self.subTest(what):
                code, err, files = generate(text)
                self.assertEqual(code, 1)
                self.assertRegex(err, r"quenlo\.idl:\d+: ")
                self.assertIn(message, err)
                self.assertEqual(files, {})


if __name__ == "__main__":
    unittest.main()
