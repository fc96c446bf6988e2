/*
 * Compares two byte images and turns each stretch of differing bytes into a record, then formats
 * such records as text or JSON. The comparison alternates between skipping equal bytes and
 * extending a run; the text side picks numbers or raw bytes from the record as a whole, so both
 * sides of a change read alike.
 */
#include "sim/block_changes.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/format.h"

namespace sim {

std::vector<BlockChange> BlockChanges(const uint8_t* before, size_t before_size,
                                      const uint8_t* after, size_t after_size) {
  const size_t common = std::min(before_size, after_size);
  const size_t end = std::max(before_size, after_size);
  // The length test comes first so that neither image is read past its end.
  auto differs = [&](size_t i) { return i >= common || before[i] != after[i]; };
  std::vector<BlockChange> out;
  size_t i = 0;
  while (i < end) {
    // Equal stretches are the common case: skip them with a plain compare.
    if (i < common) {
      // With no mismatch this stops at `common`, where the longer image's extra bytes begin, or at
      // the end if the lengths are equal.
      i = static_cast<size_t>(std::mismatch(before + i, before + common, after + i).first - before);
      if (i >= end) break;
    }
    size_t j = i;
    while (j < end && differs(j)) ++j;
    BlockChange c;
    c.offset = static_cast<uint32_t>(i);
    c.size = static_cast<uint32_t>(j - i);
    // A run can straddle the end of the shorter image. For {1, 2} against {1, 3, 4} it covers
    // offsets 1 to 2, with {2} before and {3, 4} after.
    if (i < before_size) c.before.assign(before + i, before + std::min(j, before_size));
    if (i < after_size) c.after.assign(after + i, after + std::min(j, after_size));
    out.push_back(std::move(c));
    i = j;
  }
  return out;
}

namespace {

bool IsScalarSize(uint32_t size) { return size == 1 || size == 2 || size == 4 || size == 8; }

std::string LittleEndianValue(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant: {0x34, 0x12} gives 0x12, then 0x1234. More than
  // 8 bytes would not fit in `v`.
  for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
  return fmt::format("0x{:0{}X}", v, 2 * bytes.size());
}

// Long runs are shortened to their first bytes; the size says how long they are.
std::string ShortBytes(const std::vector<uint8_t>& bytes) {
  constexpr size_t kShown = 16;
  if (bytes.empty()) return "(none)";
  if (bytes.size() <= kShown) return HexBytes(bytes);
  return HexBytes(bytes.data(), kShown) + "...";
}

// Runs of 1, 2, 4 or 8 bytes present on both sides read as numbers.
bool AsNumbers(const BlockChange& c) {
  return IsScalarSize(c.size) && c.before.size() == c.size && c.after.size() == c.size;
}

}  // namespace

std::string BlockChangeWhere(const BlockChange& c) {
  if (AsNumbers(c)) return fmt::format("0x{:04X}  {}-bit", c.offset, c.size * 8);
  return fmt::format("0x{:04X}  {} {}", c.offset, c.size, c.size == 1 ? "byte" : "bytes");
}

std::string BlockChangeSide(const BlockChange& c, const std::vector<uint8_t>& side) {
  // The form depends on `c`, so `side` should be one of its own two vectors.
  return AsNumbers(c) ? LittleEndianValue(side) : ShortBytes(side);
}

std::string DescribeBlockChange(const BlockChange& c) {
  return fmt::format("{}  {} -> {}", BlockChangeWhere(c), BlockChangeSide(c, c.before),
                     BlockChangeSide(c, c.after));
}

void WriteBlockChangeMembers(JsonWriter& w, const BlockChange& c) {
  w.Key("offset").Hex(c.offset);
  w.Key("size").Uint(c.size);
  w.Key("before").HexBytes(c.before);
  w.Key("after").HexBytes(c.after);
}

}  // namespace sim
