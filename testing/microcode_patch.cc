/*
 * Lays out a microcode patch image from a recipe: header, patterned data, optional extended
 * signature table, then padding. Fields are stored little-endian, and bytes not written stay zero.
 */
#include "testing/microcode_patch.h"

namespace pei::testing {
namespace {

void Put32(std::vector<uint8_t>& v, uint32_t off, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) v.at(off + i) = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> MicrocodePatchBytes(const MicrocodePatchRecipe& s) {
  // A 20-byte table header plus 12 bytes per entry: two entries take 44 bytes.
  const uint32_t table =
      s.extended.empty() ? 0 : 20 + 12 * static_cast<uint32_t>(s.extended.size());
  const uint32_t natural = 48 + s.data_size + table;
  const uint32_t total = s.total_size.value_or(natural);
  // A stated total below the natural size changes only the header field; the buffer keeps its full
  // length, so later writes stay in bounds.
  std::vector<uint8_t> v(natural > total ? natural : total);
  Put32(v, 0x00, s.header_version);
  Put32(v, 0x04, s.revision);
  Put32(v, 0x08, 0x07E80101);  // date
  Put32(v, 0x0C, s.signature);
  Put32(v, 0x10, 0x5A5A5A5A);  // checksum (not verified)
  Put32(v, 0x14, s.loader_revision);
  Put32(v, 0x18, s.flags);
  Put32(v, 0x1C, s.data_size);
  Put32(v, 0x20, total);
  uint8_t b = s.seed;
  for (uint32_t i = 48; i < 48 + s.data_size; ++i) v[i] = b++;
  if (!s.extended.empty()) {
    const uint32_t t = 48 + s.data_size;
    Put32(v, t, s.extended_count.value_or(static_cast<uint32_t>(s.extended.size())));
    for (size_t k = 0; k < s.extended.size(); ++k) {
      const uint32_t e = t + 20 + 12 * static_cast<uint32_t>(k);
      Put32(v, e, s.extended[k].signature);
      Put32(v, e + 4, s.extended[k].flags);
    }
  }
  // Padding continues the data pattern where it stopped.
  for (uint32_t i = natural; i < v.size(); ++i) v[i] = b++;
  return v;
}

}  // namespace pei::testing
