// Serial ports on Windows: \\.\COMn opened for overlapped I/O, so the receive thread waits on
// its read and the stop event together and wakes at once on either, and a write waits for the
// line, its limit or the host's interrupt. Every field of the line setting is written each
// time (8N1, binary, no flow control of any kind, DTR and RTS as asked), so nothing a previous
// owner of the port left behind survives.
//
// Wine's serial driver (a tty underneath, often a pseudo-terminal) differs from Windows in ways
// that lose data or block, so under Wine, and only there, the port works around them; each
// place says what it does instead and why:
//   - read time-outs: a read with {MAXDWORD, MAXDWORD, 1} never completes, and every total
//     time-out loses the bytes of the read it expires (ERROR_TIMEOUT, the bytes are gone);
//     {1, 0, 0} loses nothing, so reads there wait for the first byte without a total limit;
//   - WaitCommEvent fails at once on a pseudo-terminal, so reads are never driven by it (on
//     either system: the read itself is the wait);
//   - EscapeCommFunction and GetCommModemStatus fail (ERROR_NOT_SUPPORTED) on a
//     pseudo-terminal, so DTR and RTS go through the DCB (on either system, as the line setting
//     is written whole anyway);
//   - GetCommState reads DTR and RTS back from the device's modem lines, which a
//     pseudo-terminal does not have (both read as on), so the lines reported are those last set;
//   - a share mode of 0 does not keep a second opener out, so the port is held exclusively by
//     a named kernel object that every opener in the Wine session asks for.
#include <atomic>
#include <string>

#include "platform/ports.h"
#include "platform/rfc2217.h"
#include "platform/serial.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace quenlo {

namespace {

// The receive side's driver queue when the caller asks for none.
constexpr DWORD kDefaultQueueBytes = 2048;

bool RunningUnderWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

HANDLE EventHandle(Event& e) {
  // An Event's wait handle is its kernel event (event_win32.cpp).
  return LongToHandle(e.Fd());
}

// The codes the rest of the library reads a failed open by: ERROR_FILE_NOT_FOUND for a name
// with no device behind it, ERROR_ACCESS_DENIED for a port another program holds (what Windows
// itself answers for a COM port in use). The other ways the system says either are folded in.
ErrorCode OpenError(DWORD e) {
  switch (e) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return ERROR_FILE_NOT_FOUND;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return ERROR_ACCESS_DENIED;
    default:
      return e;
  }
}

// Errors after which the port will not read or write again: the device went away (a USB
// adapter unplugged, the far side of a pseudo-terminal closed).
bool IsGone(DWORD e) {
  switch (e) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BROKEN_PIPE:
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    // Wine, for the far side of a pseudo-terminal gone: ERROR_BROKEN_PIPE on a read, this on
    // a write.
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

// The kernel object that holds a port under Wine: one name per device, from its path.
std::wstring HoldName(const std::string& path) {
  std::wstring name = L"Local\\Quenlo.SerialPort.";
  for (const char c : path) {
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    name.push_back(u == '\\' ? L'_' : static_cast<wchar_t>(static_cast<unsigned char>(u)));
  }
  return name;
}

class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE port, HANDLE hold, HANDLE read_event, HANDLE write_event)
      : port_(port), hold_(hold) {
    read_.hEvent = read_event;
    write_.hEvent = write_event;
  }
  ~Win32SerialPort() override {
    CloseHandle(port_);
    CloseHandle(read_.hEvent);
    CloseHandle(write_.hEvent);
    if (hold_ != nullptr) CloseHandle(hold_);
  }
  Win32SerialPort(const Win32SerialPort&) = delete;
  Win32SerialPort& operator=(const Win32SerialPort&) = delete;

  ErrorCode SetQueues(uint32_t in_bytes, uint32_t out_bytes) override {
    if (SetupComm(port_, in_bytes != 0 ? in_bytes : kDefaultQueueBytes, out_bytes)) return 0;
    return GetLastError();
  }

  ErrorCode SetTimeouts() override {
    COMMTIMEOUTS t{};
    if (RunningUnderWine()) {
      // Wine: {MAXDWORD, MAXDWORD, 1} never completes a read, and any total time-out loses
      // the bytes of an expired read. An interval of 1 ms and no total limit: a read waits
      // for the first byte, then returns what came with it.
      t.ReadIntervalTimeout = 1;
      t.ReadTotalTimeoutMultiplier = 0;
      t.ReadTotalTimeoutConstant = 0;
    } else {
      // What is there at once, else the first byte, else nothing after 1 ms.
      t.ReadIntervalTimeout = MAXDWORD;
      t.ReadTotalTimeoutMultiplier = MAXDWORD;
      t.ReadTotalTimeoutConstant = 1;
    }
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(port_, &t) ? 0 : GetLastError();
  }

  ErrorCode GetSettings(LineSettings& out) override {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port_, &dcb)) return GetLastError();
    out.baud = dcb.BaudRate;
    if (RunningUnderWine()) {
      // Wine: the lines of the device, not of the setting; a pseudo-terminal has none.
      out.dtr = dtr_.load(std::memory_order_relaxed);
      out.rts = rts_.load(std::memory_order_relaxed);
    } else {
      out.dtr = dcb.fDtrControl == DTR_CONTROL_ENABLE;
      out.rts = dcb.fRtsControl == RTS_CONTROL_ENABLE;
    }
    return 0;
  }

  ErrorCode SetSettings(const LineSettings& settings) override {
    // A complete setting, every field written: nothing of an earlier one survives.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = settings.baud;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // The lines are held by the setting, not by EscapeCommFunction, which Wine refuses on a
    // pseudo-terminal.
    dcb.fDtrControl = settings.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = settings.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    dcb.fDummy2 = 0;
    dcb.wReserved = 0;
    dcb.XonLim = 0;
    dcb.XoffLim = 0;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0;
    dcb.XoffChar = 0;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    dcb.wReserved1 = 0;
    if (!SetCommState(port_, &dcb)) return GetLastError();
    dtr_.store(settings.dtr, std::memory_order_relaxed);
    rts_.store(settings.rts, std::memory_order_relaxed);
    return 0;
  }

  ErrorCode PurgeInput() override { return PurgeComm(port_, PURGE_RXCLEAR) ? 0 : GetLastError(); }

  void ClearErrors() override {
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(port_, &errors, &status);
  }

  ReadResult Read(uint8_t* buf, size_t cap, size_t& got, Event& stop) override {
    got = 0;
    const DWORD want = static_cast<DWORD>(cap > 0x10000 ? 0x10000 : cap);
    const HANDLE stop_handle = EventHandle(stop);
    for (;;) {
      // Windows ends an idle read after 1 ms with nothing; the stop is looked at before each.
      if (WaitForSingleObject(stop_handle, 0) == WAIT_OBJECT_0) return ReadResult::Stopped;
      ResetEvent(read_.hEvent);
      DWORD n = 0;
      if (!ReadFile(port_, buf, want, nullptr, &read_)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) return Failure(e);
        const HANDLE handles[2] = {read_.hEvent, stop_handle};
        const DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + 1) {
          // Stopped. The read is cancelled and waited for, so the buffer is free when this
          // returns; bytes that came just before the cancel are handed over, not lost.
          CancelIoEx(port_, &read_);
          if (GetOverlappedResult(port_, &read_, &n, TRUE) && n > 0) {
            got = n;
            return ReadResult::Data;
          }
          return ReadResult::Stopped;
        }
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(port_, &read_);
          GetOverlappedResult(port_, &read_, &n, TRUE);
          return ReadResult::Failed;
        }
      }
      if (!GetOverlappedResult(port_, &read_, &n, FALSE)) {
        const DWORD e = GetLastError();
        // An expired total time-out: no bytes, not a failure (on Wine the bytes of such a
        // read are lost, which is why none is set there).
        if (e != ERROR_TIMEOUT) return Failure(e);
        n = 0;
      }
      if (n > 0) {
        got = n;
        return ReadResult::Data;
      }
    }
  }

  WriteResult Write(const uint8_t* data, size_t count, size_t& written, Event& stop,
                    uint32_t limit_ms) override {
    written = 0;
    if (count == 0) return WriteResult::Done;
    ResetEvent(write_.hEvent);
    DWORD n = 0;
    if (!WriteFile(port_, data, static_cast<DWORD>(count), nullptr, &write_)) {
      const DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return IsGone(e) ? WriteResult::HungUp : WriteResult::Failed;
      const HANDLE handles[2] = {write_.hEvent, EventHandle(stop)};
      const DWORD w = WaitForMultipleObjects(2, handles, FALSE, limit_ms);
      if (w != WAIT_OBJECT_0) {
        // The limit, the stop or a failed wait: the write is cancelled and waited for, so that
        // written is exact and the caller can send the rest later without sending a byte twice.
        CancelIoEx(port_, &write_);
        GetOverlappedResult(port_, &write_, &n, TRUE);
        written = n;
        if (written == count) return WriteResult::Done;
        if (w == WAIT_OBJECT_0 + 1) return WriteResult::Stopped;
        return w == WAIT_TIMEOUT ? WriteResult::TimedOut : WriteResult::Failed;
      }
    }
    if (!GetOverlappedResult(port_, &write_, &n, FALSE)) {
      const DWORD e = GetLastError();
      return IsGone(e) ? WriteResult::HungUp : WriteResult::Failed;
    }
    written = n;
    return written == count ? WriteResult::Done : WriteResult::TimedOut;
  }

 private:
  ReadResult Failure(DWORD e) { return IsGone(e) ? ReadResult::HungUp : ReadResult::Failed; }

  HANDLE port_;
  HANDLE hold_;  // Wine only: the named object that keeps other openers out
  // One read (receive thread) and one write (window thread) may be outstanding together; each
  // has its own structure and event.
  OVERLAPPED read_{};
  OVERLAPPED write_{};
  // What was last set of DTR and RTS (Wine only reads them back from the device).
  std::atomic<bool> dtr_{false};
  std::atomic<bool> rts_{false};
};

class Win32SerialBackend final : public SerialBackend {
 public:
  ErrorCode Open(const std::string& device_name, std::unique_ptr<SerialPort>& out) override {
    out.reset();
    // A port number goes through the namespace, so a host's alias is opened in its place; any
    // other name is a device name as it stands.
    std::string path = device_name;
    if (const std::optional<int> number = PortNamespace::NumberFromName(device_name)) {
      const std::optional<std::string> mapped = PortNamespace::Instance().PathFor(*number);
      if (!mapped) return ERROR_FILE_NOT_FOUND;
      path = *mapped;
    }
    return OpenSerialDevice(path, out);
  }
};

}  // namespace

// The header's name for the platform's real backend.
SerialBackend& SystemSerialBackend() {
  static Win32SerialBackend backend;
  return backend;
}

// The header's name for opening a device path directly: here a Windows device name.
ErrorCode OpenSerialDevice(const std::string& path, std::unique_ptr<SerialPort>& out) {
  out.reset();
  // A port another machine serves: every way of naming a device reaches it, an alias included.
  if (IsRemoteSerialUrl(path)) return OpenRemoteSerial(path, out);
  HANDLE hold = nullptr;
  if (RunningUnderWine()) {
    // Wine: share mode 0 lets a second opener in. The port is held by a named object of the
    // session instead; finding it there means another opener has the port.
    hold = CreateMutexW(nullptr, FALSE, HoldName(path).c_str());
    if (hold == nullptr) return GetLastError();
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(hold);
      return ERROR_ACCESS_DENIED;
    }
  }
  const HANDLE port = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (hold != nullptr) CloseHandle(hold);
    return OpenError(e);
  }
  const HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_event == nullptr || write_event == nullptr) {
    const DWORD e = GetLastError();
    if (read_event != nullptr) CloseHandle(read_event);
    if (write_event != nullptr) CloseHandle(write_event);
    CloseHandle(port);
    if (hold != nullptr) CloseHandle(hold);
    return e;
  }
  // A file or a pipe opened by mistake is not a port.
  if (GetFileType(port) != FILE_TYPE_CHAR) {
    CloseHandle(read_event);
    CloseHandle(write_event);
    CloseHandle(port);
    if (hold != nullptr) CloseHandle(hold);
    return ERROR_FILE_NOT_FOUND;
  }
  out = std::make_unique<Win32SerialPort>(port, hold, read_event, write_event);
  return 0;
}

}  // namespace quenlo
