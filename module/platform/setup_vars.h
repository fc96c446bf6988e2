// The setup variables: names, vendor GUIDs, read sizes, and the two ways of reading
// them (fixed size into a buffer of the table's size; query size into pool).
//
// Every fixed-size read zero-fills its buffer first, so a failed or short read
// leaves zeros behind; each reader decides from the status whether to use it.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

enum class SetupVariable : uint8_t {
  kSetup,
  kSaSetup,
  kPchSetup,
  kCpuSetup,
  kSiSetup,
  kMeSetup,
  kMeBiosExtensionSetup,
  kTraceHubData,
  kVexarVmdOsVariable,
};

struct SetupVariableInfo {
  const char16_t* name;  // NUL-terminated UTF-16
  uint32_t name_bytes;   // including the terminator
  Guid vendor;
  uint32_t size;  // fixed read size; 0 for query-size variables
};

const SetupVariableInfo& GetSetupVariableInfo(SetupVariable v);

inline constexpr uint32_t kSetupSize = 0x979;
inline constexpr uint32_t kSaSetupSize = 0x43A;
inline constexpr uint32_t kPchSetupSize = 0x6C8;
inline constexpr uint32_t kCpuSetupSize = 0x249;
inline constexpr uint32_t kSiSetupSize = 7;
inline constexpr uint32_t kMeSetupSize = 0x35;
inline constexpr uint32_t kTraceHubDataSize = 4;

// Fixed-size read into `buffer` (host memory of at least the variable's size), which
// is zero-filled first: a short variable leaves zeros after its bytes, and a read that
// fails (error status) leaves the whole buffer zero. Returns GetVariable's status
// (EFI_BUFFER_TOO_SMALL for a stored variable larger than the read size);
// EFI_NOT_FOUND when the variable service cannot be located.
EfiStatus ReadSetupVariable(Machine& m, SetupVariable v, uint8_t* buffer);

// Query-size read: GetVariable with size 0; on EFI_BUFFER_TOO_SMALL a zeroed pool of
// the returned size is allocated and read into. On success *pool and *size describe
// the copy. Returns EFI_OUT_OF_RESOURCES when the pool cannot be allocated, or the
// first call's status when it was anything but EFI_BUFFER_TOO_SMALL.
EfiStatus ReadSetupVariableQuerySize(Machine& m, SetupVariable v, PhysAddr* pool, uint32_t* size);

// A host-side copy of one fixed-size variable with little-endian field access.
// Offsets beyond the buffer read as 0.
template <uint32_t N>
struct VariableBuffer {
  uint8_t bytes[N];
  EfiStatus status;

  uint8_t U8(uint32_t off) const { return At(off); }
  uint16_t U16(uint32_t off) const {
    return static_cast<uint16_t>(At(off) | At(uint64_t{off} + 1) << 8);
  }
  uint32_t U32(uint32_t off) const {
    return static_cast<uint32_t>(At(off)) | static_cast<uint32_t>(At(uint64_t{off} + 1)) << 8 |
           static_cast<uint32_t>(At(uint64_t{off} + 2)) << 16 |
           static_cast<uint32_t>(At(uint64_t{off} + 3)) << 24;
  }
  bool Ok() const { return !EfiError(status); }

  // 64-bit, so that an offset near the top of the 32-bit range does not wrap onto
  // the start of the buffer.
  uint8_t At(uint64_t off) const { return off < N ? bytes[off] : 0; }
};

template <uint32_t N>
void ReadInto(Machine& m, SetupVariable v, VariableBuffer<N>& out) {
  out.status = ReadSetupVariable(m, v, out.bytes);
}

}  // namespace pei
