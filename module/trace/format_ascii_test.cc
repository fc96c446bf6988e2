/*
 * Checks the formatter's text, its returned length and its respect for the buffer limit. Most
 * cases run through one parameterised test that takes a single 32-bit argument; strings,
 * characters and null inputs have tests of their own.
 */
#include "module/trace/format_ascii.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pei {
namespace {

constexpr char kSentinel = '\x5A';

struct FormatCase {
  const char* name;
  uint32_t size;
  const char* format;
  uint32_t value;
  const char* expected;
};

class FormatAsciiCases : public ::testing::TestWithParam<FormatCase> {};

// The whole buffer is checked: nothing beyond the NUL may be written.
TEST_P(FormatAsciiCases, StaysInsideTheBufferAndTerminates) {
  const FormatCase& c = GetParam();
  char buffer[64];
  // The fill makes a stray write past the NUL visible to the loop below.
  std::memset(buffer, kSentinel, sizeof buffer);
  // Formats without a conversion still get the value; surplus variadic arguments are ignored.
  const uint32_t n = FormatAsciiArgs(buffer, c.size, c.format, c.value);
  EXPECT_EQ(std::string(buffer), c.expected);
  EXPECT_EQ(n, std::strlen(c.expected));
  for (uint32_t i = n + 1; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], kSentinel) << "byte " << i;
}

// With size 14 there is room for 13 characters: the ten of "POSTCODE=<" and three padding zeros.
// The huge width is clamped to 65535, so zeros fill all 15 places and the digit 1 is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatAsciiCases,
    ::testing::Values(
        FormatCase{"PostCode", 64, "POSTCODE=<%08x>\n", 0x967F, "POSTCODE=<0000967F>\n"},
        FormatCase{"AllEightDigits", 64, "POSTCODE=<%08x>\n", 0xDEADBEEF, "POSTCODE=<DEADBEEF>\n"},
        FormatCase{"NoWidth", 64, "%x", 0xA0, "A0"}, FormatCase{"Zero", 64, "%x", 0, "0"},
        FormatCase{"SpacePadded", 64, "[%6u]", 42, "[    42]"},
        FormatCase{"LeftAligned", 64, "[%-4x]", 0xF, "[F   ]"},
        FormatCase{"Negative", 64, "%05d", static_cast<uint32_t>(-42), "-0042"},
        FormatCase{"LongModifierIgnored", 64, "%lx", 0x1234, "1234"},
        FormatCase{"Percent", 64, "100%%", 0, "100%"},
        FormatCase{"UnknownConversionCopied", 64, "a%qb", 0, "a%qb"},
        FormatCase{"TrailingPercent", 64, "ab%", 0, "ab%"},
        FormatCase{"TruncatedLiteral", 8, "POSTCODE=<%08x>\n", 0x967F, "POSTCOD"},
        FormatCase{"TruncatedInsideNumber", 14, "POSTCODE=<%08x>\n", 0x967F, "POSTCODE=<000"},
        FormatCase{"HugeWidthClipped", 16, "%099999999999x", 1, "000000000000000"},
        FormatCase{"OneByteBuffer", 1, "POSTCODE", 0, ""},
        FormatCase{"EmptyFormat", 64, "", 0, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(FormatAscii, StringsAndCharacters) {
  char buffer[32];
  EXPECT_EQ(FormatAsciiArgs(buffer, sizeof buffer, "%s=%c|%4s|", "key", 'v', "ab"), 11u);
  EXPECT_STREQ(buffer, "key=v|  ab|");
  // Five characters fit beside the NUL, and the result counts what was stored, not the full
  // string.
  EXPECT_EQ(FormatAsciiArgs(buffer, 6, "%s", "longer than the buffer"), 5u);
  EXPECT_STREQ(buffer, "longe");
}

TEST(FormatAscii, ZeroSizeOrNullBufferWritesNothing) {
  char buffer[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  EXPECT_EQ(FormatAsciiArgs(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], kSentinel);
  EXPECT_EQ(FormatAsciiArgs(nullptr, 4, "abc"), 0u);
  // A null format still terminates the buffer, as the next check shows.
  EXPECT_EQ(FormatAsciiArgs(buffer, 4, nullptr), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

}  // namespace
}  // namespace pei
