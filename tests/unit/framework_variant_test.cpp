// Automation value conversions and Variant ownership.
#include <gtest/gtest.h>

#include <string>

#include "framework/variant.h"
#include "platform/errors.h"

namespace quenlo {
namespace {

// Checks how Variant values convert to numbers and booleans, and that copies share no storage. A
// table of these rows drives VariantToI2, where the expected output counts only if the expected
// result is S_OK, so failing rows just carry 0. The other conversions are checked with single
// values near their limits. The ownership tests change a copy and then read the original again,
// and a last test covers system error text.
struct I2Case {
  const char* what;
  Variant in;
  HRESULT hr;
  int16_t out;
};

Variant ArrayOfI2() {
  SafeArray a(VT_I2, 0, 2);
  return Variant::Array(std::move(a));
}

TEST(FrameworkVariantToI2, ConversionTable) {
  // The by-reference rows point at these three variables, so they must outlive the table and the
  // loop that reads it.
  Variant target = Variant::R8(2.5);
  Variant typed_target = Variant::I4(-7);
  Variant bad_target = Variant::Str("x");
  // Ties round to the even neighbour, and the range is checked after rounding. So 32767.5 becomes
  // 32768 and overflows, while -32768.5 becomes -32768 and fits.
  const I2Case cases[] = {
      {"empty", Variant(), S_OK, 0},
      {"i2", Variant::I2(-123), S_OK, -123},
      {"i4 max", Variant::I4(32767), S_OK, 32767},
      {"i4 over", Variant::I4(32768), DISP_E_OVERFLOW, 0},
      {"i4 min", Variant::I4(-32768), S_OK, -32768},
      {"i4 under", Variant::I4(-32769), DISP_E_OVERFLOW, 0},
      {"ui1", Variant::UI1(255), S_OK, 255},
      {"r8 2.5 to even", Variant::R8(2.5), S_OK, 2},
      {"r8 3.5 to even", Variant::R8(3.5), S_OK, 4},
      {"r8 -2.5 to even", Variant::R8(-2.5), S_OK, -2},
      {"r8 -3.5 to even", Variant::R8(-3.5), S_OK, -4},
      {"r8 2.4999", Variant::R8(2.4999), S_OK, 2},
      {"r8 32767.4 rounds in", Variant::R8(32767.4), S_OK, 32767},
      {"r8 32767.5 rounds over", Variant::R8(32767.5), DISP_E_OVERFLOW, 0},
      {"r8 -32768.5 rounds to even in", Variant::R8(-32768.5), S_OK, -32768},
      {"r8 -32769", Variant::R8(-32769.0), DISP_E_OVERFLOW, 0},
      {"r4", Variant::R4(1.5f), S_OK, 2},
      {"date", Variant::Date(36526.5), DISP_E_OVERFLOW, 0},
      {"small date", Variant::Date(0.5), S_OK, 0},
      {"bool true", Variant::Bool(true), S_OK, -1},
      {"bool false", Variant::Bool(false), S_OK, 0},
      {"string", Variant::Str("42"), S_OK, 42},
      {"string blanks", Variant::Str("  -17 "), S_OK, -17},
      {"string decimal", Variant::Str("2.5"), S_OK, 2},
      {"string over", Variant::Str("40000"), DISP_E_OVERFLOW, 0},
      {"string text", Variant::Str("abc"), DISP_E_TYPEMISMATCH, 0},
      {"string empty", Variant::Str(""), DISP_E_TYPEMISMATCH, 0},
      {"string trailing junk", Variant::Str("12x"), DISP_E_TYPEMISMATCH, 0},
      {"string hex refused", Variant::Str("0x10"), DISP_E_TYPEMISMATCH, 0},
      {"byref variant", Variant::ByRef(&target), S_OK, 2},
      {"byref typed", Variant::ByRef(&typed_target, false), S_OK, -7},
      {"byref to text", Variant::ByRef(&bad_target), DISP_E_TYPEMISMATCH, 0},
      {"null",
       [] {
         // Null is not the same as empty: an empty Variant converts to 0, but a null one is a type
         // mismatch.
         Variant v;
         v.vt = VT_NULL;
         return v;
       }(),
       DISP_E_TYPEMISMATCH, 0},
      {"error", Variant::Error(5), DISP_E_TYPEMISMATCH, 0},
      {"missing", Variant::Missing(), DISP_E_TYPEMISMATCH, 0},
      {"array", ArrayOfI2(), DISP_E_TYPEMISMATCH, 0},
  };
  for (const I2Case& c : cases) {
    // No row expects 999, so finding it unchanged after a failure shows the conversion never wrote
    // to its output.
    int16_t out = 999;
    EXPECT_EQ(VariantToI2(c.in, out), c.hr) << c.what;
    if (c.hr == S_OK) {
      EXPECT_EQ(out, c.out) << c.what;
    } else {
      EXPECT_EQ(out, 999) << c.what << ": output touched on failure";
    }
  }
}

TEST(FrameworkVariantToOther, I4BoolR8) {
  int32_t i4 = 0;
  EXPECT_EQ(VariantToI4(Variant::R8(2147483647.0), i4), S_OK);
  EXPECT_EQ(i4, 2147483647);
  // The tie rounds up to 2147483648, one past the largest int32_t; cutting off the fraction would
  // have let it fit.
  EXPECT_EQ(VariantToI4(Variant::R8(2147483647.5), i4), DISP_E_OVERFLOW);
  EXPECT_EQ(VariantToI4(Variant::R8(-2147483648.0), i4), S_OK);
  // Written as a subtraction because 2147483648 does not fit in an int, so the negated literal
  // would have a wider type.
  EXPECT_EQ(i4, -2147483647 - 1);
  EXPECT_EQ(VariantToI4(Variant::Str("70000"), i4), S_OK);
  EXPECT_EQ(i4, 70000);

  BOOL b = FALSE;
  EXPECT_EQ(VariantToBool(Variant::I2(2), b), S_OK);
  // Only nonzero is required, so the test does not depend on the result being exactly TRUE.
  EXPECT_NE(b, FALSE);
  EXPECT_EQ(VariantToBool(Variant(), b), S_OK);
  EXPECT_EQ(b, FALSE);
  EXPECT_EQ(VariantToBool(Variant::Str("nope"), b), DISP_E_TYPEMISMATCH);

  double d = 0;
  EXPECT_EQ(VariantToR8(Variant::Str(" 1.25e2 "), d), S_OK);
  EXPECT_EQ(d, 125.0);
  EXPECT_EQ(VariantToR8(Variant::Bool(true), d), S_OK);
  // Automation's true is -1, not 1, and the sign survives widening to double.
  EXPECT_EQ(d, -1.0);
}

TEST(FrameworkVariantValue, ArrayCopyIsIndependent) {
  SafeArray a(VT_VARIANT, 1, 2);
  // VariantAt counts from zero whatever the lower bound, so index 0 is the element that Automation
  // numbers 1 here.
  a.VariantAt(0) = Variant::Str("first");
  a.VariantAt(1) = Variant::I2(7);
  const Variant original = Variant::Array(std::move(a));
  EXPECT_EQ(original.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_TRUE(original.parray);
  EXPECT_EQ(original.parray->LowerBound(), 1);
  EXPECT_EQ(original.parray->UpperBound(), 2);

  Variant copy = original;
  // Changes both a string and a number inside the copied array, since a copy that shared the array
  // would alter the original too.
  copy.parray->VariantAt(0).bstrVal = "changed";
  copy.parray->VariantAt(1).iVal = 8;
  EXPECT_EQ(original.parray->VariantAt(0).bstrVal, "first");
  EXPECT_EQ(original.parray->VariantAt(1).iVal, 7);

  // Assigning to an existing Variant is a separate path from copy construction, so it gets its own
  // check.
  Variant assigned;
  assigned = original;
  assigned.parray->VariantAt(1).iVal = 9;
  EXPECT_EQ(original.parray->VariantAt(1).iVal, 7);

  // The move carries the edited array along and leaves the source as VT_EMPTY.
  Variant moved = std::move(copy);
  EXPECT_EQ(moved.parray->VariantAt(0).bstrVal, "changed");
  EXPECT_EQ(copy.vt, VT_EMPTY);  // NOLINT(bugprone-use-after-move): moved-from state is defined

  // Byte arrays are read through their own accessor, so their copying is checked apart from the
  // Variant elements.
  SafeArray bytes(VT_UI1, 0, 3);
  bytes.UI1At(2) = 0xAB;
  const Variant vb = Variant::Array(std::move(bytes));
  Variant vb2 = vb;
  vb2.parray->UI1At(2) = 0;
  EXPECT_EQ(vb.parray->UI1At(2), 0xAB);
}

TEST(FrameworkVariantValue, StringCopyAndUnsupportedArrayType) {
  const Variant s = Variant::Str("abc");
  Variant t = s;
  t.bstrVal += "d";
  EXPECT_EQ(s.bstrVal, "abc");
  EXPECT_TRUE(Variant::Missing().IsMissing());
  // An omitted argument is marked by this particular code, which sets it apart from other error
  // values.
  EXPECT_EQ(Variant::Missing().scode, DISP_E_PARAMNOTFOUND);
  // An element type the array does not support is rejected in the constructor, so no such array
  // ever exists.
  EXPECT_THROW(SafeArray(VT_BSTR, 0, 1), std::invalid_argument);
}

TEST(PlatformErrorText, IsStrerrorText) {
  EXPECT_EQ(ErrorText(2), "No such file or directory");
  // Even a number with no known meaning must give some text.
  EXPECT_FALSE(ErrorText(99999).empty());
}

}  // namespace
}  // namespace quenlo
