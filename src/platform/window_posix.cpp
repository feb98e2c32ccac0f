// No system window here: hosts run the loop themselves (RunFor, RunUntil, PumpPending) or fold
// the window's descriptor and next tick into a poll loop of their own.
#include "platform/window.h"

namespace quenlo {

struct Window::Native {};

void Window::NativeDeleter::operator()(Native* native) const {
  delete native;
}

void Window::AttachNative() {}

void Window::WakeNative() {}

void Window::ArmNative(bool /*pending*/) {}

}  // namespace quenlo
