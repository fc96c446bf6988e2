// Folding of repeated entries.
#include "sim/event_log.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

LogEntry Read(uint64_t value) {
  return LogEntry{"pci_read", {}}.Hex("offset", 0xD8).Hex("value", value);
}

TEST(EventLogTest, EqualEntriesFoldAndCountTheirRepeats) {
  EventLog log;
  log.AddFolding(Read(1));
  log.AddFolding(Read(1));
  log.AddFolding(Read(1));
  log.AddFolding(Read(0));
  log.Add("pci_write").Hex("offset", 0xD8);
  log.AddFolding(Read(0));
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.entries()[0].Number("repeat"), 3u);
  EXPECT_EQ(log.entries()[1].Find("repeat"), nullptr);
  EXPECT_EQ(log.entries()[3].Find("repeat"), nullptr);
}

TEST(EventLogTest, EntriesDifferingInAnyFieldStaySeparate) {
  EventLog log;
  log.AddFolding(Read(1));
  log.AddFolding(LogEntry{"pci_read", {}}.Hex("offset", 0xD8));                  // a field fewer
  log.AddFolding(LogEntry{"pci_read", {}}.Hex("offset", 0xD8).Dec("value", 1));  // other kind
  log.AddFolding(LogEntry{"mmio_read", {}}.Hex("offset", 0xD8).Hex("value", 1));
  EXPECT_EQ(log.size(), 4u);
}

TEST(EventLogTest, GuidTextIsRegistryForm) {
  const pei::Guid g = {
      0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
  EXPECT_EQ(GuidText(g), "{605EA650-C65C-42E1-BA80-91A52AB618C6}");
  LogEntry e{"x", {}};
  e.Guid("guid", g).Bool("flag", true);
  EXPECT_EQ(e.Text("guid"), GuidText(g));
  EXPECT_EQ(e.Number("flag"), 1u);
  EXPECT_EQ(e.Number("missing", 7), 7u);
}

}  // namespace
}  // namespace sim
