#include "module/policy/board_block.h"

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

// `Setup` byte 0x78C = 1 selects the table with the pad pair in entry 2.
constexpr BoardPadPair kPadTableSelected[kBoardPadPairCount] = {
    {PadId{0x00000000}, PadId{0x00000000}},
    {PadId{0x00000000}, PadId{0x00000000}},
    {PadId{0x090E0017}, PadId{0x090E0016}},
    {PadId{0x00000000}, PadId{0x00000000}},
};
constexpr BoardPadPair kPadTableOther[kBoardPadPairCount] = {};

// The byte fields that take an 8-bit PCD value, in the order the PCDs are read.
struct PcdByteField {
  uint16_t offset;
  uint32_t token;
};
constexpr PcdByteField kPcdByteFields[] = {
    {0x108, 0x23}, {0x10C, 0x24}, {0x110, 0x25}, {0x114, 0x26}, {0x118, 0x27}, {0x11C, 0x28},
};

// Bit 8 of the words at 0x108 + 4*j takes bit j of this PCD, j = 0..3.
constexpr uint32_t kFlagPcdToken = 0x29;
constexpr uint32_t kFlagWordOffset = 0x108;
constexpr unsigned kFlagBit = 8;
constexpr uint32_t kFlagCount = 4;

constexpr uint32_t kPadModeWordOffset = 0x154;
constexpr uint32_t kReservedWordOffset = 0x156;
constexpr uint16_t kPadModeSelected = 0x0010;

}  // namespace

EfiStatus UpdateBoardBlock(Machine& m) {
  ConfigBlock block;
  const bool found =
      LocateConfigBlock(m, kSiliconPolicyGuid, kBoardBlockGuid, &block) == EFI_SUCCESS;

  VariableBuffer<kSetupSize> setup;
  // The update goes on when the read fails; the buffer then holds zeros.
  ReadInto(m, SetupVariable::kSetup, setup);
  if (!found) return setup.status;

  const bool selected = setup.U8(kBoardPadSelectSetupOffset) == 1;
  const BoardPadPair* table = selected ? kPadTableSelected : kPadTableOther;
  for (uint32_t k = 0; k < kBoardPadPairCount; ++k) {
    block.Write32(m, kBoardPadTableOffset + 8 * k, table[k].first.value);
    block.Write32(m, kBoardPadTableOffset + 8 * k + 4, table[k].second.value);
  }
  block.Write16(m, kPadModeWordOffset, selected ? kPadModeSelected : 0);
  block.Write16(m, kReservedWordOffset, 0);

  for (const PcdByteField& f : kPcdByteFields) block.Write8(m, f.offset, PcdGet8(m, f.token));
  for (uint32_t j = 0; j < kFlagCount; ++j) {
    block.WriteBit(m, kFlagWordOffset + 4 * j, kFlagBit, PcdGet8(m, kFlagPcdToken) >> j);
  }
  return setup.status;
}

}  // namespace pei
