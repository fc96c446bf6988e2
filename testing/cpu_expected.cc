#include "testing/cpu_expected.h"

#include "module/policy/cpu_power_blocks.h"

namespace pei::testing {
namespace {

using Changes = std::vector<FieldChange>;

FieldChange Bit8Is(uint32_t offset, unsigned n, uint32_t v) {
  return {offset, 1, 1u << n, (v & 1) << n};
}
uint16_t Eighths(uint32_t thousandths) { return static_cast<uint16_t>(thousandths / 125); }
uint16_t WithSign(uint16_t magnitude, uint8_t sign) {
  return sign == 1 ? static_cast<uint16_t>(-magnitude) : magnitude;
}

Changes PowerManagement(const CpuInputs& in) {
  const SetupBytes& c = in.cpu;
  // Written by the CPU update itself.
  Changes x = {BitIs(0x1C, 19, c.U8(0x11B)), BitIs(0x1C, 20, c.U8(0x11C)),
               BitIs(0x1C, 25, c.U8(0x203)), ByteIs(0x28, c.U8(0x7F)),
               DwordIs(0x3C, c.U32(0x117)),  DwordIs(0x40, c.U32(0x204))};
  for (uint32_t k = 0; k < 8; ++k)
    x.push_back(ByteIs(0x20 + k, static_cast<uint8_t>(in.msr_1ad >> (8 * k))));
  // Then by the power-management update.
  const uint8_t nonturbo = static_cast<uint8_t>(in.msr_ce >> 8);
  const Changes pm = {BitIs(0x1C, 7, c.U8(0x1D)),      BitIs(0x1C, 8, c.U8(0x30)),
                      BitsAre(0x1C, 4, 3, c.U8(0x0B)), BitsAre(0x1C, 6, 5, c.U8(0x4A)),
                      BitIs(0x1C, 21, c.U8(0x16)),     BitIs(0x1C, 22, c.U8(0x172)),
                      BitIs(0x1C, 23, c.U8(0x197)),    Bit8Is(0x29, 0, c.U8(0x0C)),
                      Bit8Is(0x29, 2, c.U8(0x0E)),     Bit8Is(0x29, 3, c.U8(0x0F)),
                      Bit8Is(0x29, 4, c.U8(0x10)),     Bit8Is(0x29, 5, c.U8(0x11)),
                      Bit8Is(0x29, 6, c.U8(0x12)),     ByteIs(0x2A, c.U8(0x17A)),
                      ByteIs(0x2B, c.U8(0x17C)),       WordIs(0x2E, Eighths(c.U32(0x1E)))};
  x.insert(x.end(), pm.begin(), pm.end());
  if (c.U8(0x22) != 0) {
    x.push_back(BitsAre(0x1C, 16, 9, c.U8(0x28)));
    x.push_back(BitIs(0x1C, 17, c.U8(0x29)));
    x.push_back(WordIs(0x30, Eighths(c.U32(0x23))));
    x.push_back(DwordIs(0x38, c.U8(0x27)));
  }
  if (c.U8(0x2A) != 0) {
    x.push_back(BitIs(0x1C, 18, c.U8(0x2F)));
    x.push_back(WordIs(0x32, Eighths(c.U32(0x2B))));
  }
  if (c.U8(0x1B) != 0) {
    x.push_back(WordIs(0x2C, Eighths(c.U32(0x17))));
    x.push_back(DwordIs(0x34, c.U8(0x1C)));
  }
  for (uint32_t k = 0; k < 8; ++k) {
    if (c.U8(0xD6 + k) >= nonturbo) x.push_back(ByteIs(0x20 + k, c.U8(0xD6 + k)));
  }
  return x;
}

Changes RatioTable(const CpuInputs& in) {
  const SetupBytes& c = in.cpu;
  const uint8_t efficiency = static_cast<uint8_t>(in.msr_ce >> 40);
  const uint8_t n = c.U8(0x80);
  Changes x = {ByteIs(0x1C, c.U8(0x81) > efficiency ? c.U8(0x81) : efficiency), ByteIs(0x1D, n)};
  for (uint32_t i = 0; i < n && i < 40; ++i) x.push_back(ByteIs(0x24 + i, c.U8(0x81 + i)));
  if (n > 16) {
    for (uint32_t i = 0; i < 16; ++i) x.push_back(ByteIs(0x4C + i, c.U8(0xA9 + i)));
  }
  for (uint32_t g = 0; g < 3; ++g) {
    x.push_back(ByteIs(0x5C + 8 * g, c.U8(0x63 + 10 * g)));
    x.push_back(ByteIs(0x5D + 8 * g, c.U8(0x64 + 10 * g)));
    x.push_back(WordIs(0x60 + 8 * g, Eighths(c.U32(0x5B + 10 * g))));
    x.push_back(WordIs(0x62 + 8 * g, Eighths(c.U32(0x5F + 10 * g))));
  }
  x.push_back(BitIs(0x74, 0, c.U8(0x45)));
  const bool cleared = c.U8(0x45) == 1 || in.setup.U8(0x5E9) == 1;
  x.push_back(BitIs(0x74, 1, cleared ? 0 : c.U8(0x46)));
  return x;
}

Changes Block04E7F850(const CpuInputs& in) {
  const SetupBytes& c = in.cpu;
  return {BitIs(0x1C, 0, c.U8(0x31)),         BitsAre(0x1C, 8, 1, c.U8(0x36)),
          BitIs(0x1C, 9, c.U8(0x37)),         WordIs(0x20, Eighths(c.U32(0x32))),
          WordIs(0x22, Eighths(c.U32(0x38))), WordIs(0x24, c.U16(0xFA))};
}

Changes Block254766C9(const CpuInputs& in) {
  const SetupBytes& c = in.cpu;
  const bool fc = c.U8(0xFC) != 0;
  Changes x = {BitIs(0x1C, 0, c.U8(0x16A)), BitIs(0x1C, 3, c.U8(0x16D)),
               BitIs(0x1C, 4, c.U8(0x201)), ByteIs(0x20, c.U8(0xF8)),
               ByteIs(0x22, c.U8(0x169)),   WordIs(0x24, c.U16(0x167))};
  if (fc && c.U16(0x112) != 0) x.push_back(WordIs(0x28, c.U16(0x112)));
  if (c.U16(0xFD) != 0) x.push_back(WordIs(0x32, c.U16(0xFD)));
  if (c.U16(0xFF) != 0) x.push_back(WordIs(0x3C, c.U16(0xFF)));
  if (fc) {
    x.push_back(WordIs(0x46, c.U16(0x101)));
    x.push_back(WordIs(0x50, c.U16(0x103)));
    x.push_back(WordIs(0x5A, c.U16(0x105)));
    x.push_back(WordIs(0x64, WithSign(c.U16(0x10B), c.U8(0x10D))));
    if (c.U16(0x10E) != 0) x.push_back(WordIs(0x6E, c.U16(0x10E)));
    x.push_back(WordIs(0x82, c.U8(0x109)));
    x.push_back(ByteIs(0x8C, c.U8(0x107)));
    x.push_back(ByteIs(0x91, c.U8(0x108)));
    x.push_back(ByteIs(0x96, c.U8(0xFC)));
    x.push_back(ByteIs(0x9B, c.U8(0x114)));
    x.push_back(ByteIs(0xA5, c.U8(0x116)));
    if (c.U16(0x112) != 0) x.push_back(DwordIs(0xBC, c.U32(0x1FD)));
  }
  x.push_back(ByteIs(0xAA, c.U8(0x16B)));
  x.push_back(ByteIs(0xAF, c.U8(0x16C)));
  x.push_back(WordIs(0xB4, c.U16(0x16E)));
  x.push_back(WordIs(0xB6, c.U16(0x170)));
  x.push_back(WordIs(0xB8, WithSign(c.U16(0x192), c.U8(0x191))));
  x.push_back(ByteIs(0xD5, c.U8(0x202)));
  x.push_back(ByteIs(0xD8, c.U8(0x209)));
  x.push_back(ByteIs(0xD9, c.U8(0x20A)));
  x.push_back(ByteIs(0xDA, c.U8(0x20B)));
  return x;
}

uint32_t Get32(const std::vector<uint8_t>& v, uint32_t off) {
  return v.at(off) | v.at(off + 1) << 8 | v.at(off + 2) << 16 |
         static_cast<uint32_t>(v.at(off + 3)) << 24;
}
void Put32(std::vector<uint8_t>& v, uint32_t off, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) v.at(off + i) = static_cast<uint8_t>(value >> (8 * i));
}
void PutBit(std::vector<uint8_t>& v, uint32_t off, unsigned bit, uint32_t value) {
  Put32(v, off, (Get32(v, off) & ~(1u << bit)) | (value & 1) << bit);
}

}  // namespace

Changes ExpectedCpuBlockFeatureChanges(const SetupBytes& cpu) {
  Changes x = {BitIs(0x28, 0, cpu.U8(0xBA)), BitIs(0x28, 1, cpu.U8(0xC1)),
               BitIs(0x28, 6, cpu.U8(0x229)), BitIs(0x28, 7, cpu.U8(0x22A))};
  const uint8_t enable = cpu.U8(0x178), mode = cpu.U8(0x179);
  if (enable == 0) {
    x.push_back(BitIs(0x28, 3, 0));
    x.push_back(BitIs(0x28, 4, 0));
  } else if (enable == 1 && mode <= 1) {
    x.push_back(BitIs(0x28, 3, mode == 1));
    x.push_back(BitIs(0x28, 4, mode == 0));
  }
  return x;
}

Changes ExpectedCpuPowerChanges(const Guid& block, const CpuInputs& in) {
  if (block == kPowerManagementBlockGuid) return PowerManagement(in);
  if (block == kRatioTableBlockGuid) return RatioTable(in);
  if (block == kBlock04E7F850Guid) return Block04E7F850(in);
  if (block == kBlock254766C9Guid) return Block254766C9(in);
  return {};
}

std::vector<uint8_t> ExpectedMeFeatureBlock(std::vector<uint8_t> b,
                                            const std::optional<SetupBytes>& me,
                                            const std::optional<SetupBytes>& extension) {
  if (me) {
    PutBit(b, 0x1C, 0, me->U8(0x16));
    PutBit(b, 0x1C, 1, me->U8(0x21));
    PutBit(b, 0x1C, 2, me->U8(0x1F));
    Put32(b, 0x20, me->U16(0x22) | static_cast<uint32_t>(me->U16(0x24)) << 16);
  }
  if (extension) {
    for (unsigned i = 0; i < 4; ++i) PutBit(b, 0x1C, 3 + i, extension->U8(i));
  }
  PutBit(b, 0x1C, 7, 1);
  const uint32_t w = Get32(b, 0x1C);
  if ((w & 1) == 0 || (w & 8) == 0) {
    Put32(b, 0x1C, w & ~0x56u);  // bits 1, 2, 4, 6
    Put32(b, 0x20, 0);
  }
  return b;
}

std::vector<uint8_t> ExpectedMeConstantHobData() {
  return {0x45, 0, 0, 0, 0x31, 0, 0, 0, 0x32, 0, 0, 0, 0xFF, 0xFF, 0, 0};
}

Changes ExpectedBlock9BAD5628Changes(const std::optional<SetupBytes>& me,
                                     uint8_t override_register) {
  Changes x;
  if (me) {
    x.push_back(BitsAre(0x1C, 1, 0, me->U8(0x13)));
    x.push_back(BitsAre(0x1C, 5, 4, me->U8(0x11)));
    x.push_back(BitIs(0x1C, 6, me->U8(0x0E)));
  }
  if (override_register & 4) x.push_back(BitsAre(0x1C, 5, 4, 2));
  return x;
}

Changes ExpectedBlockD4DBA957Changes(const SetupBytes& cpu, uint32_t address, uint32_t size) {
  return {BitIs(0x1C, 0, cpu.U8(0xBF)), BitIs(0x1C, 1, cpu.U8(0xC0)), BitIs(0x1C, 2, cpu.U8(0xBC)),
          BitIs(0x1C, 3, cpu.U8(0xBB)), BitIs(0x1C, 4, cpu.U8(0xF2)), BitIs(0x1C, 5, cpu.U8(0xF4)),
          BitIs(0x1C, 6, cpu.U8(0xF6)), DwordIs(0x20, address),       DwordIs(0x24, 0),
          DwordIs(0x28, size)};
}

Changes ExpectedBlock5161ED3DChanges(const SetupBytes& c, uint64_t msr_cf) {
  const uint32_t first_bits[][2] = {{0, 0x09},  {1, 0x3C},  {2, 0x130}, {3, 0x79},  {4, 0x7A},
                                    {5, 0x7B},  {6, 0x7E},  {7, 0x7C},  {8, 0x160}, {9, 0x42},
                                    {10, 0x14}, {11, 0x43}, {19, 0x3D}, {20, 0x47}, {21, 0x48},
                                    {22, 0x7D}, {23, 0x0A}};
  Changes x;
  for (const auto& b : first_bits) x.push_back(BitIs(0x1C, b[0], c.U8(b[1])));
  x.push_back(DwordIs(0x2C, c.U8(0x4B)));
  x.push_back(DwordIs(0x4C, c.U8(0x49)));
  if ((c.U8(0x14) & 1) == 0) return x;
  x.push_back(BitIs(0x1C, 12, (msr_cf & 4) != 0 ? 0 : c.U8(0x15)));
  const uint32_t second_bits[][2] = {{13, 0x3E}, {14, 0x3F}, {17, 0x40}, {18, 0x41}};
  for (const auto& b : second_bits) x.push_back(BitIs(0x1C, b[0], c.U8(b[1])));
  for (uint32_t k = 0; k < 5; ++k) {
    x.push_back(WordIs(0x20 + 2 * k, c.U16(0x51 + 2 * k)));
    x.push_back(DwordIs(0x34 + 4 * k, c.U8(0x4C + k)));
  }
  return x;
}

Changes ExpectedSaSetupPerPortChanges(const SetupBytes& sa, uint32_t entries) {
  Changes x;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t e = 0x30 * i;
    x.push_back(DwordIs(0x38 + e, 0x10031003));
    if (sa.U8(0x33B + i) != 1) continue;
    x.push_back(ByteIs(0x3C + e, sa.U8(0x343 + i)));
    x.push_back(ByteIs(0x3D + e, sa.U8(0x347 + i)));
    x.push_back(WordIs(0x3E + e, sa.U16(0x34B + 2 * i)));
    x.push_back(ByteIs(0x40 + e, sa.U8(0x353 + i)));
    x.push_back(ByteIs(0x41 + e, sa.U8(0x357 + i)));
    x.push_back(WordIs(0x42 + e, sa.U16(0x35B + 2 * i)));
  }
  return x;
}

}  // namespace pei::testing
