// The sweep-file reader on arbitrary bytes: every input either reads as a sweep, whose
// lineage and answers can then be built, or raises a SweepFileError naming the file.
// Any other exception, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/lineage.h"
#include "sim/sweep_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const sim::SweepResult sweep = sim::ReadSweepFile(text, "fuzz.json");
    const sim::Lineage lineage = sim::BuildLineage(sweep);
    std::string out = sim::SweepTable(sweep, lineage);
    sim::WriteSweepFile(sweep, lineage, out);
    for (const sim::SweptVariable& v : sweep.variables) {
      try {
        sim::Explain(sweep, lineage, {sim::ExplainQuery::Kind::kByte, v.name, v.ranges.front().first});
      } catch (const sim::LineageError&) {
      }
    }
    for (const sim::SweptBlock& b : sweep.blocks) {
      try {
        sim::Explain(sweep, lineage, {sim::ExplainQuery::Kind::kField, sim::BlockLabel(b.guid), 0x1C});
      } catch (const sim::LineageError&) {
      }
    }
  } catch (const sim::SweepFileError& e) {
    if (std::string_view(e.what()).substr(0, 10) != "fuzz.json:") __builtin_trap();
  }
  return 0;
}
