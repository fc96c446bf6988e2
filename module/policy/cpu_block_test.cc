#include "module/policy/cpu_block.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/policy/config_block.h"
#include "module/policy/cpu_power_blocks.h"
#include "module/policy/updates.h"
#include "testing/cpu_expected.h"
#include "testing/microcode_patch.h"
#include "testing/policy_machine.h"
#include "testing/policy_table.h"

namespace pei {
namespace {

using testing::BlockCheck;
using testing::DwordIs;
using testing::kAnyArg;
using testing::MicrocodePatchBytes;
using testing::MicrocodePatchRecipe;
using testing::PolicyMachine;
using testing::StrictMachine;

constexpr uint32_t kSignature = 0x000806D1;
constexpr uint32_t kPlatformId = 2;  // MSR 0x17 bits 52:50: flags bit 2 fits
constexpr uint64_t kMsr17 = uint64_t{kPlatformId} << 50 | 0x0123;
constexpr uint32_t kCopyBase = 0x00400000;  // pages handed out by the fake
constexpr uint32_t kCopyRoom = 0x00040000;
constexpr uint32_t kHeaderLength = 0x48;
constexpr uint32_t kFirstPatch = kMicrocodeAreaBase + kHeaderLength + 0x18;

// A machine with the microcode area as RAM (every byte 0xFF unless placed) and room
// for page allocations. A read outside the area is not RAM and fails the test.
class MicrocodeMachine : public PolicyMachine {
 public:
  MicrocodeMachine() {
    AddRam(kMicrocodeAreaBase, kMicrocodeAreaSize);
    const std::vector<uint8_t> erased(kMicrocodeAreaSize, 0xFF);
    Poke(kMicrocodeAreaBase, erased.data(), kMicrocodeAreaSize);
    SetHeaderLength(kHeaderLength);
    AddRam(kCopyBase, kCopyRoom);
  }
  void SetHeaderLength(uint16_t h) { Poke16(kMicrocodeAreaBase + 0x30, h); }
  void Place(uint32_t address, const std::vector<uint8_t>& bytes) {
    Poke(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> v(size);
    Peek(address, v.data(), size);
    return v;
  }

  // The processor's answers at the start of the scan.
  void ExpectScanStart(uint32_t signature, uint32_t revision) {
    ExpectCpuid(1, 0, CpuidRegs{signature, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
    ExpectWriteMsr(0x8B, 0);
    ExpectCpuid(1, 0, CpuidRegs{signature, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
    ExpectReadMsr(0x8B, uint64_t{revision} << 32 | 0xFFFFFFFF);
  }
  // One patch whose header is read.
  void ExpectPatchTested(uint64_t msr17 = kMsr17) { ExpectReadMsr(0x17, msr17); }
  // AllocatePages of `pages` boot-services pages, answered with kCopyBase (or failing).
  void ExpectPages(uint32_t pages, bool ok = true) {
    ExpectService(PeiServiceSlot::kAllocatePages, {kEfiBootServicesData, pages, kAnyArg},
                  ok ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES,
                  [ok](StrictMachine& m, const std::vector<uint32_t>& args) {
                    if (ok) m.Poke64(args[3], kCopyBase);
                  });
  }
};

MicrocodePatchRecipe Fitting(uint32_t revision = 0x30) {
  MicrocodePatchRecipe s;
  s.signature = kSignature;
  s.flags = 1u << kPlatformId;
  s.revision = revision;
  return s;
}

// --- IsMicrocodePatchForCpu -----------------------------------------------------------

struct PatchCase {
  const char* name;
  MicrocodePatchRecipe patch;
  uint32_t current_revision;
  bool fits;
};
void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.name; }

MicrocodePatchRecipe With(MicrocodePatchRecipe s, void (*edit)(MicrocodePatchRecipe&)) {
  edit(s);
  return s;
}

// A patch whose header does not name this processor (signature or flags), so only its
// extended table can.
MicrocodePatchRecipe ViaTable(std::vector<MicrocodePatchRecipe::Entry> entries) {
  MicrocodePatchRecipe s = Fitting();
  s.flags = 1u << (kPlatformId + 1);
  s.extended = std::move(entries);
  return s;
}

const MicrocodePatchRecipe::Entry kFittingEntry{kSignature, 1u << kPlatformId};

class PatchTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(PatchTest, DecidesAsTheRulesSay) {
  const PatchCase& c = GetParam();
  MicrocodeMachine m;
  const uint32_t at = kMicrocodeAreaBase + 0x1000;
  m.Place(at, MicrocodePatchBytes(c.patch));
  m.ExpectPatchTested();
  EXPECT_EQ(IsMicrocodePatchForCpu(m, kSignature, PhysAddr(at), c.current_revision), c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchTest,
    ::testing::Values(
        PatchCase{"RevisionBelowCurrent", Fitting(0x1F), 0x20, false},
        PatchCase{"RevisionEqualToCurrent", Fitting(0x20), 0x20, true},
        PatchCase{"RevisionAboveCurrent", Fitting(0x21), 0x20, true},
        PatchCase{"NegativeRevision", Fitting(0x80000001), 0x20, true},
        PatchCase{"NegativeRevisionBelowNegativeCurrent", Fitting(0x80000001), 0x80000002, true},
        PatchCase{"NoRevisionLoaded", Fitting(0), 0, true},
        PatchCase{"HeaderVersionTwo",
                  With(Fitting(), [](MicrocodePatchRecipe& s) { s.header_version = 2; }), 0, false},
        PatchCase{"OtherSignature",
                  With(Fitting(), [](MicrocodePatchRecipe& s) { s.signature = 0x806C1; }), 0, false},
        // The signature is compared whole: stepping included.
        PatchCase{"OtherStepping",
                  With(Fitting(), [](MicrocodePatchRecipe& s) { s.signature = 0x806D0; }), 0, false},
        PatchCase{"PlatformIdNotInFlags",
                  With(Fitting(), [](MicrocodePatchRecipe& s) { s.flags = 0xFB; }), 0, false},
        PatchCase{"PlatformIdAmongOtherFlags",
                  With(Fitting(), [](MicrocodePatchRecipe& s) { s.flags = 0xFF; }), 0, true},
        PatchCase{"ExtendedTableEntryFits", ViaTable({{0x806C1, 0xFF}, kFittingEntry}), 0, true},
        PatchCase{"ExtendedTableEntryWithOtherFlags", ViaTable({{kSignature, 0xFB}}), 0, false},
        PatchCase{"ExtendedTableOnlyForOthers", ViaTable({{0x806C1, 0xFF}, {0x806D0, 0xFF}}), 0,
                  false},
        // The count bounds the walk: the fitting second entry is not looked at.
        PatchCase{"ExtendedCountBelowTheEntries",
                  With(ViaTable({{0x806C1, 0xFF}, kFittingEntry}),
                       [](MicrocodePatchRecipe& s) { s.extended_count = 1; }),
                  0, false},
        // So does the total size: an entry beyond it is not looked at, whatever the count.
        PatchCase{"ExtendedEntryPastTheTotalSize",
                  With(ViaTable({{0x806C1, 0xFF}, kFittingEntry}),
                       [](MicrocodePatchRecipe& s) {
                         s.total_size = 48 + s.data_size + 20 + 12;
                         s.extended_count = 100;
                       }),
                  0, false},
        PatchCase{"ExtendedTableOfEveryCount",
                  With(ViaTable({{0x806C1, 0xFF}, kFittingEntry}),
                       [](MicrocodePatchRecipe& s) { s.extended_count = 0xFFFFFFFF; }),
                  0, true},
        // Data size 0: only the header's own signature can match.
        PatchCase{"DataSizeZeroIgnoresTheTable",
                  With(ViaTable({kFittingEntry}), [](MicrocodePatchRecipe& s) { s.data_size = 0; }),
                  0, false},
        PatchCase{"DataSizeZeroWithFittingHeader",
                  With(Fitting(), [](MicrocodePatchRecipe& s) { s.data_size = 0; }), 0, true},
        PatchCase{
            "TableRoomNotAMultipleOfFour",
            With(ViaTable({kFittingEntry}),
                 [](MicrocodePatchRecipe& s) { s.total_size = 48 + s.data_size + 20 + 12 + 2; }),
            0, false},
        // A total size below the data's end leaves no room for a table.
        PatchCase{
            "TotalSizeBelowTheData",
            With(ViaTable({kFittingEntry}), [](MicrocodePatchRecipe& s) { s.total_size = 0x40; }), 0,
            false}),
    [](const ::testing::TestParamInfo<PatchCase>& info) { return std::string(info.param.name); });

// A fitting patch whose total size runs past the end of the area is not taken, and
// nothing past the end is read (the fake has no memory there).
TEST(MicrocodePatch, PatchRunningPastTheAreaDoesNotFit) {
  MicrocodeMachine m;
  MicrocodePatchRecipe s = Fitting();
  s.data_size = 0x40;
  const std::vector<uint8_t> bytes = MicrocodePatchBytes(s);
  const uint32_t at = kMicrocodeAreaEnd - static_cast<uint32_t>(bytes.size()) + 4;
  std::vector<uint8_t> placed(bytes.begin(), bytes.end() - 4);
  m.Place(at, placed);
  m.ExpectPatchTested();
  EXPECT_FALSE(IsMicrocodePatchForCpu(m, kSignature, PhysAddr(at), 0));
  // Ending exactly at the end is inside.
  m.Place(at - 4, bytes);
  m.ExpectPatchTested();
  EXPECT_TRUE(IsMicrocodePatchForCpu(m, kSignature, PhysAddr(at - 4), 0));
}

// A header that does not lie inside the area is not read at all (not even MSR 0x17).
TEST(MicrocodePatch, HeaderOutsideTheAreaIsNotRead) {
  MicrocodeMachine m;
  EXPECT_FALSE(IsMicrocodePatchForCpu(m, kSignature, PhysAddr(kMicrocodeAreaEnd - 47), 0));
  EXPECT_FALSE(IsMicrocodePatchForCpu(m, kSignature, PhysAddr(kMicrocodeAreaBase - 0x10), 0));
  EXPECT_FALSE(IsMicrocodePatchForCpu(m, kSignature, kNullAddr, 0));
}

// --- FindMicrocodePatch -------------------------------------------------------------------

constexpr uint32_t kSizeOut = PolicyMachine::kBoardTables;  // a 32-bit location in RAM

class FindMicrocodePatchTest : public ::testing::Test {
 protected:
  FindMicrocodePatchTest() { m.Poke32(kSizeOut, 0xA5A5A5A5); }
  uint64_t Find() { return FindMicrocodePatch(m, PhysAddr(kSizeOut)); }
  uint32_t SizeOut() const { return m.Peek32(kSizeOut); }
  void ExpectCopyOf(const std::vector<uint8_t>& patch) {
    EXPECT_EQ(m.Bytes(kCopyBase, static_cast<uint32_t>(patch.size())), patch);
  }
  MicrocodeMachine m;
};

TEST_F(FindMicrocodePatchTest, FirstPatchFitsAndIsCopiedIntoPages) {
  const std::vector<uint8_t> patch = MicrocodePatchBytes(Fitting());  // 0x130 bytes
  m.Place(kFirstPatch, patch);
  m.ExpectScanStart(kSignature, 0x2A);
  m.ExpectPatchTested();
  m.ExpectPages(1);
  EXPECT_EQ(Find(), kCopyBase);
  EXPECT_EQ(SizeOut(), patch.size());
  ExpectCopyOf(patch);
}

// Two patches for the same processor: the first in flash order wins, even though the
// second has the higher revision.
TEST_F(FindMicrocodePatchTest, TwoPatchesForOneSignatureTheFirstWins) {
  MicrocodePatchRecipe first = Fitting(0x10);
  first.data_size = 0x1000 - 48;  // 4096 bytes: one page
  MicrocodePatchRecipe second = Fitting(0x20);
  second.seed = 0x80;
  const std::vector<uint8_t> a = MicrocodePatchBytes(first);
  m.Place(kFirstPatch, a);
  m.Place(kFirstPatch + 0x1000, MicrocodePatchBytes(second));
  m.ExpectScanStart(kSignature, 0x10);
  m.ExpectPatchTested();
  m.ExpectPages(1);
  EXPECT_EQ(Find(), kCopyBase);
  EXPECT_EQ(SizeOut(), 0x1000u);
  ExpectCopyOf(a);
}

// After a patch that does not fit the scan steps over it by its total size, then by
// 0x400 over anything that is not a header of version 1 with loader revision 1, and a
// total size of 0 steps by 0x800.
TEST_F(FindMicrocodePatchTest, ScanStepsByTotalSizeThen0x400) {
  MicrocodePatchRecipe other = Fitting();
  other.signature = 0x906A0;
  other.total_size = 0x800;
  m.Place(kFirstPatch, MicrocodePatchBytes(other));
  // At +0x800 a header of loader revision 2, at +0xC00 plain bytes: both skipped.
  MicrocodePatchRecipe wrong_loader = Fitting();
  wrong_loader.loader_revision = 2;
  m.Place(kFirstPatch + 0x800, MicrocodePatchBytes(wrong_loader));
  m.Place(kFirstPatch + 0xC00, std::vector<uint8_t>(0x400, 0x01));
  // At +0x1000 a patch of total size 0 for another processor, so +0x1800 is next.
  MicrocodePatchRecipe empty = other;
  empty.total_size = 0;
  empty.data_size = 0;
  m.Place(kFirstPatch + 0x1000, MicrocodePatchBytes(empty));
  MicrocodePatchRecipe fitting = Fitting();
  fitting.seed = 0x33;
  const std::vector<uint8_t> found = MicrocodePatchBytes(fitting);
  m.Place(kFirstPatch + 0x1800, found);

  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();  // +0
  m.ExpectPatchTested();  // +0x1000
  m.ExpectPatchTested();  // +0x1800
  m.ExpectPages(1);
  EXPECT_EQ(Find(), kCopyBase);
  ExpectCopyOf(found);
}

// The first patch starts after the volume's header (its length at 0xFFC8F030) and the
// 0x18-byte file header.
TEST_F(FindMicrocodePatchTest, FirstPatchFollowsTheVolumeHeaderLength) {
  m.SetHeaderLength(0x1000);
  const std::vector<uint8_t> patch = MicrocodePatchBytes(Fitting());
  m.Place(kMicrocodeAreaBase + 0x1018, patch);
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  m.ExpectPages(1);
  EXPECT_EQ(Find(), kCopyBase);
  ExpectCopyOf(patch);
}

TEST_F(FindMicrocodePatchTest, NoFittingPatchLeavesTheSizeAndCopiesNothing) {
  m.Place(kFirstPatch, MicrocodePatchBytes(Fitting(0x10)));  // older than loaded
  MicrocodePatchRecipe other = Fitting(0x40);
  other.flags = 1;
  m.Place(kFirstPatch + 0x130, MicrocodePatchBytes(other));
  m.ExpectScanStart(kSignature, 0x20);
  m.ExpectPatchTested();
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(SizeOut(), 0xA5A5A5A5u);
}

// An erased area (all 0xFF): the first candidate is tested, its total size of
// 0xFFFFFFFF steps past the end and the scan ends.
TEST_F(FindMicrocodePatchTest, ErasedAreaHasNoPatch) {
  m.SetHeaderLength(0xFFFF);
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(SizeOut(), 0xA5A5A5A5u);
}

TEST_F(FindMicrocodePatchTest, PatchAbove128KiBGivesItsSizeButNoCopy) {
  MicrocodePatchRecipe big = Fitting();
  big.total_size = 0x20004;
  m.Place(kFirstPatch, MicrocodePatchBytes(big));
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(SizeOut(), 0x20004u);
}

TEST_F(FindMicrocodePatchTest, PatchOfExactly128KiBIsCopied) {
  MicrocodePatchRecipe big = Fitting();
  big.total_size = 0x20000;
  const std::vector<uint8_t> patch = MicrocodePatchBytes(big);
  m.Place(kFirstPatch, patch);
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  m.ExpectPages(32);
  EXPECT_EQ(Find(), kCopyBase);
  EXPECT_EQ(SizeOut(), 0x20000u);
  ExpectCopyOf(patch);
}

TEST_F(FindMicrocodePatchTest, NoPagesGiveTheSizeButNoCopy) {
  m.Place(kFirstPatch, MicrocodePatchBytes(Fitting()));
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  m.ExpectPages(1, false);
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(SizeOut(), 0x130u);
}

// A fitting patch at a total size of 0 asks for no pages.
TEST_F(FindMicrocodePatchTest, FittingPatchOfTotalSizeZeroIsNotCopied) {
  MicrocodePatchRecipe s = Fitting();
  s.total_size = 0;
  m.Place(kFirstPatch, MicrocodePatchBytes(s));
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(SizeOut(), 0u);
}

// The only fitting patch runs past the end of the area: no match, nothing copied, the
// size left as it was; nothing past the end is read.
TEST_F(FindMicrocodePatchTest, FittingPatchRunningPastTheEndIsNoMatch) {
  // A first patch for another processor whose total size steps to 0x80 bytes before
  // the end, where a fitting patch of 0x100 bytes starts.
  const uint32_t near_end = kMicrocodeAreaEnd - 0x80;
  MicrocodePatchRecipe other = Fitting();
  other.signature = 0x906A0;
  other.total_size = near_end - kFirstPatch;
  std::vector<uint8_t> first = MicrocodePatchBytes(other);
  first.resize(0x130);
  m.Place(kFirstPatch, first);
  MicrocodePatchRecipe tail = Fitting();
  tail.total_size = 0x100;
  std::vector<uint8_t> bytes = MicrocodePatchBytes(tail);
  bytes.resize(0x80);
  m.Place(near_end, bytes);
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
  EXPECT_EQ(SizeOut(), 0xA5A5A5A5u);
}

// A candidate whose 48-byte header would reach past the end is not read: the scan
// ends there (the fake would fail a read of MSR 0x17 or of memory past the end).
TEST_F(FindMicrocodePatchTest, HeaderNotFittingBeforeTheEndIsNotRead) {
  MicrocodePatchRecipe other = Fitting();
  other.signature = 0x906A0;
  const uint32_t near_end = kMicrocodeAreaEnd - 0x20;
  other.total_size = near_end - kFirstPatch;
  std::vector<uint8_t> first = MicrocodePatchBytes(other);
  first.resize(0x130);
  m.Place(kFirstPatch, first);
  // What looks like a header of version 1 and loader revision 1.
  std::vector<uint8_t> partial(0x20, 0);
  partial[0] = 1;
  partial[0x14] = 1;
  m.Place(near_end, partial);
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
}

// A total size that carries the candidate past 4 GiB ends the scan; the addresses it
// would wrap to are not read.
TEST_F(FindMicrocodePatchTest, StepPast4GiBEndsTheScan) {
  MicrocodePatchRecipe other = Fitting();
  other.signature = 0x906A0;
  other.total_size = 0x00400000;  // kFirstPatch + this wraps to 0x000XXXXX
  std::vector<uint8_t> first = MicrocodePatchBytes(other);
  first.resize(0x130);
  m.Place(kFirstPatch, first);
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  EXPECT_EQ(Find(), 0u);
}

// --- UpdateCpuPolicy ----------------------------------------------------------------------

constexpr uint32_t kPowerBlockSize = 0x48;

std::vector<PolicyMachine::BlockSpec> CpuBlocks() {
  return {{kCpuBlockGuid, 0x30},
          {kPowerManagementBlockGuid, kPowerBlockSize},
          {kBlock254766C9Guid, 0xE0},
          {kRatioTableBlockGuid, 0x78},
          {kBlock04E7F850Guid, 0x28}};
}

class UpdateCpuPolicyTest : public ::testing::Test {
 protected:
  UpdateCpuPolicyTest() {
    m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, CpuBlocks());
    m.InstallPcdExPpi();
    in.setup.bytes = m.RandomBytes(kSetupSize);
    in.cpu.bytes = m.RandomBytes(kCpuSetupSize);
    in.msr_1ad = 0x2223242526272829;
    in.msr_ce = 0x0000080000001000;  // non-turbo ratio 0x10, efficiency ratio 8
  }
  // The accesses after the scan: the two PCDs, MSR 0x1AD, then MSR 0xCE.
  void ExpectAfterScan(uint64_t address, uint32_t size_word) {
    m.ExpectPcdExSet64(kCpuPcdTokenSpaceGuid, 5, address);
    m.ExpectPcdExSet64(kCpuPcdTokenSpaceGuid, 6, size_word);
    m.ExpectReadMsr(0x1AD, in.msr_1ad);
    m.ExpectReadMsr(0xCE, in.msr_ce);
  }
  void Run() {
    m.SetVariable(u"Setup", in.setup.bytes);
    m.SetVariable(u"CpuSetup", in.cpu.bytes);
    EXPECT_EQ(UpdateCpuPolicy(m), EFI_SUCCESS);
  }
  // The four power-management blocks as the update must leave them.
  void ExpectPowerBlocks(const std::vector<BlockCheck>& checks) const {
    const Guid guids[] = {kPowerManagementBlockGuid, kBlock254766C9Guid, kRatioTableBlockGuid,
                          kBlock04E7F850Guid};
    for (size_t i = 0; i < checks.size(); ++i) {
      checks[i].Expect(testing::ExpectedCpuPowerChanges(guids[i], in));
    }
  }
  std::vector<BlockCheck> PowerChecks() const {
    return {BlockCheck(m, kPowerManagementBlockGuid, "A021E31D"),
            BlockCheck(m, kBlock254766C9Guid, "254766C9"),
            BlockCheck(m, kRatioTableBlockGuid, "562FA1C8"),
            BlockCheck(m, kBlock04E7F850Guid, "04E7F850")};
  }

  MicrocodeMachine m;
  testing::CpuInputs in;
};

TEST_F(UpdateCpuPolicyTest, FillsEveryBlockAndPublishesThePatch) {
  const std::vector<uint8_t> patch = MicrocodePatchBytes(Fitting());
  m.Place(kFirstPatch, patch);
  BlockCheck cpu(m, kCpuBlockGuid, "48C3AAC9");
  const auto power = PowerChecks();
  m.ExpectScanStart(kSignature, 0x2A);
  m.ExpectPatchTested();
  m.ExpectPages(1);
  ExpectAfterScan(kCopyBase, 0x130);
  Run();
  auto changes = testing::ExpectedCpuBlockFeatureChanges(in.cpu);
  changes.push_back(DwordIs(0x1C, 0x130));
  changes.push_back(DwordIs(0x20, kCopyBase));
  changes.push_back(DwordIs(0x24, 0));
  cpu.Expect(changes);
  ExpectPowerBlocks(power);
  EXPECT_EQ(m.Bytes(kCopyBase, 0x130), patch);
}

// Without a fitting patch the address is 0 and PCD 6 receives whatever word 0x1C held.
TEST_F(UpdateCpuPolicyTest, NoPatchPublishesTheEarlierSizeWord) {
  const uint32_t earlier = m.Peek32(m.BlockAddress(kCpuBlockGuid) + 0x1C);
  BlockCheck cpu(m, kCpuBlockGuid, "48C3AAC9");
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();  // the erased first candidate
  ExpectAfterScan(0, earlier);
  Run();
  auto changes = testing::ExpectedCpuBlockFeatureChanges(in.cpu);
  changes.push_back(DwordIs(0x20, 0));
  changes.push_back(DwordIs(0x24, 0));
  cpu.Expect(changes);
}

// The eight bytes of MSR 0x1AD land least significant first at 0x20; setup ratios
// below the non-turbo floor keep them.
TEST_F(UpdateCpuPolicyTest, TurboRatioBytesInRegisterOrder) {
  for (uint32_t k = 0; k < 8; ++k) in.cpu.bytes[0xD6 + k] = 0x0F;  // below 0x10
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  ExpectAfterScan(0, m.Peek32(m.BlockAddress(kCpuBlockGuid) + 0x1C));
  Run();
  const std::vector<uint8_t> expected = {0x29, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22};
  EXPECT_EQ(m.Bytes(m.BlockAddress(kPowerManagementBlockGuid) + 0x20, 8), expected);
}

struct TurboCase {
  uint8_t enable;  // `CpuSetup` 0x178
  uint8_t mode;    // `CpuSetup` 0x179
  int bit3;        // -1: unchanged
  int bit4;
};
void PrintTo(const TurboCase& c, std::ostream* os) { *os << int{c.enable} << "/" << int{c.mode}; }

class CpuBlockTurboBitsTest : public UpdateCpuPolicyTest,
                              public ::testing::WithParamInterface<TurboCase> {};

TEST_P(CpuBlockTurboBitsTest, BitsThreeAndFourFollowTheTable) {
  const TurboCase& c = GetParam();
  in.cpu.bytes[0x178] = c.enable;
  in.cpu.bytes[0x179] = c.mode;
  const uint32_t word = m.BlockAddress(kCpuBlockGuid) + 0x28;
  // Both background states of the two bits, so that "unchanged" shows.
  for (uint32_t background : {0x00u, 0x18u}) {
    m.Poke32(word, (m.Peek32(word) & ~0x18u) | background);
    m.ExpectScanStart(kSignature, 0);
    m.ExpectPatchTested();
    ExpectAfterScan(0, m.Peek32(m.BlockAddress(kCpuBlockGuid) + 0x1C));
    Run();
    const uint32_t after = m.Peek32(word);
    EXPECT_EQ((after >> 3) & 1, c.bit3 < 0 ? (background >> 3) & 1 : static_cast<uint32_t>(c.bit3));
    EXPECT_EQ((after >> 4) & 1, c.bit4 < 0 ? (background >> 4) & 1 : static_cast<uint32_t>(c.bit4));
    m.Verify();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CpuBlockTurboBitsTest,
                         ::testing::Values(TurboCase{0, 0, 0, 0}, TurboCase{0, 9, 0, 0},
                                           TurboCase{1, 0, 0, 1}, TurboCase{1, 1, 1, 0},
                                           TurboCase{1, 2, -1, -1}, TurboCase{1, 7, -1, -1},
                                           TurboCase{2, 0, -1, -1}, TurboCase{0xFF, 1, -1, -1}));

// A missing CPU block: the scan and the copy still run and both PCDs are set (the size
// word then reads 0); the other blocks are filled.
TEST_F(UpdateCpuPolicyTest, MissingCpuBlockStillPublishesTheCopy) {
  auto blocks = CpuBlocks();
  blocks.erase(blocks.begin());
  m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, blocks);
  m.Place(kFirstPatch, MicrocodePatchBytes(Fitting()));
  const auto power = PowerChecks();
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  m.ExpectPages(1);
  ExpectAfterScan(kCopyBase, 0);
  Run();
  ExpectPowerBlocks(power);
}

// Unreadable variables count as zeros.
TEST_F(UpdateCpuPolicyTest, UnreadableCpuSetupFillsFromZeros) {
  BlockCheck cpu(m, kCpuBlockGuid, "48C3AAC9");
  const auto power = PowerChecks();
  m.ExpectScanStart(kSignature, 0);
  m.ExpectPatchTested();
  ExpectAfterScan(0, m.Peek32(m.BlockAddress(kCpuBlockGuid) + 0x1C));
  EXPECT_EQ(UpdateCpuPolicy(m), EFI_SUCCESS);
  in.setup.bytes.assign(kSetupSize, 0);
  in.cpu.bytes.assign(kCpuSetupSize, 0);
  auto changes = testing::ExpectedCpuBlockFeatureChanges(in.cpu);
  changes.push_back(DwordIs(0x20, 0));
  changes.push_back(DwordIs(0x24, 0));
  cpu.Expect(changes);
  ExpectPowerBlocks(power);
}

}  // namespace
}  // namespace pei
