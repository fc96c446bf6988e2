// Snapshot and restore: a platform configured once and restored runs each time as a
// freshly configured one would, and a restore puts back what the run changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report.h"
#include "sim/scenario.h"

namespace sim {
namespace {

using pei::PhysAddr;

struct Output {
  std::string report;
  std::string summary;
};

Output Write(const Scenario& sc, const Platform& platform, const RunOutcome& outcome) {
  return {ReportText({sc, platform, outcome}), BuildSummary({sc, platform, outcome})};
}

// Takes only .yaml files directly inside the directory, without descending. The iteration order is
// unspecified, so the caller names the file in its trace.
std::vector<std::string> Examples() {
  std::vector<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(PEISIM_SOURCE_DIR) + "/examples")) {
    if (e.path().extension() == ".yaml") files.push_back(e.path().string());
  }
  return files;
}

TEST(Snapshot, EveryExampleRestoredRunsAsAFreshPlatformDoes) {
  const std::vector<std::string> files = Examples();
  // Without this an empty directory would let the test pass with nothing compared.
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Scenario sc = ParseScenario(text.str(), "example.yaml");

    // The reference result: a platform configured and run in one go, never snapshotted or restored
    // by the test.
    Platform fresh;
    const RunOutcome fresh_outcome = RunScenario(sc, fresh);
    const Output want = Write(sc, fresh, fresh_outcome);

    Platform reused;
    Configure(sc, reused);
    reused.Snapshot();
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      // Run 0 goes straight on from the snapshot, which shows that taking one does not disturb the
      // platform. Runs 1 and 2 start from a restore, the second of them after an already restored
      // run.
      if (run > 0) reused.Restore();
      const RunOutcome outcome = RunConfigured(sc, reused);
      const Output got = Write(sc, reused, outcome);
      EXPECT_EQ(got.summary, want.summary);
      // Comparing inside EXPECT_TRUE keeps a failure to the short message instead of printing both
      // reports in full.
      EXPECT_TRUE(got.report == want.report) << "the reports differ";
      EXPECT_EQ(reused.log().size(), fresh.log().size());
      EXPECT_EQ(reused.pm_timer_ticks(), fresh.pm_timer_ticks());
    }
  }
}

// A module entry point that writes a lot: 256 fresh pages, a PCI register, an mmio
// word, CMOS, an MSR, and a PPI of its own.
uint64_t WriteMuch(pei::Machine& m, const uint32_t*, uint32_t) {
  const PhysAddr pages = pei::AllocatePages(m, 256);
  static const std::vector<uint8_t> kOnes(256 * pei::kPageSize, 0x11);
  m.WriteBytes(pages, kOnes.data(), static_cast<uint32_t>(kOnes.size()));
  const PhysAddr pool = pei::AllocatePool(m, 64);
  m.Write32(pool, 0x12345678);
  pei::PciCfgWrite32(m, pei::PciAddress(0, 20, 2, 0x40), 0xCAFEF00D);
  m.Write32(PhysAddr(0xFE100000), 7);
  // Port 0x72 selects CMOS cell 0x10 and port 0x73 writes its value, so the order of these two
  // lines matters.
  m.IoWrite8(pei::IoPort{0x72}, 0x10);
  m.IoWrite8(pei::IoPort{0x73}, 0xEE);
  m.WriteMsr(pei::MsrIndex{0x1A0}, 5);
  static const pei::Guid kMine = {0x12345678, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
  static const uint32_t kDescriptor[3] = {
      pei::EFI_PEI_PPI_DESCRIPTOR_PPI | pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, 0, 0};
  pei::StackFrame d(m, 12);
  m.WriteBytes(d.addr(), kDescriptor, 12);
  // The descriptor's second word, at offset 4, needs the address of the GUID as the machine sees
  // it. That is known only at run time, so it is patched into the stack copy after the constant
  // words are written.
  m.Write32(d + 4, m.ImageAddressOf(kMine).value);
  pei::IgnoreStatus(pei::PeiInstallPpi(m, d.addr()));
  return pages.value;
}

class SnapshotOfAPlatform : public ::testing::Test {
 protected:
  // Each value set here differs from what WriteMuch later puts in the same place, for example 0x55
  // against 0xEE in CMOS cell 0x10, so a missed restore shows. The snapshot comes last so that it
  // includes them all.
  SnapshotOfAPlatform() {
    p.SetEntryPoint(WriteMuch, "WriteMuch");
    p.SetPciConfig(PciLocation{0, 0, 20, 2}, 0x40, {1, 2, 3, 4});
    p.SetMmioWord(0xFE100000, 3);
    p.SetCmos(0x10, 0x55);
    p.Snapshot();
  }
  Platform p;
};

TEST_F(SnapshotOfAPlatform, RestoreBringsBackOnlyWhatTheRunChanged) {
  const size_t log_at_snapshot = p.log().size();
  const size_t ppis_at_snapshot = p.Ppis().size();
  const EventResult run = p.RunEvent(EventKind::kDispatch);
  ASSERT_EQ(run.handlers.size(), 1u);
  const uint32_t pages = run.handlers[0].status;  // WriteMuch returns their address
  ASSERT_NE(pages, 0u);
  EXPECT_EQ(p.Peek32(pages), 0x11111111u);
  // The 256 pages, the pool, the stack, the module's constants: not much more.
  EXPECT_GE(p.pages_changed(), 256u);
  // Leaves room for eight pages beyond the 256 allocated ones.
  EXPECT_LE(p.pages_changed(), 256u + 8);

  p.Restore();
  EXPECT_EQ(p.pages_changed(), 0u);
  EXPECT_EQ(p.Peek32(pages), 0u);  // untouched memory again
  EXPECT_TRUE(p.Allocations().empty());
  // The register that the constructor filled at device 20, function 2, offset 0x40: its bytes 1,
  // 2, 3, 4 read as a little-endian word give 0x04030201, no longer 0xCAFEF00D.
  EXPECT_EQ(p.Peek32(0xC00A2040), 0x04030201u);
  EXPECT_EQ(p.Peek32(0xFE100000), 3u);
  EXPECT_EQ(p.cmos()[0x10], 0x55);
  EXPECT_EQ(p.ReadMsr(0x1A0), 0u);
  EXPECT_EQ(p.Ppis().size(), ppis_at_snapshot);
  EXPECT_EQ(p.log().size(), log_at_snapshot);
  EXPECT_TRUE(p.port80().empty());

  // The next run starts from the same place: the same pages, the same log.
  const EventLog first = [&] {
    EXPECT_EQ(p.RunEvent(EventKind::kDispatch).handlers.at(0).status, pages);
    return p.log();
  }();
  p.Restore();
  p.RunEvent(EventKind::kDispatch);
  ASSERT_EQ(p.log().size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    const LogEntry& again = p.log().entries()[i];
    const LogEntry& before = first.entries()[i];
    EXPECT_EQ(std::string(again.type), before.type) << i;
    // Must stop the test on a mismatch, because the loop below indexes both entries by the same k.
    ASSERT_EQ(again.field_count(), before.field_count()) << i;
    for (size_t k = 0; k < before.field_count(); ++k) {
      const LogField& a = again.begin()[k];
      const LogField& b = before.begin()[k];
      EXPECT_EQ(std::string(a.name), b.name) << i;
      // A field that is not a number counts as 0 here; its content is compared as text on the next
      // line.
      EXPECT_EQ(a.IsNumber() ? a.value : 0, b.IsNumber() ? b.value : 0) << i << " " << a.name;
      EXPECT_EQ(again.Text(a.name), before.Text(b.name)) << i << " " << a.name;
    }
  }
}

// The snapshot dates from before the first event, yet a restore does not reopen configuration: the
// platform still counts as booted, and SetCmos throws.
TEST_F(SnapshotOfAPlatform, ARestoredPlatformStaysBootedAndRefusesSetUp) {
  p.RunEvent(EventKind::kDispatch);
  p.Restore();
  EXPECT_TRUE(p.booted());
  EXPECT_FALSE(p.ended());
  EXPECT_THROW(p.SetCmos(0, 1), PlatformError);
}

uint64_t SnapshotInside(pei::Machine&, const uint32_t*, uint32_t);
// An entry point receives only the machine and its argument words, so the platform under test
// reaches it through this global. It must be set before RunEvent and is cleared afterwards.
Platform* g_inside = nullptr;
uint64_t SnapshotInside(pei::Machine&, const uint32_t*, uint32_t) {
  EXPECT_THROW(g_inside->Snapshot(), PlatformError);
  EXPECT_THROW(g_inside->Restore(), PlatformError);
  return 0;
}

TEST(Snapshot, IsRefusedDuringAnEventAndRestoreNeedsOne) {
  Platform p;
  EXPECT_THROW(p.Restore(), PlatformError);
  p.SetEntryPoint(SnapshotInside, "SnapshotInside");
  p.Snapshot();
  g_inside = &p;
  p.RunEvent(EventKind::kDispatch);
  g_inside = nullptr;
  // The same call that threw before a snapshot existed and during the event is accepted once the
  // event has finished.
  p.Restore();
}

}  // namespace
}  // namespace sim
