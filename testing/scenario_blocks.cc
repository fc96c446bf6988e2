/*
 * Gives whole-run policy tests their block data as hex text, randomly filled catalog blocks, and
 * the bytes of one block picked out of a table view.
 */
#include "testing/scenario_blocks.h"

#include <gtest/gtest.h>

#include "module/policy/config_block.h"
#include "sim/format.h"
#include "sim/policy_catalog.h"

namespace pei::testing {

std::string Hex(const std::vector<uint8_t>& bytes) { return sim::HexBytes(bytes); }

std::vector<sim::Scenario::ConfigBlock> RandomCatalogBlocks(sim::PolicyKind kind, std::mt19937& rng) {
  std::vector<sim::Scenario::ConfigBlock> out;
  for (const sim::CatalogBlock& c : sim::PolicyCatalog(kind)) {
    sim::Scenario::ConfigBlock b;
    b.guid = c.guid;
    b.size = c.size;
    // Zeroing the whole block first is what leaves the header zero, since the random fill starts
    // after it. The loop draws one `rng` value per data byte.
    b.data.assign(c.size, 0);
    for (uint32_t i = kConfigBlockHeaderSize; i < c.size; ++i)
      b.data[i] = static_cast<uint8_t>(rng());
    out.push_back(b);
  }
  return out;
}

std::vector<uint8_t> BlockBytes(const sim::PolicyTableView& table, const Guid& guid) {
  for (const sim::ConfigBlockView& b : table.blocks) {
    if (b.guid == guid) return b.bytes;
  }
  ADD_FAILURE() << "no block " << std::hex << guid.data1;
  return {};
}

}  // namespace pei::testing
