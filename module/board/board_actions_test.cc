/*
 * Checks the board actions by the accesses they make. A test queues the variable, PCD, HOB and
 * register traffic it expects, in the order the action produces it, and then calls the action. The
 * pads used here name group index 31, which has no row, so no pad register writes need scripting.
 * What remains visible is the series reads, the mode HOB, the status clearing and the choice of
 * tables.
 */
#include "module/board/board_actions.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/hw/gpio.h"
#include "testing/gpio_test_support.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::ExpectSeries;
using testing::kSeriesBId;
using testing::Pcr;
using testing::PeiScript;
using testing::StrictMachine;

constexpr uint32_t kTable = 0x00300000;
// Holds the largest table used below: 8189 entries of 12 bytes are 98268 bytes, under the 131072
// here.
constexpr uint32_t kTableRam = 0x20000;

class BoardActionsTest : public ::testing::Test {
 protected:
  BoardActionsTest() : pei_(m_) { m_.AddRam(kTable, kTableRam); }

  // Writes one 12-byte table entry: pad, then two configuration dwords. The pad mode comes from
  // `dw0`, at offset 4.
  void Entry(uint32_t i, uint32_t pad, uint32_t dw0, uint32_t dw1 = 0) {
    m_.Poke32(kTable + 12 * i, pad);
    m_.Poke32(kTable + 12 * i + 4, dw0);
    m_.Poke32(kTable + 12 * i + 8, dw1);
  }
  // Every status register of every series-B group is written with all ones.
  void ExpectStatusCleared() {
    // The clearing step reads the series once for itself, apart from the read made while the table
    // is programmed.
    ExpectSeries(m_, kSeriesBId);
    for (const GroupTableRow& row : kSeriesBGroupTable) {
      for (uint16_t field :
           {row.interrupt_status, row.gpe_status, row.smi_status, row.nmi_status}) {
        // A group without this kind of status register gets no write for it.
        if (field == kNoRegister) continue;
        for (uint32_t n = 0; n < row.DwordCount(); ++n) {
          m_.ExpectWrite32(Pcr(static_cast<uint8_t>(row.port), field + 4 * n), 0xFFFFFFFF);
        }
      }
    }
  }
  // Builds a variable's contents with zeros everywhere but the listed offsets. Offsets must lie
  // below `size`, as the indexing is unchecked.
  std::vector<uint8_t> Bytes(uint32_t size,
                             std::initializer_list<std::pair<uint32_t, uint8_t>> set) {
    std::vector<uint8_t> v(size, 0);
    for (auto [offset, value] : set) v[offset] = value;
    return v;
  }

  // Must stay declared before `pei_`, which is constructed from it.
  StrictMachine m_;
  PeiScript pei_;
};

// Pads of series-B group index 31, which has no row: `ProgramPadTable` skips them, so
// the tests below see only the HOB and the status clearing.
TEST_F(BoardActionsTest, PadModeHobListsTheEntriesThatSetAModeInTableOrder) {
  Entry(0, 0x091F0001, 0x00000003);
  Entry(1, 0x091F0002, 0x00000100);  // no mode
  // Only bits 0-4 are the mode, so 0x0500000F is recorded as 0xF, and 0x100 above counts as no
  // mode.
  Entry(2, 0x091F0003, 0x0500000F);
  ExpectSeries(m_, kSeriesBId);
  // 24 bytes of GUID HOB header plus two 8-byte records, since one of the three entries has no
  // mode.
  pei_.CreateHob(kHobTypeGuidExtension, 24 + 16);
  ExpectStatusCleared();
  // Fills the data area with junk first, so the values checked below can only come from the
  // action's own writes.
  std::vector<uint8_t> junk(16, 0xAF);
  m_.Poke(PeiScript::kHobRam + 24, junk.data(), 16);
  ApplyBoardGpioTable(m_, PhysAddr(kTable), 3);
  const uint32_t data = PeiScript::kHobRam + 24;
  EXPECT_TRUE(m_.PeekGuid(PeiScript::kHobRam + 8) == kPadModeHobGuid);
  EXPECT_EQ(m_.Peek32(data), 0x091F0001u);
  EXPECT_EQ(m_.Peek32(data + 4), 3u);
  // The third entry directly follows the first: the skipped one leaves no gap.
  EXPECT_EQ(m_.Peek32(data + 8), 0x091F0003u);
  EXPECT_EQ(m_.Peek32(data + 12), 0xFu);
}

TEST_F(BoardActionsTest, PadModeHobIsEmptyWithoutModesAndSkippedWhenItCannotBeMade) {
  Entry(0, 0x091F0001, 0x00000100);
  ExpectSeries(m_, kSeriesBId);
  // No entry sets a mode, yet a HOB of just the header is still requested.
  pei_.CreateHob(kHobTypeGuidExtension, 24);
  ExpectStatusCleared();
  ApplyBoardGpioTable(m_, PhysAddr(kTable), 1);

  ExpectSeries(m_, kSeriesBId);
  // The creation fails this time; the status registers must be cleared all the same.
  pei_.CreateHob(kHobTypeGuidExtension, 24, /*succeed=*/false);
  ExpectStatusCleared();
  ApplyBoardGpioTable(m_, PhysAddr(kTable), 1);
}

TEST_F(BoardActionsTest, PadModeHobTooLargeForOneHobIsNotCreated) {
  // 8188 records of 8 bytes fill 65504 data bytes: the largest GUID HOB holds 65511.
  constexpr uint32_t kFits = (0xFFFF - 24) / 8;
  // The `<=` makes 8189 entries, one too many: their 65512 data bytes plus the 24-byte header come
  // to 65536, which a 16-bit HOB length cannot hold.
  for (uint32_t i = 0; i <= kFits; ++i) Entry(i, 0x091F0000, 0x1);
  ExpectSeries(m_, kSeriesBId);
  ExpectStatusCleared();  // no CreateHob in between
  ApplyBoardGpioTable(m_, PhysAddr(kTable), kFits + 1);

  // The same table with its last entry left out fits: 24 + 65504 = 65528.
  ExpectSeries(m_, kSeriesBId);
  pei_.CreateHob(kHobTypeGuidExtension, 24 + 8 * kFits);
  ExpectStatusCleared();
  ApplyBoardGpioTable(m_, PhysAddr(kTable), kFits);
}

TEST_F(BoardActionsTest, PchSetupBytesSelectTheSecondAndThirdTables) {
  struct Case {
    uint8_t skip2, skip3;
    bool table2, table3;
  } cases[] = {{0, 0, true, true}, {1, 0, false, true}, {0, 2, true, false}, {1, 1, false, false}};
  // The value 2 in the third case shows that any non-zero byte skips a table, not just 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.skip2} << " " << int{c.skip3});
    pei_.GetVariable(u"PchSetup", EFI_SUCCESS, Bytes(0x6C8, {{0x46A, c.skip2}, {0x46C, c.skip3}}));
    auto expect_table = [&](uint32_t address_token, uint32_t count_token) {
      pei_.PcdGet(PcdSlot::kGet32, address_token, kTable);
      // A count of 0 keeps the script short, while an applied table still shows through its series
      // read, empty HOB and status clearing.
      pei_.PcdGet(PcdSlot::kGet16, count_token, 0);
      ExpectSeries(m_, kSeriesBId);
      pei_.CreateHob(kHobTypeGuidExtension, 24);
      ExpectStatusCleared();
    };
    if (c.table2) expect_table(0x0F, 0x10);
    if (c.table3) expect_table(0x11, 0x12);
    ApplyPchSetupGpioTables(m_);
    m_.Verify();
  }
  // With the variable unreadable, no PCD read is scripted: neither table may be tried.
  pei_.GetVariable(u"PchSetup", EFI_NOT_FOUND);
  ApplyPchSetupGpioTables(m_);
}

TEST_F(BoardActionsTest, FirstTableOnlyWhenSetupAsksForIt) {
  pei_.GetVariable(u"Setup", EFI_SUCCESS, Bytes(0x979, {{0x8EE, 0}}));
  ApplySetupGpioTable(m_);
  // The byte asks for the table, but the read reports an error, so the contents must not be acted
  // on.
  pei_.GetVariable(u"Setup", EFI_BUFFER_TOO_SMALL, Bytes(0x979, {{0x8EE, 1}}));
  ApplySetupGpioTable(m_);
  m_.Verify();

  pei_.GetVariable(u"Setup", EFI_SUCCESS, Bytes(0x979, {{0x8EE, 1}}));
  pei_.PcdGet(PcdSlot::kGet32, 0x0B, kTable);
  pei_.PcdGet(PcdSlot::kGet16, 0x0C, 0);
  ExpectSeries(m_, kSeriesBId);
  pei_.CreateHob(kHobTypeGuidExtension, 24);
  ExpectStatusCleared();
  ApplySetupGpioTable(m_);
}

TEST_F(BoardActionsTest, MirrorsTheSetupByteUnlessDevice20Func3KeepsIt) {
  struct Case {
    EfiStatus pch_setup, setup;
    uint16_t vendor;  // of 0:20.3; 0 = not read
    uint8_t keep;
    bool set;
  } cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS, 0xFFFF, 1, true},  // absent: always mirrored
      {EFI_SUCCESS, EFI_SUCCESS, 0x8086, 0, true}, {EFI_SUCCESS, EFI_SUCCESS, 0x8086, 1, false},
      {EFI_NOT_FOUND, EFI_SUCCESS, 0, 0, false},   {EFI_SUCCESS, EFI_NOT_FOUND, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vendor << " " << int{c.keep});
    pei_.GetVariable(u"PchSetup", c.pch_setup, Bytes(0x6C8, {{0x67C, c.keep}}));
    // `Setup` is scripted only after a good `PchSetup` read, because the action returns before
    // asking for it otherwise.
    if (c.pch_setup == EFI_SUCCESS)
      pei_.GetVariable(u"Setup", c.setup, Bytes(0x979, {{0x50D, 0x5A}}));
    // The address is the configuration space of 0:20.3: 20 << 15 is 0xA0000 and 3 << 12 is 0x3000,
    // on top of 0xC0000000.
    if (c.vendor != 0) m_.ExpectRead16(0xC00A3000, c.vendor);
    if (c.set) pei_.PcdSet(PcdSlot::kSet8, 0x2D, 0x5A);
    MirrorSetupByteToPcd(m_);
    m_.Verify();
  }
}

TEST_F(BoardActionsTest, SetupPadListsProgramAtMostFourPadsOfEachModeOneRecord) {
  // Record 0: enabled, mode 1, count 6 (clamped to 4). Record 1: mode 2, skipped.
  // Record 2: disabled. Record 3: enabled, mode 1, count 1. The group bytes name
  // group index 31, which no series has, so each `ProgramPad` stops at its validity
  // check: two series reads per pad (the chip nibble and the check).
  auto setup = Bytes(0x979, {{0x50, 1},
                             {0x51, 1},
                             {0x52, 0},
                             {0x53, 1},
                             {0x5F, 1},
                             {0x66, 6},
                             {0x86, 2},
                             {0x8D, 2},
                             {0xAD, 1},
                             {0xB4, 3},
                             {0xD4, 1},
                             {0xDB, 1}});
  // Fills eight bytes per record, more than the four group entries, so that a count of 6 taken
  // unclamped would also meet group 31 and show up as extra series reads.
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t i = 0; i < 8; ++i) setup[0x76 + 0x27 * k + i] = 0x1F;
  }
  // No contents are given, since only the status of this read matters to the action.
  pei_.GetVariable(u"PchSetup", EFI_SUCCESS);
  pei_.GetVariable(u"Setup", EFI_SUCCESS, setup);
  // Four pads come from record 0 after clamping and one from record 3, which makes ten series
  // reads in all.
  for (int pad = 0; pad < 4 + 1; ++pad) {
    ExpectSeries(m_, kSeriesBId);
    ExpectSeries(m_, kSeriesBId);
  }
  ConfigureSetupPadLists(m_);
}

}  // namespace
}  // namespace pei
