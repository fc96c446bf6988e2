/*
 * Checks the TPM decision logic and the start-up step against scripted register and PCD accesses.
 * The parameterised cases cover the register decoder alone, and the fixture tests cover when the
 * step consults or writes each PCD. Expectations are listed in the order in which the code makes
 * its accesses.
 */
#include "module/tpm/tpm_detect.h"

#include <gtest/gtest.h>

#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::PeiScript;
using testing::StrictMachine;

struct DetectionCase {
  const char* name;
  uint32_t interface_id;
  uint32_t capability;
  uint8_t expected;
};

class TpmDecisionTable : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(TpmDecisionTable, ReadsIdThenCapabilityAndDecides) {
  const DetectionCase& c = GetParam();
  StrictMachine m;
  // Any value other than 0xFF lets detection go on; the bits of the access register are not
  // decoded.
  m.ExpectRead8(kTpmAccess0, 0xA1);
  m.ExpectRead32(kTpmInterfaceId0, c.interface_id);
  m.ExpectRead32(kTpmInterfaceCapability0, c.capability);
  EXPECT_EQ(DetectTpmInterfaceType(m), c.expected);
}

// In 0x6211 both capability bits are set, yet type 1 and version 1 pick CRB before FIFO is
// considered. In 0xB0FFFFFF bit 31 is masked off, so bits 28 to 30 still give version 3. An
// all-ones id has type 15 and matches neither interface.
INSTANTIATE_TEST_SUITE_P(
    Cases, TpmDecisionTable,
    ::testing::Values(
        DetectionCase{"Crb", 0x00004011, 0, kTpmInterfaceCrb},
        DetectionCase{"CrbIgnoresCapability", 0x00006211, 0x30000000, kTpmInterfaceCrb},
        DetectionCase{"CrbTypeAndVersionWithoutCrbBit", 0x00002011, 0x30000000, kTpmInterfaceTis},
        DetectionCase{"CrbBitWithVersion0", 0x00004001, 0, kTpmInterfaceTis},
        DetectionCase{"Fifo", 0x00002000, 0x30000000, kTpmInterfaceFifo},
        DetectionCase{"FifoOtherCapabilityBitsIgnored", 0x00002000, 0xB0FFFFFF, kTpmInterfaceFifo},
        DetectionCase{"FifoCapabilityVersion2", 0x00002000, 0x20000000, kTpmInterfaceTis},
        DetectionCase{"FifoWithoutFifoBit", 0x00000000, 0x30000000, kTpmInterfaceTis},
        DetectionCase{"FifoBitWithType1", 0x00002001, 0x30000000, kTpmInterfaceTis},
        DetectionCase{"LegacyTis", 0xFFFFFFFF, 0x00000000, kTpmInterfaceTis}),
    [](const ::testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

TEST(TpmDetection, AccessRegisterAllOnesMeansNoTpmAndNothingElseIsRead) {
  StrictMachine m;
  m.ExpectRead8(kTpmAccess0, 0xFF);
  EXPECT_EQ(DetectTpmInterfaceType(m), kTpmInterfaceNone);
}

class TpmStartupStep : public ::testing::Test {
 protected:
  StrictMachine m;
  // Built from `m`, so it must stay declared after it.
  PeiScript pei{m};
  void GetType(uint8_t v) { pei.PcdExGet8(kTpmTokenSpaceGuid, kPcdActiveTpmInterfaceType, v); }
  void SetType(uint8_t v) { pei.PcdExSet8(kTpmTokenSpaceGuid, kPcdActiveTpmInterfaceType, v); }
  void GetBypass(uint8_t v) { pei.PcdExGet8(kTpmTokenSpaceGuid, kPcdCrbIdleBypass, v); }
  void SetBypass(uint8_t v) { pei.PcdExSet8(kTpmTokenSpaceGuid, kPcdCrbIdleBypass, v); }
};

TEST_F(TpmStartupStep, PresetInterfaceReadsNoRegisterAndLeavesBypassAlone) {
  // The type is fetched twice even when preset: once for the unset test and once for the CRB test.
  GetType(kTpmInterfaceTis);
  GetType(kTpmInterfaceTis);
  EXPECT_EQ(DetectTpmInterface(m), EFI_SUCCESS);
}

TEST_F(TpmStartupStep, PresetCrbWithUnsetBypassReadsInterfaceIdOnceForBit9) {
  GetType(kTpmInterfaceCrb);
  GetType(kTpmInterfaceCrb);
  GetBypass(kTpmPcdUnset);
  // 0x4211 has bit 9 set, hence the bypass value 1 below.
  m.ExpectRead32(kTpmInterfaceId0, 0x00004211);
  SetBypass(1);
  EXPECT_EQ(DetectTpmInterface(m), EFI_SUCCESS);
}

TEST_F(TpmStartupStep, PresetCrbWithBypassSetReadsNothing) {
  GetType(kTpmInterfaceCrb);
  GetType(kTpmInterfaceCrb);
  // Zero counts as a recorded answer, since only 0xFF means unset.
  GetBypass(0);
  EXPECT_EQ(DetectTpmInterface(m), EFI_SUCCESS);
}

TEST_F(TpmStartupStep, NoTpmRecordsThreeAndLeavesBypassUnset) {
  GetType(kTpmPcdUnset);
  m.ExpectRead8(kTpmAccess0, 0xFF);
  SetType(kTpmInterfaceNone);
  // The read-back yields 3, so the CRB branch is not entered.
  GetType(kTpmInterfaceNone);
  EXPECT_EQ(DetectTpmInterface(m), EFI_SUCCESS);
}

TEST_F(TpmStartupStep, DetectedCrbRecordsTypeThenBypassBitClear) {
  GetType(kTpmPcdUnset);
  m.ExpectRead8(kTpmAccess0, 0x81);
  m.ExpectRead32(kTpmInterfaceId0, 0x00004011);
  m.ExpectRead32(kTpmInterfaceCapability0, 0);
  SetType(kTpmInterfaceCrb);
  GetType(kTpmInterfaceCrb);
  GetBypass(kTpmPcdUnset);
  // The id is read again because the decoder returns only the interface type, not the register
  // value.
  m.ExpectRead32(kTpmInterfaceId0, 0x00004011);
  SetBypass(0);
  EXPECT_EQ(DetectTpmInterface(m), EFI_SUCCESS);
}

TEST_F(TpmStartupStep, DetectedFifoDoesNotTouchBypass) {
  GetType(kTpmPcdUnset);
  m.ExpectRead8(kTpmAccess0, 0x81);
  m.ExpectRead32(kTpmInterfaceId0, 0x00002000);
  m.ExpectRead32(kTpmInterfaceCapability0, 0x30000000);
  SetType(kTpmInterfaceFifo);
  GetType(kTpmInterfaceFifo);
  EXPECT_EQ(DetectTpmInterface(m), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei
