// Test support for the system-agent device update (tests only): a PolicyMachine whose
// `SiliconPolicy` holds the update's seven blocks between two neighbours, all with
// random background bytes, random setup variables, and the expectation inputs of
// testing/sa_expected.h kept in step with them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/platform/setup_vars.h"
#include "module/policy/board_block.h"
#include "module/policy/config_block.h"
#include "module/policy/sa_device.h"
#include "module/policy/sa_per_port.h"
#include "testing/policy_machine.h"
#include "testing/sa_expected.h"

namespace pei::testing {

inline constexpr Guid kSaNeighbourA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
inline constexpr Guid kSaNeighbourB = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

inline std::vector<PolicyMachine::BlockSpec> SaSiliconBlocks() {
  return {
      {kSaNeighbourA, 0x40},        {kGraphicsBlockGuid, 0x50},   {kSaBlock53E0EF18Guid, 0x20},
      {kSaBlock3B6D998EGuid, 0x20}, {kBoardBlockGuid, 0x180},     {kPerPortBlockGuid, 0x1B0},
      {kVmdBlockGuid, 0xB4},        {kSaBlock8EBF9FEEGuid, 0x20}, {kSaNeighbourB, 0x40},
  };
}

class SaTest : public ::testing::Test {
 protected:
  SaTest() {
    m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, SaSiliconBlocks());
    in.setup = m.RandomBytes(kSetupSize);
    in.sa = m.RandomBytes(kSaSetupSize);
    in.pch = m.RandomBytes(kPchSetupSize);
  }

  // Hands the variables to the platform.
  void Install() {
    m.SetVariable(u"Setup", in.setup);
    m.SetVariable(u"SaSetup", in.sa);
    m.SetVariable(u"PchSetup", in.pch);
  }

  template <uint32_t N>
  static VariableBuffer<N> Buffer(const std::vector<uint8_t>& bytes) {
    VariableBuffer<N> out{};
    for (uint32_t i = 0; i < N; ++i) out.bytes[i] = bytes.at(i);
    out.status = EFI_SUCCESS;
    return out;
  }
  VariableBuffer<kSetupSize> SetupBuffer() const { return Buffer<kSetupSize>(in.setup); }
  VariableBuffer<kSaSetupSize> SaBuffer() const { return Buffer<kSaSetupSize>(in.sa); }

  ConfigBlock Block(const Guid& g) const {
    return ConfigBlock{PhysAddr(m.BlockAddress(g)), m.BlockSize(g)};
  }
  SaDeviceBlocks AllBlocks() const {
    return {Block(kGraphicsBlockGuid),  Block(kSaBlock53E0EF18Guid), Block(kSaBlock3B6D998EGuid),
            Block(kBoardBlockGuid),     Block(kPerPortBlockGuid),    Block(kVmdBlockGuid),
            Block(kSaBlock8EBF9FEEGuid)};
  }

  // CPUID leaf 1 as GetCpuPolicyEntryCount asks it, `times` times.
  void ExpectCpuSignature(uint32_t eax, int times = 1) {
    for (int i = 0; i < times; ++i)
      m.ExpectCpuid(1, 0, CpuidRegs{eax, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
  }
  void ExpectBootMode(uint32_t mode) {
    m.ExpectService(
        PeiServiceSlot::kGetBootMode, {kAnyArg}, EFI_SUCCESS,
        [mode](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[1], mode); });
  }

  // Snapshots of the seven blocks, in SaBlocks() order.
  std::vector<BlockCheck> Checks() const {
    std::vector<BlockCheck> checks;
    for (const SaBlockName& b : SaBlocks()) checks.emplace_back(m, b.guid, b.name);
    return checks;
  }
  // Each block against its expected changes, the neighbours unchanged.
  void ExpectBlocks(const std::vector<BlockCheck>& checks, const BlockCheck& a,
                    const BlockCheck& b) const {
    for (size_t i = 0; i < checks.size(); ++i) {
      checks[i].Expect(ExpectedSaChanges(SaBlocks()[i].guid, in));
    }
    a.ExpectUnchanged();
    b.ExpectUnchanged();
  }
  uint32_t Read32(const Guid& block, uint32_t offset) const {
    return m.Peek32(m.BlockAddress(block) + offset);
  }

  PolicyMachine m;
  SaInputs in;
};

}  // namespace pei::testing
