// quenlo.Control: the control's automation interface as Python attributes, its events as
// Python callables, and its window loop run on the calling thread.
//
// Handlers run inside run() and run_until(), on the thread that made the Control, with the GIL
// held; the loop waits with the GIL released, in slices short enough for Ctrl-C to stop it. A
// handler that raises stops the loop, and run() raises that exception; events that come after
// it in the same turn of the loop are not delivered.
//
// Whatever may wait for the adapter (the loop's work, a property set, a method, open and close:
// an acknowledged command waits up to 5 s) runs with the GIL released, so other Python threads
// run meanwhile, and with the signals Python acts on watched: one that comes makes the control
// give up what it waits for, and its handler (KeyboardInterrupt) runs at once after.
#include <fcntl.h>
#include <poll.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings.h"
#include "member_docs.h"
#include "quenlo/enums.h"
#include "transfer.h"

namespace quenlo::python {

namespace {

// The longest wait between two looks at Python's signals: Ctrl-C stops a run within it.
constexpr int64_t kSliceMs = 100;
constexpr double kDefaultOpenTimeout = 10.0;
constexpr double kForeverSeconds = 1e9;
// A write's bytes, a read's (as the adapter counts them), a read's after a write.
constexpr size_t kMaxWrite = 65535;
constexpr int kMaxRead = 65535;
constexpr int kMaxReadAfter = 255;

const Member* FindExact(const std::string& name) {
  static const std::unordered_map<std::string, const Member*> by_name = [] {
    std::unordered_map<std::string, const Member*> map;
    for (const Member& m : Adapter::Members()) map.emplace(m.name, &m);
    return map;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

std::string Signature(const Member& m) {
  std::string text = m.name + "(";
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (i > 0) text += ", ";
    text += m.params[i];
    if (i >= m.required) text += "=None";
  }
  return text + ") -> " + m.type;
}

std::string TypeName(const py::handle& value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// A time in seconds: an int or a float (or what converts as float() takes it), None for none.
std::optional<double> Seconds(const py::object& value, const char* what) {
  if (value.is_none()) return std::nullopt;
  const auto refuse = [&] {
    throw py::type_error(std::string(what) + " must be a number of seconds (int or float) or " +
                         "None, not " + TypeName(value));
  };
  // float() would read text; a time given as text is a mistake to report.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) refuse();
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    refuse();
  }
  if (std::isnan(seconds) || seconds < 0) {
    throw py::value_error(std::string(what) + " must be a number of seconds, 0 or more");
  }
  // Beyond any run's life (and the clock's range): no limit.
  if (seconds > kForeverSeconds) return std::nullopt;
  return seconds;
}

// A whole number (an int, or what has __index__) that fits an int.
int IntArgument(const py::handle& value, const char* what) {
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be an int, not " + TypeName(value));
  }
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    PyErr_SetString(
        PyExc_OverflowError,
        (std::string(what) + " is out of range: " + py::repr(index).cast<std::string>()).c_str());
    throw py::error_already_set();
  }
  return static_cast<int>(v);
}

// A 7-bit address, 0 to 0x7F: an address byte (0x80 to 0xFF, read/write bit included) is named
// as such, with the address it holds.
int Addr7Argument(const py::handle& value) {
  const int a = IntArgument(value, "addr7");
  char text[160];
  if (a >= 0x80 && a <= 0xFF) {
    std::snprintf(text, sizeof text,
                  "addr7 is the 7-bit address, 0 to 0x7F: 0x%02X is an address byte with its "
                  "read/write bit; give 0x%02X",
                  a, a >> 1);
    throw py::value_error(text);
  }
  if (a < 0 || a > 0x7F) {
    std::snprintf(text, sizeof text, "addr7 is the 7-bit address, 0 to 0x7F, not %d", a);
    throw py::value_error(text);
  }
  return a;
}

// A whole number from low to high; why: what the limit is for.
int CountArgument(const py::handle& value, const char* what, int low, int high,
                  const std::string& why) {
  const int n = IntArgument(value, what);
  if (n < low || n > high) {
    throw py::value_error(std::string(what) + " must be " + std::to_string(low) + " to " +
                          std::to_string(high) + why + ", not " + std::to_string(n));
  }
  return n;
}

uint8_t ByteArgument(const py::handle& value, const char* what) {
  return static_cast<uint8_t>(CountArgument(value, what, 0, 0xFF, ""));
}

// Bytes to send: bytes, bytearray, memoryview, a list or tuple of numbers 0 to 255; text is
// refused, since its bytes depend on an encoding the caller has to choose.
std::vector<uint8_t> DataArgument(const py::object& data, const char* what) {
  const std::string accepted =
      std::string(what) + " must be bytes, bytearray or a list of numbers 0 to 255, not ";
  if (PyUnicode_Check(data.ptr())) {
    throw py::type_error(accepted + "str: encode text first ('text'.encode() or b'text')");
  }
  const auto copy = py::reinterpret_steal<py::object>(PyBytes_FromObject(data.ptr()));
  if (!copy) {
    // An element of a list says for itself what is wrong with it.
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || PyList_Check(data.ptr()) ||
        PyTuple_Check(data.ptr())) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    throw py::type_error(accepted + TypeName(data));
  }
  const auto* begin = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(copy.ptr()));
  return {begin, begin + PyBytes_GET_SIZE(copy.ptr())};
}

// A tty path as open() takes it: str, bytes or os.PathLike, in the file system's encoding.
std::string DevicePath(const py::handle& path) {
  auto fs = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
  if (!fs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error("device must be a path (str, bytes or os.PathLike) or None, not " +
                         TypeName(path));
  }
  if (PyUnicode_Check(fs.ptr())) {
    fs = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fs.ptr()));
    if (!fs) throw py::error_already_set();
  }
  const std::string text(PyBytes_AS_STRING(fs.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(fs.ptr())));
  // The system would take the path only up to the null byte: another device.
  if (text.find('\0') != std::string::npos) {
    throw py::value_error("device: the path has a null byte");
  }
  return text;
}

// The thread that handles Python's signals: the only one where a signal's handler can run, so
// the only one whose calls are worth interrupting.
bool OnMainThread() {
  static const unsigned long main_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_ident;
}

// While armed, a signal that Python's handler of it would act on interrupts the adapter.
// Python's own C handler writes the number of every signal it catches to its wakeup fd: for the
// time of a call this is a pipe of ours, watched by a thread that passes each byte on to the fd
// that was set before (asyncio's, say) and interrupts the adapter for SIGINT and SIGTERM. The
// thread never touches Python.
class SignalInterrupt {
 public:
  explicit SignalInterrupt(Adapter& adapter) : adapter_(adapter) {}
  ~SignalInterrupt() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {pipe_[0], pipe_[1], stop_fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  SignalInterrupt(const SignalInterrupt&) = delete;
  SignalInterrupt& operator=(const SignalInterrupt&) = delete;

  // With the GIL, on the main thread. False when signals cannot be watched (no descriptors).
  // A call made by a handler inside a watched call is watched by the outer one's arming.
  bool Arm() {
    if (depth_ > 0) {
      ++depth_;
      return true;
    }
    if (!Start()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A signal of an earlier call still in the pipe is not this call's.
    Pass(false);
    previous_ = SetWakeupFd(pipe_[1]);
    armed_ = true;
    interrupted_ = false;
    depth_ = 1;
    return true;
  }
  // With the GIL, on the main thread; whether a signal interrupted the adapter meanwhile. Once
  // the outermost call disarms, the adapter is no longer interrupted.
  bool Disarm() {
    int previous;
    bool interrupted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupted = interrupted_;
      if (--depth_ > 0) return interrupted;
      previous = previous_;
      armed_ = false;
    }
    SetWakeupFd(previous);
    if (interrupted) adapter_.ClearInterrupt();
    return interrupted;
  }

 private:
  // signal.set_wakeup_fd: the fd set before.
  static int SetWakeupFd(int fd) {
    // Kept to the end of the process: nothing may release it once the interpreter is gone.
    static const py::handle set =
        py::object(py::module_::import("signal").attr("set_wakeup_fd")).release();
    return set(fd, py::arg("warn_on_full_buffer") = false).cast<int>();
  }

  bool Start() {
    if (thread_.joinable()) return true;
    if (pipe_[0] < 0 && pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (stop_fd_ < 0) stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return false;
    try {
      thread_ = std::thread([this] { Watch(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Watch() {
    for (;;) {
      pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      Pass(armed_);
    }
  }

  // With mutex_: what the pipe holds goes on to the fd set before ours; SIGINT and SIGTERM
  // interrupt the adapter when asked to.
  void Pass(bool interrupt) {
    uint8_t numbers[64];
    ssize_t n;
    while ((n = read(pipe_[0], numbers, sizeof numbers)) > 0) {
      if (previous_ >= 0) {
        [[maybe_unused]] const ssize_t w = write(previous_, numbers, static_cast<size_t>(n));
      }
      for (ssize_t i = 0; interrupt && i < n; ++i) {
        if (numbers[i] == SIGINT || numbers[i] == SIGTERM) {
          adapter_.Interrupt();
          interrupted_ = true;
        }
      }
    }
  }

  Adapter& adapter_;
  int pipe_[2] = {-1, -1};
  int stop_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  int previous_ = -1;
  int depth_ = 0;  // the GIL's holder only
  bool armed_ = false;
  bool interrupted_ = false;
};

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> DeadlineIn(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

class Control final : public Events {
 public:
  Control() : owner_(std::this_thread::get_id()) { adapter_.SetEvents(this); }
  ~Control() override {
    // Before the adapter goes: the watch may interrupt it until it has stopped.
    signal_interrupt_.reset();
    adapter_.SetEvents(nullptr);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // ---- Events.
  void OnMessage(const Message& message) override {
    if (watch_) watch_->OnMessage(message, adapter_.IsMasterIdle());
    // Without the GIL: the batch goes to on_messages once the loop's turn is done.
    if (batching_) batch_.push_back(message);
    if (message_handler_) Deliver(on_message, [&](py::object& h) { h(message); });
  }
  void OnTrigger(std::chrono::system_clock::time_point time, bool rising) override {
    Deliver(on_trigger, [&](py::object& h) { h(ToDatetime(time), rising); });
  }
  void OnSlave(int slave, int address, bool request) override {
    Deliver(on_slave, [&](py::object& h) { h(slave, address, request); });
  }
  void OnStatus(int status) override {
    Deliver(on_status, [&](py::object& h) { h(status); });
  }
  void OnConnection(bool connected) override {
    Deliver(on_connection, [&](py::object& h) { h(connected); });
  }
  void OnLineStatus(int status) override {
    Deliver(on_line_status, [&](py::object& h) { h(status); });
  }
  void OnDataLost(const Losses& totals) override {
    Deliver(on_data_lost, [&](py::object& h) { h(totals); });
  }
  void OnDeviceLost() override {
    device_lost_ = true;
    Deliver(on_device_lost, [&](py::object& h) { h(); });
  }

  // ---- The loop.
  // Runs until done() holds (true) or seconds pass (false); forever without either.
  bool Loop(std::optional<double> seconds, const std::function<bool()>& done) {
    return LoopUntil(DeadlineIn(seconds), done);
  }
  // The same to a point in time (none: forever).
  bool LoopUntil(std::optional<Clock::time_point> deadline, const std::function<bool()>& done) {
    return Pump({this}, deadline, done);
  }

  // Runs the loops of several controls on this thread until done() holds (true) or the
  // deadline passes (false; none: forever): one wait for all of them, and each control handled
  // when it has work, its handlers run as its own loop runs them.
  static bool Pump(const std::vector<Control*>& controls, std::optional<Clock::time_point> deadline,
                   const std::function<bool()>& done) {
    for (size_t i = 0; i < controls.size(); ++i) {
      controls[i]->CheckThread();
      if (controls[i]->running_) {
        throw py::value_error("run() and run_until() cannot be called from inside a handler");
      }
      for (size_t j = 0; j < i; ++j) {
        if (controls[j] == controls[i]) throw py::value_error("a control is given twice");
      }
    }
    struct Running {
      const std::vector<Control*>& controls;
      explicit Running(const std::vector<Control*>& c) : controls(c) {
        for (Control* each : controls) each->running_ = true;
      }
      ~Running() {
        for (Control* each : controls) each->running_ = false;
      }
    } running{controls};
    std::vector<pollfd> fds(controls.size());
    for (;;) {
      for (Control* c : controls) c->RaisePending();
      if (done && done()) return true;
      int64_t wait = kSliceMs;
      if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const int64_t left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait = std::min(wait, left_ms);
      }
      for (size_t i = 0; i < controls.size(); ++i) {
        const Adapter& a = controls[i]->adapter_;
        fds[i] = pollfd{a.Fd(), POLLIN, 0};
        if (const std::optional<int64_t> due = a.NextDueMs()) wait = std::min(wait, *due);
      }
      int ready = 0;
      {
        py::gil_scoped_release released;
        ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      for (size_t i = 0; i < controls.size(); ++i) {
        Control& c = *controls[i];
        // A control with nothing to read and no timer due has nothing to do; after a wait
        // that timed out, each looks anyway.
        const std::optional<int64_t> due = c.adapter_.NextDueMs();
        if (ready > 0 && fds[i].revents == 0 && !(due && *due <= 0)) continue;
        // Handlers take the GIL back for themselves.
        c.Blocking([&] { c.adapter_.Dispatch(); });
        c.FlushBatch();
        c.RaisePending();
      }
    }
  }

  // Handles what is there now without waiting, as one turn of the loop; how many pieces of
  // work it handled.
  size_t DispatchNow() {
    CheckThread();
    if (running_) throw py::value_error("dispatch() cannot be called from inside a handler");
    running_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{running_};
    size_t handled = 0;
    Blocking([&] { handled = adapter_.Dispatch(); });
    FlushBatch();
    RaisePending();
    return handled;
  }

  // The messages on_messages and on_records have not had yet, as one list each.
  void FlushBatch() {
    if (batch_.empty()) return;
    std::vector<Message> batch;
    batch.swap(batch_);
    if (pending_) return;
    // Their own references: a handler may replace the other.
    py::object records = on_records;
    py::object messages = on_messages;
    try {
      if (!records.is_none()) {
        py::list list(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) list[i] = MakeRecord(batch[i]);
        records(list);
      }
      if (!messages.is_none()) {
        py::list list(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) list[i] = py::cast(std::move(batch[i]));
        messages(list);
      }
    } catch (...) {
      pending_ = std::current_exception();
    }
  }

  // With the GIL, whenever a handler changes: what OnMessage may look at without it.
  void HandlersChanged() {
    message_handler_ = !on_message.is_none();
    batching_ = !on_messages.is_none() || !on_records.is_none();
  }

  // ---- Opening and closing.
  void Open(std::optional<double> timeout) {
    if (!adapter_.IsOpen()) {
      Blocking([&] { adapter_.Open(); });
    }
    const double limit = timeout.value_or(kDefaultOpenTimeout);
    Loop(limit, [&] { return adapter_.IsConnected() || !adapter_.IsOpen(); });
    if (adapter_.IsConnected()) return;
    const bool gave_up = !adapter_.IsOpen();
    adapter_.Close();
    const std::string where = Where();
    RaiseSystemError(ETIMEDOUT,
                     gave_up ? "no adapter answered on " + where +
                                   ": check that it is plugged in and powered, and that this "
                                   "is its port"
                             : "the adapter on " + where + " did not finish connecting within " +
                                   py::str(py::float_(limit)).cast<std::string>() +
                                   " s: check that it is plugged in and powered",
                     where);
  }

  void Close() {
    Blocking([&] { adapter_.Close(); });
  }

  // ---- Transfers run to their report.
  // Runs one transfer and returns what it read (None for a write). The loop runs meanwhile, so
  // handlers see the transfer's messages as they see any other.
  py::object Transfer(const char* what, TransferRequest request, std::optional<double> timeout) {
    CheckThread();
    if (running_) {
      throw py::value_error(std::string(what) +
                            "() runs the control's loop until the transfer is done, and cannot "
                            "be called from inside a handler: queue the transfer there with "
                            "Transmit or Request, whose report arrives as a message");
    }
    if (!adapter_.IsOpen()) {
      RaiseSystemError(
          ENOTCONN, std::string(what) + "() needs an open connection: call open() first", Where());
    }
    const std::string text = Describe(request);
    // Without a timeout: the connection and earlier transfers get what open() gives, the
    // transfer itself what the command gives a message (5 s and twice its time on the bus).
    double limit = timeout.value_or(kDefaultOpenTimeout);
    std::optional<Clock::time_point> deadline = DeadlineIn(limit);
    if (!adapter_.IsConnected()) {
      LoopUntil(deadline, [&] { return adapter_.IsConnected() || !adapter_.IsOpen(); });
      if (!adapter_.IsOpen()) {
        RaiseSystemError(ENOTCONN, text + ": the connection closed before it was done", Where());
      }
      if (!adapter_.IsConnected()) TimedOut(text, "the adapter did not finish connecting", limit);
    }
    const int type = adapter_.DeviceType();
    if (!enums::CanBeMaster(type)) {
      RaiseSystemError(EOPNOTSUPP,
                       text + ": the adapter on " + Where() + " is device type " +
                           std::to_string(type) +
                           ", which cannot be bus master: transfers need device type 2, 4 or 6",
                       Where());
    }
    // Nothing else tells an address nobody answered from one that was.
    if (!adapter_.AckDetect()) Blocking([&] { adapter_.SetAckDetect(true); });
    if (!LoopUntil(deadline, [&] { return adapter_.IsMasterIdle() || !adapter_.IsOpen(); })) {
      TimedOut(text, "the transfers queued before it were not done", limit);
    }
    device_lost_ = false;
    watch_.emplace(std::move(request));
    struct Forget {
      std::optional<TransferWatch>& watch;
      ~Forget() { watch.reset(); }
    } forget{watch_};
    const TransferRequest& r = watch_->request();
    bool queued = false;
    Blocking([&] {
      if (!adapter_.IsOpen()) return;
      queued = r.read ? (r.read_length > kMaxPlainRead ? adapter_.ReadLong(r.addr7, r.read_length)
                                                       : adapter_.Read(r.addr7, r.read_length))
                      : adapter_.Write(r.addr7, r.data, r.read_length);
    });
    if (!queued) {
      RaiseSystemError(EIO,
                       text + ": the control refused it (device type " + std::to_string(type) + ")",
                       Where());
    }
    if (!timeout) {
      limit = ReportLimit(r);
      deadline = DeadlineIn(limit);
    }
    LoopUntil(deadline, [&] { return watch_->done() || !adapter_.IsOpen() || device_lost_; });
    switch (watch_->outcome()) {
      case TransferWatch::Outcome::Pending:
        break;
      case TransferWatch::Outcome::Done:
        if (!r.read && r.read_length == 0) return py::none();
        return py::bytes(reinterpret_cast<const char*>(watch_->read_bytes().data()),
                         watch_->read_bytes().size());
      case TransferWatch::Outcome::AddressRefused:
        RaiseNackError(r.addr7, 0,
                       "no device acknowledged address " + Hex(r.addr7) + " (" + text +
                           "): check the address and the device's wiring",
                       Where());
      case TransferWatch::Outcome::DataRefused: {
        const size_t i = watch_->refused_index();
        RaiseNackError(r.addr7, static_cast<int>(i + 1),
                       "the device at " + Hex(r.addr7) + " did not acknowledge data[" +
                           std::to_string(i) + "] = " + Hex(r.data[i]) + " (" + text + ")",
                       Where());
      }
      case TransferWatch::Outcome::NeverMatched:
        RaiseSystemError(EIO,
                         text +
                             ": the adapter's reports never held what was written, in the "
                             "control's ten sends",
                         Where());
      case TransferWatch::Outcome::Overrun:
        RaiseSystemError(EIO, text + ": the adapter lost data during the read (an overrun)",
                         Where());
    }
    if (device_lost_) RaiseSystemError(ENODEV, text + ": the device went away", Where());
    if (!adapter_.IsOpen()) {
      RaiseSystemError(ENOTCONN, text + ": the connection closed before it was done", Where());
    }
    TimedOut(text, "no report of it came", limit);
  }

  // ---- Members by name.
  py::object Get(const std::string& name) {
    Value v;
    // Getters never wait for the adapter: the GIL stays.
    Blocking([&] { v = adapter_.Get(name); }, false);
    return FromValue(v);
  }

  void Set(const std::string& name, const py::handle& value) {
    const Value v = ToValue(value, name);
    Blocking([&] { adapter_.Set(name, v); });
    const Member* m = Adapter::FindMember(name);
    if (m != nullptr && m->name == "ComPort" && !adapter_.IsOpen()) {
      device_.reset();
      port_.reset();
    }
    if (m != nullptr) WarnIfReplaced(*m, value);
  }

  // The control keeps its own rule for a value it cannot take (a speed it does not know is
  // 115200, a trigger its adapter cannot drive is Off): Python says so. Only numbers are
  // compared; text converts as automation converts it, and a number given as a float is
  // rounded as automation rounds it.
  void WarnIfReplaced(const Member& m, const py::handle& given) {
    if (!PyLong_Check(given.ptr()) && !PyFloat_Check(given.ptr())) return;
    const py::object got = Get(m.name);
    if (got.equal(given)) return;
    if (PyBool_Check(got.ptr()) && PyObject_IsTrue(given.ptr()) == (got.ptr() == Py_True)) return;
    if (PyFloat_Check(given.ptr()) && PyLong_Check(got.ptr()) &&
        std::abs(given.cast<double>() - got.cast<double>()) <= 0.5) {
      return;
    }
    std::string text = m.name + " = " + py::repr(given).cast<std::string>() +
                       " was not kept: it reads " + py::repr(got).cast<std::string>();
    text += TakesText(m);
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
  }

  // What an enumerated property takes, for its warning.
  std::string TakesText(const Member& m) {
    if (m.type == "BaudRateType") return " (it takes 57600, 115200, 230400, 460800 or 921600)";
    if (m.type == "TxBaudRateType") {
      return " (it takes 50000, 100000, 200000 or 400000, once an adapter that can be bus "
             "master is connected)";
    }
    if (m.name == "ComPort" && adapter_.IsOpen()) return " (it is kept while the port is open)";
    if (m.name == "ComPort") return " (it takes 0 to 255)";
    return {};
  }

  py::object Call(const Member& m, const py::args& args, const py::kwargs& kwargs) {
    std::vector<Value> values;
    for (size_t i = 0; i < args.size(); ++i) {
      CheckNotText(m, i, args[i]);
      values.push_back(ToValue(args[i], m.name));
    }
    for (const auto& [key, item] : kwargs) {
      const std::string param = py::str(key);
      size_t index = m.params.size();
      for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i] == param) index = i;
      }
      if (index == m.params.size()) {
        throw py::type_error(m.name + "() got an unexpected keyword argument '" + param +
                             "'; it takes " + Signature(m));
      }
      if (index < args.size()) {
        throw py::type_error(m.name + "() got multiple values for argument '" + param + "'");
      }
      if (values.size() <= index) values.resize(index + 1);
      CheckNotText(m, index, item);
      values[index] = ToValue(item, m.name);
    }
    Value result;
    Blocking([&] { result = adapter_.Call(m.name, values); });
    return FromValue(result);
  }

  // The control refuses text for bytes with a bare False; in Python that is a TypeError.
  static void CheckNotText(const Member& m, size_t index, const py::handle& value) {
    if (index >= m.params.size() || !PyUnicode_Check(value.ptr())) return;
    const std::string& param = m.params[index];
    if (param != "Data" && param != "MatchData") return;
    throw py::type_error(m.name + ": " + param +
                         " must be bytes, bytearray or a list of numbers 0 to 255, not str: "
                         "encode text first ('text'.encode() or b'text')");
  }

  // The name of the port for messages: the device path, or COMn.
  std::string Where() {
    if (device_) return *device_;
    // A number the control's ComPort cannot hold is still the one Open tries.
    if (port_) return "COM" + std::to_string(*port_);
    Value port;
    try {
      port = adapter_.Get("ComPort");
    } catch (const Error&) {
      return "the port";
    }
    return port.is<int64_t>() ? "COM" + std::to_string(port.as<int64_t>()) : "the port";
  }

  void SetDevice(const py::object& path) {
    CheckThread();
    if (path.is_none()) {
      device_.reset();
      port_.reset();
      const Value port = adapter_.Get("ComPort");
      adapter_.SetPort(static_cast<int>(port.as<int64_t>()));
      return;
    }
    device_ = DevicePath(path);
    port_.reset();
    adapter_.SetDevice(*device_);
  }
  py::object Device() const { return device_ ? py::object(py::str(*device_)) : py::none(); }

  void SetPort(int number) {
    CheckThread();
    device_.reset();
    port_ = number;
    adapter_.SetPort(number);
  }

  Adapter& adapter() { return adapter_; }

  void CheckThread() const {
    if (std::this_thread::get_id() != owner_) {
      throw py::value_error(
          "a quenlo.Control is used only on the thread that made it (its events and loop run "
          "there)");
    }
  }

  // Calls into the control that may block (an acknowledged send waits up to seconds) let other
  // Python threads run meanwhile, and a signal ends their wait: its handler runs as soon as
  // the call has returned, and what it raises (KeyboardInterrupt) comes before anything else.
  template <typename F>
  void Blocking(F&& call, bool release = true) {
    CheckThread();
    const bool watched = release && WatchSignals();
    bool interrupted = false;
    try {
      std::optional<py::gil_scoped_release> released;
      if (release) released.emplace();
      call();
    } catch (const Error& e) {
      if (watched) interrupted = signal_interrupt_->Disarm();
      if (interrupted && PyErr_CheckSignals() != 0) throw py::error_already_set();
      RaiseError(e, e.kind() == Error::Kind::System ? Where() : std::string());
    } catch (...) {
      if (watched) signal_interrupt_->Disarm();
      throw;
    }
    if (watched) interrupted = signal_interrupt_->Disarm();
    if (interrupted && PyErr_CheckSignals() != 0) throw py::error_already_set();
    RaisePending();
  }

  // Every handler, in the order of kHandlerNames.
  static constexpr std::array<const char*, 10> kHandlerNames = {
      "on_message",    "on_messages",    "on_trigger",   "on_slave",       "on_status",
      "on_connection", "on_line_status", "on_data_lost", "on_device_lost", "on_records",
  };
  std::array<py::object*, 10> Handlers() {
    return {&on_message,    &on_messages,    &on_trigger,   &on_slave,       &on_status,
            &on_connection, &on_line_status, &on_data_lost, &on_device_lost, &on_records};
  }
  // The handler of that name (on_message, ...), or null.
  py::object* Handler(const std::string& name) {
    const std::array<py::object*, 10> handlers = Handlers();
    for (size_t i = 0; i < handlers.size(); ++i) {
      if (name == kHandlerNames[i]) return handlers[i];
    }
    return nullptr;
  }

  // Handlers; None for none.
  py::object on_message = py::none();
  py::object on_messages = py::none();
  py::object on_trigger = py::none();
  py::object on_slave = py::none();
  py::object on_status = py::none();
  py::object on_connection = py::none();
  py::object on_line_status = py::none();
  py::object on_data_lost = py::none();
  py::object on_device_lost = py::none();
  py::object on_records = py::none();

 private:
  // Arms the signal watch for a call; false where signals are not this thread's to serve.
  bool WatchSignals() {
    if (!main_thread_) main_thread_ = OnMainThread();
    if (!*main_thread_) return false;
    if (!signal_interrupt_) signal_interrupt_ = std::make_unique<SignalInterrupt>(adapter_);
    return signal_interrupt_->Arm();
  }

  template <typename F>
  void Deliver(const py::object& handler, F&& call) {
    // Raised from inside a call that let the GIL go: take it before looking at the handler,
    // which another thread may be replacing.
    py::gil_scoped_acquire held;
    // What came before this event comes before it.
    if (&handler != &on_message) FlushBatch();
    if (pending_ || handler.is_none()) return;
    // Its own reference: the handler may replace itself while it runs.
    py::object h = handler;
    try {
      call(h);
    } catch (...) {
      pending_ = std::current_exception();
    }
  }

  void RaisePending() {
    if (!pending_) return;
    std::rethrow_exception(std::exchange(pending_, nullptr));
  }

  std::thread::id owner_;
  std::optional<bool> main_thread_;  // known at the first watched call
  std::optional<std::string> device_;
  std::optional<int> port_;
  bool running_ = false;
  std::exception_ptr pending_;
  // Last, so that it closes the connection while the handlers still exist.
  Adapter adapter_;
  // After the adapter, and reset first in the destructor.
  std::unique_ptr<SignalInterrupt> signal_interrupt_;
  // Messages for on_messages, gathered during a turn of the loop; what OnMessage does, known
  // without the GIL.
  std::vector<Message> batch_;
  std::atomic<bool> message_handler_ = false;
  std::atomic<bool> batching_ = false;
  // The transfer that write(), read() or write_read() waits for.
  std::optional<TransferWatch> watch_;
  bool device_lost_ = false;

  // A read beyond this is queued as the adapter counts it (ReadLong).
  static constexpr int kMaxPlainRead = 0x7FFF;

  static std::string Describe(const TransferRequest& r) {
    const auto count = [](size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    if (r.read)
      return "read of " + count(static_cast<size_t>(r.read_length)) + " from " + Hex(r.addr7);
    std::string text = "write of " + count(r.data.size()) + " to " + Hex(r.addr7);
    if (r.read_length > 0) text += " and read of " + count(static_cast<size_t>(r.read_length));
    return text;
  }
  // Time for the report: 5 s and twice the transfer's time on the bus at TransmitBaud.
  double ReportLimit(const TransferRequest& r) const {
    constexpr double kReportLimitS = 5.0;
    constexpr double kBitsPerByte = 9.0;  // eight and the acknowledge
    const double bytes =
        static_cast<double>(r.data.size()) + static_cast<double>(r.read_length) + 2.0;
    const double bitrate = std::max<int32_t>(adapter_.TransmitBaud(), 1);
    return kReportLimitS + 2.0 * bytes * kBitsPerByte / bitrate;
  }
  [[noreturn]] void TimedOut(const std::string& text, const char* why, double limit) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", limit);
    RaiseTimeoutError(text + ": " + why + " within " + seconds, Where());
  }
  static std::string Hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
  }
};

// A method of the control, bound to one Control: control.Transmit.
struct BoundMethod {
  py::object control;
  const Member* member;
};

// inspect.signature of a method of the control: its parameters by name, the optional ones
// None by default.
py::object MethodSignature(const Member& m) {
  const py::module_ inspect = py::module_::import("inspect");
  const py::object parameter = inspect.attr("Parameter");
  py::list params;
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (i < m.required) {
      params.append(parameter(m.params[i], parameter.attr("POSITIONAL_OR_KEYWORD")));
    } else {
      params.append(parameter(m.params[i], parameter.attr("POSITIONAL_OR_KEYWORD"),
                              py::arg("default") = py::none()));
    }
  }
  return inspect.attr("Signature")(params);
}

// The Control of a Python object, or null while its __init__ has not made it: the collector
// may look at the object then (a handler's import, a warning), and a cast would hand out
// storage that holds no Control yet.
Control* MadeControl(PyObject* self) {
  const py::detail::value_and_holder v =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  if (!v.holder_constructed()) return nullptr;
  return v.value_ptr<Control>();
}

void CheckHandler(py::handle f, const std::string& name) {
  if (!f.is_none() && !PyCallable_Check(f.ptr())) {
    throw py::type_error(name + " takes a callable or None");
  }
}

template <py::object Control::*Handler>
void DefineHandler(py::class_<Control>& cls, const char* name, const char* doc) {
  cls.def_property(
      name, [](const Control& c) { return c.*Handler; },
      [name](Control& c, py::object f) {
        CheckHandler(f, name);
        c.*Handler = std::move(f);
        c.HandlersChanged();
      },
      doc);
}

}  // namespace

void BindControl(py::module_& m) {
  // Each docstring starts with its signature in the form inspect.signature reads.
  py::options options;
  options.disable_function_signatures();
  py::class_<Member>(m, "Member", "One member of the control's automation interface.")
      .def_readonly("name", &Member::name)
      .def_readonly("dispid", &Member::dispid)
      .def_readonly("method", &Member::method, "a method; otherwise a property")
      .def_readonly("writable", &Member::writable, "a property that can be set")
      .def_readonly("type", &Member::type, "a property's type or a method's result")
      .def_readonly("params", &Member::params, "a method's parameters, in order")
      .def_readonly("required", &Member::required, "how many of them a call must give")
      .def_property_readonly(
          "doc",
          [](const Member& mem) {
            const MemberDoc* d = DocOf(mem.name);
            return std::string(d != nullptr ? d->text : "");
          },
          "what the member is for")
      .def_property_readonly(
          "python_type",
          [](const Member& mem) {
            const MemberDoc* d = DocOf(mem.name);
            return std::string(d != nullptr ? d->python_type : "object");
          },
          "a property's type or a method's result, as Python sees it")
      .def_property_readonly(
          "param_info",
          [](const Member& mem) {
            py::list out;
            const MemberDoc* d = DocOf(mem.name);
            for (size_t i = 0; i < mem.params.size(); ++i) {
              const bool known = d != nullptr && i < d->params.size();
              out.append(py::make_tuple(mem.params[i], known ? d->params[i].python_type : "object",
                                        known ? d->params[i].text : ""));
            }
            return out;
          },
          "a method's parameters: (name, type as Python sees it, what it means)")
      .def("__repr__", [](const Member& mem) {
        return "<quenlo.Member " + (mem.method ? Signature(mem) : mem.name + ": " + mem.type) +
               (mem.method || mem.writable ? "" : ", read-only") + ">";
      });
  m.def(
      "members", [] { return Adapter::Members(); },
      "members()\n--\n\nThe members of the control's automation interface, properties and "
      "methods.");

  py::class_<BoundMethod>(m, "Method", "A method of the control's automation interface.")
      .def("__call__",
           [](BoundMethod& b, py::args args, py::kwargs kwargs) {
             return b.control.cast<Control&>().Call(*b.member, args, kwargs);
           })
      .def_property_readonly("name", [](const BoundMethod& b) { return b.member->name; })
      .def_property_readonly("__doc__",
                             [](const BoundMethod& b) {
                               return MethodDoc(Signature(*b.member), DocOf(b.member->name));
                             })
      .def_property_readonly("__signature__",
                             [](const BoundMethod& b) { return MethodSignature(*b.member); })
      .def("__repr__",
           [](const BoundMethod& b) { return "<quenlo.Method " + Signature(*b.member) + ">"; });

  // Handlers that refer to their own control (a closure over it) make a cycle: the collector
  // must see the handlers, or such a control would hold its port until the process ends.
  const auto collectable = py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));
      if (Control* c = MadeControl(self)) {
        for (py::object* h : c->Handlers()) Py_VISIT(h->ptr());
      }
      return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
      if (Control* c = MadeControl(self)) {
        for (py::object* h : c->Handlers()) *h = py::none();
        c->HandlersChanged();
      }
      return 0;
    };
  });

  py::class_<Control> cls(m, "Control", collectable, R"doc(
The control: an I2C bus adapter on a serial port.

Every property and method of the control's automation interface is an attribute under its
own name: ComPort, BaudRate, Enabled, AckDetect, TransmitBaud, Input, Len, Address, Acks,
TimeStamp (a datetime), ..., Transmit(Address, Data, Length=None, RequestLength=None),
Request, SlaveConfigBuffer, ... (quenlo.members() lists them). Where the control takes an
array, give a list or bytes; a method's optional argument given as None is left out, and
arguments may be given by their names. Enabled = True opens the port: quenlo.Error (an
OSError) when it cannot be opened.

Control(device=None, port=None, **properties): device is a tty path (a pseudo-terminal
included) or a port another machine serves with RFC 2217, "rfc2217://HOST:PORT"; port a port number (COM1-32 are /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96
/dev/ttyACM0-31; a device path is opened as the highest free number up to 255); any property
may be given by name, and any handler (on_message=...).

Events reach the handlers on_message(message) (or on_messages(list), a turn's messages at
once, or on_records(list), the same as compact quenlo.Record tuples), on_trigger(time, rising), on_slave(slave, address, request), on_status(status),
on_connection(connected), on_line_status(status), on_data_lost(losses) and on_device_lost(),
only while the loop runs (run(), run_until(), quenlo.run(), dispatch(), and the transfers),
on this thread. Inside on_message the message properties (Input, Len, ...) describe the
message delivered.

write(addr7, data), read(addr7, n, register=None) and write_read(addr7, data, n) run one
transfer as bus master to a 7-bit address and return once the adapter reported it:
quenlo.NackError when the device did not acknowledge, quenlo.TimeoutError when no report came.
)doc");
  cls.def(py::init([](py::object device, py::object port, py::kwargs properties) {
            auto c = std::make_unique<Control>();
            if (!port.is_none()) c->SetPort(IntArgument(port, "port"));
            if (!device.is_none()) c->SetDevice(device);
            for (const auto& [key, value] : properties) {
              const std::string name = py::str(key);
              if (py::object* handler = c->Handler(name)) {
                CheckHandler(value, name);
                *handler = py::reinterpret_borrow<py::object>(value);
                c->HandlersChanged();
              } else if (FindExact(name) != nullptr) {
                c->Set(name, value);
              } else {
                throw py::type_error("Control() got an unexpected keyword argument '" + name +
                                     "': it takes device, port, the control's properties "
                                     "and the on_ handlers");
              }
            }
            return c;
          }),
          py::arg("device") = py::none(), py::arg("port") = py::none(),
          "__init__(self, /, device=None, port=None, **properties)\n--\n\n"
          "A control for the adapter at device (a tty path) or port (a port number); "
          "properties and on_ handlers by name.");

  DefineHandler<&Control::on_message>(cls, "on_message", "on_message(message): each bus message");
  DefineHandler<&Control::on_messages>(
      cls, "on_messages",
      "on_messages(messages): the bus messages of one turn of the loop, as a list, in order; "
      "for a process that must keep up with many messages or adapters. Other events come "
      "after the messages before them. The message properties (Input, ...) describe no "
      "message of the list.");
  DefineHandler<&Control::on_records>(
      cls, "on_records",
      "on_records(records): the bus messages of one turn of the loop as a list of "
      "quenlo.Record, tuples with named fields (address, addr7, rw, data, ts, end_ts, "
      "repeated_start, stop, transmitted, overrun, address_acked, data_acked): the compact "
      "form of on_messages, cheaper to make, with the times as Unix seconds. It comes before "
      "on_messages when both are set.");
  DefineHandler<&Control::on_trigger>(cls, "on_trigger",
                                      "on_trigger(time, rising): a trigger edge");
  DefineHandler<&Control::on_slave>(
      cls, "on_slave",
      "on_slave(slave, address, request): emulated slave 1-4 addressed with the address byte; "
      "request: a master reads it and waits for SlaveData");
  DefineHandler<&Control::on_status>(
      cls, "on_status", "on_status(status): the Status event, 0 connection, 1 bus lines");
  DefineHandler<&Control::on_connection>(
      cls, "on_connection",
      "on_connection(connected): the connection came up, or the adapter never answered");
  DefineHandler<&Control::on_line_status>(
      cls, "on_line_status", "on_line_status(status): 0 fine, 1 clock stuck, 2 data stuck, 3 both");
  DefineHandler<&Control::on_data_lost>(cls, "on_data_lost",
                                        "on_data_lost(losses): data was dropped; the totals");
  DefineHandler<&Control::on_device_lost>(cls, "on_device_lost",
                                          "on_device_lost(): the device went away (unplugged)");

  cls.def_property("device", &Control::Device, &Control::SetDevice,
                   "The tty path the control opens (in place of ComPort), or None for ComPort.");
  cls.def_property_readonly(
      "connected", [](Control& c) { return c.adapter().IsConnected(); },
      "The handshake is done and the bus is being watched.");
  cls.def_property_readonly(
      "losses", [](Control& c) { return c.adapter().GetLosses(); },
      "What the receive path had to drop since the control was made.");

  cls.def(
      "open", [](Control& c, py::object timeout) { c.Open(Seconds(timeout, "timeout")); },
      py::arg("timeout") = py::none(),
      "open(self, /, timeout=None)\n--\n\n"
      "Opens the port and runs the loop until the adapter is connected (10 s unless timeout "
      "says otherwise); quenlo.Error when the port cannot be opened or no adapter answers.");
  cls.def("close", &Control::Close,
          "close(self, /)\n--\n\nCloses the connection (Enabled = False).");
  cls.def(
      "fileno", [](Control& c) { return c.adapter().Fd(); },
      "fileno(self, /)\n--\n\n"
      "A descriptor that is readable when the control has work: for a selector or an event "
      "loop of your own, which then calls dispatch(), and waits no longer than next_due.");
  cls.def("dispatch", &Control::DispatchNow,
          "dispatch(self, /)\n--\n\n"
          "Handles what is there now without waiting, its handlers run as run() runs them; how "
          "many pieces of work it handled.");
  cls.def_property_readonly(
      "next_due",
      [](Control& c) -> py::object {
        const std::optional<int64_t> ms = c.adapter().NextDueMs();
        if (!ms) return py::none();
        return py::float_(static_cast<double>(std::max<int64_t>(*ms, 0)) / 1000.0);
      },
      "Seconds until the control's next timer is due (dispatch() then), None when none is set.");
  cls.def(
      "run", [](Control& c, py::object seconds) { c.Loop(Seconds(seconds, "seconds"), nullptr); },
      py::arg("seconds") = py::none(),
      "run(self, /, seconds=None)\n--\n\n"
      "Runs the control's loop, delivering events, for seconds (None: until interrupted).");
  cls.def(
      "run_until",
      [](Control& c, py::object predicate, py::object timeout) {
        if (!PyCallable_Check(predicate.ptr())) throw py::type_error("predicate must be callable");
        return c.Loop(Seconds(timeout, "timeout"),
                      [&predicate] { return py::bool_(predicate()).cast<bool>(); });
      },
      py::arg("predicate"), py::arg("timeout") = py::none(),
      "run_until(self, /, predicate, timeout=None)\n--\n\n"
      "Runs the loop until predicate() is true (True) or timeout seconds pass (False).");
  cls.def(
      "write",
      [](Control& c, const py::object& addr7, const py::object& data, const py::object& timeout) {
        TransferRequest r{.addr7 = Addr7Argument(addr7), .data = DataArgument(data, "data")};
        if (r.data.size() > kMaxWrite) {
          throw py::value_error("data: a write is 0 to 65535 bytes, not " +
                                std::to_string(r.data.size()));
        }
        return c.Transfer("write", std::move(r), Seconds(timeout, "timeout"));
      },
      py::arg("addr7"), py::arg("data"), py::kw_only(), py::arg("timeout") = py::none(),
      "write(self, /, addr7, data, *, timeout=None)\n--\n\n"
      "Writes data (bytes, bytearray or a list of numbers 0 to 255; 0 to 65535 bytes) to the "
      "device at addr7, the 7-bit address (0 to 0x7F), as bus master, and returns once the "
      "adapter has reported the write. quenlo.NackError when the device did not acknowledge "
      "its address or a byte (its index), quenlo.TimeoutError (a TimeoutError) when no report "
      "came within timeout seconds (None: 5 s and twice the write's time on the bus). Turns "
      "AckDetect on. Handlers run meanwhile, as in run(); Transmit queues a write without "
      "waiting.");
  cls.def(
      "read",
      [](Control& c, const py::object& addr7, const py::object& n, const py::object& reg,
         const py::object& timeout) {
        const int a = Addr7Argument(addr7);
        if (!reg.is_none()) {
          std::vector<uint8_t> pointer = PyIndex_Check(reg.ptr())
                                             ? std::vector<uint8_t>{ByteArgument(reg, "register")}
                                             : DataArgument(reg, "register");
          TransferRequest r{.addr7 = a,
                            .data = std::move(pointer),
                            .read_length = CountArgument(n, "n", 1, kMaxReadAfter,
                                                         " with a register (the adapter reads "
                                                         "1 to 255 after a write; for more, "
                                                         "write the register, then read)")};
          return c.Transfer("read", std::move(r), Seconds(timeout, "timeout"));
        }
        TransferRequest r{.addr7 = a,
                          .data = {},
                          .read_length = CountArgument(n, "n", 1, kMaxRead, ""),
                          .read = true};
        return c.Transfer("read", std::move(r), Seconds(timeout, "timeout"));
      },
      py::arg("addr7"), py::arg("n"), py::arg("register") = py::none(), py::kw_only(),
      py::arg("timeout") = py::none(),
      "read(self, /, addr7, n, register=None, *, timeout=None)\n--\n\n"
      "Reads n bytes from the device at addr7, the 7-bit address (0 to 0x7F), as bus master, "
      "and returns them. n is 1 to 65535; with register (a number 0 to 255, or bytes for a "
      "longer pointer) the register or memory pointer is written first and n (1 to 255) bytes "
      "read after a repeated start, as write_read does. quenlo.NackError when the device did "
      "not acknowledge, quenlo.TimeoutError when no report came within timeout seconds (None: "
      "5 s and twice the read's time on the bus). Turns AckDetect on; Request queues a read "
      "without waiting.");
  cls.def(
      "write_read",
      [](Control& c, const py::object& addr7, const py::object& data, const py::object& n,
         const py::object& timeout) {
        TransferRequest r{.addr7 = Addr7Argument(addr7),
                          .data = DataArgument(data, "data"),
                          .read_length = CountArgument(n, "n", 1, kMaxReadAfter,
                                                       " (the adapter reads 1 to 255 after a "
                                                       "write)")};
        if (r.data.size() > kMaxWrite) {
          throw py::value_error("data: a write is 0 to 65535 bytes, not " +
                                std::to_string(r.data.size()));
        }
        return c.Transfer("write_read", std::move(r), Seconds(timeout, "timeout"));
      },
      py::arg("addr7"), py::arg("data"), py::arg("n"), py::kw_only(),
      py::arg("timeout") = py::none(),
      "write_read(self, /, addr7, data, n, *, timeout=None)\n--\n\n"
      "Writes data to the device at addr7 (7-bit, 0 to 0x7F), then, after a repeated start, "
      "reads n bytes (1 to 255) from it and returns them: a register read when data is the "
      "register's address. Errors as write() and read().");
  cls.def("get", &Control::Get, py::arg("name"),
          "get(self, /, name)\n--\n\nA property by name, case as the control matches it: ignored.");
  cls.def("set", &Control::Set, py::arg("name"), py::arg("value"),
          "set(self, /, name, value)\n--\n\nSets a property by name, case ignored.");
  cls.def(
      "call",
      [](Control& c, const std::string& name, py::args args, py::kwargs kwargs) {
        const Member* m = Adapter::FindMember(name);
        if (m == nullptr) {
          throw py::attribute_error("the control has no member named " + name);
        }
        return c.Call(*m, args, kwargs);
      },
      py::arg("name"),
      "call(self, name, /, *args, **kwargs)\n--\n\nCalls a method by name, case ignored; "
      "its arguments as the method takes them.");

  m.def(
      "run",
      [](const std::vector<Control*>& controls, py::object seconds) {
        Control::Pump(controls, DeadlineIn(Seconds(seconds, "seconds")), nullptr);
      },
      py::arg("controls"), py::arg("seconds") = py::none(),
      "run(controls, seconds=None)\n--\n\n"
      "Runs the loops of all the controls on this thread for seconds (None: until "
      "interrupted), with one wait for all of them: each control's handlers run as its own "
      "run() runs them, and a handler that raises stops them all.");
  m.def(
      "run_until",
      [](const std::vector<Control*>& controls, py::object predicate, py::object timeout) {
        if (!PyCallable_Check(predicate.ptr())) throw py::type_error("predicate must be callable");
        return Control::Pump(controls, DeadlineIn(Seconds(timeout, "timeout")),
                             [&predicate] { return py::bool_(predicate()).cast<bool>(); });
      },
      py::arg("controls"), py::arg("predicate"), py::arg("timeout") = py::none(),
      "run_until(controls, predicate, timeout=None)\n--\n\n"
      "Runs the loops of all the controls until predicate() is true (True) or timeout seconds "
      "pass (False).");

  cls.def("__getattr__", [](py::object self, const std::string& name) -> py::object {
    Control& c = self.cast<Control&>();
    const Member* m = FindExact(name);
    if (m == nullptr) {
      std::string text = "'quenlo.Control' object has no attribute '" + name + "'";
      if (const Member* near = Adapter::FindMember(name))
        text += " (the control's member is " + near->name + ")";
      throw py::attribute_error(text);
    }
    if (!m->method) return c.Get(m->name);
    return py::cast(BoundMethod{self, m});
  });
  cls.def("__setattr__", [](py::object self, const std::string& name, py::object value) {
    if (const Member* m = FindExact(name)) {
      if (m->method) throw py::attribute_error(name + " is a method of the control; call it");
      self.cast<Control&>().Set(m->name, value);
      return;
    }
    if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) != 0) {
      if (const Member* near = Adapter::FindMember(name);
          near != nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        throw py::attribute_error("'quenlo.Control' object has no attribute '" + name +
                                  "' (the control's member is " + near->name + ")");
      }
      throw py::error_already_set();
    }
  });
  cls.def("__dir__", [](py::object self) {
    py::list names = py::module_::import("builtins").attr("object").attr("__dir__")(self);
    for (const Member& mem : Adapter::Members()) names.append(mem.name);
    return names;
  });
  cls.def("__enter__", [](py::object self) { return self; });
  cls.def("__exit__", [](Control& c, py::args) {
    c.Close();
    return false;
  });
  cls.def("__repr__", [](Control& c) {
    std::string state = c.adapter().IsConnected() ? "connected"
                        : c.adapter().IsOpen()    ? "connecting"
                                                  : "closed";
    return "<quenlo.Control " + c.Where() + " " + state + ">";
  });
}

}  // namespace quenlo::python
