#include "sim/policy_catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/platform.h"  // PolicyKind

namespace sim {
namespace {

std::string FirstGroup(const pei::Guid& g) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", g.data1);
  return text;
}

// Each table must be a layout the silicon code could publish: headers that fit, a
// total length that fits its 16-bit field, each GUID once, and names that are the
// GUID's first group (a typo in either shows as a mismatch).
TEST(PolicyCatalog, TablesAreWellFormed) {
  for (PolicyKind kind : {PolicyKind::kSiliconPolicy, PolicyKind::kPreMemoryPolicy}) {
    const auto& blocks = PolicyCatalog(kind);
    SCOPED_TRACE(kind == PolicyKind::kSiliconPolicy ? "SiliconPolicy" : "PreMemoryPolicy");
    ASSERT_FALSE(blocks.empty());
    uint32_t total = 36;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const CatalogBlock& b = blocks[i];
      SCOPED_TRACE(b.name);
      EXPECT_GE(b.size, 0x1C + 4);
      EXPECT_EQ(b.name, FirstGroup(b.guid));
      EXPECT_STREQ(CatalogBlockName(b.guid), b.name);
      for (size_t j = i + 1; j < blocks.size(); ++j) EXPECT_FALSE(b.guid == blocks[j].guid);
      total += b.size;
    }
    EXPECT_LE(total, 0xFFFFu);
  }
}

TEST(PolicyCatalog, UncataloguedGuidHasNoName) {
  const pei::Guid unknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_STREQ(CatalogBlockName(unknown), "");
}

}  // namespace
}  // namespace sim
