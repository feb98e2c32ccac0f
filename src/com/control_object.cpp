// The control as the framework's object, for hosts built from the same sources as the module.
#include "com/control_object.h"

#include "com/prop_page.h"
#include "control/quenlo_ctrl.h"
#include "control/type_library.h"
#include "framework/olecontrol_object.h"

namespace quenlo {

IUnknown* NewControlObject(std::unique_ptr<CQuenloCtrl> control) {
  return static_cast<IDispatch*>(new COleControlObject(std::move(control), DIID__DQuenlo));
}

IUnknown* NewPropertyPageObject() {
  return new CQuenloPropPage();
}

}  // namespace quenlo
