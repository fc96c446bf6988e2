/*
 * Lays out the two policy tables in simulated memory and reads them back. Set-up records a source
 * for each table, and Build then turns that choice into one contiguous image, copies it to
 * allocated memory and remembers where each block went. View depends on those remembered
 * positions, so it has blocks to show only after Build, and it reads their contents from memory,
 * which includes changes made since.
 */
#include "sim/policy_tables.h"

#include <algorithm>
#include <string>

#include "sim/platform.h"
#include "sim/policy_catalog.h"

namespace sim {
namespace {

constexpr uint32_t kHeaderSize = 36;
constexpr uint32_t kLargestTable = 0xFFFF;

void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutGuid(std::vector<uint8_t>& v, size_t at, const pei::Guid& g) {
  for (unsigned i = 0; i < 16; ++i) v[at + i] = g.Byte(i);
}

std::string TooLarge(PolicyKind kind, uint64_t total) {
  return std::string(PolicyName(kind)) + ": the blocks take " + std::to_string(total) +
         " bytes; a table holds at most 65535";
}

}  // namespace

const pei::Guid& PolicyGuid(PolicyKind kind) {
  return kind == PolicyKind::kSiliconPolicy ? kSiliconPolicyGuid : kPreMemoryPolicyGuid;
}

const char* PolicyName(PolicyKind kind) {
  return kind == PolicyKind::kSiliconPolicy ? "SiliconPolicy" : "PreMemoryPolicy";
}

void PolicyTables::SetBlocks(PolicyKind kind, std::vector<ConfigBlockInit> blocks) {
  // Summed in 64 bits so that a long list of blocks cannot wrap around and pass the limit below.
  uint64_t total = kHeaderSize;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ConfigBlockInit& b = blocks[i];
    const std::string where = std::string(PolicyName(kind)) + " block " + std::to_string(i);
    if (b.size < 28 || b.size > 0xFFFF)
      throw PlatformError(where + ": size " + std::to_string(b.size) + " outside 28..65535");
    if (b.data.size() > b.size) throw PlatformError(where + ": more data than its size");
    total += b.size;
  }
  if (total > kLargestTable) throw PlatformError(TooLarge(kind, total));
  // The enum value is the index into `tables_`. Every check has passed by now, so a throw leaves
  // the earlier choice untouched.
  Table& t = tables_[static_cast<int>(kind)];
  t.source = Table::Source::kGiven;
  t.blocks = std::move(blocks);
}

void PolicyTables::SetFromCatalog(PolicyKind kind) {
  Table& t = tables_[static_cast<int>(kind)];
  t.source = Table::Source::kCatalog;
  t.blocks.clear();
}

void PolicyTables::SetNotInstalled(PolicyKind kind) {
  Table& t = tables_[static_cast<int>(kind)];
  t.source = Table::Source::kNotInstalled;
  t.blocks.clear();
}

uint32_t PolicyTables::Build(PolicyKind kind, MemoryMap& memory,
                             const std::function<uint32_t(uint32_t, uint32_t)>& allocate) {
  Table& p = tables_[static_cast<int>(kind)];
  if (p.source == Table::Source::kNotInstalled) return 0;
  std::vector<ConfigBlockInit> catalog;
  if (p.source == Table::Source::kCatalog) {
    for (const CatalogBlock& b : PolicyCatalog(kind)) catalog.push_back({b.guid, b.size, {}});
  }
  const std::vector<ConfigBlockInit>& blocks =
      p.source == Table::Source::kGiven ? p.blocks : catalog;
  uint64_t total = kHeaderSize;
  for (const ConfigBlockInit& b : blocks) total += b.size;
  // Catalog blocks reach this point without passing through SetBlocks, so the total is checked
  // here too.
  if (total > kLargestTable) throw PlatformError(TooLarge(kind, total));
  std::vector<uint8_t> t(total, 0);
  PutLe(t, 0, pei::kHobTypeGuidExtension, 2);
  PutLe(t, 2, total, 2);
  PutGuid(t, 8, PolicyGuid(kind));
  // Given blocks take at least 28 bytes each, so at most (65535 - 36) / 28 = 2339 fit, well within
  // the 16-bit count.
  PutLe(t, 0x1E, blocks.size(), 2);
  const uint32_t table = allocate(static_cast<uint32_t>(total), 16);
  p.laid.clear();
  // Blocks follow the header without gaps: sizes 28 and 32 land at offsets 36 and 64, for a total
  // of 96.
  size_t at = kHeaderSize;
  for (const ConfigBlockInit& b : blocks) {
    std::copy(b.data.begin(), b.data.end(), t.begin() + static_cast<std::ptrdiff_t>(at));
    PutLe(t, at + 2, b.size, 2);
    PutGuid(t, at + 8, b.guid);
    p.laid.emplace_back(table + static_cast<uint32_t>(at), b.size);
    at += b.size;
  }
  memory.Poke(table, t.data(), static_cast<uint32_t>(total));
  p.address = table;
  return table;
}

PolicyTableView PolicyTables::View(PolicyKind kind, const MemoryMap& memory) const {
  const Table& p = tables_[static_cast<int>(kind)];
  PolicyTableView v;
  if (p.address == 0) return v;
  v.installed = true;
  v.address = p.address;
  for (const auto& [address, size] : p.laid) {
    ConfigBlockView b;
    b.address = address;
    uint8_t g[16];
    memory.Peek(address + 8, g, 16);
    b.guid = pei::Guid{
        static_cast<uint32_t>(g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24),
        static_cast<uint16_t>(g[4] | g[5] << 8),
        static_cast<uint16_t>(g[6] | g[7] << 8),
        {g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]}};
    // The size is the upper half of the block's first little-endian word, at offset 2.
    b.size = memory.PeekWord(address) >> 16;
    // Reads the length recorded by Build, so a block whose header size was overwritten is still
    // shown in its original extent.
    b.bytes = memory.PeekVector(address, size);
    v.blocks.push_back(std::move(b));
  }
  return v;
}

}  // namespace sim
