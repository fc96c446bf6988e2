/*
 * Does the last platform work of the PEI phase in two independent handlers. The first sets a PCD
 * if one of four hardware conditions shows an unlocked platform. The second passes through a fixed
 * series of steps that take their input from HOBs, PCDs, setup variables and PCI registers, and
 * leave their results in PCDs and CMOS. The platform-information HOB is read once, and its flags
 * serve both the readiness check and the address windows. A step that lacks its input is skipped
 * without stopping the later ones.
 */
#include "module/endofpei/end_of_pei.h"

#include "module/caching/caching_plan.h"
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/enable_mask_block.h"

namespace pei {
namespace {

// --- First handler: unlock conditions ---------------------------------------------

constexpr MsrIndex kMsrPlatformInfo{0xCE};
constexpr MsrIndex kMsrFeatureControl{0x3A};
constexpr MsrIndex kMsrDebugInterface{0xC80};
constexpr PciCfgAddress kMeInterfaceStatus = PciAddress(0, 22, 0, 0x6C);

// One condition is enough, and evaluation stops at the first that holds, so later registers are
// then not read. An absent PCI function reads as all ones, which leaves bit 30 set and does not
// count as unlocked.
bool PlatformUnlocked(Machine& m) {
  return ((m.ReadMsr(kMsrPlatformInfo) >> 27) & 1) != 0 ||  // platform unlocked
         (m.ReadMsr(kMsrFeatureControl) & 1) == 0 ||        // feature control not locked
         (m.ReadMsr(kMsrDebugInterface) & 1) != 0 ||        // debug interface enabled
         ((PciCfgRead32(m, kMeInterfaceStatus) >> 30) & 1) == 0;
}

// --- Second handler -------------------------------------------------------------------

void HonourResetRequest(Machine& m) {
  const PhysAddr hob = FindFirstGuidHob(m, kResetRequestHobGuid);
  if (hob.IsNull()) return;
  const uint32_t length = GuidHobDataLength(m, hob);
  if (length < 4) return;
  const PhysAddr data = GuidHobData(hob);
  const uint32_t type = m.Read32(data);
  // Types 0 to 2 are passed on without data. Type 3 needs 4 + 36 = 40 bytes in the HOB, so 39
  // bytes cause no reset; larger types are ignored. If the reset call returns, the handler carries
  // on.
  if (type < kResetTypePlatformSpecific) {
    PeiResetSystem2(m, type, EFI_SUCCESS, 0, kNullAddr);
  } else if (type == kResetTypePlatformSpecific && length >= kResetDataOffset + kResetDataSize) {
    PeiResetSystem2(m, type, EFI_SUCCESS, kResetDataSize, data + kResetDataOffset);
  }
}

struct PlatformInfo {
  bool present = false;  // the HOB exists and holds its flags byte
  uint8_t flags = 0;
};

PlatformInfo FindPlatformInfo(Machine& m) {
  PlatformInfo info;
  const PhysAddr hob = FindFirstGuidHob(m, kPlatformInfoHobGuid);
  // The length is checked before the read because a HOB without data is followed directly by the
  // next HOB, whose bytes would pass for flags.
  if (hob.IsNull() || GuidHobDataLength(m, hob) < 1) return info;
  info.present = true;
  info.flags = m.Read8(GuidHobData(hob));
  return info;
}

// The first failing check decides the status: a missing HOB or a clear ready bit gives
// EFI_NOT_READY before the variable service is looked up. Of the Setup variable, only the status
// of reading it matters here.
EfiStatus CheckReadiness(Machine& m, const PlatformInfo& info) {
  if (!info.present || (info.flags & kPlatformInfoReady) == 0) return EFI_NOT_READY;
  PhysAddr service;
  const EfiStatus located = PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &service);
  if (located != EFI_SUCCESS) return located;
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  return setup.status;
}

constexpr PciCfgAddress kTopOfLowUsableMemory = PciAddress(0, 0, 0, 0xBC);
constexpr uint32_t kTopOfLowUsableMemoryMask = 0xFFF00000u;
constexpr uint32_t kSaSetupAboveFourGig = 0x88;  // 1: high window
constexpr uint32_t kSaSetupApertureSize = 0x3C;  // 0x0F: high window

void PublishAddressWindows(Machine& m, const PlatformInfo& info) {
  PhysAddr service;
  // Without the variable service nothing is published, not even the low window, which needs no
  // variable.
  if (PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &service) != EFI_SUCCESS) return;
  if (info.present && (info.flags & kPlatformInfoModeSelect) != 0) {
    // The windows are published best effort: a PCD that cannot be set keeps its value.
    IgnoreStatus(PcdSet8(m, kPcdPlatformInfoMode, 2));
  }
  const uint32_t tolum = PciCfgRead32(m, kTopOfLowUsableMemory) & kTopOfLowUsableMemoryMask;
  uint32_t end = PcdGet32(m, kPcdLowMmioLimit);
  if (end == 0) end = kDefaultLowMmioEnd;
  // `end` is exclusive while the PCD holds the last address: a stored limit of 0 becomes
  // 0xC0000000 and is published as 0xBFFFFFFF. When `end` equals the top of low memory, both PCDs
  // keep their values.
  if (end != tolum) {
    IgnoreStatus(PcdSet32(m, kPcdLowMmioBase, tolum));
    IgnoreStatus(PcdSet32(m, kPcdLowMmioLimit, end - 1));
  }
  VariableBuffer<kSaSetupSize> sa_setup;
  ReadInto(m, SetupVariable::kSaSetup, sa_setup);
  if (!sa_setup.Ok()) return;
  if (sa_setup.U8(kSaSetupAboveFourGig) == 1 || sa_setup.U8(kSaSetupApertureSize) == 0x0F) {
    IgnoreStatus(PcdSet64(m, kPcdHighMmioBase, kHighMmioBase));
    IgnoreStatus(PcdSet64(m, kPcdHighMmioLimit, kHighMmioLimit));
  }
}

constexpr PciCfgAddress kBootEventDevice = PciAddress(0, 20, 0, 0);
constexpr PciCfgAddress kBootEventStatus = PciAddress(0, 20, 0, 0x74);

uint8_t BootEventCode(Machine& m) {
  uint8_t code = PcdGet8(m, kPcdBootEventCode);
  // A first register of all ones means that the device is absent, so its status is read only after
  // that check. Codes other than 1 skip the device altogether.
  if (code == 1 && PciCfgRead32(m, kBootEventDevice) != 0xFFFFFFFFu &&
      (PciCfgRead16(m, kBootEventStatus) & 0x8000) != 0) {
    code = 7;
  }
  const PhysAddr hob = FindFirstGuidHob(m, kBootEventHobGuid);
  // The 32-bit value ends at 0x18 + 4 = 28 bytes. This step comes last, so code 5 replaces even
  // the 7 set above.
  if (!hob.IsNull() && GuidHobDataLength(m, hob) >= kBootEventHobValueOffset + 4) {
    const uint32_t value = m.Read32(GuidHobData(hob) + kBootEventHobValueOffset);
    if (value == 0x8100 || value == 1) code = 5;
  }
  return code;
}

}  // namespace

uint8_t CmosRead(Machine& m, uint8_t index) {
  m.IoWrite8(kCmosIndexPort, index);
  return m.IoRead8(kCmosDataPort);
}

void CmosWrite(Machine& m, uint8_t index, uint8_t value) {
  m.IoWrite8(kCmosIndexPort, index);
  m.IoWrite8(kCmosDataPort, value);
}

// The range stops short of the two bytes that store the checksum, so the sum does not cover
// itself. The largest sum, 78 * 255 = 19890, fits in 16 bits.
uint16_t CmosChecksum(Machine& m) {
  uint16_t sum = 0;
  for (uint32_t i = kCmosChecksumFirst; i <= kCmosChecksumLast; ++i) {
    sum = static_cast<uint16_t>(sum + CmosRead(m, static_cast<uint8_t>(i)));
  }
  return sum;
}

uint64_t EndOfPeiSecurityStateHandler(Machine& m, const uint32_t*, uint32_t) {
  // The handler reports success whether or not the PCD could be set.
  if (PlatformUnlocked(m)) IgnoreStatus(PcdSetBool(m, kPcdUnlockedPlatform, true));
  return StatusWord(EFI_SUCCESS);
}

EfiStatus RunEndOfPeiPlatformWork(Machine& m, CachingPlanStep caching_plan) {
  HonourResetRequest(m);
  // The plan's status is not the handler's: only readiness is reported.
  if (caching_plan != nullptr) IgnoreStatus(caching_plan(m));

  const PlatformInfo info = FindPlatformInfo(m);
  const EfiStatus readiness = CheckReadiness(m, info);
  PublishAddressWindows(m, info);

  // The code's index 0x4F lies within the summed range, so it must be written before the checksum
  // is taken; otherwise the stored sum would cover the old code.
  CmosWrite(m, kCmosBootEventCode, BootEventCode(m));
  const uint16_t checksum = CmosChecksum(m);
  CmosWrite(m, kCmosChecksumHigh, static_cast<uint8_t>(checksum >> 8));
  CmosWrite(m, kCmosChecksumLow, static_cast<uint8_t>(checksum));
  return readiness;
}

uint64_t EndOfPeiPlatformHandler(Machine& m, const uint32_t*, uint32_t) {
  return StatusWord(RunEndOfPeiPlatformWork(m, RunCachingPlan));
}

}  // namespace pei
