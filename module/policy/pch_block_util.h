// Helpers shared by the PCH block sub-updates: block lookup in a policy table, and
// per-instance field tables.
//
// A per-instance table is written once for an instance 0 and applied for instance k
// with every destination offset advanced by the entry stride times k; its sources
// name setup arrays: `kByteArray` rows read element k of a byte array (offset + k),
// `kWordArray` rows element k of an array with two bytes per element (offset + 2k).
// So a row reads as its block table's row: "0x34 + 0x2C·i ← PchSetup 0x219 + i".
#pragma once

#include <cstdint>

#include "module/platform/machine.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"

namespace pei::pch {

inline constexpr FieldSource kByteArray = FieldSource::kA;
inline constexpr FieldSource kWordArray = FieldSource::kB;

// Looks up `guid` in the policy table at `table`; false when it is not there.
inline bool FindBlock(Machine& m, PhysAddr table, const Guid& guid, ConfigBlock* block) {
  PhysAddr found;
  if (table.IsNull() || FindConfigBlock(m, table, guid, &found) != EFI_SUCCESS) return false;
  *block = ConfigBlockAt(m, table, found);
  return true;
}

// The part of `block` from `offset` on, as a block of its own: a field at offset o of
// the view is the field at offset + o of the block, and holds only what the block
// holds.
inline ConfigBlock BlockFrom(const ConfigBlock& block, uint32_t offset) {
  const uint32_t size = offset < block.size ? block.size - offset : 0;
  return ConfigBlock{block.base + offset, static_cast<uint16_t>(size)};
}

// The buffer from byte `offset` on.
inline FieldBuffer BufferFrom(const FieldBuffer& b, uint32_t offset) {
  return offset < b.size ? FieldBuffer{b.bytes + offset, b.size - offset} : FieldBuffer{};
}

template <uint32_t N>
FieldBuffer AsFieldBuffer(const uint8_t (&bytes)[N]) {
  return FieldBuffer{bytes, N};
}

// Applies `rows` for instance `k`: destinations advance by stride·k, kByteArray
// sources by k and kWordArray sources by 2k, both within `source`.
template <uint32_t N>
void ApplyInstance(Machine& m, const ConfigBlock& block, const FieldRow (&rows)[N],
                   const FieldBuffer& source, uint32_t stride, uint32_t k) {
  const FieldBuffer buffers[2] = {BufferFrom(source, k), BufferFrom(source, 2 * k)};
  ApplyFieldTable(m, BlockFrom(block, stride * k), rows, buffers, 2);
}

}  // namespace pei::pch
