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
  uint16_t size = 0;     // header included, >= 28
  const char* name = "";  // short name shown in reports: the GUID's first group, e.g. "FB631590"
};

// The blocks of one table, in table order.
const std::vector<CatalogBlock>& PolicyCatalog(PolicyKind kind);

// The catalog name of a block GUID in either table, or "" when it is not catalogued.
const char* CatalogBlockName(const pei::Guid& guid);

}  // namespace sim
