// The report's `microcode` section and the summary's CPU lines (docs/report.md, "The
// microcode section"): the patch copy the module published, the patch the simulator's
// own reading of the laid area chooses for the processor (or why none fits), and the
// per-processor region of the CpuSetup update.
#pragma once

#include <string>

#include "sim/json_writer.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {

// null when the module made no copy of a patch; otherwise {"address" (in flash, null
// when the copy's bytes are nowhere in the area), "revision", "total_size", "copy":
// {"address"}}.
void WriteMicrocodeSection(JsonWriter& w, const Scenario& scenario, const Platform& platform);

// "microcode: …" when the scenario lays the area or the module made a copy: the patch
// chosen for the processor, or why none fits, and what the module did where it differs.
void AppendMicrocodeSummary(const Scenario& scenario, const Platform& platform, std::string& out);

// "per-processor region: …" when the CpuSetup update ran: the region's address and
// size from block D4DBA957, checked against CpuSetup 0xF3, MSR 0x35 and the reserved
// pages the module holds.
void AppendPerProcessorRegionSummary(const Scenario& scenario, const Platform& platform,
                                     std::string& out);

}  // namespace sim
