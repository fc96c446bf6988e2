// The SATA block (controller-wide fields, one settings word per SATA port, the
// option word) and the SATA root-port assignment block.
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/policy/field_table.h"
#include "module/policy/identification.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/pch_blocks.h"

namespace pei {
namespace {

using namespace field;
using pch::kByteArray;
using pch::kWordArray;

// --- SATA block F5F87B4F ---------------------------------------------------------

// Byte 0x1F (constant 1) and byte 0x21 (Boolean PCD) are written beside the table.
constexpr FieldRow kSataController[] = {
    Byte(0x1C, 0x48), Byte(0x1E, 0x93), Byte(0x22, 0x92), Byte(0x23, 0x4A), Byte(0x24, 0x49),
};

// The word of port i is at 0x28 + 4·i; sources are element i of the per-port arrays.
// Bit 0 (forced by byte 0x94) and bit 2 (series B only) are code beside the table.
constexpr uint32_t kSataPortStride = 4;
constexpr FieldRow kSataPort[] = {
    Bit(0x28, 1, 0x53, kByteArray),
    Bit(0x28, 3, 0x6B, kByteArray),
    Bit(0x28, 4, 0x63, kByteArray),
    Bit(0x28, 5, 0x73, kByteArray),
    Bit(0x28, 6, 0x95, kByteArray),
    Bit(0x28, 7, 0x9D, kByteArray),
    Bits(0x28, 11, 8, 0xB5, kByteArray),
    BitsW(0x28, 21, 12, 0xA5, kWordArray),
    Set(0x28, 23),
    Clear(0x28, 24),
    Clear(0x28, 25),
    Clear(0x28, 26),
};
constexpr uint32_t kSataPortWord = 0x28;
constexpr uint32_t kSataPortForceEnableByte = 0x94;
constexpr uint32_t kSataPortEnableArray = 0x4B;
constexpr uint32_t kSataPortBit2GateArray = 0x53;
constexpr uint32_t kSataPortBit2Array = 0x5B;

// The setup bytes 0x670 to 0x67B are consecutive but their fields are not in order.
constexpr FieldRow kSataOptions[] = {
    Bits(0x48, 1, 0, 0x670),   Bits(0x48, 3, 2, 0x671),   Bits(0x48, 5, 4, 0x672),
    Bits(0x48, 7, 6, 0x673),   Bits(0x48, 9, 8, 0x676),   Bits(0x48, 11, 10, 0x677),
    Bits(0x48, 13, 12, 0x678), Bits(0x48, 15, 14, 0x679), Bits(0x48, 17, 16, 0x674),
    Bit(0x48, 18, 0x675),      Bits(0x48, 20, 19, 0x67A), Bit(0x48, 21, 0x67B),
    Bit(0x48, 22, 0x66F),
};

constexpr uint32_t kSataConstantByte = 0x1F;
constexpr uint32_t kSataPcdByte = 0x21;
constexpr uint32_t kSataPcdToken = 0xF3;

// --- SATA root-port assignment block 43B6F112 -----------------------------------------

constexpr FieldRow kSataAssignmentFlags[] = {
    Bit(0x1C, 0, 0x83),  Bit(0x1C, 1, 0x84),  Bit(0x1C, 2, 0x85),     Bit(0x1C, 3, 0x86),
    Bit(0x1C, 4, 0x87),  Bit(0x1C, 5, 0x88),  Bits(0x1C, 7, 6, 0x8D), Bit(0x1C, 8, 0x89),
    Bit(0x1C, 9, 0x8A),  Bit(0x1C, 10, 0x8B), Bit(0x1C, 11, 0x8C),    Bit(0x1C, 13, 0x90),
    Bit(0x1C, 14, 0x91),
};

static_assert(ValidFieldTable(kSataController) && ValidFieldTable(kSataPort) &&
              ValidFieldTable(kSataOptions) && ValidFieldTable(kSataAssignmentFlags));

// Assignment entry of each PCH root port (0-based) on series A; kNoEntry for none.
constexpr uint8_t kNoEntry = 0x63;
constexpr uint8_t kSeriesARootPortEntry[24] = {
    kNoEntry, kNoEntry, kNoEntry, kNoEntry, kNoEntry, kNoEntry, kNoEntry, kNoEntry,  // 0-7
    0,        0,        0,        0,                                                 // 8-11
    kNoEntry, kNoEntry, kNoEntry, kNoEntry,                                          // 12-15
    2,        2,        2,        2,                                                 // 16-19
    1,        1,        1,        1,                                                 // 20-23
};
constexpr uint32_t kAssignmentEntries = 3;
constexpr uint32_t kAssignmentEntryWord = 0x20;
constexpr uint32_t kAssignmentRootPortArray = 0xBD;

uint8_t AssignmentEntry(bool series_a, uint32_t root_port) {
  return series_a && root_port < sizeof kSeriesARootPortEntry ? kSeriesARootPortEntry[root_port]
                                                              : kNoEntry;
}

}  // namespace

void UpdateSataBlock(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock sata;
  if (!pch::FindBlock(m, policy, pch::kSataBlockGuid, &sata)) return;
  const FieldBuffer setup = pch::AsFieldBuffer(pch.bytes);

  ApplyFieldTable(m, sata, kSataController, &setup, 1);
  sata.Write8(m, kSataConstantByte, 1);
  sata.Write8(m, kSataPcdByte, PcdGetBool(m, kSataPcdToken) ? 1 : 0);

  // The per-port arrays hold eight ports; the count never exceeds that.
  const uint32_t ports = GetPchSataPortCount(m);
  for (uint32_t i = 0; i < ports && i < 8; ++i) {
    pch::ApplyInstance(m, sata, kSataPort, setup, kSataPortStride, i);
    const uint32_t enable =
        pch.U8(kSataPortForceEnableByte) != 0 ? 1u : pch.U8(kSataPortEnableArray + i);
    sata.WriteBit(m, kSataPortWord + kSataPortStride * i, 0, enable);
  }
  if (DetectPchSeries(m) == PchSeriesB) {
    for (uint32_t i = 0; i < ports && i < 8; ++i) {
      if (pch.U8(kSataPortBit2GateArray + i) != 0) {
        sata.WriteBit(m, kSataPortWord + kSataPortStride * i, 2, pch.U8(kSataPortBit2Array + i));
      }
    }
  }

  ApplyFieldTable(m, sata, kSataOptions, &setup, 1);
}

void UpdateSataRootPortAssignment(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kSataRootPortAssignmentBlockGuid, &block)) return;
  ApplyFieldTable(m, block, kSataAssignmentFlags, pch.bytes, kPchSetupSize);

  if (pch.U8(0x48) == 1 && pch.U8(0x49) == 1) {
    const bool series_a = IsPchSeriesA(m);
    const uint32_t root_ports = GetPchRootPortCount(m);
    for (uint32_t i = 0; i < root_ports; ++i) {
      const uint8_t entry = AssignmentEntry(series_a, i);
      if (pch.U8(kAssignmentRootPortArray + i) == 0 || entry >= kAssignmentEntries) continue;
      const uint32_t word = kAssignmentEntryWord + 4 * entry;
      block.SetBits(m, word, 5, 1, i + 1);
      block.SetBit(m, word, 0);
    }
  } else {
    for (uint32_t e = 0; e < kAssignmentEntries; ++e) {
      block.ClearBit(m, kAssignmentEntryWord + 4 * e, 0);
    }
  }
}

}  // namespace pei
