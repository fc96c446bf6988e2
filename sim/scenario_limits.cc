/*
 * Keeps one running total per limit and words the errors for passing one. The number shown, its
 * format and the option named all come from the limit's table row, so messages follow the table.
 */
#include "sim/scenario_limits.h"

#include "sim/format.h"
#include "sim/scenario.h"

namespace sim {

namespace {

std::string Amount(const ScenarioLimitRow& row, uint64_t n) {
  return row.bytes ? HexText(n) : std::to_string(n);
}

}  // namespace

const ScenarioLimitRow& LimitRow(ScenarioLimit limit) {
  // Plain indexing works because the header's static_assert keeps the rows in enumerator order.
  return kScenarioLimits[static_cast<size_t>(limit)];
}

bool LimitCounter::Add(ScenarioLimit limit, uint64_t amount) {
  uint64_t& count = counts_[static_cast<size_t>(limit)];
  // Saturates, since a wrapped sum would look small and pass. The amount stays counted even when
  // the result is false.
  count = amount > UINT64_MAX - count ? UINT64_MAX : count + amount;
  // Reaching the limit exactly still passes: with 1024 allowed, 1024 is accepted and 1025 is not.
  return count <= limits_.*LimitRow(limit).value;
}

void LimitCounter::Refuse(ScenarioLimit limit, int line, const std::string& key) const {
  const uint64_t n = count(limit);
  // UINT64_MAX may be a saturated total rather than the real one, so the message then omits it.
  Refuse(
      limit, line, key,
      n == UINT64_MAX ? std::string() : "this entry brings them to " + Amount(LimitRow(limit), n));
}

void LimitCounter::Refuse(ScenarioLimit limit, int line, const std::string& key,
                          const std::string& detail) const {
  const ScenarioLimitRow& row = LimitRow(limit);
  throw ScenarioError(file_, line, key,
                      "expected at most " + Amount(row, limits_.*row.value) + " " + row.counts +
                          (detail.empty() ? "" : " (" + detail + ")") + "; " + row.option +
                          " raises the limit");
}

std::string LogLimitMessage(const ScenarioLimits& limits) {
  const ScenarioLimitRow& row = LimitRow(ScenarioLimit::kLogEntries);
  return "the run stopped: the event log reached its limit of " + Amount(row, limits.*row.value) +
         " entries; " + row.option + " raises the limit";
}

}  // namespace sim
