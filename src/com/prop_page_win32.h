// The property page a Windows host gets: a real IPropertyPage over the control's page
// (com/prop_page.h), whose window is the system's dialog made from the module's dialog
// resource 200 and whose title is string 200. The page exchanges no property, so it is never
// dirty and applying it changes nothing; a property frame (OleCreatePropertyFrame) shows it
// as its one tab.
//
// Threading: apartment. Every call comes on the thread that made the object.
#pragma once

#include <windows.h>
// After windows.h, which it builds on.
#include <ocidl.h>

namespace quenlo_win32 {

// A new page, with one reference on its IPropertyPage; null when memory ran out.
IPropertyPage* NewPropertyPage();

}  // namespace quenlo_win32
