#include "module/policy/firmware_file.h"

namespace pei {

EfiStatus FindFirmwareFileData(Machine& m, Guid file_guid, PhysAddr* data_out,
                               uint32_t* size_out) {
  return EFI_NOT_FOUND;
}

}  // namespace pei
