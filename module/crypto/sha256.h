// SHA-256 (FIPS 180-4) in three calls: `Sha256Init`, `Sha256Update` over any number of
// byte ranges, `Sha256Final`. The digest block update hashes a HOB with it; nothing
// here touches the machine, so the context may live wherever the caller keeps it.
//
// The context is the 112-byte record the digest update takes from pool: the eight
// chaining values, the message length in bits, a 64-byte block buffer with its fill
// count, and the digest size. `Sha256Final` wipes the block buffer (the last message
// bytes) through a fill routine the optimiser cannot drop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pei {

inline constexpr uint32_t kSha256DigestSize = 32;
inline constexpr uint32_t kSha256BlockSize = 64;

struct Sha256Context {
  uint32_t state[8];
  uint64_t length_bits;  // message bits hashed so far (modulo 2^64)
  uint8_t block[kSha256BlockSize];
  uint32_t block_fill;  // bytes of `block` in use, 0..63 between calls
  uint32_t digest_size;
};
static_assert(sizeof(Sha256Context) == 112, "the context is a 112-byte record");
static_assert(offsetof(Sha256Context, length_bits) == 32 && offsetof(Sha256Context, block) == 40 &&
                  offsetof(Sha256Context, block_fill) == 104 &&
                  offsetof(Sha256Context, digest_size) == 108,
              "context layout");

// Sets the initial hash value, clears the length, the buffer and its fill count and
// sets the digest size to 32. False only for a null context.
bool Sha256Init(Sha256Context* ctx);

// Appends `length` bytes at `data` to the message; length 0 does nothing. False only
// for a null context, or a null `data` with a nonzero length (nothing is hashed).
bool Sha256Update(Sha256Context* ctx, const void* data, size_t length);

// Pads the message, processes the last block(s) and writes H0..H7 big-endian into
// `digest` (32 bytes); then wipes the block buffer and its fill count. False only
// for a null argument (nothing is written).
bool Sha256Final(uint8_t* digest, Sha256Context* ctx);

// Fills `n` bytes at `p` with `value` through a routine reached by a pointer held in
// a volatile variable, so that clearing a buffer that is never read again survives
// optimisation.
void SecureFill(void* p, uint8_t value, size_t n);

}  // namespace pei
