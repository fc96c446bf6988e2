/*
 * Checks how the image assigns addresses: alignment, sharing, exhaustion, and the reuse of
 * function and table addresses. Each test starts with its own store and image, so expected
 * addresses count from the image bases and depend on the order of the calls.
 */
#include "sim/module_image.h"

#include <gtest/gtest.h>

#include "sim/memory_map.h"

namespace sim {
namespace {

// The tests use these two functions only as distinct keys and call neither.
uint64_t Nothing(pei::Machine&, const uint32_t*, uint32_t) { return 0; }
uint64_t Other(pei::Machine&, const uint32_t*, uint32_t) { return 1; }

TEST(ModuleImage, ConstantsGetAlignedAddressesOnceAndTheirBytesInTheStore) {
  SparseMemory store;
  ModuleImage image(store);
  static const uint8_t kFirst[3] = {1, 2, 3};
  static const uint32_t kSecond[2] = {0x11223344, 0x55667788};
  const uint32_t a = image.Data(kFirst, 3);
  const uint32_t b = image.Data(kSecond, 8);
  EXPECT_EQ(a, kImageDataBase);
  // The first object ends at offset 3, which rounds up to 16.
  EXPECT_EQ(b, kImageDataBase + 16);
  EXPECT_EQ(image.Data(kFirst, 3), a);
  EXPECT_EQ(image.Data(&kSecond[1], 4), b + 4);  // inside an object laid out: shared
  EXPECT_EQ(store.Get(a + 2), 3);
  // The low byte of 0x55667788 comes first in memory.
  EXPECT_EQ(store.Get(b + 4), 0x88);
  EXPECT_EQ(image.Data(nullptr, 4), 0u);
  const uint32_t empty = image.Data(&kFirst[1], 0);  // inside: shared, even when empty
  EXPECT_EQ(empty, a + 1);
}

TEST(ModuleImage, AFullImageAnswersZeroAndKeepsWhatItHas) {
  SparseMemory store;
  ModuleImage image(store);
  static const uint8_t kBig[kImageDataSize] = {};
  static const uint8_t kSmall[1] = {5};
  // Leaves exactly one 16-byte slot.
  EXPECT_EQ(image.Data(kBig, kImageDataSize - 16), kImageDataBase);
  EXPECT_EQ(image.Data(kSmall, 1), kImageDataBase + kImageDataSize - 16);
  static const uint8_t kMore[2] = {1, 2};
  // The one-byte object moved the end to kImageDataSize - 15, which rounds up to kImageDataSize
  // and leaves no room.
  EXPECT_EQ(image.Data(kMore, 2), 0u);
  // Answered from the remembered addresses, so a full image does not matter.
  EXPECT_EQ(image.Data(kSmall, 1), kImageDataBase + kImageDataSize - 16);
}

TEST(ModuleImage, FunctionsAndTablesKeepTheirAddresses) {
  SparseMemory store;
  ModuleImage image(store);
  const uint32_t f = image.Function(&Nothing, "Nothing");
  EXPECT_EQ(f, kImageFunctionBase);
  EXPECT_EQ(image.Function(&Other, "Other"), kImageFunctionBase + kCodeStride);
  EXPECT_EQ(image.Function(&Nothing, "again"), f);
  ASSERT_NE(image.FunctionAt(f), nullptr);
  // The second registration as "again" returned early, so the first name stays.
  EXPECT_EQ(image.FunctionAt(f)->name, "Nothing");
  // The first address is off the stride; the next is on it, but only two functions are registered.
  EXPECT_EQ(image.FunctionAt(f + 4), nullptr);
  EXPECT_EQ(image.FunctionAt(f + 2 * kCodeStride), nullptr);
  static const uint32_t kWord = 7;
  static constexpr pei::ImageWord kTable[] = {pei::ImageWord::Literal(0xAABBCCDD),
                                              pei::ImageWord::AddressOf(kWord),
                                              pei::ImageWord::Function(&Other, "Other")};
  const uint32_t t = image.Table(kTable, 3);
  EXPECT_EQ(image.Table(kTable, 3), t);
  uint8_t words[12];
  store.Read(t, words, 12);
  EXPECT_EQ(words[0], 0xDD);
  const uint32_t word = image.Data(&kWord, 4);
  // The cast keeps the top byte's shift out of the sign bit of int.
  EXPECT_EQ(words[4] | words[5] << 8 | words[6] << 16 | static_cast<uint32_t>(words[7]) << 24,
            word);
  EXPECT_EQ(words[8] | words[9] << 8 | words[10] << 16 | static_cast<uint32_t>(words[11]) << 24,
            kImageFunctionBase + kCodeStride);
}

}  // namespace
}  // namespace sim
