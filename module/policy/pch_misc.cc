// The further PCH blocks of the PCH block update, each filled from `PchSetup` and,
// where the block needs them, from `Setup`, `SaSetup`, PCDs, the pre-memory gate or
// hardware registers; and the fields of block 93826157 that the full update adds.
#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/pch_blocks.h"

namespace pei {
namespace {

using namespace field;

uint32_t Bit0(bool v) { return v ? 1u : 0u; }

// --- 4B2DE99E ------------------------------------------------------------------------
// Bit 0 of the word at 0x1C <- `PchSetup` 0x09 unless either register says otherwise.
constexpr PhysAddr kDisableRegister(0xFE001E44);
// Offset 0x10 is the first base address register of bus 0, device 31, function 5.
constexpr PciCfgAddress kWindowBar = PciAddress(0, 31, 5, 0x10);
constexpr uint32_t kWindowRegister = 0x60;
constexpr uint32_t kWindowDisabledValue = 0x7FFF;

// --- 7EB3CE7E ------------------------------------------------------------------------
constexpr FieldRow kBlock7EB3CE7E[] = {
    Bit(0x1C, 0, 0x4D3),
    Bits(0x1C, 5, 2, 0x4E2),
    Bit(0x1C, 1, 0x4E5),
};
// When this setup byte is zero, the count byte and the address word of the list are left as they
// were.
constexpr uint32_t kValueListGate = 0x4CF;
constexpr uint32_t kValueListSelect = 0x4F2;
constexpr uint32_t kValueListCountByte = 0x20;
constexpr uint32_t kValueListAddressWord = 0x24;
// The same offset as the count byte, but in the pre-memory block, which is only read.
constexpr uint32_t kValueListGateByte = 0x20;  // of block D38F1E2B
constexpr uint32_t kValueListFirstPcd = 0x2E;
constexpr uint32_t kValueListPcdsWhenClear[] = {0x45, 0x46};
constexpr uint32_t kValueListPcdsWhenSet[] = {0x1E, 0x1F, 0x20};
// The longest list is the first PCD plus the three of the "set" choice, so four entries always
// suffice.
constexpr uint32_t kValueListMax = 4;

// --- 8A838E0A ------------------------------------------------------------------------
// Bit 2 (forced by the gate) is written beside the table.
constexpr FieldRow kBlock8A838E0A[] = {
    Bit(0x1C, 3, 0x1D),
};
constexpr uint32_t kGateBitSource = 0x1C;

// --- 68EE8BD4 ------------------------------------------------------------------------
// The masks are built beside the table.
constexpr FieldRow kBlock68EE8BD4[] = {
    BitsW(0x1C, 15, 5, 0x6A2), BitsW(0x20, 19, 4, 0x6B9), BitsW(0x24, 15, 5, 0x6A5),
    BitsW(0x28, 19, 4, 0x6BB), BitsW(0x2C, 15, 5, 0x6A8), BitsW(0x30, 19, 4, 0x6BD),
    Byte(0x34, 0x6AC),         Byte(0x35, 0x6AB),         Byte(0x36, 0x6AA),
    BitsW(0x38, 10, 0, 0x6AD), Bit(0x3C, 0, 0x6AF),
};
// A mask field: bits width-1:0 of the word at `offset` receive the OR over k of
// (setup byte first + k) << k, cut to the width.
struct MaskField {
  // Offset of the target word in the block.
  uint16_t offset;
  uint8_t width;
  // Index of the first of `width` consecutive `PchSetup` bytes.
  uint16_t first;
};
// These masks take the low bits that the table rows for the same words leave free. At 0x1C the
// mask fills bits 4:0 from bytes 0x68A to 0x68E, and the table row fills bits 15:5. Widening a
// mask would make the two overlap.
constexpr MaskField kMasks68EE8BD4[] = {
    {0x1C, 5, 0x68A}, {0x20, 4, 0x699}, {0x24, 5, 0x68F}, {0x28, 4, 0x69D}, {0x2C, 5, 0x694},
};

// --- 2873D0F1 ------------------------------------------------------------------------
constexpr FieldRow kBlock2873D0F1[] = {
    Bit(0x1C, 0, 0x5FF),
};
constexpr uint32_t kModeSource = 0x600;

// --- 93826157 ------------------------------------------------------------------------
// Bits 4:2, 10, 11 and 15 of the word at 0x24 are written beside the table.
constexpr FieldRow kBlock93826157[] = {
    Bit(0x1C, 1, 0x0C),     Bit(0x1C, 3, 0x0E),  Bit(0x1C, 4, 0x0F),   Bit(0x1C, 5, 0x05),
    Bits(0x20, 3, 0, 0x04), Bit(0x24, 1, 0x0D),  Bit(0x24, 6, 0x06),   Set(0x24, 8),
    Bit(0x24, 12, 0x1E),    Set(0x24, 13),       Bit(0x24, 14, 0x687), Bit(0x24, 16, 0x46),
    Bit(0x24, 17, 0x6B0),   Bit(0x24, 20, 0x25), Bit(0x24, 21, 0x26),  Byte(0x2D, 0x23),
    Byte(0x2E, 0x6BF),
};
// Shared by both updates of this block: the table and the lines beside it leave bit 5 alone, and
// the full update writes only that bit here.
constexpr uint32_t k93826157Word = 0x24;
constexpr uint32_t k93826157SetupByte = 0x1C;  // of `Setup`
constexpr uint32_t k93826157Bit10Source = 0x11;
constexpr uint32_t k93826157Bit11Pcd = 0x123;
constexpr uint32_t k93826157FullBit5Source = 0x10;
constexpr uint32_t k93826157FullWord = 0x30;
constexpr uint32_t k93826157FullFirst = 0x13;

// --- 4416506D ------------------------------------------------------------------------
// Bit 0 of 0x1C (a PCD) and the words 0x2C, 0x30 and 0x34 are written beside the table.
constexpr FieldRow kBlock4416506D[] = {
    BitsW(0x20, 8, 0, 0x660),  BitsW(0x20, 17, 9, 0x662), BitsW(0x20, 26, 18, 0x664),
    Bit(0x20, 27, 0x666),      Bit(0x20, 28, 0x667),      Bit(0x20, 29, 0x668),
    Bit(0x20, 30, 0x65F),      Bit(0x20, 31, 0x601),      Bit(0x28, 0, 0x66E),
    Bit(0x28, 1, 0x669),       Bits(0x28, 10, 8, 0x66A),  Bits(0x28, 13, 11, 0x66B),
    Bits(0x28, 16, 14, 0x66C), Bits(0x28, 19, 17, 0x66D),
};
constexpr uint32_t k4416506DPcd = 0x8F;
constexpr uint32_t k4416506DWord30Pcd = 0x49;
constexpr uint32_t k4416506DWord34Pcd = 0x4A;

static_assert(ValidFieldTable(kBlock7EB3CE7E) && ValidFieldTable(kBlock8A838E0A) &&
              ValidFieldTable(kBlock68EE8BD4) && ValidFieldTable(kBlock2873D0F1) &&
              ValidFieldTable(kBlock93826157) && ValidFieldTable(kBlock4416506D));

}  // namespace

// Either hardware condition forces the bit to 0; otherwise bit 0 of the setup byte decides, so
// 0x03 gives 1 and 0xFE gives 0.
void UpdatePchBlock4B2DE99E(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock4B2DE99EGuid, &block)) return;
  // The window is consulted only when the first register does not decide.
  bool disabled = (m.Read32(kDisableRegister) & 1) != 0;
  if (!disabled) {
    // The low bits of a base address register hold flags, not address bits, so they are masked off
    // before the register offset is added.
    const PhysAddr window(PciCfgRead32(m, kWindowBar) & ~0xFFFu);
    // The whole 32-bit value must match: 0x7FFE does not disable the bit.
    disabled = m.Read32(window + kWindowRegister) == kWindowDisabledValue;
  }
  block.WriteBit(m, 0x1C, 0, disabled ? 0 : pch.U8(0x09));
}

void UpdatePchBlock7EB3CE7E(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                            PhysAddr pre_memory) {
  ConfigBlock block;
  ConfigBlock gate;
  // Both blocks are looked up before the first write, so a missing gate block also keeps the table
  // fields from being written.
  if (!pch::FindBlock(m, policy, pch::kBlock7EB3CE7EGuid, &block) ||
      !pch::FindBlock(m, pre_memory, pch::kValueListGateBlockGuid, &gate)) {
    return;
  }
  ApplyFieldTable(m, block, kBlock7EB3CE7E, pch.bytes, kPchSetupSize);
  if (pch.U8(kValueListGate) == 0) return;

  uint32_t values[kValueListMax];
  uint32_t count = 0;
  // Appends a PCD value to the list in call order. Zero values are skipped and take no slot, so
  // the count can be smaller than the number of PCDs read; the bound keeps writes inside `values`.
  auto add = [&](uint32_t token) {
    const uint32_t v = PcdGet32(m, token);
    if (v != 0 && count < kValueListMax) values[count++] = v;
  };
  add(kValueListFirstPcd);
  // Only bit 0 counts: with 0xFE the list holds at most the first PCD.
  if ((gate.Read8(m, kValueListGateByte) & 1) != 0) {
    if (pch.U8(kValueListSelect) == 0) {
      for (uint32_t token : kValueListPcdsWhenClear) add(token);
    } else {
      for (uint32_t token : kValueListPcdsWhenSet) add(token);
    }
  }

  // The count is stored whether or not the allocation succeeds. After a failure the block
  // therefore holds the count together with a zero address.
  block.Write8(m, kValueListCountByte, static_cast<uint8_t>(count));
  // An empty list still makes a request, of 0 bytes.
  const PhysAddr list = AllocateZeroPool(m, 4 * count);
  if (!list.IsNull()) {
    for (uint32_t i = 0; i < count; ++i) m.Write32(list + 4 * i, values[i]);
  }
  // The address word is written in either case, so no earlier address survives a failed
  // allocation.
  block.Write32(m, kValueListAddressWord, list.value);
}

void UpdatePchBlock8A838E0A(Machine& m, PhysAddr policy, const PchSetupBuffer& pch, bool gate) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock8A838E0AGuid, &block)) return;
  // A true gate overrides setup; otherwise bit 0 of the setup byte is used.
  block.WriteBit(m, 0x1C, 2, gate ? 1 : pch.U8(kGateBitSource));
  ApplyFieldTable(m, block, kBlock8A838E0A, pch.bytes, kPchSetupSize);
}

void UpdatePchBlock68EE8BD4(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock68EE8BD4Guid, &block)) return;
  for (const MaskField& f : kMasks68EE8BD4) {
    uint32_t mask = 0;
    // Bytes 1, 0, 1, 0, 1 give 0b10101. The bytes are not reduced to one bit first, so a value of
    // 2 at k = 0 sets bit 1 of the mask.
    for (uint32_t k = 0; k < f.width; ++k) mask |= static_cast<uint32_t>(pch.U8(f.first + k)) << k;
    block.SetBits(m, f.offset, f.width - 1, 0, mask);
  }
  ApplyFieldTable(m, block, kBlock68EE8BD4, pch.bytes, kPchSetupSize);
}

void UpdatePchBlock2873D0F1(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock2873D0F1Guid, &block)) return;
  ApplyFieldTable(m, block, kBlock2873D0F1, pch.bytes, kPchSetupSize);
  // Modes 1 and 2 are the only special values. Mode 1 sets bit 1 alone, so the result is 0b11 or
  // 0b01 depending on the bit 2 already in the block; the other modes fix both bits.
  switch (pch.U8(kModeSource)) {
    case 1:
      block.SetBit(m, 0x1C, 1);  // bit 2 keeps its value
      break;
    case 2:
      block.SetBits(m, 0x1C, 2, 1, 0b10);
      break;
    default:
      block.SetBits(m, 0x1C, 2, 1, 0b00);
      break;
  }
}

void UpdatePchBlock93826157(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                            const SetupBuffer& setup) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock93826157Guid, &block)) return;
  ApplyFieldTable(m, block, kBlock93826157, pch.bytes, kPchSetupSize);
  // A nonzero `Setup` byte sets bits 2 and 3 and clears bit 4; zero clears all three.
  block.SetBits(m, k93826157Word, 4, 2, setup.U8(k93826157SetupByte) != 0 ? 0b011 : 0b000);
  // A type 4 host bridge forces bit 10 to 1 whatever setup says.
  block.WriteBit(m, k93826157Word, 10, IsHostBridgeType4(m) ? 1 : pch.U8(k93826157Bit10Source));
  block.WriteBit(m, k93826157Word, 11, Bit0(PcdGetBool(m, k93826157Bit11Pcd)));
  block.WriteBit(m, k93826157Word, 15, Bit0(IsPchSeriesB(m)));
}

void UpdatePchBlock4416506D(Machine& m, PhysAddr policy, const PchSetupBuffer& pch,
                            const SaSetupBuffer& sa) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock4416506DGuid, &block)) return;
  block.WriteBit(m, 0x1C, 0, Bit0(PcdGetBool(m, k4416506DPcd)));
  ApplyFieldTable(m, block, kBlock4416506D, pch.bytes, kPchSetupSize);

  // Defaults for both words. They must come before the conditional writes, which replace bit 0 and
  // would otherwise be overwritten; bit 1 stays set on both paths.
  block.SetBits(m, 0x30, 1, 0, 0b11);
  block.SetBits(m, 0x34, 1, 0, 0b11);
  // Byte 0x1B6 is required together with at least one of the other two: 2, 0, 0x80 meets the
  // condition, while 1, 0, 0 and 0, 1, 1 do not.
  const bool condition = sa.U8(0x1B6) != 0 && (sa.U8(0x1B8) != 0 || sa.U8(0x1B9) != 0);
  block.WriteBit(m, 0x2C, 0, Bit0(condition));
  if (condition) {
    block.WriteBit(m, 0x30, 0, Bit0(PcdGetBool(m, k4416506DWord30Pcd)));
    block.WriteBit(m, 0x34, 0, Bit0(PcdGetBool(m, k4416506DWord34Pcd)));
    // Bit 2 of these two words is written only under the condition; otherwise it keeps the value
    // it had in the block.
    block.SetBit(m, 0x30, 2);
    block.ClearBit(m, 0x34, 2);
  }
}

void UpdatePchBlock93826157Full(Machine& m, PhysAddr policy, const PchSetupBuffer& pch) {
  ConfigBlock block;
  if (!pch::FindBlock(m, policy, pch::kBlock93826157Guid, &block)) return;
  // Only the exact value 1 clears the bit; 0, 3 and 0xFF all set it.
  block.WriteBit(m, k93826157Word, 5, Bit0(pch.U8(k93826157FullBit5Source) != 1));
  // Byte k is shifted by k and ORed in, so alternating bytes 0, 1 give 0xAA. The result is not cut
  // to eight bits: 0xFF at k = 7 reaches bit 14. The write then replaces the whole word.
  uint32_t word = 0;
  for (uint32_t k = 0; k < 8; ++k)
    word |= static_cast<uint32_t>(pch.U8(k93826157FullFirst + k)) << k;
  block.Write32(m, k93826157FullWord, word);
}

}  // namespace pei
