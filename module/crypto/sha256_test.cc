/*
 * Checks the SHA-256 calls against two references: OpenSSL's one-shot digest for generated
 * messages and fixed digests for three short texts. Most tests feed a message through
 * `HashInPieces`, which drives one context through init, a run of updates and final, so the choice
 * of cut points decides which buffering paths run. The last two tests work on the context itself:
 * what init and final leave in its fields, and that refused calls change nothing. The generators
 * have fixed seeds, so a failing length fails again on the next run.
 */
#include "module/crypto/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pei {
namespace {

using Digest = std::array<uint8_t, kSha256DigestSize>;

Digest Reference(const std::vector<uint8_t>& msg) {
  Digest d;
  SHA256(msg.data(), msg.size(), d.data());
  return d;
}

// Hashes `msg` in pieces that end at the given cut points (ascending, within the message).
Digest HashInPieces(const std::vector<uint8_t>& msg, const std::vector<size_t>& cuts) {
  // Equal neighbouring cuts, or a cut at 0, give a zero-length update, which must succeed and
  // leave the hash unchanged. The checks are EXPECT rather than ASSERT because gtest's fatal
  // assertions need a function returning void.
  Sha256Context ctx;
  EXPECT_TRUE(Sha256Init(&ctx));
  size_t start = 0;
  for (size_t cut : cuts) {
    EXPECT_TRUE(Sha256Update(&ctx, msg.data() + start, cut - start));
    start = cut;
  }
  EXPECT_TRUE(Sha256Update(&ctx, msg.data() + start, msg.size() - start));
  Digest d;
  EXPECT_TRUE(Sha256Final(d.data(), &ctx));
  return d;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The range crosses each padding boundary many times: with 55 bytes in the last block the 0x80
// byte and the 8-byte length still fit, while 56 bytes force a second padding block.
TEST(Sha256, MatchesOpenSslOnEveryLengthUpTo1000) {
  std::mt19937 rng(0x5A256);
  for (size_t len = 0; len <= 1000; ++len) {
    const auto msg = RandomBytes(rng, len);
    ASSERT_EQ(HashInPieces(msg, {}), Reference(msg)) << "length " << len;
  }
}

TEST(Sha256, MatchesOpenSslWhenSplitAtRandomPoints) {
  std::mt19937 rng(0x5A257);
  for (size_t len = 0; len <= 1000; ++len) {
    const auto msg = RandomBytes(rng, len);
    std::vector<size_t> cuts(rng() % 6);
    for (auto& c : cuts) c = len == 0 ? 0 : rng() % (len + 1);
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(HashInPieces(msg, cuts), Reference(msg)) << "length " << len;
  }
}

TEST(Sha256, MatchesOpenSslOnLargeMessages) {
  std::mt19937 rng(0x5A258);
  // The second length leaves a tail of 55 bytes, the longest that is padded within one block; the
  // last leaves 7, as 3000000 is a multiple of 64.
  for (size_t len :
       {size_t{65536}, size_t{65536 + 55}, size_t{1 << 20}, size_t{3 * 1000 * 1000 + 7}}) {
    const auto msg = RandomBytes(rng, len);
    EXPECT_EQ(HashInPieces(msg, {}), Reference(msg)) << "length " << len;
    // The cuts leave 1, then 63 bytes buffered; the third piece completes that block with one
    // byte, compresses 99 more straight from the input and leaves 3. The shortest message has its
    // midpoint at 32768, past 6403, so the list stays ascending.
    EXPECT_EQ(HashInPieces(msg, {1, 63, 64 * 100 + 3, len / 2}), Reference(msg))
        << "length " << len;
  }
}

TEST(Sha256, ByteAtATimeEqualsOneCall) {
  std::mt19937 rng(0x5A259);
  const auto msg = RandomBytes(rng, 300);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < msg.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(HashInPieces(msg, cuts), Reference(msg));
}

// Independent of OpenSSL: the published FIPS 180-4 examples.
TEST(Sha256, PublishedExamples) {
  struct Case {
    std::string message;
    Digest digest;
  };
  // The third message is 56 bytes long, so its length field goes into a second block.
  const Case cases[] = {
      {"", {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
            0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
            0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55}},
      {"abc", {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8, 0xe5, 0xc0, 0x26,
        0x93, 0x0c, 0x3e, 0x60, 0x39, 0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff,
        0x21, 0x67, 0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> msg(c.message.begin(), c.message.end());
    EXPECT_EQ(HashInPieces(msg, {}), c.digest) << '"' << c.message << '"';
  }
}

TEST(Sha256, InitSetsTheRecordAndFinalWipesTheBuffer) {
  Sha256Context ctx;
  // Filling the record with a nonzero pattern first makes the zeros found below the work of
  // `Sha256Init`.
  std::memset(&ctx, 0xA5, sizeof ctx);
  ASSERT_TRUE(Sha256Init(&ctx));
  EXPECT_EQ(ctx.state[0], 0x6a09e667u);
  EXPECT_EQ(ctx.state[7], 0x5be0cd19u);
  EXPECT_EQ(ctx.length_bits, 0u);
  EXPECT_EQ(ctx.block_fill, 0u);
  EXPECT_EQ(ctx.digest_size, 32u);
  for (uint8_t b : ctx.block) ASSERT_EQ(b, 0);

  const uint8_t msg[100] = {1, 2, 3};
  ASSERT_TRUE(Sha256Update(&ctx, msg, sizeof msg));
  EXPECT_EQ(ctx.block_fill, 100u - 64u);
  EXPECT_EQ(ctx.length_bits, 800u);
  Digest d;
  ASSERT_TRUE(Sha256Final(d.data(), &ctx));
  EXPECT_EQ(ctx.block_fill, 0u);
  // Before the wipe the buffer held the 0x80 marker and the bit length 800, so zeros here cannot
  // be left over from the message's own zero bytes.
  for (uint8_t b : ctx.block) ASSERT_EQ(b, 0);
  EXPECT_EQ(ctx.digest_size, 32u);
}

TEST(Sha256, BadArgumentsAreRefusedWithoutEffect) {
  Sha256Context ctx;
  ASSERT_TRUE(Sha256Init(&ctx));
  EXPECT_TRUE(Sha256Update(&ctx, nullptr, 0));
  // The refusal must come before the bit length is advanced, or the later digest would be wrong.
  EXPECT_FALSE(Sha256Update(&ctx, nullptr, 5));
  EXPECT_EQ(ctx.length_bits, 0u);
  EXPECT_FALSE(Sha256Init(nullptr));
  EXPECT_FALSE(Sha256Update(nullptr, "x", 1));
  EXPECT_FALSE(Sha256Final(nullptr, &ctx));
  Digest d{};
  EXPECT_FALSE(Sha256Final(d.data(), nullptr));
  EXPECT_EQ(d, Digest{});
  // The context is still the empty message's.
  ASSERT_TRUE(Sha256Final(d.data(), &ctx));
  EXPECT_EQ(d, Reference({}));
}

}  // namespace
}  // namespace pei
