// The PCH root port block 0A53B507: controller-wide settings and one 44-byte entry
// per PCH PCI Express root port. `UpdatePchRootPorts` runs in the PCH block update,
// `UpdatePchRootPortValues` only in the full update.
#include "module/hw/regs.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/pch_blocks.h"

namespace pei {
namespace {

using namespace field;
using pch::kByteArray;
using pch::kWordArray;

// `PchSetup` holds one byte per root port in 24-byte arrays and one 16-bit word per
// root port in 48-byte arrays; every loop stays below this many ports.
constexpr uint32_t kMaxRootPorts = 24;
constexpr uint32_t kEntryStride = 0x2C;

constexpr FieldRow kRootPortFlags[] = {
    Bit(0x1C, 0, 0xD7),
    Bit(0x1C, 1, 0x339),
    Bit(0x1C, 2, 0xD8),
};

// Entry of root port i at 0x2C·i from these offsets; byte 0x3D (the port's own
// number) is written beside the table.
constexpr FieldRow kRootPortEntry[] = {
    Bit(0x34, 0, 0x219, kByteArray),
    Bit(0x34, 1, 0x201, kByteArray),
    Bit(0x34, 2, 0x261, kByteArray),
    Bit(0x34, 3, 0x291, kByteArray),
    Bit(0x34, 4, 0x231, kByteArray),
    Bit(0x34, 5, 0x129, kByteArray),
    Bit(0x34, 6, 0x141, kByteArray),
    Bit(0x34, 7, 0x159, kByteArray),
    Bit(0x34, 8, 0x171, kByteArray),
    Bit(0x34, 9, 0x1B9, kByteArray),
    Bit(0x34, 10, 0x1D1, kByteArray),
    Bit(0x34, 11, 0x1E9, kByteArray),
    Set(0x34, 12),
    Clear(0x34, 13),
    Bit(0x34, 14, 0x2C1, kByteArray),
    Bit(0x34, 15, 0x2D9, kByteArray),
    Bit(0x34, 16, 0x2F1, kByteArray),
    Bit(0x34, 17, 0x2A9, kByteArray),
    Set(0x38, 0),
    Byte(0x3F, 0x111, kByteArray),
    Byte(0x40, 0x279, kByteArray),
    Byte(0x43, 0x249, kByteArray),
    Word(0x54, 0x309, kWordArray),
};
constexpr uint32_t kEntryNumberByte = 0x3D;

// Written in a second pass over the root ports.
constexpr FieldRow kRootPortEntryLate[] = {
    Byte(0x41, 0x361, kByteArray),
    Byte(0x50, 0x379, kByteArray),
};

constexpr FieldRow kRootPortController[] = {
    Byte(0x454, 0x33B),  Byte(0x455, 0x33C),  Byte(0x456, 0x33D), Byte(0x457, 0x340),
    Dword(0x4D4, 0x33E), Dword(0x4D8, 0x33F), Byte(0x4E0, 0x33A),
};
// Ten pairs of 32-bit values from 0x458 (pair k at 8·k), then eleven single values
// from 0x4A8 (value k at 4·k); source bytes advance by k.
constexpr uint32_t kPairCount = 10;
constexpr FieldRow kRootPortPair[] = {
    Dword(0x458, 0x341, kByteArray),
    Dword(0x45C, 0x34B, kByteArray),
};
constexpr uint32_t kSingleCount = 11;
constexpr FieldRow kRootPortSingle[] = {
    Dword(0x4A8, 0x355, kByteArray),
};
// 0x4DC <- byte 0x360, only when byte 0x33D is nonzero.
constexpr uint32_t kGatedWord = 0x4DC;
constexpr uint32_t kGatedWordSource = 0x360;
constexpr uint32_t kGatedWordGate = 0x33D;

// --- Full update ---------------------------------------------------------------------
constexpr FieldRow kRootPortValuesController[] = {
    Byte(0x4E1, 0xD5),
    Byte(0x4E2, 0xD6),
};
// Series A entries of ports whose byte 0x361 + i is nonzero.
constexpr FieldRow kRootPortValuesEntry[] = {
    Byte(0x48, 0x391, kByteArray), Byte(0x49, 0x3A9, kByteArray), Word(0x4A, 0x3F1, kWordArray),
    Byte(0x4C, 0x3C1, kByteArray), Byte(0x4D, 0x3D9, kByteArray), Word(0x4E, 0x421, kWordArray),
};
constexpr uint32_t kEntryValueWord = 0x44;
constexpr uint32_t kPortEnableArray = 0x361;
constexpr uint32_t kValueEnabled = 0x10031003;
constexpr uint32_t kValueDisabled = 0x08460846;

static_assert(ValidFieldTable(kRootPortFlags) && ValidFieldTable(kRootPortEntry) &&
              ValidFieldTable(kRootPortEntryLate) && ValidFieldTable(kRootPortController) &&
              ValidFieldTable(kRootPortPair) && ValidFieldTable(kRootPortSingle) &&
              ValidFieldTable(kRootPortValuesController) && ValidFieldTable(kRootPortValuesEntry));
// The last entry ends before the controller-wide fields.
static_assert(0x54 + 2 + kEntryStride * (kMaxRootPorts - 1) <= 0x454);

uint32_t RootPortCount(Machine& m) {
  const uint32_t count = GetPchRootPortCount(m);
  return count < kMaxRootPorts ? count : kMaxRootPorts;
}

}  // namespace

void UpdatePchRootPorts(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kRootPortBlockGuid, &block)) return;
  const FieldBuffer setup = pch::AsFieldBuffer(pch.bytes);

  ApplyFieldTable(m, block, kRootPortFlags, &setup, 1);
  const uint32_t ports = RootPortCount(m);
  for (uint32_t i = 0; i < ports; ++i) {
    pch::ApplyInstance(m, block, kRootPortEntry, setup, kEntryStride, i);
    block.Write8(m, kEntryNumberByte + kEntryStride * i, static_cast<uint8_t>(i));
  }
  for (uint32_t i = 0; i < ports; ++i) {
    pch::ApplyInstance(m, block, kRootPortEntryLate, setup, kEntryStride, i);
  }

  ApplyFieldTable(m, block, kRootPortController, &setup, 1);
  for (uint32_t k = 0; k < kPairCount; ++k)
    pch::ApplyInstance(m, block, kRootPortPair, setup, 8, k);
  for (uint32_t k = 0; k < kSingleCount; ++k) {
    pch::ApplyInstance(m, block, kRootPortSingle, setup, 4, k);
  }
  if (pch.U8(kGatedWordGate) != 0) block.Write32(m, kGatedWord, pch.U8(kGatedWordSource));
}

void UpdatePchRootPortValues(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kRootPortBlockGuid, &block)) return;
  const FieldBuffer setup = pch::AsFieldBuffer(pch.bytes);

  ApplyFieldTable(m, block, kRootPortValuesController, &setup, 1);
  const uint32_t ports = RootPortCount(m);
  for (uint32_t i = 0; i < ports; ++i) {
    const uint32_t entry_word = kEntryValueWord + kEntryStride * i;
    const bool enabled = pch.U8(kPortEnableArray + i) != 0;
    if (IsPchSeriesB(m)) {
      block.Write32(m, entry_word, kValueEnabled);
    } else if (IsPchSeriesA(m)) {
      block.Write32(m, entry_word, enabled ? kValueEnabled : kValueDisabled);
      if (enabled) pch::ApplyInstance(m, block, kRootPortValuesEntry, setup, kEntryStride, i);
    }
  }
}

}  // namespace pei
