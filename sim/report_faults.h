// The report's `faults` section and the summary's fault lines: every failure the
// scenario's fault rules injected, and every rule that never fired.
//
// A failure that fired is read back from the event log: the entry of the failed call
// is marked `injected` and carries the call's number (the count its rule went by: calls
// of that service, or reads of that variable, from 1); the event and the handler
// running at the time come from the `event` and `handler_start`/`handler_end` entries
// around it. A rule of the scenario that no logged failure matches never fired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/event_log.h"
#include "sim/json_writer.h"
#include "sim/scenario.h"

namespace sim {

struct FiredFault {
  const char* kind = "";               // "pool", "pages", "hob", "notify" or "variable"
  std::string variable;                // the variable's name (kind "variable")
  uint64_t call = 0;                   // from 1
  std::string event;                   // the scenario event that was running ("" before any)
  std::optional<std::string> handler;  // the innermost module handler running, if any
  uint64_t status = 0;                 // what the failed call returned
};

std::vector<FiredFault> FiredFaults(const EventLog& log);

// A rule of the scenario with no failure in `fired`.
struct UnfiredRule {
  const char* kind = "";
  std::string variable;   // kind "variable"
  uint32_t fail_nth = 0;  // call rules: the one that is set
  uint32_t fail_from = 0;
  uint32_t nth = 0;     // variable rules: 0 for every read
  uint32_t status = 0;  // variable rules
};

std::vector<UnfiredRule> UnfiredRules(const Scenario::Faults& rules,
                                      const std::vector<FiredFault>& fired);

// {"fired": [...], "never_fired": [...]} (docs/report.md, "The faults section").
void WriteFaultsSection(JsonWriter& w, const Scenario::Faults& rules, const EventLog& log);
// "faults: N fired, M never fired" and one line each; nothing when the scenario has no
// fault rule.
void AppendFaultsSummary(const Scenario::Faults& rules, const EventLog& log, std::string& out);

}  // namespace sim
