// The module's identities for registration_check.cpp, taken from the library's own header in a
// file of their own: com/module.h declares the entry points with the library's types, which
// the system's headers declare again with theirs.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/guid.h"

namespace quenlo::test {

struct ModuleIdentities {
  GUID control;
  GUID page;
  GUID libid;
  std::vector<GUID> interfaces;  // the dispatch interface and the event interface
  const char* progid;
  const char* page_progid;
  uint32_t misc_status;
  uint32_t control_name_id;  // the string resources of the type names
  uint32_t page_name_id;
};

ModuleIdentities TheModuleIdentities();

}  // namespace quenlo::test
