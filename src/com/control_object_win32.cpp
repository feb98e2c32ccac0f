// The control as a Windows host gets it: the bridge (com/dispatch_bridge_win32.h).
#include "com/control_object.h"

#include "com/dispatch_bridge_win32.h"
#include "com/prop_page_win32.h"

namespace quenlo {

IUnknown* NewControlObject(std::unique_ptr<CQuenloCtrl> control) {
  ::IDispatch* bridge = quenlo_win32::NewControlBridge(std::move(control));
  // The module's class factory hands this to the platform's CoCreateInstance, which calls it
  // through the platform's IUnknown; ours has the same slots in the same order, which is what
  // lets the platform drive the factory itself.
  return reinterpret_cast<IUnknown*>(static_cast<::IUnknown*>(bridge));
}

IUnknown* NewPropertyPageObject() {
  ::IPropertyPage* page = quenlo_win32::NewPropertyPage();
  // As the control's: the platform calls it through its own IUnknown, whose slots ours match.
  return reinterpret_cast<IUnknown*>(static_cast<::IUnknown*>(page));
}

}  // namespace quenlo
