/*
 * Finds a GUID-named block in a policy table and edits bit fields inside it. LocateConfigBlock
 * chains the steps: the PPI lookup gives the table, FindConfigBlock walks it, and ConfigBlockAt
 * limits the block's size to the table. The bit setters then check each access against that size.
 */
#include "module/policy/config_block.h"

#include "module/platform/pei_access.h"

namespace pei {
namespace {

// Needs lo <= hi. A full 32-bit field is handled apart because shifting a 32-bit value by 32 is
// undefined. Example: hi 8, lo 4 gives 0x1F << 4 = 0x1F0.
constexpr uint32_t FieldMask(unsigned hi, unsigned lo) {
  return (hi - lo >= 31 ? 0xFFFFFFFFu : (1u << (hi - lo + 1)) - 1) << lo;
}

}  // namespace

EfiStatus FindConfigBlock(Machine& m, PhysAddr table, const Guid& guid, PhysAddr* block) {
  const uint16_t count = m.Read16(table + ConfigBlockTableHeader::kCountOffset);
  const uint32_t length = m.Read16(table + ConfigBlockTableHeader::kLengthOffset);
  // 32-bit: the sum of 16-bit sizes must not wrap back onto earlier blocks.
  uint32_t offset = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t start = ConfigBlockTableHeader::kSize + offset;
    // The whole header must fit before its size and GUID are read: a first block needs a table
    // length of at least 36 + 28 = 64.
    if (start + ConfigBlockHeader::kSize > length) break;
    const PhysAddr candidate = table + start;
    const uint16_t size = m.Read16(candidate + ConfigBlockHeader::kSizeOffset);
    // A size of 0 would keep the walk on the same block, and any other size below 28 would step
    // into its header.
    if (size < ConfigBlockHeader::kSize) break;
    if (CompareGuid(m, candidate + ConfigBlockHeader::kGuidOffset, guid)) {
      *block = candidate;
      return EFI_SUCCESS;
    }
    offset += size;
  }
  return EFI_NOT_FOUND;
}

ConfigBlock ConfigBlockAt(Machine& m, PhysAddr table, PhysAddr block) {
  const uint32_t length = m.Read16(table + ConfigBlockTableHeader::kLengthOffset);
  const uint32_t start = block - table;
  uint32_t size = m.Read16(block + ConfigBlockHeader::kSizeOffset);
  // Tested first so that length - start cannot wrap. Example: length 0x100, start 0xC0 and size
  // 0x80 leave 0x40.
  if (start >= length)
    size = 0;
  else if (size > length - start)
    size = length - start;
  return ConfigBlock{block, static_cast<uint16_t>(size)};
}

EfiStatus LocateConfigBlock(Machine& m, const Guid& policy, const Guid& guid, ConfigBlock* block) {
  PhysAddr table;
  EfiStatus status = PeiLocatePpi(m, policy, &table);
  if (EfiError(status)) return status;
  PhysAddr found;
  status = FindConfigBlock(m, table, guid, &found);
  if (status != EFI_SUCCESS) return status;
  *block = ConfigBlockAt(m, table, found);
  return EFI_SUCCESS;
}

void ConfigBlock::SetBits(Machine& m, uint32_t offset, unsigned hi, unsigned lo,
                          uint32_t value) const {
  // A bad bit range is ignored silently, like a field outside the block; this must precede
  // FieldMask, which relies on lo <= hi.
  if (lo > hi || hi > 31 || !Holds(offset, 4)) return;
  const uint32_t mask = FieldMask(hi, lo);
  // Masking the shifted value drops its excess bits, so they cannot spill into neighbouring
  // fields.
  m.Write32(base + offset, (m.Read32(base + offset) & ~mask) | ((value << lo) & mask));
}

void ConfigBlock::SetBits8(Machine& m, uint32_t offset, unsigned hi, unsigned lo,
                           uint32_t value) const {
  if (lo > hi || hi > 7 || !Holds(offset, 1)) return;
  const uint32_t mask = FieldMask(hi, lo);
  m.Write8(base + offset,
           static_cast<uint8_t>((m.Read8(base + offset) & ~mask) | ((value << lo) & mask)));
}

void ConfigBlock::SetBits16(Machine& m, uint32_t offset, unsigned hi, unsigned lo,
                            uint32_t value) const {
  if (lo > hi || hi > 15 || !Holds(offset, 2)) return;
  const uint32_t mask = FieldMask(hi, lo);
  m.Write16(base + offset,
            static_cast<uint16_t>((m.Read16(base + offset) & ~mask) | ((value << lo) & mask)));
}

}  // namespace pei
