/*
 * Checks the block comparison and its output in three ways: a table of small images with the exact
 * lines expected, random images tested against the properties a correct set of runs must have, and
 * one change written as JSON. The random test works out the changed bytes independently, byte by
 * byte, so it does not depend on how the runs were found.
 */
#include "sim/block_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

struct ChangeCase {
  // Becomes part of the test's name, so it has to be unique in the table and limited to characters
  // that GoogleTest accepts there.
  const char* name;
  Bytes before, after;
  std::vector<std::string> described;
};

class BlockChangeLines : public testing::TestWithParam<ChangeCase> {};

TEST_P(BlockChangeLines, DescribesEachChangedRun) {
  std::vector<std::string> described;
  for (const BlockChange& c : BlockChanges(GetParam().before, GetParam().after)) {
    described.push_back(DescribeBlockChange(c));
  }
  // Comparing whole lists also catches missing, extra or misordered runs.
  EXPECT_EQ(described, GetParam().described);
}

INSTANTIATE_TEST_SUITE_P(
    Report, BlockChangeLines,
    testing::Values(
        ChangeCase{"Unchanged", Bytes(32, 7), Bytes(32, 7), {}},
        ChangeCase{"BothEmpty", Bytes{}, Bytes{}, {}},
        ChangeCase{
            "OneByte", Bytes{0, 0, 0, 0}, Bytes{0, 0, 2, 0}, {"0x0002  8-bit  0x00 -> 0x02"}},
        ChangeCase{"WordIsLittleEndian",
                   Bytes{0, 0, 0, 0},
                   Bytes{0x34, 0x12, 0, 0},
                   {"0x0000  16-bit  0x0000 -> 0x1234"}},
        ChangeCase{"DwordAndQword",
                   Bytes(16, 0),
                   Bytes{1, 2, 3, 4, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0x80},
                   {"0x0000  32-bit  0x00000000 -> 0x04030201",
                    "0x0008  64-bit  0x0000000000000000 -> 0x8001010101010101"}},
        ChangeCase{"SeparateRuns",
                   Bytes{0, 0, 0, 0, 0},
                   Bytes{1, 0, 0, 0, 0xFF},
                   {"0x0000  8-bit  0x00 -> 0x01", "0x0004  8-bit  0x00 -> 0xFF"}},
        ChangeCase{"OddRunShownAsBytes",
                   Bytes{0, 0, 0, 9},
                   Bytes{1, 2, 3, 9},
                   {"0x0000  3 bytes  000000 -> 010203"}},
        ChangeCase{"LongRunShortened",
                   Bytes(20, 0),
                   Bytes(20, 0xAB),
                   {"0x0000  20 bytes  00000000000000000000000000000000... -> "
                    "ABABABABABABABABABABABABABABABAB..."}},
        ChangeCase{"BlockGrew", Bytes{1}, Bytes{1, 5, 6}, {"0x0001  2 bytes  (none) -> 0506"}},
        ChangeCase{"BlockShrank", Bytes{1, 5}, Bytes{1}, {"0x0001  1 byte  05 -> (none)"}},
        ChangeCase{
            "ChangeRunsIntoGrowth", Bytes{1, 2}, Bytes{1, 3, 4}, {"0x0001  2 bytes  02 -> 0304"}}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// For random images, the runs rebuild `after` from `before`, cover every changed byte
// and nothing else, and are maximal (the bytes on either side of a run are unchanged).
TEST(BlockChanges, RunsAreExactlyTheChangedBytes) {
  // The fixed seed gives the same images on every run, so a failing round can be repeated.
  std::mt19937 rng(0x14);
  for (int round = 0; round < 500; ++round) {
    Bytes before(rng() % 80), after;
    // Only three values are used, so a rewritten byte often equals the old one and equal and
    // changed bytes mix closely.
    for (uint8_t& b : before) b = static_cast<uint8_t>(rng() % 3);
    after = before;
    // About one round in four draws a new length, which covers growth and shrinking; added bytes
    // start as 0.
    after.resize(rng() % 4 == 0 ? rng() % 80 : before.size(), 0);
    for (uint8_t& b : after) {
      if (rng() % 4 == 0) b = static_cast<uint8_t>(rng() % 3);
    }
    const size_t end = std::max(before.size(), after.size());
    std::vector<bool> covered(end, false);
    Bytes rebuilt = before;
    // Padded to the longer length so that bytes from a run beyond the end of `before` have a place
    // to go.
    rebuilt.resize(end, 0);
    size_t last_end = 0;
    bool first = true;
    for (const BlockChange& c : BlockChanges(before, after)) {
      ASSERT_GT(c.size, 0u);
      ASSERT_LE(c.offset + size_t{c.size}, end);
      // The comparison is strict because a run starting right where the last one ended should have
      // been part of it. The first run is exempt, as it may start at offset 0.
      ASSERT_TRUE(first || c.offset > last_end) << "runs out of order or touching";
      first = false;
      for (uint32_t k = 0; k < c.size; ++k) covered[c.offset + k] = true;
      for (size_t k = 0; k < c.after.size(); ++k) rebuilt[c.offset + k] = c.after[k];
      auto present = [&](const Bytes& image) {
        // How many of the run's bytes lie inside the image: for offset 1 and size 2, an image of 2
        // bytes has one. The length test keeps the unsigned subtraction from wrapping.
        return std::min<size_t>(c.size, image.size() > c.offset ? image.size() - c.offset : 0);
      };
      EXPECT_EQ(c.before.size(), present(before));
      EXPECT_EQ(c.after.size(), present(after));
      last_end = c.offset + c.size;
    }
    // When the image shrank, the runs hold no new bytes for the lost tail, so it is cut off here
    // before comparing.
    rebuilt.resize(after.size());
    EXPECT_EQ(rebuilt, after);
    for (size_t i = 0; i < end; ++i) {
      const bool changed = i >= before.size() || i >= after.size() || before[i] != after[i];
      ASSERT_EQ(covered[i], changed) << "round " << round << " byte " << i;
    }
  }
}

TEST(BlockChanges, JsonMembers) {
  std::string text;
  JsonWriter w(text);
  w.BeginObject();
  w.Key("block").String("graphics");
  WriteBlockChangeMembers(w, BlockChanges(Bytes(0x20, 0),
                                          [] {
                                            // Two adjacent bytes change, so exactly one run of
                                            // size 2 at 0x1C is expected; `at(0)` throws if there
                                            // is none.
                                            Bytes b(0x20, 0);
                                            b[0x1C] = 0x34;
                                            b[0x1D] = 0x12;
                                            return b;
                                          }())
                                 .at(0));
  w.EndObject();
  // Both texts are parsed so that spacing does not matter, while the ordered type still compares
  // the members in sequence.
  EXPECT_EQ(nlohmann::ordered_json::parse(text),
            nlohmann::ordered_json::parse(
                R"({"block": "graphics", "offset": "0x1C", "size": 2, "before": "0000",
                    "after": "3412"})"));
}

}  // namespace
}  // namespace sim
