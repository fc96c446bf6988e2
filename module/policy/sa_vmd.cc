// The VMD block 79B52C74 with the copy of `VexarVmdOsVariable`, the value block
// 8EBF9FEE and the system-agent fields of the board block: the sections of the
// system-agent device update that run whether or not `Setup` could be read.
#include "module/platform/pei_access.h"
#include "module/policy/field_table.h"
#include "module/policy/pch_block_util.h"
#include "module/policy/sa_device.h"

namespace pei {
namespace {

using namespace field;
using pch::kByteArray;
using pch::kWordArray;

// --- VMD block (every source is `SaSetup`) --------------------------------------------
constexpr FieldRow kVmdFields[] = {
    Byte(0x1C, 0x101), Byte(0x21, 0x106), Byte(0x22, 0x107), Byte(0x23, 0x108),
    Byte(0x24, 0x109), Byte(0x25, 0x10A), Byte(0x26, 0x10B), Byte(0x27, 0x428),
};
// Entry i (0..30) at 0x28 + 4·i: bytes 1 to 3 from three arrays of 31; byte 0 stays.
constexpr uint32_t kVmdEntryCount = 31;
constexpr uint32_t kVmdEntryStride = 4;
constexpr FieldRow kVmdEntry[] = {
    Byte(0x29, 0x3B1, kByteArray),
    Byte(0x2A, 0x3D0, kByteArray),
    Byte(0x2B, 0x392, kByteArray),
};
constexpr uint32_t kVmdVariableCopy = 0xA4;
struct FixedAddress {
  uint16_t offset;
  uint32_t value;
};
constexpr FixedAddress kVmdFixedAddresses[] = {
    {0xA8, 0xA0000000},
    {0xAC, 0xA2000000},
    {0xB0, 0xA4000000},
};

// --- Value block and board block ------------------------------------------------------
constexpr FieldSource kSaSetup = FieldSource::kA;
constexpr FieldSource kSetup = FieldSource::kB;

constexpr FieldRow kValueBlockFields[] = {
    Dword(0x1C, 0x77B, kSetup),
};
// In the order they are written.
constexpr FieldRow kBoardFields[] = {
    Dword(0x15C, 0xCC, kSaSetup), Dword(0x158, 0xCB, kSaSetup), Dword(0x164, 0xCE, kSaSetup),
    Dword(0x160, 0xCD, kSaSetup), Byte(0x16C, 0x40E, kSaSetup), Byte(0x16D, 0x972, kSetup),
};
// 0x16E: 1 when `Setup` 0x976 is 0, else 0.
constexpr uint32_t kBoardInvertedByte = 0x16E;
constexpr uint32_t kBoardInvertedSource = 0x976;
// Entry k (0..3) at 0x20·k from these offsets; sources are `SaSetup` arrays of four.
constexpr uint32_t kBoardEntryCount = 4;
constexpr uint32_t kBoardEntryStride = 0x20;
constexpr FieldRow kBoardEntry[] = {
    Byte(0x1F, 0xD3, kByteArray), Byte(0x20, 0xCF, kByteArray), Byte(0x32, 0xD7, kByteArray),
    Byte(0x33, 0xDB, kByteArray), Word(0x34, 0xDF, kWordArray), Byte(0x36, 0xE7, kByteArray),
    Byte(0x37, 0xEB, kByteArray), Word(0x38, 0xEF, kWordArray), Byte(0x3A, 0xF7, kByteArray),
    Byte(0x3B, 0xFB, kByteArray),
};
// 0x168: 1 when `Setup` 0x743 is 1 and the boolean PCD 0x16 is TRUE, else 0.
constexpr uint32_t kBoardPcdGatedByte = 0x168;
constexpr uint32_t kBoardPcdGate = 0x743;
constexpr uint32_t kBoardPcdToken = 0x16;

static_assert(ValidFieldTable(kVmdFields) && ValidFieldTable(kVmdEntry) &&
              ValidFieldTable(kValueBlockFields) && ValidFieldTable(kBoardFields) &&
              ValidFieldTable(kBoardEntry));
// The entries end where the variable address starts.
static_assert(0x28 + kVmdEntryStride * kVmdEntryCount == kVmdVariableCopy);
// Board entry 3's last field ends before the values at 0x158.
static_assert(0x3B + kBoardEntryStride * (kBoardEntryCount - 1) < 0x158);

}  // namespace

void UpdateSaVmdBlock(Machine& m, const ConfigBlock& vmd, const VariableBuffer<kSaSetupSize>& sa) {
  if (!Found(vmd)) return;
  const FieldBuffer setup = pch::AsFieldBuffer(sa.bytes);
  ApplyFieldTable(m, vmd, kVmdFields, &setup, 1);
  for (uint32_t i = 0; i < kVmdEntryCount; ++i) {
    pch::ApplyInstance(m, vmd, kVmdEntry, setup, kVmdEntryStride, i);
  }
  for (const FixedAddress& a : kVmdFixedAddresses) vmd.Write32(m, a.offset, a.value);

  // The copy is zero-filled before it is read into; without the variable, or without
  // pool for it, there is no copy (null). The status of the read into the copy is not
  // looked at: the silicon code is given the copy either way.
  PhysAddr copy;
  uint32_t size = 0;
  IgnoreStatus(ReadSetupVariableQuerySize(m, SetupVariable::kVexarVmdOsVariable, &copy, &size));
  vmd.Write32(m, kVmdVariableCopy, copy.value);
}

void UpdateSaOptionFields(Machine& m, const SaDeviceBlocks& blocks,
                          const VariableBuffer<kSetupSize>& setup,
                          const VariableBuffer<kSaSetupSize>& sa) {
  const FieldBuffer sources[2] = {pch::AsFieldBuffer(sa.bytes), pch::AsFieldBuffer(setup.bytes)};
  ApplyFieldTable(m, blocks.block_8ebf9fee, kValueBlockFields, sources, 2);

  const ConfigBlock& board = blocks.board;
  if (!Found(board)) return;
  ApplyFieldTable(m, board, kBoardFields, sources, 2);
  board.Write8(m, kBoardInvertedByte, setup.U8(kBoardInvertedSource) == 0 ? 1 : 0);
  for (uint32_t k = 0; k < kBoardEntryCount; ++k) {
    pch::ApplyInstance(m, board, kBoardEntry, sources[0], kBoardEntryStride, k);
  }
  const bool pcd_on = setup.U8(kBoardPcdGate) == 1 && PcdGetBool(m, kBoardPcdToken);
  board.Write8(m, kBoardPcdGatedByte, pcd_on ? 1 : 0);
}

}  // namespace pei
