// The limits on what a scenario asks for: each accepted at its limit and refused one
// past it, with a message naming the entry, the limit and the option that raises it.
// The limits are lowered for the tests, so that small inputs reach them.
#include "sim/scenario_limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/format.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {
namespace {

const char kGuid[] = "\"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\"";

// The message `text` is refused with under `limits`, or "(accepted)".
std::string ErrorOf(const std::string& text, const ScenarioLimits& limits,
                    const std::string& file = "s.yaml") {
  try {
    ParseScenario(text, file, limits);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

struct LimitCase {
  const char* name;
  uint64_t ScenarioLimits::*limit;
  std::string text;
  uint64_t needed;      // what `text` asks for: accepted with this limit, refused below
  std::string refused;  // the message one below
};

class ScenarioLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ScenarioLimitTest, AcceptedAtTheLimitRefusedPastIt) {
  const LimitCase& c = GetParam();
  ScenarioLimits limits;
  limits.*c.limit = c.needed;
  EXPECT_EQ(ErrorOf(c.text, limits), "(accepted)");
  limits.*c.limit = c.needed - 1;
  EXPECT_EQ(ErrorOf(c.text, limits), c.refused);
}

// Two variables, the second an alias of the first: 10 nodes are written, 5 more are
// met through the alias; 58 scalar bytes are written, 47 more met through the alias.
const std::string kAliasedVariable =
    std::string("variables:\n  A: &v {guid: ") + kGuid + ", size: 1}\n  B: *v\n";

// Bytes placed in memory, by every key that places them: the text, what it places and
// the entry that passes a limit one below.
struct PlacedMemory {
  const char* name;
  std::string text;
  uint64_t bytes;
  const char* refused_at;
};
const PlacedMemory kPlacedMemory[] = {
    {"Memory", "memory: [{address: 0x1000, data: \"01020304\"}]\n", 4, "1: memory[0]"},
    {"Hobs", std::string("hobs: [{guid: ") + kGuid + ", data: \"0102\"}]\n", 2, "1: hobs[0]"},
    {"Pci", "pci: {\"0:2.0\": {}}\n", 0x1000, "1: pci.0:2.0"},
    {"GpioTables",
     "pch: B\ngpio_tables: [{pcd: 0x0F, entries: [{pad: 0x090E0012, config: [1, 2]}]}]\n", 12,
     "2: gpio_tables[0].entries"},
    {"FirmwareData",
     std::string("firmware_files: [{guid: ") + kGuid +
         ", sections: [{type: 0x19, data: \"010203\"}]}]\n",
     3, "1: firmware_files[0].sections[0].data"},
    {"MailboxRecords", "mailbox: {records: [{offset: 0x100, size: 0x40}]}\n", 0x40,
     "1: mailbox.records[0].size"},
    {"CrashLogMemory", "crashlog: {memory: [{offset: 0, data: \"0102\"}]}\n", 2,
     "1: crashlog.memory[0].data"},
    {"Microcode", "microcode: {patches: [\"0102030405\", {data: \"06\"}]}\n", 6,
     "1: microcode.patches[1]"},
};

std::string Refused(const std::string& where, const std::string& what) {
  return "s.yaml:" + where + ": expected at most " + what;
}

std::vector<LimitCase> Cases() {
  std::vector<LimitCase> cases = {
      {"FileBytes", &ScenarioLimits::file_bytes, "pch: A\n", 7,
       Refused("1: <document>",
               "0x6 bytes of the scenario file (the file holds more); "
               "--max-file-bytes raises the limit")},
      {"DocumentNodes", &ScenarioLimits::document_nodes, kAliasedVariable, 15,
       Refused("3: variables.B",
               "14 YAML nodes of the document, each alias counted as the nodes "
               "it names (this entry brings them to 15); --max-document-nodes "
               "raises the limit")},
      {"DocumentBytes", &ScenarioLimits::document_bytes, kAliasedVariable, 105,
       Refused("3: variables.B",
               "0x68 bytes of YAML scalars of the document, each alias counted as the bytes it "
               "names (this entry brings them to 0x69); --max-document-bytes raises the limit")},
      {"VariableBytes", &ScenarioLimits::variable_bytes,
       std::string("variables:\n  A: {guid: ") + kGuid + ", size: 0x10}\n  B: {guid: " + kGuid +
           ", data: \"00 01\", size: 0x20}\n",
       0x30,
       Refused("3: variables.B",
               "0x2F bytes of all variables (this entry brings them to 0x30); "
               "--max-variable-bytes raises the limit")},
      {"Events", &ScenarioLimits::events, "events: [dispatch, end-of-pei, dispatch]\n", 3,
       Refused("1: events[2]",
               "2 events (this entry brings them to 3); --max-events raises the limit")},
  };
  // Each key that places memory alone, then all of them together, refused at the last.
  const std::string counts =
      "bytes placed in memory (memory, hobs, gpio_tables, firmware_files, microcode) and in "
      "device memory (pci configuration spaces, mailbox and crashlog blocks)";
  std::string all;
  uint64_t total = 0;
  int lines = 0;
  for (const PlacedMemory& p : kPlacedMemory) {
    cases.push_back({p.name, &ScenarioLimits::memory_bytes, p.text, p.bytes,
                     Refused(p.refused_at, HexText(p.bytes - 1) + " " + counts +
                                               " (this entry brings them to " + HexText(p.bytes) +
                                               "); --max-memory-bytes raises the limit")});
    all += p.text;
    total += p.bytes;
    lines += static_cast<int>(std::count(p.text.begin(), p.text.end(), '\n'));
  }
  cases.push_back({"AllPlacedMemory", &ScenarioLimits::memory_bytes, all, total,
                   Refused(std::to_string(lines) + ": microcode.patches[1]",
                           HexText(total - 1) + " " + counts + " (this entry brings them to " +
                               HexText(total) + "); --max-memory-bytes raises the limit")});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, ScenarioLimitTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.name);
                         });

// A section read from a file counts the file's size, before the file is read.
TEST(ScenarioLimits, SectionFileCountsAsPlacedMemory) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("limits" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "five.bin", std::ios::binary) << "12345";
  const std::string file = (dir / "s.yaml").string();
  const std::string text = std::string("firmware_files: [{guid: ") + kGuid +
                           ", sections: [{type: 0x19, file: five.bin}]}]\n";
  ScenarioLimits limits;
  limits.memory_bytes = 5;
  EXPECT_EQ(ErrorOf(text, limits, file), "(accepted)");
  limits.memory_bytes = 4;
  EXPECT_EQ(ErrorOf(text, limits, file)
                .rfind(file + ":1: firmware_files[0].sections[0].file: "
                              "expected at most 0x4 bytes placed in memory",
                       0),
            0u)
      << ErrorOf(text, limits, file);
  std::filesystem::remove_all(dir);
}

// Aliases of aliases: ten levels of ten would expand to 10^10 nodes; the document is
// refused while it is read, at the alias that passes the default limit.
TEST(ScenarioLimits, NestedAliasesStopAtTheNodeLimit) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", " : "") + "*" + char(level - 1);
    text += "]\n";
  }
  const std::string error = ErrorOf(text, ScenarioLimits{});
  // Levels a to f expand to 1,234,573 nodes; the limit of 2,000,000 falls inside g.
  EXPECT_EQ(error.rfind("s.yaml:7: g[", 0), 0u) << error;
  EXPECT_NE(error.find("expected at most 2000000 YAML nodes of the document"), std::string::npos)
      << error;
}

// The event log's length, checked while the scenario runs: a run stopped by it keeps
// exactly the first entries of the whole run, and the events after the one that
// reached the limit do not run.
TEST(ScenarioLimits, LogLimitStopsTheRunAndKeepsTheFirstEntries) {
  const Scenario whole_scenario = ParseScenario(ReferenceScenarioText(), "r.yaml");
  Platform whole;
  const RunOutcome whole_outcome = RunScenario(whole_scenario, whole);
  ASSERT_FALSE(whole_outcome.log_full);
  const size_t length = whole.log().size();
  ASSERT_GT(length, 100u);

  // A limit one short of the log's length at the end of the first event: the first
  // event's last entry passes it, and the run stops after that event.
  std::vector<size_t> event_starts;
  for (size_t i = 0; i < length; ++i) {
    if (std::string(whole.log().entries()[i].type) == "event") event_starts.push_back(i);
  }
  ASSERT_GE(event_starts.size(), 2u);
  const size_t in_first_event = event_starts[1] - 1;

  struct Cut {
    size_t limit;
    bool full;
  };
  for (const Cut cut : {Cut{length, false}, Cut{length - 1, true}, Cut{in_first_event, true}}) {
    SCOPED_TRACE(cut.limit);
    ScenarioLimits limits;
    limits.log_entries = cut.limit;
    Platform p;
    const RunOutcome outcome =
        RunScenario(ParseScenario(ReferenceScenarioText(), "r.yaml", limits), p);
    EXPECT_EQ(outcome.log_full, cut.full);
    ASSERT_EQ(p.log().size(), cut.limit);
    for (size_t i = 0; i < cut.limit; ++i) {
      ASSERT_STREQ(p.log().entries()[i].type, whole.log().entries()[i].type) << i;
      ASSERT_EQ(p.log().entries()[i].field_count(), whole.log().entries()[i].field_count()) << i;
    }
    if (cut.limit == in_first_event) {
      EXPECT_EQ(outcome.results.size(), 1u);
      EXPECT_EQ(outcome.skipped.size(), whole_scenario.events.size() - 1);
    }
  }
  EXPECT_EQ(LogLimitMessage(ScenarioLimits{}),
            "the run stopped: the event log reached its limit of 1000000 entries; "
            "--max-log-entries raises the limit");
}

}  // namespace
}  // namespace sim
