// The object a Windows host gets for a control: a real IDispatch over the control's dispatch
// table, the connection point of the event interface, and the class information that script
// hosts and containers find the events through. The control's own object model is not the
// platform's (its Variant, IDispatch and strings differ), so no host ever sees the control
// itself; every value crosses through com/automation_win32.h.
//
//   IDispatch (also as _DQuenlo)  GetIDsOfNames, case-blind; Invoke by DISPID with the
//                                 platform's DISPPARAMS (reversed, named, DISPID_PROPERTYPUT),
//                                 the control's errors as DISP_E_EXCEPTION with its code and
//                                 text; GetTypeInfo from the type library in the module
//   IConnectionPointContainer     one point, for _DQuenloEvents
//   IProvideClassInfo(2)          the coclass, and _DQuenloEvents as the default source
//   IPersistPropertyBag, IPersistStreamInit, IPersistStorage
//                                 the control's settings in a container's document
//                                 (com/persist_win32.h)
//   ISpecifyPropertyPages         the control's one property page (com/prop_page_win32.h)
//   IOleObject, IOleControl, IViewObject2, IQuickActivate
//                                 the control on a container's form: its site and ambient
//                                 UserMode, its extent and its picture (com/embedding_win32.h)
//
// The bridge is the control's site: the control raises its events from its window procedure,
// on the host's thread, and the bridge calls the sinks there, before the procedure goes on.
//
// Threading: apartment. Every call comes on the thread that made the object.
#pragma once

#include <memory>

#include "control/quenlo_ctrl.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <oaidl.h>

namespace quenlo_win32 {

// A new object around control, with one reference on its IDispatch; null when memory ran out.
IDispatch* NewControlBridge(std::unique_ptr<quenlo::CQuenloCtrl> control);

}  // namespace quenlo_win32
