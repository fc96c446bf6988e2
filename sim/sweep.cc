#include "sim/sweep.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "sim/configure.h"
#include "sim/format.h"

namespace sim {

namespace {

constexpr PolicyKind kTables[] = {PolicyKind::kSiliconPolicy, PolicyKind::kPreMemoryPolicy};

// A variable of the sweep as the runs need it: where it is in the scenario and the first
// event of the base run that read it.
struct VariablePlan {
  const Scenario::Variable* variable = nullptr;
  size_t first_event = 0;  // the number of events that ran when none read it
  bool read = false;
};

// A policy table of the base run at its end: its blocks lie one after the other from
// `start`, as the platform laid them out at boot.
struct TableLayout {
  PolicyKind kind = PolicyKind::kSiliconPolicy;
  uint32_t start = 0;
  std::vector<uint8_t> bytes;  // from `start` to the end of the last block
  struct Block {
    pei::Guid guid;
    uint32_t offset;  // in `bytes`
    uint32_t size;
  };
  std::vector<Block> blocks;
};

// What the runs are compared with: the base run's tables and PCDs at its end.
struct Base {
  std::vector<TableLayout> tables;
  std::vector<PcdView> pcds;
  std::vector<PcdExView> pcd_exs;
};

// Platforms for the runs of one worker: configured from the scenario with one byte of
// one variable set, on which the base run's events before a given one have run. For each
// such event one platform is configured, taken through the events before it and saved
// there (Platform::Snapshot); each run restores it and sets its byte, the byte of the
// run before put back first (the variables are not part of what a snapshot saves).
class RunFactory {
 public:
  explicit RunFactory(const Scenario& scenario) : scenario_(scenario) {}

  // A platform ready for event `first_event` of the scenario, with byte `offset` of
  // `variable` set to `value`.
  Platform& Start(const Scenario::Variable& variable, uint32_t offset, uint8_t value,
                  size_t first_event) {
    Saved& saved = SavedBefore(first_event);
    Platform& platform = *saved.platform;
    platform.Restore();
    if (saved.set != nullptr) {
      platform.SetVariableByte(saved.set->name, saved.set->vendor, saved.offset,
                               saved.set->data[saved.offset]);
    }
    platform.SetVariableByte(variable.name, variable.vendor, offset, value);
    saved.set = &variable;
    saved.offset = offset;
    return platform;
  }

 private:
  struct Saved {
    std::unique_ptr<Platform> platform;
    const Scenario::Variable* set = nullptr;  // the variable whose byte the last run set
    uint32_t offset = 0;
  };

  Saved& SavedBefore(size_t first_event) {
    auto it = saved_.find(first_event);
    if (it != saved_.end()) return it->second;
    Saved saved;
    saved.platform = std::make_unique<Platform>();
    Configure(scenario_, *saved.platform);
    for (size_t e = 0; e < first_event; ++e) {
      const EventResult r = saved.platform->RunEvent(scenario_.events[e].kind);
      static_cast<void>(r);
    }
    saved.platform->Snapshot();
    return saved_.emplace(first_event, std::move(saved)).first->second;
  }

  const Scenario& scenario_;
  std::map<size_t, Saved> saved_;  // by the event the runs go on with
};

std::vector<uint8_t> UniqueValues(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out;
  for (uint8_t v : values) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

std::string VariableNames(const Scenario& scenario) {
  std::string names;
  for (const Scenario::Variable& v : scenario.variables) {
    names += names.empty() ? "" : ", ";
    names += v.name;
  }
  return names.empty() ? "none" : names;
}

// Adds [first, last] to the ascending, disjoint inclusive ranges of `ranges`.
void AddRange(std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t first, uint32_t last) {
  ranges.emplace_back(first, last);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= uint64_t{merged.back().second} + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

// The variables of the sweep, in the scenario's order, each with the bytes to set.
std::vector<std::pair<const Scenario::Variable*, SweptVariable>> ChooseVariables(
    const Scenario& scenario, const SweepOptions& options) {
  std::vector<std::pair<const Scenario::Variable*, SweptVariable>> out;
  auto entry = [&](const Scenario::Variable& v) -> SweptVariable& {
    for (auto& e : out) {
      if (e.first == &v) return e.second;
    }
    SweptVariable s;
    s.name = v.name;
    s.vendor = v.vendor;
    s.data = v.data;
    out.emplace_back(&v, std::move(s));
    return out.back().second;
  };
  if (options.ranges.empty()) {
    for (const Scenario::Variable& v : scenario.variables) {
      if (IsSetupVariable(v.name) && !v.data.empty()) {
        AddRange(entry(v).ranges, 0, static_cast<uint32_t>(v.data.size() - 1));
      }
    }
  }
  for (const SweepRange& r : options.ranges) {
    auto it = std::find_if(scenario.variables.begin(), scenario.variables.end(),
                           [&](const Scenario::Variable& v) { return v.name == r.variable; });
    if (it == scenario.variables.end()) {
      throw SweepError(fmt::format("the scenario gives no variable {} (it gives {})", r.variable,
                                   VariableNames(scenario)));
    }
    if (it->data.empty()) throw SweepError(fmt::format("{}: the variable holds no bytes", r.variable));
    const uint32_t last = r.whole ? static_cast<uint32_t>(it->data.size() - 1) : r.last;
    if (!r.whole && r.first > r.last) {
      throw SweepError(fmt::format("{}: the range {}-{} is empty", r.variable, AsHex{r.first},
                                   AsHex{r.last}));
    }
    if (last >= it->data.size()) {
      throw SweepError(fmt::format("{}: offset {} is past the end of the variable ({} bytes)",
                                   r.variable, AsHex{last}, AsHex{it->data.size()}));
    }
    AddRange(entry(*it).ranges, r.whole ? 0 : r.first, last);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });  // scenario order
  return out;
}

// The first event of the base run that read each variable: events count from the log's
// `event` entries, reads are its `variable_get` entries (any outcome).
void FindFirstReads(const EventLog& log, size_t events_run, std::vector<VariablePlan>& plans) {
  for (VariablePlan& p : plans) p.first_event = events_run;
  size_t event = 0;
  bool in_event = false;
  for (const LogEntry& e : log.entries()) {
    if (std::strcmp(e.type, "event") == 0) {
      event = in_event ? event + 1 : 0;
      in_event = true;
      continue;
    }
    if (!in_event || std::strcmp(e.type, "variable_get") != 0) continue;
    const LogField* guid = e.Find("guid");
    if (guid == nullptr || guid->kind != LogField::Kind::kGuid) continue;
    const std::string name = e.Text("name");
    for (VariablePlan& p : plans) {
      if (!p.read && p.variable->name == name && p.variable->vendor == e.GuidOf(*guid)) {
        p.read = true;
        p.first_event = event;
      }
    }
  }
}

Base CaptureBase(const Platform& platform) {
  Base base;
  for (PolicyKind kind : kTables) {
    const PolicyTableView view = platform.PolicyTable(kind);
    if (!view.installed || view.blocks.empty()) continue;
    TableLayout t;
    t.kind = kind;
    t.start = view.blocks.front().address;
    for (const ConfigBlockView& b : view.blocks) {
      t.blocks.push_back({b.guid, b.address - t.start, static_cast<uint32_t>(b.bytes.size())});
      t.bytes.insert(t.bytes.end(), b.bytes.begin(), b.bytes.end());
    }
    base.tables.push_back(std::move(t));
  }
  base.pcds = platform.Pcds();
  base.pcd_exs = platform.PcdExs();
  return base;
}

void CompareBlocks(const Base& base, const Platform& platform, std::vector<SweepChange>& out) {
  for (const TableLayout& t : base.tables) {
    const std::vector<uint8_t> now =
        platform.Peek(t.start, static_cast<uint32_t>(t.bytes.size()));
    if (std::memcmp(now.data(), t.bytes.data(), now.size()) == 0) continue;
    for (const TableLayout::Block& b : t.blocks) {
      const uint8_t* before = t.bytes.data() + b.offset;
      const uint8_t* after = now.data() + b.offset;
      if (std::memcmp(before, after, b.size) == 0) continue;
      for (BlockChange& c : BlockChanges(before, b.size, after, b.size)) {
        out.push_back({t.kind, b.guid, std::move(c)});
      }
    }
  }
}

// Merges two token-ordered PCD lists, keeping the tokens whose values differ.
template <typename View, typename Key>
void ComparePcds(const std::vector<View>& base, const std::vector<View>& now, Key key, bool ex,
                 std::vector<PcdChange>& out) {
  size_t i = 0, j = 0;
  while (i < base.size() || j < now.size()) {
    const View* b = i < base.size() ? &base[i] : nullptr;
    const View* n = j < now.size() ? &now[j] : nullptr;
    if (b != nullptr && n != nullptr && key(*n) < key(*b)) b = nullptr;
    if (b != nullptr && n != nullptr && key(*b) < key(*n)) n = nullptr;
    const View& any = b != nullptr ? *b : *n;
    const uint64_t before = b != nullptr ? b->value : 0;
    const uint64_t after = n != nullptr ? n->value : 0;
    if (before != after) {
      PcdChange c;
      c.ex = ex;
      c.token = any.token;
      c.before = before;
      c.after = after;
      c.is_bool = any.is_bool;
      if constexpr (std::is_same_v<View, PcdExView>) c.space = any.space;
      out.push_back(c);
    }
    if (b != nullptr) ++i;
    if (n != nullptr) ++j;
  }
}

void CompareRun(const Base& base, const Platform& platform, SweepRun& run) {
  CompareBlocks(base, platform, run.changes);
  ComparePcds(base.pcds, platform.Pcds(), [](const PcdView& p) { return p.token; }, false,
              run.pcds);
  // Token-space PCDs come ordered by space, then token, in the platform's own GUID order.
  ComparePcds(
      base.pcd_exs, platform.PcdExs(),
      [](const PcdExView& p) {
        std::array<uint8_t, 20> k{};
        for (unsigned i = 0; i < 16; ++i) k[i] = p.space.Byte(i);
        for (unsigned i = 0; i < 4; ++i) k[16 + i] = static_cast<uint8_t>(p.token >> (24 - 8 * i));
        return k;
      },
      true, run.pcds);
}

// A run to make: its index in the result and the event it starts from.
struct Job {
  size_t run;
  size_t first_event;
};

unsigned WorkerCount(unsigned jobs, size_t work) {
  unsigned n = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
  if (work < n) n = static_cast<unsigned>(std::max<size_t>(work, 1));
  return n;
}

}  // namespace

SweepResult RunSweep(const Scenario& scenario, const SweepOptions& options) {
  SweepResult result;
  result.base = scenario.file;
  result.values = UniqueValues(options.values);
  if (result.values.empty()) throw SweepError("no values to set the bytes to");

  auto chosen = ChooseVariables(scenario, options);
  std::vector<VariablePlan> plans;
  for (auto& [variable, swept] : chosen) {
    plans.push_back({variable, 0, false});
    result.variables.push_back(std::move(swept));
  }

  Platform base_platform;
  const RunOutcome base_outcome = RunScenario(scenario, base_platform);
  FindFirstReads(base_platform.log(), base_outcome.results.size(), plans);
  const Base base = CaptureBase(base_platform);
  for (const TableLayout& t : base.tables) {
    for (const TableLayout::Block& b : t.blocks) {
      result.blocks.push_back(
          {t.kind, b.guid,
           std::vector<uint8_t>(t.bytes.begin() + b.offset, t.bytes.begin() + b.offset + b.size)});
    }
  }

  std::vector<Job> jobs;
  for (uint32_t vi = 0; vi < result.variables.size(); ++vi) {
    const SweptVariable& v = result.variables[vi];
    for (const auto& [first, last] : v.ranges) {
      for (uint64_t offset = first; offset <= last; ++offset) {
        for (uint8_t value : result.values) {
          SweepRun run;
          run.variable = vi;
          run.offset = static_cast<uint32_t>(offset);
          run.value = value;
          if (plans[vi].read && v.data[offset] != value) {
            jobs.push_back({result.runs.size(), plans[vi].first_event});
          }
          result.runs.push_back(std::move(run));
        }
      }
    }
  }
  result.runs_made = jobs.size();

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards `done`, the progress callback and `error`
  size_t done = 0;
  std::exception_ptr error;
  auto work = [&] {
    try {
      RunFactory factory(scenario);
      for (size_t i; !failed && (i = next++) < jobs.size();) {
        SweepRun& run = result.runs[jobs[i].run];
        Platform& platform = factory.Start(*plans[run.variable].variable, run.offset, run.value,
                                           jobs[i].first_event);
        for (size_t e = jobs[i].first_event; e < scenario.events.size() && !platform.ended(); ++e) {
          const EventResult r = platform.RunEvent(scenario.events[e].kind);
          static_cast<void>(r);
        }
        CompareRun(base, platform, run);
        if (options.progress) {
          std::lock_guard<std::mutex> lock(mutex);
          options.progress(++done, jobs.size());
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  const unsigned workers = WorkerCount(options.jobs, jobs.size());
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace sim
