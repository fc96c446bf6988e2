// The one formatter against printf's answer for random values, and its fmt arguments.
#include "sim/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace sim {
namespace {

// The fixed seed makes a failing value come up again on the next run.
TEST(FormatTest, HexAndGuidsMatchPrintf) {
  std::mt19937_64 rng(0xF0F);
  for (int i = 0; i < 2000; ++i) {
    // The shift of 0 to 63 spreads the values over all lengths from one digit to sixteen;
    // unshifted ones would nearly all have fifteen or sixteen and hardly test the dropped leading
    // zeros.
    const uint64_t v = rng() >> (rng() % 64);
    char want[24];
    std::snprintf(want, sizeof want, "0x%llX", static_cast<unsigned long long>(v));
    ASSERT_EQ(HexText(v), want);
    // Starts with text in the string, so an append that overwrote it would fail.
    std::string appended = "x";
    AppendHex(appended, v);
    ASSERT_EQ(appended, std::string("x") + want);

    pei::Guid g{static_cast<uint32_t>(rng()),
                static_cast<uint16_t>(rng()),
                static_cast<uint16_t>(rng()),
                {}};
    for (uint8_t& b : g.data4) b = static_cast<uint8_t>(rng());
    // 38 characters and snprintf's terminator need 39.
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
    ASSERT_EQ(GuidText(g), guid);
  }
  // The two ends of the range, which the random values may miss: zero must keep one digit, and the
  // maximum fills the buffer.
  EXPECT_EQ(HexText(0), "0x0");
  EXPECT_EQ(HexText(UINT64_MAX), "0xFFFFFFFFFFFFFFFF");
}

// PCI parts are expected in decimal, with a zero segment left out and a nonzero one in front.
TEST(FormatTest, PciLocationsBytesAndFmtArguments) {
  EXPECT_EQ(PciText(0, 0, 31, 1), "0:31.1");
  EXPECT_EQ(PciText(1, 0, 2, 0), "1:0:2.0");
  EXPECT_EQ(PciText(0, 255, 31, 7), "255:31.7");
  EXPECT_EQ(HexBytes({}), "");
  EXPECT_EQ(HexBytes({0x00, 0x0F, 0xA5, 0xFF}), "000FA5FF");
  const pei::Guid g = {
      0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
  // Goes through the fmt::formatter specializations rather than the string functions.
  EXPECT_EQ(fmt::format("HOB {} at {}", g, AsHex{0x7E000000}),
            "HOB {605EA650-C65C-42E1-BA80-91A52AB618C6} at 0x7E000000");
}

// Statuses by the names the UEFI standard gives them, checked against the module's own
// constants; values without a name stay numbers.
TEST(FormatTest, StatusesByName) {
  const struct {
    pei::EfiStatus status;
    const char* text;
  } kNamed[] = {
      {pei::EFI_SUCCESS, "EFI_SUCCESS (0x0)"},
      {pei::EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER (0x80000002)"},
      {pei::EFI_UNSUPPORTED, "EFI_UNSUPPORTED (0x80000003)"},
      {pei::EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL (0x80000005)"},
      {pei::EFI_NOT_READY, "EFI_NOT_READY (0x80000006)"},
      {pei::EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR (0x80000007)"},
      {pei::EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES (0x80000009)"},
      {pei::EFI_NOT_FOUND, "EFI_NOT_FOUND (0x8000000E)"},
      {pei::EFI_NO_RESPONSE, "EFI_NO_RESPONSE (0x80000010)"},
      {pei::EFI_TIMEOUT, "EFI_TIMEOUT (0x80000012)"},
      {pei::EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED (0x80000014)"},
  };
  // StatusWord turns the module's status into the 32-bit word that StatusText takes.
  for (const auto& n : kNamed) EXPECT_EQ(StatusText(pei::StatusWord(n.status)), n.text);
  EXPECT_EQ(StatusText(0x80000023), "EFI_HTTP_ERROR (0x80000023)");
  EXPECT_EQ(StatusText(0x00000004), "EFI_WARN_BUFFER_TOO_SMALL (0x4)");
  // The edges of both tables: 0x1D and 0x1E are gaps among the errors, 0x24 is the first code past
  // their end, 0x80000000 is the error bit with code zero, and 0x8 is the first value past the
  // warnings.
  for (uint32_t unnamed :
       {0x8000001Du, 0x8000001Eu, 0x80000024u, 0x80000000u, 0x8u, 0x1234u, 0xFFFFFFFFu}) {
    EXPECT_EQ(EfiStatusName(unnamed), nullptr) << HexText(unnamed);
    EXPECT_EQ(StatusText(unnamed), HexText(unnamed));
  }
}

TEST(FormatTest, SetupBytesBothWays) {
  EXPECT_EQ(SetupByteText("Setup", 0x0A), "Setup+0x0A");
  EXPECT_EQ(SetupByteText("PchSetup", 0x46A), "PchSetup+0x46A");
  // Zero still gets two digits, unlike HexText, which gives "0x0".
  EXPECT_EQ(SetupByteText("Setup", 0), "Setup+0x00");

  // Accepted forms first, including lower-case digits, a capital X and the largest 32-bit offset;
  // then one refusal for each rule of the parser.
  const struct {
    const char* text;
    const char* variable;  // null: refused
    uint32_t offset;
  } kCases[] = {
      {"Setup+0x0A", "Setup", 0x0A},
      {"PchSetup+0x46a", "PchSetup", 0x46A},
      {"Me_Setup2+0X5E9", "Me_Setup2", 0x5E9},
      {"Setup+0xFFFFFFFF", "Setup", 0xFFFFFFFF},
      {"Setup+0x100000000", nullptr, 0},  // more than 32 bits
      {"Setup+10", nullptr, 0},           // offsets are hex, written so
      {"Setup+0x", nullptr, 0},
      {"Setup+0x1G", nullptr, 0},
      {"Setup0x0A", nullptr, 0},
      {"+0x0A", nullptr, 0},
      {"2Setup+0x0A", nullptr, 0},
      {"Pch-Setup+0x0A", nullptr, 0},
      {"Setup+0x0A+0x1", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : kCases) {
    // Both outputs start with values that no accepted case yields, so a refused text that wrote to
    // either one would show in the checks below.
    std::string variable = "unchanged";
    uint32_t offset = 7;
    const bool parsed = ParseSetupByte(c.text, &variable, &offset);
    EXPECT_EQ(parsed, c.variable != nullptr) << c.text;
    EXPECT_EQ(variable, c.variable != nullptr ? c.variable : "unchanged") << c.text;
    EXPECT_EQ(offset, c.variable != nullptr ? c.offset : 7u) << c.text;
  }
}

}  // namespace
}  // namespace sim
