#include "module/policy/firmware_file.h"

#include "module/platform/pei_access.h"
#include "module/startup/entry.h"

namespace pei {
namespace {

// EFI_PEI_FIRMWARE_VOLUME_PPI member slots (index from 0, 32-bit function pointers).
constexpr uint32_t kFvFindFileByName = 2;
constexpr uint32_t kFvGetFileInfo = 3;
constexpr uint32_t kFvFindSectionByType = 5;

constexpr uint32_t kVolumeRecordHandleOffset = 8;
constexpr uint8_t kEfiSectionRaw = 0x19;

// EFI_FV_FILE_INFO on IA-32: name, type, attributes, 2 bytes of padding, then the
// address and size of the file's data (the bytes after the file header).
constexpr uint32_t kFileInfoSize = 28;
constexpr uint32_t kFileInfoBufferOffset = 20;
constexpr uint32_t kFileInfoBufferSizeOffset = 24;

// EFI_COMMON_SECTION_HEADER: 24-bit size (header included) and type;
// EFI_COMMON_SECTION_HEADER2 when the 24-bit size is 0xFFFFFF, with the 32-bit size at +4.
constexpr uint32_t kSectionHeaderSize = 4;
constexpr uint32_t kSectionHeader2Size = 8;
constexpr uint32_t kSectionSizeEscape = 0xFFFFFF;

EfiStatus StatusOf(uint64_t result) { return static_cast<EfiStatus>(result); }

PhysAddr Member(Machine& m, PhysAddr ppi, uint32_t slot) {
  return PhysAddr(m.Read32(ppi + 4 * slot));
}

// The first section of the file data [data, data + data_size): its data and data size.
// False when its header does not fit, states a size below its own header, or runs past
// the file's data. Nothing outside the file data is read.
bool FirstSection(Machine& m, PhysAddr data, uint32_t data_size, PhysAddr* section_data,
                  uint32_t* section_data_size) {
  if (data_size < kSectionHeaderSize) return false;
  const uint32_t size24 = m.Read32(data) & 0x00FFFFFFu;
  uint32_t size = size24;
  uint32_t header = kSectionHeaderSize;
  if (size24 == kSectionSizeEscape) {
    if (data_size < kSectionHeader2Size) return false;
    size = m.Read32(data + kSectionHeaderSize);
    header = kSectionHeader2Size;
  }
  if (size < header || size > data_size) return false;
  *section_data = data + header;
  *section_data_size = size - header;
  return true;
}

}  // namespace

EfiStatus FindFirmwareFileData(Machine& m, Guid file_guid, PhysAddr* data_out, uint32_t* size_out) {
  PhysAddr fv;
  if (EfiError(PeiLocatePpi(m, kFirmwareFileSystem2Guid, &fv))) return EFI_NOT_FOUND;

  const PhysAddr hob = FindFirstGuidHob(m, kFirmwareVolumeRecordHobGuid);
  if (hob.IsNull() || GuidHobDataLength(m, hob) < 4) return EFI_NOT_FOUND;
  const PhysAddr record(m.Read32(GuidHobData(hob)));

  // Platform-addressable arguments: the file name, the file handle and the file info.
  StackFrame frame(m, 16 + 4 + 4 + kFileInfoSize);
  const PhysAddr name = frame.addr();
  const PhysAddr file_out = frame + 16;
  const PhysAddr section_out = frame + 20;
  const PhysAddr info = frame + 24;
  WriteGuid(m, name, file_guid);
  m.Write32(file_out, 0);

  EfiStatus status = StatusOf(m.CallWith(Member(m, fv, kFvFindFileByName), fv, name,
                                         record + kVolumeRecordHandleOffset, file_out));
  const uint32_t file = m.Read32(file_out);
  if (EfiError(status) || file == 0) return EFI_NOT_FOUND;

  // Only that the file holds a raw section matters; its address is not used.
  status = StatusOf(m.CallWith(Member(m, fv, kFvFindSectionByType), fv, uint32_t{kEfiSectionRaw},
                               file, section_out));
  if (EfiError(status)) return EFI_NOT_FOUND;

  // The info starts out empty, so a service that fills nothing describes no data and
  // the first section cannot fit.
  for (uint32_t i = 0; i < kFileInfoSize; i += 4) m.Write32(info + i, 0);
  IgnoreStatus(StatusOf(m.CallWith(Member(m, fv, kFvGetFileInfo), fv, file, info)));
  const PhysAddr data(m.Read32(info + kFileInfoBufferOffset));
  const uint32_t data_size = m.Read32(info + kFileInfoBufferSizeOffset);
  // The file's data must lie inside the address space for its bounds to mean anything.
  if (data_size != 0 && data_size - 1 > 0xFFFFFFFFu - data.value) return EFI_NOT_FOUND;

  PhysAddr section_data;
  uint32_t section_size = 0;
  if (!FirstSection(m, data, data_size, &section_data, &section_size)) return EFI_NOT_FOUND;
  *data_out = section_data;
  *size_out = section_size;
  return EFI_SUCCESS;
}

}  // namespace pei
