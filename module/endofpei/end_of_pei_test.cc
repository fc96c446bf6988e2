/*
 * Runs both end-of-PEI handlers against a scripted machine, where each test lists the register,
 * port and service accesses it expects, in the order the code makes them, along with the answers.
 * The unlock tests vary which condition holds first. The platform tests share a fixture that holds
 * the machine, the PEI script and helpers for the recurring stretches: caching plan, window
 * inputs, boot-event code and CMOS traffic. Expectations must be queued in the handler's own order
 * before `Run` is called, so a step moved in the handler has to be moved here too. HOBs are added
 * before the run, and each search for one appears as a fetch of the HOB list.
 */
#include "module/endofpei/end_of_pei.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "module/hw/regs.h"
#include "module/policy/enable_mask_block.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::kAnyArg;
using testing::PeiScript;
using testing::StrictMachine;

// PCI configuration registers are reached through memory-mapped addresses, so the tests expect
// them as ordinary memory reads at the address computed here.
uint32_t Cfg(uint32_t device, uint32_t function, uint32_t reg) {
  return PciCfgMemAddress(PciAddress(0, device, function, reg)).value;
}

constexpr uint32_t kNotifyArgs[3] = {StrictMachine::kServicesPointer, 0x1000, 0x2000};

// --- First handler ----------------------------------------------------------------

struct UnlockCase {
  const char* name;
  uint64_t platform_info;    // MSR 0xCE
  uint64_t feature_control;  // MSR 0x3A
  uint64_t debug_interface;  // MSR 0xC80
  uint32_t me_status;        // 0:22.0 register 0x6C
  int reads;                 // conditions evaluated before one holds (4: none holds)
  bool unlocked;
};

class UnlockDetection : public ::testing::TestWithParam<UnlockCase> {};

// The reads are queued in the handler's evaluation order and cut off after `reads`, which pins
// down the early stop as well as the result. The handler returns success in both outcomes, so the
// PCD write is what tells them apart.
TEST_P(UnlockDetection, FirstHoldingConditionSetsThePcd) {
  const UnlockCase& c = GetParam();
  StrictMachine m;
  PeiScript pei{m};
  m.ExpectReadMsr(0xCE, c.platform_info);
  if (c.reads > 1) m.ExpectReadMsr(0x3A, c.feature_control);
  if (c.reads > 2) m.ExpectReadMsr(0xC80, c.debug_interface);
  if (c.reads > 3) m.ExpectRead32(Cfg(22, 0, 0x6C), c.me_status);
  if (c.unlocked) pei.PcdSet(PcdSlot::kSetBool, kPcdUnlockedPlatform, 1);
  EXPECT_EQ(EndOfPeiSecurityStateHandler(m, kNotifyArgs, 3), StatusWord(EFI_SUCCESS));
}

// Several values are the complement of the tested bit: 0xFFFFFFFE has every low bit set except bit
// 0, and 0xBFFFFFFF every bit except bit 30. A test of the wrong bit would therefore change the
// result. The last case stands for a missing PCI function, whose all-ones value has bit 30 set.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnlockDetection,
    ::testing::Values(UnlockCase{"PlatformInfoBit27", 1ull << 27, 1, 0, 0x40000000, 1, true},
                      UnlockCase{"FeatureControlUnlocked", 0, 0xFFFFFFFE, 0, 0x40000000, 2, true},
                      UnlockCase{"DebugInterfaceEnabled", 0, 1, 1, 0x40000000, 3, true},
                      UnlockCase{"MeStatusBit30Clear", ~(1ull << 27), 1, 0xFFFFFFFE, 0xBFFFFFFF, 4,
                                 true},
                      UnlockCase{"AllLocked", 0, 1, 0, 0x40000000, 4, false},
                      UnlockCase{"AbsentMeDoesNotCount", 0, 1, 0, 0xFFFFFFFF, 4, false}),
    [](const ::testing::TestParamInfo<UnlockCase>& info) { return info.param.name; });

// --- Second handler -----------------------------------------------------------------

constexpr uint32_t kCmosBytes = kCmosChecksumLast - kCmosChecksumFirst + 1;  // 78
using CmosImage = std::array<uint8_t, kCmosBytes>;                           // indexes 0x10..0x5D

// Holds what the second handler's tests share. A full run fetches the HOB list three times: for
// the reset request, the platform information and the boot event, whether or not the HOB exists.
class EndOfPeiPlatform : public ::testing::Test {
 protected:
  StrictMachine m;
  PeiScript pei{m};

  // The caching plan's place in the order shows as one WBINVD.
  static EfiStatus MarkCachingPlan(Machine& machine) {
    // The flush has no other source in the handler's own steps, so it marks the point at which the
    // plan was called.
    machine.Wbinvd();
    return EFI_SUCCESS;
  }
  void ExpectCachingPlan() { m.ExpectWbinvd(); }
  EfiStatus Run() { return RunEndOfPeiPlatformWork(m, MarkCachingPlan); }

  void AddPlatformInfo(uint8_t flags) { pei.AddGuidHob(kPlatformInfoHobGuid, {flags, 0, 0, 0}); }
  // The default length 0x1C is the shortest that holds the 32-bit value at 0x18. With 0x1B the
  // loop stores only three of its bytes, and the handler must ignore the HOB.
  void AddBootEvent(uint32_t value, uint32_t data_length = 0x1C) {
    std::vector<uint8_t> data(data_length, 0);
    for (int i = 0; i < 4 && 0x18u + i < data_length; ++i)
      data[0x18 + i] = uint8_t(value >> (8 * i));
    pei.AddGuidHob(kBootEventHobGuid, data);
  }

  // Windows step with the variable service present: top of low memory, PCD 0x183
  // and SaSetup; the PCD writes are queued by the test.
  void ExpectWindowInputs(uint32_t tolum_register, uint32_t limit_pcd) {
    m.ExpectRead32(Cfg(0, 0, 0xBC), tolum_register);
    pei.PcdGet(PcdSlot::kGet32, kPcdLowMmioLimit, limit_pcd);
  }
  void ExpectSaSetup(EfiStatus status, std::vector<uint8_t> bytes = {}) {
    pei.GetVariable(u"SaSetup", status, bytes);
  }
  // Boot-event code PCD 3: no device check.
  void ExpectPlainBootEventCode(uint8_t code = 3) {
    pei.PcdGet(PcdSlot::kGet8, kPcdBootEventCode, code);
  }
  void ExpectCmosWrite(uint8_t index, uint8_t value) {
    m.ExpectIoWrite8(0x72, index);
    m.ExpectIoWrite8(0x73, value);
  }
  // Code at 0x4F, the 78 checksum reads (the device answers `image`) and the sum.
  void ExpectCmos(uint8_t code, const CmosImage& image, uint8_t high, uint8_t low) {
    ExpectCmosWrite(0x4F, code);
    // The checksum bytes are scripted answers, not a memory of earlier writes. The image must
    // therefore contain the code at 0x4F itself if it is to match the write queued above.
    for (uint32_t i = 0; i < kCmosBytes; ++i) {
      m.ExpectIoWrite8(0x72, static_cast<uint8_t>(kCmosChecksumFirst + i));
      m.ExpectIoRead8(0x73, image[i]);
    }
    ExpectCmosWrite(0x5E, high);
    ExpectCmosWrite(0x5F, low);
  }
  static CmosImage ImageWithCode(uint8_t code) {
    CmosImage image{};
    // Index 0x4F is position 0x4F - 0x10 = 63 of the image. All other bytes are zero, so the
    // checksum equals the code: high byte 0, low byte the code.
    image[0x4F - kCmosChecksumFirst] = code;
    return image;
  }
  // Everything after the reset step when no HOB is present and the variable service
  // is missing: NOT_READY, windows skipped, code 3.
  void ExpectRestWithoutVariableService() {
    ExpectCachingPlan();
    pei.GetHobList();  // platform information
    // This one lookup belongs to the window step. The readiness check makes none, because without
    // the platform-information HOB it has already returned EFI_NOT_READY.
    pei.LocateFails(kReadOnlyVariable2PpiGuid);
    ExpectPlainBootEventCode(3);
    pei.GetHobList();  // boot event
    ExpectCmos(3, ImageWithCode(3), 0x00, 0x03);
  }
};

// One reset-request HOB and the call it should lead to; `data_size` is the size passed to the
// reset service, 0 where no data goes along.
struct ResetCase {
  const char* name;
  uint32_t type;
  uint32_t data_length;
  bool resets;
  uint32_t data_size;
};

class ResetRequest : public EndOfPeiPlatform, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetRequest, TypeAndDataLengthDecideTheCall) {
  const ResetCase& c = GetParam();
  std::vector<uint8_t> data(c.data_length);
  // Each byte gets a value that depends on its position, and the type then overwrites the first
  // four in little-endian order. The reset data thus starts with 0xC4 at offset 4, so a wrong
  // offset would show in the comparison below.
  for (uint32_t i = 0; i < c.data_length; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  for (uint32_t i = 0; i < 4 && i < c.data_length; ++i)
    data[i] = static_cast<uint8_t>(c.type >> (8 * i));
  const uint32_t hob = pei.AddGuidHob(kResetRequestHobGuid, data);
  pei.GetHobList();
  if (c.resets) {
    // The data pointer must lie past the HOB header and the 4-byte type, and be null when no data
    // is passed.
    const uint32_t data_arg = c.data_size ? hob + kGuidHobHeaderSize + 4 : 0;
    m.ExpectService(PeiServiceSlot::kResetSystem2,
                    {c.type, StatusWord(EFI_SUCCESS), c.data_size, data_arg}, 0,
                    [&c](StrictMachine& fake, const std::vector<uint32_t>& a) {
                      // The bytes are compared during the call, through the address the handler
                      // passed, so the pointer is checked as well as the size.
                      for (uint32_t i = 0; i < c.data_size; ++i)
                        ASSERT_EQ(fake.Peek8(a[3] + i), 0xC4 + i) << "reset data byte " << i;
                    });
  }
  // The platform did not reset: the handler goes on.
  ExpectRestWithoutVariableService();
  EXPECT_EQ(Run(), EFI_NOT_READY);
}

// The pair 40 and 39 brackets the length a platform-specific reset needs. The shutdown case shows
// that a HOB holding only its 4-byte type is enough for the types without data, and the 3-byte
// case that anything shorter is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetRequest,
    ::testing::Values(ResetCase{"Cold", 0, 40, true, 0}, ResetCase{"Warm", 1, 40, true, 0},
                      ResetCase{"ShutdownWithTypeOnly", 2, 4, true, 0},
                      ResetCase{"PlatformSpecificPasses36Bytes", 3, 40, true, 36},
                      ResetCase{"PlatformSpecificShortHobSkipped", 3, 39, false, 0},
                      ResetCase{"NoRequest", 0xFF, 40, false, 0},
                      ResetCase{"UnknownType", 4, 40, false, 0},
                      ResetCase{"HobWithoutType", 0, 3, false, 0}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return info.param.name; });

TEST_F(EndOfPeiPlatform, ReadyPlatformWithLowWindowAndHighWindow) {
  AddPlatformInfo(0x03);
  pei.GetHobList();  // reset request: none
  ExpectCachingPlan();
  pei.GetHobList();  // platform information
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  pei.GetVariable(u"Setup", EFI_SUCCESS);
  // The window step looks up the variable service for itself, so a ready platform shows two
  // lookups.
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  pei.PcdSet(PcdSlot::kSet8, kPcdPlatformInfoMode, 2);
  // The register's low 20 bits are masked off, giving 0x80000000. The limit PCD of 0 selects the
  // default end 0xC0000000, published below as 0xBFFFFFFF.
  ExpectWindowInputs(0x800FFFFF, 0);
  pei.PcdSet(PcdSlot::kSet32, kPcdLowMmioBase, 0x80000000);
  pei.PcdSet(PcdSlot::kSet32, kPcdLowMmioLimit, 0xBFFFFFFF);
  // 0x89 bytes reach exactly to offset 0x88, the higher of the two bytes the handler examines.
  std::vector<uint8_t> sa(0x89, 0);
  sa[0x88] = 1;
  ExpectSaSetup(EFI_SUCCESS, sa);
  pei.PcdSet(PcdSlot::kSet64, kPcdHighMmioBase, 0x4000000000ull);
  pei.PcdSet(PcdSlot::kSet64, kPcdHighMmioLimit, 0x7FFFFFFFFFull);
  ExpectPlainBootEventCode(3);
  pei.GetHobList();
  ExpectCmos(3, ImageWithCode(3), 0x00, 0x03);
  EXPECT_EQ(Run(), EFI_SUCCESS);
}

// Equal values mean an empty low window, so no 32-bit PCD write is queued. The aperture byte
// alone, with offset 0x88 left at 0, must still select the high window. The flags lack the mode
// bit, so no mode PCD write is expected either.
TEST_F(EndOfPeiPlatform, LimitEqualToTopOfLowMemoryWritesNeitherAndApertureSelectsHighWindow) {
  AddPlatformInfo(0x01);
  pei.GetHobList();
  ExpectCachingPlan();
  pei.GetHobList();
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  pei.GetVariable(u"Setup", EFI_NOT_FOUND);  // readiness reports the read's status
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  ExpectWindowInputs(0x70000000, 0x70000000);
  std::vector<uint8_t> sa(0x89, 0);
  sa[0x3C] = 0x0F;
  ExpectSaSetup(EFI_SUCCESS, sa);
  pei.PcdSet(PcdSlot::kSet64, kPcdHighMmioBase, 0x4000000000ull);
  pei.PcdSet(PcdSlot::kSet64, kPcdHighMmioLimit, 0x7FFFFFFFFFull);
  ExpectPlainBootEventCode(3);
  pei.GetHobList();
  ExpectCmos(3, ImageWithCode(3), 0x00, 0x03);
  EXPECT_EQ(Run(), EFI_NOT_FOUND);
}

// Readiness only decides the return value: with the ready bit clear the windows are still
// published. The nonzero limit 0xE0000000 is used in place of the default and stored as
// 0xDFFFFFFF. Since SaSetup cannot be read, no 64-bit PCD write follows.
TEST_F(EndOfPeiPlatform, NotReadyStillPublishesWindowsAndFailedSaSetupLeavesHighWindow) {
  AddPlatformInfo(0x02);  // mode bit without the ready bit
  pei.GetHobList();
  ExpectCachingPlan();
  pei.GetHobList();
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  pei.PcdSet(PcdSlot::kSet8, kPcdPlatformInfoMode, 2);
  ExpectWindowInputs(0x60000000, 0xE0000000);
  pei.PcdSet(PcdSlot::kSet32, kPcdLowMmioBase, 0x60000000);
  pei.PcdSet(PcdSlot::kSet32, kPcdLowMmioLimit, 0xDFFFFFFF);
  ExpectSaSetup(EFI_NOT_FOUND);
  ExpectPlainBootEventCode(3);
  pei.GetHobList();
  ExpectCmos(3, ImageWithCode(3), 0x00, 0x03);
  EXPECT_EQ(Run(), EFI_NOT_READY);
}

// The HOB holds no flags byte: the bytes after its header belong to the next HOB (here
// the end of the list, whose type 0xFFFF would read as both flags set).
TEST_F(EndOfPeiPlatform, PlatformInfoHobWithoutDataCountsAsMissing) {
  pei.AddGuidHob(kPlatformInfoHobGuid, {});
  pei.GetHobList();
  ExpectCachingPlan();
  pei.GetHobList();
  // One lookup and no mode PCD write show that neither flag was taken from the bytes after the
  // header.
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  ExpectWindowInputs(0x70000000, 0x70000000);
  ExpectSaSetup(EFI_NOT_FOUND);
  ExpectPlainBootEventCode(3);
  pei.GetHobList();
  ExpectCmos(3, ImageWithCode(3), 0x00, 0x03);
  EXPECT_EQ(Run(), EFI_NOT_READY);
}

TEST_F(EndOfPeiPlatform, NeitherSaSetupByteLeavesHighWindowUnwritten) {
  pei.GetHobList();
  ExpectCachingPlan();
  pei.GetHobList();
  pei.Locate(kReadOnlyVariable2PpiGuid, PeiScript::kVariablePpi);
  ExpectWindowInputs(0x70000000, 0x70000000);
  std::vector<uint8_t> sa(0x89, 0);
  // Both bytes are nonzero but just off the values that count, 1 and 0x0F, so a test for nonzero
  // instead of equality would fail here.
  sa[0x88] = 2;
  sa[0x3C] = 0x0E;
  ExpectSaSetup(EFI_SUCCESS, sa);
  ExpectPlainBootEventCode(3);
  pei.GetHobList();
  ExpectCmos(3, ImageWithCode(3), 0x00, 0x03);
  EXPECT_EQ(Run(), EFI_NOT_READY);
}

// Inputs of the boot-event decision and the code that must reach CMOS. The device fields matter
// only when `pcd` is 1, and `hob_length` only when a HOB is added.
struct BootEventCase {
  const char* name;
  uint8_t pcd;
  bool device_present;
  uint16_t status_register;  // 0:20.0 register 0x74
  int hob_value;             // -1: no HOB
  uint32_t hob_length;
  uint8_t code;
};

class BootEventCode : public EndOfPeiPlatform,
                      public ::testing::WithParamInterface<BootEventCase> {};

TEST_P(BootEventCode, DeviceBitAndHobDecideTheCode) {
  const BootEventCase& c = GetParam();
  if (c.hob_value >= 0) AddBootEvent(static_cast<uint32_t>(c.hob_value), c.hob_length);
  pei.GetHobList();
  ExpectCachingPlan();
  pei.GetHobList();
  pei.LocateFails(kReadOnlyVariable2PpiGuid);
  pei.PcdGet(PcdSlot::kGet8, kPcdBootEventCode, c.pcd);
  // The device is read only for code 1, and its status register only if the first read is not all
  // ones; a changed guard in the handler would alter this access sequence.
  if (c.pcd == 1) {
    m.ExpectRead32(Cfg(20, 0, 0), c.device_present ? 0xA0ED8086 : 0xFFFFFFFF);
    if (c.device_present) m.ExpectRead16(Cfg(20, 0, 0x74), c.status_register);
  }
  pei.GetHobList();
  ExpectCmos(c.code, ImageWithCode(c.code), 0x00, c.code);
  EXPECT_EQ(Run(), EFI_NOT_READY);
}

// The status values 0x8000 and 0x7FFF differ in every bit, so only bit 15 can give the 7. Where
// the device bit and a matching HOB meet, the HOB wins with 5; a HOB with another value leaves the
// 7 in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootEventCode,
    ::testing::Values(BootEventCase{"DeviceAbsentKeepsOne", 1, false, 0, -1, 0, 1},
                      BootEventCase{"DeviceBitSetGivesSeven", 1, true, 0x8000, -1, 0, 7},
                      BootEventCase{"DeviceBitClearKeepsOne", 1, true, 0x7FFF, -1, 0, 1},
                      BootEventCase{"OtherCodeIgnoresDevice", 3, true, 0x8000, -1, 0, 3},
                      BootEventCase{"HobForcesFiveOverOtherCode", 3, false, 0, 0x8100, 0x1C, 5},
                      BootEventCase{"HobOverridesDeviceBit", 1, true, 0x8000, 0x8100, 0x1C, 5},
                      BootEventCase{"HobValueOneForcesFive", 0, false, 0, 1, 0x20, 5},
                      BootEventCase{"OtherHobValueLeavesCode", 1, true, 0x8000, 2, 0x1C, 7},
                      BootEventCase{"HobTooShortForItsWordIsIgnored", 3, false, 0, 0x8100, 0x1B,
                                    3}),
    [](const ::testing::TestParamInfo<BootEventCase>& info) { return info.param.name; });

TEST_F(EndOfPeiPlatform, ChecksumCoversTheNewCodeAndWritesHighThenLow) {
  pei.GetHobList();
  ExpectCachingPlan();
  pei.GetHobList();
  pei.LocateFails(kReadOnlyVariable2PpiGuid);
  ExpectPlainBootEventCode(5);
  pei.GetHobList();
  CmosImage image;
  // Large bytes push the sum beyond 8 bits, so the high and low halves differ and a swapped or
  // truncated write would show, unlike in the other tests, where the high byte is 0.
  for (uint32_t i = 0; i < kCmosBytes; ++i) image[i] = 0xFF;
  image[0x4F - kCmosChecksumFirst] = 5;
  // 77 bytes of 0xFF and the code: 77 * 255 + 5 = 0x4CB8.
  ExpectCmos(5, image, 0x4C, 0xB8);
  EXPECT_EQ(Run(), EFI_NOT_READY);
}

}  // namespace
}  // namespace pei
