// The message a scenario text is refused with, for tests of the loader's errors.
#pragma once

#include <string>

#include "sim/scenario.h"

namespace sim::test_support {

// ParseScenario's ScenarioError message for `text` read as `file`, or "(accepted)".
inline std::string ScenarioErrorOf(const std::string& text, const std::string& file = "bad.yaml") {
  try {
    ParseScenario(text, file);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace sim::test_support
