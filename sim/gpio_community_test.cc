/*
 * Checks the GPIO model in two stages: first a bare model, through its MMIO window, sideband
 * messages and direct pad access, then the module's own pad routines running against a model
 * installed on a platform. In the second stage a test prepares pads, registers or a table in
 * memory, boots, calls the module and compares what the model or the HOBs show afterwards. SetPad
 * and Poke do the preparing because ordinary PCR writes cannot set locks or status bits. The
 * platform tests run once per series and take group layouts and offsets from the model's table.
 */
#include "sim/gpio_community.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "module/hw/gpio.h"
#include "module/hw/gpio_config.h"
#include "module/hw/regs.h"
#include "sim/platform.h"
#include "testing/status_print.h"

namespace sim {
namespace {

using pei::PadConfigRecord;
using pei::PadId;

// Two packed dwords that ask for mode 0, output, owned by the GPIO driver; the reprogramming test
// below expects them to become 0x80000200 in dword 0 and a set host-software ownership bit.
constexpr PadConfigRecord kSetupPadConfig{0x050082E1, 0x00000001};

// The address comes from the module's own formula, so a disagreement between module and model
// about where a port's window lies makes these tests fail.
uint32_t PcrAddr(uint8_t port, uint32_t offset) { return pei::PcrAddress(port, offset).value; }

TEST(GpioModelTest, BothSeriesLayOutEveryRegisterOnce) {
  // The constructor refuses two registers at one place.
  EXPECT_NO_THROW(GpioModel{kGpioSeriesA});
  EXPECT_NO_THROW(GpioModel{kGpioSeriesB});
  GpioModel a(kGpioSeriesA);
  EXPECT_EQ(a.MmioRanges().size(), 6u);  // ports 0x69 to 0x6E
}

TEST(GpioModelTest, ModelsOfASeriesShareOneLayoutAndHoldOnlyWhatChanged) {
  GpioModel a(kGpioSeriesB);
  GpioModel b(kGpioSeriesB);
  EXPECT_EQ(&a.registers().layout(), &b.registers().layout());
  // The series A model is a temporary; its layout can still be compared by address because it
  // belongs to the series, not to the model.
  EXPECT_NE(&a.registers().layout(), &GpioModel(kGpioSeriesA).registers().layout());
  EXPECT_EQ(a.registers().pages_in_use(), 0u);
  EXPECT_TRUE(a.Pad(17, 90) == GpioResetPad());
  GpioPadState s = GpioResetPad();
  s.config[1] = 0x3C00;
  s.config_lock = true;
  a.SetPad(17, 90, s);  // port 0x6B: configuration and lock in its first page
  EXPECT_EQ(a.registers().pages_in_use(), 1u);
  EXPECT_TRUE(a.Pad(17, 90) == s);
  EXPECT_TRUE(b.Pad(17, 90) == GpioResetPad());
  // Still 0 after the read above: reading a pad must not create a page.
  EXPECT_EQ(b.registers().pages_in_use(), 0u);
}

// Series B group 0: port 0x6E, pad 3 at 0x730, locks 0x080/0x084, GPE status 0x140.
class GpioRegisterTest : public ::testing::Test {
 protected:
  GpioRegisterTest() : gpio_(kGpioSeriesB) {}
  // Bit 0 of dword 0 starts clear and other bits differ from the value written later, so the
  // effect of each lock can be told apart.
  GpioPadState Locked(bool config, bool tx) {
    GpioPadState s = GpioResetPad();
    s.config[0] = 0x40000100;
    s.config_lock = config;
    s.tx_lock = tx;
    return s;
  }
  void Write(uint32_t offset, uint32_t v) {
    gpio_.MmioWrite(PcrAddr(0x6E, offset), pei::Width::k32, v);
  }
  uint32_t Read(uint32_t offset) {
    return static_cast<uint32_t>(gpio_.MmioRead(PcrAddr(0x6E, offset), pei::Width::k32));
  }
  GpioModel gpio_;
};

TEST_F(GpioRegisterTest, LockedPadKeepsItsConfigurationButTheTransmitStateFollowsItsOwnLock) {
  struct Case {
    bool config_lock, tx_lock;
    uint32_t written, dword0_after;
  } cases[] = {
      {false, false, 0x80000201, 0x80000201},
      {true, false, 0x80000201, 0x40000101},  // only bit 0 lands
      {false, true, 0x80000201, 0x80000200},  // everything but bit 0
      {true, true, 0x80000201, 0x40000100},
  };
  for (const Case& c : cases) {
    // SetPad replaces the whole state, locks included, so the previous case leaves nothing behind
    // and dword 1 is zero again.
    gpio_.SetPad(0, 3, Locked(c.config_lock, c.tx_lock));
    Write(0x730, c.written);
    Write(0x734, 0x3C00);
    // With only the configuration lock, 0x40000100 takes just bit 0 of 0x80000201 and reads
    // 0x40000101; with only the transmit lock, the new value lands around the old bit 0 and reads
    // 0x80000200.
    EXPECT_EQ(Read(0x730), c.dword0_after) << c.config_lock << c.tx_lock;
    EXPECT_EQ(Read(0x734), c.config_lock ? 0u : 0x3C00u) << c.config_lock << c.tx_lock;
  }
}

TEST_F(GpioRegisterTest, StatusIsWriteOneToClearLocksAndOwnershipIgnorePcrWrites) {
  // Set with Poke because a PCR write can only clear these bits; writing 0x00F0 over 0xF0F0 then
  // leaves 0xF000.
  gpio_.Poke(0x6E, 0x140, 0xF0F0);
  Write(0x140, 0x00F0);
  EXPECT_EQ(Read(0x140), 0xF000u);
  Write(0x080, 0xFFFFFFFF);
  EXPECT_EQ(Read(0x080), 0u);
  Write(0x020, 0x11111111);
  EXPECT_EQ(Read(0x020), 0u);
  Write(0x160, 0x12345678);  // GPE enable: plain
  EXPECT_EQ(Read(0x160), 0x12345678u);
  // A byte write to a status register clears only its lane.
  gpio_.MmioWrite(PcrAddr(0x6E, 0x141), pei::Width::k8, 0xFF);
  EXPECT_EQ(Read(0x140), 0x0000u);
}

TEST_F(GpioRegisterTest, SidebandLockMessagesWriteOnlyLockRegisters) {
  // Data 0x8 is bit 3, which is pad 3 in the transmit-lock register at 0x084.
  SidebandMessage lock{0x6E, 0x084, 0x13, false, 0xF000, 0x8};
  EXPECT_EQ(gpio_.HandleSideband(lock), 0);
  EXPECT_TRUE(gpio_.Pad(0, 3).tx_lock);
  SidebandMessage not_a_lock{0x6E, 0x160, 0x13, false, 0xF000, 0x8};
  EXPECT_EQ(gpio_.HandleSideband(not_a_lock), 1);
  EXPECT_EQ(Read(0x160), 0u);
  // One window size past a real lock register: the offset must be refused, not cut to 16 bits, or
  // the message would reach 0x084.
  SidebandMessage beyond{0x6E, 0x10000 + 0x084, 0x13, false, 0xF000, 0x8};
  EXPECT_EQ(gpio_.HandleSideband(beyond), 1);
}

// --- The module on the platform -----------------------------------------------------

struct SeriesCase {
  const char* name;
  PchKind kind;
  uint16_t device_id;
};
const SeriesCase kBothSeries[] = {{"A", PchKind::kSeriesA, kPchDeviceIdSeriesA},
                                  {"B", PchKind::kSeriesB, kPchDeviceIdSeriesB}};

// SetUp stops short of booting, so that a test can set pads and place tables first; it then calls
// Boot itself before using the module.
class GpioOnPlatform : public ::testing::TestWithParam<SeriesCase> {
 protected:
  void SetUp() override {
    p_.SetPch(GetParam().kind);
    gpio_ = &InstallGpio(p_, GetParam().kind);
    table_ = &gpio_->table();
  }
  void Boot() { p_.Boot(); }
  pei::Machine& m() { return p_.machine(); }
  PadId Pad(uint32_t g, uint32_t n) const { return PadId::Make(table_->chip, g, n); }
  // The module's own table, for the layout of its unlock HOB.
  const pei::GroupTable& ModuleTable() const {
    return GetParam().kind == PchKind::kSeriesB ? pei::kSeriesBGroups : pei::kSeriesAGroups;
  }
  // Data of the first HOB with this GUID, or an empty vector when there is none, so callers check
  // the size before indexing.
  std::vector<uint8_t> HobData(const pei::Guid& guid) const {
    for (const HobView& h : p_.Hobs()) {
      if (h.guid && *h.guid == guid) return h.data;
    }
    return {};
  }

  Platform p_;
  GpioModel* gpio_ = nullptr;
  const GpioSeries* table_ = nullptr;
};

TEST_P(GpioOnPlatform, LockedPadReprogrammedByProgramPadEndsConfiguredAndLockedAgain) {
  // Group 14 exists on both series; pad 5.
  GpioPadState before = GpioResetPad();
  // Mode bits 10-12 hold 2 and both buffers are disabled. With both locks set, ProgramPad has to
  // lift them before its writes can land.
  before.config[0] = 0x44000B01;
  before.config[1] = 0x00002400;
  before.config_lock = before.tx_lock = true;
  gpio_->SetPad(14, 5, before);
  Boot();
  EXPECT_EQ(pei::ProgramPad(m(), Pad(14, 5), kSetupPadConfig), pei::EFI_SUCCESS);
  const GpioPadState after = gpio_->Pad(14, 5);
  // Only the bits under 0xC01E1F00 are replaced: 0x44000B01 is reduced to 0x04000001 and
  // 0x80000200 goes in, giving 0x84000201. Bit 0 survives.
  EXPECT_EQ(after.config[0], (0x44000B01u & ~0xC01E1F00u) | 0x80000200u);
  EXPECT_EQ(after.config[1], 0u);
  EXPECT_TRUE(after.host_sw_own);
  EXPECT_TRUE(after.config_lock);
  EXPECT_TRUE(after.tx_lock);
}

TEST_P(GpioOnPlatform, ProgramPadTableLandsPadFortyInDwordOneOfTheLargestGroup) {
  const uint32_t group = GetParam().kind == PchKind::kSeriesB ? 17 : 12;  // 91 / 84 pads
  const GpioGroup& row = table_->rows[group];
  // Pad 40: GPIO mode, owned by the driver, configuration left unlocked.
  const uint32_t entry[3] = {Pad(group, 40).value, 0x00000061, 0x00000600};
  std::vector<uint8_t> bytes(12);
  // Lays the dwords out lowest byte first: i = 5 takes bits 8-15 of entry[1].
  for (int i = 0; i < 12; ++i) bytes[i] = static_cast<uint8_t>(entry[i / 4] >> (8 * (i % 4)));
  p_.PlaceBytes(0x60000000, bytes);
  GpioPadState neighbour = GpioResetPad();
  Boot();
  EXPECT_EQ(pei::ProgramPadTable(m(), 1, pei::PhysAddr(0x60000000)), pei::EFI_SUCCESS);

  const uint8_t port = static_cast<uint8_t>(row.port);
  EXPECT_EQ(gpio_->Pad(group, 40).config[0], kGpioResetConfig0 & ~0x1C00u);
  // A dword covers 32 pads, so pad 40 is bit 40 - 32 = 8 of the second one.
  EXPECT_EQ(gpio_->Peek(port, row.host_sw_ownership + 4), 1u << 8);
  EXPECT_EQ(gpio_->Peek(port, row.host_sw_ownership), 0u);
  // Pad 8 has the same bit number in the first dword and would change if the dword index were
  // lost.
  EXPECT_TRUE(gpio_->Pad(group, 8) == neighbour);
  const std::vector<uint8_t> hob = HobData(pei::kPadUnlockHobGuid);
  ASSERT_EQ(hob.size(), 8u * ModuleTable().unlock_entries);
  const uint32_t index = ModuleTable().UnlockEntryIndex(group, 1);
  EXPECT_EQ(hob[8 * index + 1], 0x01);  // bit 8 of the configuration-unlock mask
}

TEST_P(GpioOnPlatform, ClearGroupInterruptStatusClearsEveryStatusRegisterAndNothingElse) {
  std::vector<std::pair<uint8_t, uint32_t>> status, enables;
  for (uint32_t g = 0; g < table_->count; ++g) {
    const GpioGroup& row = table_->rows[g];
    const uint8_t port = static_cast<uint8_t>(row.port);
    for (uint32_t n = 0; n < row.Dwords(); ++n) {
      for (uint16_t f : {row.interrupt_status, row.gpe_status, row.smi_status, row.nmi_status}) {
        // A group may lack some of these registers; the marker must not be used as an offset.
        if (f != kGpioNoRegister) status.push_back({port, f + 4 * n});
      }
      if (row.gpe_enable != kGpioNoRegister) enables.push_back({port, row.gpe_enable + 4 * n});
    }
  }
  // Poked, since a PCR write would clear status bits instead of setting them. The enables get the
  // complementary pattern, which a stray write of all ones or zeros would alter.
  for (const auto& [port, offset] : status) gpio_->Poke(port, offset, 0xA5A5A5A5);
  for (const auto& [port, offset] : enables) gpio_->Poke(port, offset, 0x5A5A5A5A);
  Boot();
  pei::ClearGroupInterruptStatus(m());
  for (const auto& [port, offset] : status) EXPECT_EQ(gpio_->Peek(port, offset), 0u) << offset;
  for (const auto& [port, offset] : enables) EXPECT_EQ(gpio_->Peek(port, offset), 0x5A5A5A5Au);
}

TEST_P(GpioOnPlatform, LockAllPadsLocksExactlyThePadsThatAreNeitherRecordedNorKept) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261223);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Platform p;
    p.SetPch(GetParam().kind);
    GpioModel& gpio = InstallGpio(p, GetParam().kind);
    const GpioSeries& t = gpio.table();
    std::vector<PadId> keep_list;
    for (const PadId& pad : GetParam().kind == PchKind::kSeriesB ? pei::kSeriesBUnlockedPads
                                                                 : pei::kSeriesAUnlockedPads) {
      keep_list.push_back(pad);
    }
    for (uint32_t g = 0; g < t.count; ++g) {
      for (uint32_t n = 0; n < t.rows[g].pad_count; ++n) {
        GpioPadState s = GpioResetPad();
        s.config[0] = (rng() & 0x1C00) | (rng() & 0x300);
        s.ownership = rng() % 4 == 0 ? 1 : 0;
        s.config_lock = rng() % 3 == 0;
        s.tx_lock = rng() % 3 == 0;
        gpio.SetPad(g, n, s);
      }
    }
    // The listed pads in every mode, both ownerships.
    for (const PadId& pad : keep_list) {
      GpioPadState s = gpio.Pad(pad.GroupIndex(), pad.Number());
      // Modes 0 to 3 only, so about half of the listed pads land on 1 or 2, the modes in which
      // being listed does not keep a pad unlocked.
      s.config[0] = (s.config[0] & ~0x1C00u) | ((rng() % 4) << 10);
      gpio.SetPad(pad.GroupIndex(), pad.Number(), s);
    }
    p.Boot();
    pei::Machine& m = p.machine();
    // Some pads recorded as staying unlocked.
    std::vector<std::pair<PadId, uint32_t>> recorded;
    for (int i = 0; i < 12; ++i) {
      const uint32_t g = rng() % t.count;
      const PadId pad = PadId::Make(t.chip, g, rng() % t.rows[g].pad_count);
      // The low two bits concern the configuration lock, the next two the transmit lock; 3 and 0xC
      // ask for staying unlocked, 1 and 4 do not. Code 0x7 therefore records the configuration
      // only.
      const uint32_t code = (rng() % 2 ? 3u : 1u) | (rng() % 2 ? 0xCu : 0x4u);
      ASSERT_EQ(pei::RecordPadUnlock(m, pad, code), pei::EFI_SUCCESS);
      recorded.push_back({pad, code});
    }
    // Taken after the recording and right before the lock pass, in the group and pad order that
    // the index i follows below.
    std::vector<GpioPadState> before;
    for (uint32_t g = 0; g < t.count; ++g) {
      for (uint32_t n = 0; n < t.rows[g].pad_count; ++n) before.push_back(gpio.Pad(g, n));
    }

    EXPECT_EQ(pei::LockAllPads(m), pei::EFI_SUCCESS);

    size_t i = 0;
    for (uint32_t g = 0; g < t.count; ++g) {
      for (uint32_t n = 0; n < t.rows[g].pad_count; ++n, ++i) {
        const PadId pad = PadId::Make(t.chip, g, n);
        bool config_recorded = false, tx_recorded = false;
        for (const auto& r : recorded) {
          if (r.first == pad) {
            // A pad can be drawn twice, so its records are merged: 0x7 and 0xD on one pad keep
            // both parts unlocked.
            config_recorded |= (r.second & 3) == 3;
            tx_recorded |= (r.second & 0xC) == 0xC;
          }
        }
        bool kept = false;
        for (const PadId& k : keep_list) {
          const uint32_t mode = (before[i].config[0] >> 10) & 7;
          kept |= k == pad && before[i].ownership == 0 && mode != 1 && mode != 2;
        }
        const GpioPadState after = gpio.Pad(g, n);
        // The pass may add locks but not lift them: a lock set before stays, even on a recorded or
        // listed pad.
        EXPECT_EQ(after.config_lock, before[i].config_lock || !(config_recorded || kept))
            << std::hex << pad.value;
        EXPECT_EQ(after.tx_lock, before[i].tx_lock || !(tx_recorded || kept))
            << std::hex << pad.value;
        EXPECT_EQ(after.config[0], before[i].config[0]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothSeries, GpioOnPlatform, ::testing::ValuesIn(kBothSeries),
                         [](const ::testing::TestParamInfo<SeriesCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace sim
