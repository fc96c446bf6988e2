// What a run did, for people and for scripts.
//
// `WriteReport` writes the JSON report (docs/report.md describes every field) as it
// walks the platform: one section per platform aspect (policies, PCDs, HOBs, PPIs,
// allocations, CMOS, port 0x80, trace, results, log), each written by its own function
// in report.cc from the platform's inspection API and the run's outcome, straight into
// the text through a JsonWriter. `WriteSummary` writes the short text `peisim run`
// prints by default: each event with the handlers that ran and their statuses, what
// the module installed, built and set, and per config block the fields that changed
// since the boot.
//
// Numbers that are addresses, values, statuses or types are hex strings ("0x8000000E");
// sizes and counts are JSON integers; byte blobs are upper-case hex without spaces;
// GUIDs are in registry form with braces.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/format.h"
#include "sim/json_writer.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {

using Json = nlohmann::ordered_json;

// Everything a report section may look at.
struct ReportContext {
  const Scenario& scenario;
  const Platform& platform;
  const RunOutcome& outcome;
};

// The JSON report, appended to `out`, ending in a line feed.
void WriteReport(const ReportContext& context, std::string& out);
std::string ReportText(const ReportContext& context);
// The same report read back as a tree, for tests and tools that look into it.
Json BuildReport(const ReportContext& context);

// The text summary, appended to `out`.
void WriteSummary(const ReportContext& context, std::string& out);
std::string BuildSummary(const ReportContext& context);

// One event-log entry as a JSON object: "type" and then its fields (hex fields as hex
// strings, decimal ones as numbers, GUIDs and PCI locations as text). A field named
// "type" is renamed "<first word of the entry type>_type" ("hob_type" for hob_create).
void WriteLogEntry(JsonWriter& w, const LogEntry& entry);
// The entry's fields alone, as members of an object the caller opened.
void WriteLogFields(JsonWriter& w, const LogEntry& entry);
Json LogEntryJson(const LogEntry& entry);

}  // namespace sim
