// Queues the PEI-service traffic of common module steps on a `StrictMachine`: locating
// a PPI, PCD reads and writes through both PCD PPIs, HOB-list lookups, HOB creation,
// pool allocation and variable reads. Each helper queues exactly the calls the access
// layer makes (module/platform/pei_access.cc), so a test lists a step's hardware
// accesses between them in the order the module must make them.
//
// The PPIs the helpers hand out live in fake RAM at fixed addresses; their member
// functions are at kPcdFunctions / kPcdExFunctions / kVariableFunction, 16 bytes apart.
#pragma once

#include <cstdint>
#include <vector>

#include "module/platform/efi_types.h"
#include "module/platform/pei_access.h"
#include "testing/strict_machine.h"

namespace pei::testing {

class PeiScript {
 public:
  static constexpr uint32_t kPpiRam = 0x00C00000;  // PPI interfaces
  static constexpr uint32_t kPcdPpi = kPpiRam;
  static constexpr uint32_t kPcdExPpi = kPpiRam + 0x100;
  static constexpr uint32_t kVariablePpi = kPpiRam + 0x200;
  static constexpr uint32_t kPcdFunctions = 0xFEE00000;
  static constexpr uint32_t kPcdExFunctions = 0xFEE01000;
  static constexpr uint32_t kVariableFunction = 0xFEE02000;
  static constexpr uint32_t kHobRam = 0x00C10000;  // HOB list built by AddGuidHob
  static constexpr uint32_t kHobRamSize = 0x10000;
  static constexpr uint32_t kPoolRam = 0x00C20000;  // pool handed out by AllocatePool
  static constexpr uint32_t kPoolRamSize = 0x10000;

  explicit PeiScript(StrictMachine& m);

  StrictMachine& machine() { return m_; }

  // LocatePpi of `guid`, answering `status` and, on success, `interface`.
  void Locate(const Guid& guid, uint32_t interface, EfiStatus status = EFI_SUCCESS);
  void LocateFails(const Guid& guid, EfiStatus status = EFI_NOT_FOUND) { Locate(guid, 0, status); }

  // Token-number PCD PPI.
  void PcdGet(PcdSlot slot, uint32_t token, uint64_t value);
  void PcdSet(PcdSlot slot, uint32_t token, uint64_t value);
  // EFI_PEI_PCD_PPI with token space `space`.
  void PcdExGet8(const Guid& space, uint32_t token, uint8_t value);
  void PcdExSet8(const Guid& space, uint32_t token, uint8_t value);

  // --- HOB list ------------------------------------------------------------------
  // Appends a GUID HOB to the fake list (kept terminated); returns its address.
  uint32_t AddGuidHob(const Guid& name, const std::vector<uint8_t>& data);
  // GetHobList answering the fake list.
  void GetHobList();
  // CreateHob of `type`/`length`: places the HOB at the end of the fake list, or fails.
  void CreateHob(uint16_t type, uint16_t length, bool succeed = true);

  // AllocatePool of `size`: hands out the next fake pool address, or fails.
  uint32_t AllocatePool(uint32_t size, bool succeed = true);

  // Locates the variable PPI and answers GetVariable for the variable named `name`
  // with `status`, copying `data` (at most the buffer size) into the caller's buffer.
  void GetVariable(const char16_t* name, EfiStatus status, const std::vector<uint8_t>& data = {});

 private:
  StrictMachine& m_;
  uint32_t hob_end_ = kHobRam;  // address of the end-of-list HOB
  uint32_t pool_top_ = kPoolRam;
};

}  // namespace pei::testing
