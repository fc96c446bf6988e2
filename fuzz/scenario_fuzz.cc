// The scenario loader on arbitrary bytes: every input is either a scenario or a
// ScenarioError. Any other exception, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::Scenario scenario = sim::ParseScenario(text, "fuzz.yaml");
    (void)scenario;
  } catch (const sim::ScenarioError& e) {
    // A message always names the place.
    if (e.file() != "fuzz.yaml" || e.key().empty()) __builtin_trap();
  }
  return 0;
}
