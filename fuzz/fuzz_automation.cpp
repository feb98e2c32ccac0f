// Fuzz target: the automation arguments a host passes to the control. Every member of the
// dispatch interface, by DISPID, as a property get, a property put or a method call (or flags
// that mix them), with VARIANTs made from the input: every type the control converts, arrays of
// them with any lower bound, by-reference values and arrays, missing arguments. The control is
// connected to the in-process simulated adapter (the one of `--simulate`, EEPROM and sensor on
// its bus, master transfers carried out) on a virtual clock, and the window loop runs a little
// after every call, so that queued transfers, slave loads and their events happen too.
//
// Each generated VARIANT also goes through the array conversions of the master and slave
// methods, the standard conversions, and the host API's plain values, both ways.
//
// The input is a run of calls, each:
//   a byte: the member (an index into the DISPIDs below, the rest are unknown DISPIDs)
//   a byte: bits 0-2 the flags (method, get, put as automation numbers them), bits 3-5 the
//           argument count (0 to 7), bits 6-7 how long the loop runs after it
//   the arguments, each a VARIANT as MakeVariant reads it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "framework/olecontrol.h"
#include "framework/variant.h"
#include "fuzz/fuzz_check.h"
#include "host/automation.h"
#include "master/array_bytes.h"
#include "platform/clock.h"
#include "sim/memory_link.h"

namespace {

using quenlo::SafeArray;
using quenlo::Variant;

// Every member but AboutBox, which shows a dialog, and two that are no member.
constexpr quenlo::DISPID kDispids[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                       14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                       27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 0,  37};
constexpr int kMaxDepth = 3;
constexpr uint32_t kMaxElements = 600;  // past the 512 bytes of a slave and a block of 256
constexpr uint32_t kRunMs[] = {0, 1, 20, 300};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <typename T>
  T Raw() {
    T v{};
    uint8_t bytes[sizeof(T)] = {};
    for (uint8_t& b : bytes) b = Byte();
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Kept for the call: by-reference VARIANTs point into it.
struct Arena {
  std::vector<std::unique_ptr<Variant>> targets;
  Variant* Keep(Variant v) {
    targets.push_back(std::make_unique<Variant>(std::move(v)));
    return targets.back().get();
  }
};

Variant MakeVariant(Input& in, Arena& arena, int depth);

// Numbers near the bounds the conversions check, or any.
int32_t Number(Input& in) {
  static constexpr int32_t kEdges[] = {0,      1,      -1,     0xFF,    0x100,     0x7F,     0x80,
                                       0x7FFF, 0x8000, -32768, 0xFFFF,  65536,     32767,    32768,
                                       255,    256,    -32769, 1 << 20, INT32_MIN, INT32_MAX};
  const uint8_t how = in.Byte();
  if (how < 0xC0) {
    // Near an edge, wrapping as a 32-bit number does.
    const int64_t near =
        static_cast<int64_t>(kEdges[how % std::size(kEdges)]) + static_cast<int8_t>(in.Byte()) / 32;
    return static_cast<int32_t>(static_cast<uint32_t>(near));
  }
  return in.Raw<int32_t>();
}

SafeArray MakeArray(Input& in, Arena& arena, int depth) {
  static constexpr quenlo::VARTYPE kElements[] = {quenlo::VT_I2, quenlo::VT_VARIANT, quenlo::VT_I4,
                                                  quenlo::VT_UI1};
  const quenlo::VARTYPE type = kElements[in.Byte() % std::size(kElements)];
  const int32_t lower = Number(in);
  uint32_t count = in.Byte();
  if (count >= 0xF0) count = (count - 0xF0) * 64 + in.Byte();
  if (count > kMaxElements) count = kMaxElements;
  // Long arrays are mostly alike: a pattern, with the input's own values at the start.
  SafeArray array(type, lower, count);
  const int32_t step = Number(in);
  for (uint32_t i = 0; i < count; ++i) {
    const bool own = i < 16;
    const int32_t v = own ? Number(in) : static_cast<int32_t>(i * static_cast<uint32_t>(step));
    switch (type) {
      case quenlo::VT_I2:
        array.I2At(i) = static_cast<int16_t>(v);
        break;
      case quenlo::VT_I4:
        array.I4At(i) = v;
        break;
      case quenlo::VT_UI1:
        array.UI1At(i) = static_cast<uint8_t>(v);
        break;
      default:
        array.VariantAt(i) = own ? MakeVariant(in, arena, depth + 1) : Variant::I2(0x41);
        break;
    }
  }
  return array;
}

// A type byte, then what the type needs.
Variant MakeVariant(Input& in, Arena& arena, int depth) {
  const uint8_t type = in.Byte();
  switch (depth < kMaxDepth ? type % 17 : type % 12) {
    case 0:
      return Variant();
    case 1: {
      Variant v;
      v.vt = quenlo::VT_NULL;
      return v;
    }
    case 2:
      return Variant::I2(static_cast<int16_t>(Number(in)));
    case 3:
      return Variant::I4(Number(in));
    case 4:
      return Variant::R4(in.Raw<float>());
    case 5:
      return Variant::R8(in.Raw<double>());
    case 6:
      return Variant::Date(in.Raw<double>());
    case 7: {
      std::string s;
      for (uint8_t n = in.Byte() % 12; n > 0; --n) s += static_cast<char>(in.Byte());
      return Variant::Str(s);
    }
    case 8:
      return in.Byte() & 1 ? Variant::Missing() : Variant::Error(in.Raw<int32_t>());
    case 9:
      return Variant::Bool(in.Byte() & 1);
    case 10:
      return Variant::UI1(in.Byte());
    case 11:
      return Variant::R8(static_cast<double>(Number(in)) + (in.Byte() & 3) * 0.25);
    case 12:
    case 13:
      return Variant::Array(MakeArray(in, arena, depth));
    case 14: {
      // A by-reference array of VARIANTs, or of anything.
      Variant* target = arena.Keep(Variant::Array(MakeArray(in, arena, depth)));
      return Variant::ByRef(target, false);
    }
    default: {
      Variant* target = arena.Keep(MakeVariant(in, arena, depth + 1));
      return Variant::ByRef(target, in.Byte() & 1);
    }
  }
}

// What the methods and the host API do with an argument, on its own.
void Convert(const Variant& v) {
  std::vector<uint8_t> bytes;
  if (quenlo::ArrayArgumentToBytes(v, bytes)) QUENLO_FUZZ_CHECK(bytes.size() <= 0xFFFF);
  uint8_t count = 0;
  (void)quenlo::CountArgument(v, count);
  int16_t i2 = 0;
  int32_t i4 = 0;
  quenlo::BOOL b = 0;
  double r8 = 0;
  (void)quenlo::VariantToI2(v, i2);
  (void)quenlo::VariantToI4(v, i4);
  (void)quenlo::VariantToBool(v, b);
  (void)quenlo::VariantToR8(v, r8);
  const quenlo::Value value = quenlo::host::FromVariant(v);
  (void)quenlo::host::FromVariant(quenlo::host::ToVariant(value));
  (void)quenlo::host::ToVariant(value, true);
}

struct Control {
  quenlo::VirtualClock clock;
  quenlo::sim::MemoryLink link;
  quenlo::CQuenloCtrl ctrl;

  Control() : link(Config()) {
    link.adapter().AddDefaultDevices();
    clock.SetSettle([this] { link.Settle(); });
    link.SetClock(&clock);
    ctrl.SetPlatform(&clock, &link);
  }
  static quenlo::sim::AdapterConfig Config() {
    quenlo::sim::AdapterConfig config;
    config.master_transfers = true;
    return config;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in(data, size);
  Control c;
  // The first byte: the adapter's type (the slave methods need 2 or 6) and whether to connect.
  static constexpr uint8_t kTypes[] = {2, 6, 4, 1, 5};
  const uint8_t setup = in.Byte();
  c.link.adapter().config().device_type = kTypes[setup % std::size(kTypes)];
  if (setup & 0x80) {
    c.ctrl.SetEnabled(quenlo::TRUE);
    c.ctrl.GetWindow().RunUntil(
        [&] { return c.ctrl.LinkState == quenlo::LINK_RUNNING || !c.ctrl.m_bEnabled; }, 10000);
  }
  while (!in.empty()) {
    const quenlo::DISPID dispid = kDispids[in.Byte() % std::size(kDispids)];
    const uint8_t how = in.Byte();
    const uint16_t flags = how & 7;
    const size_t count = (how >> 3) & 7;
    Arena arena;
    std::vector<Variant> args;
    for (size_t i = 0; i < count; ++i) args.push_back(MakeVariant(in, arena, 0));
    for (const Variant& v : args) Convert(v);
    Variant result;
    quenlo::ExcepInfo excep;
    (void)c.ctrl.Invoke(dispid, flags, std::span<Variant>(args), &result, &excep);
    Convert(result);
    const uint32_t run = kRunMs[how >> 6];
    if (run > 0) c.ctrl.GetWindow().RunFor(run);
  }
  c.ctrl.SetEnabled(quenlo::FALSE);
  return 0;
}
