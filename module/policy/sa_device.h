// The system-agent device update: `UpdateSaDevicePolicy` (declared in updates.h)
// carries the system-agent choices of `PchSetup`, `Setup` and `SaSetup` into seven
// config blocks of `SiliconPolicy`. Its sequence and the graphics section live in
// sa_device.cc; the later sections beside it:
//
//   sa_device.cc    sequence; graphics block 04249AC0 with the graphics table file,
//                   GraphicsTablePpi and the boot logo converted to pixels; option
//                   blocks 53E0EF18 and 3B6D998E; the board-block bit at 0xB8
//   sa_vmd.cc       VMD block 79B52C74 with the copy of `VexarVmdOsVariable`; value
//                   block 8EBF9FEE and the system-agent fields of the board block
//   sa_per_port.cc  per-port block 9749A5FB (sa_per_port.h)
//
// The blocks are looked up once, at the start; a block that is not there is a null
// `ConfigBlock` (size 0), which every write skips. The variables are read once and
// handed to the sections.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"

namespace pei {

inline constexpr Guid kGraphicsBlockGuid = {
    0x04249AC0, 0x0088, 0x439F, {0xA7, 0x4E, 0xA7, 0x04, 0x2A, 0x06, 0x2F, 0x5D}};
inline constexpr Guid kSaBlock53E0EF18Guid = {
    0x53E0EF18, 0xB8A8, 0x4795, {0xA6, 0x6D, 0xE4, 0x77, 0x2C, 0xC3, 0xAE, 0x82}};
inline constexpr Guid kSaBlock3B6D998EGuid = {
    0x3B6D998E, 0x8B6E, 0x4F53, {0xBE, 0x41, 0x07, 0x41, 0x95, 0x53, 0x8A, 0xAF}};
inline constexpr Guid kVmdBlockGuid = {
    0x79B52C74, 0xB9BA, 0x4F36, {0xA2, 0x40, 0xF2, 0x41, 0x0D, 0x20, 0x84, 0x8A}};
inline constexpr Guid kSaBlock8EBF9FEEGuid = {
    0x8EBF9FEE, 0x7496, 0x42B4, {0xA6, 0xF6, 0xCF, 0x2B, 0x33, 0x99, 0x30, 0xD6}};

// Firmware files of the module's own volume.
inline constexpr Guid kGraphicsTableVariant1FileGuid = {
    0x8958D092, 0x7B26, 0x4E47, {0xBB, 0x98, 0x16, 0xAE, 0x2D, 0xC3, 0x15, 0xA2}};
inline constexpr Guid kGraphicsTableVariant2FileGuid = {
    0x9E971F57, 0xA748, 0x4FB5, {0xC1, 0xBC, 0x79, 0x75, 0xC4, 0xA6, 0x81, 0x7E}};
inline constexpr Guid kGraphicsTableDefaultFileGuid = {
    0x56752DA9, 0xDE6B, 0x4895, {0x88, 0x19, 0x19, 0x45, 0xB6, 0xB7, 0x6C, 0x22}};
inline constexpr Guid kBootLogoFileGuid = {
    0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Installed with the graphics table's data address as its interface (0 on S3 resume
// or when the file is absent).
inline constexpr Guid kGraphicsTablePpiGuid = {
    0x5F252C18, 0x1781, 0x4290, {0xA7, 0xB6, 0xFD, 0x99, 0x63, 0x4C, 0x6A, 0x8A}};

// `SaSetup` bytes that steer the graphics section.
inline constexpr uint32_t kGraphicsEnableSaSetup = 0x42;  // 1: logo, table and PPI
inline constexpr uint32_t kGraphicsTableSelectSaSetup = 0x44;

// Graphics block fields that are not plain moves.
inline constexpr uint32_t kGraphicsLogoAddress = 0x28;
inline constexpr uint32_t kGraphicsLogoSize = 0x2C;
inline constexpr uint32_t kGraphicsTableAddress = 0x30;
inline constexpr uint32_t kGraphicsPixelBuffer = 0x34;
inline constexpr uint32_t kGraphicsPixelBufferSize = 0x38;
inline constexpr uint32_t kGraphicsClearedByte = 0x3D;
inline constexpr uint32_t kGraphicsLogoHeight = 0x40;
inline constexpr uint32_t kGraphicsLogoWidth = 0x44;

// The blocks of the update, as looked up at its start.
struct SaDeviceBlocks {
  ConfigBlock graphics;
  ConfigBlock block_53e0ef18;
  ConfigBlock block_3b6d998e;
  ConfigBlock board;
  ConfigBlock per_port;
  ConfigBlock vmd;
  ConfigBlock block_8ebf9fee;
};
inline bool Found(const ConfigBlock& block) { return !block.base.IsNull(); }

// Looks the seven blocks up in `SiliconPolicy`, in the order of the struct; those not
// found (or all, without the policy) stay null.
SaDeviceBlocks FindSaDeviceBlocks(Machine& m);

// The file lookup and the image conversion the graphics section uses: the module's
// own are FindFirmwareFileData and ConvertBmpToPixels; tests pass theirs.
struct GraphicsServices {
  EfiStatus (*find_file)(Machine& m, Guid file, PhysAddr* data, uint32_t* size);
  EfiStatus (*convert_image)(Machine& m, PhysAddr image, uint32_t image_size, PhysAddr* buffer,
                             uint32_t* buffer_size, uint32_t* height, uint32_t* width);
};
GraphicsServices ModuleGraphicsServices();

// The whole update with the given services. EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when
// the descriptor of GraphicsTablePpi cannot be had: the update stops there (no
// conversion, no VMD, value or per-port section).
EfiStatus UpdateSaDevicePolicy(Machine& m, const GraphicsServices& services);

// The graphics table file that `SaSetup` byte 0x44 selects (1, 2, or the default).
const Guid& SelectGraphicsTableFile(uint8_t select);

// The graphics section (runs when `Setup` could be read): graphics block fields; when
// the graphics enable (`sa` byte 0x42, already forced to 0 on a type-4 host bridge) is
// 1, the table file, the logo file, GraphicsTablePpi and the logo conversion; then the
// image fields and the option blocks 53E0EF18 and 3B6D998E. EFI_OUT_OF_RESOURCES when
// the PPI descriptor cannot be allocated (the section stops there), else EFI_SUCCESS.
EfiStatus UpdateSaGraphics(Machine& m, const SaDeviceBlocks& blocks,
                           const VariableBuffer<kSetupSize>& setup,
                           const VariableBuffer<kSaSetupSize>& sa, uint32_t boot_mode,
                           const GraphicsServices& services);

// VMD block: `SaSetup` choices, the three fixed addresses and the address of a pool
// copy of `VexarVmdOsVariable` (0 without one). Nothing when the block is missing.
void UpdateSaVmdBlock(Machine& m, const ConfigBlock& vmd, const VariableBuffer<kSaSetupSize>& sa);

// Value block 8EBF9FEE and the system-agent fields of the board block (four 32-byte
// entries, four values, four bytes; 0x168 asks PCD 0x16 only when `Setup` 0x743 is 1).
void UpdateSaOptionFields(Machine& m, const SaDeviceBlocks& blocks,
                          const VariableBuffer<kSetupSize>& setup,
                          const VariableBuffer<kSaSetupSize>& sa);

}  // namespace pei
