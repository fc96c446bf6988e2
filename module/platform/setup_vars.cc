/*
 * Reads named firmware variables through the PEI read-only variable service, driven by one table
 * of names, vendor GUIDs and fixed read sizes. Both readers look up the table row, locate the
 * service PPI, keep the in/out size word in a stack frame in platform memory and call through
 * GetVariable. The fixed-size path puts the data in that same frame and copies it out to the host
 * buffer, while the query-size path asks for the length first and then reads into pool. Nothing is
 * cached here, so each read locates the PPI again.
 */
#include "module/platform/setup_vars.h"

#include "module/platform/pei_access.h"

namespace pei {
namespace {

// The names are arrays, not pointers, so that sizeof in the table counts bytes with the
// terminator: u"Setup" gives 6 units, 12 bytes.
inline constexpr char16_t kSetupName[] = u"Setup";
inline constexpr char16_t kSaSetupName[] = u"SaSetup";
inline constexpr char16_t kPchSetupName[] = u"PchSetup";
inline constexpr char16_t kCpuSetupName[] = u"CpuSetup";
inline constexpr char16_t kSiSetupName[] = u"SiSetup";
inline constexpr char16_t kMeSetupName[] = u"MeSetup";
inline constexpr char16_t kMeBiosExtensionSetupName[] = u"MeBiosExtensionSetup";
inline constexpr char16_t kTraceHubDataName[] = u"TraceHubData";
inline constexpr char16_t kVexarVmdOsVariableName[] = u"VexarVmdOsVariable";

// In SetupVariable order.
inline constexpr SetupVariableInfo kSetupVariables[] = {
    {kSetupName,
     sizeof kSetupName,
     {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
     kSetupSize},
    {kSaSetupName,
     sizeof kSaSetupName,
     {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}},
     kSaSetupSize},
    {kPchSetupName,
     sizeof kPchSetupName,
     {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}},
     kPchSetupSize},
    {kCpuSetupName,
     sizeof kCpuSetupName,
     {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}},
     kCpuSetupSize},
    {kSiSetupName,
     sizeof kSiSetupName,
     {0xAAF8E719, 0x48F8, 0x4099, {0xA6, 0xF7, 0x64, 0x5F, 0xBD, 0x69, 0x4C, 0x3D}},
     kSiSetupSize},
    {kMeSetupName,
     sizeof kMeSetupName,
     {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}},
     kMeSetupSize},
    {kMeBiosExtensionSetupName,
     sizeof kMeBiosExtensionSetupName,
     {0xAF013532, 0xC828, 0x4FBD, {0x20, 0xAE, 0xFE, 0xE6, 0xAF, 0xBE, 0xDD, 0x4E}},
     0},
    {kTraceHubDataName,
     sizeof kTraceHubDataName,
     {0x23B1D397, 0x1EBD, 0x40E1, {0x8C, 0x2D, 0x65, 0x87, 0x7A, 0x57, 0x0B, 0x99}},
     kTraceHubDataSize},
    {kVexarVmdOsVariableName,
     sizeof kVexarVmdOsVariableName,
     {0x61A14FE8, 0x4DAB, 0x4A19, {0xB1, 0xE3, 0x97, 0xFB, 0x23, 0xD0, 0x92, 0x12}},
     0},
};
// Catches a missing or surplus row, but not two rows in the wrong order.
static_assert(sizeof kSetupVariables / sizeof kSetupVariables[0] ==
              static_cast<unsigned>(SetupVariable::kVexarVmdOsVariable) + 1);

// GetVariable is member 0 of the read-only variable PPI:
// (this, name*, guid*, attributes*, size*, data*).
EfiStatus GetVariable(Machine& m, PhysAddr service, const SetupVariableInfo& info, PhysAddr size,
                      PhysAddr data) {
  const PhysAddr fn(m.Read32(service));
  return StatusFromWord(
      static_cast<uint32_t>(m.CallWith(fn, service, m.ImageData(info.name, info.name_bytes),
                                       m.ImageAddressOf(info.vendor), 0u, size, data)));
}

}  // namespace

// Indexes without a range check, so `v` must be a declared enumerator. The reference points into a
// constant table and stays valid.
const SetupVariableInfo& GetSetupVariableInfo(SetupVariable v) {
  return kSetupVariables[static_cast<unsigned>(v)];
}

EfiStatus ReadSetupVariable(Machine& m, SetupVariable v, uint8_t* buffer) {
  const SetupVariableInfo& info = GetSetupVariableInfo(v);
  // Size 0 marks a query-size variable, which has no fixed length to read.
  if (info.size == 0 || buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Clearing comes before the PPI lookup so that the early return below also leaves zeros.
  for (uint32_t i = 0; i < info.size; ++i) buffer[i] = 0;
  PhysAddr service;
  if (PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &service) != EFI_SUCCESS) return EFI_NOT_FOUND;
  // The service fills platform memory: a frame holding the size and a zeroed buffer,
  // so that bytes the read does not write are zero.
  StackFrame frame(m, 4 + info.size);
  // The size word sits at offset 0 and the data follows: for kSiSetup the frame is 11 bytes, with
  // data at offsets 4 to 10.
  const PhysAddr size = frame.addr();
  const PhysAddr data = frame + 4;
  m.Write32(size, info.size);
  // `buffer` is all zero at this point, so this write is what clears the frame's data area.
  m.WriteBytes(data, buffer, info.size);
  const EfiStatus status = GetVariable(m, service, info, size, data);
  // A failed read leaves the zeros, whatever the service may have put in the frame.
  if (!EfiError(status)) m.ReadBytes(data, buffer, info.size);
  return status;
}

EfiStatus ReadSetupVariableQuerySize(Machine& m, SetupVariable v, PhysAddr* pool, uint32_t* size) {
  const SetupVariableInfo& info = GetSetupVariableInfo(v);
  if (pool == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  *pool = kNullAddr;
  *size = 0;
  PhysAddr service;
  if (PeiLocatePpi(m, kReadOnlyVariable2PpiGuid, &service) != EFI_SUCCESS) return EFI_NOT_FOUND;
  StackFrame frame(m, 4);
  // A capacity of 0 with a null data address makes the service report the stored length instead of
  // copying.
  m.Write32(frame.addr(), 0);
  EfiStatus status = GetVariable(m, service, info, frame.addr(), kNullAddr);
  // Success here means an empty variable: the caller gets EFI_SUCCESS with a null pool and size 0.
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  const uint32_t stored = m.Read32(frame.addr());
  const PhysAddr copy = AllocateZeroPool(m, stored);
  if (copy.IsNull()) return EFI_OUT_OF_RESOURCES;
  // The size word is input again: it now gives the capacity of the pool.
  m.Write32(frame.addr(), stored);
  status = GetVariable(m, service, info, frame.addr(), copy);
  *pool = copy;
  *size = m.Read32(frame.addr());
  return status;
}

}  // namespace pei
