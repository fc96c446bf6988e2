#include "module/policy/trace_hub_memory.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

constexpr PciCfgAddress Register(PciCfgAddress device, uint32_t reg) {
  return PciCfgAddress{device.value | reg};
}

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The in-use flag word of a visible trace hub, read through its BAR; kAllOnes when
// there is no window to read.
uint32_t ReadThroughBar(Machine& m, PciCfgAddress device, uint32_t fixed_window) {
  const PciCfgAddress command = Register(device, kTraceHubCommandRegister);
  const PciCfgAddress bar_low = Register(device, kTraceHubBarLow);
  const uint8_t saved_command = PciCfgRead8(m, command);
  const uint32_t bar = PciCfgRead32(m, bar_low) & kTraceHubBarMask;
  uint8_t current_command = saved_command;
  if (bar == 0) {
    PciCfgWrite8(m, command, 0);
    PciCfgWrite32(m, Register(device, kTraceHubBarHigh), 0);
    PciCfgWrite32(m, bar_low, fixed_window);
    current_command = 0;
  }
  // Decoding is tested as the register now stands: after the write of 0 above it is
  // off, whatever the saved byte says.
  if ((current_command & kTraceHubMemoryDecode) == 0) {
    PciCfgOr8(m, command, kTraceHubMemoryDecode);
  }
  const uint32_t window = PciCfgRead32(m, bar_low) & kTraceHubBarMask;
  // A BAR that takes no address leaves no window: reading 0xE0 would read low memory.
  const uint32_t value =
      window != 0 ? m.Read32(PhysAddr(window + kTraceHubInUseRegister)) : kAllOnes;
  PciCfgWrite8(m, command, saved_command);
  PciCfgWrite32(m, bar_low, bar);
  return value;
}

uint32_t RegionPair(uint8_t region1, uint8_t region2) {
  return TraceHubRegionSizes[region1] + TraceHubRegionSizes[region2];
}

}  // namespace

bool IsTraceHubInUse(Machine& m, TraceHub which) {
  if (PciCfgRead32(m, kTraceHubGateDevice) != kAllOnes &&
      (PciCfgRead32(m, Register(kTraceHubGateDevice, kTraceHubGateRegister)) & kTraceHubGateBit) !=
          0) {
    return false;
  }
  const bool cpu = which == TraceHub::kCpu;
  const PciCfgAddress device = cpu ? kCpuTraceHubDevice : kPchTraceHubDevice;
  const uint32_t fixed_window = cpu ? kCpuTraceHubFixedWindow : kPchTraceHubFixedWindow;

  uint32_t value;
  if (PciCfgRead16(m, device) == 0xFFFF) {
    if (m.Read32(PhysAddr(fixed_window)) == kAllOnes) return false;
    value = m.Read32(PhysAddr(fixed_window + kTraceHubInUseRegister));
  } else {
    value = ReadThroughBar(m, device, fixed_window);
  }
  return value != kAllOnes && (value & kTraceHubInUseBit) != 0;
}

uint32_t GetTraceHubMemorySize(Machine& m, uint8_t mode, uint8_t cpu_enable, uint8_t cpu_region1,
                               uint8_t cpu_region2, uint8_t pch_enable, uint8_t pch_region1,
                               uint8_t pch_region2) {
  if (cpu_region1 >= kTraceHubRegionCount || cpu_region2 >= kTraceHubRegionCount ||
      pch_region1 >= kTraceHubRegionCount || pch_region2 >= kTraceHubRegionCount) {
    return 0;
  }
  uint32_t size = kTraceHubDefaultSize;
  if (mode == 0 || mode == 7) {
    // At most four regions of 512 MB: the sum stays below 4 GiB.
    size = 0;
    if (cpu_enable != 0 || IsTraceHubInUse(m, TraceHub::kCpu)) {
      size = RegionPair(cpu_region1, cpu_region2);
    }
    if (pch_enable != 0 || IsTraceHubInUse(m, TraceHub::kPch)) {
      size += RegionPair(pch_region1, pch_region2);
    }
    if (size > kTraceHubMaximumSize) size = kTraceHubDefaultSize;
    if (size == 0) return 0;
  }
  uint32_t power = 1u << 31;
  while ((size & power) == 0) power >>= 1;
  return size > power ? 2 * power : size;
}

EfiStatus ReserveTraceHubMemory(Machine& m, uint32_t* address_out) {
  if (PeiGetBootMode(m) == BOOT_ON_S3_RESUME) {
    VariableBuffer<kTraceHubDataSize> saved;
    ReadInto(m, SetupVariable::kTraceHubData, saved);
    if (saved.status == EFI_SUCCESS) *address_out = saved.U32(0);
    return EFI_SUCCESS;
  }

  // Reads that fail leave zeros (ReadSetupVariable zero-fills): no trace hub enabled.
  VariableBuffer<kSiSetupSize> si;
  VariableBuffer<kSaSetupSize> sa;
  VariableBuffer<kPchSetupSize> pch;
  ReadInto(m, SetupVariable::kSiSetup, si);
  ReadInto(m, SetupVariable::kSaSetup, sa);
  ReadInto(m, SetupVariable::kPchSetup, pch);

  const uint32_t size =
      GetTraceHubMemorySize(m, si.U8(kTraceHubSizingModeSiSetup), sa.U8(kCpuTraceHubEnableSaSetup),
                            sa.U8(kCpuTraceHubRegion1SaSetup), sa.U8(kCpuTraceHubRegion2SaSetup),
                            pch.U8(kPchTraceHubEnablePchSetup), pch.U8(kPchTraceHubRegion1PchSetup),
                            pch.U8(kPchTraceHubRegion2PchSetup));
  // The size is a power of two of at most 512 MB: whole pages, or 0.
  const uint32_t pages = size / kPageSize + (size % kPageSize != 0 ? 1 : 0);
  const PhysAddr memory = AllocateAlignedReservedPages(m, pages, size);
  *address_out = memory.value;
  return memory.IsNull() ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EfiStatus UpdateTraceHubMemoryPolicy(Machine& m) {
  ConfigBlock block;
  const bool found =
      LocateConfigBlock(m, kSiliconPolicyGuid, kTraceHubMemoryBlockGuid, &block) == EFI_SUCCESS;
  uint32_t address = 0;
  // No memory leaves 0 in the field: the silicon code then keeps no trace in memory.
  IgnoreStatus(ReserveTraceHubMemory(m, &address));
  if (found) block.Write32(m, kTraceHubMemoryAddressOffset, address);
  return EFI_SUCCESS;
}

}  // namespace pei
