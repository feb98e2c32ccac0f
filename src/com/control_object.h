// The object a host gets for a new control, which its class factory hands out. It owns the
// control, destroys it with its last reference and keeps the module loaded while it lives.
//
// Each platform has its own: control_object.cpp, for hosts built from the same sources, wraps
// the control in the framework's COleControlObject; control_object_win32.cpp gives a Windows
// host a real automation object (com/dispatch_bridge_win32.h), since the framework's types are
// not the platform's.
#pragma once

#include <memory>

#include "framework/com.h"

namespace quenlo {

class CQuenloCtrl;

// One reference, or null when the object cannot be made.
IUnknown* NewControlObject(std::unique_ptr<CQuenloCtrl> control);

// The object a host gets for a new property page, which its class factory hands out: the
// framework's page (com/prop_page.h), or on Windows a real IPropertyPage around it
// (com/prop_page_win32.h). One reference, or null.
IUnknown* NewPropertyPageObject();

}  // namespace quenlo
