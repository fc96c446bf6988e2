#include "sim/policy_catalog.h"

#include <gtest/gtest.h>

#include "sim/platform.h"  // PolicyKind

namespace sim {
namespace {

// Each table must be a layout the silicon code could publish: headers that fit, a
// total length that fits its 16-bit field, each GUID once.
TEST(PolicyCatalog, TablesAreWellFormed) {
  for (PolicyKind kind : {PolicyKind::kSiliconPolicy, PolicyKind::kPreMemoryPolicy}) {
    const auto& blocks = PolicyCatalog(kind);
    SCOPED_TRACE(kind == PolicyKind::kSiliconPolicy ? "SiliconPolicy" : "PreMemoryPolicy");
    ASSERT_FALSE(blocks.empty());
    uint32_t total = 36;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const CatalogBlock& b = blocks[i];
      SCOPED_TRACE(i);
      EXPECT_GE(b.size, 0x1C + 4);
      for (size_t j = i + 1; j < blocks.size(); ++j) EXPECT_FALSE(b.guid == blocks[j].guid);
      total += b.size;
    }
    EXPECT_LE(total, 0xFFFFu);
  }
}

}  // namespace
}  // namespace sim
