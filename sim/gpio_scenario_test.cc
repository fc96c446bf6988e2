// GPIO and board actions through the scenario loader, the start-up sequence and the
// report, as `peisim run` drives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/board/board_actions.h"
#include "module/hw/gpio.h"
#include "module/hw/regs.h"
#include "sim/configure.h"
#include "sim/gpio_community.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// What differs between the series in these tests; chip is the nibble that leads a pad id.
struct Series {
  const char* name;
  const char* pch;
  uint32_t chip;
  uint32_t setup_group, setup_pad;  // a pad listed in the first setup pad-list record
  bool on_unlock_list;              // the series keeps that pad unlocked
};
const Series kSeries[] = {{"A", "A", 8, 7, 3, false}, {"B", "B", 9, 14, 18, true}};

std::string Hex(uint32_t v) {
  char text[16];
  // Without zero padding 0x0B comes out as 0xB, the form used in the expected step list and in the
  // report.
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

uint32_t PadOf(const Series& s, uint32_t group, uint32_t pad) {
  // For series B's setup pad this gives 9 << 24 | 14 << 16 | 18 = 0x090E0012, the id the report
  // test looks for.
  return s.chip << 24 | group << 16 | pad;
}

// Setup enables the first pad-list record (one pad) and the first board table; the
// scenario gives tables 1 and 2.
std::string BoardScenario(const Series& s, bool gate) {
  // The gate becomes PCD 0x4B, which decides whether the setup pad and table 1 (PCD 0x0B) are
  // programmed; table 2 (PCD 0x0F) is applied either way. The setup pad's number and group go into
  // Setup bytes 0x72 and 0x76. The tables' count PCDs are not listed under pcd because gpio_tables
  // sets them.
  return std::string("pch: ") + s.pch +
         "\n"
         "variables:\n"
         "  Setup:\n"
         "    size: 0x979\n"
         "    bytes: {0x50: 1, 0x5F: 1, 0x66: 1, 0x72: " +
         std::to_string(s.setup_pad) + ", 0x76: " + std::to_string(s.setup_group) +
         ", 0x50D: 0x5A, 0x8EE: 1}\n"
         "  PchSetup: {size: 0x6C8}\n"
         "pcd: {0x4B: " +
         (gate ? "true" : "false") +
         "}\n"
         "gpio_tables:\n"
         "  - pcd: 0x0B\n"
         "    entries: [{pad: " +
         Hex(PadOf(s, 0, 5)) +
         ", config: [0x050082E1, 0x1]}]\n"
         "  - pcd: 0x0F\n"
         "    entries: [{pad: " +
         Hex(PadOf(s, 1, 2)) + ", config: [0x3, 0x0]}, {pad: " + Hex(PadOf(s, 1, 3)) +
         ", config: [0x100, 0x0]}]\n"
         "events: [dispatch]\n";
}

// Parses the text and runs it to its end in the constructor, then keeps the platform so that a
// test can inspect the model, the log and the HOBs. A text that does not parse throws out of the
// constructor.
struct ScenarioRun {
  explicit ScenarioRun(const std::string& text) : scenario(ParseScenario(text, "gpio.yaml")) {
    outcome = RunScenario(scenario, platform);
  }
  Json Report() const { return BuildReport({scenario, platform, outcome}); }
  std::string Summary() const { return BuildSummary({scenario, platform, outcome}); }
  // Keeps the order of the platform's HOB list, by which the test below tells the tables apart.
  std::vector<HobView> PadModeHobs() const {
    std::vector<HobView> out;
    for (const HobView& h : platform.Hobs()) {
      if (h.guid && *h.guid == pei::kPadModeHobGuid) out.push_back(h);
    }
    return out;
  }

  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

class BoardActionsAtEntry : public ::testing::TestWithParam<std::tuple<Series, bool>> {};

// Reduces the event log to the steps whose order matters, compares them with the expected list,
// then checks the pads and HOBs that those steps leave behind.
TEST_P(BoardActionsAtEntry, RunInOrderAndLockThePadsLast) {
  const auto [series, gate] = GetParam();
  ScenarioRun run(BoardScenario(series, gate));
  GpioModel* gpio = FindGpio(run.platform);
  ASSERT_NE(gpio, nullptr);
  const GpioSeries& t = gpio->table();
  const GpioGroup& setup_row = t.rows[series.setup_group];
  // A pad takes 16 bytes, so series B's pad 18 lies 0x120 past its group's base. This is the
  // address of dword 0.
  const uint32_t setup_pad_address =
      pei::PcrAddress(static_cast<uint8_t>(setup_row.port),
                      setup_row.pad_config_base + 16 * series.setup_pad)
          .value;

  // The steps as the log shows them.
  std::vector<std::string> steps;
  bool locked = false;
  for (const LogEntry& e : run.platform.log().entries()) {
    const std::string type = e.type;
    if (type == "pcd_get" || type == "pcd_set") {
      const uint64_t token = e.Number("token");
      // Other PCDs are left out, so unrelated accesses do not disturb the comparison.
      if (token == 0x0B || token == 0x0C || token == 0x0F || token == 0x10 || token == 0x11 ||
          token == 0x12 || token == 0x2D || token == 0x4B) {
        // Cuts off the pcd_ prefix: a pcd_get of token 0x0F is listed as "get 0xF".
        steps.push_back(type.substr(4) + " " + Hex(static_cast<uint32_t>(token)));
      }
    } else if (type == "mmio_write" && e.Number("address") == setup_pad_address &&
               (steps.empty() || steps.back() != "setup pad")) {
      // Writes to this dword with no other listed step between them count as one, however many the
      // programming takes.
      steps.push_back("setup pad");
    } else if (type == "gpio_lock" && e.Number("group") == t.count - 1 && !locked) {
      // The first lock logged for the last group stands for the whole pass. The pads programmed
      // here lie in groups 0, 1 and 7 or 14, so a lock made while programming them is not mistaken
      // for it.
      steps.push_back("lock pass");
      locked = true;
    }
  }
  std::vector<std::string> expected = {"get 0xF",  "get 0x10", "get 0x11",
                                       "get 0x12", "set 0x2D", "get 0x4B"};
  // Behind the gate come the setup pad and table 1; the lock pass has to follow them, or it would
  // lock pads still to be programmed.
  if (gate) expected.insert(expected.end(), {"setup pad", "get 0xB", "get 0xC"});
  expected.push_back("lock pass");
  EXPECT_EQ(steps, expected);

  const GpioPadState setup_pad = gpio->Pad(series.setup_group, series.setup_pad);
  // With the gate off nothing programs this pad, so dword 0 keeps its reset value 0x300 through
  // the lock pass.
  EXPECT_EQ(setup_pad.config[0], gate ? 0x80000200u : kGpioResetConfig0);
  EXPECT_EQ(setup_pad.host_sw_own, gate);
  // Programmed or not, the pad is in mode 0: listed pads stay unlocked.
  EXPECT_EQ(setup_pad.config_lock, !series.on_unlock_list);
  // Output-only GPIO from the first table keeps its transmit state unlocked.
  EXPECT_EQ(gpio->Pad(0, 5).tx_lock, !gate);
  // The entry's 0x3 selects mode 1, so 0x300 becomes 0x700, with or without the gate.
  EXPECT_EQ(gpio->Pad(1, 2).config[0], (kGpioResetConfig0 & ~0x1C00u) | 0x400u);

  // One PadModeHob per applied table: tables 2 and 3 (empty), then table 1.
  const std::vector<HobView> hobs = run.PadModeHobs();
  // Table 1's HOB exists only with the gate on and comes last, as that table is applied after the
  // other two.
  ASSERT_EQ(hobs.size(), gate ? 3u : 2u);
  // Table 2 has two entries but yields one eight-byte record: the id of pad 2 in group 1, lowest
  // byte first, then the dword 3. Pad 3, configured with 0x100, adds none.
  EXPECT_EQ(hobs[0].data, (std::vector<uint8_t>{0x02, 0x00, 0x01, static_cast<uint8_t>(series.chip),
                                                0x03, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(hobs[1].data.empty());
  if (gate) {
    EXPECT_EQ(hobs[2].data.size(), 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothSeries, BoardActionsAtEntry,
                         ::testing::Combine(::testing::ValuesIn(kSeries), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Series, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Gate" : "_NoGate");
                         });

TEST(GpioReportTest, ListsTheChangedPadsDecodedAndTheSummaryShowsThem) {
  ScenarioRun run(BoardScenario(kSeries[1], true));
  const Json gpio = run.Report()["gpio"];
  EXPECT_EQ(gpio["series"], "B");
  const Json* setup_pad = nullptr;
  for (const Json& pad : gpio["pads"]) {
    // Ids are printed without a leading zero, so 0x090E0012 has to be matched in this form.
    if (pad["pad"] == "0x90E0012") setup_pad = &pad;
  }
  ASSERT_NE(setup_pad, nullptr);
  EXPECT_EQ((*setup_pad)["mode"], 0);
  // Follows from dword 0 = 0x80000200: of the two buffer-disable bits in 0x300 only 0x200 is set,
  // which leaves the output on.
  EXPECT_EQ((*setup_pad)["direction"], "output");
  // The top two bits of 0x80000200, binary 10.
  EXPECT_EQ((*setup_pad)["reset"], 2);
  EXPECT_EQ((*setup_pad)["host_sw_own"], "gpio-driver");
  EXPECT_EQ((*setup_pad)["config_lock"], false);  // on the series' unlock list
  EXPECT_EQ((*setup_pad)["config"][0], "0x80000200");
  const std::string summary = run.Summary();
  EXPECT_NE(summary.find("gpio: "), std::string::npos) << summary;
  EXPECT_NE(summary.find("0x90E0012  mode 0, output"), std::string::npos) << summary;
  // The neighbouring pad was changed by the lock pass alone, and the summary leaves such pads out.
  EXPECT_EQ(summary.find("0x90E0013 "), std::string::npos) << summary;  // only locked
}

TEST(GpioScenarioTest, InitialPadStateLandsInTheModel) {
  const Scenario sc = ParseScenario(
      "pch: B\n"
      "gpio:\n"
      "  - {group: 3, config_lock: true}\n"
      "  - {pad: 0x09030002, config: [0x44000201, 0x3C00], ownership: 2, host_sw_own: true, "
      "tx_lock: true}\n",
      "init.yaml");
  Platform p;
  // Only configures and never runs the scenario, so the pads hold exactly what the keys gave them.
  Configure(sc, p);
  GpioModel* gpio = FindGpio(p);
  ASSERT_NE(gpio, nullptr);
  // Pad 2 is included: its own entry does not name config_lock, so the value from the group entry
  // before it must remain.
  for (uint32_t pad = 0; pad < 8; ++pad) EXPECT_TRUE(gpio->Pad(3, pad).config_lock) << pad;
  const GpioPadState s = gpio->Pad(3, 2);
  EXPECT_EQ(s.config[0], 0x44000201u);
  EXPECT_EQ(s.config[1], 0x3C00u);
  EXPECT_EQ(s.ownership, 2);
  EXPECT_TRUE(s.host_sw_own);
  EXPECT_TRUE(s.tx_lock);
  // The pad entry must not spread to the rest of the group.
  EXPECT_FALSE(gpio->Pad(3, 1).tx_lock);
}

TEST(GpioScenarioTest, PadsAndGroupsTheSeriesLacksAreScenarioErrors) {
  // Each text breaks one rule, often by the smallest step: group 18 where 17 is the last, pad 0x5B
  // = 91 where 90 is the last, and 0x09000200 with bit 9 set, just above the pad number.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"pch: A\ngpio:\n  - {pad: 0x090E0012}\n",
       "bad.yaml:3: gpio[0]: expected a pad of series A (chip nibble 8): 0x90E0012 has chip nibble "
       "9"},
      {"pch: B\ngpio:\n  - {group: 18}\n",
       "bad.yaml:3: gpio[0]: expected a group of series B (0 to 17): group 18 does not exist"},
      {"pch: B\ngpio:\n  - {pad: 0x0911005B}\n",
       "bad.yaml:3: gpio[0]: expected a pad of group 17, which has 91 pads: 0x911005B is pad 91"},
      {"pch: B\ngpio:\n  - {pad: 0x09000200}\n",
       "bad.yaml:3: gpio[0]: expected a pad id (pad number in bits 0-8, group index in bits 16-20, "
       "chip nibble in bits 24-27): 0x9000200 sets other bits"},
      {"gpio:\n  - {group: 1}\n",
       "bad.yaml:2: gpio[0]: expected a pch key: GPIO pads belong to the PCH"},
      {"pch: B\ngpio:\n  - {config: [1]}\n", "bad.yaml:3: gpio[0]: expected a pad or a group key"},
      {"pch: B\ngpio:\n  - {pad: 0x09000000, config_lock: 1}\n",
       "bad.yaml:3: gpio[0].config_lock: expected true or false"},
      {"pch: B\ngpio_tables:\n  - {pcd: 0x0C, entries: []}\n",
       "bad.yaml:3: gpio_tables[0].pcd: expected a board-table address PCD: 0x0B, 0x0F or 0x11"},
      {"pch: B\npcd: {0x10: 3}\ngpio_tables:\n  - {pcd: 0x0F, entries: []}\n",
       "bad.yaml:2: pcd.0x10: expected PCD 0x10 once; gpio_tables sets it (line 4)"},
      {"pch: B\ngpio_tables:\n  - {pcd: 0x0F, entries: [{pad: 1, config: [1]}]}\n",
       "bad.yaml:3: gpio_tables[0].entries[0].config: expected two configuration dwords"},
      {"pch: B\ngpio_tables:\n  - {pcd: 0x0F, address: 0xFFF20000, entries: [{pad: 1, config: [1, "
       "2]}]}\n",
       "bad.yaml:3: gpio_tables[0]: expected a table the platform can hold: "},
  };
  for (const Case& c : cases) {
    // Stays in place if nothing is thrown, so a text accepted by mistake fails the comparison
    // below.
    std::string message = "no error";
    try {
      // Parsing and configuring share the try block because either can refuse the text.
      const Scenario sc = ParseScenario(c.text, "bad.yaml");
      Platform p;
      Configure(sc, p);
    } catch (const ScenarioError& e) {
      message = e.what();
    }
    // Compares the start only, since the last case's message goes on with the platform's reason.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.text << "\n" << message;
  }
}

TEST(GpioScenarioTest, BoardTablesOutsideMemoryOrRunningPastTheirEntriesEndTheRun) {
  // Table 2 points at unmapped memory with three entries; table 3 claims five entries
  // but holds one. Both are read as they lie; the run goes on to the lock pass.
  ScenarioRun run(
      "pch: B\n"
      "variables: {PchSetup: {size: 0x6C8}, Setup: {size: 0x979}}\n"
      "pcd: {0x0F: 0xE0000000, 0x10: 3, 0x4B: false}\n"
      "gpio_tables:\n"
      "  - {pcd: 0x11, count: 5, entries: [{pad: 0x09000001, config: [0x3, 0]}]}\n"
      "events: [dispatch]\n");
  bool unmapped = false;
  for (const LogEntry& e : run.platform.log().entries()) {
    // Three entries of 12 bytes are 0x24 bytes, so a read in this range comes from walking table
    // 2.
    unmapped |= std::string(e.type) == "unmapped_read" && e.Number("address") >= 0xE0000000 &&
                e.Number("address") < 0xE0000024;
  }
  EXPECT_TRUE(unmapped);
  ASSERT_EQ(run.outcome.results.size(), 1u);
  // The locked pad shows that the lock pass was still reached after both bad tables.
  EXPECT_TRUE(FindGpio(run.platform)->Pad(0, 1).config_lock);
  // Table 3's one real entry was applied: its 0x3 selects mode 1, which is 0x400 in dword 0.
  EXPECT_EQ(FindGpio(run.platform)->Pad(0, 1).config[0] & 0x1C00, 0x400u);
}

TEST(GpioReportTest, ReferenceScenarioSummaryShowsItsBoardTablePads) {
  // Braces are needed: with parentheses this line would declare a function instead of an object.
  ScenarioRun run{std::string(ReferenceScenarioText())};
  const std::string summary = run.Summary();
  // Pad 5 of group 0 is an output-only GPIO, so its configuration is locked while its transmit
  // state stays free.
  EXPECT_NE(
      summary.find(
          "  0x8000005  mode 0, output, output 0, reset 2, gpio-driver, locked (tx unlocked)"),
      std::string::npos)
      << summary;
  EXPECT_NE(
      summary.find("  0x8010002  mode 0, input, output 0, reset 1, gpio-driver, sci, unlocked"),
      std::string::npos)
      << summary;
  // 0x28 is pad 40 of group 12, which lies in the second dword of that group's ownership and lock
  // registers.
  EXPECT_NE(summary.find("  0x80C0028  mode 1, none, output 0, reset 0, acpi, locked"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace sim
