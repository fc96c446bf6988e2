#include "sim/pcd_database.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr pei::Guid kSpaceA = {0x01111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Stored first byte 0x10: before kSpaceA, whose data1 compares lower as a number.
constexpr pei::Guid kSpaceB = {0x02111110, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(PcdDatabase, ReadsCutTheValueToTheirWidthAndUnsetTokensReadZero) {
  PcdDatabase db;
  db.Give(0x10, 0x1122334455667788, false);
  struct Case {
    unsigned bytes;
    bool is_bool;
    uint64_t value;
  };
  for (const Case& c : {Case{1, false, 0x88}, Case{2, false, 0x7788}, Case{4, false, 0x55667788},
                        Case{8, false, 0x1122334455667788}, Case{1, true, 1}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(db.Get(0x10, c.bytes, c.is_bool), c.value);
    EXPECT_EQ(db.Get(0x11, c.bytes, c.is_bool), 0u);
  }
  db.Give(0x12, 0x100, false);
  EXPECT_EQ(db.Get(0x12, 1, true), 1u);  // a boolean read of a nonzero value
}

TEST(PcdDatabase, WritesStoreTheirWidthAndAreListedByToken) {
  PcdDatabase db;
  db.Give(0x30, 5, false);
  EXPECT_EQ(db.Set(0x30, 2, false, 0x12345), 0x2345u);
  EXPECT_EQ(db.Set(0x20, 1, true, 0x100), 0u);  // a boolean write looks at the low byte
  EXPECT_EQ(db.Set(0x21, 1, true, 0x2), 1u);
  const std::vector<PcdView> pcds = db.Pcds();
  ASSERT_EQ(pcds.size(), 3u);
  EXPECT_EQ(pcds[0].token, 0x20u);
  EXPECT_TRUE(pcds[0].is_bool);
  EXPECT_FALSE(pcds[0].given);
  EXPECT_TRUE(pcds[0].set);
  EXPECT_EQ(pcds[2].token, 0x30u);
  EXPECT_EQ(pcds[2].value, 0x2345u);
  EXPECT_TRUE(pcds[2].given);
  EXPECT_TRUE(pcds[2].set);
  db.Give(0x31, 7, true);
  EXPECT_EQ(db.Pcds()[3].value, 1u);  // a given boolean is 0 or 1
}

TEST(PcdDatabase, TokenSpacesKeepTheirOwnValuesInByteOrder) {
  PcdDatabase db;
  db.GiveEx(kSpaceA, 1, 0xAA, false);
  db.SetEx(kSpaceB, 1, 4, false, 0xBB);
  db.SetEx(kSpaceA, 0, 8, false, 0xCC);
  EXPECT_EQ(db.GetEx(kSpaceA, 1, 1, false), 0xAAu);
  EXPECT_EQ(db.GetEx(kSpaceB, 1, 1, false), 0xBBu);
  EXPECT_EQ(db.GetEx(kSpaceB, 2, 1, false), 0u);
  EXPECT_EQ(db.Get(1, 1, false), 0u);  // token-number PCDs are a space of their own
  const std::vector<PcdExView> all = db.PcdExs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].space, kSpaceB);
  EXPECT_FALSE(all[0].given);
  EXPECT_EQ(all[1].space, kSpaceA);
  EXPECT_EQ(all[1].token, 0u);
  EXPECT_EQ(all[2].token, 1u);
  EXPECT_TRUE(all[2].given);
}

}  // namespace
}  // namespace sim
