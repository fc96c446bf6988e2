// Whole runs of arbitrary scenarios: whatever a scenario holds (setup variables, HOBs,
// config-block tables, board tables in memory, device registers), the module and the
// platform run the events to their end or to a reset, and the report, the summary and
// the converted logo as a PNG image are written. Only ScenarioErrors may come back; a
// crash, a hang or any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/png_image.h"
#include "sim/report.h"
#include "sim/report_graphics.h"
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
    const sim::RunOutcome outcome = sim::RunScenario(scenario, platform);
    // The log stays within its limit, and a run stopped by it kept the limit's worth.
    const size_t logged = platform.log().size();
    if (logged > limits.log_entries || (outcome.log_full && logged != limits.log_entries)) {
      __builtin_trap();
    }
    // The report must read back as JSON, whatever the texts it took from memory.
    const std::string report = sim::ReportText({scenario, platform, outcome});
    if (!sim::Json::accept(report)) __builtin_trap();
    (void)sim::BuildSummary({scenario, platform, outcome});
    // What `--logo` writes, from whatever the graphics block holds at the end.
    if (const auto logo = sim::ConvertedLogo(platform)) {
      if (sim::EncodePng(logo->width, logo->height, logo->bgrx).empty()) __builtin_trap();
    }
  } catch (const sim::ScenarioError& e) {
    if (e.file() != "fuzz.yaml" || e.key().empty()) __builtin_trap();
  }
  return 0;
}
