#include "sim/report_faults.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "sim/format.h"

namespace sim {

namespace {

// The log entry types of the services that fault rules fail, and the rule kinds.
struct FaultedService {
  const char* entry_type;
  const char* kind;
};
constexpr FaultedService kFaultedServices[] = {
    {"pool_allocate", "pool"}, {"pages_allocate", "pages"},  {"hob_create", "hob"},
    {"ppi_notify", "notify"},  {"variable_get", "variable"},
};

const char* FaultKindOf(const LogEntry& e) {
  for (const FaultedService& s : kFaultedServices) {
    if (std::strcmp(e.type, s.entry_type) == 0) return s.kind;
  }
  return nullptr;
}

bool AnyRule(const Scenario::Faults& f) {
  return f.pool.Active() || f.pages.Active() || f.hob.Active() || f.notify.Active() ||
         !f.variables.empty();
}

}  // namespace

std::vector<FiredFault> FiredFaults(const EventLog& log) {
  std::vector<FiredFault> fired;
  std::string event;
  std::vector<std::string> handlers;  // the handlers running, innermost last
  for (const LogEntry& e : log.entries()) {
    if (std::strcmp(e.type, "event") == 0) {
      event = e.Text("event");
    } else if (std::strcmp(e.type, "handler_start") == 0) {
      handlers.push_back(e.Text("handler"));
    } else if (std::strcmp(e.type, "handler_end") == 0) {
      if (!handlers.empty()) handlers.pop_back();
    } else if (const char* kind = FaultKindOf(e); kind != nullptr && e.Number("injected") != 0) {
      FiredFault f;
      f.kind = kind;
      if (std::strcmp(kind, "variable") == 0) f.variable = e.Text("name");
      f.call = e.Number("call");
      f.event = event;
      if (!handlers.empty()) f.handler = handlers.back();
      f.status = e.Number("status");
      fired.push_back(std::move(f));
    }
  }
  return fired;
}

std::vector<UnfiredRule> UnfiredRules(const Scenario::Faults& rules,
                                      const std::vector<FiredFault>& fired) {
  auto fired_any = [&](const char* kind, const std::string& variable) {
    for (const FiredFault& f : fired) {
      if (std::strcmp(f.kind, kind) == 0 && f.variable == variable) return true;
    }
    return false;
  };
  std::vector<UnfiredRule> unfired;
  const std::pair<const char*, const CallFault*> call_rules[] = {{"pool", &rules.pool},
                                                                 {"pages", &rules.pages},
                                                                 {"hob", &rules.hob},
                                                                 {"notify", &rules.notify}};
  for (const auto& [kind, rule] : call_rules) {
    if (!rule->Active() || fired_any(kind, "")) continue;
    UnfiredRule u;
    u.kind = kind;
    u.fail_nth = rule->fail_nth;
    u.fail_from = rule->fail_from;
    unfired.push_back(u);
  }
  for (const VariableFault& v : rules.variables) {
    if (fired_any("variable", v.name)) continue;
    UnfiredRule u;
    u.kind = "variable";
    u.variable = v.name;
    u.nth = v.nth;
    u.status = v.status;
    unfired.push_back(u);
  }
  return unfired;
}

void WriteFaultsSection(JsonWriter& w, const Scenario::Faults& rules, const EventLog& log) {
  // Only a rule injects a failure: without one there is nothing to look for in the log.
  const std::vector<FiredFault> fired =
      AnyRule(rules) ? FiredFaults(log) : std::vector<FiredFault>();
  w.BeginObject();
  w.Key("fired").BeginArray();
  for (const FiredFault& f : fired) {
    w.BeginObject();
    w.Key("kind").String(f.kind);
    if (!f.variable.empty()) w.Key("variable").String(f.variable);
    w.Key("call").Uint(f.call);
    w.Key("event").String(f.event);
    if (f.handler) {
      w.Key("handler").String(*f.handler);
    } else {
      w.Key("handler").Null();
    }
    w.Key("status").Hex(f.status);
    w.EndObject();
  }
  w.EndArray();
  w.Key("never_fired").BeginArray();
  for (const UnfiredRule& u : UnfiredRules(rules, fired)) {
    w.BeginObject();
    w.Key("kind").String(u.kind);
    if (std::strcmp(u.kind, "variable") == 0) {
      w.Key("variable").String(u.variable);
      w.Key("status").Hex(u.status);
      w.Key("nth").Uint(u.nth);
    } else if (u.fail_nth != 0) {
      w.Key("fail_nth").Uint(u.fail_nth);
    } else {
      w.Key("fail_from").Uint(u.fail_from);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void AppendFaultsSummary(const Scenario::Faults& rules, const EventLog& log, std::string& out) {
  if (!AnyRule(rules)) return;
  const std::vector<FiredFault> fired = FiredFaults(log);
  const std::vector<UnfiredRule> unfired = UnfiredRules(rules, fired);
  auto line = std::back_inserter(out);
  fmt::format_to(line, "faults: {} fired, {} rule(s) never fired\n", fired.size(), unfired.size());
  for (const FiredFault& f : fired) {
    if (f.variable.empty()) {
      fmt::format_to(line, "  {} call {}", f.kind, f.call);
    } else {
      fmt::format_to(line, "  variable {} read {}", f.variable, f.call);
    }
    fmt::format_to(line, " failed with {} in {} ({})\n",
                   StatusText(static_cast<uint32_t>(f.status)),
                   f.handler ? *f.handler : std::string("no handler"),
                   f.event.empty() ? std::string("before any event") : f.event);
  }
  for (const UnfiredRule& u : unfired) {
    if (!u.variable.empty()) {
      if (u.nth != 0) {
        fmt::format_to(line, "  variable {} read {} ({}): never fired\n", u.variable, u.nth,
                       StatusText(u.status));
      } else {
        fmt::format_to(line, "  variable {} every read ({}): never fired (never read)\n",
                       u.variable, StatusText(u.status));
      }
    } else if (u.fail_nth != 0) {
      fmt::format_to(line, "  {} call {}: never fired\n", u.kind, u.fail_nth);
    } else {
      fmt::format_to(line, "  {} calls from {}: never fired\n", u.kind, u.fail_from);
    }
  }
}

}  // namespace sim
