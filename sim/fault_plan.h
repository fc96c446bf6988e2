// The fault plan: failures a scenario injects into platform services.
//
// A call rule fails the Nth call of one service (from 1) or every call from the Nth
// on; a variable rule makes GetVariable of one variable return a status, on every read
// or only on the Nth. The plan counts the calls and reads itself, so a service asks
// once per call whether this one fails. The PEI core logs injected failures as such.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Fails the Nth call (from 1), or every call from the Nth on; 0 = unset.
struct CallFaultRule {
  uint32_t fail_nth = 0;
  uint32_t fail_from = 0;
  bool Fails(uint32_t n) const {
    return (fail_nth != 0 && n == fail_nth) || (fail_from != 0 && n >= fail_from);
  }
};

struct VariableFaultRule {
  uint32_t status = 0;
  uint32_t nth = 0;  // 0: every read of the variable; N: only the Nth (from 1)
};

class FaultPlan {
 public:
  enum class Service : uint8_t { kPool, kPages, kHob, kNotify };

  void SetRule(Service service, CallFaultRule rule) { calls_[Index(service)].rule = rule; }
  // Replaces the rule of `name` (an ASCII variable name).
  void SetVariableRule(const std::string& name, VariableFaultRule rule);

  // Counts one call of `service`; true when the plan fails this one.
  bool Fails(Service service) {
    Counter& c = calls_[Index(service)];
    return c.rule.Fails(++c.count);
  }
  // Counts one read of `name`; true (and the status to return) when the plan fails it.
  bool FailsRead(const std::string& name, uint32_t* status);

  uint32_t calls(Service service) const { return calls_[Index(service)].count; }

 private:
  static unsigned Index(Service s) { return static_cast<unsigned>(s); }
  struct Counter {
    CallFaultRule rule;
    uint32_t count = 0;
  };
  struct VariableCounter {
    std::string name;
    VariableFaultRule rule;
    uint32_t reads = 0;
  };
  Counter calls_[4];
  std::vector<VariableCounter> variables_;  // few; searched in order
};

}  // namespace sim
