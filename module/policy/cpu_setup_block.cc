/*
 * Turns `CpuSetup` bytes into fields of two config blocks and one PCD value, and reserves memory
 * sized by the processor count. `UpdateCpuSetupBlocks` finds both blocks, reads the variable once
 * into a buffer and passes that buffer to a helper for each block. The helpers run constant field
 * tables through `ApplyFieldTable` and compute the remaining fields between the tables. Order
 * matters in the feature block: its first table stores the bit that decides whether the second one
 * runs.
 */
#include "module/policy/cpu_setup_block.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/cpu_block.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;

// Block D4DBA957: bits 4 and 5 before the region, bits 3, 2, 0, 1 after it, bit 6
// after the PCD.
constexpr FieldRow kD4DBA957FieldsBeforeRegion[] = {
    Bit(0x1C, 4, 0xF2),
    Bit(0x1C, 5, 0xF4),
};
// A row gives block offset, bit number and `CpuSetup` offset: the first one here takes bit 3 of
// the word at 0x1C from byte 0xBB.
constexpr FieldRow kD4DBA957FieldsAfterRegion[] = {
    Bit(0x1C, 3, 0xBB),
    Bit(0x1C, 2, 0xBC),
    Bit(0x1C, 0, 0xBF),
    Bit(0x1C, 1, 0xC0),
};
constexpr FieldRow kD4DBA957FieldsAfterPcd[] = {
    Bit(0x1C, 6, 0xF6),
};

// Block 5161ED3D: the first group always, the second while bit 10 of 0x1C is set
// (bit 12 of the second group is decided beside the table). One row a field.
// clang-format off
constexpr FieldRow k5161ED3DFirstGroup[] = {
    Bit(0x1C, 0, 0x09),
    Bit(0x1C, 1, 0x3C),
    Bit(0x1C, 2, 0x130),
    Bit(0x1C, 3, 0x79),
    Bit(0x1C, 4, 0x7A),
    Bit(0x1C, 5, 0x7B),
    Bit(0x1C, 6, 0x7E),
    Bit(0x1C, 7, 0x7C),
    Bit(0x1C, 8, 0x160),
    Bit(0x1C, 9, 0x42),
    Bit(0x1C, 10, 0x14),
    Bit(0x1C, 11, 0x43),
    Bit(0x1C, 19, 0x3D),
    Bit(0x1C, 20, 0x47),
    Bit(0x1C, 21, 0x48),
    Bit(0x1C, 22, 0x7D),
    Bit(0x1C, 23, 0x0A),
    Dword(0x2C, 0x4B),
    Dword(0x4C, 0x49),
};
// The sources of the `Word` rows lie two bytes apart (0x51, 0x53), those of the `Dword` rows only
// one (0x4C, 0x4D).
constexpr FieldRow k5161ED3DSecondGroup[] = {
    Bit(0x1C, 13, 0x3E),
    Bit(0x1C, 14, 0x3F),
    Bit(0x1C, 17, 0x40),
    Bit(0x1C, 18, 0x41),
    Word(0x20, 0x51),
    Word(0x22, 0x53),
    Word(0x24, 0x55),
    Word(0x26, 0x57),
    Word(0x28, 0x59),
    Dword(0x34, 0x4C),
    Dword(0x38, 0x4D),
    Dword(0x3C, 0x4E),
    Dword(0x40, 0x4F),
    Dword(0x44, 0x50),
};
// clang-format on
static_assert(ValidFieldTable(kD4DBA957FieldsBeforeRegion) &&
              ValidFieldTable(kD4DBA957FieldsAfterRegion) &&
              ValidFieldTable(kD4DBA957FieldsAfterPcd) && ValidFieldTable(k5161ED3DFirstGroup) &&
              ValidFieldTable(k5161ED3DSecondGroup));

constexpr uint32_t kRegionExponentSetup = 0xF3;
// Exponents 0 to 15 are accepted, so the largest share of one processor is 4096 << 15 bytes, 128
// MiB.
constexpr uint8_t kRegionExponentLimit = 16;
constexpr uint32_t kRegionAddressOffset = 0x20;  // 64-bit
constexpr uint32_t kRegionSizeOffset = 0x28;
constexpr uint32_t kPcdValueSetup = 0xF1;

constexpr uint32_t kFeatureWordOffset = 0x1C;
constexpr uint32_t kSecondGroupGateBit = 1u << 10;
constexpr unsigned kSecondGroupBit12 = 12;
constexpr uint32_t kBit12Setup = 0x15;
constexpr uint64_t kBit12ForcedClear = 1u << 2;  // MSR 0xCF bit 2

void UpdateRegionBlock(Machine& m, const ConfigBlock& block, const CpuSetupBuffer& cpu) {
  ApplyFieldTable(m, block, kD4DBA957FieldsBeforeRegion, cpu.bytes, kCpuSetupSize);
  // Cleared first, so that each path below that reserves nothing leaves zeros instead of the
  // block's earlier values.
  block.Write32(m, kRegionAddressOffset, 0);
  block.Write32(m, kRegionAddressOffset + 4, 0);
  block.Write32(m, kRegionSizeOffset, 0);
  const uint8_t exponent = cpu.U8(kRegionExponentSetup);
  if (exponent < kRegionExponentLimit) {
    // The cast drops bits 16 and up: 0xFFFFFFFF00030002 gives 2 threads.
    const auto threads = static_cast<uint16_t>(m.ReadMsr(kMsrCoreThreadCount));
    const PerProcessorRegion region = DescribePerProcessorRegion(exponent, threads);
    const PhysAddr address =
        region.fits ? AllocateAlignedReservedPages(m, region.pages, region.alignment) : kNullAddr;
    // Only the low half is written; the high half at 0x24 keeps the zero stored above.
    block.Write32(m, kRegionAddressOffset, address.value);
    // The cast loses nothing, since an address is requested only when `fits` holds. A null address
    // leaves the size 0, so the block never describes memory that was not reserved.
    if (!address.IsNull()) block.Write32(m, kRegionSizeOffset, static_cast<uint32_t>(region.size));
  }
  ApplyFieldTable(m, block, kD4DBA957FieldsAfterRegion, cpu.bytes, kCpuSetupSize);
}

void UpdateFeatureBlock(Machine& m, const ConfigBlock& block, const CpuSetupBuffer& cpu) {
  ApplyFieldTable(m, block, k5161ED3DFirstGroup, cpu.bytes, kCpuSetupSize);
  // Reads back the bit the first table has just stored from byte 0x14, so this test must follow
  // that table. When it is clear, bit 12 and the second group keep their values and MSR 0xCF is
  // not read.
  if ((block.Read32(m, kFeatureWordOffset) & kSecondGroupGateBit) == 0) return;
  const uint64_t platform_feature = m.ReadMsr(kMsrPlatformFeature);
  block.WriteBit(m, kFeatureWordOffset, kSecondGroupBit12,
                 (platform_feature & kBit12ForcedClear) != 0 ? 0 : cpu.U8(kBit12Setup));
  ApplyFieldTable(m, block, k5161ED3DSecondGroup, cpu.bytes, kCpuSetupSize);
}

}  // namespace

// An exponent of 16 or more returns the defaults: no pages and `fits` false. Exponent 4 with 12
// threads gives alignment 0x10000, 16 * 12 = 192 pages and size 0xC0000. With 0 threads the size
// is 0 and `fits` is true.
PerProcessorRegion DescribePerProcessorRegion(uint8_t exponent, uint16_t threads) {
  PerProcessorRegion r;
  if (exponent >= kRegionExponentLimit) return r;
  r.alignment = kPageSize << exponent;
  // At most 2^15 pages a processor times 0xFFFF processors: below 2^31 pages, but
  // up to 2^43 bytes.
  const uint64_t pages = (uint64_t{r.alignment} / kPageSize) * threads;
  r.pages = static_cast<uint32_t>(pages);
  r.size = pages * kPageSize;
  // At exponent 15, 31 threads need 0xF8000000 bytes and fit; 32 threads need exactly 2^32 and do
  // not.
  r.fits = r.size <= 0xFFFFFFFFu;
  return r;
}

EfiStatus UpdateCpuSetupBlocks(Machine& m) {
  PhysAddr policy;
  // A failed lookup resets the address, so the block searches do not depend on what the call left
  // in `policy`.
  if (PeiLocatePpi(m, kSiliconPolicyGuid, &policy) != EFI_SUCCESS) policy = kNullAddr;
  ConfigBlock region_block;
  ConfigBlock feature_block;
  const bool have_region_block = pch::FindBlock(m, policy, kBlockD4DBA957Guid, &region_block);
  const bool have_feature_block = pch::FindBlock(m, policy, kBlock5161ED3DGuid, &feature_block);
  // Not gated: a failed read leaves zeros.
  CpuSetupBuffer cpu;
  ReadInto(m, SetupVariable::kCpuSetup, cpu);

  if (have_region_block) UpdateRegionBlock(m, region_block, cpu);
  // PCD set statuses are not used.
  IgnoreStatus(PcdExSet8(m, kCpuPcdTokenSpaceGuid, kCpuSetupPcdToken, cpu.U8(kPcdValueSetup)));
  if (have_region_block) {
    ApplyFieldTable(m, region_block, kD4DBA957FieldsAfterPcd, cpu.bytes, kCpuSetupSize);
  }
  if (have_feature_block) UpdateFeatureBlock(m, feature_block, cpu);
  // Success is returned even when a block is missing, the variable is unreadable or the
  // reservation fails.
  return EFI_SUCCESS;
}

}  // namespace pei
