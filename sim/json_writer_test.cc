// The JSON writer against an independent answer: nlohmann's own dump(2) of the same
// values, for random trees and for random byte strings (valid UTF-8 of every length,
// control characters, stray, overlong, surrogate and cut-off sequences).
#include "sim/json_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

// The replace handler makes dump write U+FFFD for bytes that are not UTF-8, where its default
// would throw; non-ASCII characters stay as they are, which is what the writer does too.
std::string Dumped(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Bytes that go through every branch of the UTF-8 check.
std::string RandomText(std::mt19937& rng) {
  // Mostly the values on either side of a limit in the check: C1 and C2, DF and E0, F4 and F5 for
  // lead bytes, and 8F/90 and 9F/A0 for the narrower second bytes after F0, F4, E0 and ED.
  static const uint8_t kInteresting[] = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x1F, 0x20,
                                         0x22, 0x2F, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                         0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::string s;
  // Texts of at most 11 draws often end in the middle of a sequence, which exercises the cut-off
  // case.
  const uint32_t n = rng() % 12;
  for (uint32_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0:
        s += static_cast<char>(rng() % 256);
        break;
      case 1:
        s += static_cast<char>(kInteresting[rng() % sizeof kInteresting]);
        break;
      case 2:
        s += "\xE2\x82\xAC";  // a whole three-byte character
        break;
      default:
        s += static_cast<char>('a' + rng() % 26);
    }
  }
  return s;
}

Json RandomTree(std::mt19937& rng, int depth) {
  // Kinds 6 and 7 are the containers. Below depth 3 only the first six kinds are drawn, which ends
  // the recursion.
  const uint32_t kind = depth > 3 ? rng() % 6 : rng() % 8;
  switch (kind) {
    case 0:
      return RandomText(rng);
    case 1:
      // A shift of 0 to 32 spreads the 32-bit draw over the whole 64-bit range.
      return static_cast<uint64_t>(rng()) << (rng() % 33);
    case 2:
      return -static_cast<int64_t>(rng() % 1000);
    case 3:
      return rng() % 2 == 0;
    case 4:
      return nullptr;
    case 5:
      return std::string("plain");
    case 6: {
      Json a = Json::array();
      const uint32_t n = rng() % 4;
      for (uint32_t i = 0; i < n; ++i) a.push_back(RandomTree(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      const uint32_t n = rng() % 4;
      // The index keeps the keys of one object distinct even when the random parts are equal; a
      // repeated key would overwrite the earlier member.
      for (uint32_t i = 0; i < n; ++i)
        o["k" + std::to_string(i) + RandomText(rng)] = RandomTree(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonWriterTest, StringsAreEscapedAsTheLibraryEscapesThem) {
  // A fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(0x15011);
  for (int i = 0; i < 50000; ++i) {
    const std::string text = RandomText(rng);
    const std::string want = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Starting with the quote also checks that taking back a broken sequence leaves text already
    // in the string alone.
    std::string got = "\"";
    AppendJsonEscaped(got, text);
    got += '"';
    ASSERT_EQ(got, want) << testing::PrintToString(text);
  }
}

TEST(JsonWriterTest, TreesAreLaidOutAsTheLibraryDumpsThem) {
  std::mt19937 rng(0x7EE5);
  for (int i = 0; i < 3000; ++i) {
    const Json tree = RandomTree(rng, 0);
    std::string got;
    // Value goes through the writer's own calls, so this covers indentation, commas and the scalar
    // forms together. The root may be a scalar, which has no open container.
    JsonWriter(got).Value(tree);
    ASSERT_EQ(got, Dumped(tree));
  }
}

TEST(JsonWriterTest, CallsWriteTheDocumentTheyDescribe) {
  std::string got;
  JsonWriter w(got);
  w.BeginObject();
  w.Key("address").Hex(0x7E000000);
  w.Key("guid").Guid(
      pei::Guid{0x01F34D25, 0x4DE2, 0x23AD, {0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1}});
  w.Key("data").HexBytes({0x00, 0x0F, 0xA5});
  // Closing a container that got no element writes no line break, giving [] here and {} on the
  // next line.
  w.Key("empty").BeginArray().EndArray();
  w.Key("none").BeginObject().EndObject();
  w.Key("list").BeginArray();
  w.BeginObject().Key("size").Uint(12).Key("width").Int(-16).EndObject();
  w.Null().Bool(true).String("a\"b");
  w.EndArray();
  w.EndObject();
  // In an initializer list the library takes a list made up only of string-first pairs as an
  // object and other lists as arrays, so the value of "list" is an array whose first element is an
  // object.
  const Json want = {
      {"address", "0x7E000000"}, {"guid", "{01F34D25-4DE2-23AD-3FF3-36353FF323F1}"},
      {"data", "000FA5"},        {"empty", Json::array()},
      {"none", Json::object()},  {"list", {{{"size", 12}, {"width", -16}}, nullptr, true, "a\"b"}}};
  EXPECT_EQ(got, Dumped(want));
}

}  // namespace
}  // namespace sim
