// Helpers for whole-run tests of the policy updates: byte data as scenario text takes
// it, catalog blocks with random contents, and the bytes of one block of a table.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace pei::testing {

// Two upper-case hex digits a byte, as a scenario `data` string holds them.
std::string Hex(const std::vector<uint8_t>& bytes);

// The blocks of `kind`'s catalog in table order, each with a zero header and random
// bytes from `rng` after it.
std::vector<sim::Scenario::ConfigBlock> RandomCatalogBlocks(sim::PolicyKind kind, std::mt19937& rng);

// The bytes of the first block named `guid` in `table`; a test failure and no bytes
// when the table has none.
std::vector<uint8_t> BlockBytes(const sim::PolicyTableView& table, const Guid& guid);

}  // namespace pei::testing
