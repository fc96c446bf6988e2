// `UpdateSaPerPortBlock`: the per-port block 9749A5FB from `SaSetup`.
#include "module/policy/sa_per_port.h"

#include "module/policy/field_table.h"
#include "module/policy/identification.h"
#include "module/policy/pch_block_util.h"

namespace pei {
namespace {

using namespace field;
using pch::kByteArray;
using pch::kWordArray;

// Block-wide bits (every other bit of both words keeps its value).
constexpr FieldRow kPerPortFlags[] = {
    Bit(0x190, 1, 0x244), Bit(0x190, 2, 0x243), Bit(0x1A8, 0, 0x240),
    Bit(0x1A8, 1, 0x241), Bit(0x1A8, 6, 0x2C2),
};
// 0x1A8 bit 2: 0 when `SaSetup` 0x243 is 1, else `SaSetup` 0x242.
constexpr uint32_t kFlagWord = 0x1A8;
constexpr unsigned kFlagBit2 = 2;
constexpr uint32_t kFlagBit2Override = 0x243;
constexpr uint32_t kFlagBit2Source = 0x242;
// 0x1AC: the address of a zero table in the module's constant data, read by the
// silicon code with a layout of its own; 256 bytes cover any table it may look for.
constexpr uint32_t kZeroTableAddress = 0x1AC;
constexpr uint8_t kPerPortZeroTable[256] = {};

// Entry of port k, offsets of port 0 (advanced by 0x30·k); sources are arrays of four.
// Written first, before the entry's index.
constexpr FieldRow kEntryForced[] = {
    Clear(0x28, 13),
    Set(0x28, 12),
};
constexpr uint32_t kEntryIndexByte = 0x31;
// clang-format off
constexpr FieldRow kEntry[] = {
    Bit(0x1C, 1, 0x32F, kByteArray),
    Bit(0x1C, 2, 0x333, kByteArray),
    Bit(0x1C, 3, 0x38A, kByteArray),
    Byte(0x21, 0x383, kByteArray),
    Bits(0x24, 3, 0, 0x313, kByteArray),
    Bits(0x24, 7, 4, 0x317, kByteArray),
    Bits(0x24, 11, 8, 0x31B, kByteArray),
    Bits(0x24, 15, 12, 0x31F, kByteArray),
    Bit(0x28, 0, 0x2C3, kByteArray),
    Bit(0x28, 1, 0x2CB, kByteArray),
    Bit(0x28, 2, 0x2CF, kByteArray),
    Bit(0x28, 3, 0x2D3, kByteArray),
    Bit(0x28, 4, 0x2D7, kByteArray),
    Bit(0x28, 5, 0x2DB, kByteArray),
    Bit(0x28, 6, 0x2DF, kByteArray),
    Bit(0x28, 7, 0x2E3, kByteArray),
    Bit(0x28, 8, 0x2E7, kByteArray),
    Bit(0x28, 9, 0x2EB, kByteArray),
    Bit(0x28, 10, 0x2EF, kByteArray),
    Bit(0x28, 11, 0x2F3, kByteArray),
    Bit(0x28, 14, 0x2F7, kByteArray),
    Bit(0x28, 15, 0x2FB, kByteArray),
    Bit(0x28, 16, 0x2C7, kByteArray),
    Bit(0x28, 17, 0x323, kByteArray),
    Byte(0x30, 0x303, kByteArray),
    Byte(0x33, 0x30B, kByteArray),
    Byte(0x34, 0x30F, kByteArray),
    Word(0x48, 0x327, kWordArray),
};
// clang-format on
// Written in a later pass over the ports, after the pair table.
constexpr FieldRow kEntryLate[] = {
    Byte(0x44, 0x33F, kByteArray),
    Byte(0x35, 0x33B, kByteArray),
};

// Pair j at 0xDC + 8·j from two arrays of 20 bytes.
constexpr uint32_t kPairCount = 20;
constexpr uint32_t kPairStride = 8;
constexpr FieldRow kPair[] = {
    Byte(0xDC, 0x218, kByteArray),
    Byte(0xDD, 0x22C, kByteArray),
};

static_assert(ValidFieldTable(kPerPortFlags) && ValidFieldTable(kEntryForced) &&
              ValidFieldTable(kEntry) && ValidFieldTable(kEntryLate) && ValidFieldTable(kPair));
// Four entries end where the pair table starts.
static_assert(kPerPortEntryOffset + kPerPortEntryStride * kPerPortMaxEntries == 0xDC);

uint32_t EntryCount(Machine& m) {
  const uint32_t count = GetCpuPolicyEntryCount(m);
  return count < kPerPortMaxEntries ? count : kPerPortMaxEntries;
}

}  // namespace

void UpdateSaPerPortBlock(Machine& m, const ConfigBlock& block,
                          const VariableBuffer<kSaSetupSize>& sa) {
  if (block.base.IsNull()) return;
  const FieldBuffer setup = pch::AsFieldBuffer(sa.bytes);

  ApplyFieldTable(m, block, kPerPortFlags, &setup, 1);
  block.WriteBit(m, kFlagWord, kFlagBit2,
                 sa.U8(kFlagBit2Override) == 1 ? 0 : sa.U8(kFlagBit2Source));
  block.Write32(m, kZeroTableAddress, m.ImageAddressOf(kPerPortZeroTable).value);

  const uint32_t ports = EntryCount(m);
  for (uint32_t k = 0; k < ports; ++k) {
    pch::ApplyInstance(m, block, kEntryForced, setup, kPerPortEntryStride, k);
    block.Write8(m, kEntryIndexByte + kPerPortEntryStride * k, static_cast<uint8_t>(k));
    pch::ApplyInstance(m, block, kEntry, setup, kPerPortEntryStride, k);
  }
  for (uint32_t j = 0; j < kPairCount; ++j) {
    pch::ApplyInstance(m, block, kPair, setup, kPairStride, j);
  }
  // The count is asked again for this pass.
  const uint32_t late_ports = EntryCount(m);
  for (uint32_t k = 0; k < late_ports; ++k) {
    pch::ApplyInstance(m, block, kEntryLate, setup, kPerPortEntryStride, k);
  }
}

}  // namespace pei
