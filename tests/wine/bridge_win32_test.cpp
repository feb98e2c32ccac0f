// The object a Windows host gets, in process under Wine: the conversions between the platform's
// automation types and the control's (com/automation_win32.h), checked value by value; Invoke
// on the object with the control's errors as exceptions and with omitted and named arguments;
// and the delivery of the control's events to the sinks on the connection point, which needs
// no adapter here because the test raises the events through the control's own Fire functions.
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/quenlo_ctrl.h"
#include "control/type_library.h"
#include "framework/variant.h"
#include "idl/quenlo_idl.h"
#include "platform/errors.h"

// The Windows headers after the library's: they define S_OK, TRUE and others as macros.
#include "com/automation_win32.h"
#include "com/dispatch_bridge_win32.h"

#include <ocidl.h>

namespace {

using quenlo_win32::FromPlatform;
using quenlo_win32::ToPlatform;

// "%g" keeps six significant digits, so the expected texts are rounded: 46000.75 reads "46000.8"
// and 4000000000 reads "4e+09".
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Upper-case digits without padding, so a type tag of 12 reads "0xC" in the expected texts.
std::string Hex(unsigned long v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lX", v);
  return text;
}

// ---- The control's values as text.

std::string Describe(const quenlo::Variant& v) {
  // The reference flag is tested before the array flag because a tag can carry both: 0x600C prints
  // as BYREF 0x200C, and the recursion then describes the array it points at.
  if (v.vt & quenlo::VT_BYREF) {
    return "BYREF " + Hex(v.vt & ~quenlo::VT_BYREF) + " -> " +
           (v.pvarVal ? Describe(*v.pvarVal) : "null");
  }
  if (v.vt & quenlo::VT_ARRAY) {
    // An array tag with no array behind it. The cases below expect this for arrays of R8 and for
    // two-dimensional ones, where only the tag crosses the bridge.
    if (!v.parray) return "opaque " + Hex(v.vt);
    const quenlo::SafeArray& a = *v.parray;
    std::string s = "ARRAY " + Hex(a.ElementType()) + " [" + std::to_string(a.LowerBound()) + ".." +
                    std::to_string(a.UpperBound()) + "]";
    // The accessors count elements from zero whatever the lower bound is: in an array [1..3],
    // index 0 is the element at bound 1. An empty array prints its bounds and nothing after them.
    for (uint32_t i = 0; i < a.Count(); ++i) {
      switch (a.ElementType()) {
        case quenlo::VT_UI1:
          s += " " + std::to_string(a.UI1At(i));
          break;
        case quenlo::VT_I2:
          s += " " + std::to_string(a.I2At(i));
          break;
        case quenlo::VT_I4:
          s += " " + std::to_string(a.I4At(i));
          break;
        // Element types other than the three above are read as nested Variants, in parentheses so
        // that an element's own type shows.
        default:
          s += " (" + Describe(a.VariantAt(i)) + ")";
          break;
      }
    }
    return s;
  }
  switch (v.vt) {
    case quenlo::VT_EMPTY:
      return "EMPTY";
    case quenlo::VT_NULL:
      return "NULL";
    case quenlo::VT_I2:
      return "I2 " + std::to_string(v.iVal);
    case quenlo::VT_I4:
      return "I4 " + std::to_string(v.lVal);
    case quenlo::VT_R4:
      return "R4 " + Number(v.fltVal);
    case quenlo::VT_R8:
      return "R8 " + Number(v.dblVal);
    case quenlo::VT_DATE:
      return "DATE " + Number(v.date);
    case quenlo::VT_BSTR:
      return "BSTR " + v.bstrVal;
    case quenlo::VT_ERROR:
      return "ERROR " + Hex(static_cast<uint32_t>(v.scode)) + (v.IsMissing() ? " missing" : "");
    case quenlo::VT_BOOL:
      // Printed as a number, so that a true held as 1 can be told from the -1 of VARIANT_TRUE.
      return "BOOL " + std::to_string(v.boolVal);
    case quenlo::VT_UI1:
      return "UI1 " + std::to_string(v.bVal);
    default:
      return "opaque " + Hex(v.vt);
  }
}

// ---- The platform's values, made and described.

struct Owned {
  VARIANT v;
  Owned() { VariantInit(&v); }
  ~Owned() { VariantClear(&v); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Declared ahead because it and DescribeArray call each other: an array element can be a VARIANT
// of any kind.
std::string Describe(const VARIANT& v);

// Walks the first dimension only and prints the number of dimensions beside the bounds. Elements
// other than VARIANTs are read into a LONG, so their type must be at most four bytes wide, as UI1,
// I2 and I4 are.
std::string DescribeArray(const VARIANT& v) {
  SAFEARRAY* a = V_ARRAY(&v);
  if (a == nullptr) return "null array";
  LONG lower = 0;
  LONG upper = 0;
  SafeArrayGetLBound(a, 1, &lower);
  SafeArrayGetUBound(a, 1, &upper);
  std::string s = "ARRAY " + Hex(V_VT(&v) & VT_TYPEMASK) + " [" + std::to_string(lower) + ".." +
                  std::to_string(upper) + "] dims " + std::to_string(SafeArrayGetDim(a));
  // SafeArrayGetElement takes an index within the array's own bounds, not an offset from zero. For
  // an empty array the bounds are 0 and -1, so the loop does not run.
  for (LONG i = lower; i <= upper; ++i) {
    Owned e;
    if ((V_VT(&v) & VT_TYPEMASK) == VT_VARIANT) {
      // The element comes out as a copy that the caller owns, which is why e is an Owned made anew
      // for each element.
      SafeArrayGetElement(a, &i, &e.v);
      s += " (" + Describe(e.v) + ")";
    } else {
      LONG value = 0;
      // Only as many bytes as the element has are written, so value starts at zero and is narrowed
      // below to the element's type.
      SafeArrayGetElement(a, &i, &value);
      if ((V_VT(&v) & VT_TYPEMASK) == VT_UI1) value &= 0xFF;
      // Restores the sign: an I2 of -1 fills just the low 16 bits and would otherwise read 65535.
      if ((V_VT(&v) & VT_TYPEMASK) == VT_I2) value = static_cast<SHORT>(value);
      s += " " + std::to_string(value);
    }
  }
  return s;
}

std::string Describe(const VARIANT& v) {
  if (V_VT(&v) & VT_ARRAY) return DescribeArray(v);
  switch (V_VT(&v)) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I2:
      return "I2 " + std::to_string(V_I2(&v));
    case VT_I4:
      return "I4 " + std::to_string(V_I4(&v));
    case VT_R4:
      return "R4 " + Number(V_R4(&v));
    case VT_R8:
      return "R8 " + Number(V_R8(&v));
    case VT_DATE:
      return "DATE " + Number(V_DATE(&v));
    case VT_BSTR:
      return "BSTR " + quenlo_win32::Utf8FromBstr(V_BSTR(&v)) + " (" +
             std::to_string(SysStringLen(V_BSTR(&v))) + " units)";
    case VT_ERROR:
      return "ERROR " + Hex(static_cast<uint32_t>(V_ERROR(&v)));
    case VT_BOOL:
      return "BOOL " + std::to_string(V_BOOL(&v));
    case VT_UI1:
      return "UI1 " + std::to_string(V_UI1(&v));
    default:
      return "type " + Hex(V_VT(&v));
  }
}

// A one-dimensional array of the values 1, 2, ... count, of the given element type.
SAFEARRAY* Vector(VARTYPE element, LONG lower, LONG count) {
  // A count of 0 gives an array whose upper bound is one below its lower one, such as [0..-1]. The
  // caller owns the array, usually by putting it into a VARIANT that is cleared later.
  SAFEARRAY* a = SafeArrayCreateVector(element, lower, static_cast<ULONG>(count));
  for (LONG i = 0; i < count; ++i) {
    // With lower -1 and count 2 the indices are -1 and 0, holding 1 and 2.
    LONG at = lower + i;
    Owned e;
    V_VT(&e.v) = VT_I4;
    V_I4(&e.v) = i + 1;
    // For an array of VARIANTs SafeArrayPutElement wants the address of a whole VARIANT; for the
    // number types it wants the address of the bare value.
    if (element == VT_VARIANT) {
      SafeArrayPutElement(a, &at, &e.v);
    } else {
      VariantChangeType(&e.v, &e.v, 0, element);
      // The value members of a VARIANT share one address, so that of the I4 member also points at
      // the converted UI1, I2 or R8. Strings would not work this way, since a BSTR element is
      // passed as the string itself.
      SafeArrayPutElement(a, &at, &V_I4(&e.v));
    }
  }
  return a;
}

// The platform's value a case passes in; storage for what by-reference ones point at.
struct Storage {
  SHORT i2 = 7;
  VARIANT inner;
  // Set only by the case that passes an array by reference, because clearing such a VARIANT leaves
  // the array alone. Arrays put into v or inner go with their VARIANT and must not be stored here
  // too, or they would be destroyed twice.
  SAFEARRAY* array = nullptr;
  Storage() { VariantInit(&inner); }
  ~Storage() {
    VariantClear(&inner);
    if (array != nullptr) SafeArrayDestroy(array);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
};

// One value on its way into the control. make fills an empty VARIANT and, for by-reference cases,
// the Storage behind it; being a plain function pointer, it takes only lambdas without captures.
// want is the text Describe gives for the control's value.
struct IntoCase {
  const char* name;
  void (*make)(VARIANT& v, Storage& s);
  const char* want;
};

// Writes the tag without clearing what was there, which is right only on a VARIANT that owns
// nothing yet. It is a function so that a case can set tag and value in one expression.
void Set(VARIANT& v, VARTYPE t) {
  V_VT(&v) = t;
}

// VT_I1, VT_UI2, VT_I8 and VT_INT values that fit are expected as I4, while a VT_UI4 of 4000000000
// lies above 2147483647 and becomes R8. A type that is not carried over is no error: it arrives as
// its bare tag, printed "opaque".
const IntoCase kIntoCases[] = {
    {"empty", [](VARIANT& v, Storage&) { Set(v, VT_EMPTY); }, "EMPTY"},
    {"null", [](VARIANT& v, Storage&) { Set(v, VT_NULL); }, "NULL"},
    {"I2", [](VARIANT& v, Storage&) { Set(v, VT_I2), V_I2(&v) = -5; }, "I2 -5"},
    {"I4", [](VARIANT& v, Storage&) { Set(v, VT_I4), V_I4(&v) = 70000; }, "I4 70000"},
    {"R4", [](VARIANT& v, Storage&) { Set(v, VT_R4), V_R4(&v) = 1.5f; }, "R4 1.5"},
    {"R8", [](VARIANT& v, Storage&) { Set(v, VT_R8), V_R8(&v) = -2.25; }, "R8 -2.25"},
    {"DATE", [](VARIANT& v, Storage&) { Set(v, VT_DATE), V_DATE(&v) = 45000.5; }, "DATE 45000.5"},
    {"BSTR, not ASCII",
     [](VARIANT& v, Storage&) {
       // The wide literal is UTF-16 and the expected one narrow, so the two agree only when narrow
       // literals are compiled as UTF-8.
       Set(v, VT_BSTR), V_BSTR(&v) = SysAllocString(L"caf\u00e9 I\u00b2C");
     },
     "BSTR caf\u00e9 I\u00b2C"},
    {"BSTR, empty", [](VARIANT& v, Storage&) { Set(v, VT_BSTR), V_BSTR(&v) = SysAllocString(L""); },
     "BSTR "},
    {"BSTR, null", [](VARIANT& v, Storage&) { Set(v, VT_BSTR), V_BSTR(&v) = nullptr; }, "BSTR "},
    {"omitted optional",
     [](VARIANT& v, Storage&) { Set(v, VT_ERROR), V_ERROR(&v) = DISP_E_PARAMNOTFOUND; },
     "ERROR 0x80020004 missing"},
    {"BOOL true", [](VARIANT& v, Storage&) { Set(v, VT_BOOL), V_BOOL(&v) = VARIANT_TRUE; },
     "BOOL -1"},
    {"UI1", [](VARIANT& v, Storage&) { Set(v, VT_UI1), V_UI1(&v) = 200; }, "UI1 200"},
    {"I1 as I4", [](VARIANT& v, Storage&) { Set(v, VT_I1), V_I1(&v) = -3; }, "I4 -3"},
    {"UI2 as I4", [](VARIANT& v, Storage&) { Set(v, VT_UI2), V_UI2(&v) = 65535; }, "I4 65535"},
    {"UI4 too big for I4, as R8",
     [](VARIANT& v, Storage&) { Set(v, VT_UI4), V_UI4(&v) = 4000000000u; }, "R8 4e+09"},
    {"I8 as I4", [](VARIANT& v, Storage&) { Set(v, VT_I8), V_I8(&v) = -5; }, "I4 -5"},
    {"INT as I4", [](VARIANT& v, Storage&) { Set(v, VT_INT), V_INT(&v) = 7; }, "I4 7"},
    {"CY as R8",
     [](VARIANT& v, Storage&) {
       // A currency value is an integer count of ten-thousandths: 15000 / 10000 = 1.5.
       Set(v, VT_CY), V_CY(&v).int64 = 15000; /* 1.5 */
     },
     "R8 1.5"},
    {"an object keeps its type alone",
     [](VARIANT& v, Storage&) { Set(v, VT_DISPATCH), V_DISPATCH(&v) = nullptr; }, "opaque 0x9"},
    // Arrays keep their form across the bridge, so that the control's own reader of array
    // arguments decides: it takes I2 and VARIANT arrays, by reference too, and a by-reference
    // VARIANT holding one (a Dim'd VBScript array), and refuses the rest as it does on Linux.
    {"array of UI1 from 1",
     [](VARIANT& v, Storage&) { Set(v, VT_ARRAY | VT_UI1), V_ARRAY(&v) = Vector(VT_UI1, 1, 3); },
     "ARRAY 0x11 [1..3] 1 2 3"},
    {"array of I2",
     [](VARIANT& v, Storage&) { Set(v, VT_ARRAY | VT_I2), V_ARRAY(&v) = Vector(VT_I2, 0, 2); },
     "ARRAY 0x2 [0..1] 1 2"},
    {"array of I4",
     [](VARIANT& v, Storage&) { Set(v, VT_ARRAY | VT_I4), V_ARRAY(&v) = Vector(VT_I4, -1, 2); },
     "ARRAY 0x3 [-1..0] 1 2"},
    {"array of VARIANT",
     [](VARIANT& v, Storage&) {
       Set(v, VT_ARRAY | VT_VARIANT), V_ARRAY(&v) = Vector(VT_VARIANT, 0, 2);
     },
     "ARRAY 0xC [0..1] (I4 1) (I4 2)"},
    {"empty array",
     [](VARIANT& v, Storage&) { Set(v, VT_ARRAY | VT_I2), V_ARRAY(&v) = Vector(VT_I2, 0, 0); },
     "ARRAY 0x2 [0..-1]"},
    {"array of R8 keeps its type alone",
     [](VARIANT& v, Storage&) { Set(v, VT_ARRAY | VT_R8), V_ARRAY(&v) = Vector(VT_R8, 0, 2); },
     "opaque 0x2005"},
    {"two dimensions keep their type alone",
     [](VARIANT& v, Storage&) {
       // Each bound is a count and then a lower bound, so this is 2 by 2 from 0. The tag equals
       // that of the plain I2 array above, which does cross, so the number of dimensions must
       // decide and not the tag.
       SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
       Set(v, VT_ARRAY | VT_I2), V_ARRAY(&v) = SafeArrayCreate(VT_I2, 2, bounds);
     },
     "opaque 0x2002"},
    {"I2 by reference",
     [](VARIANT& v, Storage& s) { Set(v, VT_BYREF | VT_I2), V_I2REF(&v) = &s.i2; },
     "BYREF 0x2 -> I2 7"},
    {"VARIANT by reference",
     [](VARIANT& v, Storage& s) {
       // The string belongs to inner, which Storage clears; v only points at inner, so clearing v
       // does not free the string a second time.
       V_VT(&s.inner) = VT_BSTR, V_BSTR(&s.inner) = SysAllocString(L"x");
       Set(v, VT_BYREF | VT_VARIANT), V_VARIANTREF(&v) = &s.inner;
     },
     "BYREF 0xC -> BSTR x"},
    {"a Dim'd array: a VARIANT by reference holding an array",
     [](VARIANT& v, Storage& s) {
       // The outer tag says only "reference to a VARIANT"; the array shows up once the reference
       // is followed. In the next case the outer tag itself carries VT_ARRAY, hence 0x200C there
       // and 0xC here.
       V_VT(&s.inner) = VT_ARRAY | VT_VARIANT, V_ARRAY(&s.inner) = Vector(VT_VARIANT, 0, 2);
       Set(v, VT_BYREF | VT_VARIANT), V_VARIANTREF(&v) = &s.inner;
     },
     "BYREF 0xC -> ARRAY 0xC [0..1] (I4 1) (I4 2)"},
    {"an array by reference",
     [](VARIANT& v, Storage& s) {
       // A by-reference array is a pointer to the variable that holds the SAFEARRAY pointer, so
       // that variable has to outlive the conversion; a local of the lambda would be gone.
       s.array = Vector(VT_VARIANT, 0, 2);
       Set(v, VT_BYREF | VT_ARRAY | VT_VARIANT), V_ARRAYREF(&v) = &s.array;
     },
     "BYREF 0x200C -> ARRAY 0xC [0..1] (I4 1) (I4 2)"},
};

// storage is declared before in, so it is destroyed after the VARIANT that may point into it.
TEST(AutomationWin32, ValuesIntoTheControl) {
  for (const IntoCase& c : kIntoCases) {
    SCOPED_TRACE(c.name);
    Storage storage;
    Owned in;
    c.make(in.v, storage);
    // Kept until out has been described. A deque does not move its elements when it grows at the
    // end, so a pvarVal that points into it stays valid.
    std::deque<quenlo::Variant> targets;
    quenlo::Variant out;
    // ASSERT_EQ leaves the whole test, so the cases after a failed conversion do not run, while a
    // wrong text below lets them go on. The trace names the case either way.
    ASSERT_EQ(FromPlatform(in.v, out, targets), S_OK);
    EXPECT_EQ(Describe(out), c.want);
  }
}

TEST(AutomationWin32, BstrKeepsEmbeddedNulsAndReplacesBadUnits) {
  // The length is given because SysAllocString would stop at the first nul and keep only "a"; the
  // expected std::string needs its length for the same reason.
  BSTR text = SysAllocStringLen(L"a\0b", 3);
  EXPECT_EQ(quenlo_win32::Utf8FromBstr(text), std::string("a\0b", 3));
  SysFreeString(text);
  // 0xD800 is the first half of a surrogate pair and 'y' is no second half, so the unit stands for
  // no character and becomes U+FFFD, EF BF BD in UTF-8. The array has no terminator, hence the
  // explicit 3.
  const wchar_t lone[] = {L'x', 0xD800, L'y'};
  EXPECT_EQ(quenlo_win32::Utf8FromWide(lone, 3), "x\xEF\xBF\xBDy");
  // The byte FF never occurs in UTF-8; it comes back as the single unit 0xFFFD.
  BSTR back = quenlo_win32::BstrFromUtf8("\xFF");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(SysStringLen(back), 1u);
  EXPECT_EQ(back[0], 0xFFFD);
  SysFreeString(back);
}

// A null reference is refused, unlike a null BSTR, which the cases above take as an empty string.
TEST(AutomationWin32, ANullReferenceIsATypeMismatch) {
  Owned in;
  V_VT(&in.v) = VT_BYREF | VT_VARIANT;
  V_VARIANTREF(&in.v) = nullptr;
  std::deque<quenlo::Variant> targets;
  quenlo::Variant out;
  EXPECT_EQ(FromPlatform(in.v, out, targets), DISP_E_TYPEMISMATCH);
}

TEST(AutomationWin32, ValuesOutOfTheControl) {
  struct Case {
    const char* name;
    quenlo::Variant in;
    const char* want;
  };
  // The arguments are the element type, the lower bound and the count, not the upper bound: (0, 2)
  // gives [0..1] and (1, 2) gives [1..2].
  quenlo::SafeArray ports(quenlo::VT_VARIANT, 0, 2);
  ports.VariantAt(0) = quenlo::Variant::I2(1);
  ports.VariantAt(1) = quenlo::Variant::I2(7);
  quenlo::SafeArray bytes(quenlo::VT_UI1, 1, 2);
  bytes.UI1At(0) = 0xA0;
  bytes.UI1At(1) = 0xFF;
  quenlo::SafeArray longs(quenlo::VT_I4, 0, 1);
  // Too large for 16 bits, so an element narrowed to I2 on the way would show.
  longs.I4At(0) = -70000;
  // The by-reference case holds the address of this local, so it must stay in scope until the loop
  // is done.
  quenlo::Variant target = quenlo::Variant::I4(9);
  quenlo::Variant boolean = quenlo::Variant::Bool(true);
  // Non-zero but not -1, to see that the conversion normalises it: a host that compares with
  // VARIANT_TRUE would take a plain 1 for something else.
  boolean.boolVal = 1;
  quenlo::Variant null;
  null.vt = quenlo::VT_NULL;
  const Case cases[] = {
      {"empty", quenlo::Variant(), "EMPTY"},
      {"null", null, "NULL"},
      {"I2", quenlo::Variant::I2(-1), "I2 -1"},
      {"I4", quenlo::Variant::I4(921600), "I4 921600"},
      {"R4", quenlo::Variant::R4(2.5f), "R4 2.5"},
      {"R8", quenlo::Variant::R8(0.125), "R8 0.125"},
      {"DATE", quenlo::Variant::Date(46000.75), "DATE 46000.8"},
      {"a string", quenlo::Variant::Str("Morvane I\u00b2C"), "BSTR Morvane I\u00b2C (11 units)"},
      {"an error", quenlo::Variant::Error(0x800A0002), "ERROR 0x800A0002"},
      {"any true is VARIANT_TRUE", boolean, "BOOL -1"},
      {"false", quenlo::Variant::Bool(false), "BOOL 0"},
      {"UI1", quenlo::Variant::UI1(255), "UI1 255"},
      {"an empty message's Input", quenlo::Variant::Array(quenlo::SafeArray(quenlo::VT_I2, 0, 0)),
       "ARRAY 0x2 [0..-1] dims 1"},
      {"ComPortList", quenlo::Variant::Array(ports), "ARRAY 0xC [0..1] dims 1 (I2 1) (I2 7)"},
      {"bytes from 1", quenlo::Variant::Array(bytes), "ARRAY 0x11 [1..2] dims 1 160 255"},
      {"longs", quenlo::Variant::Array(longs), "ARRAY 0x3 [0..0] dims 1 -70000"},
      {"a reference is followed", quenlo::Variant::ByRef(&target), "I4 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned out;
    ASSERT_EQ(ToPlatform(c.in, &out.v), S_OK);
    EXPECT_EQ(Describe(out.v), c.want);
  }
  quenlo::Variant unknown;
  // Type 9 may enter the control as a bare tag but has no value to give back, so it is refused on
  // the way out. The target must then still be empty, as its owner will clear it.
  unknown.vt = 9;
  Owned out;
  EXPECT_EQ(ToPlatform(unknown, &out.v), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(V_VT(&out.v), VT_EMPTY);
}

// ---- DISPPARAMS.

struct Params {
  std::vector<VARIANT> values;  // as DISPPARAMS holds them: the last argument first
  std::vector<DISPID> named;
  // Points into the two vectors above, so a copy of this object would still refer to the
  // original's storage.
  DISPPARAMS params{};
  // Arguments given in declaration order as I2 values; the last named.size() are named.
  Params(std::vector<SHORT> args, std::vector<DISPID> names) : named(std::move(names)) {
    // Arguments 1, 2, 3 are stored as 3, 2, 1.
    for (auto a = args.rbegin(); a != args.rend(); ++a) {
      VARIANT v;
      VariantInit(&v);
      V_VT(&v) = VT_I2;
      V_I2(&v) = *a;
      values.push_back(v);
    }
    // For arguments {2, 1} named {1, 0} the values become 1, 2 and the names 0, 1, so the value 1
    // still goes with DISPID 0.
    std::vector<DISPID> reversed(named.rbegin(), named.rend());
    named = reversed;
    // Filled in last, since a vector that grows may move its storage.
    params = {values.empty() ? nullptr : values.data(), named.empty() ? nullptr : named.data(),
              static_cast<UINT>(values.size()), static_cast<UINT>(named.size())};
  }
};

// Joins the converted arguments in the order the control would see them; a call without arguments
// gives an empty text.
std::string List(quenlo_win32::InvokeArguments& args) {
  std::string s;
  for (const quenlo::Variant& v : args.List()) s += (s.empty() ? "" : ", ") + Describe(v);
  return s;
}

// A named argument's DISPID is its position counted from zero. Arguments {1, 3} with the last
// named 2 fill positions 0 and 2, and the gap at 1 is filled with the "missing" error value.
TEST(AutomationWin32, CallArgumentsInDeclarationOrder) {
  struct Case {
    const char* name;
    std::vector<SHORT> args;
    std::vector<DISPID> named;  // the DISPIDs of the last arguments
    HRESULT hr;
    const char* want;
  };
  // The refused cases are names that hit a taken position or none at all: in {1, 2} with name 0,
  // the 1 already sits at position 0 when the 2 asks for it.
  const Case cases[] = {
      {"none", {}, {}, S_OK, ""},
      {"reversed back", {1, 2, 3}, {}, S_OK, "I2 1, I2 2, I2 3"},
      {"a named one after a gap", {1, 3}, {2}, S_OK, "I2 1, ERROR 0x80020004 missing, I2 3"},
      {"all named, out of order", {2, 1}, {1, 0}, S_OK, "I2 1, I2 2"},
      {"only a later one named",
       {4},
       {3},
       S_OK,
       "ERROR 0x80020004 missing, ERROR 0x80020004 missing, ERROR 0x80020004 missing, I2 4"},
      {"named where a positional one is", {1, 2}, {0}, DISP_E_PARAMNOTFOUND, ""},
      {"named twice", {1, 2}, {1, 1}, DISP_E_PARAMNOTFOUND, ""},
      {"a negative name", {1}, {-7}, DISP_E_PARAMNOTFOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p(c.args, c.named);
    quenlo_win32::InvokeArguments args;
    ASSERT_EQ(args.TakeCall(p.params, nullptr), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(List(args), c.want);
    }
  }
}

TEST(AutomationWin32, TheArgumentThatDoesNotConvertIsNamed) {
  VARIANT values[3];
  for (VARIANT& v : values) VariantInit(&v);
  V_VT(&values[1]) = VT_BYREF | VT_VARIANT;  // the second argument of three
  V_VARIANTREF(&values[1]) = nullptr;
  DISPPARAMS params{values, nullptr, 3, 0};
  quenlo_win32::InvokeArguments args;
  // No valid index here, so the check below shows that the failing conversion really wrote the
  // position.
  UINT arg_err = 99;
  EXPECT_EQ(args.TakeCall(params, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 1u);
}

TEST(AutomationWin32, PutTakesTheValueNamedPropertyPut) {
  struct Case {
    const char* name;
    std::vector<SHORT> args;
    std::vector<DISPID> named;
    HRESULT hr;
  };
  // In the last case only the 5 carries the property-put name and the 1 is positional. That fails
  // on the count, not on the name, so the two refusals have different codes.
  const Case cases[] = {
      {"the value", {5}, {DISPID_PROPERTYPUT}, S_OK},
      {"not named", {5}, {}, DISP_E_PARAMNOTFOUND},
      {"named otherwise", {5}, {0}, DISP_E_PARAMNOTFOUND},
      {"an index beside it", {1, 5}, {DISPID_PROPERTYPUT}, DISP_E_BADPARAMCOUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p(c.args, c.named);
    quenlo_win32::InvokeArguments args;
    EXPECT_EQ(args.TakePut(p.params, nullptr), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(List(args), "I2 5");
    }
  }
}

TEST(AutomationWin32, EventArgumentsAreReversed) {
  const quenlo::Variant args[] = {quenlo::Variant::I2(2), quenlo::Variant::Date(45000.25),
                                  quenlo::Variant::Bool(true)};
  quenlo_win32::EventArguments converted;
  ASSERT_EQ(converted.Set(args), S_OK);
  const DISPPARAMS& p = *converted.Params();
  ASSERT_EQ(p.cArgs, 3u);
  EXPECT_EQ(p.cNamedArgs, 0u);
  // Index 0 holds the last argument of the event, as a sink expects to find it.
  EXPECT_EQ(Describe(p.rgvarg[0]), "BOOL -1");
  EXPECT_EQ(Describe(p.rgvarg[1]), "DATE 45000.2");
  EXPECT_EQ(Describe(p.rgvarg[2]), "I2 2");
}

TEST(AutomationWin32, ExceptionInformation) {
  quenlo::ExcepInfo in;
  in.scode = static_cast<quenlo::SCODE>(0x800A0002);
  in.description = "The system cannot find the file specified: COM44 \u00b2";
  in.help_context = 3;
  EXCEPINFO out;
  // Filled with a pattern rather than zeros so that a field the conversion leaves unwritten is
  // noticed; a host would free a stray bstrHelpFile or call a stray pfnDeferredFillIn.
  std::memset(&out, 0xCC, sizeof out);
  quenlo_win32::ToPlatform(in, L"Quenlo.QuenloCtrl.1", &out);
  EXPECT_EQ(static_cast<uint32_t>(out.scode), 0x800A0002u);
  // An EXCEPINFO carries its error in either wCode or scode, so wCode must be zero when scode is
  // used.
  EXPECT_EQ(out.wCode, 0);
  EXPECT_EQ(quenlo_win32::Utf8FromBstr(out.bstrDescription), in.description);
  EXPECT_EQ(quenlo_win32::Utf8FromBstr(out.bstrSource), "Quenlo.QuenloCtrl.1");
  EXPECT_EQ(out.bstrHelpFile, nullptr);
  EXPECT_EQ(out.dwHelpContext, 3u);
  EXPECT_EQ(out.pfnDeferredFillIn, nullptr);
  // The receiver of an EXCEPINFO owns its strings.
  SysFreeString(out.bstrDescription);
  SysFreeString(out.bstrSource);
}

// ---- Invoke on the object a host gets: the control's refusals reach the host as exceptions
// with the control's code and text, named by the control's ProgID.

class BridgeInvoke : public testing::Test {
 protected:
  void SetUp() override {
    object_ = quenlo_win32::NewControlBridge(std::make_unique<quenlo::CQuenloCtrl>());
    ASSERT_NE(object_, nullptr);
  }
  // Runs even when SetUp stopped at its ASSERT, hence the null check.
  void TearDown() override {
    if (object_ != nullptr) object_->Release();
  }
  // Sends one value named DISPID_PROPERTYPUT, the form TakePut accepts. It consumes value: callers
  // pass a fresh one and do not clear it. excep may be null.
  HRESULT Put(DISPID dispid, VARIANT value, EXCEPINFO* excep) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    const HRESULT hr = object_->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                       excep, nullptr);
    VariantClear(&value);
    return hr;
  }
  static VARIANT I2(SHORT v) {
    VARIANT r;
    VariantInit(&r);
    V_VT(&r) = VT_I2, V_I2(&r) = v;
    return r;
  }
  static VARIANT True() {
    VARIANT r;
    VariantInit(&r);
    V_VT(&r) = VT_BOOL, V_BOOL(&r) = VARIANT_TRUE;
    return r;
  }
  IDispatch* object_ = nullptr;
};

// Starts zeroed, so freeing the strings does nothing when no exception was filled in. Use a new
// one for each call, because a second exception would overwrite strings not yet freed.
struct Thrown {
  EXCEPINFO info{};
  ~Thrown() {
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);
  }
  std::string Description() const { return quenlo_win32::Utf8FromBstr(info.bstrDescription); }
  std::string Source() const { return quenlo_win32::Utf8FromBstr(info.bstrSource); }
};

// In 0x800A017F the 0x800A part marks a failure in the control facility, and 0x17F is 383, the
// number of the control's own error.
TEST_F(BridgeInvoke, AReadOnlyPropertyIsAnExceptionWithTheControlsText) {
  Thrown thrown;
  EXPECT_EQ(Put(quenlo::idl::DQuenlo::Len, I2(3), &thrown.info), DISP_E_EXCEPTION);
  EXPECT_EQ(static_cast<uint32_t>(thrown.info.scode), 0x800A017Fu);
  EXPECT_EQ(thrown.Description(), "Set not supported (read-only property)");
  EXPECT_EQ(thrown.Source(), "Quenlo.QuenloCtrl.1");
}

// The control's facility over the system's error for the port, and the platform's text of that
// error: what the control's own hosts get, unchanged by the bridge.
TEST_F(BridgeInvoke, APortThatDoesNotOpenIsTheSystemsErrorInTheControlsFacility) {
  // Storing the number succeeds whether or not there is such a port; the failure comes when
  // Enabled is set. The test relies on the machine having no port 44.
  ASSERT_EQ(Put(quenlo::idl::DQuenlo::ComPort, I2(44), nullptr), S_OK);
  Thrown thrown;
  EXPECT_EQ(Put(quenlo::idl::DQuenlo::Enabled, True(), &thrown.info), DISP_E_EXCEPTION);
  const auto scode = static_cast<uint32_t>(thrown.info.scode);
  // Only the upper half is fixed. The lower half is whatever the system reports, for instance 2 in
  // 0x800A0002, so the text is compared with ErrorText of that same code.
  EXPECT_EQ(scode & 0xFFFF0000u, 0x800A0000u);
  const auto code = static_cast<quenlo::ErrorCode>(scode & 0xFFFF);
  EXPECT_NE(code, 0);
  EXPECT_EQ(thrown.Description(), quenlo::ErrorText(code));
  // The comparison above would also pass if both texts were empty.
  EXPECT_FALSE(thrown.Description().empty());
  EXPECT_EQ(thrown.Source(), "Quenlo.QuenloCtrl.1");
  // Without room for the exception the host still learns that there was one.
  EXPECT_EQ(Put(quenlo::idl::DQuenlo::Enabled, True(), nullptr), DISP_E_EXCEPTION);
}

TEST_F(BridgeInvoke, OmittedAndNamedArgumentsReachTheMethod) {
  struct Case {
    const char* name;
    std::vector<SHORT> args;    // in declaration order
    std::vector<DISPID> named;  // the DISPIDs of the last ones
    HRESULT hr;
  };
  // The method takes four arguments, of which the last two may be left out. Naming 3 alone leaves
  // position 2 missing, which is accepted; five arguments are too many.
  const Case cases[] = {
      {"both optional counts omitted", {0xA1, 2}, {}, S_OK},
      {"the second optional one named alone", {0xA1, 2, 0}, {3}, S_OK},
      {"a required one missing", {0xA1}, {}, DISP_E_PARAMNOTOPTIONAL},
      // Address is then passed as missing, which no number converts from.
      {"a required one skipped by naming a later one", {2}, {1}, DISP_E_TYPEMISMATCH},
      {"too many", {1, 2, 3, 4, 5}, {}, DISP_E_BADPARAMCOUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p(c.args, c.named);
    VARIANT result;
    VariantInit(&result);
    // These refusals are the HRESULT of Invoke itself, not exceptions, so no EXCEPINFO is passed.
    EXPECT_EQ(object_->Invoke(quenlo::idl::DQuenlo::Request, IID_NULL, 0, DISPATCH_METHOD,
                              &p.params, &result, nullptr, nullptr),
              c.hr);
    if (c.hr == S_OK) {
      // Without a connection nothing is queued.
      EXPECT_EQ(Describe(result), "BOOL 0");
    }
    VariantClear(&result);
  }
}

// ---- Events, through the connection point.

class RecordingSink final : public IDispatch {
 public:
  // Starts at 1 for the fixture's own hold. Release never deletes, because the sinks are members
  // of the fixture, so the count can still be read after the object has let go.
  ULONG refs = 1;
  std::vector<std::string> log;
  // Called inside an event, once, before it is logged.
  std::function<void()> on_event;

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // The events' own interface is not answered, so Advise has to be content with a sink that
    // offers only IDispatch.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID dispid, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO*, UINT*) override {
    // Departures from a plain event call are written into the entry. A text such as "4: I4 1;"
    // therefore also proves the null IID, the method flag and that no result was asked for.
    std::string entry = std::to_string(dispid) + ":";
    if (!IsEqualIID(iid, IID_NULL)) entry += " not IID_NULL";
    if (flags != DISPATCH_METHOD) entry += " flags " + std::to_string(flags);
    if (result != nullptr) entry += " wants a result";
    // In declaration order, as a handler reads them.
    for (UINT i = params->cArgs; i-- > 0;) entry += " " + Describe(params->rgvarg[i]) + ";";
    if (on_event) {
      // Taken out and cleared before it runs, so an event raised from inside the handler does not
      // run it again.
      auto run = std::move(on_event);
      on_event = nullptr;
      run();
    }
    log.push_back(entry);
    return S_OK;
  }
};

class BridgeEvents : public testing::Test {
 protected:
  void SetUp() override {
    auto control = std::make_unique<quenlo::CQuenloCtrl>();
    // Taken before the move, since the object owns the control afterwards. The pointer is good
    // only while the object lives.
    control_ = control.get();
    object_ = quenlo_win32::NewControlBridge(std::move(control));
    ASSERT_NE(object_, nullptr);
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(object_->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(&container)),
              S_OK);
    ASSERT_EQ(container->FindConnectionPoint(
                  quenlo_win32::ToPlatformGuid(quenlo::DIID__DQuenloEvents), &point_),
              S_OK);
    // The container was needed just to find the point; the fixture keeps its own reference to the
    // point.
    container->Release();
  }
  // Either pointer may be null: a test can release them itself, and SetUp can stop half-way.
  void TearDown() override {
    if (point_ != nullptr) point_->Release();
    if (object_ != nullptr) object_->Release();
  }
  // Uses EXPECT because ASSERT needs a function that returns void. Each successful call adds one
  // reference to the sink, taking it from 1 to 2.
  DWORD Advise(RecordingSink& sink) {
    DWORD cookie = 0;
    EXPECT_EQ(point_->Advise(&sink, &cookie), S_OK);
    return cookie;
  }

  // Before the object: they outlive the references it holds until TearDown.
  RecordingSink a;
  RecordingSink b;
  // Not connected at the start; one test advises it from inside a handler.
  RecordingSink late;
  quenlo::CQuenloCtrl* control_ = nullptr;
  IDispatch* object_ = nullptr;
  IConnectionPoint* point_ = nullptr;
};

TEST_F(BridgeEvents, EveryEventReachesEverySinkWithItsArguments) {
  Advise(a);
  Advise(b);
  control_->FireI2CMessage(161);
  control_->FireI2CMessage(-1);
  control_->FireTrigger(45000.5, TRUE);
  control_->FireSlave(2, 161, FALSE);
  control_->FireStatus(1);
  // The number before the colon is the event's DISPID. Trigger's TRUE, which is 1 in the call,
  // must arrive as the automation value -1.
  const std::vector<std::string> want = {"1: I2 161;", "1: I2 -1;", "2: DATE 45000.5; BOOL -1;",
                                         "3: I2 2; I2 161; BOOL 0;", "4: I4 1;"};
  EXPECT_EQ(a.log, want);
  EXPECT_EQ(b.log, want);
  // The references the point took while calling are given back.
  EXPECT_EQ(a.refs, 2u);
  EXPECT_EQ(b.refs, 2u);
}

TEST_F(BridgeEvents, UnadvisedSinksHearNothingMore) {
  const DWORD first = Advise(a);
  Advise(b);
  control_->FireStatus(0);
  ASSERT_EQ(point_->Unadvise(first), S_OK);
  // The reference is given back at once by Unadvise, not when the object goes.
  EXPECT_EQ(a.refs, 1u);
  control_->FireStatus(1);
  EXPECT_EQ(a.log, (std::vector<std::string>{"4: I4 0;"}));
  EXPECT_EQ(b.log, (std::vector<std::string>{"4: I4 0;", "4: I4 1;"}));
}

TEST_F(BridgeEvents, AHandlerThatUnadvisesOrAdvisesChangesTheNextEvent) {
  const DWORD first = Advise(a);
  Advise(b);
  // Runs in the middle of the first event, while b has yet to be served or already has been. The
  // first event still goes to the sinks connected when it began, so b gets both events, a only the
  // first and late only the second.
  a.on_event = [&] {
    EXPECT_EQ(point_->Unadvise(first), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point_->Advise(&late, &cookie), S_OK);
  };
  control_->FireStatus(0);
  control_->FireStatus(1);
  EXPECT_EQ(a.log, (std::vector<std::string>{"4: I4 0;"}));
  EXPECT_EQ(b.log, (std::vector<std::string>{"4: I4 0;", "4: I4 1;"}));
  EXPECT_EQ(late.log, (std::vector<std::string>{"4: I4 1;"}));
  // Neither the reference from Advise nor one held during the call may remain after the handler
  // disconnected its own sink.
  EXPECT_EQ(a.refs, 1u);
}

TEST_F(BridgeEvents, TheObjectGoingReleasesItsSinks) {
  Advise(a);
  EXPECT_EQ(a.refs, 2u);
  // Both references are given up, so nothing keeps the object alive although a is still advised.
  // The pointers are nulled to stop TearDown from releasing them again; control_ must not be used
  // after this.
  point_->Release();
  point_ = nullptr;
  object_->Release();
  object_ = nullptr;
  EXPECT_EQ(a.refs, 1u);
}

TEST_F(BridgeEvents, WithoutSinksAnEventIsDropped) {
  control_->FireStatus(0);
  // Connecting afterwards shows that the earlier event was not kept for later sinks.
  Advise(a);
  EXPECT_TRUE(a.log.empty());
}

}  // namespace
