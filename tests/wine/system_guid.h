// The library's identities (quenlo::GUID, as quenlo.idl generates them) as the system's GUID, for
// the check programs that host the module from outside and link nothing of the library.
#pragma once

#include <cstring>

#include "framework/guid.h"

#include <windows.h>

inline ::GUID ToGuid(const quenlo::GUID& g) {
  ::GUID out;
  out.Data1 = g.Data1;
  out.Data2 = g.Data2;
  out.Data3 = g.Data3;
  std::memcpy(out.Data4, g.Data4, sizeof out.Data4);
  return out;
}
