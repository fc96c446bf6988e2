#include "module/policy/trace_hub_memory.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"
#include "testing/pei_script.h"
#include "testing/policy_table.h"

namespace pei {
namespace {

using testing::BlockImage;
using testing::Diff;
using testing::kAnyArg;
using testing::PeiScript;
using testing::PolicyTable;
using testing::RandomBytes;
using testing::StrictMachine;

// Configuration-window addresses of the registers involved.
constexpr uint32_t Cfg(uint32_t device, uint32_t function, uint32_t reg) {
  return 0xC0000000u | device << 15 | function << 12 | reg;
}
constexpr uint32_t kGate = Cfg(22, 0, 0);
constexpr uint32_t kGate6C = Cfg(22, 0, 0x6C);

struct Hub {
  TraceHub which;
  uint32_t config;  // register 0 of the device
  uint32_t fixed;   // fixed window
};
constexpr Hub kCpuHub = {TraceHub::kCpu, Cfg(9, 0, 0), 0xFAD00000};
constexpr Hub kPchHub = {TraceHub::kPch, Cfg(31, 7, 0), 0xFE100000};
void PrintTo(const Hub& hub, std::ostream* os) {
  *os << (hub.which == TraceHub::kCpu ? "CpuTraceHub" : "PchTraceHub");
}

constexpr uint32_t kInUse = 1u << 24;

// 0:22.0 absent, the trace hub hidden, its fixed window present with the flag as given.
void ExpectHiddenHub(StrictMachine& m, const Hub& hub, bool in_use) {
  m.ExpectRead32(kGate, 0xFFFFFFFF);
  m.ExpectRead16(hub.config, 0xFFFF);
  m.ExpectRead32(hub.fixed, 0x00000000);
  m.ExpectRead32(hub.fixed + 0xE0, in_use ? 0x5A000000u | kInUse : 0x5A000000u & ~kInUse);
}

class TraceHubInUseTest : public ::testing::TestWithParam<Hub> {
 protected:
  StrictMachine m;
};

TEST_P(TraceHubInUseTest, GateDeviceWithBitOneKeepsTheTraceHubUntouched) {
  m.ExpectRead32(kGate, 0xA0ED8086);
  m.ExpectRead32(kGate6C, 0xFFFFFFF2);
  EXPECT_FALSE(IsTraceHubInUse(m, GetParam().which));
}

// Present without bit 1, and absent: the trace hub is asked, here through its fixed
// window because it is hidden.
TEST_P(TraceHubInUseTest, HiddenTraceHubIsAskedThroughItsFixedWindow) {
  const Hub& hub = GetParam();
  struct Case {
    uint32_t window;  // the word at the fixed window
    uint32_t flag;    // the word at +0xE0 (not read when the window is all ones)
    bool in_use;
  };
  const Case cases[] = {
      {0xFFFFFFFF, 0, false},  // no window: not in use, +0xE0 not read
      {0x00000000, kInUse, true},
      {0x12345678, ~kInUse, false},
      {0x00000000, 0xFFFFFFFF, false},  // all ones is not a flag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << "window 0x" << c.window << " flag 0x" << c.flag);
    m.ExpectRead32(kGate, 0x12345678);
    m.ExpectRead32(kGate6C, 0xFFFFFFFD);
    m.ExpectRead16(hub.config, 0xFFFF);
    m.ExpectRead32(hub.fixed, c.window);
    if (c.window != 0xFFFFFFFF) m.ExpectRead32(hub.fixed + 0xE0, c.flag);
    EXPECT_EQ(IsTraceHubInUse(m, hub.which), c.in_use);
    m.Verify();
  }
}

// A BAR already set is read through as it is; decoding is switched on only when it is
// off, and the command byte and BAR are written back.
TEST_P(TraceHubInUseTest, VisibleTraceHubWithABarIsReadThroughIt) {
  const Hub& hub = GetParam();
  for (const uint8_t command : {uint8_t{0x06}, uint8_t{0xF5}}) {
    SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << int{command});
    const bool decoding = (command & 0x02) != 0;
    m.ExpectRead32(kGate, 0xFFFFFFFF);
    m.ExpectRead16(hub.config, 0x8086);
    m.ExpectRead8(hub.config + 0x04, command);
    m.ExpectRead32(hub.config + 0x10, 0xFE20000C);  // type bits below the 1 MB window
    if (!decoding) {
      m.ExpectRead8(hub.config + 0x04, command);
      m.ExpectWrite8(hub.config + 0x04, command | 0x02);
    }
    m.ExpectRead32(hub.config + 0x10, 0xFE20000C);
    m.ExpectRead32(0xFE2000E0, kInUse);
    m.ExpectWrite8(hub.config + 0x04, command);
    m.ExpectWrite32(hub.config + 0x10, 0xFE200000);
    EXPECT_TRUE(IsTraceHubInUse(m, hub.which));
    m.Verify();
  }
}

// Without a BAR: decoding off, the upper half cleared, the fixed window programmed,
// decoding on for the read (even when the saved byte had it on: it was just written
// 0), then the saved command and BAR 0 put back. Register 0x14 stays 0.
TEST_P(TraceHubInUseTest, VisibleTraceHubWithoutABarGetsTheFixedWindowForTheRead) {
  const Hub& hub = GetParam();
  for (const uint8_t command : {uint8_t{0x06}, uint8_t{0x00}}) {
    SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << int{command});
    m.ExpectRead32(kGate, 0xFFFFFFFF);
    m.ExpectRead16(hub.config, 0x8086);
    m.ExpectRead8(hub.config + 0x04, command);
    m.ExpectRead32(hub.config + 0x10, 0x000FFFF4);  // no address bits
    m.ExpectWrite8(hub.config + 0x04, 0x00);
    m.ExpectWrite32(hub.config + 0x14, 0);
    m.ExpectWrite32(hub.config + 0x10, hub.fixed);
    m.ExpectRead8(hub.config + 0x04, 0x00);
    m.ExpectWrite8(hub.config + 0x04, 0x02);
    m.ExpectRead32(hub.config + 0x10, hub.fixed | 0x4);
    m.ExpectRead32(hub.fixed + 0xE0, ~kInUse);
    m.ExpectWrite8(hub.config + 0x04, command);
    m.ExpectWrite32(hub.config + 0x10, 0);
    EXPECT_FALSE(IsTraceHubInUse(m, hub.which));
    m.Verify();
  }
}

// A BAR that reads 0 even after programming has no window: nothing at 0 + 0xE0 is
// read and the trace hub is not in use; the registers are still put back.
TEST_P(TraceHubInUseTest, BarThatTakesNoAddressMeansNotInUse) {
  const Hub& hub = GetParam();
  m.ExpectRead32(kGate, 0xFFFFFFFF);
  m.ExpectRead16(hub.config, 0x8086);
  m.ExpectRead8(hub.config + 0x04, 0x04);
  m.ExpectRead32(hub.config + 0x10, 0);
  m.ExpectWrite8(hub.config + 0x04, 0x00);
  m.ExpectWrite32(hub.config + 0x14, 0);
  m.ExpectWrite32(hub.config + 0x10, hub.fixed);
  m.ExpectRead8(hub.config + 0x04, 0x00);
  m.ExpectWrite8(hub.config + 0x04, 0x02);
  m.ExpectRead32(hub.config + 0x10, 0);
  m.ExpectWrite8(hub.config + 0x04, 0x04);
  m.ExpectWrite32(hub.config + 0x10, 0);
  EXPECT_FALSE(IsTraceHubInUse(m, hub.which));
}

INSTANTIATE_TEST_SUITE_P(Hubs, TraceHubInUseTest, ::testing::Values(kCpuHub, kPchHub),
                         [](const ::testing::TestParamInfo<Hub>& info) {
                           return info.param.which == TraceHub::kCpu ? "Cpu" : "Pch";
                         });

// Sizes as the sizing rules give them; `cpu_asked` / `pch_asked` say whether the trace
// hub is asked (its enable byte is 0 in sizing mode 0 or 7) and what it answers.
struct SizeCase {
  const char* what;
  uint8_t mode, cpu_enable, cpu_r1, cpu_r2, pch_enable, pch_r1, pch_r2;
  int cpu_asked;  // -1: not asked; 0 / 1: asked, answering not in use / in use
  int pch_asked;
  uint32_t size;
};

class TraceHubSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TraceHubSizeTest, SizeFollowsTheSizingRules) {
  const SizeCase& c = GetParam();
  StrictMachine m;
  if (c.cpu_asked >= 0) ExpectHiddenHub(m, kCpuHub, c.cpu_asked == 1);
  if (c.pch_asked >= 0) ExpectHiddenHub(m, kPchHub, c.pch_asked == 1);
  EXPECT_EQ(GetTraceHubMemorySize(m, c.mode, c.cpu_enable, c.cpu_r1, c.cpu_r2, c.pch_enable,
                                  c.pch_r1, c.pch_r2),
            c.size)
      << c.what;
}

constexpr uint32_t kMB = 0x100000;

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceHubSizeTest,
    ::testing::Values(
        SizeCase{"8 MB + 1 MB becomes 16 MB", 0, 1, 2, 1, 0, 3, 3, -1, 0, 16 * kMB},
        SizeCase{"2 GB in all exceeds 512 MB: default", 0, 1, 6, 6, 1, 6, 6, -1, -1, 32 * kMB},
        SizeCase{"exactly 512 MB stays", 0, 1, 6, 0, 0, 6, 6, -1, 0, 512 * kMB},
        SizeCase{"512 MB + 1 MB: default", 0, 1, 6, 0, 1, 1, 0, -1, -1, 32 * kMB},
        SizeCase{"mode 3: default whatever the regions", 3, 0, 0, 0, 0, 0, 0, -1, -1, 32 * kMB},
        SizeCase{"mode 3 with a region of 7: none", 3, 1, 1, 1, 1, 1, 7, -1, -1, 0},
        SizeCase{"mode 7 sizes as mode 0", 7, 1, 1, 0, 0, 2, 2, -1, 0, 1 * kMB},
        SizeCase{"nothing enabled or in use: none", 0, 0, 5, 5, 0, 5, 5, 0, 0, 0},
        SizeCase{"enable bytes are not range-tested", 0, 0xFF, 1, 1, 0x80, 1, 0, -1, -1, 4 * kMB},
        SizeCase{"a trace hub in use counts", 0, 0, 3, 4, 0, 1, 1, 1, 1, 256 * kMB},
        SizeCase{"regions of 0 with a trace hub in use: none", 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
        SizeCase{"cpu region 7: none, nothing asked", 0, 0, 7, 0, 0, 0, 0, -1, -1, 0},
        SizeCase{"cpu region 255: none", 0, 1, 1, 255, 1, 1, 1, -1, -1, 0},
        SizeCase{"pch region 7: none", 0, 1, 1, 1, 1, 0, 7, -1, -1, 0},
        SizeCase{"3 MB becomes 4 MB", 0, 1, 1, 1, 1, 1, 0, -1, -1, 4 * kMB},
        SizeCase{"a power of two stays", 0, 1, 3, 0, 0, 0, 0, -1, 0, 64 * kMB},
        SizeCase{"64 + 128 + 256 MB = 448 MB becomes 512 MB", 0, 1, 3, 4, 1, 5, 0, -1, -1,
                 512 * kMB}),
    [](const ::testing::TestParamInfo<SizeCase>& info) {
      return "Case" + std::to_string(info.index);
    });

// --- The whole update through the PEI services -----------------------------------------

constexpr Guid kNeighbourA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr Guid kNeighbourB = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
constexpr uint32_t kTableBase = 0x00300000;

class TraceHubPolicyTest : public ::testing::Test {
 protected:
  void ExpectBootMode(uint32_t mode) {
    m.ExpectService(
        PeiServiceSlot::kGetBootMode, {kAnyArg}, EFI_SUCCESS,
        [mode](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[1], mode); });
  }
  void ExpectAllocatePages(uint32_t count, uint32_t address) {
    m.ExpectService(PeiServiceSlot::kAllocatePages, {kEfiReservedMemoryType, count, kAnyArg},
                    address == 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS,
                    [address](StrictMachine& f, const std::vector<uint32_t>& a) {
                      if (address != 0) f.Poke64(a[3], address);
                    });
  }
  // SiSetup, SaSetup and PchSetup in that order, random apart from the bytes given.
  void ExpectSetupReads(uint8_t mode, uint8_t cpu_enable, uint8_t cpu_r1, uint8_t cpu_r2,
                        uint8_t pch_enable, uint8_t pch_r1, uint8_t pch_r2) {
    std::vector<uint8_t> si = RandomBytes(kSiSetupSize, 3);
    std::vector<uint8_t> sa = RandomBytes(kSaSetupSize, 4);
    std::vector<uint8_t> pch = RandomBytes(kPchSetupSize, 5);
    si[0x01] = mode;
    sa[0x8E] = cpu_enable;
    sa[0x8F] = cpu_r1;
    sa[0x90] = cpu_r2;
    pch[0x65C] = pch_enable;
    pch[0x65D] = pch_r1;
    pch[0x65E] = pch_r2;
    script.GetVariable(u"SiSetup", EFI_SUCCESS, si);
    script.GetVariable(u"SaSetup", EFI_SUCCESS, sa);
    script.GetVariable(u"PchSetup", EFI_SUCCESS, pch);
  }
  // The table after the update wrote `address` at 0x2C of the trace-hub block.
  std::vector<uint8_t> Written(const std::vector<uint8_t>& before, uint32_t address) {
    BlockImage img(before);
    img.Set32(policy.Block(kTraceHubMemoryBlockGuid) - kTableBase + 0x2C, address);
    return img.bytes();
  }

  StrictMachine m;
  PeiScript script{m};
  PolicyTable policy{m,
                     kTableBase,
                     {{kNeighbourA, 0x40}, {kTraceHubMemoryBlockGuid, 0x30}, {kNeighbourB, 0x40}},
                     17};
};

// 8 MB + 1 MB with the PCH trace hub not in use: 16 MB of reserved pages aligned to
// 16 MB (4096 pages and 4096 more to align), the surplus before and after freed.
TEST_F(TraceHubPolicyTest, ReservesAlignedPagesAndWritesTheirAddress) {
  const auto before = policy.Snapshot();
  script.Locate(kSiliconPolicyGuid, kTableBase);
  ExpectBootMode(0);
  ExpectSetupReads(0, 1, 2, 1, 0, 1, 1);
  ExpectHiddenHub(m, kPchHub, false);
  ExpectAllocatePages(8192, 0x40345000);
  m.ExpectService(PeiServiceSlot::kFreePages, {0x40345000, 0, (0x41000000 - 0x40345000) / 4096},
                  EFI_SUCCESS);
  m.ExpectService(PeiServiceSlot::kFreePages, {0x42000000, 0, (0x42345000 - 0x42000000) / 4096},
                  EFI_SUCCESS);
  EXPECT_EQ(UpdateTraceHubMemoryPolicy(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(Diff(Written(before, 0x41000000), policy.Snapshot()), "");
}

// On S3 resume only `TraceHubData` is read and its value is the address; missing or
// failing, the field gets 0. Nothing is allocated either way.
TEST_F(TraceHubPolicyTest, S3ResumeTakesTheSavedAddress) {
  struct Case {
    EfiStatus status;
    std::vector<uint8_t> data;
    uint32_t written;
  };
  const Case cases[] = {
      {EFI_SUCCESS, {0x00, 0x00, 0x20, 0x7B}, 0x7B200000},
      {EFI_NOT_FOUND, {}, 0},
      {EFI_DEVICE_ERROR, {0x00, 0x00, 0x20, 0x7B}, 0},
      {EFI_BUFFER_TOO_SMALL, {0x00, 0x00, 0x20, 0x7B}, 0},  // only exactly EFI_SUCCESS counts
      {EFI_SUCCESS, {0x00, 0x10}, 0x1000},  // a short variable: the missing bytes are 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << c.status);
    const auto before = policy.Snapshot();
    script.Locate(kSiliconPolicyGuid, kTableBase);
    ExpectBootMode(BOOT_ON_S3_RESUME);
    script.GetVariable(u"TraceHubData", c.status, c.data);
    EXPECT_EQ(UpdateTraceHubMemoryPolicy(m), EFI_SUCCESS);
    m.Verify();
    EXPECT_EQ(Diff(Written(before, c.written), policy.Snapshot()), "");
  }
}

TEST_F(TraceHubPolicyTest, ReserveReportsWhatItFound) {
  // S3 with no saved address: success, output unchanged.
  uint32_t address = 0xCAFEF00D;
  ExpectBootMode(BOOT_ON_S3_RESUME);
  script.GetVariable(u"TraceHubData", EFI_NOT_FOUND);
  EXPECT_EQ(ReserveTraceHubMemory(m, &address), EFI_SUCCESS);
  EXPECT_EQ(address, 0xCAFEF00Du);
  // Size 0: no allocation call, the output 0, out of resources.
  ExpectBootMode(0);
  ExpectSetupReads(0, 0, 1, 1, 0, 1, 1);
  ExpectHiddenHub(m, kCpuHub, false);
  ExpectHiddenHub(m, kPchHub, false);
  EXPECT_EQ(ReserveTraceHubMemory(m, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0u);
  // The default 32 MB that cannot be had: 0, out of resources.
  address = 0xCAFEF00D;
  ExpectBootMode(0);
  ExpectSetupReads(3, 0, 0, 0, 0, 0, 0);
  ExpectAllocatePages(2 * 8192, 0);
  EXPECT_EQ(ReserveTraceHubMemory(m, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0u);
  m.Verify();
}

// Failed setup reads leave zeros: sizing mode 0, nothing enabled, so both trace hubs
// are asked; one in use with region 0 still gives no memory.
TEST_F(TraceHubPolicyTest, UnreadableSetupVariablesMeanZeros) {
  const auto before = policy.Snapshot();
  script.Locate(kSiliconPolicyGuid, kTableBase);
  ExpectBootMode(0);
  script.GetVariable(u"SiSetup", EFI_NOT_FOUND);
  script.GetVariable(u"SaSetup", EFI_DEVICE_ERROR, RandomBytes(kSaSetupSize, 9));
  script.GetVariable(u"PchSetup", EFI_NOT_FOUND);
  ExpectHiddenHub(m, kCpuHub, true);
  ExpectHiddenHub(m, kPchHub, false);
  EXPECT_EQ(UpdateTraceHubMemoryPolicy(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(Diff(Written(before, 0), policy.Snapshot()), "");
}

// Without the block (or the policy) the memory is still reserved, but nothing written.
TEST_F(TraceHubPolicyTest, MissingBlockStillReservesButWritesNothing) {
  PolicyTable other{m, 0x00340000, {{kNeighbourA, 0x100}}, 5};
  const auto before = policy.Snapshot();
  const auto other_before = other.Snapshot();
  script.Locate(kSiliconPolicyGuid, other.address());
  ExpectBootMode(0);
  ExpectSetupReads(0, 1, 1, 0, 0, 0, 0);
  ExpectHiddenHub(m, kPchHub, false);
  ExpectAllocatePages(512, 0x40100000);  // 1 MB + 1 MB to align; already aligned
  m.ExpectService(PeiServiceSlot::kFreePages, {0x40200000, 0, 256}, EFI_SUCCESS);
  EXPECT_EQ(UpdateTraceHubMemoryPolicy(m), EFI_SUCCESS);

  script.LocateFails(kSiliconPolicyGuid);
  ExpectBootMode(BOOT_ON_S3_RESUME);
  script.GetVariable(u"TraceHubData", EFI_SUCCESS, {1, 2, 3, 4});
  EXPECT_EQ(UpdateTraceHubMemoryPolicy(m), EFI_SUCCESS);
  m.Verify();
  EXPECT_EQ(policy.Snapshot(), before);
  EXPECT_EQ(other.Snapshot(), other_before);
}

}  // namespace
}  // namespace pei
