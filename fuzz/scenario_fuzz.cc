// The scenario loader and the platform set-up on arbitrary bytes: every input either
// configures a platform or raises a ScenarioError naming the place. Any other
// exception, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::Scenario scenario = sim::ParseScenario(text, "fuzz.yaml");
    sim::Platform platform;
    sim::Configure(scenario, platform);
  } catch (const sim::ScenarioError& e) {
    if (e.file() != "fuzz.yaml" || e.key().empty()) __builtin_trap();
  }
  return 0;
}
