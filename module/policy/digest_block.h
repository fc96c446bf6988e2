// The digest block (config block 762F9DDB of `SiliconPolicy`). When bit 0 of the word
// at 0x24 of the pre-memory gate block 0FD5C346 is set, `UpdateDigestBlock` (declared
// in updates.h) copies three words of the digest source HOB into the block, stores
// the SHA-256 digest of the HOB's leading data bytes, and installs a callback and a
// signature word.
//
// Fields written (offsets from the block start, header included):
//   0x1C  32   HOB data word at 0x084
//   0x20  32 bytes  SHA-256 of HOB data bytes 0..L-1 (L = HOB data word at 0)
//   0x40  32   HOB data word at 0x2F0
//   0x44  32   HOB data word at 0x2F4
//   0x48  32   address of `DigestBlockCallback`
//   0x4C  32   0
//   0x50  16   0xB2B1
//
// Every read of the HOB stays inside its data (its length less the 24-byte header):
//  - a copied word that does not lie wholly inside the data is not copied, and its
//    field keeps its value;
//  - the digest covers min(L, data length) bytes, so a length word that claims more
//    than the HOB holds hashes the whole data and nothing beyond it; a HOB too short
//    to hold the length word hashes the empty message.
// The SHA-256 context is a 112-byte pool record; the update returns the status of
// its allocation. When it cannot be allocated the digest field keeps its value (no
// digest was computed).
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"
#include "module/platform/machine.h"

namespace pei {

inline constexpr Guid kDigestBlockGuid = {
    0x762F9DDB, 0x1C89, 0x4612, {0x84, 0x6B, 0xEE, 0xDC, 0x8F, 0x62, 0x25, 0x45}};
inline constexpr Guid kPreMemoryGateBlockGuid = {
    0x0FD5C346, 0x8260, 0x4067, {0x94, 0x69, 0xCF, 0x91, 0x68, 0xA3, 0x42, 0x90}};
inline constexpr Guid kDigestSourceHobGuid = {
    0x66F0C42D, 0x0D0E, 0x4C23, {0x93, 0xC0, 0x2D, 0x52, 0x95, 0xDC, 0x5E, 0x21}};

inline constexpr uint32_t kPreMemoryGateWordOffset = 0x24;  // bit 0

inline constexpr uint16_t kDigestBlockSignature = 0xB2B1;

// The silicon code's callback through the pointer at 0x48: one 32-bit *type*;
// EFI_SUCCESS for 1, 2 and 3, EFI_DEVICE_ERROR for any other value. No other effect.
EfiStatus DigestBlockCallbackStatus(uint32_t type);
// The same as a module function the platform calls (argument word 0 is *type*).
uint64_t DigestBlockCallback(Machine& m, const uint32_t* args, uint32_t count);

}  // namespace pei
