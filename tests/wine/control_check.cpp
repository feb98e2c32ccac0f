// The control on a Windows COM port, as a host with a message loop of its own runs it: the
// library's control object on the simulated adapter (tests/wine/build_check.sh maps `quenlo sim`
// to the port), every window message, timer and event delivered by PeekMessage/DispatchMessage on
// this thread, never by the control's RunFor:
//
//   - ComPortList names COMn (the system's list of serial ports, where the mapping puts it)
//   - Enabled opens COMn, the handshake reaches the running state with the adapter's identity,
//     the Status event comes, and bus messages arrive as I2CMessage events whose properties read
//     back inside the handler; all on this thread
//   - a second control on the same port gets the automation error for a port in use, with the
//     system's text; once the first closes, it connects
//   - a port that does not exist gives the automation error for a missing file
//
//   - with a second argument rfc2217://HOST:PORT (ser2net serving another simulated adapter),
//     a port number aliased to that URL connects through Winsock and hears bus messages, and
//     a port nobody serves gives the system's "connection refused"; the same through the
//     user's alias in HKCU (COM241), listed, under a host's alias, and a value that is no URL
//
// control_check PORT [URL]. One line per failure, then a summary; the exit code
// is the number of failures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "control/quenlo_ctrl.h"
#include "idl/quenlo_idl.h"
#include "platform/errors.h"
#include "platform/ports.h"

#include <windows.h>

namespace {

using quenlo::CQuenloCtrl;
using quenlo::DispatchException;
using quenlo::Variant;

int g_failures = 0;
int g_checks = 0;

void Check(bool ok, const std::string& what) {
  ++g_checks;
  if (!ok) {
    ++g_failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

constexpr ULONGLONG kGuardMs = 30000;

int32_t AsInt(const Variant& v) {
  int32_t out = -1;
  quenlo::VariantToI4(v, out);
  return out;
}

// The host's message loop, until pred holds; the guard ends a hang.
bool HostLoopUntil(const std::function<bool()>& pred) {
  const ULONGLONG end = GetTickCount64() + kGuardMs;
  while (!pred()) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (pred()) return true;
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
  return true;
}

// Records the events and reads the message inside I2CMessage, as a host's handler does.
class Site : public quenlo::ControlSite {
 public:
  explicit Site(CQuenloCtrl& ctrl) : ctrl_(ctrl) {}
  void OnEvent(quenlo::DISPID dispid, std::span<const Variant> /*args*/) override {
    if (GetCurrentThreadId() != thread_) wrong_thread_ = true;
    if (dispid == quenlo::idl::DQuenloEvents::Status) ++statuses_;
    if (dispid == quenlo::idl::DQuenloEvents::I2CMessage) {
      ++messages_;
      if (AsInt(ctrl_.GetProperty("Len")) <= 0) ++empty_messages_;
    }
  }
  int statuses_ = 0;
  int messages_ = 0;
  int empty_messages_ = 0;
  bool wrong_thread_ = false;

 private:
  CQuenloCtrl& ctrl_;
  DWORD thread_ = GetCurrentThreadId();
};

// The automation error Enabled raised, or 0.
uint32_t EnableError(CQuenloCtrl& ctrl, int port, std::string* text = nullptr) {
  ctrl.SetComPort(static_cast<int16_t>(port));
  try {
    ctrl.SetEnabled(TRUE);
  } catch (const DispatchException& e) {
    if (text != nullptr) *text = e.description();
    return static_cast<uint32_t>(e.scode());
  }
  return 0;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// The ports ComPortList names, from the system's list of serial ports.
std::vector<int32_t> ListedPorts(const CQuenloCtrl& ctrl) {
  std::vector<int32_t> numbers;
  const Variant list = ctrl.GetComPortList();
  if (list.parray == nullptr) return numbers;
  for (uint32_t i = 0; i < list.parray->Count(); ++i) {
    numbers.push_back(AsInt(list.parray->VariantAt(i)));
  }
  return numbers;
}

void CheckTheControlOnThePort(int port) {
  CQuenloCtrl ctrl;
  Site site(ctrl);
  ctrl.SetClientSite(&site);
  const std::vector<int32_t> listed = ListedPorts(ctrl);
  Check(std::find(listed.begin(), listed.end(), port) != listed.end(),
        "ComPortList does not name COM" + std::to_string(port) + " (" +
            std::to_string(listed.size()) + " ports)");
  const auto start = std::chrono::steady_clock::now();
  const uint32_t error = EnableError(ctrl, port);
  Check(error == 0, "Enabled on COM" + std::to_string(port) + " raised " + Hex(error));
  if (error != 0) return;
  const bool running = HostLoopUntil(
      [&] { return ctrl.LinkState.load() == quenlo::LINK_RUNNING && site.statuses_ > 0; });
  const auto connected = std::chrono::steady_clock::now();
  Check(running, "the handshake never reached the running state (link state " +
                     std::to_string(ctrl.LinkState.load()) + ")");
  Check(ctrl.GetDeviceType() == 2,
        "DeviceType " + std::to_string(ctrl.GetDeviceType()) + ", want 2");
  constexpr int kMessages = 20;
  const bool heard = HostLoopUntil([&] { return site.messages_ >= kMessages; });
  Check(heard,
        std::to_string(site.messages_) + " I2CMessage events, want " + std::to_string(kMessages));
  Check(site.empty_messages_ == 0,
        "Len read 0 inside " + std::to_string(site.empty_messages_) + " I2CMessage handlers");
  Check(!site.wrong_thread_, "an event was raised on another thread than the host's");

  // The port is held: a second control gets the system's answer for a port in use.
  {
    CQuenloCtrl other;
    std::string text;
    const uint32_t busy = EnableError(other, port, &text);
    Check(busy == (quenlo::FACILITY_CONTROL_BASE | ERROR_ACCESS_DENIED),
          "a second opener got " + Hex(busy) + " (" + text + "), want 0x800A0005");
    Check(text == quenlo::ErrorText(ERROR_ACCESS_DENIED), "busy port text: \"" + text + "\"");
  }
  ctrl.SetEnabled(FALSE);
  Check(!ctrl.GetEnabled(), "Enabled stays true after it was set false");
  std::printf(
      "control_check: COM%d connected in %lld ms through the host's message loop, "
      "%d messages\n",
      port,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count()),
      site.messages_);

  // Closed, it is free for the next opener.
  CQuenloCtrl next;
  Site next_site(next);
  next.SetClientSite(&next_site);
  const uint32_t again = EnableError(next, port);
  Check(again == 0, "after the close, a new opener got " + Hex(again));
  if (again == 0) {
    Check(HostLoopUntil([&] { return next.LinkState.load() == quenlo::LINK_RUNNING; }),
          "the second connection never ran");
    next.SetEnabled(FALSE);
  }
}

void CheckAnAbsentPort() {
  CQuenloCtrl ctrl;
  std::string text;
  const uint32_t error = EnableError(ctrl, 200, &text);
  Check(error == (quenlo::FACILITY_CONTROL_BASE | ERROR_FILE_NOT_FOUND),
        "COM200 raised " + Hex(error) + ", want 0x800A0002");
  Check(text == quenlo::ErrorText(ERROR_FILE_NOT_FOUND), "absent port text: \"" + text + "\"");
  Check(!ctrl.GetEnabled(), "Enabled true after a failed open");
}

// The control on port number, which stands for url: connects, runs at 921600 and hears messages.
void CheckConnectsThrough(int number, const std::string& url) {
  CQuenloCtrl ctrl;
  Site site(ctrl);
  ctrl.SetClientSite(&site);
  ctrl.SetBaudRate(921600);
  const auto start = std::chrono::steady_clock::now();
  const uint32_t error = EnableError(ctrl, number);
  Check(error == 0, "Enabled on " + url + " raised " + Hex(error));
  if (error == 0) {
    const bool running = HostLoopUntil(
        [&] { return ctrl.LinkState.load() == quenlo::LINK_RUNNING && site.statuses_ > 0; });
    const auto connected = std::chrono::steady_clock::now();
    Check(running, "the handshake on " + url + " never reached the running state");
    Check(ctrl.GetBaudRate() == 921600,
          "BaudRate " + std::to_string(ctrl.GetBaudRate()) + " on " + url + ", want 921600");
    constexpr int kMessages = 20;
    Check(HostLoopUntil([&] { return site.messages_ >= kMessages; }),
          std::to_string(site.messages_) + " I2CMessage events from " + url);
    ctrl.SetEnabled(FALSE);
    std::printf(
        "control_check: COM%d = %s connected in %lld ms, %d messages\n", number, url.c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(connected - start).count()),
        site.messages_);
  }
}

// An adapter another machine serves: a ComPort aliased to its URL.
void CheckARemotePort(const std::string& url) {
  constexpr int kAlias = 240;
  quenlo::PortNamespace::Instance().RegisterAlias(kAlias, url);
  CheckConnectsThrough(kAlias, url);
  // Port 1 of the loopback: nobody serves it.
  quenlo::PortNamespace::Instance().RegisterAlias(kAlias, "rfc2217://127.0.0.1:1");
  CQuenloCtrl refused;
  std::string text;
  const uint32_t error = EnableError(refused, kAlias, &text);
  Check(error == (quenlo::FACILITY_CONTROL_BASE | WSAECONNREFUSED),
        "a port nobody serves raised " + Hex(error) + " (" + text + "), want 0x800A274D");
  quenlo::PortNamespace::Instance().RemoveAlias(kAlias);
}

// The same adapter through the user's alias in the registry, which the control reads when it
// opens the port: a usable value connects and is listed, a host's alias wins over it, and a
// value that is neither a URL nor a device name leaves the number the system's (absent here).
void CheckARegistryAlias(const std::string& url) {
  constexpr int kAlias = 241;
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, quenlo::USER_PORT_ALIAS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    Check(false, std::string("cannot create HKCU\\") + quenlo::USER_PORT_ALIAS_KEY);
    return;
  }
  const auto set = [&](const std::string& text) {
    Check(RegSetValueExA(key, "COM241", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS,
          "cannot set COM241 to " + text);
  };
  set(url);
  {
    CQuenloCtrl ctrl;
    const std::vector<int32_t> listed = ListedPorts(ctrl);
    Check(std::find(listed.begin(), listed.end(), kAlias) != listed.end(),
          "ComPortList does not name COM241, aliased in the registry");
  }
  CheckConnectsThrough(kAlias, url);

  quenlo::PortNamespace::Instance().RegisterAlias(kAlias, "rfc2217://127.0.0.1:1");
  {
    CQuenloCtrl ctrl;
    const uint32_t error = EnableError(ctrl, kAlias);
    Check(error == (quenlo::FACILITY_CONTROL_BASE | WSAECONNREFUSED),
          "with a host's alias over the registry's, COM241 raised " + Hex(error) +
              ", want 0x800A274D");
  }
  quenlo::PortNamespace::Instance().RemoveAlias(kAlias);

  // A URL that does not parse is taken as one, and refused as the port opens.
  set("rfc2217://no-port");
  {
    CQuenloCtrl ctrl;
    const uint32_t error = EnableError(ctrl, kAlias);
    Check(error == (quenlo::FACILITY_CONTROL_BASE | ERROR_BAD_PATHNAME),
          "COM241 = rfc2217://no-port raised " + Hex(error) + ", want 0x800A00A1");
  }

  set("host:2000");
  {
    CQuenloCtrl ctrl;
    const std::vector<int32_t> listed = ListedPorts(ctrl);
    Check(std::find(listed.begin(), listed.end(), kAlias) == listed.end(),
          "ComPortList names COM241, whose value is no URL");
    std::string text;
    const uint32_t error = EnableError(ctrl, kAlias, &text);
    Check(error == (quenlo::FACILITY_CONTROL_BASE | ERROR_FILE_NOT_FOUND),
          "COM241 = host:2000 raised " + Hex(error) + " (" + text + "), want 0x800A0002");
  }
  RegDeleteValueA(key, "COM241");
  RegCloseKey(key);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: control_check PORT [rfc2217://HOST:PORT]\n");
    return 2;
  }
  const int port = static_cast<int>(std::wcstol(argv[1], nullptr, 10));
  CheckTheControlOnThePort(port);
  CheckAnAbsentPort();
  if (argc == 3) {
    std::string url;
    for (const wchar_t* c = argv[2]; *c != L'\0'; ++c) url.push_back(static_cast<char>(*c));
    CheckARemotePort(url);
    CheckARegistryAlias(url);
  }
  std::printf("control_check: %d checks, %d failed\n", g_checks, g_failures);
  return g_failures;
}
