/*
 * Builds a table of config blocks in the fake RAM of a StrictMachine and offers a byte-level model
 * to compare it with. PolicyTable lays the table out once, after which tests ask it for block
 * addresses and byte snapshots. A BlockImage made from such a snapshot takes the expected writes,
 * and Diff then lists where the model and the current bytes part.
 */
#include "testing/policy_table.h"

#include <cstdio>
#include <random>

#include "module/policy/config_block.h"

namespace pei::testing {

std::vector<uint8_t> RandomBytes(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& byte : v) byte = static_cast<uint8_t>(rng());
  return v;
}

PolicyTable::PolicyTable(StrictMachine& m, uint32_t base, const std::vector<TableBlock>& blocks,
                         uint32_t seed)
    : m_(m), base_(base), blocks_(blocks) {
  length_ = kConfigBlockTableHeaderSize;
  for (const TableBlock& b : blocks) length_ += b.size;
  m_.AddRam(base_, length_ + 0x100);  // a margin after the table, background too
  // The noise goes in before the length, count, size and GUID fields, because it covers them too
  // and would wipe them out if written later.
  const std::vector<uint8_t> noise = RandomBytes(length_ + 0x100, seed);
  m_.Poke(base_, noise.data(), static_cast<uint32_t>(noise.size()));
  m_.Poke16(base_ + kConfigBlockTableLengthOffset, static_cast<uint16_t>(length_));
  m_.Poke16(base_ + kConfigBlockTableCountOffset, static_cast<uint16_t>(blocks.size()));
  uint32_t at = base_ + kConfigBlockTableHeaderSize;
  for (const TableBlock& b : blocks) {
    m_.Poke16(at + kConfigBlockSizeOffset, b.size);
    m_.PokeGuid(at + kConfigBlockGuidOffset, b.guid);
    at += b.size;
  }
}

uint32_t PolicyTable::Block(const Guid& guid) const {
  uint32_t at = base_ + kConfigBlockTableHeaderSize;
  for (const TableBlock& b : blocks_) {
    if (b.guid == guid) return at;
    // Blocks lie back to back, so a block's address is the end of the table header plus the sizes
    // of the blocks before it.
    at += b.size;
  }
  return 0;
}

std::vector<uint8_t> PolicyTable::Bytes(uint32_t address, uint32_t size) const {
  std::vector<uint8_t> v(size);
  m_.Peek(address, v.data(), size);
  return v;
}

void BlockImage::Set16(uint32_t off, uint16_t v) {
  for (unsigned i = 0; i < 2; ++i) Set8(off + i, static_cast<uint8_t>(v >> (8 * i)));
}

void BlockImage::Set32(uint32_t off, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) Set8(off + i, static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t BlockImage::Get32(uint32_t off) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Get8(off + i)) << (8 * i);
  return v;
}

void BlockImage::SetBits(uint32_t off, unsigned hi, unsigned lo, uint32_t v) {
  // Shifting a 32-bit 1 by 32 is undefined, so the full-width case has its own constant. For hi 7
  // and lo 4 the mask is 0xF << 4 = 0xF0, and a v of 0x1A contributes only 0xA0.
  const uint32_t mask = (hi - lo == 31 ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1)) << lo;
  Set32(off, (Get32(off) & ~mask) | ((v << lo) & mask));
}

void BlockImage::SetBytes(uint32_t off, const std::vector<uint8_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) Set8(off + static_cast<uint32_t>(i), v[i]);
}

std::string Diff(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
  std::string out;
  // The loop indexes both vectors by the length of `expected`, so unequal sizes must stop here.
  if (expected.size() != actual.size()) return "sizes differ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == actual[i]) continue;
    char line[64];
    std::snprintf(line, sizeof line, "  +0x%03zX: expected %02X, got %02X\n", i, expected[i],
                  actual[i]);
    out += line;
  }
  return out;
}

}  // namespace pei::testing
