// VARIANT, SAFEARRAY and the standard conversion to a 16-bit integer.
//
// Value semantics throughout: copying a Variant copies its string and its array, so whoever holds
// a Variant owns everything in it. A VT_BYREF variant points at a Variant it does not own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace quenlo {

enum VARENUM : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UI1 = 17,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};
using VARTYPE = uint16_t;

class SafeArray;

class Variant {
 public:
  Variant() = default;
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  static Variant I2(int16_t v);
  static Variant I4(int32_t v);
  static Variant R4(float v);
  static Variant R8(double v);
  static Variant Date(DATE v);
  static Variant Bool(bool v);  // VT_BOOL holding VARIANT_TRUE or VARIANT_FALSE
  static Variant UI1(uint8_t v);
  static Variant Str(std::string v);
  static Variant Error(SCODE v);
  static Variant Missing();  // an omitted optional argument: VT_ERROR, DISP_E_PARAMNOTFOUND
  // VT_ARRAY | the array's element type.
  static Variant Array(SafeArray array);
  // VT_BYREF | target's type (VT_BYREF | VT_VARIANT when as_variant), pointing at target.
  static Variant ByRef(Variant* target, bool as_variant = true);

  VARTYPE vt = VT_EMPTY;
  union {
    int16_t iVal;
    int32_t lVal;
    float fltVal;
    double dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    uint8_t bVal;
    SCODE scode;
    Variant* pvarVal;
  };
  std::string bstrVal;
  std::unique_ptr<SafeArray> parray;

  bool IsMissing() const { return vt == VT_ERROR; }
};

// A one-dimensional automation array with a lower bound. Elements of type VT_VARIANT live as
// Variants; VT_I2, VT_I4 and VT_UI1 elements as plain numbers.
class SafeArray {
 public:
  SafeArray(VARTYPE element_type, int32_t lower_bound, uint32_t count);

  VARTYPE ElementType() const { return element_type_; }
  int32_t LowerBound() const { return lower_bound_; }
  int32_t UpperBound() const { return lower_bound_ + static_cast<int32_t>(count_) - 1; }
  uint32_t Count() const { return count_; }

  // Element access by zero-based position (not by index from the lower bound).
  Variant& VariantAt(uint32_t i) { return variants_[i]; }
  const Variant& VariantAt(uint32_t i) const { return variants_[i]; }
  int16_t& I2At(uint32_t i) { return i2_[i]; }
  int16_t I2At(uint32_t i) const { return i2_[i]; }
  int32_t& I4At(uint32_t i) { return i4_[i]; }
  int32_t I4At(uint32_t i) const { return i4_[i]; }
  uint8_t& UI1At(uint32_t i) { return ui1_[i]; }
  uint8_t UI1At(uint32_t i) const { return ui1_[i]; }

 private:
  VARTYPE element_type_;
  int32_t lower_bound_;
  uint32_t count_;
  std::vector<Variant> variants_;
  std::vector<int16_t> i2_;
  std::vector<int32_t> i4_;
  std::vector<uint8_t> ui1_;
};

// The standard automation conversion to a 16-bit integer: integers range-checked, floating
// values and dates rounded half to even, booleans -1/0, strings parsed as numbers, by-reference
// values followed. S_OK, DISP_E_OVERFLOW or DISP_E_TYPEMISMATCH.
HRESULT VariantToI2(const Variant& in, int16_t& out);
// The same to a 32-bit integer.
HRESULT VariantToI4(const Variant& in, int32_t& out);
// To an automation boolean as a 32-bit BOOL (nonzero is true).
HRESULT VariantToBool(const Variant& in, BOOL& out);
// To a double (also used for DATE arguments).
HRESULT VariantToR8(const Variant& in, double& out);

}  // namespace quenlo
