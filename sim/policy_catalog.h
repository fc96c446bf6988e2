// The built-in policy catalog: the config blocks the silicon code publishes in each
// policy table when a scenario does not list them. Every block the module reads or
// writes is here, with its GUID and a size that holds every field the module touches.
// Blocks are laid out zero-filled in catalog order.
#pragma once

#include <cstdint>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

enum class PolicyKind;

struct CatalogBlock {
  pei::Guid guid{};
  uint16_t size = 0;  // header included, >= 28
};

// The blocks of one table, in table order.
const std::vector<CatalogBlock>& PolicyCatalog(PolicyKind kind);

}  // namespace sim
