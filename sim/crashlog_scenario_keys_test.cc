/*
 * Checks how ParseScenario turns the mailbox and crashlog keys into scenario structures, and how
 * it words its refusals. The first tests parse good text and look at values, including defaults;
 * the parameterized suite feeds bad text and searches the error message for an expected piece. No
 * platform or device model is built here.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "testing/scenario_errors.h"

namespace sim {
namespace {

// Absence has to stay distinguishable from an empty key, because installation adds each device
// only when its key is present.
TEST(CrashLogScenarioKeys, AbsentKeysMeanNoDevices) {
  const Scenario sc = ParseScenario("pch: A\n", "t.yaml");
  EXPECT_FALSE(sc.mailbox.has_value());
  EXPECT_FALSE(sc.crashlog.has_value());
}

TEST(CrashLogScenarioKeys, MailboxRecordsFromDataOrPattern) {
  const Scenario sc = ParseScenario(
      "mailbox:\n"
      "  discovery: 0x0040000000000025\n"
      "  busy_us: 30\n"
      "  table: 0x40\n"
      "  records:\n"
      "    - {offset: 0x100, data: \"01 00 00 00 02 00 00 00\"}\n"
      "    - {offset: 0x200, size: 8, dwords: 3}\n",
      "t.yaml");
  ASSERT_TRUE(sc.mailbox.has_value());
  EXPECT_EQ(sc.mailbox->discovery, 0x0040000000000025ull);
  EXPECT_EQ(sc.mailbox->busy_us, 30u);
  EXPECT_EQ(sc.mailbox->table, 0x40u);
  ASSERT_EQ(sc.mailbox->records.size(), 2u);
  // Without a dwords key the count follows from the data: 8 bytes make 2 dwords.
  EXPECT_EQ(sc.mailbox->records[0].Dwords(), 2u);
  // The pattern of the second block: dword i is 2 << 24 | (i + 1).
  EXPECT_EQ(sc.mailbox->records[1].data, (std::vector<uint8_t>{1, 0, 0, 2, 2, 0, 0, 2}));
  // An explicit dwords value wins over the block's length, so a descriptor can claim 12 bytes
  // where only 8 are given.
  EXPECT_EQ(sc.mailbox->records[1].Dwords(), 3u);
}

TEST(CrashLogScenarioKeys, CrashLogCapabilitiesAndRegions) {
  const Scenario sc = ParseScenario(
      "crashlog:\n"
      "  bar: 1\n"
      "  clear_us: 5\n"
      "  capabilities:\n"
      "    - {offset: 0x100, next: 0x140, dvsec_id: 2}\n"
      "    - {offset: 0x140, id: 1}\n"
      "  regions:\n"
      "    - {offset: 0x1000, size: 16}\n",
      "t.yaml");
  ASSERT_TRUE(sc.crashlog.has_value());
  EXPECT_EQ(sc.crashlog->bar, 1u);
  EXPECT_EQ(sc.crashlog->clear_us, 5u);
  ASSERT_EQ(sc.crashlog->capabilities.size(), 2u);
  EXPECT_EQ(sc.crashlog->capabilities[0].next, 0x140u);
  EXPECT_EQ(sc.crashlog->capabilities[1].id, 1u);
  // This entry names no dvsec_id, so the value comes from the default.
  EXPECT_EQ(sc.crashlog->capabilities[1].dvsec_id, 4u);
  ASSERT_EQ(sc.crashlog->regions.size(), 1u);
  EXPECT_EQ(sc.crashlog->regions[0].Dwords(), 4u);
}

struct BadKey {
  const char* text;
  // Matched as a substring, so a case that leaves out the file and line does not check them.
  const char* message;
};

class CrashLogScenarioErrors : public ::testing::TestWithParam<BadKey> {};

TEST_P(CrashLogScenarioErrors, NameFileLineAndKey) {
  const std::string message = test_support::ScenarioErrorOf(GetParam().text, "t.yaml");
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// Several cases sit right at a limit. Offset 0xFFFFC plus 8 bytes ends at 0x100004, just past the
// 0x100000 window. Four blocks of 0x100000 bytes fill the 0x400000 total exactly, so the error
// falls on the fifth, a single byte. In the second duplicate-offset case the later entry omits its
// offset and collides through the default, 0x100.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashLogScenarioErrors,
    ::testing::Values(
        BadKey{"mailbox: {busy: 1}\n", "t.yaml:1: mailbox.busy: unknown key"},
        BadKey{"mailbox: {busy_polls: 2, busy_us: 3}\n",
               "mailbox.busy_us: expected busy_polls or busy_us"},
        BadKey{"mailbox:\n  records:\n    - {offset: 0x10000, size: 4}\n",
               "t.yaml:3: mailbox.records[0].offset: expected an integer from 0 to 0xFFFF"},
        BadKey{"mailbox:\n  records:\n    - {offset: 0x10, size: 4, data: \"00\"}\n",
               "mailbox.records[0]: expected exactly one of data and size"},
        BadKey{"mailbox:\n  memory:\n    - {offset: 0xFFFFC, size: 8}\n",
               "mailbox.memory[0]: expected a block inside the window"},
        BadKey{"crashlog: {bar: 8}\n", "crashlog.bar: expected an integer from 0 to 0x7"},
        BadKey{"crashlog:\n  capabilities:\n    - {offset: 0x102}\n",
               "crashlog.capabilities[0].offset: expected a dword offset from 0x100 to 0xFF0"},
        BadKey{"crashlog:\n  regions: [{offset: 0, size: 4}, {offset: 0, size: 4}, "
               "{offset: 0, size: 4}, {offset: 0, size: 4}]\n",
               "expected at most three regions"},
        BadKey{"crashlog: [1]\n", "t.yaml:1: crashlog: expected a mapping"},
        BadKey{"crashlog:\n  capabilities:\n    - {offset: 0x200, next: 0x100}\n"
               "    - {offset: 0x200, dvsec_id: 4}\n",
               "t.yaml:4: crashlog.capabilities[1].offset: expected each offset once"},
        BadKey{"crashlog:\n  capabilities:\n    - {offset: 0x100, next: 0x200}\n"
               "    - {dvsec_id: 4}\n",
               "t.yaml:4: crashlog.capabilities[1]: expected each offset once"},
        BadKey{"mailbox:\n  memory: [{offset: 0, size: 0x100000}, {offset: 0, size: 0x100000}, "
               "{offset: 0, size: 0x100000}, {offset: 0, size: 0x100000}, {offset: 0, size: 1}]\n",
               "mailbox.memory[4]: expected at most 0x400000 bytes in all the blocks"}));

}  // namespace
}  // namespace sim
