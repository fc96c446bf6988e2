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

// One application of the compression function to a 64-byte block.
void Compress(uint32_t state[8], const uint8_t* block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                        kRoundConstants[t] + w[t];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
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
