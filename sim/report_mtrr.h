// The `mtrr` report section: the MTRR settings record that the caching plan handed to
// the platform at the end of PEI, and the memory map it gives, range by range.
//
// The map is worked out the way the processor resolves an access (fixed MTRRs below
// 1 MiB when enabled, then the matching variable MTRRs: UC wins, WT beats WB, the
// default type where none matches), evaluated on every edge of every MTRR, so it shows
// what the record means rather than what the module meant.
#pragma once

#include <cstdint>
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

// {"default_type", "fixed": [{msr, value}], "variable": [{slot, base, mask}],
//  "map": [{base, end, type}]} with hex strings; `variable` lists the first
// `variable_count` pairs.
Json MtrrReport(const pei::MtrrSettings& record, uint32_t address_width, uint32_t variable_count);

// The same from the bytes handed to Machine::RecordMtrrSettings; null when there are
// none or they are not one settings record.
Json MtrrReportFromBytes(const std::vector<uint8_t>& record, uint32_t address_width,
                         uint32_t variable_count);

// The section for a run: the address width as the module reads it from the scenario's
// CPUID leaves 0x80000000 / 0x80000008, the variable count from the platform's MTRRCAP
// (at most 32), and `recorded`, the bytes the platform kept from RecordMtrrSettings
// (empty: the plan did not run; the section is then null).
Json MtrrReportFor(const ReportContext& context, const std::vector<uint8_t>& recorded);

// "mtrr: 0x0-0x9FFFF WB, 0xA0000-0xBFFFF UC, …": the map on one line per range for the
// text summary.
std::string DescribeMtrrMap(const std::vector<MtrrMapRange>& map);

}  // namespace sim
