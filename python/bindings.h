// The Python module's parts: values between Python and the automation interface, the errors,
// the Control and its events, the simulated adapter.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

#include "quenlo/quenlo.h"

namespace quenlo::python {

namespace py = pybind11;

// quenlo.Error, made when the module is.
void DefineError(py::module_& m);
// Raises the Python form of an error of the host API: quenlo.Error (an OSError) for a port
// that would not open (filename: what was opened, when known) and for the control's other
// errors; AttributeError, TypeError, OverflowError or ValueError for a call by name that the
// interface refused.
[[noreturn]] void RaiseError(const Error& e, const std::string& filename = {});
// quenlo.Error with an errno of its own, for failures of this module (a connection that never
// came up, a pseudo-terminal that could not be made).
[[noreturn]] void RaiseSystemError(int code, const std::string& text,
                                   const std::string& filename = {});
// quenlo.NackError (a quenlo.Error): the device at addr7 did not acknowledge byte index of
// the message (0 its address byte, as Message.raw and Message.acks count).
[[noreturn]] void RaiseNackError(int addr7, int index, const std::string& text,
                                 const std::string& filename);
// quenlo.TimeoutError, both a quenlo.Error and Python's TimeoutError (errno ETIMEDOUT).
[[noreturn]] void RaiseTimeoutError(const std::string& text, const std::string& filename);

// Python values and the host API's: None, bool, int, float, str, bytes (and bytearray,
// memoryview), lists and tuples of them, datetime (by its wall time in the local zone).
// TypeError for anything else, ValueError for lists nested more than 32 deep; what names the
// member the value is for.
Value ToValue(py::handle object, const std::string& what);
py::object FromValue(const Value& value);
// A point in time as an aware datetime in the local zone; None for the clock's epoch, which
// stands for no time.
py::object ToDatetime(std::chrono::system_clock::time_point time);
py::object DateToPython(Date date);

void BindMessage(py::module_& m);
// A quenlo.Record: the compact form of a message that on_records gets, a tuple with named
// fields, made without a Message object or datetimes.
py::object MakeRecord(const Message& message);
void BindControl(py::module_& m);
void BindSimulator(py::module_& m);

}  // namespace quenlo::python
