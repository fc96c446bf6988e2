/*
 * Finds a variable's rule by linear search; a name without a rule is neither counted nor failed.
 */
#include "sim/fault_plan.h"

namespace sim {

void FaultPlan::SetVariableRule(const std::string& name, VariableFaultRule rule) {
  for (VariableCounter& v : variables_) {
    if (v.name == name) {
      v.rule = rule;
      v.reads = 0;
      return;
    }
  }
  variables_.push_back({name, rule, 0});
}

bool FaultPlan::FailsRead(const std::string& name, uint32_t* status) {
  for (VariableCounter& v : variables_) {
    if (v.name != name) continue;
    const uint32_t read = ++v.reads;
    // The read is already counted here, so nth is 1-based; a read that passes leaves status
    // untouched.
    if (v.rule.nth != 0 && v.rule.nth != read) return false;
    *status = v.rule.status;
    return true;
  }
  return false;
}

}  // namespace sim
