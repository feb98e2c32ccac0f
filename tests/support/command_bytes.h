// Automation arrays a host passes as Data, and the command bytes a test expects the adapter to
// receive for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <vector>

#include "framework/variant.h"

namespace quenlo::testing {

using Bytes = std::vector<uint8_t>;

// An array of 16-bit integers, one per byte.
inline Variant I2Array(const Bytes& bytes) {
  SafeArray a(VT_I2, 0, static_cast<uint32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) a.I2At(static_cast<uint32_t>(i)) = bytes[i];
  return Variant::Array(std::move(a));
}

// An array of VARIANTs, from the given lower bound.
inline Variant VariantArray(const std::vector<Variant>& values, int32_t lower_bound = 0) {
  SafeArray a(VT_VARIANT, lower_bound, static_cast<uint32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) a.VariantAt(static_cast<uint32_t>(i)) = values[i];
  return Variant::Array(std::move(a));
}

// The bytes of an array property (Input, Acks): VARIANTs holding numbers, or 16-bit integers.
inline Bytes Elements(const Variant& v) {
  Bytes out;
  if (!(v.vt & VT_ARRAY) || !v.parray) return out;
  for (uint32_t i = 0; i < v.parray->Count(); ++i) {
    out.push_back(static_cast<uint8_t>(
        v.parray->ElementType() == VT_VARIANT ? v.parray->VariantAt(i).iVal : v.parray->I2At(i)));
  }
  return out;
}

inline Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A byte, then the rest (an address byte and its data).
inline Bytes Cat(uint8_t first, const Bytes& rest) {
  Bytes out;
  out.reserve(rest.size() + 1);
  out.push_back(first);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// n bytes of data, repeated from its start as often as it takes.
inline Bytes Repeat(const Bytes& data, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.push_back(data[i % data.size()]);
  return out;
}

// The buffer write of n bytes of data, from index from, to the adapter's buffer address.
inline Bytes BufferWrite(uint8_t address, const Bytes& data, size_t from, size_t n) {
  Bytes out = {static_cast<uint8_t>(0xB0 + n - 1), address};
  out.reserve(2 + n);
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
             data.begin() + static_cast<std::ptrdiff_t>(from + n));
  return out;
}

}  // namespace quenlo::testing
