// A config-block table laid out in a `StrictMachine` RAM region for unit tests of the
// block updates, and the expected image of a block after an update.
//
// Every byte of the table (headers' unused words and every block's data) starts as
// random background from a fixed seed, so a test that compares a whole block after an
// update with `BlockImage` catches a write to a wrong bit, a neighbouring field or
// past the block's end (the next block's bytes are background too).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"
#include "testing/strict_machine.h"

namespace pei::testing {

// `n` background bytes drawn from `seed` (the same seed gives the same bytes).
std::vector<uint8_t> RandomBytes(uint32_t n, uint32_t seed);

struct TableBlock {
  Guid guid;
  uint16_t size;  // header included
};

class PolicyTable {
 public:
  // Lays out a table at `base` (a fresh RAM region of the fake) holding `blocks` in
  // order, with background bytes drawn from `seed`.
  PolicyTable(StrictMachine& m, uint32_t base, const std::vector<TableBlock>& blocks,
              uint32_t seed);

  uint32_t address() const { return base_; }
  // Address of the first block named `guid` (0 when absent).
  uint32_t Block(const Guid& guid) const;
  // The current bytes of `size` bytes from `address`.
  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) const;
  // The current bytes of the whole table.
  std::vector<uint8_t> Snapshot() const { return Bytes(base_, length_); }

 private:
  StrictMachine& m_;
  uint32_t base_;
  uint32_t length_ = 0;
  std::vector<TableBlock> blocks_;
};

// The bytes a block (or any range) should hold: start from a snapshot, apply the
// writes the update must make, compare with `Diff`.
class BlockImage {
 public:
  explicit BlockImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  void Set8(uint32_t off, uint8_t v) { bytes_.at(off) = v; }
  void Set16(uint32_t off, uint16_t v);
  void Set32(uint32_t off, uint32_t v);
  // Bits hi:lo of the 32-bit word at `off` take the low bits of `v`.
  void SetBits(uint32_t off, unsigned hi, unsigned lo, uint32_t v);
  void SetBytes(uint32_t off, const std::vector<uint8_t>& v);
  uint8_t Get8(uint32_t off) const { return bytes_.at(off); }
  uint32_t Get32(uint32_t off) const;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// "" when equal, else a list of the differing offsets with expected and actual bytes.
std::string Diff(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual);

}  // namespace pei::testing
