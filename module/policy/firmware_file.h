// Firmware file lookup: the data of a file stored beside this module in the firmware
// volume it was dispatched from.
//
// The firmware-volume record HOB (built at entry) holds the address of the PEI core's
// record of that volume; the 32-bit word at byte 8 of the record is the volume handle.
// The lookup goes through the firmware-volume PPI of the FFS2 format (FindFileByName,
// FindSectionByType, GetFileInfo) and returns the data of the file's first section in
// place: the volume is memory-mapped flash, nothing is copied.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

// EFI_FIRMWARE_FILE_SYSTEM2_GUID: the firmware-volume PPI of this format is the one used.
inline constexpr Guid kFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// Finds the file `file_guid` in the module's own firmware volume and returns the data
// of its first section: *data_out its address, *size_out its size in bytes.
//   EFI_SUCCESS    both outputs written.
//   EFI_NOT_FOUND  neither output written: the PPI or the record HOB is missing, the
//                  file is absent or holds no raw section, or the first section's
//                  header is malformed (smaller than itself, or larger than the file's
//                  data) — whatever the volume service returned.
EfiStatus FindFirmwareFileData(Machine& m, Guid file_guid, PhysAddr* data_out, uint32_t* size_out);

}  // namespace pei
