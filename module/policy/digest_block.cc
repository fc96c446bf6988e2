/*
 * Fills one config block with a SHA-256 digest of HOB data, words copied from the same HOB and a
 * callback address. `UpdateDigestBlock` checks the gate, the HOB and the target block before its
 * first write. It then writes the plain fields, allocates the pool record and only afterwards
 * hashes, so a failed allocation returns with those other fields already updated.
 */
#include "module/policy/digest_block.h"

#include "module/crypto/sha256.h"
#include "module/platform/pei_access.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"

namespace pei {
namespace {

// Digest source HOB: data offsets of the words the update reads.
constexpr uint32_t kHobLengthWord = 0x000;
struct HobWordField {
  uint16_t block_offset;
  uint16_t hob_data_offset;
};
constexpr HobWordField kHobWordFields[] = {
    {0x1C, 0x084},
    {0x40, 0x2F0},
    {0x44, 0x2F4},
};

constexpr uint32_t kDigestOffset = 0x20;
constexpr uint32_t kCallbackOffset = 0x48;
constexpr uint32_t kReservedOffset = 0x4C;
constexpr uint32_t kSignatureOffset = 0x50;

constexpr uint32_t kContextSize = sizeof(Sha256Context);
constexpr uint32_t kHashChunk = 256;

// Hashes `length` bytes of platform memory at `data` into `digest`.
void HashPlatformBytes(Machine& m, PhysAddr data, uint32_t length, uint8_t* digest,
                       Sha256Context& ctx) {
  uint8_t chunk[kHashChunk];
  Sha256Init(&ctx);
  for (uint32_t done = 0; done < length;) {
    // The last chunk may be short: 0x2F8 bytes are read as 256, 256 and 248. A length of 0 skips
    // the loop and yields the digest of the empty message.
    const uint32_t n = length - done < kHashChunk ? length - done : kHashChunk;
    m.ReadBytes(data + done, chunk, n);
    Sha256Update(&ctx, chunk, n);
    done += n;
  }
  Sha256Final(digest, &ctx);
  // Clears the copy of the HOB data left on the stack.
  SecureFill(chunk, 0, sizeof chunk);
}

}  // namespace

EfiStatus DigestBlockCallbackStatus(uint32_t type) {
  return type >= 1 && type <= 3 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

uint64_t DigestBlockCallback(Machine& m, const uint32_t* args, uint32_t count) {
  return StatusWord(DigestBlockCallbackStatus(ArgWord(args, count, 0)));
}

EfiStatus UpdateDigestBlock(Machine& m) {
  ConfigBlock gate;
  EfiStatus status = LocateConfigBlock(m, kPreMemoryPolicyGuid, kPreMemoryGateBlockGuid, &gate);
  ConfigBlock block;
  // Looked up before the gate is judged, but its status is held back: a missing gate block or HOB
  // is reported ahead of a missing target.
  const EfiStatus target = LocateConfigBlock(m, kSiliconPolicyGuid, kDigestBlockGuid, &block);
  if (status != EFI_SUCCESS) return status;
  if ((gate.Read32(m, kPreMemoryGateWordOffset) & 1) == 0) return EFI_SUCCESS;

  const PhysAddr hob = FindFirstGuidHob(m, kDigestSourceHobGuid);
  if (hob.IsNull()) return EFI_NOT_FOUND;
  if (target != EFI_SUCCESS) return target;

  const PhysAddr data = GuidHobData(hob);
  const uint32_t data_length = GuidHobDataLength(m, hob);
  // The sum cannot wrap, because the offsets passed in are small constants, at most 0x2F4. With
  // 0x2F0 data bytes, 0x084 passes and 0x2F0 does not.
  auto holds = [data_length](uint32_t offset) { return offset + 4 <= data_length; };

  block.Write16(m, kSignatureOffset, kDigestBlockSignature);
  block.Write32(m, kCallbackOffset,
                m.ImageFunction(DigestBlockCallback, "DigestBlockCallback").value);
  block.Write32(m, kReservedOffset, 0);
  for (const HobWordField& f : kHobWordFields) {
    if (holds(f.hob_data_offset))
      block.Write32(m, f.block_offset, m.Read32(data + f.hob_data_offset));
  }

  PhysAddr pool;
  const EfiStatus allocated = PeiAllocatePool(m, kContextSize, &pool);
  if (EfiError(allocated)) return allocated;

  const uint32_t claimed = holds(kHobLengthWord) ? m.Read32(data + kHobLengthWord) : 0;
  const uint32_t hashed = claimed < data_length ? claimed : data_length;
  Sha256Context ctx;
  uint8_t digest[kSha256DigestSize];
  HashPlatformBytes(m, data, hashed, digest, ctx);
  // The pool record holds the context as the hash left it (block buffer wiped).
  m.WriteBytes(pool, &ctx, kContextSize);
  // `WriteBytes` takes a bare address, so the block's bounds are checked here. The digest ends at
  // 0x40; in a 0x30-byte block it would run into the following block.
  if (block.Holds(kDigestOffset, kSha256DigestSize)) {
    m.WriteBytes(block.base + kDigestOffset, digest, kSha256DigestSize);
  }
  return allocated;
}

}  // namespace pei
