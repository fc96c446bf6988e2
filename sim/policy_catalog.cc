#include "sim/policy_catalog.h"

#include "sim/platform.h"

namespace sim {

namespace {

// Silicon-policy blocks, grouped by the update that fills them. Each row: GUID, size
// (header included; at least the end of the last field the module touches), name.
const std::vector<CatalogBlock> kSiliconPolicyBlocks = {
};

// Pre-memory-policy blocks.
const std::vector<CatalogBlock> kPreMemoryPolicyBlocks = {
};

}  // namespace

const std::vector<CatalogBlock>& PolicyCatalog(PolicyKind kind) {
  return kind == PolicyKind::kPreMemoryPolicy ? kPreMemoryPolicyBlocks : kSiliconPolicyBlocks;
}

const char* CatalogBlockName(const pei::Guid& guid) {
  for (const auto* table : {&kSiliconPolicyBlocks, &kPreMemoryPolicyBlocks}) {
    for (const CatalogBlock& b : *table) {
      if (b.guid == guid) return b.name;
    }
  }
  return "";
}

}  // namespace sim
