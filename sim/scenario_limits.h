// The limits on what a scenario may ask for, so that no input (a file of aliases, an
// endless device file, thousands of events) can take gigabytes or minutes.
//
// `ScenarioLimits` holds one number per limit; its defaults leave room for every real
// board many times over, and `peisim run` raises each with an option. `kScenarioLimits`
// is the one table of limits: the member, the option that raises it and what it counts.
// Code that reads a scenario charges what an entry asks for to a `LimitCounter`, which
// throws a ScenarioError naming the entry (file, line, key), the limit and its option
// once a count passes its limit. A new scenario key charges its bytes to the limit they
// belong to (variables, placed memory) with one `Charge` call per entry; a new kind of
// limit is one member, one enumerator and one row here.
//
// The event log's length is checked while the scenario runs (sim/event_log.h keeps at
// most `log_entries` entries); a run that reaches it stops, and `peisim run` fails
// with exit status 1 (`LogLimitMessage`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

struct ScenarioLimits {
  uint64_t file_bytes = 64ull << 20;       // the scenario file's size
  uint64_t document_nodes = 2'000'000;     // YAML nodes, each alias counted as what it names
  uint64_t document_bytes = 128ull << 20;  // bytes of scalars, each alias counted likewise
  uint64_t variable_bytes = 16ull << 20;   // the sizes of all `variables`
  uint64_t memory_bytes = 64ull << 20;     // bytes placed in memory and device memory
  uint64_t events = 1024;                  // entries of `events`
  uint64_t log_entries = 1'000'000;        // entries of the run's event log
};

enum class ScenarioLimit {
  kFileBytes,
  kDocumentNodes,
  kDocumentBytes,
  kVariableBytes,
  kMemoryBytes,
  kEvents,
  kLogEntries,
};

struct ScenarioLimitRow {
  ScenarioLimit limit;
  uint64_t ScenarioLimits::*value;
  const char* option;  // the `peisim run` option that sets it
  const char* counts;  // what the limit counts, as the messages and --help say it
  bool bytes;          // a number of bytes (shown in hex), else a count (decimal)
};

inline constexpr ScenarioLimitRow kScenarioLimits[] = {
    {ScenarioLimit::kFileBytes, &ScenarioLimits::file_bytes, "--max-file-bytes",
     "bytes of the scenario file", true},
    {ScenarioLimit::kDocumentNodes, &ScenarioLimits::document_nodes, "--max-document-nodes",
     "YAML nodes of the document, each alias counted as the nodes it names", false},
    {ScenarioLimit::kDocumentBytes, &ScenarioLimits::document_bytes, "--max-document-bytes",
     "bytes of YAML scalars of the document, each alias counted as the bytes it names", true},
    {ScenarioLimit::kVariableBytes, &ScenarioLimits::variable_bytes, "--max-variable-bytes",
     "bytes of all variables", true},
    {ScenarioLimit::kMemoryBytes, &ScenarioLimits::memory_bytes, "--max-memory-bytes",
     "bytes placed in memory (memory, hobs, gpio_tables, firmware_files, microcode) and in "
     "device memory (pci configuration spaces, mailbox and crashlog blocks)",
     true},
    {ScenarioLimit::kEvents, &ScenarioLimits::events, "--max-events", "events", false},
    {ScenarioLimit::kLogEntries, &ScenarioLimits::log_entries, "--max-log-entries",
     "entries of the event log", false},
};

constexpr bool LimitRowsInOrder() {
  size_t i = 0;
  for (const ScenarioLimitRow& row : kScenarioLimits) {
    if (static_cast<size_t>(row.limit) != i++) return false;
  }
  return true;
}
static_assert(LimitRowsInOrder(), "one row per limit, in the order of ScenarioLimit");

const ScenarioLimitRow& LimitRow(ScenarioLimit limit);

// Counts what a scenario asks for against its limits.
class LimitCounter {
 public:
  LimitCounter(const ScenarioLimits& limits, const std::string& file)
      : limits_(limits), file_(file) {}

  // Adds `amount` to the count of `limit`. Throws ScenarioError at `line` and `key`
  // when the count then exceeds the limit.
  void Charge(ScenarioLimit limit, uint64_t amount, int line, const std::string& key) {
    if (!Add(limit, amount)) Refuse(limit, line, key);
  }
  // Adds `amount` to the count of `limit`; false when the count then exceeds the limit
  // (for callers that work out the key only then).
  bool Add(ScenarioLimit limit, uint64_t amount);
  // Throws the ScenarioError of `limit` passed at `line` and `key`, saying what the
  // count came to, or `detail` in its place.
  [[noreturn]] void Refuse(ScenarioLimit limit, int line, const std::string& key) const;
  [[noreturn]] void Refuse(ScenarioLimit limit, int line, const std::string& key,
                           const std::string& detail) const;

  uint64_t count(ScenarioLimit limit) const { return counts_[static_cast<size_t>(limit)]; }
  const ScenarioLimits& limits() const { return limits_; }

 private:
  const ScenarioLimits& limits_;
  const std::string& file_;
  uint64_t counts_[sizeof(kScenarioLimits) / sizeof(kScenarioLimits[0])] = {};
};

// The message of a run stopped by the event log's limit: which limit, and the option
// that raises it.
std::string LogLimitMessage(const ScenarioLimits& limits);

}  // namespace sim
