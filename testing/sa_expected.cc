/*
 * Works out, from the stored setup variables and the other inputs, which fields of each policy
 * block the system-agent update should change. ExpectedSaChanges picks a builder by block GUID,
 * and the builder returns a list of offsets with their values. A field that is not in the list has
 * no expected change, so leaving an entry out says as much as adding one. Results depend only on
 * the SaInputs passed in.
 */
#include "testing/sa_expected.h"

namespace pei::testing {
namespace {

using Changes = std::vector<FieldChange>;

// The block GUIDs, written out here rather than taken from the module.
constexpr Guid kGraphics = {
    0x04249AC0, 0x0088, 0x439F, {0xA7, 0x4E, 0xA7, 0x04, 0x2A, 0x06, 0x2F, 0x5D}};
constexpr Guid k53E0EF18 = {
    0x53E0EF18, 0xB8A8, 0x4795, {0xA6, 0x6D, 0xE4, 0x77, 0x2C, 0xC3, 0xAE, 0x82}};
constexpr Guid k3B6D998E = {
    0x3B6D998E, 0x8B6E, 0x4F53, {0xBE, 0x41, 0x07, 0x41, 0x95, 0x53, 0x8A, 0xAF}};
constexpr Guid kBoard = {
    0xFB631590, 0x79C9, 0x4F0D, {0xA9, 0x96, 0xEE, 0xE2, 0x98, 0x66, 0xFA, 0xFD}};
constexpr Guid kPerPort = {
    0x9749A5FB, 0x9130, 0x44F0, {0x8F, 0x61, 0xDB, 0xFF, 0x8E, 0xF2, 0xCA, 0xC7}};
constexpr Guid kVmd = {
    0x79B52C74, 0xB9BA, 0x4F36, {0xA2, 0x40, 0xF2, 0x41, 0x0D, 0x20, 0x84, 0x8A}};
constexpr Guid k8EBF9FEE = {
    0x8EBF9FEE, 0x7496, 0x42B4, {0xA6, 0xF6, 0xCF, 0x2B, 0x33, 0x99, 0x30, 0xD6}};

Changes Graphics(const SaInputs& in) {
  // With no successful `Setup` read, the whole block is expected to keep its old bytes.
  if (!in.setup_read) return {};
  // The words at 0x1E and 0x22 are each fed from a single setup byte, so their high byte is
  // expected to be 0.
  Changes c = {
      ByteIs(0x1C, in.A(0x36)),          ByteIs(0x1D, in.A(0x41)), WordIs(0x1E, in.A(0x47)),
      ByteIs(0x20, in.GraphicsEnable()), ByteIs(0x21, in.A(0x46)), WordIs(0x22, in.A(0x48)),
      ByteIs(0x24, in.A(0x49)),          ByteIs(0x25, in.A(0x4A)), ByteIs(0x26, in.A(0x4C)),
      ByteIs(0x27, in.A(0x43)),          ByteIs(0x3D, 0)};
  // Only an enable of exactly 1 brings in these three dwords. For 0, or a random byte such as 2,
  // they get no entry at all.
  if (in.GraphicsEnable() == 1) {
    c.push_back(DwordIs(0x28, in.logo_data));
    c.push_back(DwordIs(0x2C, in.logo_size));
    // On S3 resume the table address is expected as 0, while the logo fields above are still
    // filled.
    c.push_back(DwordIs(0x30, in.s3 ? 0 : in.table_data));
  }
  // Unlike the logo fields, these four are listed in every case: without an image they must be
  // written as 0, not left alone.
  const bool image = in.GraphicsEnable() == 1 && in.pixels != 0;
  c.push_back(DwordIs(0x34, image ? in.pixels : 0));
  c.push_back(DwordIs(0x38, image ? in.pixels_size : 0));
  c.push_back(DwordIs(0x40, image ? in.height : 0));
  c.push_back(DwordIs(0x44, image ? in.width : 0));
  return c;
}

Changes Board(const SaInputs& in) {
  Changes c;
  // This bit is the only entry that depends on `PchSetup`; when that read fails, the rest of the
  // list stands.
  if (in.pch_read) c.push_back(BitIs(0xB8, 1, in.P(0x43)));
  // Four groups of fields lie 0x20 apart. For k = 2, e is 0x40, so the byte at 0x5F comes from
  // SaSetup 0xD5 and the word at 0x74 from 0xE3 and 0xE4.
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t e = 0x20 * k;
    c.push_back(ByteIs(0x1F + e, in.A(0xD3 + k)));
    c.push_back(ByteIs(0x20 + e, in.A(0xCF + k)));
    c.push_back(ByteIs(0x32 + e, in.A(0xD7 + k)));
    c.push_back(ByteIs(0x33 + e, in.A(0xDB + k)));
    c.push_back(WordIs(0x34 + e, in.A16(0xDF + 2 * k)));
    c.push_back(ByteIs(0x36 + e, in.A(0xE7 + k)));
    c.push_back(ByteIs(0x37 + e, in.A(0xEB + k)));
    c.push_back(WordIs(0x38 + e, in.A16(0xEF + 2 * k)));
    c.push_back(ByteIs(0x3A + e, in.A(0xF7 + k)));
    c.push_back(ByteIs(0x3B + e, in.A(0xFB + k)));
  }
  // Each of these dwords takes one setup byte, so its upper three bytes are expected to be 0.
  c.push_back(DwordIs(0x158, in.A(0xCB)));
  c.push_back(DwordIs(0x15C, in.A(0xCC)));
  c.push_back(DwordIs(0x160, in.A(0xCD)));
  c.push_back(DwordIs(0x164, in.A(0xCE)));
  c.push_back(ByteIs(0x168, in.S(0x743) == 1 && in.pcd_0x16 ? 1 : 0));
  c.push_back(ByteIs(0x16C, in.A(0x40E)));
  c.push_back(ByteIs(0x16D, in.S(0x972)));
  // The sense is inverted: a setup byte of 0 gives 1, and any other value gives 0.
  c.push_back(ByteIs(0x16E, in.S(0x976) == 0 ? 1 : 0));
  return c;
}

Changes Vmd(const SaInputs& in) {
  Changes c = {ByteIs(0x1C, in.A(0x101)), ByteIs(0x21, in.A(0x106)), ByteIs(0x22, in.A(0x107)),
               ByteIs(0x23, in.A(0x108)), ByteIs(0x24, in.A(0x109)), ByteIs(0x25, in.A(0x10A)),
               ByteIs(0x26, in.A(0x10B)), ByteIs(0x27, in.A(0x428))};
  // Each of the 31 entries is four bytes wide, and its first byte, at 0x28 + 4·i, has no expected
  // change. The last entry ends at 0xA3, right before the dword at 0xA4. The three source arrays
  // are 31 bytes each and adjoin, from 0x392 to 0x3EE.
  for (uint32_t i = 0; i < 31; ++i) {
    c.push_back(ByteIs(0x29 + 4 * i, in.A(0x3B1 + i)));
    c.push_back(ByteIs(0x2A + 4 * i, in.A(0x3D0 + i)));
    c.push_back(ByteIs(0x2B + 4 * i, in.A(0x392 + i)));
  }
  // The address of the pool copy is known only at run time, so the test passes it in; the three
  // dwords after it are constants.
  c.push_back(DwordIs(0xA4, in.vmd_copy));
  c.push_back(DwordIs(0xA8, 0xA0000000));
  c.push_back(DwordIs(0xAC, 0xA2000000));
  c.push_back(DwordIs(0xB0, 0xA4000000));
  return c;
}

Changes PerPort(const SaInputs& in) {
  // Bit 2 of 0x1A8 follows SaSetup 0x242 unless byte 0x243 is 1, which makes it 0.
  Changes c = {BitIs(0x190, 1, in.A(0x244)),
               BitIs(0x190, 2, in.A(0x243)),
               BitIs(0x1A8, 0, in.A(0x240)),
               BitIs(0x1A8, 1, in.A(0x241)),
               BitIs(0x1A8, 2, in.A(0x243) == 1 ? 0 : in.A(0x242)),
               BitIs(0x1A8, 6, in.A(0x2C2)),
               DwordIs(0x1AC, in.zero_table)};
  for (uint32_t j = 0; j < 20; ++j) {
    c.push_back(ByteIs(0xDC + 8 * j, in.A(0x218 + j)));
    c.push_back(ByteIs(0xDD + 8 * j, in.A(0x22C + j)));
  }
  // Bits of the word at 0x28 + 0x30·k: {bit, SaSetup array}.
  const uint32_t word28[][2] = {{0, 0x2C3},  {1, 0x2CB},  {2, 0x2CF},  {3, 0x2D3},
                                {4, 0x2D7},  {5, 0x2DB},  {6, 0x2DF},  {7, 0x2E3},
                                {8, 0x2E7},  {9, 0x2EB},  {10, 0x2EF}, {11, 0x2F3},
                                {14, 0x2F7}, {15, 0x2FB}, {16, 0x2C7}, {17, 0x323}};
  // With a single port entry, the areas of ports 1 to 3 get no expected changes, so a write there
  // would count as a mismatch.
  for (uint32_t k = 0; k < in.PortEntries(); ++k) {
    const uint32_t e = 0x30 * k;
    c.push_back(BitIs(0x1C + e, 1, in.A(0x32F + k)));
    c.push_back(BitIs(0x1C + e, 2, in.A(0x333 + k)));
    c.push_back(BitIs(0x1C + e, 3, in.A(0x38A + k)));
    c.push_back(ByteIs(0x21 + e, in.A(0x383 + k)));
    c.push_back(BitsAre(0x24 + e, 3, 0, in.A(0x313 + k)));
    c.push_back(BitsAre(0x24 + e, 7, 4, in.A(0x317 + k)));
    c.push_back(BitsAre(0x24 + e, 11, 8, in.A(0x31B + k)));
    c.push_back(BitsAre(0x24 + e, 15, 12, in.A(0x31F + k)));
    // Each array holds one byte per port. For bit 16 of port 2, the word is at 0x28 + 0x60 = 0x88
    // and the source byte at 0x2C7 + 2 = 0x2C9.
    for (const auto& b : word28) c.push_back(BitIs(0x28 + e, b[0], in.A(b[1] + k)));
    // Bits 12 and 13 are constants with no setup byte behind them, which is why the table above
    // skips them.
    c.push_back(BitIs(0x28 + e, 12, 1));
    c.push_back(BitIs(0x28 + e, 13, 0));
    c.push_back(ByteIs(0x30 + e, in.A(0x303 + k)));
    c.push_back(ByteIs(0x31 + e, static_cast<uint8_t>(k)));
    c.push_back(ByteIs(0x33 + e, in.A(0x30B + k)));
    c.push_back(ByteIs(0x34 + e, in.A(0x30F + k)));
    c.push_back(ByteIs(0x35 + e, in.A(0x33B + k)));
    c.push_back(ByteIs(0x44 + e, in.A(0x33F + k)));
    // The setup values are two bytes wide here, so the source index advances by 2 per port.
    c.push_back(WordIs(0x48 + e, in.A16(0x327 + 2 * k)));
  }
  return c;
}

}  // namespace

std::vector<FieldChange> ExpectedSaChanges(const Guid& guid, const SaInputs& in) {
  if (guid == kGraphics) return Graphics(in);
  if (guid == k53E0EF18) return in.setup_read ? Changes{BitIs(0x1C, 0, in.A(0x89))} : Changes{};
  if (guid == k3B6D998E) {
    if (!in.setup_read) return {};
    // When both Setup bytes are 1, the field at 0x1C is expected to be 1 whatever SaSetup 0x86
    // holds.
    const bool both = in.S(0x5E9) == 1 && in.S(0x5EB) == 1;
    return {ByteIs(0x1C, both ? 1 : in.A(0x86)), ByteIs(0x1F, in.A(0x8C))};
  }
  if (guid == kBoard) return Board(in);
  if (guid == kPerPort) return PerPort(in);
  if (guid == kVmd) return Vmd(in);
  if (guid == k8EBF9FEE) return {DwordIs(0x1C, in.S(0x77B))};
  return {};
}

const std::vector<SaBlockName>& SaBlocks() {
  // The order matters beyond lookup: SaTest takes its snapshots in this order and later pairs them
  // with the GUIDs by index.
  static const std::vector<SaBlockName> blocks = {
      {kGraphics, "04249AC0"}, {k53E0EF18, "53E0EF18"}, {k3B6D998E, "3B6D998E"},
      {kBoard, "FB631590"},    {kPerPort, "9749A5FB"},  {kVmd, "79B52C74"},
      {k8EBF9FEE, "8EBF9FEE"},
  };
  return blocks;
}

}  // namespace pei::testing
