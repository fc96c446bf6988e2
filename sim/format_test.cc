// The one formatter against printf's answer for random values, and its fmt arguments.
#include "sim/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace sim {
namespace {

TEST(FormatTest, HexAndGuidsMatchPrintf) {
  std::mt19937_64 rng(0xF0F);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    char want[24];
    std::snprintf(want, sizeof want, "0x%llX", static_cast<unsigned long long>(v));
    ASSERT_EQ(HexText(v), want);
    std::string appended = "x";
    AppendHex(appended, v);
    ASSERT_EQ(appended, std::string("x") + want);

    pei::Guid g{static_cast<uint32_t>(rng()),
                static_cast<uint16_t>(rng()),
                static_cast<uint16_t>(rng()),
                {}};
    for (uint8_t& b : g.data4) b = static_cast<uint8_t>(rng());
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    ASSERT_EQ(GuidText(g), guid);
  }
  EXPECT_EQ(HexText(0), "0x0");
  EXPECT_EQ(HexText(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
}

TEST(FormatTest, PciLocationsBytesAndFmtArguments) {
  EXPECT_EQ(PciText(0, 0, 31, 1), "0:31.1");
  EXPECT_EQ(PciText(1, 0, 2, 0), "1:0:2.0");
  EXPECT_EQ(PciText(0, 255, 31, 7), "255:31.7");
  EXPECT_EQ(HexBytes({}), "");
  EXPECT_EQ(HexBytes({0x00, 0x0F, 0xA5, 0xFF}), "000FA5FF");
  const pei::Guid g = {
      0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
  EXPECT_EQ(fmt::format("HOB {} at {}", g, AsHex{0x7E000000}),
            "HOB {605EA650-C65C-42E1-BA80-91A52AB618C6} at 0x7E000000");
}

}  // namespace
}  // namespace sim
