/*
 * Reduces automation arguments to plain bytes. An array argument is first unwrapped to its
 * SafeArray, then narrowed element by element into a local vector, which replaces the caller's
 * only once every element has converted.
 */
#include "master/array_bytes.h"

#include "platform/errors.h"

namespace quenlo {

namespace {

// TransmitCommon casts the size to uint16_t, where 65536 elements would become a length of 0.
constexpr uint32_t MAX_ELEMENTS = 0xFFFF;
constexpr VARTYPE ARRAY_OF_I2 = VT_ARRAY | VT_I2;
constexpr VARTYPE ARRAY_OF_VARIANT = VT_ARRAY | VT_VARIANT;
constexpr VARTYPE REF_ARRAY_OF_VARIANT = VT_BYREF | VT_ARRAY | VT_VARIANT;
constexpr VARTYPE REF_VARIANT = VT_BYREF | VT_VARIANT;

}  // namespace

bool ArrayArgumentToBytes(const Variant& data, std::vector<uint8_t>& out) {
  const Variant* v = &data;
  // A VARIANT passed by reference must hold an array of VARIANTs, itself perhaps by reference.
  if (v->vt == REF_VARIANT) {
    // This may land on a by-reference array, which the next test unwraps once more.
    v = v->pvarVal;
    if (!v || (v->vt != ARRAY_OF_VARIANT && v->vt != REF_ARRAY_OF_VARIANT)) return false;
  }
  if (v->vt == REF_ARRAY_OF_VARIANT) {
    v = v->pvarVal;
    if (!v || v->vt != ARRAY_OF_VARIANT) return false;
  } else if (v->vt != ARRAY_OF_I2 && v->vt != ARRAY_OF_VARIANT) {
    return false;
  }
  if (!v->parray) return false;
  const SafeArray& array = *v->parray;
  if (array.Count() > MAX_ELEMENTS) return false;
  std::vector<uint8_t> bytes(array.Count());
  for (uint32_t i = 0; i < array.Count(); ++i) {
    int16_t value = 0;
    if (array.ElementType() == VT_I2) {
      value = array.I2At(i);
    } else if (array.ElementType() == VT_VARIANT) {
      if (VariantToI2(array.VariantAt(i), value) != S_OK) return false;
    } else {
      return false;
    }
    // The sign is lost with the high byte: -1 gives 0xFF, 0x1234 gives 0x34.
    bytes[i] = static_cast<uint8_t>(value & 0xFF);
  }
  out = std::move(bytes);
  return true;
}

bool CountArgument(const Variant& value, uint8_t& out) {
  int16_t n = 0;
  if (VariantToI2(value, n) != S_OK) return false;
  // Larger counts wrap instead of being refused: 256 gives 0, 300 gives 44.
  out = static_cast<uint8_t>(n & 0xFF);
  return true;
}

}  // namespace quenlo
