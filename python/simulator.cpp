// quenlo.Simulator: the simulated adapter on a new pseudo-terminal, for a script to open as it
// would a real adapter, with the options of `quenlo sim`.
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bindings.h"
#include "quenlo/enums.h"
#include "quenlo/simulator.h"

namespace quenlo::python {

namespace {

// Lower bound for a rate that is not zero, shared by the message rate and the noise. Zero has a
// meaning of its own in each and is let through beside the range.
constexpr double kMinRate = 0.01;
constexpr double kMaxRate = 1000000;
// The text form fills one nibble with each part: the major may use its whole nibble, 0 to 15, the
// tenths are one decimal digit. A byte such as 0x2A can therefore be given as a number but not as
// major and tenths.
constexpr unsigned kMaxMajor = 15;
constexpr unsigned kMaxTenths = 9;
constexpr int kNibbleShift = 4;

// A firmware version as the adapter reports it: the byte itself (0x23, 35) or "2.3", major
// and tenths.
uint8_t FirmwareByte(const py::object& value) {
  // An int is taken as the version byte itself, not as digits: 23 is 0x17, while 0x23 or 35 gives
  // version 2.3.
  if (PyLong_Check(value.ptr())) {
    // Any size of int: one beyond a long is as much out of range as 256.
    int overflow = 0;
    // Beyond a long long the call returns -1 with overflow set and no exception pending, so -1
    // alone does not tell a failure: a pending exception is passed on, and a real -1 falls to the
    // range check.
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || v < 0 || v > 0xFF) {
      throw py::value_error("firmware must be a byte, 0 to 255");
    }
    return static_cast<uint8_t>(v);
  }
  // Whatever is not an int goes through str(), so the float 2.3 becomes "2.3" and is read like the
  // string; 2.35 is refused for its two digits after the dot.
  const std::string text = py::str(value);
  const size_t dot = text.find('.');
  char* end = nullptr;
  if (dot == std::string::npos) {
    // Base 0 takes "0x23" and "35" alike, and reads a leading 0 as octal. A leading minus is
    // refused by hand because strtoul would accept it and wrap the value; the test of end refuses
    // trailing text.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (!text.empty() && text[0] != '-' && *end == '\0' && v <= 0xFF) {
      return static_cast<uint8_t>(v);
    }
  } else {
    const std::string major = text.substr(0, dot);
    const std::string tenths = text.substr(dot + 1);
    const unsigned long hi = std::strtoul(major.c_str(), &end, 10);
    // Must be settled before the next strtoul, which reuses end for the tenths.
    const bool major_ok = !major.empty() && major[0] != '-' && *end == '\0' && hi <= kMaxMajor;
    const unsigned long lo = std::strtoul(tenths.c_str(), &end, 10);
    const bool tenths_ok =
        tenths.size() == 1 && tenths[0] != '-' && *end == '\0' && lo <= kMaxTenths;
    // "2.3" gives hi 2 and lo 3, so 2 << 4 | 3 = 0x23; the highest, "15.9", gives 0xF9.
    if (major_ok && tenths_ok) return static_cast<uint8_t>((hi << kNibbleShift) | lo);
  }
  // Both text forms end up here when a part is empty, out of range or followed by other
  // characters.
  throw py::value_error("not a firmware version: " + text +
                        " (the version byte, 0x23, or major and tenths, 2.3)");
}

constexpr uint32_t kMaxLateAckMs = 60000;
constexpr double kMaxNoise = 100000;
constexpr double kMaxSeconds = 31536000;  // a year, as the command's bounds
constexpr uint8_t kMaxAddress = 0x7F;
constexpr double kMsPerSecond = 1000;
constexpr int kEepromAddress = 0x50;  // where the simulated bus has its EEPROM

// Turns an argument in seconds into whole milliseconds, rounded to the nearest: 1.2346 gives 1235
// and 0.0004 gives 0. The name is the Python argument's, for the error text.
std::chrono::milliseconds Seconds(double s, const char* name) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too;
  // llround has no defined result for it. The upper bound keeps the product far inside a long
  // long.
  if (!(s >= 0 && s <= kMaxSeconds)) {
    throw py::value_error(std::string(name) + " must be 0 to 31536000 seconds");
  }
  return std::chrono::milliseconds(std::llround(s * kMsPerSecond));
}

// Builds the moment a fault sets in from its two optional arguments. Either, both or neither may
// be given; an absent one stays unset, which differs from 0, and name is the seconds argument's
// because that is the one that can be refused here.
quenlo::Simulator::FaultPoint Point(std::optional<uint64_t> bytes, std::optional<double> seconds,
                                    const char* name) {
  quenlo::Simulator::FaultPoint point;
  point.after_bytes = bytes;
  if (seconds) point.after_time = Seconds(*seconds, name);
  return point;
}

// The faults of `quenlo sim`, as keyword arguments.
struct SimFaults {
  uint32_t late_ack_ms = 0;
  quenlo::Simulator::FaultPoint hang_up;
  quenlo::Simulator::FaultPoint silence;
  // Empty when no device is to stop acknowledging; stop_acking_after then has no effect, since the
  // constructor copies the two together.
  std::optional<uint8_t> stop_acking;
  uint32_t stop_acking_after = 0;
  std::chrono::milliseconds stall{0};
  // When the stall sets in; its length is stall above.
  quenlo::Simulator::FaultPoint stall_at;
  double noise = 0;
  uint64_t noise_seed = 1;
  uint64_t burst = 0;
  // The same second as the keyword default of burst_every_s. The binding refuses zero here when
  // burst is above 0.
  std::chrono::milliseconds burst_every{1000};
};

// The object a script holds: it owns one quenlo::Simulator from construction until Close. Inside
// this namespace the bare name means this wrapper, so the library's class has to be written in
// full.
class Simulator {
 public:
  // Checks the arguments, then builds and starts the simulator, so that a refused argument leaves
  // no pseudo-terminal behind. A script that gets the object has one that is already running.
  Simulator(int type, const py::object& firmware, double rate, uint64_t seed, bool traffic,
            bool pace, std::optional<bool> devices, const SimFaults& faults)
      : type_(type) {
    if (type != 1 && type != 2 && type != 4 && type != 5 && type != 6) {
      throw py::value_error(std::to_string(type) + " is not a device type: 1, 2, 4, 5 or 6");
    }
    // Negated like the check in Seconds, so NaN is refused as well.
    if (!(rate == 0 || (rate >= kMinRate && rate <= kMaxRate))) {
      throw py::value_error(
          "rate must be 0 (as fast as possible) or 0.01 to 1000000 messages "
          "per second");
    }
    quenlo::Simulator::Options options;
    options.device_type = type;
    options.firmware = FirmwareByte(firmware);
    options.pace = pace;
    options.traffic = traffic;
    options.messages_per_second = rate;
    options.seed = seed;
    options.burst = faults.burst;
    options.burst_every = faults.burst_every;
    // As `quenlo sim` has it: an adapter that can be bus master finds the EEPROM and the
    // sensor on its bus.
    options.default_devices = devices.value_or(enums::CanBeMaster(type));
    // Without an address stop_acking_after is dropped and the options keep their defaults.
    if (faults.stop_acking) {
      options.stop_acking = *faults.stop_acking;
      options.stop_acking_after = faults.stop_acking_after;
    }
    options.late_ack_ms = faults.late_ack_ms;
    options.noise = faults.noise;
    options.noise_seed = faults.noise_seed;
    options.hang_up = faults.hang_up;
    options.silence = faults.silence;
    options.stall_length = faults.stall;
    options.stall_at = faults.stall_at;
    // Building and starting are tried apart because their Errors reach Python differently: one
    // from building as ValueError for the argument, one from starting as a system error with its
    // code.
    try {
      sim_ = std::make_unique<quenlo::Simulator>(options);
    } catch (const Error&) {
      throw py::value_error("stop_acking: no device is at that address on the simulated bus");
    }
    try {
      sim_->Start();
    } catch (const Error& e) {
      // The simulator that did not start is destroyed before the error goes out.
      sim_.reset();
      // The Error's code is read as an errno value, which generic_category turns into the system's
      // text for it.
      const int code = static_cast<int>(e.code());
      RaiseSystemError(code,
                       "cannot create a pseudo-terminal: " + std::generic_category().message(code));
    }
    // Kept in the wrapper so that path still answers after Close has destroyed the simulator.
    path_ = sim_->Path();
  }

  // May be called again: a second call finds sim_ null and returns, so close() inside a with block
  // does not disturb __exit__.
  void Close() {
    if (!sim_) return;
    // Lets other Python threads run during the stop and the destruction; nothing below this line
    // in the function may touch a Python object.
    py::gil_scoped_release released;
    sim_->Stop();
    sim_.reset();
  }

  const std::string& path() const { return path_; }
  int type() const { return type_; }
  bool closed() const { return !sim_; }

  // The one way to the live simulator for the properties and methods that need it; after Close
  // they raise ValueError here instead of following a null pointer. path, type, closed and repr do
  // without it.
  quenlo::Simulator& sim() {
    if (!sim_) throw py::value_error("the simulator is closed");
    return *sim_;
  }

  // The memory of the device at a 7-bit address when it is an EEPROM.
  py::object Eeprom(int address) {
    // After Close this raises through sim() rather than giving None, which means that no EEPROM is
    // at the address.
    const std::optional<std::vector<uint8_t>> memory = sim().EepromMemory(address);
    if (!memory) return py::none();
    // The bytes object is a copy, so a script that wants to see later writes has to read the
    // property again.
    return py::bytes(reinterpret_cast<const char*>(memory->data()), memory->size());
  }

  // An Error becomes ValueError with the reason in it. The ValueError of sim() for a closed
  // simulator is no Error and passes through unchanged.
  void RunMasterScript(const std::string& text) {
    try {
      sim().RunMasterScript(text);
    } catch (const Error& e) {
      throw py::value_error(std::string("the master script: ") + e.what());
    }
  }

 private:
  int type_;
  std::string path_;
  // Null means closed; closed(), sim() and Close go by it.
  std::unique_ptr<quenlo::Simulator> sim_;
};

}  // namespace

void BindSimulator(py::module_& m) {
  // Each docstring starts with its signature in the form inspect.signature reads.
  py::options options;
  // Otherwise pybind11 would put a signature of its own on top, and the form inspect reads has to
  // come first. The setting lasts as long as the options object, to the end of this function.
  options.disable_function_signatures();
  py::class_<Simulator>(m, "Simulator", R"doc(
The simulated adapter on a new pseudo-terminal: open sim.path as the adapter's device.

Simulator(type=2, firmware="2.3", rate=100, seed=1, traffic=True, pace=False, devices=None):
type is the device type (1, 2, 4, 5, 6); rate the generated bus messages per second while
the control monitors (0: as fast as the line takes them), seed their seed, traffic False for
none; pace sends at the agreed line speed, as a real adapter does. devices: the EEPROM at 0x50
and the temperature sensor at 0x48 on the simulated bus, by default for the types that can be
bus master (2, 4, 6). A context manager: the pseudo-terminal goes away at the end.

Faults, keyword only, as quenlo sim has them, for testing a host against a misbehaving
adapter: late_ack_ms acknowledges register and buffer writes late; hang_up_after_bytes or
hang_up_after_s and the adapter goes away as when unplugged; silent_after_bytes or
silent_after_s and it answers and reports nothing more; stop_acking=0x50 and the device there
acknowledges nothing after stop_acking_after messages to it (0: at once); stall_s and it stops
reading the host's bytes for that long, from stall_after_bytes or stall_after_s (0 s: the first
handshake); noise random bytes a second among the reports while it monitors (noise_seed);
burst messages back to back every burst_every_s seconds in place of rate. Bytes count what
the adapter has sent since it started, seconds run from its first handshake.
)doc")
      .def(
          py::init(
              [](int type, const py::object& firmware, double rate, uint64_t seed, bool traffic,
                 bool pace, std::optional<bool> devices, uint32_t late_ack_ms,
                 std::optional<uint64_t> hang_up_after_bytes, std::optional<double> hang_up_after_s,
                 std::optional<uint64_t> silent_after_bytes, std::optional<double> silent_after_s,
                 std::optional<int> stop_acking, uint32_t stop_acking_after, double stall_s,
                 std::optional<uint64_t> stall_after_bytes, std::optional<double> stall_after_s,
                 double noise, uint64_t noise_seed, uint64_t burst, double burst_every_s) {
                // The faults are checked before the wrapper exists. When several arguments are
                // wrong, the first check reached decides the error: those here, then type, rate
                // and firmware in the constructor.
                SimFaults f;
                // A negative value does not get this far: pybind11 refuses it for the unsigned
                // parameter with TypeError.
                if (late_ack_ms > kMaxLateAckMs) {
                  throw py::value_error("late_ack_ms must be 0 to 60000");
                }
                f.late_ack_ms = late_ack_ms;
                f.hang_up = Point(hang_up_after_bytes, hang_up_after_s, "hang_up_after_s");
                f.silence = Point(silent_after_bytes, silent_after_s, "silent_after_s");
                // The parameter is an int rather than a byte so that -1 or 300 reaches this check
                // and gets a ValueError that names the range; the cast below then loses nothing.
                if (stop_acking) {
                  if (*stop_acking < 0 || *stop_acking > kMaxAddress) {
                    throw py::value_error("stop_acking must be a 7-bit address, 0x00 to 0x7F");
                  }
                  f.stop_acking = static_cast<uint8_t>(*stop_acking);
                }
                f.stop_acking_after = stop_acking_after;
                f.stall = Seconds(stall_s, "stall_s");
                f.stall_at = Point(stall_after_bytes, stall_after_s, "stall_after_s");
                // Same form as the rate's check: zero apart, NaN refused.
                if (!(noise == 0 || (noise >= kMinRate && noise <= kMaxNoise))) {
                  throw py::value_error(
                      "noise must be 0 (none) or 0.01 to 100000 bytes per second");
                }
                f.noise = noise;
                f.noise_seed = noise_seed;
                f.burst = burst;
                f.burst_every = Seconds(burst_every_s, "burst_every_s");
                // Checked after the rounding, as 0.0004 s is above zero but becomes 0 ms, which
                // would leave no time between bursts. With burst 0 the interval is not used and
                // may be zero.
                if (burst > 0 && f.burst_every.count() == 0) {
                  throw py::value_error("burst_every_s must be at least 0.001 seconds");
                }
                // The unique_ptr passes to pybind11, whose Python object owns the wrapper from
                // then on.
                return std::make_unique<Simulator>(type, firmware, rate, seed, traffic, pace,
                                                   devices, f);
              }),
          py::arg("type") = 2, py::arg("firmware") = "2.3", py::arg("rate") = 100.0,
          py::arg("seed") = 1, py::arg("traffic") = true, py::arg("pace") = false,
          py::arg("devices") = py::none(), py::kw_only(), py::arg("late_ack_ms") = 0,
          py::arg("hang_up_after_bytes") = py::none(), py::arg("hang_up_after_s") = py::none(),
          py::arg("silent_after_bytes") = py::none(), py::arg("silent_after_s") = py::none(),
          py::arg("stop_acking") = py::none(), py::arg("stop_acking_after") = 0,
          py::arg("stall_s") = 0.0, py::arg("stall_after_bytes") = py::none(),
          py::arg("stall_after_s") = py::none(), py::arg("noise") = 0.0, py::arg("noise_seed") = 1,
          py::arg("burst") = 0, py::arg("burst_every_s") = 1.0,
          "__init__(self, /, type=2, firmware='2.3', rate=100.0, seed=1, traffic=True, "
          "pace=False, devices=None, *, late_ack_ms=0, hang_up_after_bytes=None, "
          "hang_up_after_s=None, silent_after_bytes=None, silent_after_s=None, stop_acking=None, "
          "stop_acking_after=0, stall_s=0.0, stall_after_bytes=None, stall_after_s=None, "
          "noise=0.0, noise_seed=1, burst=0, burst_every_s=1.0)\n--\n\n"
          "A simulated adapter on a new pseudo-terminal (see the class).")
      .def_property_readonly("path", &Simulator::path, "the device path to open")
      .def_property_readonly("type", &Simulator::type)
      .def_property_readonly("closed", &Simulator::closed)
      .def_property_readonly(
          "pumped", [](Simulator& s) { return s.sim().Pumped(); },
          "generated messages sent since monitoring last started")
      .def_property_readonly(
          "bytes_sent", [](Simulator& s) { return s.sim().BytesSent(); },
          "the bytes the adapter has sent since it started")
      .def_property_readonly(
          "hung_up", [](Simulator& s) { return s.sim().HungUp(); },
          "the adapter has gone away (hang_up_after_...)")
      .def_property_readonly(
          "silent", [](Simulator& s) { return s.sim().Silent(); },
          "the adapter has fallen silent (silent_after_...)")
      .def_property_readonly(
          "eeprom", [](Simulator& s) { return s.Eeprom(kEepromAddress); },
          "the memory of the EEPROM at 0x50 (bytes), None when there is none")
      .def_property(
          "trigger_input", [](Simulator& s) { return s.sim().TriggerInput(); },
          [](Simulator& s, bool high) { s.sim().SetTriggerInput(high); },
          "the level something outside drives onto the adapter's trigger input")
      .def("run_master_script", &Simulator::RunMasterScript, py::arg("script"),
           "run_master_script(self, /, script)\n--\n\n"
           "Another master on the bus runs the script's transfers, one a line: r4@0x50, "
           "w2@0x50 0x10 0x20, w1@0x50 0x00 r4, sleep 100, rate 400000, trigger high|low")
      .def_property_readonly("master_script_finished",
                             [](Simulator& s) { return s.sim().MasterScriptFinished(); })
      .def("close", &Simulator::Close,
           "close(self, /)\n--\n\nStops the adapter; its path goes away.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](Simulator& s, py::args) {
             s.Close();
             // False lets an exception raised inside the with block go on to the script; a true
             // value would swallow it.
             return false;
           })
      .def("__repr__", [](const Simulator& s) {
        // Uses what the wrapper keeps itself, so it also works on a closed simulator.
        return "<quenlo.Simulator type " + std::to_string(s.type()) + " " +
               (s.closed() ? std::string("closed") : s.path()) + ">";
      });
}

}  // namespace quenlo::python
