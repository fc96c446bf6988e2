// Test support for the PCH block updates (tests only): a PolicyMachine holding every
// PCH block of `SiliconPolicy` and the two gate blocks of `PreMemoryPolicy`, with
// random background bytes and random setup variables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/pch_blocks.h"
#include "testing/pch_expected.h"
#include "testing/policy_machine.h"

namespace pei::testing {

inline std::vector<PolicyMachine::BlockSpec> PchSiliconBlocks() {
  using namespace pch;
  return {
      {kBlock6ED94C8CGuid, 0x30},
      {kBlock4B2DE99EGuid, 0x30},
      {kSataBlockGuid, 0x60},
      {kSataRootPortAssignmentBlockGuid, 0x40},
      {kBlock1B318AD1Guid, 0x30},
      {kBlockB3A61210Guid, 0x30},
      {kRootPortBlockGuid, 0x4F0},
      {kBlock7EB3CE7EGuid, 0x30},
      {kBlock8A838E0AGuid, 0x30},
      {kBlock0E9259B8Guid, 0x30},
      {kBlock68EE8BD4Guid, 0x50},
      {kBlock42C4D7F3Guid, 0x30},
      {kBlock2873D0F1Guid, 0x30},
      {kBlock09A2B815Guid, 0x230},
      {kControllerInterfaceBlockGuid, 0x180},
      {kBlock93826157Guid, 0x40},
      {kBlock4416506DGuid, 0x40},
      {kUsbBlockGuid, 0xA0},
      {kUsb2PortParameterBlockGuid, 0x60},
      {kAuxiliaryInterfaceBlockGuid, 0x130},
      {kBlockE53EBEF7Guid, 0x30},
      {kBlock60FBF3B8Guid, 0x30},
      {kBlock265CE069Guid, 0x30},
      {kBlockD61A6A07Guid, 0x30},
  };
}

// The series a test runs on: 'A', 'B', or 'N' for a PCH of neither series.
inline std::string SeriesName(const ::testing::TestParamInfo<char>& info) {
  return info.param == 'A' ? "SeriesA" : info.param == 'B' ? "SeriesB" : "NoSeries";
}

// Host copies that the test edits; Install() hands them to the platform and
// Buffers() to a sub-update called directly.
struct Bytes {
  std::vector<uint8_t> bytes;
  uint8_t& operator[](uint32_t i) { return bytes.at(i); }
  void Set16(uint32_t i, uint16_t v) {
    bytes.at(i) = static_cast<uint8_t>(v);
    bytes.at(i + 1) = static_cast<uint8_t>(v >> 8);
  }
  uint16_t Get16(uint32_t i) const { return bytes.at(i) | bytes.at(i + 1) << 8; }
};

class PchTest : public ::testing::Test {
 protected:
  PchTest() {
    m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, PchSiliconBlocks());
    m.InstallPolicy(kPreMemoryPolicyGuid, PolicyMachine::kPreMemoryTable,
                    {{pch::kGateBlockGuid, 0x30}, {pch::kValueListGateBlockGuid, 0x30}});
    setup.bytes.assign(kSetupSize, 0);
    sa.bytes.assign(kSaSetupSize, 0);
    RandomizeVariables();
  }

  void RandomizeVariables() {
    setup.bytes = m.RandomBytes(kSetupSize);
    sa.bytes = m.RandomBytes(kSaSetupSize);
    pch.bytes = m.RandomBytes(kPchSetupSize);
  }

  void Install() {
    m.SetVariable(u"Setup", setup.bytes);
    m.SetVariable(u"SaSetup", sa.bytes);
    m.SetVariable(u"PchSetup", pch.bytes);
  }

  template <uint32_t N>
  static VariableBuffer<N> Copy(const Bytes& b) {
    VariableBuffer<N> out{};
    for (uint32_t i = 0; i < N; ++i) out.bytes[i] = b.bytes.at(i);
    out.status = EFI_SUCCESS;
    return out;
  }
  PchSetupBuffer PchBuffer() const { return Copy<kPchSetupSize>(pch); }
  SetupBuffer SetupBuf() const { return Copy<kSetupSize>(setup); }
  SaSetupBuffer SaBuffer() const { return Copy<kSaSetupSize>(sa); }

  static PhysAddr Silicon() { return PhysAddr(PolicyMachine::kSiliconTable); }
  static PhysAddr PreMemory() { return PhysAddr(PolicyMachine::kPreMemoryTable); }

  uint32_t Block(const Guid& g) const { return m.BlockAddress(g); }

  // The inputs of the expectation builders of testing/pch_expected.h.
  PchInputs Inputs(char series) const {
    PchInputs in;
    in.series = series;
    in.setup = setup.bytes;
    in.sa = sa.bytes;
    in.pch = pch.bytes;
    in.pcd = m.pcd;
    return in;
  }

  PolicyMachine m;
  Bytes setup;
  Bytes sa;
  Bytes pch;
};

}  // namespace pei::testing
