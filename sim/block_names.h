// The names of the config blocks the module knows, as the system's documentation gives
// them: one table (block_names.cc), written from the documentation's block tables.
//
// A config block is called after the first group of its GUID ("config block
// 0A53B507"); some have a role name as well ("the SATA block", "config block 04249AC0
// (graphics)"). `BlockName` is what the report and the summary show: the role name
// without the word "block" ("SATA", "graphics", "per-port", "trace hub memory"), else
// the GUID's first group ("6ED94C8C"), for catalogued and unknown blocks alike.
//
// `BlockNameMatches` is the reverse, for what a user types to name a block: a role
// name (letter case, spaces, '-' and '_' do not matter: "trace-hub-memory") or a
// prefix of the GUID of at least four hex digits (braces and dashes optional).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "module/platform/efi_types.h"

namespace sim {

struct KnownBlock {
  pei::Guid guid{};
  const char* role = nullptr;  // the documented role name, null when it has none
};

// Every config block the module reads or writes, of either policy table, in the order
// of the documentation.
const std::vector<KnownBlock>& KnownBlocks();

// The catalogued block with this GUID, or null.
const KnownBlock* FindKnownBlock(const pei::Guid& guid);

// "04249AC0": the GUID's first group, eight upper-case hex digits.
std::string GuidPrefix(const pei::Guid& guid);

// The role name of the block, else its GUID prefix.
std::string BlockName(const pei::Guid& guid);

// Whether `text` names the block with this GUID: its role name (see above) or a prefix
// of its GUID of at least four hex digits.
bool BlockNameMatches(std::string_view text, const pei::Guid& guid);

// The catalogued blocks `text` names (several when a short GUID prefix is shared), in
// table order.
std::vector<const KnownBlock*> FindKnownBlocks(std::string_view text);

}  // namespace sim
