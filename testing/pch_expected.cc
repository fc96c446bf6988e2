/*
 * Computes the field changes expected in the PCH policy blocks from setup bytes, PCD values and
 * the chipset series. ExpectedPchChanges picks a builder by block GUID, and the builder returns an
 * ordered list of changes. ApplyChanges plays such a list onto a block's bytes, with later entries
 * overriding earlier ones on the same bits; several builders rely on this by listing a plain setup
 * copy first and an exception after it. Bits that no entry names are expected to keep their old
 * value.
 */
#include "testing/pch_expected.h"

#include "module/policy/pch_blocks.h"

namespace pei::testing {
namespace {

using Changes = std::vector<FieldChange>;

bool Nonzero(uint32_t v) { return v != 0; }

// Covers the blocks that need just a few direct copies. It is the last resort of
// ExpectedPchChanges, so a GUID unknown to both yields an empty list, meaning no change is
// expected.
Changes SingleField(const Guid& g, const PchInputs& in) {
  using namespace pch;
  if (g == kBlock6ED94C8CGuid) return {BitIs(0x1C, 0, in.P(0x12)), BitIs(0x1C, 1, in.P(0x6B1))};
  if (g == kBlock1B318AD1Guid) return {DwordIs(0x1C, in.P(0x46A)), DwordIs(0x24, in.P(0x46C))};
  if (g == kBlockB3A61210Guid) return {BitsAre(0x1C, 8, 1, in.P(0x469))};
  if (g == kBlock0E9259B8Guid) return {BitIs(0x1C, 0, 1), BitIs(0x1C, 1, in.P(0x1B))};
  if (g == kBlock42C4D7F3Guid) return {BitIs(0x1C, 0, in.P(0x46E))};
  if (g == kBlock09A2B815Guid) return {ByteIs(0x220, in.P(0x657))};
  if (g == kBlock60FBF3B8Guid) return {BitIs(0x1C, 0, in.P(0x67F)), BitIs(0x1C, 2, in.P(0x680))};
  if (g == kBlock265CE069Guid) return {ByteIs(0x1C, in.P(0x6B7))};
  if (g == kBlockD61A6A07Guid) return {BitIs(0x1C, 0, in.P(0x6C2))};
  return {};
}

// Block-wide bytes come first, then one dword per port from 0x28, then the option dword at 0x48.
// Eight ports end with the dword at 0x44, so the port area just fits before the options.
Changes Sata(const PchInputs& in) {
  Changes c = {ByteIs(0x1C, in.P(0x48)), ByteIs(0x1E, in.P(0x93)),
               ByteIs(0x1F, 1),          ByteIs(0x21, Nonzero(in.Pcd(0xF3))),
               ByteIs(0x22, in.P(0x92)), ByteIs(0x23, in.P(0x4A)),
               ByteIs(0x24, in.P(0x49))};
  for (uint32_t i = 0; i < ExpectedSataPorts(in.series); ++i) {
    const uint32_t w = 0x28 + 4 * i;
    // A non-zero setup byte 0x94 turns bit 0 on for all ports, whatever their own bytes say.
    c.push_back(BitIs(w, 0, in.P(0x94) != 0 ? 1 : in.P(0x4B + i)));
    c.push_back(BitIs(w, 1, in.P(0x53 + i)));
    // Bit 2 is listed only on series B and only when the port's 0x53 byte is set. Otherwise there
    // is no entry, which means the old bit must survive, not that it is cleared.
    if (in.series == 'B' && in.P(0x53 + i) != 0) c.push_back(BitIs(w, 2, in.P(0x5B + i)));
    c.push_back(BitIs(w, 3, in.P(0x6B + i)));
    c.push_back(BitIs(w, 4, in.P(0x63 + i)));
    c.push_back(BitIs(w, 5, in.P(0x73 + i)));
    c.push_back(BitIs(w, 6, in.P(0x95 + i)));
    c.push_back(BitIs(w, 7, in.P(0x9D + i)));
    c.push_back(BitsAre(w, 11, 8, in.P(0xB5 + i)));
    // The sources are 16-bit values, hence the step of two: port 3 reads from 0xAB. The
    // destination is ten bits wide.
    c.push_back(BitsAre(w, 21, 12, in.P16(0xA5 + 2 * i)));
    c.push_back(BitIs(w, 23, 1));
    c.push_back(BitsAre(w, 26, 24, 0));
  }
  // Bit ranges of dword 0x48 with their setup bytes. The sources do not rise in step with the
  // bits: 0x676 to 0x679 fill bits 15:8, while 0x674 and 0x675 land above them.
  const struct {
    unsigned hi, lo;
    uint32_t source;
  } options[] = {{1, 0, 0x670},   {3, 2, 0x671},   {5, 4, 0x672},   {7, 6, 0x673},
                 {9, 8, 0x676},   {11, 10, 0x677}, {13, 12, 0x678}, {15, 14, 0x679},
                 {17, 16, 0x674}, {18, 18, 0x675}, {20, 19, 0x67A}, {21, 21, 0x67B},
                 {22, 22, 0x66F}};
  for (const auto& o : options) c.push_back(BitsAre(0x48, o.hi, o.lo, in.P(o.source)));
  return c;
}

Changes SataAssignment(const PchInputs& in) {
  // A non-zero byte 0x101 in `sa` means the whole block is left untouched.
  if (in.sa.at(0x101) != 0) return {};
  Changes c;
  const uint32_t bits[][2] = {{0, 0x83}, {1, 0x84}, {2, 0x85},  {3, 0x86},  {4, 0x87},  {5, 0x88},
                              {8, 0x89}, {9, 0x8A}, {10, 0x8B}, {11, 0x8C}, {13, 0x90}, {14, 0x91}};
  for (const auto& bit : bits) c.push_back(BitIs(0x1C, bit[0], in.P(bit[1])));
  c.push_back(BitsAre(0x1C, 7, 6, in.P(0x8D)));
  // Both bytes must equal 1 exactly; another non-zero value counts as no assignment.
  const bool assign = in.P(0x48) == 1 && in.P(0x49) == 1;
  // Series A root ports 8-11 go to entry 0, 20-23 to entry 1, 16-19 to entry 2.
  const uint32_t first_port[] = {8, 20, 16};
  for (uint32_t e = 0; e < 3; ++e) {
    if (!assign) {
      // Without assignment only bit 0 of the entry is cleared; the port number bits above it keep
      // their old value.
      c.push_back(BitIs(0x20 + 4 * e, 0, 0));
    } else if (in.series == 'A') {
      for (uint32_t port = first_port[e]; port < first_port[e] + 4; ++port) {
        // Bit 0 marks the entry as used and bits 5:1 hold the port number counted from 1: port 9
        // gives 10 << 1 | 1 = 0x15. If several ports of a group are enabled, the highest wins
        // because its change comes last. If none is, the entry is not touched.
        if (in.P(0xBD + port) != 0) c.push_back(BitsAre(0x20 + 4 * e, 5, 0, (port + 1) << 1 | 1));
      }
    }
  }
  return c;
}

// Port entries are 0x2C bytes apart, and their setup sources are arrays indexed by port, so bit 1
// of port 2 comes from 0x203. Offsets 0x44 to 0x4F of the entries and bytes 0x4E1 and 0x4E2 are
// absent here because ExpectedRootPortValueChanges covers them.
Changes RootPorts(const PchInputs& in) {
  Changes c = {BitIs(0x1C, 0, in.P(0xD7)), BitIs(0x1C, 1, in.P(0x339)), BitIs(0x1C, 2, in.P(0xD8))};
  // Pairs of bit number and setup array base. Bits 12 and 13 are missing because they get a
  // constant below.
  const uint32_t entry_bits[][2] = {{0, 0x219},  {1, 0x201},  {2, 0x261},  {3, 0x291},
                                    {4, 0x231},  {5, 0x129},  {6, 0x141},  {7, 0x159},
                                    {8, 0x171},  {9, 0x1B9},  {10, 0x1D1}, {11, 0x1E9},
                                    {14, 0x2C1}, {15, 0x2D9}, {16, 0x2F1}, {17, 0x2A9}};
  for (uint32_t i = 0; i < ExpectedRootPorts(in.series); ++i) {
    const uint32_t e = 0x2C * i;
    for (const auto& bit : entry_bits) c.push_back(BitIs(0x34 + e, bit[0], in.P(bit[1] + i)));
    c.push_back(BitsAre(0x34 + e, 13, 12, 0b01));
    c.push_back(BitIs(0x38 + e, 0, 1));
    c.push_back(ByteIs(0x3D + e, static_cast<uint8_t>(i)));
    c.push_back(ByteIs(0x3F + e, in.P(0x111 + i)));
    c.push_back(ByteIs(0x40 + e, in.P(0x279 + i)));
    c.push_back(ByteIs(0x41 + e, in.P(0x361 + i)));
    c.push_back(ByteIs(0x43 + e, in.P(0x249 + i)));
    c.push_back(ByteIs(0x50 + e, in.P(0x379 + i)));
    c.push_back(WordIs(0x54 + e, in.P16(0x309 + 2 * i)));
  }
  c.push_back(ByteIs(0x454, in.P(0x33B)));
  c.push_back(ByteIs(0x455, in.P(0x33C)));
  c.push_back(ByteIs(0x456, in.P(0x33D)));
  c.push_back(ByteIs(0x457, in.P(0x340)));
  // Ten dword pairs whose halves come from two separate setup runs, each byte widened to a dword.
  // The last pair ends at 0x4A7, directly before the next array.
  for (uint32_t k = 0; k < 10; ++k) {
    c.push_back(DwordIs(0x458 + 8 * k, in.P(0x341 + k)));
    c.push_back(DwordIs(0x45C + 8 * k, in.P(0x34B + k)));
  }
  for (uint32_t k = 0; k < 11; ++k) c.push_back(DwordIs(0x4A8 + 4 * k, in.P(0x355 + k)));
  c.push_back(DwordIs(0x4D4, in.P(0x33E)));
  c.push_back(DwordIs(0x4D8, in.P(0x33F)));
  // Dword 0x4DC is expected to change only when setup byte 0x33D is non-zero.
  if (in.P(0x33D) != 0) c.push_back(DwordIs(0x4DC, in.P(0x360)));
  c.push_back(ByteIs(0x4E0, in.P(0x33A)));
  return c;
}

Changes ValueList(const PchInputs& in) {
  Changes c = {BitIs(0x1C, 0, in.P(0x4D3)), BitIs(0x1C, 1, in.P(0x4E5)),
               BitsAre(0x1C, 5, 2, in.P(0x4E2))};
  // With setup byte 0x4CF at zero, the count byte at 0x20 keeps its old value instead of becoming
  // 0.
  if (in.P(0x4CF) == 0) return c;
  // The count starts at 1 or 0 depending on PCD 0x2E, and the gate adds one per non-zero token.
  // With the gate open, 0x4F2 non-zero and all PCDs set, the result is 1 + 3 = 4.
  uint32_t count = in.Pcd(0x2E) != 0;
  if (in.value_list_gate) {
    const std::vector<uint32_t> tokens = in.P(0x4F2) == 0 ? std::vector<uint32_t>{0x45, 0x46}
                                                          : std::vector<uint32_t>{0x1E, 0x1F, 0x20};
    for (uint32_t t : tokens) count += static_cast<uint32_t>(in.Pcd(t)) != 0;
  }
  c.push_back(ByteIs(0x20, static_cast<uint8_t>(count)));
  return c;
}

// Gathers `width` setup bytes into a bit mask, byte k shifted left by k. Bytes are not reduced to
// 0 or 1 first, so a value above 1 reaches higher bits: 1, 0, 2, 0, 0 gives 1 | 2 << 2 = 0b01001.
// The final AND drops what passes `width`, which must be below 32.
uint32_t Mask(const PchInputs& in, uint32_t first, uint32_t width) {
  uint32_t v = 0;
  for (uint32_t k = 0; k < width; ++k) v |= static_cast<uint32_t>(in.P(first + k)) << k;
  return v & ((1u << width) - 1);
}

// Dwords 0x1C, 0x24 and 0x2C pair a 5-bit gathered mask with an 11-bit value; 0x20 and 0x28 pair a
// 4-bit mask with a 16-bit value. Dword 0x30 has just the upper value, so its bits 3:0 must
// survive. Bytes 0x34 to 0x36 take their sources in descending order.
Changes Masks68EE8BD4(const PchInputs& in) {
  return {
      BitsAre(0x1C, 4, 0, Mask(in, 0x68A, 5)),
      BitsAre(0x1C, 15, 5, in.P16(0x6A2)),
      BitsAre(0x20, 3, 0, Mask(in, 0x699, 4)),
      BitsAre(0x20, 19, 4, in.P16(0x6B9)),
      BitsAre(0x24, 4, 0, Mask(in, 0x68F, 5)),
      BitsAre(0x24, 15, 5, in.P16(0x6A5)),
      BitsAre(0x28, 3, 0, Mask(in, 0x69D, 4)),
      BitsAre(0x28, 19, 4, in.P16(0x6BB)),
      BitsAre(0x2C, 4, 0, Mask(in, 0x694, 5)),
      BitsAre(0x2C, 15, 5, in.P16(0x6A8)),
      BitsAre(0x30, 19, 4, in.P16(0x6BD)),
      ByteIs(0x34, in.P(0x6AC)),
      ByteIs(0x35, in.P(0x6AB)),
      ByteIs(0x36, in.P(0x6AA)),
      BitsAre(0x38, 10, 0, in.P16(0x6AD)),
      BitIs(0x3C, 0, in.P(0x6AF)),
  };
}

Changes Block2873D0F1(const PchInputs& in) {
  Changes c = {BitIs(0x1C, 0, in.P(0x5FF))};
  switch (in.P(0x600)) {
    case 1:
      // Value 1 sets bit 1 and says nothing about bit 2, unlike the other cases, which write both
      // bits.
      c.push_back(BitIs(0x1C, 1, 1));
      break;
    case 2:
      c.push_back(BitsAre(0x1C, 2, 1, 0b10));
      break;
    default:
      c.push_back(BitsAre(0x1C, 2, 1, 0b00));
  }
  return c;
}

// The order of entries matters here: the setup copies come first, and the overrides for single
// bytes follow them. ControllerByte depends on the same order.
Changes Controller(const PchInputs& in) {
  Changes c;
  for (uint32_t k = 0; k < 7; ++k) {
    c.push_back(ByteIs(0x1C + 8 * k, in.P(0x628 + k)));
    c.push_back(ByteIs(0x1E + 8 * k, in.P(0x61A + 2 * k)));
    c.push_back(ByteIs(0x1F + 8 * k, in.P(0x61B + 2 * k)));
  }
  // Offset 0x26 is the 0x1E byte of the second 8-byte entry, so this replaces the value copied
  // from setup in the loop above.
  if (in.setup.at(0x506) != 0) c.push_back(ByteIs(0x26, 0));
  for (uint32_t k = 0; k < 8; ++k) {
    c.push_back(ByteIs(0x54 + 12 * k, in.P(0x64D + k)));
    c.push_back(ByteIs(0x55 + 12 * k, static_cast<uint8_t>(in.Pcd(0x7F + k))));
  }
  if (in.series == 'B') {
    c.push_back(DwordIs(0x88, 0x1947CC08));
    c.push_back(DwordIs(0x8C, 0x1947AC09));
  }
  for (uint32_t k = 0; k < 7; ++k) {
    c.push_back(ByteIs(0xBB + 28 * k, in.P(0x63F + k)));
    c.push_back(ByteIs(0xCC + 28 * k, in.P(0x631 + k)));
    c.push_back(ByteIs(0xCE + 28 * k, in.P(0x646 + k)));
    c.push_back(ByteIs(0xCF + 28 * k, in.P(0x638 + k)));
  }
  const uint32_t series_b_pads[] = {0x290C0201, 0x290C1202, 0x290C2200, 0x290C3203};
  const uint32_t series_a_pads[] = {0x18050208, 0x18051209, 0x1805220A, 0x1805320B};
  // With this device present, the four pad dwords are not expected at all, and the first entry's
  // 0xCC byte is forced to 0 over its setup value.
  if (in.device_20_3) {
    c.push_back(ByteIs(0xCC, 0));
  } else if (in.series == 'A' || in.series == 'B') {
    for (uint32_t j = 0; j < 4; ++j) {
      c.push_back(DwordIs(0xBC + 4 * j, in.series == 'B' ? series_b_pads[j] : series_a_pads[j]));
    }
  }
  const uint32_t v = in.P(0x08);
  // Setup byte 0x08 selects one of the seven 28-byte entries, counted from 1; 0 and values above 7
  // select none. A value of 3 writes 0x104 and 0x105. Coming last, this also overrides the 0 put
  // at 0xCC above when the value is 1.
  if (v >= 1 && v <= 7) {
    c.push_back(ByteIs(0xCC + 28 * (v - 1), 2));
    c.push_back(ByteIs(0xCD + 28 * (v - 1), 1));
  }
  return c;
}

// A byte of the controller interface block after its update, for the bytes the
// conflict rule reads (none of which the random background decides).
uint8_t ControllerByte(const PchInputs& in, uint32_t off) {
  uint8_t value = 0;
  // Keeps the last single-byte change at the offset, matching the result ApplyChanges would leave.
  // Wider changes are ignored, so this does not work for offsets inside the dword constants.
  for (const FieldChange& c : Controller(in)) {
    if (c.width == 1 && c.offset == off) value = static_cast<uint8_t>(c.value);
  }
  return value;
}

// Copies the enable bits of four groups of entries, then appends clears for entries that conflict
// with the controller interface block. The clears must stay at the end to win over the copies.
// They are judged on that block's updated bytes, not on raw setup.
Changes Auxiliary(const PchInputs& in) {
  Changes c = {ByteIs(0x1C, in.P(0x60A)), ByteIs(0x1D, in.P(0x60B))};
  for (uint32_t k = 0; k < 2; ++k) c.push_back(BitIs(0x40 + 0x24 * k, 0, in.P(0x60C + k)));
  for (uint32_t k = 0; k < 3; ++k) c.push_back(BitIs(0x88 + 0x14 * k, 0, in.P(0x60E + k)));
  for (uint32_t k = 0; k < 8; ++k) c.push_back(BitIs(0xC4 + 0x0C * k, 0, in.P(0x611 + k)));
  c.push_back(BitIs(0x124, 0, in.P(0x619)));
  // The conflict rule afterwards.
  if (in.series == 'A' && ControllerByte(in, 0x6C) != 0) c.push_back(BitIs(0x40, 0, 0));
  // This rule holds for any series. Byte 0xE8 is the 0xCC byte of the controller block's second
  // entry, so setup byte 0x08 equal to 2 triggers it too.
  if (ControllerByte(in, 0xE8) != 0) c.push_back(BitIs(0x64, 0, 0));
  if ((in.series == 'B' && ControllerByte(in, 0x90) != 0) ||
      (in.series == 'A' && ControllerByte(in, 0x78) != 0)) {
    c.push_back(BitIs(0xB0, 0, 0));
  }
  return c;
}

// Three setup bits, plus two constant dwords that are expected on series B alone.
Changes BlockE53EBEF7(const PchInputs& in) {
  Changes c = {BitIs(0x1C, 0, in.P(0x67C)), BitIs(0x1C, 1, in.P(0x67D)),
               BitIs(0x1C, 2, in.P(0x67E))};
  if (in.series == 'B') {
    c.push_back(DwordIs(0x20, 0x2942E408));
    c.push_back(DwordIs(0x24, 0x3942E609));
  }
  return c;
}

// Mostly direct bit copies, with a few values decided elsewhere: bits 8 and 13 of dword 0x24 are
// constant, bit 15 follows the series, bit 10 is forced on by `host_bridge_type4`, and bits 4:2
// become 0b011 or 0 from setup byte 0x1C.
Changes Block93826157(const PchInputs& in) {
  return {
      BitIs(0x1C, 1, in.P(0x0C)),
      BitIs(0x1C, 3, in.P(0x0E)),
      BitIs(0x1C, 4, in.P(0x0F)),
      BitIs(0x1C, 5, in.P(0x05)),
      BitsAre(0x20, 3, 0, in.P(0x04)),
      BitIs(0x24, 1, in.P(0x0D)),
      BitsAre(0x24, 4, 2, in.setup.at(0x1C) != 0 ? 0b011 : 0),
      BitIs(0x24, 6, in.P(0x06)),
      BitIs(0x24, 8, 1),
      BitIs(0x24, 10, in.host_bridge_type4 ? 1 : in.P(0x11)),
      BitIs(0x24, 11, Nonzero(in.Pcd(0x123))),
      BitIs(0x24, 12, in.P(0x1E)),
      BitIs(0x24, 13, 1),
      BitIs(0x24, 14, in.P(0x687)),
      BitIs(0x24, 15, in.series == 'B'),
      BitIs(0x24, 16, in.P(0x46)),
      BitIs(0x24, 17, in.P(0x6B0)),
      BitIs(0x24, 20, in.P(0x25)),
      BitIs(0x24, 21, in.P(0x26)),
      ByteIs(0x2D, in.P(0x23)),
      ByteIs(0x2E, in.P(0x6BF)),
  };
}

Changes Block4416506D(const PchInputs& in) {
  // Byte 0x1B6 must be set together with at least one of 0x1B8 and 0x1B9.
  const bool condition = in.sa.at(0x1B6) != 0 && (in.sa.at(0x1B8) != 0 || in.sa.at(0x1B9) != 0);
  Changes c = {
      BitIs(0x1C, 0, Nonzero(in.Pcd(0x8F))),
      BitsAre(0x20, 8, 0, in.P16(0x660)),
      BitsAre(0x20, 17, 9, in.P16(0x662)),
      BitsAre(0x20, 26, 18, in.P16(0x664)),
      BitIs(0x20, 27, in.P(0x666)),
      BitIs(0x20, 28, in.P(0x667)),
      BitIs(0x20, 29, in.P(0x668)),
      BitIs(0x20, 30, in.P(0x65F)),
      BitIs(0x20, 31, in.P(0x601)),
      BitIs(0x28, 0, in.P(0x66E)),
      BitIs(0x28, 1, in.P(0x669)),
      BitsAre(0x28, 10, 8, in.P(0x66A)),
      BitsAre(0x28, 13, 11, in.P(0x66B)),
      BitsAre(0x28, 16, 14, in.P(0x66C)),
      BitsAre(0x28, 19, 17, in.P(0x66D)),
      BitIs(0x2C, 0, condition),
      BitsAre(0x30, 1, 0, 0b11),
      BitsAre(0x34, 1, 0, 0b11),
  };
  // These entries replace the 0b11 listed above for the low bits and also write bit 2. Dword 0x30
  // ends in 7 or 6 and dword 0x34 in 3 or 2, depending on whether the PCD is non-zero.
  if (condition) {
    c.push_back(BitsAre(0x30, 2, 0, 0b110 | Nonzero(in.Pcd(0x49))));
    c.push_back(BitsAre(0x34, 2, 0, 0b010 | Nonzero(in.Pcd(0x4A))));
  }
  return c;
}

Changes Usb(const PchInputs& in) {
  const uint32_t usb2 = ExpectedUsb2Ports(in.series);
  const uint32_t usb3 = ExpectedUsb3Ports(in.series);
  // Bit 1 follows setup byte 0x43 only while byte 0x0B is zero; otherwise it is cleared.
  Changes c = {BitIs(0x1C, 0, in.P(0x42)), BitIs(0x1C, 1, in.P(0x0B) == 0 ? in.P(0x43) : 0),
               BitIs(0x1C, 5, in.P(0x6C6))};
  for (uint32_t i = 0; i < usb2; ++i) c.push_back(BitIs(0x2C + 4 * i, 8, in.P(0x28 + i) != 0));
  for (uint32_t i = 0; i < usb3; ++i) c.push_back(BitIs(0x6C + 4 * i, 8, in.P(0x38 + i) != 0));
  c.push_back(BitIs(0x94, 0, in.P(0x47) != 0));
  // The table starts with its count, followed by one byte per port. Entries beyond the series'
  // port count are ignored. Values 0x10 to 0xFE produce no change, so the port's old byte stays.
  auto pins = [&](const std::vector<uint8_t>& t, uint32_t word, uint32_t ports) {
    for (uint32_t k = 0; k < t.at(0) && k < ports; ++k) {
      const uint8_t v = t.at(1 + k);
      if (v < 0x10 || v == 0xFF) c.push_back(ByteIs(word + 4 * k, v));
    }
  };
  // The USB3 table is considered only when a USB2 table exists too.
  if (!in.usb2_pins.empty()) {
    pins(in.usb2_pins, 0x2C, usb2);
    if (!in.usb3_pins.empty()) pins(in.usb3_pins, 0x6C, usb3);
  }
  if (in.Pcd(0x11D) != 0) {
    for (uint32_t token : {0x114, 0x116, 0x118, 0x11A, 0x11B, 0x11C}) {
      // The PCD is cut to its low byte before the range check, so 0x101 counts as port 1. Ports
      // are numbered from 1 here, hence base 0x28: port 1 reaches the dword at 0x2C. Zero and
      // numbers past the last port are skipped.
      const uint32_t port = static_cast<uint8_t>(in.Pcd(token));
      if (port >= 1 && port <= usb2) c.push_back(BitIs(0x28 + 4 * port, 9, 1));
    }
  }
  return c;
}

// The table holds a count and then four bytes per port, so port index 1 copies table bytes 5 to 8
// to offsets 0x20 to 0x23. An empty table expects no change.
Changes Usb2Parameters(const PchInputs& in) {
  Changes c;
  const std::vector<uint8_t>& t = in.usb2_parameters;
  if (t.empty()) return c;
  for (uint32_t k = 0; k < t.at(0) && k < ExpectedUsb2Ports(in.series); ++k) {
    for (uint32_t j = 0; j < 4; ++j) c.push_back(ByteIs(0x1C + 4 * k + j, t.at(1 + 4 * k + j)));
  }
  return c;
}

}  // namespace

// A series other than A or B has no ports, which leaves the per-port loops empty.
uint32_t ExpectedSataPorts(char s) { return s == 'A' ? 8 : s == 'B' ? 2 : 0; }
uint32_t ExpectedRootPorts(char s) { return s == 'A' ? 24 : s == 'B' ? 12 : 0; }
uint32_t ExpectedUsb2Ports(char s) { return s == 'A' ? 14 : s == 'B' ? 10 : 0; }
uint32_t ExpectedUsb3Ports(char s) { return s == 'A' ? 10 : s == 'B' ? 4 : 0; }

std::vector<FieldChange> ExpectedPchChanges(const Guid& g, const PchInputs& in) {
  using namespace pch;
  // The disabled flag forces the bit to 0 rather than leaving it alone.
  if (g == kBlock4B2DE99EGuid) return {BitIs(0x1C, 0, in.block_4b2de99e_disabled ? 0 : in.P(0x09))};
  if (g == kSataBlockGuid) return Sata(in);
  if (g == kSataRootPortAssignmentBlockGuid) return SataAssignment(in);
  if (g == kRootPortBlockGuid) return RootPorts(in);
  if (g == kBlock7EB3CE7EGuid) return ValueList(in);
  if (g == kBlock8A838E0AGuid)
    return {BitIs(0x1C, 2, in.gate ? 1 : in.P(0x1C)), BitIs(0x1C, 3, in.P(0x1D))};
  if (g == kBlock68EE8BD4Guid) return Masks68EE8BD4(in);
  if (g == kBlock2873D0F1Guid) return Block2873D0F1(in);
  if (g == kControllerInterfaceBlockGuid) return Controller(in);
  if (g == kBlock93826157Guid) return Block93826157(in);
  if (g == kBlock4416506DGuid) return Block4416506D(in);
  if (g == kUsbBlockGuid) return Usb(in);
  if (g == kUsb2PortParameterBlockGuid) return Usb2Parameters(in);
  if (g == kAuxiliaryInterfaceBlockGuid) return Auxiliary(in);
  if (g == kBlockE53EBEF7Guid) return BlockE53EBEF7(in);
  return SingleField(g, in);
}

// Series B gets one constant for all its ports. On series A a port with a zero 0x361 byte gets the
// other constant and nothing more, while an enabled port also takes its six setup values.
std::vector<FieldChange> ExpectedRootPortValueChanges(const PchInputs& in) {
  Changes c = {ByteIs(0x4E1, in.P(0xD5)), ByteIs(0x4E2, in.P(0xD6))};
  for (uint32_t i = 0; i < ExpectedRootPorts(in.series); ++i) {
    const uint32_t e = 0x2C * i;
    const bool enabled = in.P(0x361 + i) != 0;
    if (in.series == 'B') {
      c.push_back(DwordIs(0x44 + e, 0x10031003));
      continue;
    }
    c.push_back(DwordIs(0x44 + e, enabled ? 0x10031003 : 0x08460846));
    if (!enabled) continue;
    c.push_back(ByteIs(0x48 + e, in.P(0x391 + i)));
    c.push_back(ByteIs(0x49 + e, in.P(0x3A9 + i)));
    c.push_back(WordIs(0x4A + e, in.P16(0x3F1 + 2 * i)));
    c.push_back(ByteIs(0x4C + e, in.P(0x3C1 + i)));
    c.push_back(ByteIs(0x4D + e, in.P(0x3D9 + i)));
    c.push_back(WordIs(0x4E + e, in.P16(0x421 + 2 * i)));
  }
  return c;
}

// Holds the GUIDs that ExpectedPchChanges has a rule for; a new rule needs a row here as well. The
// controller interface block precedes the auxiliary one, whose conflict rule uses its result. The
// list is static, so the returned reference stays valid.
const std::vector<PchBlockName>& PchBlocksInStepOrder() {
  using namespace pch;
  static const std::vector<PchBlockName> blocks = {
      {kBlock6ED94C8CGuid, "6ED94C8C"},
      {kBlock4B2DE99EGuid, "4B2DE99E"},
      {kSataBlockGuid, "F5F87B4F"},
      {kSataRootPortAssignmentBlockGuid, "43B6F112"},
      {kBlock1B318AD1Guid, "1B318AD1"},
      {kBlockB3A61210Guid, "B3A61210"},
      {kRootPortBlockGuid, "0A53B507"},
      {kBlock7EB3CE7EGuid, "7EB3CE7E"},
      {kBlock8A838E0AGuid, "8A838E0A"},
      {kBlock0E9259B8Guid, "0E9259B8"},
      {kBlock68EE8BD4Guid, "68EE8BD4"},
      {kBlock42C4D7F3Guid, "42C4D7F3"},
      {kBlock2873D0F1Guid, "2873D0F1"},
      {kBlock09A2B815Guid, "09A2B815"},
      {kControllerInterfaceBlockGuid, "6CC06EBF"},
      {kBlock93826157Guid, "93826157"},
      {kBlock4416506DGuid, "4416506D"},
      {kUsbBlockGuid, "B2DA9CCD"},
      {kUsb2PortParameterBlockGuid, "576C1134"},
      {kAuxiliaryInterfaceBlockGuid, "433AE2AA"},
      {kBlockE53EBEF7Guid, "E53EBEF7"},
      {kBlock60FBF3B8Guid, "60FBF3B8"},
      {kBlock265CE069Guid, "265CE069"},
      {kBlockD61A6A07Guid, "D61A6A07"},
  };
  return blocks;
}

// Works on its own copy of the bytes and applies the changes in list order, least significant byte
// first.
std::vector<uint8_t> ApplyChanges(std::vector<uint8_t> bytes,
                                  const std::vector<FieldChange>& changes) {
  for (const FieldChange& c : changes) {
    for (uint32_t b = 0; b < c.width; ++b) {
      const auto mask = static_cast<uint8_t>(c.mask >> (8 * b));
      // Skips bytes the mask leaves out and bytes past the end of the block, so a field straddling
      // the end is applied in part.
      if (mask == 0 || c.offset + b >= bytes.size()) continue;
      uint8_t& at = bytes[c.offset + b];
      // Merges under the mask: old 0xF0, mask 0x0F and value 0x35 give 0xF5.
      at = static_cast<uint8_t>((at & ~mask) | (static_cast<uint8_t>(c.value >> (8 * b)) & mask));
    }
  }
  return bytes;
}

}  // namespace pei::testing
