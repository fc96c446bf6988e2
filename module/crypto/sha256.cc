#include "module/crypto/sha256.h"

namespace pei {

namespace {

constexpr uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t BigSigma0(uint32_t x) { return Rotr(x, 2) ^ Rotr(x, 13) ^ Rotr(x, 22); }
constexpr uint32_t BigSigma1(uint32_t x) { return Rotr(x, 6) ^ Rotr(x, 11) ^ Rotr(x, 25); }
constexpr uint32_t SmallSigma0(uint32_t x) { return Rotr(x, 7) ^ Rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t SmallSigma1(uint32_t x) { return Rotr(x, 17) ^ Rotr(x, 19) ^ (x >> 10); }

uint32_t LoadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One round, with the working variables named as they stand in that round: only d and
// h change (they become the next round's e and a), so the caller rotates the names
// from one round to the next instead of moving eight values. Ch(e, f, g) is written as
// g ^ (e & (f ^ g)) and Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)), where b ^ c is the
// previous round's a ^ b: `bc` carries it from round to round.
inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f,
                  uint32_t g, uint32_t& h, uint32_t k_plus_w, uint32_t& bc) {
  h += BigSigma1(e) + (g ^ (e & (f ^ g))) + k_plus_w;
  d += h;
  const uint32_t ab = a ^ b;
  h += BigSigma0(a) + (b ^ (ab & bc));
  bc = ab;
}

// Sixteen rounds with the round constants `k`; word(i) gives message word i of them,
// i a constant once inlined, so that the schedule is computed beside the rounds that
// use it and the sixteen-word window stays addressed by constants.
template <typename Word>
inline void SixteenRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                          uint32_t& f, uint32_t& g, uint32_t& h, uint32_t& bc, const uint32_t* k,
                          Word word) {
  Round(a, b, c, d, e, f, g, h, k[0] + word(0), bc);
  Round(h, a, b, c, d, e, f, g, k[1] + word(1), bc);
  Round(g, h, a, b, c, d, e, f, k[2] + word(2), bc);
  Round(f, g, h, a, b, c, d, e, k[3] + word(3), bc);
  Round(e, f, g, h, a, b, c, d, k[4] + word(4), bc);
  Round(d, e, f, g, h, a, b, c, k[5] + word(5), bc);
  Round(c, d, e, f, g, h, a, b, k[6] + word(6), bc);
  Round(b, c, d, e, f, g, h, a, k[7] + word(7), bc);
  Round(a, b, c, d, e, f, g, h, k[8] + word(8), bc);
  Round(h, a, b, c, d, e, f, g, k[9] + word(9), bc);
  Round(g, h, a, b, c, d, e, f, k[10] + word(10), bc);
  Round(f, g, h, a, b, c, d, e, k[11] + word(11), bc);
  Round(e, f, g, h, a, b, c, d, k[12] + word(12), bc);
  Round(d, e, f, g, h, a, b, c, k[13] + word(13), bc);
  Round(c, d, e, f, g, h, a, b, k[14] + word(14), bc);
  Round(b, c, d, e, f, g, h, a, k[15] + word(15), bc);
}

// One application of the compression function to a 64-byte block. The message
// schedule is kept as a window of its last sixteen words: word t (t >= 16) replaces
// word t - 16 in place.
void Compress(uint32_t state[8], const uint8_t* block) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint32_t bc = b ^ c;
  uint32_t w[16];
  SixteenRounds(a, b, c, d, e, f, g, h, bc, kRoundConstants,
                [&](unsigned i) { return w[i] = LoadBe32(block + 4 * i); });
  for (const uint32_t* k = kRoundConstants + 16; k < kRoundConstants + 64; k += 16) {
    SixteenRounds(a, b, c, d, e, f, g, h, bc, k, [&](unsigned i) {
      return w[i] += SmallSigma1(w[(i + 14) % 16]) + w[(i + 9) % 16] + SmallSigma0(w[(i + 1) % 16]);
    });
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void FillBytes(void* p, uint8_t value, size_t n) {
  volatile uint8_t* out = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) out[i] = value;
}

// Held in a volatile variable: the compiler cannot see which routine a call runs,
// so it cannot prove the fill dead.
void (*volatile g_fill_bytes)(void*, uint8_t, size_t) = FillBytes;

}  // namespace

void SecureFill(void* p, uint8_t value, size_t n) { g_fill_bytes(p, value, n); }

bool Sha256Init(Sha256Context* ctx) {
  if (ctx == nullptr) return false;
  for (int i = 0; i < 8; ++i) ctx->state[i] = kInitialHash[i];
  ctx->length_bits = 0;
  for (uint8_t& b : ctx->block) b = 0;
  ctx->block_fill = 0;
  ctx->digest_size = kSha256DigestSize;
  return true;
}

bool Sha256Update(Sha256Context* ctx, const void* data, size_t length) {
  if (ctx == nullptr || (data == nullptr && length != 0)) return false;
  if (length == 0) return true;
  const auto* in = static_cast<const uint8_t*>(data);
  ctx->length_bits += static_cast<uint64_t>(length) << 3;
  // A fill count beyond the buffer cannot come from these calls; treat it as empty
  // rather than index past the buffer.
  if (ctx->block_fill >= kSha256BlockSize) ctx->block_fill = 0;
  if (ctx->block_fill != 0) {
    const size_t room = kSha256BlockSize - ctx->block_fill;
    const size_t take = length < room ? length : room;
    for (size_t i = 0; i < take; ++i) ctx->block[ctx->block_fill + i] = in[i];
    ctx->block_fill += static_cast<uint32_t>(take);
    in += take;
    length -= take;
    if (ctx->block_fill < kSha256BlockSize) return true;
    Compress(ctx->state, ctx->block);
    ctx->block_fill = 0;
  }
  while (length >= kSha256BlockSize) {
    Compress(ctx->state, in);
    in += kSha256BlockSize;
    length -= kSha256BlockSize;
  }
  for (size_t i = 0; i < length; ++i) ctx->block[i] = in[i];
  ctx->block_fill = static_cast<uint32_t>(length);
  return true;
}

bool Sha256Final(uint8_t* digest, Sha256Context* ctx) {
  if (digest == nullptr || ctx == nullptr) return false;
  if (ctx->block_fill >= kSha256BlockSize) ctx->block_fill = 0;
  uint32_t fill = ctx->block_fill;
  ctx->block[fill++] = 0x80;
  if (fill > kSha256BlockSize - 8) {
    // No room for the length: pad this block out and use one more.
    while (fill < kSha256BlockSize) ctx->block[fill++] = 0;
    Compress(ctx->state, ctx->block);
    fill = 0;
  }
  while (fill < kSha256BlockSize - 8) ctx->block[fill++] = 0;
  for (int i = 0; i < 8; ++i) {
    ctx->block[kSha256BlockSize - 1 - i] = static_cast<uint8_t>(ctx->length_bits >> (8 * i));
  }
  Compress(ctx->state, ctx->block);
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, ctx->state[i]);
  SecureFill(ctx->block, 0, sizeof ctx->block);
  ctx->block_fill = 0;
  return true;
}

}  // namespace pei
