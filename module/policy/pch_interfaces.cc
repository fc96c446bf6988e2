// The controller interface block 6CC06EBF (three arrays of per-controller entries,
// fixed pad descriptors per PCH series), the auxiliary interface block 433AE2AA, the
// rule that disables auxiliary interfaces whose controller counterpart is in use,
// and block E53EBEF7.
//
// The pad descriptors are handed to the silicon code unchanged; their chip nibble
// (bits 27:24) is 9 for series B and 8 for series A, as in a GPIO pad identifier.
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/pch_blocks.h"

namespace pei {
namespace {

using namespace field;
using pch::kByteArray;
using pch::kWordArray;

// --- Controller interface block 6CC06EBF ------------------------------------------------

// Array A: seven 8-byte entries; entry k reads byte 0x628 + k and the byte pair at
// 0x61A + 2·k.
constexpr uint32_t kArrayACount = 7;
constexpr uint32_t kArrayAStride = 8;
constexpr FieldRow kArrayA[] = {
    Byte(0x1C, 0x628, kByteArray),
    Byte(0x1E, 0x61A, kWordArray),
    Byte(0x1F, 0x61B, kWordArray),
};
// Forced to 0 afterwards when the `Setup` byte at 0x506 is nonzero.
constexpr uint32_t kArrayAEntry1Byte = 0x26;
constexpr uint32_t kArrayAOverrideSetupByte = 0x506;

// Array B: eight 12-byte entries; byte 0x55 of each comes from PCD 0x7F + k.
constexpr uint32_t kArrayBCount = 8;
constexpr uint32_t kArrayBStride = 12;
constexpr FieldRow kArrayB[] = {
    Byte(0x54, 0x64D, kByteArray),
};
constexpr uint32_t kArrayBPcdByte = 0x55;
constexpr uint32_t kArrayBPcdFirstToken = 0x7F;

// Series B only.
constexpr uint32_t kSeriesBWord0 = 0x88;
constexpr uint32_t kSeriesBValue0 = 0x1947CC08;
constexpr uint32_t kSeriesBWord1 = 0x8C;
constexpr uint32_t kSeriesBValue1 = 0x1947AC09;

// Array C: seven 28-byte entries.
constexpr uint32_t kArrayCCount = 7;
constexpr uint32_t kArrayCStride = 28;
constexpr FieldRow kArrayC[] = {
    Byte(0xBB, 0x63F, kByteArray),
    Byte(0xCC, 0x631, kByteArray),
    Byte(0xCE, 0x646, kByteArray),
    Byte(0xCF, 0x638, kByteArray),
};

// Pad descriptors of entry C0, at 0xBC, 0xC0, 0xC4 and 0xC8.
constexpr uint32_t kEntryC0Pads = 0xBC;
constexpr uint32_t kSeriesBEntryC0Pads[4] = {0x290C0201, 0x290C1202, 0x290C2200, 0x290C3203};
constexpr uint32_t kSeriesAEntryC0Pads[4] = {0x18050208, 0x18051209, 0x1805220A, 0x1805320B};
// Byte 0xCC of entry C0 is cleared instead when device 0:20.3 is present.
constexpr uint32_t kEntryC0ModeByte = 0xCC;
constexpr PciCfgAddress kEntryC0Device = PciAddress(0, 20, 3, 0);

// `PchSetup` byte 0x08 = v in 1..7 marks array-C entry v-1 with 2 and 1.
constexpr uint32_t kArrayCSelectByte = 0x08;
constexpr uint32_t kArrayCSelectBase = 0xB0;  // + 28·v

// --- Auxiliary interface block 433AE2AA --------------------------------------------------
constexpr FieldRow kAuxiliaryHead[] = {
    Byte(0x1C, 0x60A),
    Byte(0x1D, 0x60B),
};
// Groups of enable bits: entry k of a group at stride·k, source byte + k.
constexpr FieldRow kAuxiliaryGroup0[] = {Bit(0x40, 0, 0x60C, kByteArray)};
constexpr FieldRow kAuxiliaryGroup1[] = {Bit(0x88, 0, 0x60E, kByteArray)};
constexpr FieldRow kAuxiliaryGroup2[] = {Bit(0xC4, 0, 0x611, kByteArray)};
constexpr FieldRow kAuxiliaryTail[] = {Bit(0x124, 0, 0x619)};
struct AuxiliaryGroup {
  const FieldRow (&row)[1];
  uint32_t count;
  uint32_t stride;
};
constexpr AuxiliaryGroup kAuxiliaryGroups[] = {
    {kAuxiliaryGroup0, 2, 0x24},
    {kAuxiliaryGroup1, 3, 0x14},
    {kAuxiliaryGroup2, 8, 0x0C},
};

// --- Block E53EBEF7 ------------------------------------------------------------------------
constexpr FieldRow kBlockE53EBEF7[] = {
    Bit(0x1C, 0, 0x67C),
    Bit(0x1C, 1, 0x67D),
    Bit(0x1C, 2, 0x67E),
};
constexpr uint32_t kE53SeriesBWord0 = 0x20;
constexpr uint32_t kE53SeriesBValue0 = 0x2942E408;
constexpr uint32_t kE53SeriesBWord1 = 0x24;
constexpr uint32_t kE53SeriesBValue1 = 0x3942E609;

static_assert(ValidFieldTable(kArrayA) && ValidFieldTable(kArrayB) && ValidFieldTable(kArrayC) &&
              ValidFieldTable(kAuxiliaryHead) && ValidFieldTable(kAuxiliaryGroup0) &&
              ValidFieldTable(kAuxiliaryGroup1) && ValidFieldTable(kAuxiliaryGroup2) &&
              ValidFieldTable(kAuxiliaryTail) && ValidFieldTable(kBlockE53EBEF7));

void WritePads(Machine& m, const ConfigBlock& block, const uint32_t (&pads)[4]) {
  for (uint32_t j = 0; j < 4; ++j) block.Write32(m, kEntryC0Pads + 4 * j, pads[j]);
}

}  // namespace

void UpdateControllerInterfaces(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                                const SetupBuffer& setup) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kControllerInterfaceBlockGuid, &block)) return;
  const FieldBuffer source = pch::AsFieldBuffer(pch.bytes);

  for (uint32_t k = 0; k < kArrayACount; ++k) {
    pch::ApplyInstance(m, block, kArrayA, source, kArrayAStride, k);
  }
  if (setup.U8(kArrayAOverrideSetupByte) != 0) block.Write8(m, kArrayAEntry1Byte, 0);

  for (uint32_t k = 0; k < kArrayBCount; ++k) {
    pch::ApplyInstance(m, block, kArrayB, source, kArrayBStride, k);
    block.Write8(m, kArrayBPcdByte + kArrayBStride * k, PcdGet8(m, kArrayBPcdFirstToken + k));
  }

  if (IsPchSeriesB(m)) {
    block.Write32(m, kSeriesBWord0, kSeriesBValue0);
    block.Write32(m, kSeriesBWord1, kSeriesBValue1);
  }

  for (uint32_t k = 0; k < kArrayCCount; ++k) {
    pch::ApplyInstance(m, block, kArrayC, source, kArrayCStride, k);
  }
  if (PciCfgRead16(m, kEntryC0Device) != 0xFFFF) {
    block.Write8(m, kEntryC0ModeByte, 0);
  } else if (IsPchSeriesB(m)) {
    WritePads(m, block, kSeriesBEntryC0Pads);
  } else if (IsPchSeriesA(m)) {
    WritePads(m, block, kSeriesAEntryC0Pads);
  }

  const uint32_t v = pch.U8(kArrayCSelectByte);
  if (v >= 1 && v <= kArrayCCount) {
    block.Write8(m, kArrayCSelectBase + kArrayCStride * v, 2);
    block.Write8(m, kArrayCSelectBase + 1 + kArrayCStride * v, 1);
  }
}

void UpdateAuxiliaryInterfaces(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kAuxiliaryInterfaceBlockGuid, &block)) return;
  const FieldBuffer source = pch::AsFieldBuffer(pch.bytes);
  ApplyFieldTable(m, block, kAuxiliaryHead, &source, 1);
  for (const AuxiliaryGroup& g : kAuxiliaryGroups) {
    for (uint32_t k = 0; k < g.count; ++k) pch::ApplyInstance(m, block, g.row, source, g.stride, k);
  }
  ApplyFieldTable(m, block, kAuxiliaryTail, &source, 1);
}

void ResolveInterfaceConflicts(Machine& m, PhysAddr policy) {
  ConfigBlock auxiliary;
  ConfigBlock controller;
  if (!pch::FindBlock(m, policy, pch::kAuxiliaryInterfaceBlockGuid, &auxiliary) ||
      !pch::FindBlock(m, policy, pch::kControllerInterfaceBlockGuid, &controller)) {
    return;
  }
  // Array-B entry 2 (series A).
  if (IsPchSeriesA(m) && controller.Read8(m, 0x6C) != 0) auxiliary.ClearBit(m, 0x40, 0);
  // Array-C entry 1, byte 0xCC + 28.
  if (controller.Read8(m, 0xE8) != 0) auxiliary.ClearBit(m, 0x64, 0);
  // Array-B entry 5 on series B, entry 3 on series A.
  if ((IsPchSeriesB(m) && controller.Read8(m, 0x90) != 0) ||
      (IsPchSeriesA(m) && controller.Read8(m, 0x78) != 0)) {
    auxiliary.ClearBit(m, 0xB0, 0);
  }
}

void UpdateInterfaceBlockE53EBEF7(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlockE53EBEF7Guid, &block)) return;
  ApplyFieldTable(m, block, kBlockE53EBEF7, pch.bytes, kPchSetupSize);
  if (IsPchSeriesB(m)) {
    block.Write32(m, kE53SeriesBWord0, kE53SeriesBValue0);
    block.Write32(m, kE53SeriesBWord1, kE53SeriesBValue1);
  }
}

}  // namespace pei
