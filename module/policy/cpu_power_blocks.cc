/*
 * Copies processor power, ratio and voltage options from setup data into four configuration blocks
 * of the silicon policy. Constant tables describe the plain moves from a setup offset to a block
 * offset, and helper functions add what needs code: unit conversion, sign handling, limits and
 * conditional writes. `UpdateCpuPowerPolicy` finds the blocks, reads one MSR for two lower limits,
 * then interleaves table passes with the helpers. Several tables fill bits of the same 32-bit
 * word, so their bit ranges must stay disjoint.
 */
#include "module/policy/cpu_power_blocks.h"

#include "module/platform/pei_access.h"
#include "module/policy/config_block.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"

namespace pei {
namespace {

using namespace field;

// --- Power-management block A021E31D ---------------------------------------------
constexpr FieldRow kPowerFirstFields[] = {
    Bit(0x1C, 21, 0x16),
    Bit(0x1C, 7, 0x1D),
};
// The three power groups: an enable byte, a 32-bit power value, a time byte and
// flag bytes. The power values are computed beside these rows.
constexpr FieldRow kPowerGroup1Fields[] = {
    // when `CpuSetup` 0x1B != 0
    Dword(0x34, 0x1C),
};
constexpr FieldRow kPowerGroupBaseFields[] = {
    Bit(0x1C, 8, 0x30),
};
// Bits 16:9 fit exactly between bit 8 of the base group and bit 17, so none of these ranges can
// grow without hitting a neighbour.
constexpr FieldRow kPowerGroup2Fields[] = {
    // when `CpuSetup` 0x22 != 0
    Dword(0x38, 0x27),
    Bits(0x1C, 16, 9, 0x28),
    Bit(0x1C, 17, 0x29),
};
constexpr FieldRow kPowerGroup3Fields[] = {
    // when `CpuSetup` 0x2A != 0
    Bit(0x1C, 18, 0x2F),
};
// Bits 19, 20 and 25 of the word at 0x1C appear in no table here; they keep what the block already
// held.
constexpr FieldRow kPowerFeatureFields[] = {
    Bits(0x1C, 6, 5, 0x4A),
    Bits(0x1C, 4, 3, 0x0B),
    Bit(0x1C, 22, 0x172),
    // The byte at 0x29 is written with 8-bit accesses; its bits 1 and 7 stay.
    Bit8(0x29, 0, 0x0C),
    Bit8(0x29, 2, 0x0E),
    Bit8(0x29, 3, 0x0F),
    Bit8(0x29, 4, 0x10),
    Bit8(0x29, 5, 0x11),
    Bit8(0x29, 6, 0x12),
    Bit(0x1C, 23, 0x197),
};
constexpr FieldRow kPowerLastFields[] = {
    Byte(0x2A, 0x17A),
    Byte(0x2B, 0x17C),
};

// --- Ratio-table block 562FA1C8 ----------------------------------------------------
constexpr FieldRow kRatioFlagFields[] = {
    Bit(0x74, 0, 0x45),
};

// --- Block 04E7F850 -----------------------------------------------------------------
constexpr FieldRow k04E7F850FlagFields[] = {
    Bit(0x1C, 0, 0x31),
    Bit(0x1C, 9, 0x37),
};
constexpr FieldRow k04E7F850RatioFields[] = {
    Bits(0x1C, 8, 1, 0x36),
};
constexpr FieldRow k04E7F850LastFields[] = {
    Word(0x24, 0xFA),
};

// --- Block 254766C9 (entry 0 of its arrays) --------------------------------------------
constexpr FieldRow kVoltageFirstFields[] = {
    Byte(0x20, 0xF8),
};
constexpr FieldRow kVoltageSecondFields[] = {
    Word(0x24, 0x167),   Byte(0x22, 0x169), Byte(0xD5, 0x202),
    Bit(0x1C, 3, 0x16D), Word(0xB4, 0x16E), Word(0xB6, 0x170),
};
// Entry 0 fields written only when `CpuSetup` 0xFC is not 0.
constexpr FieldRow kVoltageEntryFieldsWhenEnabled[] = {
    Word(0x46, 0x101), Word(0x50, 0x103), Word(0x5A, 0x105), WordB(0x82, 0x109), Byte(0x8C, 0x107),
    Byte(0x91, 0x108), Byte(0x96, 0xFC),  Byte(0x9B, 0x114), Byte(0xA5, 0x116),
};
constexpr FieldRow kVoltageEntryFields[] = {
    Byte(0xAA, 0x16B),
    Byte(0xAF, 0x16C),
};
constexpr FieldRow kVoltageLastFields[] = {
    Bit(0x1C, 0, 0x16A), Bit(0x1C, 4, 0x201), Byte(0xD8, 0x209),
    Byte(0xD9, 0x20A),   Byte(0xDA, 0x20B),
};

// A table is checked at compile time only if it is named here, so a new one has to be added by
// hand.
static_assert(ValidFieldTable(kPowerFirstFields) && ValidFieldTable(kPowerGroup1Fields) &&
              ValidFieldTable(kPowerGroupBaseFields) && ValidFieldTable(kPowerGroup2Fields) &&
              ValidFieldTable(kPowerGroup3Fields) && ValidFieldTable(kPowerFeatureFields) &&
              ValidFieldTable(kPowerLastFields) && ValidFieldTable(kRatioFlagFields) &&
              ValidFieldTable(k04E7F850FlagFields) && ValidFieldTable(k04E7F850RatioFields) &&
              ValidFieldTable(k04E7F850LastFields) && ValidFieldTable(kVoltageFirstFields) &&
              ValidFieldTable(kVoltageSecondFields) &&
              ValidFieldTable(kVoltageEntryFieldsWhenEnabled) &&
              ValidFieldTable(kVoltageEntryFields) && ValidFieldTable(kVoltageLastFields));

// Setup offsets of the computed values.
constexpr uint32_t kGroup1Enable = 0x1B;
// Group 1 has its power value before its enable byte (0x17 to 0x1A, then 0x1B); groups 2 and 3
// have the enable byte first.
constexpr uint32_t kGroup1Power = 0x17;
constexpr uint32_t kGroupBasePower = 0x1E;
constexpr uint32_t kGroup2Enable = 0x22;
constexpr uint32_t kGroup2Power = 0x23;
constexpr uint32_t kGroup3Enable = 0x2A;
constexpr uint32_t kGroup3Power = 0x2B;

constexpr uint32_t kRatioLockSetup = 0x45;
constexpr uint32_t kRatioFlagSetup = 0x46;
constexpr uint32_t kRatioFlagOverrideSetup = 0x5E9;  // in `Setup`
constexpr uint32_t kRatioGroupSetup = 0x5B;          // three 10-byte groups
constexpr uint32_t kRatioGroupSetupStride = 10;
constexpr uint32_t kRatioGroupBlock = 0x5C;  // three 8-byte groups
constexpr uint32_t kRatioGroupBlockStride = 8;
constexpr uint32_t kRatioGroups = 3;
constexpr uint32_t kRatioCountSetup = 0x80;
constexpr uint32_t kRatioListSetup = 0x81;
constexpr uint32_t kRatioListBlock = 0x24;
// Forty bytes from 0x24 end at 0x4B, right before the second list at 0x4C, and in setup 0x81 plus
// 40 is likewise 0xA9. A higher limit would run into the second list on both sides.
constexpr uint32_t kRatioListMax = 40;
constexpr uint32_t kSecondListSetup = 0xA9;
constexpr uint32_t kSecondListBlock = 0x4C;
constexpr uint32_t kSecondListLength = 16;

constexpr uint32_t kTurboRatioSetup = 0xD6;  // eight bytes
constexpr uint32_t kTurboRatioBlock = 0x20;

constexpr uint32_t kVoltageEnableSetup = 0xFC;

// A 32-bit power value in thousandths as a 16-bit value in eighths.
uint16_t Eighths(const CpuSetupBuffer& cpu, uint32_t offset) {
  // The division drops the remainder and the cast keeps the low 16 bits: 15000 gives 120, 124
  // gives 0, and 8192000 gives 65536, which is stored as 0.
  return static_cast<uint16_t>(cpu.U32(offset) / 125);
}

// A 16-bit magnitude with its sign byte (1: negative) as a two's-complement value.
uint16_t SignedValue(const CpuSetupBuffer& cpu, uint32_t magnitude, uint32_t sign) {
  const uint16_t v = cpu.U16(magnitude);
  // Subtracting from 0x10000 negates within 16 bits: 0x0032 becomes 0xFFCE, and 0 wraps back to 0.
  // A sign byte other than 1 leaves the magnitude as it is.
  return cpu.U8(sign) == 1 ? static_cast<uint16_t>(0x10000u - v) : v;
}

void Apply(Machine& m, const ConfigBlock& block, const FieldRow* rows, uint32_t count,
           const CpuSetupBuffer& cpu) {
  const FieldBuffer source{cpu.bytes, kCpuSetupSize};
  ApplyFieldTable(m, block, rows, count, &source, 1);
}
template <uint32_t N>
void Apply(Machine& m, const ConfigBlock& block, const FieldRow (&rows)[N],
           const CpuSetupBuffer& cpu) {
  Apply(m, block, rows, N, cpu);
}

struct PowerBlocks {
  ConfigBlock power, voltage, ratio, b04e7f850;
};

// The four power words lie side by side from 0x2C to 0x33. A group whose enable byte is 0 is not
// cleared: its word and rows are left out, so the block keeps its earlier contents. The base group
// has no enable byte and is written regardless.
void WritePowerGroups(Machine& m, const ConfigBlock& b, const CpuSetupBuffer& cpu) {
  if (cpu.U8(kGroup1Enable) != 0) {
    b.Write16(m, 0x2C, Eighths(cpu, kGroup1Power));
    Apply(m, b, kPowerGroup1Fields, cpu);
  }
  b.Write16(m, 0x2E, Eighths(cpu, kGroupBasePower));
  Apply(m, b, kPowerGroupBaseFields, cpu);
  if (cpu.U8(kGroup2Enable) != 0) {
    b.Write16(m, 0x30, Eighths(cpu, kGroup2Power));
    Apply(m, b, kPowerGroup2Fields, cpu);
  }
  if (cpu.U8(kGroup3Enable) != 0) {
    b.Write16(m, 0x32, Eighths(cpu, kGroup3Power));
    Apply(m, b, kPowerGroup3Fields, cpu);
  }
}

void WriteRatioFlagsAndGroups(Machine& m, const ConfigBlock& b,
                              const VariableBuffer<kSetupSize>& setup, const CpuSetupBuffer& cpu) {
  Apply(m, b, kRatioFlagFields, cpu);
  // Both tests compare with exactly 1, so a value of 2 in either byte does not clear the flag.
  const bool flag_cleared = cpu.U8(kRatioLockSetup) == 1 || setup.U8(kRatioFlagOverrideSetup) == 1;
  b.WriteBit(m, 0x74, 1, flag_cleared ? 0 : cpu.U8(kRatioFlagSetup));
  for (uint32_t g = 0; g < kRatioGroups; ++g) {
    const uint32_t from = kRatioGroupSetup + kRatioGroupSetupStride * g;
    const uint32_t to = kRatioGroupBlock + kRatioGroupBlockStride * g;
    // For group 0, setup bytes 0x63 and 0x64 go to 0x5C and 0x5D, and the 32-bit powers at 0x5B
    // and 0x5F become words at 0x60 and 0x62. Offsets 2 and 3 of a block group are not written.
    b.Write8(m, to + 0, cpu.U8(from + 8));
    b.Write8(m, to + 1, cpu.U8(from + 9));
    b.Write16(m, to + 4, Eighths(cpu, from + 0));
    b.Write16(m, to + 6, Eighths(cpu, from + 4));
  }
}

void WriteRatioLists(Machine& m, const ConfigBlock& b, const CpuSetupBuffer& cpu,
                     uint8_t efficiency) {
  // Read even when the count is 0, so 0x1C gets a value although no list entry is copied.
  const uint8_t first = cpu.U8(kRatioListSetup);
  b.Write8(m, 0x1C, first > efficiency ? first : efficiency);
  const uint8_t count = cpu.U8(kRatioCountSetup);
  // The count is stored as given, while the copy stops at 40: a count of 200 stores 200 and copies
  // 40 entries.
  b.Write8(m, 0x1D, count);
  const uint32_t listed = count < kRatioListMax ? count : kRatioListMax;
  for (uint32_t i = 0; i < listed; ++i)
    b.Write8(m, kRatioListBlock + i, cpu.U8(kRatioListSetup + i));
  if (count > kSecondListLength) {
    for (uint32_t i = 0; i < kSecondListLength; ++i) {
      b.Write8(m, kSecondListBlock + i, cpu.U8(kSecondListSetup + i));
    }
  }
}

// Word arrays of five entries start 10 bytes apart (0x28, 0x32, 0x3C), so a write past entry 0
// would need its own index step. For the words tested against 0 here, a setup value of 0 means
// that the block keeps its own.
void WriteVoltageEntry(Machine& m, const ConfigBlock& b, const CpuSetupBuffer& cpu) {
  const bool enabled = cpu.U8(kVoltageEnableSetup) != 0;
  const uint16_t first = cpu.U16(0x112);
  if (enabled && first != 0) b.Write16(m, 0x28, first);
  // This word and the next depend on their own value alone, not on the enable byte.
  if (cpu.U16(0xFD) != 0) b.Write16(m, 0x32, cpu.U16(0xFD));
  if (cpu.U16(0xFF) != 0) b.Write16(m, 0x3C, cpu.U16(0xFF));
  if (enabled) {
    Apply(m, b, kVoltageEntryFieldsWhenEnabled, cpu);
    b.Write16(m, 0x64, SignedValue(cpu, 0x10B, 0x10D));
    if (cpu.U16(0x10E) != 0) b.Write16(m, 0x6E, cpu.U16(0x10E));
  }
  Apply(m, b, kVoltageEntryFields, cpu);
  // Shares its condition with the word at 0x28, so the two are written together or not at all.
  if (enabled && first != 0) b.Write32(m, 0xBC, cpu.U32(0x1FD));
}

}  // namespace

EfiStatus UpdateCpuPowerPolicy(Machine& m, const VariableBuffer<kSetupSize>& setup,
                               const CpuSetupBuffer& cpu) {
  PhysAddr policy;
  // A failed lookup is not reported to the caller. With the null address no block is found, yet
  // the MSR is still read and the result is still success.
  if (PeiLocatePpi(m, kSiliconPolicyGuid, &policy) != EFI_SUCCESS) policy = kNullAddr;
  // A block that is not found keeps size 0, so every write to it is skipped.
  PowerBlocks blocks;
  pch::FindBlock(m, policy, kPowerManagementBlockGuid, &blocks.power);
  pch::FindBlock(m, policy, kBlock254766C9Guid, &blocks.voltage);
  pch::FindBlock(m, policy, kRatioTableBlockGuid, &blocks.ratio);
  pch::FindBlock(m, policy, kBlock04E7F850Guid, &blocks.b04e7f850);

  const uint64_t platform_info = m.ReadMsr(kMsrPlatformInfo);
  // The casts keep one byte each: 0x0000080000002000 gives 0x20 here and 8 for the efficiency
  // ratio.
  const auto nonturbo = static_cast<uint8_t>(platform_info >> 8);
  const auto efficiency = static_cast<uint8_t>(platform_info >> 40);

  Apply(m, blocks.power, kPowerFirstFields, cpu);
  WriteRatioFlagsAndGroups(m, blocks.ratio, setup, cpu);
  WritePowerGroups(m, blocks.power, cpu);

  Apply(m, blocks.b04e7f850, k04E7F850FlagFields, cpu);
  blocks.b04e7f850.Write16(m, 0x20, Eighths(cpu, 0x32));
  Apply(m, blocks.b04e7f850, k04E7F850RatioFields, cpu);
  blocks.b04e7f850.Write16(m, 0x22, Eighths(cpu, 0x38));

  Apply(m, blocks.power, kPowerFeatureFields, cpu);
  WriteRatioLists(m, blocks.ratio, cpu, efficiency);

  // A turbo ratio below the maximum non-turbo ratio keeps the byte of MSR 0x1AD.
  for (uint32_t k = 0; k < 8; ++k) {
    // The eight bytes are judged one by one, and a ratio equal to the limit is taken.
    const uint8_t ratio = cpu.U8(kTurboRatioSetup + k);
    if (ratio >= nonturbo) blocks.power.Write8(m, kTurboRatioBlock + k, ratio);
  }
  Apply(m, blocks.power, kPowerLastFields, cpu);

  Apply(m, blocks.voltage, kVoltageFirstFields, cpu);
  // Here the sign byte (0x191) precedes its magnitude (0x192), the reverse of the pair at 0x10B
  // and 0x10D.
  blocks.voltage.Write16(m, 0xB8, SignedValue(cpu, 0x192, 0x191));
  Apply(m, blocks.b04e7f850, k04E7F850LastFields, cpu);
  Apply(m, blocks.voltage, kVoltageSecondFields, cpu);
  WriteVoltageEntry(m, blocks.voltage, cpu);
  Apply(m, blocks.voltage, kVoltageLastFields, cpu);
  return EFI_SUCCESS;
}

}  // namespace pei
