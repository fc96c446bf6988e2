// What changed in a config block: the runs of changed bytes between two images of it
// (at boot and at the end of a run, or the same block in two runs).
//
// Each run of adjacent changed bytes is one `BlockChange`: its offset from the block's
// first header byte, its size in bytes and the bytes before and after, in memory order.
// When the images differ in length, the bytes beyond the shorter one count as changed
// from or to nothing: that side's bytes are shorter than `size` (empty when the run
// lies wholly beyond it).
//
// The report writes a change as {"offset": "0x1C", "size": 2, "before": "0000",
// "after": "3412"} (`WriteBlockChangeMembers`); the summary as one line
// (`DescribeBlockChange`): for runs of 1, 2, 4 or 8 bytes the width and the
// little-endian values ("0x001C  16-bit  0x0000 -> 0x1234"), for other runs the length
// and the bytes ("0x0040  3 bytes  000000 -> 010203", long runs cut after 16 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/json_writer.h"

namespace sim {

struct BlockChange {
  uint32_t offset = 0;  // from the block's first header byte
  uint32_t size = 0;    // bytes in the run
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;

  bool operator==(const BlockChange& o) const {
    return offset == o.offset && size == o.size && before == o.before && after == o.after;
  }
};

// The changed runs, in offset order; none when the images are equal.
std::vector<BlockChange> BlockChanges(const uint8_t* before, size_t before_size,
                                      const uint8_t* after, size_t after_size);
inline std::vector<BlockChange> BlockChanges(const std::vector<uint8_t>& before,
                                             const std::vector<uint8_t>& after) {
  return BlockChanges(before.data(), before.size(), after.data(), after.size());
}

// "0x001C  16-bit  0x0000 -> 0x1234", "0x0040  3 bytes  000000 -> 010203",
// "0x0001  2 bytes  (none) -> 0506".
std::string DescribeBlockChange(const BlockChange& change);
// Its parts: where the run is ("0x001C  16-bit", "0x0040  3 bytes") and one side's
// value ("0x1234", "010203", "(none)").
std::string BlockChangeWhere(const BlockChange& change);
std::string BlockChangeSide(const BlockChange& change, const std::vector<uint8_t>& side);

// "offset", "size", "before", "after" as members of an object the caller opened (so a
// caller can put its own members, the block's GUID say, before them).
void WriteBlockChangeMembers(JsonWriter& w, const BlockChange& change);

}  // namespace sim
