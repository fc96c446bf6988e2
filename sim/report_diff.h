// What differs between two reports, in the terms of the report: per config block and
// field (with the block's name), HOB, PCD, installed PPI, GPIO pad (decoded), MTRR
// memory-map range, trace message, handler status, and the smaller sections.
//
// `DiffReports` compares two reports read as JSON trees (a report file, or the report
// of a scenario just run) section by section:
//   policies        blocks matched by GUID (and occurrence); each run of bytes that
//                   differs is one field, as in the report's `changes`
//   hobs            matched by type and GUID (and occurrence); runs of differing data
//   pcd, pcd_ex     by token (and token space); the value
//   ppis_installed  by GUID (and occurrence); the interface
//   gpio            by pad; each decoded field, and the configuration dwords when
//                   only undecoded bits differ; a pad missing on one side is at reset
//   mtrr            the memory map: each address range whose type differs
//   trace           messages aligned in order (a message only on one side is added or
//                   removed)
//   results         events by position, handlers by position in their event: statuses
//   cmos, port80, reset, allocations, and any other section: value by value
// Addresses where things were placed (of a block, a HOB, a PPI descriptor, an
// allocation) are layout, not a difference. Never compared: `peisim` (the build
// stamp), `scenario` (the input's name) and `log` (every access; any difference of
// effect shows in the sections above).
//
// A report that is not one (a section of the wrong type, a malformed hex string) raises
// `ReportFormatError` naming the path in the report and what was expected.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class ReportFormatError : public std::runtime_error {
 public:
  // "<path>: expected <expected>", path as "policies.SiliconPolicy[2].data".
  ReportFormatError(const std::string& path, const std::string& expected)
      : std::runtime_error(path + ": expected " + expected) {}
};

struct ReportDifference {
  std::string section;  // the report section it is in
  // For people: what differs ("SiliconPolicy graphics 0x0024  8-bit") and each side's
  // value ("0x00", "(absent)").
  std::string item;
  std::string shown_a, shown_b;
  // For scripts: "section", the section's own keys (the block's `table`, `block` and
  // `name`, a field's `offset` and `size`, a pad, a token …), then "a" and "b" in the
  // report's forms (null for a side that does not have it).
  nlohmann::ordered_json detail;
};

// `name_a` and `name_b` name the sides in a ReportFormatError ("a.json: hobs[2].data").
std::vector<ReportDifference> DiffReports(const nlohmann::ordered_json& a,
                                          const nlohmann::ordered_json& b,
                                          const std::string& name_a = "A",
                                          const std::string& name_b = "B");

// The human table: a header line, then one line per difference (section, item, A, B)
// in aligned columns; "no differences" when there are none.
std::string DiffTable(const std::vector<ReportDifference>& differences);

// {"a": name_a, "b": name_b, "equal": bool, "differences": [detail, …]}.
nlohmann::ordered_json DiffJson(const std::vector<ReportDifference>& differences,
                                const std::string& name_a, const std::string& name_b);

// The report in `text`, or nothing when `text` is not a report: not JSON, or JSON
// without a top-level "scenario" member (no scenario has that key), so a scenario.
// Refuses (ReportFormatError, path "<document>") a report nested far deeper than any
// report is, before anything walks it.
std::optional<nlohmann::ordered_json> ParseIfReport(const std::string& text);

}  // namespace sim
