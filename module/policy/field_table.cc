/*
 * Interprets field rows: the op of a row decides how many source bytes are gathered and which
 * ConfigBlock write receives them. Rows run in index order, so where two touch the same bits the
 * later one wins. A missing source does not skip its row; the field is still written, with 0.
 */
#include "module/policy/field_table.h"

namespace pei {

namespace {

uint32_t SourceByte(const FieldBuffer& b, uint32_t off) {
  return b.bytes != nullptr && off < b.size ? b.bytes[off] : 0u;
}

uint32_t SourceWord(const FieldBuffer& b, uint32_t off) {
  // Each byte is bounds-checked on its own, so a word straddling the end keeps its low byte: with
  // size 5, offset 4 yields byte 4 and a zero high byte.
  return SourceByte(b, off) | SourceByte(b, off + 1) << 8;
}

uint32_t SourceDword(const FieldBuffer& b, uint32_t off) {
  return SourceWord(b, off) | SourceWord(b, off + 2) << 16;
}

}  // namespace

void ApplyFieldTable(Machine& m, const ConfigBlock& block, const FieldRow* rows, uint32_t count,
                     const FieldBuffer* buffers, uint32_t buffer_count) {
  static const FieldBuffer kNone{};
  for (uint32_t i = 0; i < count; ++i) {
    const FieldRow& r = rows[i];
    const uint32_t s = static_cast<uint32_t>(r.source);
    // With buffer_count 1, a kB row has index 1 and falls back to kNone, whose null bytes read as
    // 0. Set and Clear rows never read src, so they work without buffers.
    const FieldBuffer& src = s < buffer_count ? buffers[s] : kNone;
    switch (r.op) {
      case FieldOp::kBits:
        block.SetBits(m, r.offset, r.hi, r.lo, SourceByte(src, r.source_offset));
        break;
      case FieldOp::kBitsW:
        block.SetBits(m, r.offset, r.hi, r.lo, SourceWord(src, r.source_offset));
        break;
      case FieldOp::kByte:
        block.Write8(m, r.offset, static_cast<uint8_t>(SourceByte(src, r.source_offset)));
        break;
      case FieldOp::kWord:
        block.Write16(m, r.offset, static_cast<uint16_t>(SourceWord(src, r.source_offset)));
        break;
      case FieldOp::kWordB:
        block.Write16(m, r.offset, static_cast<uint16_t>(SourceByte(src, r.source_offset)));
        break;
      case FieldOp::kDword:
        block.Write32(m, r.offset, SourceByte(src, r.source_offset));
        break;
      case FieldOp::kDwordW:
        block.Write32(m, r.offset, SourceWord(src, r.source_offset));
        break;
      case FieldOp::kDwordD:
        block.Write32(m, r.offset, SourceDword(src, r.source_offset));
        break;
      case FieldOp::kBits8:
        block.SetBits8(m, r.offset, r.hi, r.lo, SourceByte(src, r.source_offset));
        break;
      case FieldOp::kSet:
        block.SetBit(m, r.offset, r.hi);
        break;
      case FieldOp::kClear:
        block.ClearBit(m, r.offset, r.hi);
        break;
    }
  }
}

}  // namespace pei
