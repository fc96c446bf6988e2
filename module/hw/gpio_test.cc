#include "module/hw/gpio.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/gpio_test_support.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::ExpectLockWrite;
using testing::ExpectSeries;
using testing::kSeriesAId;
using testing::kSeriesBId;
using testing::Pcr;
using testing::PeiScript;
using testing::StrictMachine;

// Series B group 0: port 0x6E, GPE enable 0x160, GPE status 0x140, SMI enable 0x1A0,
// configuration lock 0x080, transmit lock 0x084, pad configuration from 0x700.
constexpr uint8_t kPort = 0x6E;
constexpr PadGroupId kGroup0{0x900};

TEST(GpioPadValidityTest, ChecksChipGroupAndPadNumberAgainstTheRunningSeries) {
  struct Case {
    uint16_t device_id;
    uint32_t pad;
    bool valid;
  } cases[] = {
      {kSeriesBId, 0x090E0012, true},   // group 14 pad 18
      {kSeriesAId, 0x090E0012, false},  // chip nibble 9 on series A
      {kSeriesAId, 0x080E0012, false},  // series A group 14 has 10 pads
      {kSeriesAId, 0x080C0053, true},   // last pad of the 84-pad group
      {kSeriesAId, 0x080C0054, false},
      {kSeriesBId, 0x0911005A, true},  // last pad of the 91-pad group
      {kSeriesBId, 0x0911005B, false},
      {kSeriesBId, 0x09120000, false},  // no row 18 on series B
      {kSeriesAId, 0x08120000, true},   // row 18 exists on series A
      {0x1234, 0x08120000, true},       // an unknown PCH uses the series-A table
  };
  for (const Case& c : cases) {
    StrictMachine m;
    ExpectSeries(m, c.device_id);
    EXPECT_EQ(CheckPadValid(m, PadId{c.pad}), c.valid) << std::hex << c.pad;
  }
}

TEST(GpioPadValidityTest, GroupDwordBoundsFollowTheTable) {
  struct Case {
    uint16_t group;
    uint32_t dword;
    bool valid;
  } cases[] = {
      {0x900, 0, true},  {0x900, 1, false},  // 26 pads: one dword
      {0x911, 2, true},  {0x911, 3, false},  // 91 pads: dwords 0-2
      {0x8FF, 0, false}, {0x912, 0, false}, {0x800, 0, false},
  };
  for (const Case& c : cases) {
    StrictMachine m;
    ExpectSeries(m, kSeriesBId);
    EXPECT_EQ(GroupDwordValid(m, PadGroupId{c.group}, c.dword), c.valid)
        << std::hex << c.group << " dword " << c.dword;
  }
}

TEST(GpioPadValidityTest, OwnershipIsTheTwoBitsOfThePadsNibble) {
  StrictMachine m;
  // Series B group 14 (port 0x6A, ownership from 0x040): pad 18 is the third pad of
  // the third ownership dword.
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(0x6A, 0x048), 0xFFFFF2FF);
  uint32_t ownership = 7;
  EXPECT_EQ(ReadPadOwnership(m, PadId{0x090E0012}, &ownership), EFI_SUCCESS);
  EXPECT_EQ(ownership, 2u);

  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(0x6A, 0x048), 0xFFFFFCFF);
  EXPECT_TRUE(IsPadHostSoftwareOwned(m, PadId{0x090E0012}));

  ExpectSeries(m, kSeriesAId);
  EXPECT_EQ(ReadPadOwnership(m, PadId{0x090E0012}, &ownership), EFI_INVALID_PARAMETER);
}

// --- The lock rule of the enable registers ------------------------------------------

TEST(GpioLockRuleTest, WriteTouchingALockedPadUnlocksTheDwordsLocksAroundIt) {
  StrictMachine m;
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort, 0x080), 0x5);      // pads 0 and 2 locked
  ExpectLockWrite(m, kPort, 0x080, 0x5, 0x0);  // unlock both
  m.ExpectReadModifyWrite32(Pcr(kPort, 0x160), 0x5A5A5A5A, 0x4, 0x4);
  ExpectLockWrite(m, kPort, 0x080, 0x0, 0x5);  // lock both again
  EXPECT_EQ(WriteGroupRegister(m, GroupRegister::kGpeEnable, kGroup0, 0, ~0x4u, 0x4), EFI_SUCCESS);
}

TEST(GpioLockRuleTest, NoLockTrafficWhenNoTouchedPadIsLocked) {
  struct Case {
    const char* what;
    GroupRegister kind;
    uint32_t lock;  // configuration lock of dword 0
    uint16_t offset;
    bool reads_lock;
  } cases[] = {
      {"GPE enable, nothing locked", GroupRegister::kGpeEnable, 0x0, 0x160, true},
      {"GPE enable, only an untouched pad locked", GroupRegister::kGpeEnable, 0x1, 0x160, true},
      {"SMI enable, only an untouched pad locked", GroupRegister::kSmiEnable, 0x3, 0x1A0, true},
      {"GPE status ignores the lock", GroupRegister::kGpeStatus, 0x4, 0x140, false},
      {"host ownership ignores the lock", GroupRegister::kHostSwOwnership, 0x4, 0x0B0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StrictMachine m;
    ExpectSeries(m, kSeriesBId);
    if (c.reads_lock) m.ExpectRead32(Pcr(kPort, 0x080), c.lock);
    m.ExpectReadModifyWrite32(Pcr(kPort, c.offset), 0xC3C3C3C3, 0x4, 0x4);
    EXPECT_EQ(WriteGroupRegister(m, c.kind, kGroup0, 0, ~0x4u, 0x4), EFI_SUCCESS);
  }
}

TEST(GpioLockRuleTest, RegistersTheGroupLacksAndOtherKindsAreRefusedUntouched) {
  struct Case {
    GroupRegister kind;
    uint16_t group;
  } cases[] = {
      {GroupRegister::kSmiEnable, 0x901},  // series B: SMI and NMI only in rows 0, 8, 11, 14
      {GroupRegister::kNmiEnable, 0x907},
      {GroupRegister::kGpeEnable, 0x904},  // row 4 has no interrupt registers
      {GroupRegister::kPadConfigLock, 0x900},
      {static_cast<GroupRegister>(8), 0x900},
  };
  for (const Case& c : cases) {
    StrictMachine m;
    ExpectSeries(m, kSeriesBId);
    EXPECT_EQ(WriteGroupRegister(m, c.kind, PadGroupId{c.group}, 0, 0, 1), EFI_UNSUPPORTED)
        << static_cast<int>(c.kind) << " " << std::hex << c.group;
  }
  StrictMachine m;
  ExpectSeries(m, kSeriesBId);
  EXPECT_EQ(WritePadLockRegister(m, GroupRegister::kGpeEnable, kGroup0, 0, 0, 1), EFI_UNSUPPORTED);
}

TEST(GpioLockRuleTest, LockWritesCheckTheGroupDwordFirstAndUseStrideEight) {
  StrictMachine m;
  ExpectSeries(m, kSeriesBId);
  EXPECT_EQ(UnlockPadConfig(m, PadGroupId{0x911}, 3, 1), EFI_INVALID_PARAMETER);

  // Group 17 (port 0x6B): dword 2 of the transmit lock sits at 0x08C + 16.
  ExpectSeries(m, kSeriesBId);
  ExpectLockWrite(m, 0x6B, 0x09C, 0x00F0000F, 0x00F0010F);
  EXPECT_EQ(LockPadOutput(m, PadId{0x09110048}), EFI_SUCCESS);
  ExpectSeries(m, kSeriesBId);
  ExpectLockWrite(m, 0x6B, 0x098, 0x00F0010F, 0x00F0000F);
  EXPECT_EQ(UnlockPadConfig(m, PadId{0x09110048}), EFI_SUCCESS);
  ExpectSeries(m, kSeriesBId);
  ExpectLockWrite(m, 0x6B, 0x098, 0x00F0000F, 0x00F0010F);
  EXPECT_EQ(LockPadConfig(m, PadId{0x09110048}), EFI_SUCCESS);
  ExpectSeries(m, kSeriesBId);
  ExpectLockWrite(m, 0x6B, 0x09C, 0x00F0010F, 0x00F0000F);
  EXPECT_EQ(UnlockPadOutput(m, PadId{0x09110048}), EFI_SUCCESS);
}

// Reads through the running series' table: a group it lacks is refused without an access.
TEST(GpioReadTest, GroupRegistersAndConfigDwordsOfTheRunningSeries) {
  StrictMachine m;
  uint32_t value = 0xDEADBEEF;
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort, 0x160), 0x00400010);
  EXPECT_EQ(ReadGroupRegister(m, GroupRegister::kGpeEnable, kGroup0, 0, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x00400010u);
  ExpectSeries(m, kSeriesBId);
  value = 0xDEADBEEF;
  EXPECT_EQ(ReadGroupRegister(m, GroupRegister::kGpeEnable, PadGroupId{0x91F}, 0, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, 0xDEADBEEFu);

  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort, 0x734), 0x00003C00);
  EXPECT_EQ(ReadPadConfigDword(m, PadId{0x09000003}, 1), 0x00003C00u);  // pad 3, dword 1
  ExpectSeries(m, kSeriesBId);
  EXPECT_EQ(ReadPadConfigDword(m, PadId{0x091F0000}, 0), 0xFFFFFFFFu);
}

// --- Configuration dword writes -----------------------------------------------------

// Pad 3 of series B group 0: bit 3 of the lock registers, dword 1 at 0x734.
constexpr PadId kPad3{0x09000003};

TEST(GpioConfigDwordTest, UnlocksConfigThenOutputWritesThenRelocksInTheSameOrder) {
  StrictMachine m;
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort, 0x080), 0x8);
  ExpectLockWrite(m, kPort, 0x080, 0x8, 0x0);
  m.ExpectRead32(Pcr(kPort, 0x084), 0x8);
  ExpectLockWrite(m, kPort, 0x084, 0x8, 0x0);
  m.ExpectReadModifyWrite32(Pcr(kPort, 0x734), 0x96969696, 0x401, 0x401);
  ExpectLockWrite(m, kPort, 0x080, 0x0, 0x8);
  ExpectLockWrite(m, kPort, 0x084, 0x0, 0x8);
  WritePadConfigDword(m, kPad3, 1, ~0x401u, 0x401);
}

TEST(GpioConfigDwordTest, TransmitStateIsGuardedOnlyByTheTransmitLock) {
  // Only bit 0 touched: the configuration lock is not looked at; the transmit lock
  // is clear, so no message at all.
  StrictMachine m;
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort, 0x084), 0x0);
  m.ExpectReadModifyWrite32(Pcr(kPort, 0x730), 0x96969696, 0x1, 0x1);
  WritePadConfigDword(m, kPad3, 0, ~0x1u, 0x1);

  // Bit 0 untouched: the transmit lock is not looked at.
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort, 0x080), 0x0);
  m.ExpectReadModifyWrite32(Pcr(kPort, 0x730), 0x96969696, 0x300, 0x200);
  WritePadConfigDword(m, kPad3, 0, ~0x300u, 0x200);
}

// --- PadUnlockHob -------------------------------------------------------------------

TEST(GpioUnlockRecordTest, CreatesTheZeroFilledHobAndSetsOnlyTheUnlockCodes) {
  struct Case {
    uint32_t code;
    uint32_t config_mask;
    uint32_t tx_mask;
  } cases[] = {
      {0x3, 0x100, 0}, {0xC, 0, 0x100}, {0xF, 0x100, 0x100},
      {0x1, 0, 0},     {0x4, 0, 0},     {0x7, 0x100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    StrictMachine m;
    PeiScript pei(m);
    const std::vector<uint8_t> junk(200, 0xAF);
    m.Poke(PeiScript::kHobRam + 24, junk.data(), 200);
    ExpectSeries(m, kSeriesBId);
    pei.GetHobList();
    pei.CreateHob(kHobTypeGuidExtension, 24 + 160);
    // Group 17 pad 72: dword 2, bit 8; entry 17 + 2 (groups 0-16 have one dword each).
    EXPECT_EQ(RecordPadUnlock(m, PadId{0x09110048}, c.code), EFI_SUCCESS);
    const uint32_t data = PeiScript::kHobRam + 24;
    EXPECT_TRUE(m.PeekGuid(PeiScript::kHobRam + 8) == kPadUnlockHobGuid);
    for (uint32_t e = 0; e < 20; ++e) {
      EXPECT_EQ(m.Peek32(data + 8 * e), e == 19 ? c.config_mask : 0u) << "entry " << e;
      EXPECT_EQ(m.Peek32(data + 8 * e + 4), e == 19 ? c.tx_mask : 0u) << "entry " << e;
    }
  }
}

TEST(GpioUnlockRecordTest, AddsToAnExistingHobAndRefusesEntriesBeyondIt) {
  StrictMachine m;
  PeiScript pei(m);
  // A short HOB left by someone else: two entries only.
  pei.AddGuidHob(kPadUnlockHobGuid, std::vector<uint8_t>(16, 0));
  const uint32_t data = PeiScript::kHobRam + 24;

  ExpectSeries(m, kSeriesBId);
  pei.GetHobList();
  EXPECT_EQ(RecordPadUnlock(m, PadId{0x09010005}, 0x3), EFI_SUCCESS);  // entry 1
  EXPECT_EQ(m.Peek32(data + 8), 0x20u);

  ExpectSeries(m, kSeriesBId);
  pei.GetHobList();
  EXPECT_EQ(RecordPadUnlock(m, PadId{0x09020005}, 0x3), EFI_INVALID_PARAMETER);  // entry 2

  ExpectSeries(m, kSeriesBId);
  pei.GetHobList();
  // Group index 31 has no row: its entry lies beyond any HOB of this series.
  EXPECT_EQ(RecordPadUnlock(m, PadId{0x091F0000}, 0x3), EFI_INVALID_PARAMETER);

  EXPECT_EQ(RecordPadUnlock(m, PadId{0x09010005}, 0), EFI_SUCCESS);  // code 0: nothing touched
}

TEST(GpioUnlockRecordTest, FindsTheHobAndCountsItsWholeEntries) {
  StrictMachine m;
  PeiScript pei(m);
  uint32_t entries = 0xDEADBEEF;
  pei.GetHobList();
  EXPECT_TRUE(FindPadUnlockHob(m, &entries).IsNull());
  EXPECT_EQ(entries, 0xDEADBEEFu);
  pei.AddGuidHob(kPadUnlockHobGuid, std::vector<uint8_t>(8 * 3 + 5, 0));  // a partial entry
  pei.GetHobList();
  EXPECT_EQ(FindPadUnlockHob(m, &entries).value, PeiScript::kHobRam + 24);
  EXPECT_EQ(entries, 3u);
}

TEST(GpioUnlockRecordTest, GroupWithoutARowHasNoEntryEvenInALongerHob) {
  // A HOB left by someone else with far more entries than series B has.
  StrictMachine m;
  PeiScript pei(m);
  pei.AddGuidHob(kPadUnlockHobGuid, std::vector<uint8_t>(8 * 64, 0));
  const uint32_t data = PeiScript::kHobRam + 24;
  ExpectSeries(m, kSeriesBId);
  pei.GetHobList();
  EXPECT_EQ(RecordPadUnlock(m, PadId{0x09120001}, 0xF), EFI_INVALID_PARAMETER);
  for (uint32_t e = 0; e < 64; ++e) {
    EXPECT_EQ(m.Peek32(data + 8 * e), 0u) << "entry " << e;
    EXPECT_EQ(m.Peek32(data + 8 * e + 4), 0u) << "entry " << e;
  }
}

TEST(GpioUnlockRecordTest, ReportsNotFoundWhenTheHobCannotBeCreated) {
  StrictMachine m;
  PeiScript pei(m);
  ExpectSeries(m, kSeriesAId);
  pei.GetHobList();
  pei.CreateHob(kHobTypeGuidExtension, 24 + 168, /*succeed=*/false);
  EXPECT_EQ(RecordPadUnlock(m, PadId{0x08000000}, 0x3), EFI_NOT_FOUND);
}

TEST(GpioUnlockRecordTest, EntryIndexCountsTheDwordsOfEveryEarlierGroup) {
  // Series A: group 12 (84 pads) has three entries, every other group one.
  EXPECT_EQ(kSeriesAGroups.UnlockEntryIndex(12, 2), 14u);
  EXPECT_EQ(kSeriesAGroups.UnlockEntryIndex(13, 0), 15u);
  EXPECT_EQ(kSeriesAGroups.UnlockEntryIndex(18, 0), 20u);
  EXPECT_EQ(kSeriesBGroups.UnlockEntryIndex(17, 2), 19u);
  EXPECT_GE(kSeriesBGroups.UnlockEntryIndex(18, 0), kSeriesBGroups.unlock_entries);
}

// --- The lock pass ------------------------------------------------------------------

TEST(GpioLockAllPadsTest, AFailingLockMessageEndsThePass) {
  StrictMachine m;
  PeiScript pei(m);
  ExpectSeries(m, kSeriesBId);
  pei.GetHobList();  // no PadUnlockHob
  m.ExpectRead32(Pcr(kPort, 0x080), 0);
  m.ExpectRead16(testing::SidebandReg(0x00), 0xFFFF);  // bridge hidden
  EXPECT_EQ(LockAllPads(m), EFI_DEVICE_ERROR);
}

TEST(GpioLockAllPadsTest, LocksEveryPadOfADwordExceptTheRecordedOnes) {
  StrictMachine m;
  PeiScript pei(m);
  std::vector<uint8_t> entries(160, 0);
  entries[0] = 0x05;  // group 0 dword 0: pads 0 and 2 keep their configuration unlocked
  entries[4] = 0x01;  // and pad 0 its transmit state
  pei.AddGuidHob(kPadUnlockHobGuid, entries);
  ExpectSeries(m, kSeriesBId);
  pei.GetHobList();
  ExpectLockWrite(m, kPort, 0x080, 0x00000010, 0xFFFFFFFA);
  ExpectLockWrite(m, kPort, 0x084, 0x00000000, 0xFFFFFFFE);
  pei.GetHobList();
  m.ExpectRead32(Pcr(kPort, 0x088), 0);
  m.ExpectRead16(testing::SidebandReg(0x00), 0xFFFF);  // stop after the first group
  EXPECT_EQ(LockAllPads(m), EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace pei
