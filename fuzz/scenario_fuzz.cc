// The scenario loader and the platform set-up on arbitrary bytes: every input either
// configures a platform or raises a ScenarioError naming the place. Any other
// exception, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"
#include "sim/scenario_limits.h"

namespace {

// Limits well below the defaults, so that an input asking for a lot ends quickly (and
// the limits' own errors are fuzzed too).
sim::ScenarioLimits FuzzLimits() {
  sim::ScenarioLimits limits;
  limits.document_nodes = 100'000;
  limits.document_bytes = 4u << 20;
  limits.variable_bytes = 1u << 20;
  limits.memory_bytes = 4u << 20;
  limits.events = 64;
  limits.log_entries = 200'000;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sim::ScenarioLimits limits = FuzzLimits();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::Scenario scenario = sim::ParseScenario(text, "fuzz.yaml", limits);
    sim::Platform platform;
    sim::Configure(scenario, platform);
  } catch (const sim::ScenarioError& e) {
    if (e.file() != "fuzz.yaml" || e.key().empty()) __builtin_trap();
  }
  return 0;
}
