/*
 * Checks the signature mask and the counts derived from it and from the PCH device ID, against a
 * scripted machine that supplies the register values.
 */
#include "module/policy/identification.h"

#include <gtest/gtest.h>

#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::StrictMachine;

struct CpuCase {
  uint32_t leaf1_eax;
  uint32_t signature;
  uint8_t entries;
};

class CpuIdentificationTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuIdentificationTest, SignatureDropsSteppingAndTypeAndSizesThePerPortEntries) {
  const CpuCase& c = GetParam();
  StrictMachine m;
  // Two reads are expected because GetCpuPolicyEntryCount fetches the signature again. The other
  // registers are all ones, so using one by mistake would change the result.
  m.ExpectCpuid(1, 0, CpuidRegs{c.leaf1_eax, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}).Times(2);
  EXPECT_EQ(GetCpuSignature(m), c.signature);
  EXPECT_EQ(GetCpuPolicyEntryCount(m), c.entries);
}

// For example, 0xF00836D1 loses its top digit, the 3 and the final 1, leaving 0x806D0.
INSTANTIATE_TEST_SUITE_P(
    Signatures, CpuIdentificationTest,
    ::testing::Values(CpuCase{0x000806D0, 0x806D0, 4}, CpuCase{0x000806D1, 0x806D0, 4},
                      CpuCase{0x000806DF, 0x806D0, 4},
                      CpuCase{0xF00836D1, 0x806D0, 4},  // type, reserved bits
                      CpuCase{0x000806C0, 0x806C0, 1}, CpuCase{0x000806C1, 0x806C0, 1},
                      CpuCase{0x000906D0, 0x906D0, 1}, CpuCase{0x001806D0, 0x1806D0, 1}));

TEST(PchSataPortCountTest, FollowsTheSeries) {
  const struct {
    uint16_t device_id;
    // 0 marks IDs that match neither known series.
    uint8_t ports;
  } cases[] = {{0x4385, 8}, {0xA082, 2}, {0x43A0, 0}, {0xFFFF, 0}};
  for (const auto& c : cases) {
    StrictMachine m;
    m.ExpectRead16(0xC00F8002, c.device_id);
    EXPECT_EQ(GetPchSataPortCount(m), c.ports) << std::hex << c.device_id;
  }
}

}  // namespace
}  // namespace pei
