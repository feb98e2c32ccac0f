// Values, times and errors between Python and the host API, and the message and loss objects
// the events carry.
#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "bindings.h"
#include "quenlo/date.h"

namespace quenlo::python {

namespace {

// Kept for the life of the process: the interpreter owns them and may be gone before any
// static destructor of ours would run.
PyObject* g_error_type = nullptr;
// These three type pointers are null until DefineError has run. Raising a quenlo error before then
// would call a null type, so DefineError has to come first during module set-up.
PyObject* g_nack_type = nullptr;
PyObject* g_timeout_type = nullptr;
// This and the two below are methods taken from the datetime class itself, so calling one takes
// the datetime, or the timestamp, as its first argument.
PyObject* g_utcoffset = nullptr;
PyObject* g_astimezone = nullptr;
PyObject* g_from_timestamp = nullptr;
PyObject* g_utc = nullptr;

// Sets the Python error first and then throws, because error_already_set picks up whatever error
// is pending at the moment it is constructed.
[[noreturn]] void RaiseBuiltin(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

// What to do about a port that would not open, as the command says it; empty when there is
// nothing to say.
std::string OpenHint(py::handle code, const std::string& filename) {
  // The hint depends on the system's error number alone. An error without one, or with a number
  // not listed here, gets an empty string, which RaiseQuenlo turns into a hint of None and no
  // note.
  if (code.is_none()) return {};
  switch (code.cast<int>()) {
    case ENOENT:
      return "is the adapter plugged in? quenlo ports lists the serial ports there are";
    case EBUSY:
      return "another program holds it open";
    case ENOTTY:
      return "not a serial device";
    case EACCES:
    case EPERM:
      // Only a name that begins with a slash is a path that ls can be given as it stands. For
      // another name, or an empty one, the advice leaves the command out.
      return filename.starts_with("/") ? "check the permissions of the device: ls -l " + filename
                                       : "check the permissions of the device";
    default:
      return {};
  }
}

// Builds the exception instance itself instead of leaving that to Python, so that attributes can
// be put on it before it is raised. The default for type is read from g_error_type at each call,
// not once at start-up, so it sees the type DefineError stored.
[[noreturn]] void RaiseQuenlo(py::object code, const std::string& text, const std::string& filename,
                              uint32_t status, const char* kind, PyObject* type = g_error_type,
                              const std::string& hint = {}) {
  py::object error_type = py::reinterpret_borrow<py::object>(type);
  // The number of arguments decides what OSError fills in. One argument leaves errno and strerror
  // as None, two set both, and the third sets filename. An empty filename is therefore not passed
  // on, or str() of the error would show an empty name.
  py::object error = code.is_none()     ? error_type(text)
                     : filename.empty() ? error_type(code, text)
                                        : error_type(code, text, filename);
  // Set on every instance, None included, so a handler can read code, status, kind and hint
  // without first asking which failure it caught.
  error.attr("code") = code;
  error.attr("status") = py::int_(status);
  error.attr("kind") = py::str(kind);
  // Beside the system's text, which str() keeps: a traceback shows the note under it.
  error.attr("hint") = hint.empty() ? py::object(py::none()) : py::object(py::str(hint));
  if (!hint.empty()) error.attr("add_note")(hint);
  // Python takes its own reference to the instance, so the object caught in Python is this very
  // one with its attributes still on it.
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// Deeper than any value the control takes (an array of numbers is one level), and shallow
// enough that neither this conversion nor the control's copies of the value can exhaust the
// stack, however a list is nested or made to contain itself.
constexpr int kMaxNesting = 32;
// Dates count in days, so a millisecond is 1/86400000 of one. It is a double so that dividing an
// int by it keeps the fraction.
constexpr double kMsPerDay = 86400000.0;
constexpr int kUsPerMs = 1000;

// A datetime as the control's dates are: its wall time in the local zone, by its fields, so
// that every year a datetime can hold converts (a naive datetime is local time already).
Date DateOf(py::handle o) {
  // The caller must have checked that o is a datetime, since the field macros below read the
  // object's memory without a type check. local also keeps the result of astimezone alive while t
  // points into it.
  py::object local = py::reinterpret_borrow<py::object>(o);
  // The methods of datetime itself: a subclass cannot make them return something else.
  if (!py::reinterpret_borrow<py::object>(g_utcoffset)(o).is_none()) {
    // An aware datetime is moved to the local zone, because the control's dates carry no zone.
    // astimezone without an argument picks the zone and offset in force at that moment.
    local = py::reinterpret_borrow<py::object>(g_astimezone)(o);
  }
  PyObject* t = local.ptr();
  CalendarTime when;
  when.year = PyDateTime_GET_YEAR(t);
  when.month = PyDateTime_GET_MONTH(t);
  when.day = PyDateTime_GET_DAY(t);
  when.hour = PyDateTime_DATE_GET_HOUR(t);
  when.minute = PyDateTime_DATE_GET_MINUTE(t);
  when.second = PyDateTime_DATE_GET_SECOND(t);
  const double date = CalendarToDate(when);
  // when carries whole seconds, so the milliseconds are added here. The integer division drops
  // what is below a millisecond: 123456 microseconds become 123, and 123 / 86400000 of a day. The
  // sign matters for dates before day zero, where 06:00 on the day before is -1.25, so a later
  // time of day has to make the number more negative.
  const double fraction = (PyDateTime_DATE_GET_MICROSECOND(t) / kUsPerMs) / kMsPerDay;
  // Before the epoch the time of day still counts forward, away from zero.
  return Date{date >= 0 ? date + fraction : date - fraction};
}

}  // namespace

// Must run before anything else here that raises a quenlo error or converts a datetime, as it
// fills the globals they use. The order inside counts too: NackError and TimeoutError take
// g_error_type as a base, so it has to exist before them.
void DefineError(py::module_& m) {
  g_error_type = PyErr_NewExceptionWithDoc(
      "quenlo.Error",
      "A failure of the adapter or of the control.\n\n"
      "An OSError: for a port that would not open, errno (and code) is the system's error\n"
      "number and strerror the control's text, filename what was opened. code is the\n"
      "control's error number otherwise, status the automation status code\n"
      "(0x800A0000 | code for the control's own errors), kind 'system' or 'other'.",
      PyExc_OSError, nullptr);
  if (g_error_type == nullptr) throw py::error_already_set();
  // The module gets a reference of its own, and the one from the creation stays with the global.
  // The type thus outlives a script that deletes the name from the module.
  m.add_object("Error", py::reinterpret_borrow<py::object>(g_error_type));
  g_nack_type = PyErr_NewExceptionWithDoc(
      "quenlo.NackError",
      "A device did not acknowledge a byte of a transfer (a quenlo.Error).\n\n"
      "index is the byte's place in the message, as Message.raw and Message.acks count it:\n"
      "0 the address byte (nobody answered the address), i + 1 the write's data[i]; addr7\n"
      "the device's 7-bit address. errno is ENXIO for the address, EREMOTEIO for data.",
      g_error_type, nullptr);
  if (g_nack_type == nullptr) throw py::error_already_set();
  m.add_object("NackError", py::reinterpret_borrow<py::object>(g_nack_type));
  // With both bases, one raised object is caught by "except quenlo.Error" and by "except
  // TimeoutError" alike.
  const py::tuple timeout_bases =
      py::make_tuple(py::reinterpret_borrow<py::object>(g_error_type),
                     py::module_::import("builtins").attr("TimeoutError"));
  g_timeout_type = PyErr_NewExceptionWithDoc(
      "quenlo.TimeoutError",
      "The adapter did not answer or report in time: both a quenlo.Error and Python's\n"
      "TimeoutError, errno ETIMEDOUT.",
      g_error_type == nullptr ? nullptr : timeout_bases.ptr(), nullptr);
  if (g_timeout_type == nullptr) throw py::error_already_set();
  m.add_object("TimeoutError", py::reinterpret_borrow<py::object>(g_timeout_type));

  py::module_ datetime = py::module_::import("datetime");
  // Fills the PyDateTimeAPI pointer that the datetime macros use. That pointer is static to each
  // source file, so an import done elsewhere would not serve PyDateTime_Check in ToValueAt, which
  // reads through it.
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  // release() gives up the wrapper's ownership without dropping the reference, so the global holds
  // it from here on.
  g_utcoffset = py::object(datetime.attr("datetime").attr("utcoffset")).release().ptr();
  g_astimezone = py::object(datetime.attr("datetime").attr("astimezone")).release().ptr();
  g_from_timestamp = py::object(datetime.attr("datetime").attr("fromtimestamp")).release().ptr();
  g_utc = py::object(datetime.attr("timezone").attr("utc")).release().ptr();

  // Lets bound functions throw the host's Error as it is and still raise the right Python
  // exception. An exception of another type is not caught here; it leaves the lambda again, and
  // pybind11 offers it to the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const Error& e) {
      try {
        RaiseError(e);
      } catch (py::error_already_set& raised) {
        // The translator's contract: the Python error is set, nothing is thrown.
        raised.restore();
      }
    }
  });
}

// Each path ends in a throw, so the cases need no break except Other, which goes on to the call at
// the end. Misuse from Python becomes the builtin exception a Python programmer expects, and those
// carry neither code nor status. The filename is used for system errors only.
void RaiseError(const Error& e, const std::string& filename) {
  switch (e.kind()) {
    case Error::Kind::System: {
      const py::int_ code(e.code());
      // The hint is worked out only on this path. The errors raised through RaiseSystemError pass
      // none, so their hint is None.
      RaiseQuenlo(code, e.what(), filename, e.status(), "system", g_error_type,
                  OpenHint(code, filename));
    }
    case Error::Kind::UnknownName:
    case Error::Kind::ReadOnly:
    case Error::Kind::NotAProperty:
      RaiseBuiltin(PyExc_AttributeError, e.what());
    case Error::Kind::TypeMismatch:
    case Error::Kind::ArgumentCount:
      RaiseBuiltin(PyExc_TypeError, e.what());
    case Error::Kind::Overflow:
      RaiseBuiltin(PyExc_OverflowError, e.what());
    case Error::Kind::InvalidArgument:
      RaiseBuiltin(PyExc_ValueError, e.what());
    case Error::Kind::Other:
      break;
  }
  RaiseQuenlo(py::none(), e.what(), {}, e.status(), "other");
}

// A timeout is sent on to the type that is also Python's TimeoutError, so callers need not treat
// ETIMEDOUT apart. The status is the number in the low bits of the automation code: with Linux's
// ENXIO of 6 it is 0x800A0006.
void RaiseSystemError(int code, const std::string& text, const std::string& filename) {
  if (code == ETIMEDOUT) RaiseTimeoutError(text, filename);
  RaiseQuenlo(py::int_(code), text, filename, 0x800A0000u | static_cast<uint32_t>(code), "system");
}

void RaiseTimeoutError(const std::string& text, const std::string& filename) {
  RaiseQuenlo(py::int_(ETIMEDOUT), text, filename, 0x800A0000u | ETIMEDOUT, "system",
              g_timeout_type);
}

void RaiseNackError(int addr7, int index, const std::string& text, const std::string& filename) {
  // Index 0 is the address byte, so nobody answered at all. From 1 on the device was there and
  // refused a byte: index 3 means the write's data[2].
  const int code = index == 0 ? ENXIO : EREMOTEIO;
  try {
    RaiseQuenlo(py::int_(code), text, filename, 0x800A0000u | static_cast<uint32_t>(code), "system",
                g_nack_type);
  } catch (py::error_already_set& raised) {
    // RaiseQuenlo knows nothing of these two, so the exception is caught on its way out and
    // completed. value() is the instance already raised, and the plain throw passes the same error
    // on with both attributes in place.
    raised.value().attr("index") = index;
    raised.value().attr("addr7") = addr7;
    throw;
  }
}

namespace {

// The exact checks run from the narrow type to the wide one. what names the argument and starts
// each message raised here, also for an item deep in a list; depth counts the lists already
// entered.
Value ToValueAt(py::handle o, const std::string& what, int depth) {
  if (o.is_none()) return Value();
  // Has to come before the int test: Python's bool is a subclass of int, so True would otherwise
  // arrive as the number 1.
  if (PyBool_Check(o.ptr())) return Value(o.ptr() == Py_True);
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    // A number outside 64 bits, such as 2**63, is reported through overflow with no Python error
    // set, so the error has to be raised here.
    if (overflow != 0) RaiseBuiltin(PyExc_OverflowError, what + ": the number is out of range");
    // -1 is both a proper value and the sign of failure; only a pending error tells them apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(static_cast<int64_t>(v));
  }
  if (PyFloat_Check(o.ptr())) return Value(PyFloat_AsDouble(o.ptr()));
  if (PyUnicode_Check(o.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o.ptr(), &size);
    if (text == nullptr) {
      // A lone surrogate: no text the control could be given.
      PyErr_Clear();
      RaiseBuiltin(PyExc_ValueError, what + ": the text has a character that UTF-8 cannot encode");
    }
    // The size is passed along so that text with a NUL character in it is not cut short there.
    return Value(std::string(text, static_cast<size_t>(size)));
  }
  if (PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr())) {
    // Yields one contiguous run of bytes for all three types, even for a memoryview that steps
    // through its buffer, so the copy below can use plain pointers.
    const auto copy = py::reinterpret_steal<py::object>(PyBytes_FromObject(o.ptr()));
    if (!copy) throw py::error_already_set();
    const char* begin = PyBytes_AS_STRING(copy.ptr());
    return Value(Value::Bytes(begin, begin + PyBytes_GET_SIZE(copy.ptr())));
  }
  // A datetime.date without a time does not pass this test and ends in the TypeError at the
  // bottom.
  if (PyDateTime_Check(o.ptr())) return Value(DateOf(o));
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    // The outermost list is at depth 0, so 32 lists inside one another pass and the 33rd raises. A
    // list that contains itself reaches that depth as well, and so ends in an error instead of
    // endless recursion.
    if (depth >= kMaxNesting) {
      RaiseBuiltin(PyExc_ValueError, what + ": lists nested more than " +
                                         std::to_string(kMaxNesting) +
                                         " deep (or a list that contains itself) are not taken");
    }
    Value::List list;
    for (py::handle item : o) list.push_back(ToValueAt(item, what, depth + 1));
    return Value(std::move(list));
  }
  RaiseBuiltin(PyExc_TypeError,
               what + ": the control takes no " + std::string(Py_TYPE(o.ptr())->tp_name) +
                   " (it takes None, bool, int, float, str, bytes, a list or tuple, datetime)");
}

}  // namespace

// Starts the recursion at depth 0.
Value ToValue(py::handle o, const std::string& what) {
  return ToValueAt(o, what, 0);
}

// The way back from ToValue, by the type the value holds. The trip is not exact for every type: a
// tuple or a bytearray went in as a list or bytes and comes back as that, and a datetime keeps
// only its milliseconds.
py::object FromValue(const Value& value) {
  struct Visit {
    py::object operator()(std::monostate) const { return py::none(); }
    py::object operator()(bool v) const { return py::bool_(v); }
    py::object operator()(int64_t v) const { return py::int_(v); }
    py::object operator()(double v) const { return py::float_(v); }
    py::object operator()(const std::string& v) const { return py::str(v); }
    py::object operator()(const Value::Bytes& v) const {
      return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    }
    py::object operator()(const Value::List& v) const {
      py::list out(v.size());
      // Assigns into a list already made at full length, and recurses for lists inside lists.
      for (size_t i = 0; i < v.size(); ++i) out[i] = FromValue(v[i]);
      return out;
    }
    py::object operator()(Date v) const { return DateToPython(v); }
  };
  return std::visit(Visit{}, value.data);
}

py::object ToDatetime(std::chrono::system_clock::time_point time) {
  // A time point of zero stands for "no time" and gives None. This holds for DateToPython too,
  // which goes through here.
  if (time == std::chrono::system_clock::time_point{}) return py::none();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  py::object from_timestamp = py::reinterpret_borrow<py::object>(g_from_timestamp);
  py::object utc = py::reinterpret_borrow<py::object>(g_utc);
  // fromtimestamp with UTC gives an aware datetime, and astimezone then only changes its zone to
  // the local one. 1500 ms become 1.5, half past the first second of the epoch.
  return from_timestamp(static_cast<double>(ms) / 1000.0, utc).attr("astimezone")();
}

py::object DateToPython(Date date) {
  return ToDatetime(DateToTime(date));
}

namespace {

// The fields of quenlo.Record, in their order.
PyStructSequence_Field kRecordFields[] = {
    {"address", "the address byte, read/write bit included; -1 for a message of no bytes"},
    {"addr7", "the 7-bit address; -1 for a message of no bytes"},
    {"rw", "'R' or 'W'"},
    {"data", "the bytes after the address byte"},
    {"ts", "the start as Unix seconds, to the millisecond"},
    {"end_ts", "the end as Unix seconds; None for an overrun, whose end is unknown"},
    {"repeated_start", "the message began with a repeated start"},
    {"stop", "the message ended with a stop condition"},
    {"transmitted", "the adapter sent it itself, as bus master"},
    {"overrun", "the adapter lost data during it"},
    {"address_acked", "what the bus saw at the address byte; None unless AckDetect is on"},
    {"data_acked", "what the bus saw per byte of data, a tuple; None unless AckDetect is on"},
    {nullptr, nullptr},
};

// The count leaves out the closing null entry: 13 entries make 12 fields. MakeRecord fills them by
// number, so adding or moving a field in the table means changing the indexes there as well.
PyStructSequence_Desc kRecordDesc = {
    "quenlo.Record",
    "A bus message in the compact form on_records gets: a tuple with named fields (address, "
    "addr7, rw, data, ts, end_ts, repeated_start, stop, transmitted, overrun, address_acked, "
    "data_acked), the times as Unix seconds.",
    kRecordFields,
    static_cast<int>(std::size(kRecordFields) - 1),
};

// Set by BindMessage together with the two strings below, so MakeRecord must not be called before
// it.
PyTypeObject* g_record_type = nullptr;
PyObject* g_read = nullptr;
PyObject* g_write = nullptr;

// For C API calls that return a new reference or null: a null becomes a C++ exception for the
// error already pending, and ownership passes through to the caller.
PyObject* Checked(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return made;
}

PyObject* UnixSeconds(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return Checked(PyFloat_FromDouble(static_cast<double>(ms) / 1000.0));
}

// The SET_ITEM macros take over the reference they are given. A shared object such as None or True
// must therefore be counted up first, or each record destroyed would take away a reference it
// never had.
PyObject* NewReference(PyObject* o) {
  Py_INCREF(o);
  return o;
}

PyObject* Bool(bool v) {
  return NewReference(v ? Py_True : Py_False);
}

}  // namespace

// Written against the C API with a prepared tuple type. record owns the tuple from the start, so
// when a Checked further down throws, the tuple is released with the slots filled so far.
py::object MakeRecord(const Message& msg) {
  py::object record =
      py::reinterpret_steal<py::object>(Checked(PyStructSequence_New(g_record_type)));
  PyObject* r = record.ptr();
  // The first byte is the address byte, which data leaves out. With no bytes there is nothing to
  // skip, and taking 1 from a size of 0 would wrap round to a huge length.
  const size_t skip = msg.bytes.empty() ? 0 : 1;
  PyStructSequence_SET_ITEM(r, 0, Checked(PyLong_FromLong(msg.address)));
  PyStructSequence_SET_ITEM(r, 1, Checked(PyLong_FromLong(msg.addr7)));
  PyStructSequence_SET_ITEM(r, 2, NewReference(msg.rw == 'R' ? g_read : g_write));
  PyStructSequence_SET_ITEM(
      r, 3,
      Checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(msg.bytes.data()) + skip,
                                        static_cast<Py_ssize_t>(msg.bytes.size() - skip))));
  PyStructSequence_SET_ITEM(r, 4, UnixSeconds(msg.start));
  PyStructSequence_SET_ITEM(r, 5, msg.overrun ? NewReference(Py_None) : UnixSeconds(msg.end));
  PyStructSequence_SET_ITEM(r, 6, Bool(msg.repeated_start));
  PyStructSequence_SET_ITEM(r, 7, Bool(msg.stop));
  PyStructSequence_SET_ITEM(r, 8, Bool(msg.transmitted));
  PyStructSequence_SET_ITEM(r, 9, Bool(msg.overrun));
  const std::optional<bool> address_acked = msg.bus_acked(0);
  PyStructSequence_SET_ITEM(r, 10, address_acked ? Bool(*address_acked) : NewReference(Py_None));
  // As Message.data_acked: None without acknowledge detection, () for a message of no bytes.
  PyObject* data_acked = Py_None;
  if (!msg.acks.empty() || msg.bytes.empty()) {
    // For bytes A0 10 20 with three acks, skip is 1 and n is 2, and the loop asks bus_acked for
    // bytes 1 and 2. The min keeps the subtraction from wrapping when there are fewer acks than
    // bytes to skip.
    const size_t n = msg.acks.size() - std::min(skip, msg.acks.size());
    data_acked = Checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(data_acked, static_cast<Py_ssize_t>(i),
                       Bool(msg.bus_acked(i + skip).value_or(false)));
    }
  } else {
    // The slot takes over a reference in both branches: the tuple brings its own, None needs one
    // made for it.
    Py_INCREF(data_acked);
  }
  PyStructSequence_SET_ITEM(r, 11, data_acked);
  return record;
}

void BindMessage(py::module_& m) {
  g_record_type = PyStructSequence_NewType(&kRecordDesc);
  if (g_record_type == nullptr) throw py::error_already_set();
  m.add_object("Record",
               py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(g_record_type)));
  // Made once and shared, so that a record takes a reference to a ready string instead of building
  // one for each message.
  g_read = Checked(PyUnicode_InternFromString("R"));
  g_write = Checked(PyUnicode_InternFromString("W"));

  // No constructor is bound, so Python code receives messages and cannot make them. The properties
  // build their Python objects anew on each access.
  py::class_<Message>(m, "Message",
                      "One bus message, from a start or repeated start to its stop, repeated "
                      "start or overrun.\n\n"
                      "data holds the bytes after the address byte; raw all of them, the "
                      "address byte first. address_acked and data_acked say what the bus saw; "
                      "acks is the control's own Acks, per byte of raw.")
      .def_readonly("address", &Message::address,
                    "the address byte, read/write bit included; -1 for a message of no bytes")
      .def_readonly("addr7", &Message::addr7, "the 7-bit address; -1 for a message of no bytes")
      .def_property_readonly(
          "rw", [](const Message& msg) { return std::string(1, msg.rw); }, "'R' or 'W'")
      .def_property_readonly(
          "data",
          [](const Message& msg) {
            const size_t skip = msg.bytes.empty() ? 0 : 1;
            return py::bytes(reinterpret_cast<const char*>(msg.bytes.data()) + skip,
                             msg.bytes.size() - skip);
          },
          "the bytes after the address byte")
      .def_property_readonly(
          "raw",
          [](const Message& msg) {
            return py::bytes(reinterpret_cast<const char*>(msg.bytes.data()), msg.bytes.size());
          },
          "every byte of the message, the address byte first")
      .def_property_readonly(
          "acks",
          [](const Message& msg) -> py::object {
            // Without acknowledge detection the control reports none for a message with bytes.
            if (msg.acks.empty() && !msg.bytes.empty()) return py::none();
            // The control's values go out unchanged here, the inverted last entry of a read
            // included; address_acked and data_acked ask bus_acked instead.
            py::list out(msg.acks.size());
            for (size_t i = 0; i < msg.acks.size(); ++i) out[i] = py::bool_(msg.acks[i]);
            return out;
          },
          "the control's Acks: per byte of raw, True when acknowledged, except a read's last "
          "entry, which the control inverts (True for the master's usual not-acknowledge); None "
          "unless AckDetect is on")
      .def_property_readonly(
          "address_acked",
          [](const Message& msg) -> py::object {
            const std::optional<bool> acked = msg.bus_acked(0);
            if (!acked) return py::none();
            return py::bool_(*acked);
          },
          "what the bus saw at the address byte: True when a device acknowledged it; None "
          "unless AckDetect is on, or for a message of no bytes")
      .def_property_readonly(
          "data_acked",
          [](const Message& msg) -> py::object {
            if (msg.acks.empty() && !msg.bytes.empty()) return py::none();
            const size_t skip = msg.bytes.empty() ? 0 : 1;
            // Sized and filled by the same rule as data_acked in MakeRecord, but as a list. A
            // change to one belongs in the other too.
            py::list out(msg.acks.size() - std::min(skip, msg.acks.size()));
            for (size_t i = skip; i < msg.acks.size(); ++i) {
              out[i - skip] = py::bool_(msg.bus_acked(i).value_or(false));
            }
            return out;
          },
          "what the bus saw, per byte of data: True when its receiver pulled SDA low (the "
          "device on a write, the master on a read, so a read normally ends with False, the "
          "master's not-acknowledge); None unless AckDetect is on")
      .def_property_readonly(
          "start", [](const Message& msg) { return ToDatetime(msg.start); },
          "the time of the start condition (aware datetime, local zone)")
      .def_property_readonly(
          "end",
          [](const Message& msg) {
            // Both branches must have one type for the conditional to compile, hence the explicit
            // py::object around None.
            return msg.overrun ? py::object(py::none()) : ToDatetime(msg.end);
          },
          "the time the message ended; None for an overrun, whose end is unknown")
      .def_readonly("start_date", &Message::start_date,
                    "the start as an automation date (days since 1899-12-30, local time)")
      .def_readonly("end_date", &Message::end_date,
                    "the end as an automation date; 0 for an overrun")
      .def_readonly("repeated_start", &Message::repeated_start)
      .def_readonly("stop", &Message::stop, "the message ended with a stop condition")
      .def_readonly("transmitted", &Message::transmitted,
                    "the adapter sent it itself, as bus master")
      .def_readonly("overrun", &Message::overrun, "the adapter lost data during it")
      .def("__repr__", [](const Message& msg) {
        // A write of 10 to 0x50 that ended with a stop reads "<quenlo.Message S 0x50 W 10 P>"; had
        // the device refused the data byte, it would read "10! P".
        std::string text = "<quenlo.Message ";
        text += msg.repeated_start ? "Sr" : "S";
        // As the command prints it: ! after each byte not acknowledged (a read's last entry
        // is the master's acknowledge, as Message.acks holds it).
        const auto refused = [&](size_t i) { return i < msg.acks.size() && !msg.acks[i]; };
        // Handled apart because addr7 is -1 for such a message, which the hex format would print
        // as a row of F digits.
        if (msg.bytes.empty()) {
          text += " (no bytes)";
        } else {
          char head[16];
          std::snprintf(head, sizeof head, " 0x%02X %c", msg.addr7, msg.rw);
          text += head;
          if (refused(0)) text += '!';
          // Starts at 1 since the address byte is already shown, as the 7-bit address and the
          // direction. With no acks at all refused is false throughout, so no mark appears when
          // AckDetect is off.
          for (size_t i = 1; i < msg.bytes.size(); ++i) {
            std::snprintf(head, sizeof head, " %02X", msg.bytes[i]);
            text += head;
            if (refused(i)) text += '!';
          }
        }
        if (msg.stop) text += " P";
        if (msg.transmitted) text += " own";
        if (msg.overrun) text += " OVERRUN";
        return text + ">";
      });

  // total adds bytes, messages and triggers into one number, so it tells that something was lost,
  // not how much of which.
  py::class_<Losses>(m, "Losses", "What the receive path had to drop since the control was made.")
      .def_readonly("received_bytes", &Losses::received_bytes)
      .def_readonly("messages", &Losses::messages)
      .def_readonly("triggers", &Losses::triggers)
      .def_property_readonly(
          "total", [](const Losses& l) { return l.received_bytes + l.messages + l.triggers; })
      .def("__repr__", [](const Losses& l) {
        return "<quenlo.Losses received_bytes=" + std::to_string(l.received_bytes) +
               " messages=" + std::to_string(l.messages) +
               " triggers=" + std::to_string(l.triggers) + ">";
      });
}

}  // namespace quenlo::python
