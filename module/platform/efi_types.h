// Basic PI/UEFI types shared by every part of the module: the status word, the
// 32-bit physical address, GUIDs and the record layouts (HOB header, PPI and notify
// descriptors) that the module reads and writes in platform memory.
//
// Everything here is freestanding: no host headers beyond <cstdint>/<cstddef>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pei {

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------
// The status word (UINTN on IA-32); errors have bit 31 set. A status cannot be dropped
// by accident: a call whose status is not used does not compile, and a status dropped on
// purpose goes through IgnoreStatus. A raw word from the platform becomes a status only
// through StatusFromWord, and StatusWord gives the word handed back to the platform.
enum class [[nodiscard]] EfiStatus : uint32_t {};

inline constexpr EfiStatus EFI_SUCCESS{0};
inline constexpr EfiStatus EFI_INVALID_PARAMETER{0x80000002u};
inline constexpr EfiStatus EFI_UNSUPPORTED{0x80000003u};
inline constexpr EfiStatus EFI_BUFFER_TOO_SMALL{0x80000005u};
inline constexpr EfiStatus EFI_NOT_READY{0x80000006u};
inline constexpr EfiStatus EFI_DEVICE_ERROR{0x80000007u};
inline constexpr EfiStatus EFI_OUT_OF_RESOURCES{0x80000009u};
inline constexpr EfiStatus EFI_NOT_FOUND{0x8000000Eu};
inline constexpr EfiStatus EFI_NO_RESPONSE{0x80000010u};
inline constexpr EfiStatus EFI_TIMEOUT{0x80000012u};
inline constexpr EfiStatus EFI_ALREADY_STARTED{0x80000014u};

constexpr uint32_t StatusWord(EfiStatus s) { return static_cast<uint32_t>(s); }
constexpr EfiStatus StatusFromWord(uint32_t word) { return EfiStatus{word}; }

constexpr bool EfiError(EfiStatus s) { return (StatusWord(s) & 0x80000000u) != 0; }

// Marks a status that the caller drops on purpose; the one way to ignore a status.
constexpr void IgnoreStatus(EfiStatus) {}

static_assert(sizeof(EfiStatus) == 4);

// ---------------------------------------------------------------------------
// Physical address: a 32-bit value in the platform's address space. Host pointers
// never stand in for one.
// ---------------------------------------------------------------------------
struct PhysAddr {
  uint32_t value = 0;

  constexpr PhysAddr() = default;
  constexpr explicit PhysAddr(uint32_t v) : value(v) {}

  constexpr bool IsNull() const { return value == 0; }
  constexpr PhysAddr operator+(uint32_t offset) const { return PhysAddr(value + offset); }
  constexpr PhysAddr operator-(uint32_t offset) const { return PhysAddr(value - offset); }
  constexpr uint32_t operator-(PhysAddr other) const { return value - other.value; }
  friend constexpr bool operator==(PhysAddr a, PhysAddr b) { return a.value == b.value; }
  friend constexpr bool operator!=(PhysAddr a, PhysAddr b) { return a.value != b.value; }
  friend constexpr bool operator<(PhysAddr a, PhysAddr b) { return a.value < b.value; }
};

inline constexpr PhysAddr kNullAddr{};

// ---------------------------------------------------------------------------
// GUID in the UEFI 16-byte layout.
// ---------------------------------------------------------------------------
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  // Byte i of the stored 16-byte form.
  constexpr uint8_t Byte(unsigned i) const {
    return i < 4   ? static_cast<uint8_t>(data1 >> (8 * i))
           : i < 6 ? static_cast<uint8_t>(data2 >> (8 * (i - 4)))
           : i < 8 ? static_cast<uint8_t>(data3 >> (8 * (i - 6)))
                   : data4[i - 8];
  }
  // 32-bit word i (0..3) of the stored form, little-endian.
  constexpr uint32_t Word(unsigned i) const {
    return static_cast<uint32_t>(Byte(4 * i)) | static_cast<uint32_t>(Byte(4 * i + 1)) << 8 |
           static_cast<uint32_t>(Byte(4 * i + 2)) << 16 |
           static_cast<uint32_t>(Byte(4 * i + 3)) << 24;
  }
  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    for (unsigned i = 0; i < 16; ++i) {
      if (a.Byte(i) != b.Byte(i)) return false;
    }
    return true;
  }
  friend constexpr bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
};
static_assert(sizeof(Guid) == 16);

// ---------------------------------------------------------------------------
// Record layouts in platform memory (offsets in bytes).
// ---------------------------------------------------------------------------

// Generic HOB header and GUID extension HOB.
inline constexpr uint32_t kHobTypeOffset = 0x00;    // 16-bit
inline constexpr uint32_t kHobLengthOffset = 0x02;  // 16-bit
inline constexpr uint32_t kHobNameOffset = 0x08;    // GUID of a GUID HOB
inline constexpr uint32_t kGuidHobHeaderSize = 24;  // data starts here
inline constexpr uint16_t kHobTypeHandoff = 0x0001;
inline constexpr uint16_t kHobTypeGuidExtension = 0x0004;
inline constexpr uint16_t kHobTypeEndOfList = 0xFFFF;
inline constexpr uint32_t kHobMinimumLength = 8;  // a shorter length ends any walk

// EFI_PEI_PPI_DESCRIPTOR and EFI_PEI_NOTIFY_DESCRIPTOR: flags, GUID pointer, and the
// PPI interface or notification function; 12 bytes each on IA-32.
inline constexpr uint32_t kDescriptorFlagsOffset = 0;
inline constexpr uint32_t kDescriptorGuidOffset = 4;
inline constexpr uint32_t kDescriptorPointerOffset = 8;
inline constexpr uint32_t kDescriptorSize = 12;

inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010u;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020u;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040u;
inline constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000u;

// Memory types for AllocatePages.
inline constexpr uint32_t kEfiReservedMemoryType = 0;
inline constexpr uint32_t kEfiBootServicesData = 4;

inline constexpr uint32_t kPageSize = 4096;

// Boot modes.
inline constexpr uint32_t BOOT_ON_S3_RESUME = 0x11;

}  // namespace pei
