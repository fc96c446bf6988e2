// The `mtrr` report section: the MTRR settings record that the caching plan handed to
// the platform at the end of PEI, and the memory map it gives, range by range.
//
// The map is worked out the way the processor resolves an access (fixed MTRRs below
// 1 MiB when enabled, then the matching variable MTRRs: UC wins, WT beats WB, the
// default type where none matches), evaluated on every edge of every MTRR, so it shows
// what the record means rather than what the module meant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/caching/mtrr.h"
#include "sim/report.h"

namespace sim {

struct MtrrMapRange {
  uint64_t base = 0;
  uint64_t end = 0;  // exclusive
  std::string type;  // "UC", "WC", "WT", "WP", "WB", "undefined" (conflicting MTRRs) or hex
};

// The address space [0, 2^address_width) split into ranges of one effective type,
// adjacent ranges of the same type merged. Only the first `variable_count` pairs count.
std::vector<MtrrMapRange> MtrrMemoryMap(const pei::MtrrSettings& record, uint32_t address_width,
                                        uint32_t variable_count);

// The record a run kept and how it is read: the address width as the module reads it
// from the scenario's CPUID leaves 0x80000000 / 0x80000008, the variable count from
// the platform's MTRRCAP (at most 32).
struct MtrrRecordOfRun {
  pei::MtrrSettings record{};
  uint32_t address_width = 36;
  uint32_t variable_count = 0;
};
// From `recorded`, the bytes the platform kept from RecordMtrrSettings; none when
// there are none (the plan did not run) or they are not one settings record.
std::optional<MtrrRecordOfRun> MtrrRecordFor(const ReportContext& context,
                                             const std::vector<uint8_t>& recorded);

// The section: {"default_type", "fixed": [{msr, value}], "variable": [{slot, base,
// mask}], "map": [{base, end, type}]} with hex strings, `variable` listing the first
// `variable_count` pairs; null without a record.
void WriteMtrrSection(JsonWriter& w, const std::optional<MtrrRecordOfRun>& record);

// The section as a tree, for tests: from the bytes handed to
// Machine::RecordMtrrSettings (null when they are not one settings record), and for a
// run (null when `recorded` is empty).
Json MtrrReportFromBytes(const std::vector<uint8_t>& record, uint32_t address_width,
                         uint32_t variable_count);
Json MtrrReportFor(const ReportContext& context, const std::vector<uint8_t>& recorded);

// "mtrr: 0x0-0x9FFFF WB, 0xA0000-0xBFFFF UC, …": the map on one line per range for the
// text summary.
std::string DescribeMtrrMap(const std::vector<MtrrMapRange>& map);

}  // namespace sim
