#include "module/policy/cpu_block.h"

#include "module/platform/pei_access.h"
#include "module/policy/config_block.h"
#include "module/policy/cpu_power_blocks.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;

// CPU block word 0x28; bits 3-4 are decided by `CpuSetup` 0x178 and 0x179 between
// the two halves.
constexpr FieldRow kCpuFeatureFieldsLow[] = {
    Bit(0x28, 0, 0xBA),
    Bit(0x28, 1, 0xC1),
};
constexpr FieldRow kCpuFeatureFieldsHigh[] = {
    Bit(0x28, 6, 0x229),
    Bit(0x28, 7, 0x22A),
};
// Power-management block fields from `CpuSetup`, before and after the bytes of
// MSR 0x1AD.
constexpr FieldRow kPowerFieldsBeforeRatios[] = {
    Byte(0x28, 0x7F),
    DwordD(0x3C, 0x117),
    Bit(0x1C, 19, 0x11B),
    Bit(0x1C, 20, 0x11C),
};
constexpr FieldRow kPowerFieldsAfterRatios[] = {
    Bit(0x1C, 25, 0x203),
    DwordD(0x40, 0x204),
};
static_assert(ValidFieldTable(kCpuFeatureFieldsLow) && ValidFieldTable(kCpuFeatureFieldsHigh) &&
              ValidFieldTable(kPowerFieldsBeforeRatios) &&
              ValidFieldTable(kPowerFieldsAfterRatios));

constexpr uint32_t kFeatureWordOffset = 0x28;
constexpr uint32_t kTurboEnableSetup = 0x178;
constexpr uint32_t kTurboModeSetup = 0x179;
constexpr uint32_t kSizeOffset = 0x1C;
constexpr uint32_t kAddressOffset = 0x20;
constexpr uint32_t kRatioBytesOffset = 0x20;

constexpr uint32_t kSupportedHeaderVersion = 1;
constexpr uint32_t kSupportedLoaderRevision = 1;
constexpr uint32_t kZeroTotalSizeStep = 0x800;
constexpr uint32_t kScanStep = 0x400;

// Bits 4:3 of the CPU block word 0x28 from `CpuSetup` 0x178 and 0x179: 0 / any -> 00,
// 1 / 0 -> bit 4, 1 / 1 -> bit 3; any other pair leaves both bits.
void WriteTurboBits(Machine& m, const ConfigBlock& block, const CpuSetupBuffer& cpu) {
  const uint8_t enable = cpu.U8(kTurboEnableSetup);
  const uint8_t mode = cpu.U8(kTurboModeSetup);
  if (enable == 0) {
    block.SetBits(m, kFeatureWordOffset, 4, 3, 0b00);
  } else if (enable == 1 && mode == 0) {
    block.SetBits(m, kFeatureWordOffset, 4, 3, 0b10);
  } else if (enable == 1 && mode == 1) {
    block.SetBits(m, kFeatureWordOffset, 4, 3, 0b01);
  }
}

// Room from `patch` to the end of the microcode area; 0 outside it.
uint32_t RoomInArea(PhysAddr patch) {
  if (patch.value < kMicrocodeAreaBase || patch.value >= kMicrocodeAreaEnd) return 0;
  return kMicrocodeAreaEnd - patch.value;
}

bool HeaderFits(uint64_t candidate) {
  return candidate >= kMicrocodeAreaBase && candidate < kMicrocodeAreaEnd &&
         kMicrocodeAreaEnd - candidate >= MicrocodeHeader::kSize;
}

bool InExtendedTable(Machine& m, uint32_t signature, PhysAddr patch, uint32_t data_size,
                     uint32_t total_size, uint32_t mask) {
  // The table follows the data; there is none when nothing, or a count of bytes that
  // is not a multiple of 4, lies between the data and the total size.
  const uint64_t table = uint64_t{MicrocodeHeader::kSize} + data_size;
  if (table >= total_size || (total_size - table) % 4 != 0) return false;
  if (total_size - table < MicrocodeExtendedTable::kHeaderSize) return false;
  const uint32_t count =
      m.Read32(patch + static_cast<uint32_t>(table) + MicrocodeExtendedTable::kCountOffset);
  // Bounded by the total size as well as by the count: an entry that does not lie
  // wholly inside the patch ends the walk.
  uint64_t entry = table + MicrocodeExtendedTable::kHeaderSize;
  for (uint32_t k = 0; k < count && entry + MicrocodeExtendedTable::kEntrySize <= total_size;
       ++k, entry += MicrocodeExtendedTable::kEntrySize) {
    const PhysAddr at = patch + static_cast<uint32_t>(entry);
    if (m.Read32(at + MicrocodeExtendedTable::kEntrySignatureOffset) == signature &&
        (m.Read32(at + MicrocodeExtendedTable::kEntryFlagsOffset) & mask) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsMicrocodePatchForCpu(Machine& m, uint32_t signature, PhysAddr patch,
                            uint32_t current_revision) {
  if (patch.IsNull()) return false;
  const uint32_t room = RoomInArea(patch);
  if (room < MicrocodeHeader::kSize) return false;
  const uint32_t mask = 1u << ((m.ReadMsr(kMsrPlatformId) >> 50) & 7);
  if (m.Read32(patch + MicrocodeHeader::kHeaderVersionOffset) != kSupportedHeaderVersion) {
    return false;
  }
  // A negative revision passes; so does every patch when no revision is loaded (0).
  const uint32_t revision = m.Read32(patch + MicrocodeHeader::kUpdateRevisionOffset);
  if ((revision & 0x80000000u) == 0 && revision < current_revision) return false;
  const uint32_t total_size = m.Read32(patch + MicrocodeHeader::kTotalSizeOffset);
  if (total_size > room) return false;  // runs past the end of the area
  if (m.Read32(patch + MicrocodeHeader::kProcessorSignatureOffset) == signature &&
      (m.Read32(patch + MicrocodeHeader::kProcessorFlagsOffset) & mask) != 0) {
    return true;
  }
  const uint32_t data_size = m.Read32(patch + MicrocodeHeader::kDataSizeOffset);
  if (data_size == 0) return false;
  return InExtendedTable(m, signature, patch, data_size, total_size, mask);
}

uint64_t FindMicrocodePatch(Machine& m, PhysAddr size_out) {
  const uint32_t signature = m.Cpuid(1).eax;
  // A write of 0 followed by CPUID makes the processor report its loaded revision.
  m.WriteMsr(kMsrBiosSignId, 0);
  (void)m.Cpuid(1);
  const auto current_revision = static_cast<uint32_t>(m.ReadMsr(kMsrBiosSignId) >> 32);

  const uint32_t header_length =
      m.Read16(PhysAddr(kMicrocodeAreaBase + kMicrocodeVolumeHeaderLengthOffset));
  const uint64_t start = uint64_t{kMicrocodeAreaBase} + header_length + kMicrocodeFileHeaderSize;

  // Every step moves the candidate forward and the scan ends at the area's end, so
  // the loop ends after at most 0x90000 candidates.
  uint64_t candidate = start;
  bool found = HeaderFits(candidate) &&
               IsMicrocodePatchForCpu(m, signature, PhysAddr(static_cast<uint32_t>(candidate)),
                                      current_revision);
  while (!found) {
    // Step over the candidate just tested.
    if (!HeaderFits(candidate)) return 0;
    const uint32_t total_size =
        m.Read32(PhysAddr(static_cast<uint32_t>(candidate)) + MicrocodeHeader::kTotalSizeOffset);
    candidate += total_size != 0 ? total_size : kZeroTotalSizeStep;
    // Look for the next header of a supported version and loader.
    bool tested = false;
    while (candidate < kMicrocodeAreaEnd) {
      if (!HeaderFits(candidate)) return 0;
      const PhysAddr at(static_cast<uint32_t>(candidate));
      if (m.Read32(at + MicrocodeHeader::kHeaderVersionOffset) == kSupportedHeaderVersion &&
          m.Read32(at + MicrocodeHeader::kLoaderRevisionOffset) == kSupportedLoaderRevision) {
        tested = true;
        found = IsMicrocodePatchForCpu(m, signature, at, current_revision);
        break;
      }
      candidate += kScanStep;
    }
    if (!tested) return 0;
  }

  const PhysAddr patch(static_cast<uint32_t>(candidate));
  const uint32_t total_size = m.Read32(patch + MicrocodeHeader::kTotalSizeOffset);
  if (!size_out.IsNull()) m.Write32(size_out, total_size);
  if (total_size > kMicrocodeCopyLimit) return 0;
  // A total size of 0 asks for no pages and so yields no copy.
  const PhysAddr copy = AllocatePages(m, (total_size + kPageSize - 1) / kPageSize);
  if (copy.IsNull()) return 0;
  CopyMem(m, copy, patch, total_size);
  return copy.value;
}

EfiStatus UpdateCpuPolicy(Machine& m) {
  PhysAddr policy;
  if (PeiLocatePpi(m, kSiliconPolicyGuid, &policy) != EFI_SUCCESS) policy = kNullAddr;
  ConfigBlock cpu_block;
  ConfigBlock power_block;
  const bool have_cpu_block = pch::FindBlock(m, policy, kCpuBlockGuid, &cpu_block);
  const bool have_power_block = pch::FindBlock(m, policy, kPowerManagementBlockGuid, &power_block);

  // Neither read is gated: a failed read leaves zeros.
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  CpuSetupBuffer cpu;
  ReadInto(m, SetupVariable::kCpuSetup, cpu);

  if (have_cpu_block) {
    ApplyFieldTable(m, cpu_block, kCpuFeatureFieldsLow, cpu.bytes, kCpuSetupSize);
    WriteTurboBits(m, cpu_block, cpu);
    ApplyFieldTable(m, cpu_block, kCpuFeatureFieldsHigh, cpu.bytes, kCpuSetupSize);
  }

  const PhysAddr size_out =
      have_cpu_block && cpu_block.Holds(kSizeOffset, 4) ? cpu_block.base + kSizeOffset : kNullAddr;
  const uint64_t copy = FindMicrocodePatch(m, size_out);
  if (have_cpu_block) {
    cpu_block.Write32(m, kAddressOffset, static_cast<uint32_t>(copy));
    cpu_block.Write32(m, kAddressOffset + 4, static_cast<uint32_t>(copy >> 32));
  }
  // PCD set statuses are not used.
  IgnoreStatus(PcdExSet64(m, kCpuPcdTokenSpaceGuid, kMicrocodeAddressPcd, copy));
  IgnoreStatus(
      PcdExSet64(m, kCpuPcdTokenSpaceGuid, kMicrocodeSizePcd, cpu_block.Read32(m, kSizeOffset)));

  if (have_power_block) {
    ApplyFieldTable(m, power_block, kPowerFieldsBeforeRatios, cpu.bytes, kCpuSetupSize);
  }
  const uint64_t ratios = m.ReadMsr(kMsrTurboRatioLimit);
  if (have_power_block) {
    for (uint32_t k = 0; k < 8; ++k) {
      power_block.Write8(m, kRatioBytesOffset + k, static_cast<uint8_t>(ratios >> (8 * k)));
    }
    ApplyFieldTable(m, power_block, kPowerFieldsAfterRatios, cpu.bytes, kCpuSetupSize);
  }

  // Always EFI_SUCCESS.
  IgnoreStatus(UpdateCpuPowerPolicy(m, setup, cpu));
  return EFI_SUCCESS;
}

}  // namespace pei
