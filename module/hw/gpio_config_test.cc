/*
 * Exercises pad encoding and decoding, single-pad programming, read-back and table programming.
 * The encoding tests call pure functions with tables of cases. The others first script the
 * register reads and writes on a StrictMachine, listed in the order the code makes them, and then
 * make the call, so a change to the access sequence means a change to the script. Table tests also
 * place their entries in RAM, and where pads are to stay unlocked the words left in the HOB are
 * checked at the end.
 */
#include "module/hw/gpio_config.h"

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

// An output-only GPIO pad: mode code 1, both ownership bits, direction field 5, a valid route
// field with no route in it, and reset code 5. dw1 holds just the termination presence bit, so
// termination is written as 0 and there is no lock code.
constexpr PadConfigRecord kSetupPadConfig{0x050082E1, 0x00000001};
constexpr PadGroupId kDeepB{0x905};

// --- Encoding and decoding --------------------------------------------------------

TEST(PadConfigEncodingTest, EncodesEveryFieldIntoValueAndMask) {
  // In the setup record reset code 5 gives 2 << 30 = 0x80000000 and the direction gives 0x200. Its
  // masks 0xC0000000, 0x001E0000, 0x1C00 and 0x300 add up to 0xC01E1F00, which covers routes and
  // mode although both encode as 0.
  struct Case {
    const char* what;
    PadConfigRecord config;
    uint32_t pad;
    uint32_t v0, m0, v1, m1;
  } cases[] = {
      {"setup pad-list record", kSetupPadConfig, 0x090E0012, 0x80000200, 0xC01E1F00, 0, 0x3C00},
      {"all zero leaves everything", {0, 0}, 0x090E0012, 0, 0, 0, 0},
      {"reset 1 outside the deep-reset group", {0x01000000, 0}, 0x09000000, 0, 0xC0000000, 0, 0},
      {"reset 1 in the deep-reset group",
       {0x01000000, 0},
       0x09050000,
       0xC0000000,
       0xC0000000,
       0,
       0},
      {"reset 3", {0x03000000, 0}, 0x09000000, 0x40000000, 0xC0000000, 0, 0},
      {"reset 7 refused outside: mask only", {0x07000000, 0}, 0x09000000, 0, 0xC0000000, 0, 0},
      {"trigger code 3", {0x00700000, 0}, 0x09000000, 0x06000000, 0x06000000, 0, 0},
      {"routes APIC and SMI", {0x000A8000, 0}, 0x09000000, 0x00140000, 0x001E0000, 0, 0},
      {"direction input", {0x00000180, 0}, 0x09000000, 0x100, 0x300, 0, 0},
      {"inverted", {0x00000C00, 0}, 0x09000000, 0x00800000, 0x00800000, 0, 0},
      {"output high", {0x00006000, 0}, 0x09000000, 1, 1, 0, 0},
      {"output low", {0x00002000, 0}, 0x09000000, 0, 1, 0, 0},
      {"mode 2", {0x00000005, 0}, 0x09000000, 0x800, 0x1C00, 0, 0},
      {"mode 7", {0x0000000F, 0}, 0x09000000, 0x1C00, 0x1C00, 0, 0},
      {"receive-raw override on", {0, 0x6000}, 0x09000000, 0x10000000, 0x10000000, 0, 0},
      {"termination code 0xC", {0, 0x19}, 0x09000000, 0, 0, 0x3000, 0x3C00},
      {"lock codes encode nothing", {0, 0x1E00}, 0x09000000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The encoder only ORs into its arrays, so they start at zero again for each case.
    uint32_t value[2] = {0, 0};
    uint32_t mask[2] = {0, 0};
    EXPECT_EQ(EncodePadConfig(c.config, PadId{c.pad}, kDeepB, value, mask), EFI_SUCCESS) << c.what;
    EXPECT_EQ(value[0], c.v0) << c.what;
    EXPECT_EQ(mask[0], c.m0) << c.what;
    EXPECT_EQ(value[1], c.v1) << c.what;
    EXPECT_EQ(mask[1], c.m1) << c.what;
  }
}

// Codes 1 and 7 are the ones whose result depends on the group kind; 2 and 9 are refused whatever
// the group.
TEST(PadConfigEncodingTest, ResetCodesTranslatePerGroupKind) {
  struct Case {
    uint32_t code;
    bool deep;
    EfiStatus status;
    uint32_t bits;
  } cases[] = {
      {0, false, EFI_SUCCESS, 0},          {0, true, EFI_SUCCESS, 0},
      {1, false, EFI_SUCCESS, 0},          {1, true, EFI_SUCCESS, 3},
      {3, false, EFI_SUCCESS, 1},          {3, true, EFI_SUCCESS, 1},
      {5, false, EFI_SUCCESS, 2},          {5, true, EFI_SUCCESS, 2},
      {7, true, EFI_SUCCESS, 0},           {7, false, EFI_INVALID_PARAMETER, 0},
      {2, true, EFI_INVALID_PARAMETER, 0}, {9, false, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    // Starts non-zero, so a refused code must clear the result and not merely leave it alone.
    uint32_t bits = 0xFF;
    EXPECT_EQ(EncodePadReset(c.code, c.deep, &bits), c.status) << c.code << " " << c.deep;
    EXPECT_EQ(bits, c.bits) << c.code << " " << c.deep;
  }
}

// All-zero dwords still decode to a non-zero record: 0x0710A481 is reset code 7 plus the presence
// bits of trigger, routes, output, inversion, direction and mode. In the third case bits 30-31 of
// 0x54D80D01 are 1, which reads as reset code 3, and bits 17-20 are 0xC, which come back as record
// bits 18 and 19.
TEST(PadConfigEncodingTest, DecodesHardwareDwordsIntoCodes) {
  struct Case {
    const char* what;
    uint32_t d0, d1;
    PadConfigRecord before, after;
  } cases[] = {
      {"reset bits 0 read as code 7", 0, 0, {0, 0}, {0x0710A481, 0x2001}},
      {"setup record's hardware result", 0x80000200, 0, {0, 0}, {0x0510A281, 0x2001}},
      {"inverted input, APIC and SCI routes, trigger 2, high, mode 3, raw override",
       0x54D80D01,
       0x3400,
       {0, 0},
       {0x035CED87, 0x601B}},
      {"caller's ownership and lock bits stay",
       0xC0000000,
       0,
       {0xFFFFFFFF, 0xFFFFFFFF},
       {0x0110A4E1, 0xFFC03E01}},
  };
  for (const Case& c : cases) {
    PadConfigRecord config = c.before;
    DecodePadConfig(c.d0, c.d1, &config);
    EXPECT_EQ(config.dw0, c.after.dw0) << c.what;
    EXPECT_EQ(config.dw1, c.after.dw1) << c.what;
  }
}

// --- ProgramPad and ReadBackPad -----------------------------------------------------

// Series B group 14: port 0x6A, ownership 0x040, host ownership 0x0BC, GPE enable
// 0x16C, SMI enable 0x1AC, NMI enable 0x1EC, locks 0x098/0x09C, pad 18 at 0xB90.
constexpr uint8_t kPort14 = 0x6A;
// Pad 18 is bit 18 of dword 0 in the group's one-bit-per-pad registers. With 16 bytes per pad,
// 0xB90 is 18 * 16 = 0x120 past the group's first pad at 0xA70.
constexpr PadId kPad18{0x090E0012};

// The script has a lock read before each write that changes a pad dword or an enable register, but
// none before the unchanged third dword or the ownership write. The route field is valid and
// empty, so the three enables are cleared. No HOB is expected, because the record has no lock
// code.
TEST(ProgramPadTest, SetupRecordWritesTheMaskedBitsAndOwnershipAndClearsTheRoutes) {
  StrictMachine m;
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort14, 0x048), 0x00000000);  // host owned
  m.ExpectRead32(Pcr(kPort14, 0x098), 0);           // dword 0: not locked
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0xB90), 0x7BDE7BDE, 0xC01E1F00, 0x80000200);
  m.ExpectRead32(Pcr(kPort14, 0x098), 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0xB94), 0x7BDE7BDE, 0x3C00, 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0xB98), 0x7BDE7BDE, 0, 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0x0BC), 0x7BDE7BDE, 1u << 18, 1u << 18);
  m.ExpectRead32(Pcr(kPort14, 0x098), 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0x16C), 0x7BDE7BDE, 1u << 18, 0);
  m.ExpectRead32(Pcr(kPort14, 0x098), 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0x1EC), 0x7BDE7BDE, 1u << 18, 0);
  m.ExpectRead32(Pcr(kPort14, 0x098), 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0x1AC), 0x7BDE7BDE, 1u << 18, 0);
  EXPECT_EQ(ProgramPad(m, kPad18, kSetupPadConfig), EFI_SUCCESS);
}

// The table is selected anew in each call, so each call needs its own series script. The first
// refusal comes before any ownership read, the other two after it, and none reaches a write.
TEST(ProgramPadTest, RefusesInvalidForeignAndUnlockableSciPadsBeforeWriting) {
  StrictMachine m;
  ExpectSeries(m, kSeriesAId);
  EXPECT_EQ(ProgramPad(m, kPad18, kSetupPadConfig), EFI_UNSUPPORTED);  // chip 9 on series A

  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort14, 0x048), 0x00000100);  // owned by another agent
  EXPECT_EQ(ProgramPad(m, kPad18, kSetupPadConfig), EFI_UNSUPPORTED);

  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort14, 0x048), 0);
  // dw0 holds the valid and SCI bits; dw1 0x200 sets one of the two bits that make up the required
  // lock code 3.
  EXPECT_EQ(ProgramPad(m, kPad18, {0x00048000, 0x200}), EFI_INVALID_PARAMETER);  // SCI, lock 1
}

// dw1 0x600 has no transmit code, so the output-only default supplies it and both words of the HOB
// entry receive bit 2, which is 0x4.
TEST(ProgramPadTest, OutputOnlyGpioWithALockCodeIsRecordedTransmitUnlocked) {
  StrictMachine m;
  PeiScript pei(m);
  // Series B group 13 (port 0x6A, pad configuration 0xA10, locks 0x090/0x094) has no
  // enable registers; pad 2, mode GPIO, output only, configuration-lock code 3.
  ExpectSeries(m, kSeriesBId);
  m.ExpectRead32(Pcr(kPort14, 0x03C), 0);
  m.ExpectRead32(Pcr(kPort14, 0x090), 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0xA30), 0, 0x1F00, 0x200);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0xA34), 0, 0, 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0xA38), 0, 0, 0);
  m.ExpectReadModifyWrite32(Pcr(kPort14, 0x0B8), 0, 0, 0);
  pei.GetHobList();
  // The GUID HOB header takes 24 bytes; the 160 bytes after it hold 20 entries of 8 bytes, a
  // configuration word and a transmit word each.
  pei.CreateHob(kHobTypeGuidExtension, 24 + 160);
  EXPECT_EQ(ProgramPad(m, PadId{0x090D0002}, {0x00000281, 0x600}), EFI_SUCCESS);
  // Entry of group 13: index 13.
  EXPECT_EQ(m.Peek32(PeiScript::kHobRam + 24 + 8 * 13), 0x4u);
  EXPECT_EQ(m.Peek32(PeiScript::kHobRam + 24 + 8 * 13 + 4), 0x4u);
}

// The pad dwords, ownership and GPE enable are already written when the missing register ends the
// call. In the SMI case the NMI enable is missing too, but without an NMI route that is passed
// over. Lock code 3 is given, yet no HOB is scripted, as the failure returns before the hand-off.
TEST(ProgramPadTest, RouteToAMissingNmiOrSmiEnableFailsAfterTheEarlierWrites) {
  // Series B group 1 (port 0x6E, ownership 0x030, host ownership 0x0B4, GPE enable
  // 0x164, lock 0x088, pad 2 at 0x8C0) has no NMI or SMI enable register.
  struct Case {
    const char* what;
    uint32_t dw0;
    uint32_t route_bits;  // configuration dword 0 bits 17-20
    uint32_t own_mask;    // routed to SMI: the host ownership bit is set
  } cases[] = {
      {"NMI", 0x00018000, 0x00020000, 0},
      {"SMI", 0x00028000, 0x00040000, 0x4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StrictMachine m;
    ExpectSeries(m, kSeriesBId);
    m.ExpectRead32(Pcr(0x6E, 0x030), 0);
    m.ExpectRead32(Pcr(0x6E, 0x088), 0);
    m.ExpectReadModifyWrite32(Pcr(0x6E, 0x8C0), 0x6B6B6B6B, 0x001E0000, c.route_bits);
    m.ExpectReadModifyWrite32(Pcr(0x6E, 0x8C4), 0x6B6B6B6B, 0, 0);
    m.ExpectReadModifyWrite32(Pcr(0x6E, 0x8C8), 0x6B6B6B6B, 0, 0);
    m.ExpectReadModifyWrite32(Pcr(0x6E, 0x0B4), 0x6B6B6B6B, c.own_mask, c.own_mask);
    m.ExpectRead32(Pcr(0x6E, 0x088), 0);
    m.ExpectReadModifyWrite32(Pcr(0x6E, 0x164), 0x6B6B6B6B, 0x4, 0);
    EXPECT_EQ(ProgramPad(m, PadId{0x09010002}, {c.dw0, 0x600}), EFI_UNSUPPORTED);
  }
}

// A set lock bit reads back as code 1 and a clear one as code 3. So 0xFFC03A13 has bit 9 alone for
// the configuration lock and bits 11-12 for the transmit lock, while 0xFFC02E13 has them the other
// way round.
TEST(ReadBackPadTest, ReportsConfigurationOwnershipAndLocksAsCodes) {
  // The caller's record is all ones: every bit the pad determines is set or cleared,
  // dw1 bits 22-31 stay.
  struct Case {
    const char* what;
    uint32_t host_sw_own, config_lock, tx_lock;
    PadConfigRecord after;
  } cases[] = {
      {"driver-owned, configuration locked", 1u << 18, 1u << 18, 0, {0x0510E2E3, 0xFFC03A13}},
      {"ACPI-owned, transmit locked", 0, 0, 1u << 18, {0x0510E2A3, 0xFFC02E13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StrictMachine m;
    ExpectSeries(m, kSeriesBId);
    m.ExpectRead32(Pcr(kPort14, 0x048), 0);
    m.ExpectRead32(Pcr(kPort14, 0xB90), 0x80000601);  // mode 1, receive disabled, high
    // Bits 30-31 are 2, giving reset code 5. Bit 9 is set, so no inversion code appears in the
    // expected records.
    m.ExpectRead32(Pcr(kPort14, 0xB94), 0x00002400);  // termination code 9
    // The third dword is part of the script although its value reaches no field of the record.
    m.ExpectRead32(Pcr(kPort14, 0xB98), 0);
    m.ExpectRead32(Pcr(kPort14, 0x0BC), c.host_sw_own);
    m.ExpectRead32(Pcr(kPort14, 0x098), c.config_lock);
    m.ExpectRead32(Pcr(kPort14, 0x09C), c.tx_lock);
    PadConfigRecord config{0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(ReadBackPad(m, kPad18, &config), EFI_SUCCESS);
    EXPECT_EQ(config.dw0, c.after.dw0);
    EXPECT_EQ(config.dw1, c.after.dw1);
  }
}

// --- ProgramPadTable ----------------------------------------------------------------

constexpr uint32_t kTable = 0x00300000;

// Gives each table test RAM at kTable for its entries and a PeiScript for the HOB calls. A test
// fills the table, scripts the accesses and then calls Run.
class ProgramPadTableTest : public ::testing::Test {
 protected:
  ProgramPadTableTest() : pei_(m_) { m_.AddRam(kTable, 0x1000); }
  // Lays entries out as the code under test reads them: 12 bytes apart, pad first, then dw0 and
  // dw1.
  void Entries(const std::vector<PadInitEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      m_.Poke32(kTable + 12 * i, entries[i].pad.value);
      m_.Poke32(kTable + 12 * i + 4, entries[i].config.dw0);
      m_.Poke32(kTable + 12 * i + 8, entries[i].config.dw1);
    }
  }
  // `count` is passed separately and must not exceed the number of entries stored.
  EfiStatus Run(uint16_t count) { return ProgramPadTable(m_, count, PhysAddr(kTable)); }

  // Must be declared before `pei_`, whose constructor takes a reference to it.
  StrictMachine m_;
  PeiScript pei_;
};

// Locks for dword 1 lie one stride of 8 further on, at 0x090 and 0x094, and opening them clears
// bit 8: 0x300 becomes 0x200. The pad dwords start at 0x7F0 + 40 * 16 = 0xA70.
TEST_F(ProgramPadTableTest, PadFortyOfTheLargestGroupLandsInDwordAndRecordOne) {
  // Series B group 17: port 0x6B, host ownership 0x0B4, locks 0x088/0x08C (stride 8),
  // pad configuration 0x7F0, no interrupt registers; pad 40 is bit 8 of dword 1.
  Entries({{PadId{0x09110028}, {0x00000001, 0x00000600}}});
  ExpectSeries(m_, kSeriesBId);
  ExpectLockWrite(m_, 0x6B, 0x090, 0x00000300, 0x00000200);
  ExpectLockWrite(m_, 0x6B, 0x094, 0x00000100, 0x00000000);
  m_.ExpectReadModifyWrite32(Pcr(0x6B, 0xA70), 0x12345678, 0x1C00, 0);
  m_.ExpectReadModifyWrite32(Pcr(0x6B, 0xA74), 0x12345678, 0, 0);
  m_.ExpectReadModifyWrite32(Pcr(0x6B, 0xA78), 0x12345678, 0, 0);
  // The group's three ownership dwords are all rewritten with empty masks, even those without a
  // pad in the table.
  m_.ExpectReadModifyWrite32(Pcr(0x6B, 0x0B4), 0xFF, 0, 0);
  m_.ExpectReadModifyWrite32(Pcr(0x6B, 0x0B8), 0xFF, 0, 0);
  // The hand-off belongs to the pass over dword 1, so it falls between the ownership writes of
  // dwords 1 and 2.
  pei_.GetHobList();
  pei_.CreateHob(kHobTypeGuidExtension, 24 + 160);
  m_.ExpectReadModifyWrite32(Pcr(0x6B, 0x0BC), 0xFF, 0, 0);
  EXPECT_EQ(Run(1), EFI_SUCCESS);
  EXPECT_EQ(m_.Peek32(PeiScript::kHobRam + 24 + 8 * 18), 0x100u);  // groups 0-16, then dword 1
  EXPECT_EQ(m_.Peek32(PeiScript::kHobRam + 24 + 8 * 18 + 4), 0u);
}

// The indexes 0x12 and 0x1F differ, so these are two runs. Neither has a row, so nothing is
// scripted beyond the series selection.
TEST_F(ProgramPadTableTest, RunOfAGroupWithoutARowIsSkippedWhole) {
  Entries({{PadId{0x09120003}, kSetupPadConfig}, {PadId{0x091F0001}, kSetupPadConfig}});
  ExpectSeries(m_, kSeriesBId);
  EXPECT_EQ(Run(2), EFI_SUCCESS);
}

// The same record through ProgramPad would leave no unlock entry, as it has no lock code; the
// table path records the transmit default regardless.
TEST_F(ProgramPadTableTest, PadBeyondItsGroupIsSkippedAndKeepsTheRunLocked) {
  // Series B group 13 has 6 pads: pad 7 would be group 14's pad 1. The output-only
  // GPIO pad 1 is still programmed and recorded transmit-unlocked; the run's locks
  // stay as they are.
  Entries({{PadId{0x090D0001}, kSetupPadConfig}, {PadId{0x090D0007}, kSetupPadConfig}});
  ExpectSeries(m_, kSeriesBId);
  m_.ExpectReadModifyWrite32(Pcr(0x6A, 0xA20), 0x0F0F0F0F, 0xC01E1F00, 0x80000200);
  m_.ExpectReadModifyWrite32(Pcr(0x6A, 0xA24), 0x0F0F0F0F, 0x3C00, 0);
  m_.ExpectReadModifyWrite32(Pcr(0x6A, 0xA28), 0x0F0F0F0F, 0, 0);
  // Only pad 1 contributes a bit here; the skipped pad 7 would have added 0x80.
  m_.ExpectReadModifyWrite32(Pcr(0x6A, 0x0B8), 0x0F0F0F0F, 0x2, 0x2);
  pei_.GetHobList();
  pei_.CreateHob(kHobTypeGuidExtension, 24 + 160);
  EXPECT_EQ(Run(2), EFI_SUCCESS);
  EXPECT_EQ(m_.Peek32(PeiScript::kHobRam + 24 + 8 * 13), 0u);
  EXPECT_EQ(m_.Peek32(PeiScript::kHobRam + 24 + 8 * 13 + 4), 0x2u);
}

// Comparing whole groups instead of indexes would make two runs here, with lock and enable writes
// for each. Neither record has a lock code or describes an output-only pad, so no HOB is scripted.
TEST_F(ProgramPadTableTest, RunsSplitOnGroupIndexOnly) {
  // Two series-A pads of group 9 (port 0x6C, the deep-reset group), the second with a
  // series-B chip nibble: one run, unlocked through the first entry's group. Reset
  // code 1 becomes 3 in this group, but not for the pad of the other chip.
  Entries({{PadId{0x08090000}, {0x01000000, 0}}, {PadId{0x09090001}, {0x01000000, 0}}});
  ExpectSeries(m_, kSeriesAId);
  ExpectLockWrite(m_, 0x6C, 0x090, 0, 0);
  ExpectLockWrite(m_, 0x6C, 0x094, 0, 0);
  for (uint32_t pad = 0; pad < 2; ++pad) {
    // Both pads have bits 30-31 masked; the second pad's group is not the deep-reset group of
    // series A, so its reset code 1 encodes as 0.
    m_.ExpectReadModifyWrite32(Pcr(0x6C, 0x600 + 16 * pad), 0x0, 0xC0000000,
                               pad == 0 ? 0xC0000000 : 0);
    m_.ExpectReadModifyWrite32(Pcr(0x6C, 0x604 + 16 * pad), 0x0, 0, 0);
    m_.ExpectReadModifyWrite32(Pcr(0x6C, 0x608 + 16 * pad), 0x0, 0, 0);
  }
  // The order is host ownership, GPE, NMI and SMI enable, each written once for the whole run and
  // unchanged, since the records carry neither ownership nor routes.
  for (uint16_t reg : {0x0C0, 0x160, 0x1E0, 0x1A0})
    m_.ExpectReadModifyWrite32(Pcr(0x6C, reg), 0x5, 0, 0);
  EXPECT_EQ(Run(2), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei
