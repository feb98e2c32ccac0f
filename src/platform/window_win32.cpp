// The system window behind the control's window on Windows: a message-only window
// (HWND_MESSAGE) of the thread that makes the control, so the host's own message loop
// (GetMessage and DispatchMessage, a form's loop, a script host's pumping Sleep) runs the
// control's messages, timers and events on that thread, as a window of the control's own would.
//
// The control's messages keep the portable queue, so that the order of messages and ticks, the
// rounds a pump runs and the virtual clock of the tests are the same everywhere. The system
// window carries the wake-ups only: a post puts one private message in its queue unless one is
// there already, and on the real clock a one-shot system timer stands for the next due tick. Its
// window procedure runs a round, as PumpPending does, and the round arms the next wake-up.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/errors.h"
#include "platform/window.h"

#include <windows.h>

namespace quenlo {

namespace {

// The wake-up posted to the system window; the control's own messages never go there.
constexpr UINT kWakeMessage = WM_APP + 1;
// The system timer that stands for the earliest due tick.
constexpr UINT_PTR kTickTimer = 1;
constexpr wchar_t kClassName[] = L"Quenlo.ControlWindow";

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The window class, registered once with this module and taken away again when the module
// goes (the system leaves a library's classes behind, and a module loaded again would find
// the old procedure's address under the name).
class WindowClass {
 public:
  explicit WindowClass(WNDPROC procedure) : module_(ThisModule()) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = module_;
    wc.lpszClassName = kClassName;
    if (RegisterClassExW(&wc) == 0) error_ = GetLastError();
  }
  ~WindowClass() {
    if (error_ == 0) UnregisterClassW(kClassName, module_);
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  HINSTANCE module() const { return module_; }
  DWORD error() const { return error_; }

 private:
  HINSTANCE module_;
  DWORD error_ = 0;
};

// The procedure is the same on every call: the first one registers it.
const WindowClass& TheWindowClass(WNDPROC procedure) {
  static WindowClass window_class(procedure);
  return window_class;
}

}  // namespace

struct Window::Native {
  Window* owner = nullptr;
  HWND hwnd = nullptr;
  // Set from a post until the window procedure takes the wake-up, so that a queue nobody pumps
  // holds one of them at most.
  std::atomic<bool> wake_posted{false};
  // The system's timer ticks only for the real clock; a virtual one moves by waits alone.
  bool real_time = false;

  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* native = reinterpret_cast<Native*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (native != nullptr && message == kWakeMessage) {
      // Cleared first: a post during the round wakes the loop again.
      native->wake_posted.store(false, std::memory_order_release);
      native->owner->PumpPending();
      return 0;
    }
    if (native != nullptr && message == WM_TIMER && wparam == kTickTimer) {
      // One-shot: the round arms it again for the next due tick.
      ::KillTimer(hwnd, kTickTimer);
      native->owner->PumpPending();
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  void PostWake() {
    if (wake_posted.exchange(true, std::memory_order_acq_rel)) return;
    // Taken back when the system's queue is full, so that a later post tries again.
    if (!PostMessageW(hwnd, kWakeMessage, 0, 0))
      wake_posted.store(false, std::memory_order_release);
  }
};

void Window::NativeDeleter::operator()(Native* native) const {
  // No more wake-ups reach the window; the system window goes with its timer and queued posts.
  SetWindowLongPtrW(native->hwnd, GWLP_USERDATA, 0);
  DestroyWindow(native->hwnd);
  delete native;
}

void Window::AttachNative() {
  const WindowClass& window_class = TheWindowClass(&Native::Procedure);
  if (window_class.error() != 0) {
    throw std::runtime_error("RegisterClassEx: " + ErrorText(window_class.error()));
  }
  const HWND hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    window_class.module(), nullptr);
  if (hwnd == nullptr) throw std::runtime_error("CreateWindowEx: " + ErrorText(GetLastError()));
  auto native = std::unique_ptr<Native, NativeDeleter>(new Native);
  native->owner = this;
  native->hwnd = hwnd;
  native->real_time = &clock_ == &RealClock();
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(native.get()));
  native_ = std::move(native);
}

WaitHandle Window::Fd() const {
  return wake_.Fd();
}

// The host's loop waits for window messages, not for a descriptor: input keeps its own thread.
bool Window::WatchInput(WaitHandle /*fd*/) {
  return false;
}

void Window::UnwatchInput(WaitHandle /*fd*/) {}

void Window::WakeNative() {
  native_->PostWake();
}

void Window::ArmNative(bool pending) {
  Native& native = *native_;
  if (!Exists()) {
    ::KillTimer(native.hwnd, kTickTimer);
    return;
  }
  if (pending) native.PostWake();
  if (!native.real_time) return;
  const std::optional<int64_t> next = NextTimerDue();
  if (!next) {
    ::KillTimer(native.hwnd, kTickTimer);
    return;
  }
  const int64_t now = clock_.NowMs();
  if (*next <= now) {
    // Due already: the next round runs it, behind what is queued.
    ::KillTimer(native.hwnd, kTickTimer);
    native.PostWake();
    return;
  }
  const int64_t delay = std::min<int64_t>(*next - now, USER_TIMER_MAXIMUM);
  ::SetTimer(native.hwnd, kTickTimer, static_cast<UINT>(delay), nullptr);
}

}  // namespace quenlo
