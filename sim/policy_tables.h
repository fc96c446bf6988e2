// The two policy tables of the silicon code: `SiliconPolicy` and `PreMemoryPolicy`.
//
// Each is a GUID-HOB-shaped table (a 36-byte header: type, length, GUID, block count
// at 0x1E) followed by its config blocks, laid out at boot in the PEI core's data.
// Set-up chooses per table: the built-in catalog (zero-filled blocks), blocks given
// by the scenario, or no table at all (locating it fails).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/memory_map.h"

namespace sim {

enum class PolicyKind { kSiliconPolicy, kPreMemoryPolicy };
const char* PolicyName(PolicyKind kind);  // "SiliconPolicy" / "PreMemoryPolicy"
// The GUID the table is installed under (and names itself by in its header).
const pei::Guid& PolicyGuid(PolicyKind kind);

// One config block as placed in a table: `data` from the block's first header byte,
// zero-padded to `size`; `size` (offset 0x02) and `guid` (0x08) are written over it.
struct ConfigBlockInit {
  pei::Guid guid{};
  uint32_t size = 0;  // 28..0xFFFF
  std::vector<uint8_t> data;
};

struct ConfigBlockView {
  uint32_t address = 0;
  pei::Guid guid{};
  uint32_t size = 0;           // from the block header as it is now
  std::vector<uint8_t> bytes;  // the whole block, header included
};
struct PolicyTableView {
  bool installed = false;
  uint32_t address = 0;
  std::vector<ConfigBlockView> blocks;  // in table order, as laid out at boot
};

class PolicyTables {
 public:
  // Set-up; SetBlocks throws PlatformError for blocks that cannot be laid out.
  void SetBlocks(PolicyKind kind, std::vector<ConfigBlockInit> blocks);
  void SetFromCatalog(PolicyKind kind);  // the default
  void SetNotInstalled(PolicyKind kind);

  // Lays out the table of `kind` in memory from `allocate(size, alignment)`; returns its
  // address, 0 when the table is not installed.
  uint32_t Build(PolicyKind kind, MemoryMap& memory,
                 const std::function<uint32_t(uint32_t, uint32_t)>& allocate);
  // The table as it is now in memory.
  PolicyTableView View(PolicyKind kind, const MemoryMap& memory) const;

 private:
  struct Table {
    enum class Source { kCatalog, kGiven, kNotInstalled } source = Source::kCatalog;
    std::vector<ConfigBlockInit> blocks;
    uint32_t address = 0;                             // after boot
    std::vector<std::pair<uint32_t, uint32_t>> laid;  // (address, size) of each block
  };
  Table tables_[2];
};

}  // namespace sim
