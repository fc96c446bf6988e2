// Field tables: the plain "setup value -> config-block field" moves of a block update,
// declared as constexpr rows in the order the block's documentation lists them and
// applied by `ApplyFieldTable`. Conditions, loops over ports and computed values stay
// ordinary code beside the table.
//
// Each row names a destination field of the block (offset from the block's first
// header byte, and what is written there) and a source (a byte or 16-bit word of one
// setup-variable buffer, or nothing for forced bits). Operations:
//
//   Bit(off, n, src)        bit n of the 32-bit word at off  <- bit 0 of the source byte
//   Bits(off, h, l, src)    bits h:l of the 32-bit word      <- low h-l+1 bits of the byte
//   Bit8(off, n, src)       bit n of the 8-bit field         <- bit 0 of the source byte
//                           (an 8-bit read-modify-write)
//   BitsW(off, h, l, src)   the same from a 16-bit setup word
//   Byte(off, src)          the 8-bit field                  <- the whole source byte
//   Word(off, src)          the 16-bit field                 <- the 16-bit source word
//   WordB(off, src)         the 16-bit field                 <- the byte, zero-extended
//   Dword(off, src)         the 32-bit field                 <- the byte, zero-extended
//   DwordW(off, src)        the 32-bit field                 <- the word, zero-extended
//   DwordD(off, src)        the 32-bit field                 <- the 32-bit source value
//   Set(off, n) / Clear(off, n)   force bit n of the 32-bit word to 1 / 0
//
// Every write goes through `ConfigBlock`, so a field that does not lie inside the
// block's size is not written; a source offset beyond its buffer reads as 0.
#pragma once

#include <cstdint>

#include "module/platform/machine.h"
#include "module/policy/config_block.h"

namespace pei {

enum class FieldOp : uint8_t {
  kBits,    // read-modify-write of bits hi:lo of a 32-bit word from a setup byte
  kBitsW,   // the same from a 16-bit setup word
  kByte,    // whole 8-bit field
  kWord,    // whole 16-bit field from a 16-bit setup word
  kWordB,   // whole 16-bit field from a setup byte
  kDword,   // whole 32-bit field from a setup byte
  kDwordW,  // whole 32-bit field from a 16-bit setup word
  kDwordD,  // whole 32-bit field from a 32-bit setup value
  kBits8,   // read-modify-write of bits hi:lo of an 8-bit field from a setup byte
  kSet,     // force bit hi of the 32-bit word
  kClear,   // clear bit hi of the 32-bit word
};

// Which of the buffers handed to `ApplyFieldTable` a row reads.
enum class FieldSource : uint8_t { kA, kB, kC, kD };

struct FieldRow {
  uint16_t offset;
  FieldOp op;
  uint8_t hi;
  uint8_t lo;
  FieldSource source;
  uint16_t source_offset;
};

// One setup-variable buffer as the interpreter sees it.
struct FieldBuffer {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
};

namespace field {

constexpr FieldRow Bit(uint16_t off, uint8_t n, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kBits, n, n, s, src};
}
constexpr FieldRow Bits(uint16_t off, uint8_t hi, uint8_t lo, uint16_t src,
                        FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kBits, hi, lo, s, src};
}
constexpr FieldRow BitsW(uint16_t off, uint8_t hi, uint8_t lo, uint16_t src,
                         FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kBitsW, hi, lo, s, src};
}
constexpr FieldRow Byte(uint16_t off, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kByte, 7, 0, s, src};
}
constexpr FieldRow Word(uint16_t off, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kWord, 15, 0, s, src};
}
constexpr FieldRow WordB(uint16_t off, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kWordB, 15, 0, s, src};
}
constexpr FieldRow Dword(uint16_t off, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kDword, 31, 0, s, src};
}
constexpr FieldRow DwordW(uint16_t off, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kDwordW, 31, 0, s, src};
}
constexpr FieldRow DwordD(uint16_t off, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kDwordD, 31, 0, s, src};
}
constexpr FieldRow Bit8(uint16_t off, uint8_t n, uint16_t src, FieldSource s = FieldSource::kA) {
  return {off, FieldOp::kBits8, n, n, s, src};
}
constexpr FieldRow Set(uint16_t off, uint8_t n) {
  return {off, FieldOp::kSet, n, n, FieldSource::kA, 0};
}
constexpr FieldRow Clear(uint16_t off, uint8_t n) {
  return {off, FieldOp::kClear, n, n, FieldSource::kA, 0};
}

}  // namespace field

// Compile-time check of a row: bit ranges inside a 32-bit word, hi >= lo.
constexpr bool ValidFieldRow(const FieldRow& r) {
  return r.hi < 32 && r.lo <= r.hi &&
         (r.op != FieldOp::kBits || r.hi - r.lo < 8) && (r.op != FieldOp::kBits8 || r.hi < 8) &&
         (r.op != FieldOp::kBitsW || r.hi - r.lo < 16);
}
template <uint32_t N>
constexpr bool ValidFieldTable(const FieldRow (&rows)[N]) {
  for (uint32_t i = 0; i < N; ++i) {
    if (!ValidFieldRow(rows[i])) return false;
  }
  return true;
}

// Applies `count` rows in order. `buffers` holds up to four sources (kA..kD); a row
// whose source is missing reads 0.
void ApplyFieldTable(Machine& m, const ConfigBlock& block, const FieldRow* rows, uint32_t count,
                     const FieldBuffer* buffers, uint32_t buffer_count);

template <uint32_t N>
void ApplyFieldTable(Machine& m, const ConfigBlock& block, const FieldRow (&rows)[N],
                     const FieldBuffer* buffers, uint32_t buffer_count) {
  ApplyFieldTable(m, block, rows, N, buffers, buffer_count);
}

// A single-source convenience form.
template <uint32_t N>
void ApplyFieldTable(Machine& m, const ConfigBlock& block, const FieldRow (&rows)[N],
                     const uint8_t* bytes, uint32_t size) {
  const FieldBuffer b{bytes, size};
  ApplyFieldTable(m, block, rows, N, &b, 1);
}

}  // namespace pei
