// The bytes an automation array argument carries: what the master, slave and trigger methods
// accept as their Data. One byte per element, its low eight bits.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/variant.h"

namespace quenlo {

// Accepts an array of 16-bit integers, an array of VARIANTs (each converted to a 16-bit integer
// by the standard conversion), either by reference, and a by-reference VARIANT holding one of
// those. Elements are taken in order from the lower bound, whatever it is. False, with out
// untouched, for any other form, for an element that does not convert, and for an array of
// more than 65 535 elements.
bool ArrayArgumentToBytes(const Variant& data, std::vector<uint8_t>& out);

// The low eight bits of an optional count argument (Length, RequestLength) converted to a
// 16-bit integer; false when it does not convert.
bool CountArgument(const Variant& value, uint8_t& out);

}  // namespace quenlo
