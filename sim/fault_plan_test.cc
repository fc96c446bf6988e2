/*
 * Runs call and variable rules through consecutive calls and compares which ones fail, so the
 * tests pin down the counting from 1 as well as the rules.
 */
#include "sim/fault_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// Each call moves the plan's counter on, so a second run for the same service continues from n,
// not from 1.
std::vector<bool> Calls(FaultPlan& plan, FaultPlan::Service s, int n) {
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) out.push_back(plan.Fails(s));
  return out;
}

TEST(FaultPlan, CallRulesFailTheNthCallOrEveryCallFromTheNthOn) {
  FaultPlan plan;
  plan.SetRule(FaultPlan::Service::kPool, CallFaultRule{2, 0});
  plan.SetRule(FaultPlan::Service::kPages, CallFaultRule{0, 3});
  EXPECT_EQ(Calls(plan, FaultPlan::Service::kPool, 4),
            (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(Calls(plan, FaultPlan::Service::kPages, 4),
            (std::vector<bool>{false, false, true, true}));
  // kHob has no rule: both of its fields are 0, meaning unset, so no count matches.
  EXPECT_EQ(Calls(plan, FaultPlan::Service::kHob, 3), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(plan.calls(FaultPlan::Service::kPool), 4u);
  EXPECT_EQ(plan.calls(FaultPlan::Service::kNotify), 0u);
}

TEST(FaultPlan, VariableRulesFailEveryReadOrOnlyTheNthOfThatVariable) {
  FaultPlan plan;
  plan.SetVariableRule("Setup", VariableFaultRule{0x80000007, 0});
  plan.SetVariableRule("PchSetup", VariableFaultRule{0x8000000E, 2});
  uint32_t status = 0;
  EXPECT_TRUE(plan.FailsRead("Setup", &status));
  EXPECT_EQ(status, 0x80000007u);
  EXPECT_TRUE(plan.FailsRead("Setup", &status));
  // Cleared so that the 0x8000000E below can only come from the PchSetup rule.
  status = 0;
  EXPECT_FALSE(plan.FailsRead("PchSetup", &status));
  EXPECT_TRUE(plan.FailsRead("PchSetup", &status));
  EXPECT_EQ(status, 0x8000000Eu);
  EXPECT_FALSE(plan.FailsRead("PchSetup", &status));
  // SaSetup has no entry, so the search runs out and the read passes.
  EXPECT_FALSE(plan.FailsRead("SaSetup", &status));
  // A new rule for the variable starts its count again.
  plan.SetVariableRule("PchSetup", VariableFaultRule{0x80000003, 1});
  EXPECT_TRUE(plan.FailsRead("PchSetup", &status));
  EXPECT_EQ(status, 0x80000003u);
}

}  // namespace
}  // namespace sim
