/*
 * Drives the model with absolute addresses and register values that differ from the defaults, so a
 * constructor that dropped its argument would fail.
 */
#include "sim/tpm.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(TpmModel, AnswersTheThreeRegistersAndAllOnesElsewhere) {
  TpmModel tpm(TpmRegisters{0xA1, 0x00004011, 0x30000000});
  EXPECT_EQ(tpm.MmioRead(0xFED40000, pei::Width::k8), 0xA1u);
  EXPECT_EQ(tpm.MmioRead(0xFED40014, pei::Width::k32), 0x30000000u);
  EXPECT_EQ(tpm.MmioRead(0xFED40030, pei::Width::k32), 0x00004011u);
  // Byte 1 of the little-endian 0x00004011 is 0x40, so a narrow read may start inside a register.
  EXPECT_EQ(tpm.MmioRead(0xFED40031, pei::Width::k8), 0x40u);
  EXPECT_EQ(tpm.MmioRead(0xFED40004, pei::Width::k32), 0xFFFFFFFFu);
  EXPECT_EQ(tpm.MmioRead(0xFED40FFE, pei::Width::k32), 0xFFFFFFFFu);  // runs past the block
}

TEST(TpmModel, WritesChangeNothing) {
  TpmModel tpm(TpmRegisters{0xA1, 0x00004011, 0x30000000});
  tpm.MmioWrite(0xFED40000, pei::Width::k8, 0x02);  // requestUse
  tpm.MmioWrite(0xFED40030, pei::Width::k32, 0);
  // Offset 0x04 has no register, so the value written must not show up in the read below.
  tpm.MmioWrite(0xFED40004, pei::Width::k32, 0x12345678);
  EXPECT_EQ(tpm.MmioRead(0xFED40000, pei::Width::k8), 0xA1u);
  EXPECT_EQ(tpm.MmioRead(0xFED40030, pei::Width::k32), 0x00004011u);
  EXPECT_EQ(tpm.MmioRead(0xFED40004, pei::Width::k32), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace sim
