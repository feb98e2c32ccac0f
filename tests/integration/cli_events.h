// The command's jsonl output as events, for the tests that read it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "integration/cli_command.h"

namespace quenlo::cli_test {

// The jsonl events of a kind a command printed so far; lines that are not JSON are skipped.
inline std::vector<nlohmann::json> JsonEvents(const std::string& out, const char* kind) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : Lines(out)) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["event"] == kind) events.push_back(j);
  }
  return events;
}

}  // namespace quenlo::cli_test
