/*
 * Drives the strict fake through the public access methods that module code uses and checks both
 * outcomes. Matching accesses return the queued values, and wrong, surplus or leftover ones raise
 * a test failure. Cases that should fail build their own fake inside EXPECT_NONFATAL_FAILURE, so
 * that failures raised by its destructor are captured too.
 */
#include "testing/strict_machine.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace pei::testing {
namespace {

TEST(StrictMachineTest, MatchesAccessesInOrder) {
  StrictMachine m;
  m.ExpectRead32(0xFED00000, 0x12345678);
  m.ExpectWrite16(0xFED00004, 0xBEEF);
  m.ExpectIoRead32(0x1808, 7);
  m.ExpectReadMsr(0xCE, 0x80000000);
  EXPECT_EQ(m.Read32(PhysAddr(0xFED00000)), 0x12345678u);
  m.Write16(PhysAddr(0xFED00004), 0xBEEF);
  EXPECT_EQ(m.IoRead32(kAcpiPmTimerPort), 7u);
  EXPECT_EQ(m.ReadMsr(MsrIndex{0xCE}), 0x80000000u);
}

TEST(StrictMachineTest, ReportsMismatchUnexpectedAndLeftOverAccesses) {
  // EXPECT_NONFATAL_FAILURE passes only on exactly one failure, so the mismatch must not be
  // reported again by Verify() or the destructor.
  EXPECT_NONFATAL_FAILURE(
      {
        StrictMachine m;
        m.ExpectWrite32(0xFED00000, 1);
        m.Write32(PhysAddr(0xFED00000), 2);
        m.Verify();
      },
      "expected: Write32(0xFED00000, 0x1)");
  EXPECT_NONFATAL_FAILURE(
      {
        StrictMachine m;
        m.Wbinvd();
      },
      "nothing expected");
  // No Verify() here: the destructor has to report the leftover.
  EXPECT_NONFATAL_FAILURE(
      {
        StrictMachine m;
        m.ExpectPause();
      },
      "never happened: Pause()");
}

TEST(StrictMachineTest, CountedExpectationStandsForManyAccesses) {
  StrictMachine m;
  m.ExpectRead16(0xC00F90D8, 1).Times(1000);
  m.ExpectRead16(0xC00F90D8, 0);
  // ASSERT stops at the first wrong value instead of repeating the failure up to 1000 times.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(m.Read16(PhysAddr(0xC00F90D8)), 1);
  EXPECT_EQ(m.Read16(PhysAddr(0xC00F90D8)), 0);
}

TEST(StrictMachineTest, MaskedWriteChecksOnlyMaskedBits) {
  StrictMachine m;
  m.ExpectMaskedWrite32(0xFD6E0600, 0x0000FF00, 0x00001200);
  // 0xABCD12EF & 0x0000FF00 is 0x1200, so the other bits may differ; 0x1300 below fails.
  m.Write32(PhysAddr(0xFD6E0600), 0xABCD12EF);
  EXPECT_NONFATAL_FAILURE(
      {
        StrictMachine m2;
        m2.ExpectMaskedWrite32(0xFD6E0600, 0x0000FF00, 0x00001200);
        m2.Write32(PhysAddr(0xFD6E0600), 0x00001300);
        m2.Verify();
      },
      "under mask");
}

TEST(StrictMachineTest, CallMatchesArgumentsAndRunsCallback) {
  StrictMachine m;
  m.ExpectService(PeiServiceSlot::kGetBootMode, {kAnyArg}, EFI_SUCCESS,
                  [](StrictMachine& fake, const std::vector<uint32_t>& args) {
                    // args[0] is the prepended services pointer, so the out-parameter is args[1].
                    fake.Poke32(args[1], BOOT_ON_S3_RESUME);
                  });
  StackFrame out(m, 4);
  // Follows the lookup by hand: the word below the IDT base gives 0x00E00200, which holds the
  // table address 0x00E00300. Slot 10, at 4 bytes per slot, then yields 0xFEED00A0.
  PhysAddr table(m.Read32(PhysAddr(m.Read32(m.IdtBase() - 4))));
  PhysAddr fn(m.Read32(table + 4 * 10));
  EXPECT_EQ(m.CallWith(fn, PhysAddr(StrictMachine::kServicesPointer), out.addr()),
            StatusWord(EFI_SUCCESS));
  EXPECT_EQ(m.Read32(out.addr()), BOOT_ON_S3_RESUME);
}

inline constexpr Guid kSomeGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
// Returns its argument count, so the result shows how many words CallModule passed.
uint64_t SomeHandler(Machine&, const uint32_t*, uint32_t count) { return count; }
inline constexpr ImageWord kTable[] = {ImageWord::Literal(0x80000020), ImageWord::AddressOf(kSomeGuid),
                                       ImageWord::Function(SomeHandler, "SomeHandler")};

TEST(StrictMachineTest, ImageObjectsKeepTheirAddresses) {
  StrictMachine m;
  PhysAddr table = m.ImageTable(kTable);
  EXPECT_EQ(m.ImageTable(kTable), table);
  EXPECT_EQ(m.Read32(table), 0x80000020u);
  // The address stored in the table and the one obtained by naming the object directly must agree.
  EXPECT_EQ(PhysAddr(m.Read32(table + 4)), m.ImageAddressOf(kSomeGuid));
  EXPECT_EQ(m.PeekGuid(m.Read32(table + 4)), kSomeGuid);
  PhysAddr fn(m.Read32(table + 8));
  EXPECT_EQ(m.FunctionNameAt(fn), "SomeHandler");
  EXPECT_EQ(m.CallModule(fn, {1, 2, 3}), 3u);
}

}  // namespace
}  // namespace pei::testing
