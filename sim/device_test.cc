// Register banks: masks, write-one-to-clear, locks, reset values, pages that stay
// shared until written, hooks on overlapping accesses, and the bank's edge.
#include "sim/device.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

TEST(RegisterBankTest, WriteMaskKeepsReadOnlyBits) {
  RegisterBank bank(0x10);
  bank.Define(0x04, pei::Width::k16, 0x8086, 0x00FF);
  bank.Write(0x04, pei::Width::k16, 0x1234);
  EXPECT_EQ(bank.Read(0x04, pei::Width::k16), 0x8034u);
  // A byte write into the register is masked the same way.
  bank.Write(0x05, pei::Width::k8, 0xFF);
  EXPECT_EQ(bank.Peek(0x04, pei::Width::k16), 0x8034u);
  // Undefined bytes are plain and writable.
  bank.Write(0x08, pei::Width::k32, 0xDEADBEEF);
  EXPECT_EQ(bank.Read(0x08, pei::Width::k32), 0xDEADBEEFu);
}

TEST(RegisterBankTest, HooksRunForEveryRegisterAnAccessOverlaps) {
  RegisterBank bank(0x10);
  int reads = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  bank.Define(
      0x00, pei::Width::k16, 0, 0xFFFF,
      [&](uint32_t old_value, uint32_t merged) {
        writes.emplace_back(old_value, merged);
        return merged & ~1u;  // write-one-to-clear style: bit 0 never sticks
      },
      [&](uint32_t current) {
        ++reads;
        return current | 0x8000;
      });
  bank.Define(0x02, pei::Width::k16, 0x1111, 0xFFFF);
  EXPECT_EQ(bank.Read(0x00, pei::Width::k32), 0x11118000u);
  EXPECT_EQ(bank.Read(0x01, pei::Width::k8), 0x80u);  // a byte of the hooked register
  EXPECT_EQ(reads, 2);
  bank.Write(0x00, pei::Width::k32, 0x22220003);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], std::make_pair(0u, 3u));
  EXPECT_EQ(bank.Peek(0x00, pei::Width::k32), 0x22220002u);
}

TEST(RegisterBankTest, OffsetsOutsideTheBankReadAllOnesAndIgnoreWrites) {
  RegisterBank bank(4, 0x00);
  EXPECT_EQ(bank.Read(2, pei::Width::k32), 0xFFFF0000u);
  EXPECT_EQ(bank.Read(0xFFFFFFFF, pei::Width::k16), 0xFFFFu);
  bank.Write(3, pei::Width::k16, 0xABCD);
  EXPECT_EQ(bank.bytes(), (std::vector<uint8_t>{0, 0, 0, 0xCD}));
  // A register that would not fit is not defined.
  bank.Define(3, pei::Width::k32, 0x12345678, 0);
  EXPECT_EQ(bank.Peek(3, pei::Width::k8), 0xCDu);
}

// A background of seeded random bytes around the registers: after each write, every
// byte but the register's own must still be the background.
std::vector<uint8_t> RandomBackground(uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void ExpectOnlyChanged(const RegisterBank& bank, const std::vector<uint8_t>& before,
                       uint32_t offset, uint32_t n) {
  const std::vector<uint8_t> now = bank.bytes();
  ASSERT_EQ(now.size(), before.size());
  for (uint32_t i = 0; i < now.size(); ++i) {
    if (i >= offset && i < offset + n) continue;
    EXPECT_EQ(now[i], before[i]) << "byte " << i;
  }
}

TEST(RegisterLayoutTest, MasksWriteOneToClearAndReadOnlyBitsPerRegister) {
  RegisterLayout layout(0x40);
  layout.Add(Register::At(0x04, pei::Width::k32).Reset(0x11223344));         // plain
  layout.Add(Register::At(0x0A, pei::Width::k16).Reset(0xCAFE).ReadOnly());  // RO
  layout.Add(Register::At(0x10, pei::Width::k32).Reset(0xA5A5A5A5).WriteMask(0x0000FF0F));
  layout.Add(Register::At(0x14, pei::Width::k32).Reset(0xF0F0F0F0).WriteOneToClear());
  // Bits 0-7 write-one-to-clear, the rest plain.
  layout.Add(Register::At(0x18, pei::Width::k32).Reset(0x000000FF).WriteOneToClear(0xFF));
  struct Case {
    uint32_t offset;
    pei::Width width;
    uint64_t value;
    uint32_t reg;  // the register's offset and its value after the write
    uint32_t after;
  } cases[] = {
      {0x04, pei::Width::k32, 0xDEADBEEF, 0x04, 0xDEADBEEF},
      {0x06, pei::Width::k8, 0x77, 0x04, 0x11773344},
      {0x0A, pei::Width::k16, 0x1234, 0x0A, 0xCAFE},
      {0x10, pei::Width::k32, 0x5A5A5A5A, 0x10, 0xA5A55AAA},
      {0x14, pei::Width::k32, 0x00FF00F0, 0x14, 0xF000F000},
      {0x15, pei::Width::k8, 0xFF, 0x14, 0xF0F000F0},  // only its lane clears
      {0x18, pei::Width::k32, 0x12345603, 0x18, 0x123456FC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    RegisterBank bank(layout);
    // Background everywhere but the registers, which keep their reset values.
    std::vector<uint8_t> background = RandomBackground(0x40, 20261101 + c.offset);
    for (uint32_t i = 0; i < 0x40; ++i) {
      if (layout.Find(i) == nullptr) bank.PokeBytes(i, {background[i]});
    }
    const std::vector<uint8_t> before = bank.bytes();
    bank.Write(c.offset, c.width, c.value);
    EXPECT_EQ(bank.Read(c.reg, pei::Width::k32) & layout.Find(c.reg)->ValueMask(), c.after);
    ExpectOnlyChanged(bank, before, c.reg, layout.Find(c.reg)->Bytes());
  }
}

TEST(RegisterLayoutTest, LocksFreezeTheirBitsWhileTheLockBitIsSet) {
  RegisterLayout layout(0x20);
  layout.Add(Register::At(0x00, pei::Width::k32));  // lock bits
  // Bit 3 of 0x00 freezes everything but bit 0; bit 4 freezes bit 0.
  layout.Add(Register::At(0x08, pei::Width::k32).LockedBy(0x00, 3, ~1u).LockedBy(0x00, 4, 1u));
  // Write-once: bit 31 locks the whole register, itself included.
  layout.Add(Register::At(0x10, pei::Width::k32).LockedBy(0x10, 31, ~0u));
  // A locked write-one-to-clear register keeps its status.
  layout.Add(Register::At(0x14, pei::Width::k32).WriteOneToClear().LockedBy(0x00, 5, ~0u));

  struct Case {
    uint32_t locks;
    uint32_t after;    // 0x08 after writing 0x80000201 over 0x40000100
    uint32_t refused;  // as the observer sees it
  } cases[] = {
      {0x00, 0x80000201, 0},
      {0x08, 0x40000101, 0xFFFFFFFE},  // only bit 0 lands
      {0x10, 0x80000200, 0x00000001},  // everything but bit 0
      {0x18, 0x40000100, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locks);
    RegisterBank bank(layout);
    std::vector<RegisterWrite> refusals;
    bank.OnRefused([&](const RegisterWrite& w) { refusals.push_back(w); });
    bank.Poke(0x00, pei::Width::k32, c.locks);
    bank.Poke(0x08, pei::Width::k32, 0x40000100);
    bank.Write(0x08, pei::Width::k32, 0x80000201);
    EXPECT_EQ(bank.Peek(0x08, pei::Width::k32), c.after);
    if (c.refused == 0) {
      EXPECT_TRUE(refusals.empty());
    } else {
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].refused, c.refused);
      EXPECT_EQ(refusals[0].old_value, 0x40000100u);
      EXPECT_EQ(refusals[0].written, 0x80000201u);
    }
  }

  RegisterBank bank(layout);
  bank.Write(0x10, pei::Width::k32, 0x80001234);  // lands, and locks
  bank.Write(0x10, pei::Width::k32, 0x00005678);
  EXPECT_EQ(bank.Peek(0x10, pei::Width::k32), 0x80001234u);
  bank.Poke(0x14, pei::Width::k32, 0xFF);
  bank.Poke(0x00, pei::Width::k32, 1u << 5);
  bank.Write(0x14, pei::Width::k32, 0xFF);
  EXPECT_EQ(bank.Peek(0x14, pei::Width::k32), 0xFFu);
  bank.Poke(0x00, pei::Width::k32, 0);
  bank.Write(0x14, pei::Width::k32, 0x0F);
  EXPECT_EQ(bank.Peek(0x14, pei::Width::k32), 0xF0u);
}

TEST(RegisterLayoutTest, BanksShareTheLayoutAndOwnOnlyThePagesTheyChange) {
  RegisterLayout layout(3 * RegisterLayout::kPageSize, 0x5A);
  layout.Add(Register::At(0x0010, pei::Width::k32).Reset(0x300));
  layout.Add(Register::At(0x2FFC, pei::Width::k16).Reset(0xBEEF));
  RegisterBank a(layout);
  RegisterBank b(layout);
  EXPECT_EQ(a.Read(0x0010, pei::Width::k32), 0x300u);
  EXPECT_EQ(a.Read(0x2FFC, pei::Width::k32), 0x5A5ABEEFu);  // fill after the register
  EXPECT_EQ(a.Read(0x1800, pei::Width::k16), 0x5A5Au);
  a.Write(0x0010, pei::Width::k32, 0x300);  // the value it has: nothing to own
  a.Write(0x1800, pei::Width::k8, 0x5A);
  EXPECT_EQ(a.pages_in_use(), 0u);
  a.Write(0x0010, pei::Width::k32, 0x12345678);
  a.Write(0x0FFE, pei::Width::k32, 0xAABBCCDD);  // across two pages
  EXPECT_EQ(a.pages_in_use(), 2u);
  EXPECT_EQ(a.Read(0x0FFE, pei::Width::k32), 0xAABBCCDDu);
  EXPECT_EQ(a.Read(0x0010, pei::Width::k32), 0x12345678u);
  EXPECT_EQ(b.Read(0x0010, pei::Width::k32), 0x300u) << "the other bank keeps its reset value";
  EXPECT_EQ(b.pages_in_use(), 0u);
  a.Reset();
  EXPECT_EQ(a.pages_in_use(), 0u);
  EXPECT_EQ(a.Read(0x0010, pei::Width::k32), 0x300u);
  EXPECT_EQ(a.Read(0x0FFE, pei::Width::k32), 0x5A5A5A5Au);
}

// Bytes poked across pages land as byte-by-byte stores would: past the end they are
// dropped, and a page whose bytes already read as poked (its reset image or the fill)
// stays shared.
TEST(RegisterLayoutTest, PokedBytesOwnOnlyThePagesTheyChange) {
  RegisterLayout layout(3 * RegisterLayout::kPageSize + 0x10, 0x5A);
  layout.Add(Register::At(0x1010, pei::Width::k32).Reset(0x11223344));
  RegisterBank bank(layout);
  std::vector<uint8_t> same(0x110, 0x5A);  // the fill at the end of page 0, into page 1
  bank.PokeBytes(0x0F00, same);
  EXPECT_EQ(bank.pages_in_use(), 0u);
  same.assign({0x44, 0x33, 0x22, 0x11});  // the register's reset value
  bank.PokeBytes(0x1010, same);
  EXPECT_EQ(bank.pages_in_use(), 0u);

  std::vector<uint8_t> bytes(0x1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint32_t at = 3 * RegisterLayout::kPageSize - 0x800;  // the end of page 2, all of 3
  bank.PokeBytes(at, bytes);
  EXPECT_EQ(bank.pages_in_use(), 2u);
  for (uint32_t i = 0; i < bank.size(); ++i) {
    const uint8_t want = i >= at                     ? bytes[i - at]
                         : i >= 0x1010 && i < 0x1014 ? same[i - 0x1010]
                                                     : 0x5A;
    ASSERT_EQ(bank.Peek(i, pei::Width::k8), want) << i;
  }
}

// Save keeps a bank's values; Restore puts them back by dropping only the pages written
// since, whatever was written (saved pages, fresh pages, a reset); saving again moves
// the point restores return to.
TEST(RegisterLayoutTest, RestoreBringsBackTheSavedValuesAndDropsPagesWrittenSince) {
  RegisterLayout layout(4 * RegisterLayout::kPageSize, 0x5A);
  layout.Add(Register::At(0x0010, pei::Width::k32).Reset(0x300));
  layout.Add(Register::At(0x1010, pei::Width::k32).Reset(0x400).WriteOneToClear(0xF));
  RegisterBank bank(layout);
  bank.Write(0x0010, pei::Width::k32, 0x11111111);
  bank.Write(0x2000, pei::Width::k8, 0x22);
  const std::vector<uint8_t> saved = bank.bytes();
  bank.Save();
  EXPECT_EQ(bank.pages_in_use(), 2u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    bank.Write(0x0010, pei::Width::k32, 0x33333333);  // a saved page
    bank.Write(0x1010, pei::Width::k32, 0xFFFFFFF0);  // a page at its reset image
    bank.Poke(0x3FFC, pei::Width::k32, 0x44444444);   // a page of fill
    if (round == 2) bank.Reset();
    EXPECT_NE(bank.bytes(), saved);
    bank.Restore();
    EXPECT_EQ(bank.bytes(), saved);
    EXPECT_EQ(bank.pages_in_use(), 2u);
    EXPECT_EQ(bank.Read(0x1010, pei::Width::k32), 0x400u);
  }
  bank.Write(0x1010, pei::Width::k32, 0x00000500);
  bank.Save();
  bank.Write(0x0010, pei::Width::k32, 0);
  bank.Restore();
  EXPECT_EQ(bank.Read(0x1010, pei::Width::k32), 0x500u);
  EXPECT_EQ(bank.Read(0x0010, pei::Width::k32), 0x11111111u);
  EXPECT_EQ(bank.Read(0x2000, pei::Width::k8), 0x22u);
}

TEST(RegisterLayoutTest, IgnoredBytesKeepTheFillAndWritesBesideEveryRegisterAreReported) {
  RegisterLayout layout(0x40, 0xFF, RegisterLayout::Unclaimed::kIgnored);
  layout.Add(Register::At(0x10, pei::Width::k32).ReadOnly().Hook(1));
  RegisterBank bank(layout);
  std::vector<uint32_t> unclaimed;
  std::vector<RegisterWrite> hooked;
  bank.OnUnclaimedWrite(
      [&](uint32_t offset, pei::Width, uint64_t) { unclaimed.push_back(offset); });
  bank.Bind(1, [&](const RegisterWrite& w) {
    hooked.push_back(w);
    return w.value;
  });
  bank.Write(0x04, pei::Width::k32, 0x12345678);
  EXPECT_EQ(bank.Read(0x04, pei::Width::k32), 0xFFFFFFFFu);
  bank.Write(0x10, pei::Width::k64, 0x1122334455667788);  // the register and four bytes more
  EXPECT_EQ(unclaimed, (std::vector<uint32_t>{0x04}));
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].access_width, pei::Width::k64);
  EXPECT_EQ(hooked[0].access_value, 0x1122334455667788u);
  EXPECT_EQ(hooked[0].written, 0x55667788u);
  EXPECT_EQ(hooked[0].value, 0u) << "read-only: the stored value stays";
  EXPECT_EQ(bank.pages_in_use(), 0u);
}

TEST(RegisterLayoutTest, RefusesRegistersThatOverlapOrDoNotFit) {
  RegisterLayout layout(2 * RegisterLayout::kPageSize);
  layout.Add(Register::At(0x10, pei::Width::k32));
  EXPECT_THROW(layout.Add(Register::At(0x12, pei::Width::k16)), std::logic_error);
  EXPECT_THROW(layout.Add(Register::At(0x0FFE, pei::Width::k32)), std::logic_error);  // a page edge
  EXPECT_THROW(layout.Add(Register::At(0x1FFE, pei::Width::k32)), std::logic_error);  // the end
  EXPECT_THROW(layout.Add(Register::At(0x20, pei::Width::k64)), std::logic_error);
  EXPECT_THROW(layout.Add(Register::At(0x20, pei::Width::k32).LockedBy(0x2000, 0, 1)),
               std::logic_error);
  EXPECT_EQ(layout.registers().size(), 1u);
}

TEST(PciLocationTest, TextShowsTheSegmentOnlyWhenNonzero) {
  EXPECT_EQ((PciLocation{0, 0, 31, 1}).ToString(), "0:31.1");
  EXPECT_EQ((PciLocation{1, 0, 2, 0}).ToString(), "1:0:2.0");
}

}  // namespace
}  // namespace sim
