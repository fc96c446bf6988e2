// The crash-log device models on their own: the mailbox's busy, error and output
// registers, the window that decodes only while a device's BAR and memory decode are
// set, the capability chain and the control dword that clears after its time.
#include "sim/crashlog.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// Reading this port also moves simulated time on, which the timed tests below rely on.
constexpr uint32_t kStatus = kMailboxBase + 4;
constexpr uint32_t kPmTimer = 0x1808;

// Each test gets a fresh platform and calls `Install` before its first access. The scenario is
// declared before the platform and so is destroyed after it.
class CrashLogModelTest : public ::testing::Test {
 protected:
  void Install(const std::string& yaml) {
    scenario_ = ParseScenario(yaml, "t.yaml");
    InstallCrashLog(scenario_, platform_);
  }
  pei::Machine& m() { return platform_.machine(); }
  // Address of a configuration register in the window of segment 0, with the bus from bit 20, the
  // device from bit 15 and the function from bit 12. For 0:20.2, 20 << 15 is 0xA0000 and 2 << 12
  // is 0x2000, so register 0 is at 0xC00A2000. The segment of `l` is not used.
  uint32_t Cfg(PciLocation l, uint32_t reg) {
    return 0xC0000000u | uint32_t{l.bus} << 20 | uint32_t{l.device} << 15 |
           uint32_t{l.function} << 12 | reg;
  }
  // The inputs 1 to 4 go in before the command dword, because the write of that dword sends the
  // command and the recorded command carries them. The sub-command sits from bit 12, so Command(1)
  // writes 0x000410A6.
  void Command(uint8_t sub) {
    for (uint32_t i = 0; i < 4; ++i) m().Write32(pei::PhysAddr(kMailboxBase + 0x80 + 4 * i), i + 1);
    m().Write32(pei::PhysAddr(kMailboxBase), 0x000400A6u | uint32_t{sub} << 12);
  }
  // A real read of the register, so each call while the mailbox is busy uses up one of its
  // `busy_polls`; an extra call in a test shifts the values expected after it.
  uint32_t Status() { return m().Read32(pei::PhysAddr(kStatus)); }
  uint32_t Window(uint32_t offset) { return m().Read32(pei::PhysAddr(kCrashLogWindow + offset)); }

  Scenario scenario_;
  Platform platform_;
};

TEST_F(CrashLogModelTest, MailboxIsBusyForItsPollsThenAnswersDiscovery) {
  Install("mailbox: {discovery: 0x1122334455667788, busy_polls: 2}\n");
  EXPECT_EQ(Status(), 0u) << "idle before any command";
  Command(1);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(Status(), 1u);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(m().Read32(pei::PhysAddr(kMailboxBase + 0x90)), 0x55667788u);
  EXPECT_EQ(m().Read32(pei::PhysAddr(kMailboxBase + 0x94)), 0x11223344u);
  Command(4);
  EXPECT_EQ(m().Read32(pei::PhysAddr(kMailboxBase + 0x90)), 0u) << "only discovery has output";
  const auto& commands = FindCrashLog(platform_).mailbox->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].sub_command, 1);
  EXPECT_EQ(commands[1].sub_command, 4);
  EXPECT_EQ(commands[1].input[3], 4u);
}

TEST_F(CrashLogModelTest, MailboxBusyTimeRunsOnThePmTimer) {
  Install("mailbox: {busy_us: 30}\n");
  Command(1);
  EXPECT_EQ(Status(), 1u);
  m().IoRead32(pei::IoPort{kPmTimer});  // 64 ticks, about 17.9 us
  EXPECT_EQ(Status(), 1u);
  // The second read brings the total to about 35.8 us, past the 30 us of `busy_us`; the 17.9 us of
  // the first were not enough.
  m().IoRead32(pei::IoPort{kPmTimer});
  EXPECT_EQ(Status(), 0u);
}

TEST_F(CrashLogModelTest, StuckAndErrorBits) {
  Install("mailbox: {stuck: true, error: true}\n");
  Command(1);
  // 3 is the busy bit (1) together with the error bit (2).
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Status(), 3u);
}

TEST_F(CrashLogModelTest, WithoutTheKeyTheMailboxIsIdleAndDiscoversNothing) {
  Install("pch: A\n");
  Command(1);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(m().Read32(pei::PhysAddr(kMailboxBase + 0x90)), 0u);
  EXPECT_EQ(m().Read16(pei::PhysAddr(Cfg(kMailboxCrashLogLocation, 0))), 0xFFFF) << "no 0:20.2";
  EXPECT_EQ(m().Read16(pei::PhysAddr(Cfg(kCapabilityCrashLogLocation, 0))), 0xFFFF) << "no 0:10.0";
}

// 0:20.2 answers at configuration address 0xA2000 and 0:10.0 at 0x50000 (decimal
// bus:device.function), and the log names them so.
TEST_F(CrashLogModelTest, DevicesAnswerAtTheirConfigurationAddresses) {
  Install("mailbox: {table: 0x40}\ncrashlog: {}\n");
  EXPECT_EQ(m().Read16(pei::PhysAddr(0xC00A2000)), 0xABCD);
  EXPECT_EQ(m().Read16(pei::PhysAddr(0xC0050000)), 0xABCD);
  EXPECT_EQ(kMailboxCrashLogLocation.ToString(), "0:20.2");
  EXPECT_EQ(kCapabilityCrashLogLocation.ToString(), "0:10.0");
  // Device 16 is where 0:10.0 would land if its 10 were taken as hexadecimal: 16 << 15 is 0x80000.
  EXPECT_EQ(m().Read16(pei::PhysAddr(0xC0080000)), 0xFFFF) << "nothing at 0:16.0";
}

TEST_F(CrashLogModelTest, RecordMemoryAppearsOnlyWhileBarAndDecodeAreSet) {
  Install(
      "mailbox:\n"
      "  table: 0x40\n"
      "  records: [{offset: 0x100, data: \"11 00 00 00 22 00 00 00\"}]\n");
  const uint32_t bar = Cfg(kMailboxCrashLogLocation, 0x10);
  const uint32_t command = Cfg(kMailboxCrashLogLocation, 0x04);
  EXPECT_EQ(Window(0x100), 0xFFFFFFFFu);
  m().Write32(pei::PhysAddr(bar), kCrashLogWindow);
  EXPECT_EQ(Window(0x100), 0xFFFFFFFFu) << "decode still off";
  m().Write16(pei::PhysAddr(command), 0x0002);
  EXPECT_EQ(Window(0x100), 0x11u);
  EXPECT_EQ(Window(0x104), 0x22u);
  EXPECT_EQ(Window(0x40), 1u) << "record count";
  // The 8 data bytes make 2 dwords, held in the upper half above the offset 0x100.
  EXPECT_EQ(Window(0x44), 0x00020100u) << "descriptor: offset, size in dwords";
  m().Write16(pei::PhysAddr(command), 0);
  EXPECT_EQ(Window(0x100), 0xFFFFFFFFu);
  // Decode goes back on first, so that moving the BAR is the one thing that can hide the window.
  m().Write16(pei::PhysAddr(command), 0x0002);
  m().Write32(pei::PhysAddr(bar), 0);
  EXPECT_EQ(Window(0x100), 0xFFFFFFFFu) << "BAR moved away";
}

TEST_F(CrashLogModelTest, CapabilityDeviceChainRegionsAndControl) {
  Install(
      "crashlog:\n"
      "  bar: 1\n"
      "  clear_us: 20\n"
      "  capabilities:\n"
      "    - {offset: 0x100, next: 0x200, dvsec_id: 7}\n"
      "    - {offset: 0x200, id: 0x1}\n"
      "  regions: [{offset: 0x8000, size: 8}]\n");
  const PciLocation dev = kCapabilityCrashLogLocation;
  // An extended capability header has the ID in bits 0 to 15, the version in 16 to 19 and the next
  // offset from 20: here 0x23, 1 and 0x200.
  EXPECT_EQ(m().Read32(pei::PhysAddr(Cfg(dev, 0x100))), 0x20010023u);
  EXPECT_EQ(m().Read32(pei::PhysAddr(Cfg(dev, 0x108))), 7u);
  EXPECT_EQ(m().Read32(pei::PhysAddr(Cfg(dev, 0x200))), 0x00010001u);
  // The second capability gives no `dvsec_id`, so this is the model's default.
  EXPECT_EQ(m().Read32(pei::PhysAddr(Cfg(dev, 0x208))), 4u);
  EXPECT_EQ(m().Read32(pei::PhysAddr(Cfg(dev, 0x20C))), 1u) << "discovery names the BAR";

  // BAR 1 is the dword at 0x10 + 4 * 1.
  m().Write32(pei::PhysAddr(Cfg(dev, 0x14)), kCrashLogWindow | 0xF);
  EXPECT_EQ(m().Read32(pei::PhysAddr(Cfg(dev, 0x14))), kCrashLogWindow) << "low bits read 0";
  m().Write16(pei::PhysAddr(Cfg(dev, 0x04)), 0x0002);
  EXPECT_EQ(Window(0x6040), 0x8000u);
  EXPECT_EQ(Window(0x6044), 2u);
  EXPECT_EQ(Window(0x8000), 0x01000001u);
  EXPECT_EQ(Window(0x6048), 0u) << "regions not given are absent";

  m().Write32(pei::PhysAddr(kCrashLogWindow + 0x6038), 0x80000002u);
  EXPECT_EQ(Window(0x6038), 0x80000002u);
  // One timer read, about 17.9 us, falls short of the 20 us of `clear_us`, so it takes two. Bit 31
  // then clears and bit 1 stays as written.
  m().IoRead32(pei::IoPort{kPmTimer});
  m().IoRead32(pei::IoPort{kPmTimer});  // 35.8 us
  EXPECT_EQ(Window(0x6038), 0x00000002u);
}

}  // namespace
}  // namespace sim
