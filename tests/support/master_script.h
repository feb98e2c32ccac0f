// The simulated bus's other master, from the text of its script; a script that does not parse
// fails the test that gave it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/external_master.h"

namespace quenlo::testing {

inline sim::MasterScript Script(const std::string& text) {
  sim::MasterScript script;
  std::string error;
  EXPECT_TRUE(sim::ParseMasterScript(text, script, error)) << error;
  return script;
}

}  // namespace quenlo::testing
