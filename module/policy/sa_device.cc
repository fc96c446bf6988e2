// `UpdateSaDevicePolicy`: the sequence of the system-agent device update and its
// graphics section.
#include "module/policy/sa_device.h"

#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/policy/bmp_image.h"
#include "module/policy/board_block.h"
#include "module/policy/field_table.h"
#include "module/policy/firmware_file.h"
#include "module/policy/sa_per_port.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

using namespace field;

// Graphics block fields from `SaSetup` (0x20 reads the enable byte after the host
// bridge test has had its say).
constexpr FieldRow kGraphicsFields[] = {
    Byte(0x1C, 0x36),  Byte(0x1D, 0x41), WordB(0x1E, 0x47), Byte(0x20, 0x42), Byte(0x21, 0x46),
    WordB(0x22, 0x48), Byte(0x24, 0x49), Byte(0x25, 0x4A),  Byte(0x26, 0x4C), Byte(0x27, 0x43),
};
// Block 53E0EF18 from `SaSetup`.
constexpr FieldRow kBlock53E0EF18Fields[] = {
    Bit(0x1C, 0, 0x89),
};
// Block 3B6D998E: 0x1C is 1 when `Setup` 0x5E9 and 0x5EB are both 1, else `SaSetup`
// 0x86; 0x1F from `SaSetup`.
constexpr FieldRow kBlock3B6D998EFields[] = {
    Byte(0x1F, 0x8C),
};
constexpr uint32_t kBlock3B6D998EChoice = 0x1C;
constexpr uint32_t kBlock3B6D998EChoiceSource = 0x86;
constexpr uint32_t kBlock3B6D998EGate1 = 0x5E9;
constexpr uint32_t kBlock3B6D998EGate2 = 0x5EB;
// Board block bit from `PchSetup`, written when `PchSetup` could be read.
constexpr FieldRow kBoardPchFields[] = {
    Bit(0xB8, 1, 0x43),
};
static_assert(ValidFieldTable(kGraphicsFields) && ValidFieldTable(kBlock53E0EF18Fields) &&
              ValidFieldTable(kBlock3B6D998EFields) && ValidFieldTable(kBoardPchFields));

constexpr uint32_t kGraphicsTablePpiFlags =
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;  // 0x80000010

ConfigBlock FindBlock(Machine& m, PhysAddr policy, const Guid& guid) {
  PhysAddr found;
  if (policy.IsNull() || FindConfigBlock(m, policy, guid, &found) != EFI_SUCCESS) {
    return ConfigBlock{};
  }
  return ConfigBlockAt(m, policy, found);
}

// Installs GraphicsTablePpi with `table` as its interface from a zero-filled pool
// descriptor; false when the descriptor cannot be had.
bool InstallGraphicsTablePpi(Machine& m, PhysAddr table) {
  const PhysAddr descriptor = AllocateZeroPool(m, kDescriptorSize);
  if (descriptor.IsNull()) return false;
  m.Write32(descriptor + kDescriptorFlagsOffset, kGraphicsTablePpiFlags);
  m.Write32(descriptor + kDescriptorGuidOffset, m.ImageAddressOf(kGraphicsTablePpiGuid).value);
  m.Write32(descriptor + kDescriptorPointerOffset, table.value);
  // Whether the PEI core took it changes nothing for the update.
  IgnoreStatus(PeiInstallPpi(m, descriptor));
  return true;
}

}  // namespace

SaDeviceBlocks FindSaDeviceBlocks(Machine& m) {
  PhysAddr policy;
  if (PeiLocatePpi(m, kSiliconPolicyGuid, &policy) != EFI_SUCCESS) policy = kNullAddr;
  SaDeviceBlocks blocks;
  blocks.graphics = FindBlock(m, policy, kGraphicsBlockGuid);
  blocks.block_53e0ef18 = FindBlock(m, policy, kSaBlock53E0EF18Guid);
  blocks.block_3b6d998e = FindBlock(m, policy, kSaBlock3B6D998EGuid);
  blocks.board = FindBlock(m, policy, kBoardBlockGuid);
  blocks.per_port = FindBlock(m, policy, kPerPortBlockGuid);
  blocks.vmd = FindBlock(m, policy, kVmdBlockGuid);
  blocks.block_8ebf9fee = FindBlock(m, policy, kSaBlock8EBF9FEEGuid);
  return blocks;
}

GraphicsServices ModuleGraphicsServices() { return {FindFirmwareFileData, ConvertBmpToPixels}; }

const Guid& SelectGraphicsTableFile(uint8_t select) {
  switch (select) {
    case 1:
      return kGraphicsTableVariant1FileGuid;
    case 2:
      return kGraphicsTableVariant2FileGuid;
    default:
      return kGraphicsTableDefaultFileGuid;
  }
}

EfiStatus UpdateSaGraphics(Machine& m, const SaDeviceBlocks& blocks,
                           const VariableBuffer<kSetupSize>& setup,
                           const VariableBuffer<kSaSetupSize>& sa, uint32_t boot_mode,
                           const GraphicsServices& services) {
  const ConfigBlock& graphics = blocks.graphics;
  ApplyFieldTable(m, graphics, kGraphicsFields, sa.bytes, kSaSetupSize);
  graphics.Write8(m, kGraphicsClearedByte, 0);

  PhysAddr pixels;
  uint32_t pixels_size = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  if (sa.U8(kGraphicsEnableSaSetup) == 1) {
    // A file that is not found leaves its address and size 0.
    PhysAddr table;
    uint32_t table_size = 0;
    IgnoreStatus(services.find_file(m, SelectGraphicsTableFile(sa.U8(kGraphicsTableSelectSaSetup)),
                                    &table, &table_size));
    if (boot_mode == BOOT_ON_S3_RESUME) table = kNullAddr;
    graphics.Write32(m, kGraphicsTableAddress, table.value);

    PhysAddr logo;
    uint32_t logo_size = 0;
    IgnoreStatus(services.find_file(m, kBootLogoFileGuid, &logo, &logo_size));
    graphics.Write32(m, kGraphicsLogoAddress, logo.value);
    graphics.Write32(m, kGraphicsLogoSize, logo_size);

    if (!InstallGraphicsTablePpi(m, table)) return EFI_OUT_OF_RESOURCES;

    // A null buffer asks the converter for a pool buffer of its own.
    PhysAddr buffer;
    uint32_t buffer_size = 0;
    uint32_t logo_height = 0;
    uint32_t logo_width = 0;
    if (services.convert_image(m, logo, logo_size, &buffer, &buffer_size, &logo_height,
                               &logo_width) == EFI_SUCCESS) {
      pixels = buffer;
      pixels_size = buffer_size;
      height = logo_height;
      width = logo_width;
    }
  }
  graphics.Write32(m, kGraphicsPixelBuffer, pixels.value);
  graphics.Write32(m, kGraphicsPixelBufferSize, pixels_size);
  graphics.Write32(m, kGraphicsLogoHeight, height);
  graphics.Write32(m, kGraphicsLogoWidth, width);

  ApplyFieldTable(m, blocks.block_53e0ef18, kBlock53E0EF18Fields, sa.bytes, kSaSetupSize);
  const bool both_gates = setup.U8(kBlock3B6D998EGate1) == 1 && setup.U8(kBlock3B6D998EGate2) == 1;
  blocks.block_3b6d998e.Write8(m, kBlock3B6D998EChoice,
                               both_gates ? 1 : sa.U8(kBlock3B6D998EChoiceSource));
  ApplyFieldTable(m, blocks.block_3b6d998e, kBlock3B6D998EFields, sa.bytes, kSaSetupSize);
  return EFI_SUCCESS;
}

EfiStatus UpdateSaDevicePolicy(Machine& m, const GraphicsServices& services) {
  const SaDeviceBlocks blocks = FindSaDeviceBlocks(m);
  const uint32_t boot_mode = PeiGetBootMode(m);

  // Reads that fail leave zeros behind (ReadSetupVariable zero-fills); only the
  // `PchSetup` and `Setup` statuses decide anything.
  VariableBuffer<kPchSetupSize> pch;
  ReadInto(m, SetupVariable::kPchSetup, pch);
  if (pch.Ok()) ApplyFieldTable(m, blocks.board, kBoardPchFields, pch.bytes, kPchSetupSize);
  VariableBuffer<kSetupSize> setup;
  ReadInto(m, SetupVariable::kSetup, setup);
  VariableBuffer<kSaSetupSize> sa;
  ReadInto(m, SetupVariable::kSaSetup, sa);

  // No graphics on a type-4 host bridge: every later use of the enable byte sees 0.
  if (IsHostBridgeType4(m)) sa.bytes[kGraphicsEnableSaSetup] = 0;

  if (setup.Ok()) {
    const EfiStatus graphics = UpdateSaGraphics(m, blocks, setup, sa, boot_mode, services);
    if (graphics != EFI_SUCCESS) return graphics;
  }
  UpdateSaVmdBlock(m, blocks.vmd, sa);
  UpdateSaOptionFields(m, blocks, setup, sa);
  UpdateSaPerPortBlock(m, blocks.per_port, sa);
  return EFI_SUCCESS;
}

EfiStatus UpdateSaDevicePolicy(Machine& m) {
  return UpdateSaDevicePolicy(m, ModuleGraphicsServices());
}

}  // namespace pei
