// The PEI core on its own parts, without a Platform: its boot layout and the table of
// platform functions behind the services and PPI members. The services as the module
// uses them are covered through the module's access layer in platform_test.cc.
#include "sim/pei_core.h"

#include <gtest/gtest.h>

#include <string>

#include "module/platform/pei_access.h"
#include "sim/platform_error.h"
#include "testing/status_print.h"

namespace sim {
namespace {

// Builds a core from real parts and checks it from the module's side: the tests boot it, read the
// table addresses out of simulated memory and call them through the machine, which hands each call
// back to the core. Results are checked by return value and by the last log entry. The parts are
// members declared before the core, because it keeps references to them. The allocation test alone
// runs without a boot.
class PeiCoreTest : public ::testing::Test {
 protected:
  PeiCoreTest() {
    machine.set_platform_code(&core);
    machine.SetStack(memory.pei_memory().stack_bottom(), memory.pei_memory().stack_top());
    // With both policies marked as not installed, Boot adds no policy PPIs, which is what the
    // count of four in the boot test relies on.
    policies.SetNotInstalled(PolicyKind::kSiliconPolicy);
    policies.SetNotInstalled(PolicyKind::kPreMemoryPolicy);
  }
  uint32_t Slot(uint32_t table, uint32_t slot) { return memory.PeekWord(table + 4 * slot); }
  // Needs at least one logged entry, and shows only the newest, so check it before making another
  // call that logs.
  const LogEntry& Last() const { return log.entries().back(); }

  EventLog log;
  MemoryMap memory;
  SimMachine machine{memory, log};
  FaultPlan faults;
  PcdDatabase pcds;
  VariableStore variables;
  HobList hobs{memory};
  Allocator allocator{memory};
  PolicyTables policies;
  PeiCore core{{memory, machine, log, faults, pcds, variables, hobs, allocator, policies}};
};

TEST_F(PeiCoreTest, BootLaysOutTheServicesTableInCoreDataAndThePlatformPpis) {
  core.set_boot_mode(0x11);
  core.Boot();
  const PeiMemory& pei = memory.pei_memory();
  const uint32_t services = core.services_pointer();
  EXPECT_GE(services, pei.core_data());
  EXPECT_LT(services, pei.pool());
  EXPECT_EQ(memory.PeekWord(machine.idt_base() - 4), services);
  const uint32_t table = memory.PeekWord(services);
  EXPECT_EQ(memory.PeekWord(table), 0x20494550u);  // "PEI "
  // Slots are word indexes: slot 6 is at byte 24, just past the table header.
  for (uint32_t slot = 6; slot < 34; ++slot) {
    SCOPED_TRACE(slot);
    const uint32_t fn = Slot(table, slot);
    const bool named = slot != 24 && slot != 25;  // reserved slots
    if (!named) {
      EXPECT_EQ(fn, 0u);
      continue;
    }
    // Undoes kPlatformCodeBase + kCodeStride * index: no remainder means the address is the start
    // of a function, and the quotient must be an index the core serves.
    EXPECT_EQ((fn - kPlatformCodeBase) % kCodeStride, 0u);
    EXPECT_LT((fn - kPlatformCodeBase) / kCodeStride, core.platform_function_count());
  }
  EXPECT_EQ(hobs.head(), pei.hob_list());
  const std::vector<PpiView> ppis = core.Ppis(false);
  ASSERT_EQ(ppis.size(), 4u);  // two PCD PPIs, variables, firmware volume; no policies
  EXPECT_EQ(ppis[0].guid, pei::kPcdPpiGuid);
  EXPECT_TRUE(core.Ppis(true).empty());
  EXPECT_EQ(std::string(Last().type), "boot");
  EXPECT_EQ(Last().Number("boot_mode"), 0x11u);
}

TEST_F(PeiCoreTest, ServicesTheCoreDoesNotOfferAreRefusedByName) {
  core.Boot();
  const uint32_t table = memory.PeekWord(core.services_pointer());
  EXPECT_EQ(machine.CallWith(pei::PhysAddr(Slot(table, 7)), core.services_pointer()),
            pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(Last().Text("service"), "ReInstallPpi");
  // A pointer slot of the PCD PPI answers null.
  const uint32_t pcd = core.FirstInterface(pei::kPcdPpiGuid);
  // This member returns a pointer rather than a status, so its refusal is 0, while SetPtr below
  // returns EFI_UNSUPPORTED.
  EXPECT_EQ(machine.CallWith(pei::PhysAddr(Slot(pcd, 5)), 1u), 0u);
  EXPECT_EQ(Last().Text("service"), "GetPtr");
  EXPECT_EQ(machine.CallWith(pei::PhysAddr(Slot(pcd, 19)), 1u, 0u),
            pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(Last().Text("service"), "SetPtr");
}

TEST_F(PeiCoreTest, PcdSlotsServeTheirWidthsFromTheDatabase) {
  pcds.Give(0x20, 0x1122334455667788, false);
  core.Boot();
  const uint32_t pcd = core.FirstInterface(pei::kPcdPpiGuid);
  // The 16-bit read of the 64-bit value keeps its low two bytes, 0x7788.
  EXPECT_EQ(machine.CallWith(pei::PhysAddr(Slot(pcd, 2)), 0x20u), 0x7788u);  // Get16
  EXPECT_EQ(machine.CallWith(pei::PhysAddr(Slot(pcd, 4)), 0x20u), 0x1122334455667788u);
  // A 64-bit argument takes two words, low one first: 0x9 and 0x1 make 0x100000009.
  EXPECT_EQ(machine.CallWith(pei::PhysAddr(Slot(pcd, 18)), 0x21u, 0x9u, 0x1u), 0u);  // Set64
  EXPECT_EQ(pcds.Get(0x21, 8, false), 0x100000009u);
  // The read just above went straight to the database, so the newest entry is still the one from
  // the set.
  EXPECT_EQ(Last().Text("width"), "64");
}

TEST_F(PeiCoreTest, CoreDataThatRunsOutIsRefused) {
  const uint32_t first = core.CoreAlloc(4, 16);
  EXPECT_EQ(first, memory.pei_memory().core_data());
  // The first block ends at first + 4, which is rounded up to the next multiple of 8, first + 8.
  EXPECT_EQ(core.CoreAlloc(1, 8), first + 8);
  // The whole region's size no longer fits once something has been taken from it.
  EXPECT_THROW(core.CoreAlloc(kCoreDataSize, 8), PlatformError);
  // An alignment that is not a power of two is refused with the same error, even though 4 bytes
  // would fit.
  EXPECT_THROW(core.CoreAlloc(4, 3), PlatformError);
}

}  // namespace
}  // namespace sim
