#include "module/policy/bmp_image.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::PeiScript;
using testing::StrictMachine;

constexpr uint32_t kImage = 0x00200000;
constexpr uint32_t kBuffer = 0x00400000;
constexpr uint8_t kSentinel = 0xC3;

void Put(std::vector<uint8_t>& v, size_t at, uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A bottom-up BMP with a 40-byte information header. `map_entries` colour map entries
// follow the headers (random colours); pixel data is random (indices below
// `index_limit` for mapped depths, so that every pixel names an entry of the map).
std::vector<uint8_t> MakeBmp(uint32_t bits, uint32_t width, uint32_t height, uint32_t map_entries,
                             std::mt19937& rng) {
  const uint32_t row = 4 * ((width * bits + 31) / 32);
  const uint32_t offset = 54 + 4 * map_entries;
  std::vector<uint8_t> v(offset + row * height, 0);
  v[0] = 'B';
  v[1] = 'M';
  Put(v, 0x02, static_cast<uint32_t>(v.size()), 4);
  Put(v, 0x0A, offset, 4);
  Put(v, 0x0E, 40, 4);
  Put(v, 0x12, width, 4);
  Put(v, 0x16, height, 4);
  Put(v, 0x1A, 1, 2);  // planes
  Put(v, 0x1C, bits, 2);
  Put(v, 0x22, row * height, 4);
  for (uint32_t i = 54; i < offset; ++i) v[i] = static_cast<uint8_t>(rng());
  const uint32_t row_bytes = (width * bits + 7) / 8;
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t i = 0; i < row_bytes; ++i) {
      uint8_t b = static_cast<uint8_t>(rng());
      if (bits == 1 || bits == 4 || bits == 8) {
        // Indices stay inside the map (a map of the minimum size is full anyway).
        const uint32_t per_byte = 8 / bits;
        uint8_t masked = 0;
        for (uint32_t k = 0; k < per_byte; ++k) {
          const uint32_t index = static_cast<uint32_t>(rng()) % map_entries % (1u << bits);
          masked |= static_cast<uint8_t>(index << (8 - bits * (k + 1)));
        }
        b = masked;
      }
      v[offset + r * row + i] = b;
    }
    // Padding bytes are junk: the converter must skip them.
    for (uint32_t i = row_bytes; i < row; ++i)
      v[offset + r * row + i] = static_cast<uint8_t>(rng());
  }
  return v;
}

struct Outputs {
  PhysAddr buffer;
  uint32_t buffer_size = 0;
  uint32_t height = 0xDEAD0001;
  uint32_t width = 0xDEAD0002;
};

class BmpTest : public ::testing::Test {
 protected:
  // Places `image` in RAM (exactly its bytes, so a read past it fails the test) and a
  // sentinel-filled buffer of `buffer_size` bytes.
  void Place(const std::vector<uint8_t>& image, uint32_t buffer_size) {
    m_.AddRam(kImage, static_cast<uint32_t>(image.size()));
    m_.Poke(kImage, image.data(), static_cast<uint32_t>(image.size()));
    if (buffer_size != 0) {
      m_.AddRam(kBuffer, buffer_size);
      const std::vector<uint8_t> fill(buffer_size, kSentinel);
      m_.Poke(kBuffer, fill.data(), buffer_size);
    }
  }
  EfiStatus Convert(uint32_t image_size, Outputs* o) {
    return ConvertBmpToPixels(m_, PhysAddr(kImage), image_size, &o->buffer, &o->buffer_size,
                              &o->height, &o->width);
  }
  std::vector<uint8_t> Buffer(uint32_t at, uint32_t size) const {
    std::vector<uint8_t> v(size);
    m_.Peek(at, v.data(), size);
    return v;
  }

  StrictMachine m_;
};

// Compares a converted buffer with stb_image's RGB decoding of the same bytes; the
// reserved byte of every pixel must still hold `reserved`.
void ExpectSameAsStb(const std::vector<uint8_t>& image, const std::vector<uint8_t>& pixels,
                     uint32_t width, uint32_t height, uint8_t reserved) {
  int w = 0, h = 0, n = 0;
  stbi_uc* rgb = stbi_load_from_memory(image.data(), static_cast<int>(image.size()), &w, &h, &n, 3);
  ASSERT_NE(rgb, nullptr) << stbi_failure_reason();
  ASSERT_EQ(static_cast<uint32_t>(w), width);
  ASSERT_EQ(static_cast<uint32_t>(h), height);
  ASSERT_EQ(pixels.size(), size_t{width} * height * 4);
  size_t mismatches = 0;
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    const bool same = pixels[4 * i] == rgb[3 * i + 2] && pixels[4 * i + 1] == rgb[3 * i + 1] &&
                      pixels[4 * i + 2] == rgb[3 * i] && pixels[4 * i + 3] == reserved;
    if (!same && mismatches++ < 3) {
      ADD_FAILURE() << "pixel " << i % width << "," << i / width << ": BGRX " << int{pixels[4 * i]}
                    << " " << int{pixels[4 * i + 1]} << " " << int{pixels[4 * i + 2]} << " "
                    << int{pixels[4 * i + 3]} << ", stb RGB " << int{rgb[3 * i]} << " "
                    << int{rgb[3 * i + 1]} << " " << int{rgb[3 * i + 2]};
    }
  }
  EXPECT_EQ(mismatches, 0u);
  stbi_image_free(rgb);
}

struct SuiteImage {
  uint32_t bits, width, height, map_entries;
};

// Every depth at widths 1 to 67 (every row padding and every partial last byte of 1-
// and 4-bit rows), one row and several rows; one-column images of many rows; mapped
// depths with maps larger than they need.
std::vector<SuiteImage> Suite() {
  std::vector<SuiteImage> out;
  for (uint32_t bits : {1u, 4u, 8u, 24u, 32u}) {
    const uint32_t map = bits <= 8 ? 1u << bits : 0u;
    for (uint32_t width = 1; width <= 67; ++width) {
      out.push_back({bits, width, 1, map});
      out.push_back({bits, width, 3 + width % 5, map});
    }
    out.push_back({bits, 1, 67, map});
    out.push_back({bits, 1, 2, map});
  }
  out.push_back({1, 13, 4, 16});
  out.push_back({4, 9, 5, 256});
  out.push_back({1, 33, 7, 256});
  return out;
}

TEST_F(BmpTest, AgreesWithStbOnTheGeneratedSuite) {
  std::mt19937 rng(0xB3D);
  size_t count = 0;
  for (const SuiteImage& s : Suite()) {
    SCOPED_TRACE(std::to_string(s.bits) + " bits, " + std::to_string(s.width) + "x" +
                 std::to_string(s.height) + ", map " + std::to_string(s.map_entries));
    StrictMachine fresh;
    std::swap(m_, fresh);
    const std::vector<uint8_t> image = MakeBmp(s.bits, s.width, s.height, s.map_entries, rng);
    const uint32_t needed = s.width * s.height * 4;
    Place(image, needed + 16);  // 16 sentinel bytes beyond what the pixels need
    Outputs o;
    o.buffer = PhysAddr(kBuffer);
    o.buffer_size = needed + 16;
    ASSERT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_SUCCESS);
    EXPECT_EQ(o.width, s.width);
    EXPECT_EQ(o.height, s.height);
    EXPECT_EQ(o.buffer, PhysAddr(kBuffer));
    EXPECT_EQ(o.buffer_size, needed + 16);  // a larger buffer keeps its size
    ExpectSameAsStb(image, Buffer(kBuffer, needed), s.width, s.height, kSentinel);
    EXPECT_EQ(Buffer(kBuffer + needed, 16), std::vector<uint8_t>(16, kSentinel));
    ++count;
  }
  EXPECT_EQ(count, Suite().size());
}

// With no buffer the converter allocates exactly the size needed from pool (not
// zero-filled: the reserved bytes keep the pool's fill).
TEST_F(BmpTest, AllocatesThePixelBufferWhenGivenNone) {
  std::mt19937 rng(7);
  for (uint32_t bits : {1u, 4u, 8u, 24u, 32u}) {
    SCOPED_TRACE(bits);
    StrictMachine fresh;
    std::swap(m_, fresh);
    PeiScript script(m_);
    const std::vector<uint8_t> image = MakeBmp(bits, 37, 11, bits <= 8 ? 1u << bits : 0, rng);
    Place(image, 0);
    const uint32_t pool = script.AllocatePool(37 * 11 * 4);
    Outputs o;
    ASSERT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_SUCCESS);
    EXPECT_EQ(o.buffer, PhysAddr(pool));
    EXPECT_EQ(o.buffer_size, 37u * 11 * 4);
    ExpectSameAsStb(image, Buffer(pool, 37 * 11 * 4), 37, 11, 0xAF);
  }
}

TEST_F(BmpTest, CallerBufferOfExactlyTheSizeNeeded) {
  std::mt19937 rng(3);
  const std::vector<uint8_t> image = MakeBmp(24, 5, 3, 0, rng);
  Place(image, 5 * 3 * 4);
  Outputs o;
  o.buffer = PhysAddr(kBuffer);
  o.buffer_size = 5 * 3 * 4;
  ASSERT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_SUCCESS);
  ExpectSameAsStb(image, Buffer(kBuffer, 60), 5, 3, kSentinel);
}

TEST_F(BmpTest, CallerBufferOneByteShortGetsTheSizeNeeded) {
  std::mt19937 rng(3);
  const std::vector<uint8_t> image = MakeBmp(24, 5, 3, 0, rng);
  Place(image, 59);
  Outputs o;
  o.buffer = PhysAddr(kBuffer);
  o.buffer_size = 59;
  EXPECT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(o.buffer_size, 60u);
  EXPECT_EQ(o.buffer, PhysAddr(kBuffer));
  EXPECT_EQ(o.width, 0xDEAD0002u);
  EXPECT_EQ(o.height, 0xDEAD0001u);
  EXPECT_EQ(Buffer(kBuffer, 59), std::vector<uint8_t>(59, kSentinel));
}

TEST_F(BmpTest, NoPoolForTheBuffer) {
  PeiScript script(m_);
  std::mt19937 rng(3);
  const std::vector<uint8_t> image = MakeBmp(8, 4, 4, 256, rng);
  Place(image, 0);
  script.AllocatePool(64, /*succeed=*/false);
  Outputs o;
  EXPECT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(o.buffer.IsNull());
  EXPECT_EQ(o.buffer_size, 64u);
  EXPECT_EQ(o.width, 0xDEAD0002u);
}

// A depth that passes every check is refused only when decoding starts: the buffer is
// allocated and the sizes stored, then the buffer pointer is null again and no pixel
// is written.
TEST_F(BmpTest, SixteenBitImageIsRefusedAfterTheBufferStep) {
  PeiScript script(m_);
  std::mt19937 rng(5);
  const std::vector<uint8_t> image = MakeBmp(16, 3, 2, 0, rng);
  Place(image, 0);
  const uint32_t pool = script.AllocatePool(3 * 2 * 4);
  Outputs o;
  EXPECT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_UNSUPPORTED);
  EXPECT_TRUE(o.buffer.IsNull());
  EXPECT_EQ(o.buffer_size, 24u);
  EXPECT_EQ(o.width, 3u);
  EXPECT_EQ(o.height, 2u);
  EXPECT_EQ(Buffer(pool, 24), std::vector<uint8_t>(24, 0xAF));

  // In a caller's buffer nothing is written either, and the pointer stays.
  StrictMachine fresh;
  std::swap(m_, fresh);
  Place(image, 24);
  Outputs c;
  c.buffer = PhysAddr(kBuffer);
  c.buffer_size = 24;
  EXPECT_EQ(Convert(static_cast<uint32_t>(image.size()), &c), EFI_UNSUPPORTED);
  EXPECT_EQ(c.buffer, PhysAddr(kBuffer));
  EXPECT_EQ(c.width, 3u);
  EXPECT_EQ(Buffer(kBuffer, 24), std::vector<uint8_t>(24, kSentinel));
}

// --- Rejections -------------------------------------------------------------------------
// Each case edits a valid 24-bit 3 × 2 image (or a header of its own) so that the named
// step fails. Only the 54 header bytes are in RAM: a read past them, a service call
// or a write to an output fails the test.
struct Edit {
  uint32_t offset;
  uint32_t value;
  unsigned width;
};
struct RejectCase {
  const char* step;
  std::vector<Edit> edits;
  int64_t image_size;  // -1: the file size field as built; else this value
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.step; }

class BmpRejectTest : public BmpTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(BmpRejectTest, IsUnsupportedWithNothingWritten) {
  const RejectCase& c = GetParam();
  std::mt19937 rng(11);
  std::vector<uint8_t> image = MakeBmp(24, 3, 2, 0, rng);
  for (const Edit& e : c.edits) Put(image, e.offset, e.value, e.width);
  image.resize(54);
  Place(image, 0);
  const uint32_t size = c.image_size < 0 ? image[2] | image[3] << 8 | image[4] << 16 |
                                               static_cast<uint32_t>(image[5]) << 24
                                         : static_cast<uint32_t>(c.image_size);
  Outputs o;
  o.buffer = PhysAddr(kBuffer);
  o.buffer_size = 1;  // too small for anything: a check that passed would show
  EXPECT_EQ(Convert(size, &o), EFI_UNSUPPORTED);
  EXPECT_EQ(o.buffer, PhysAddr(kBuffer));
  EXPECT_EQ(o.buffer_size, 1u);
  EXPECT_EQ(o.width, 0xDEAD0002u);
  EXPECT_EQ(o.height, 0xDEAD0001u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BmpRejectTest,
    ::testing::Values(
        RejectCase{"3 first signature byte", {{0x00, 'b', 1}}, -1},
        RejectCase{"3 second signature byte", {{0x01, 'm', 1}}, -1},
        RejectCase{"3 run-length compression", {{0x1E, 1, 4}}, -1},
        RejectCase{
            "3 bit-field masks at 32 bits", {{0x1C, 32, 2}, {0x1E, 3, 4}, {0x02, 54 + 24, 4}}, -1},
        RejectCase{"3 height 0", {{0x16, 0, 4}, {0x02, 54, 4}}, -1},
        RejectCase{"3 width 0", {{0x12, 0, 4}, {0x02, 54, 4}}, -1},
        RejectCase{"3 core header of 12 bytes", {{0x0E, 12, 4}}, -1},
        RejectCase{"3 version-5 header", {{0x0E, 124, 4}}, -1},
        RejectCase{"4 width x bits overflows", {{0x12, 0x40000000, 4}, {0x1C, 32, 2}}, -1},
        RejectCase{"4 row bits + 31 overflows", {{0x12, 0xFFFFFFF0, 4}, {0x1C, 1, 2}}, -1},
        RejectCase{
            "4 row x height overflows", {{0x12, 0x10000, 4}, {0x16, 0x4000, 4}, {0x1C, 32, 2}}, -1},
        RejectCase{"5 file size above the image size", {}, 54 + 24 - 1},
        RejectCase{"5 file size below the image size", {}, 54 + 24 + 1},
        RejectCase{"6 file size below the pixel offset", {{0x0A, 54 + 25, 4}}, -1},
        RejectCase{"6 pixel data one row short", {{0x16, 1, 4}}, -1},
        RejectCase{"6 pixel data one byte long", {{0x02, 54 + 25, 4}}, -1},
        RejectCase{"7 pixel offset below 54", {{0x0A, 50, 4}, {0x02, 50 + 24, 4}}, -1},
        RejectCase{"8 8-bit map of 255 entries",
                   {{0x1C, 8, 2}, {0x0A, 54 + 1020, 4}, {0x02, 54 + 1020 + 8, 4}},
                   -1},
        RejectCase{"8 4-bit map of 15 entries",
                   {{0x1C, 4, 2}, {0x0A, 54 + 60, 4}, {0x02, 54 + 60 + 8, 4}},
                   -1},
        RejectCase{
            "8 1-bit map of 1 entry", {{0x1C, 1, 2}, {0x0A, 54 + 4, 4}, {0x02, 54 + 4 + 8, 4}}, -1},
        RejectCase{"9 width x height overflows",
                   {{0x1C, 1, 2},
                    {0x12, 0x10000, 4},
                    {0x16, 0x10000, 4},
                    {0x0A, 62, 4},
                    {0x02, 62 + 0x20000000, 4}},
                   -1},
        RejectCase{"9 pixels x 4 overflows",
                   {{0x1C, 1, 2},
                    {0x12, 0x8000, 4},
                    {0x16, 0x8000, 4},
                    {0x0A, 62, 4},
                    {0x02, 62 + 0x8000000, 4}},
                   -1}),
    [](const ::testing::TestParamInfo<RejectCase>& info) {
      std::string name = "Step";
      for (const char* p = info.param.step; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// Step 2 comes before anything is read: a 53-byte image is refused unread (no RAM is
// placed, so any read would fail the test).
TEST_F(BmpTest, ShortImageIsRefusedUnread) {
  Outputs o;
  o.buffer = PhysAddr(kBuffer);
  EXPECT_EQ(Convert(53, &o), EFI_UNSUPPORTED);
  EXPECT_EQ(Convert(0, &o), EFI_UNSUPPORTED);
}

// Step 1 comes first of all; and an image or a caller's buffer that would run past
// 4 GiB is refused as a parameter before anything is written.
TEST_F(BmpTest, InvalidParameters) {
  Outputs o;
  PhysAddr buffer;
  uint32_t size = 0, h = 0, w = 0;
  EXPECT_EQ(ConvertBmpToPixels(m_, kNullAddr, 58, &buffer, &size, &h, &w), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(kImage), 58, nullptr, &size, &h, &w),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(kImage), 58, &buffer, nullptr, &h, &w),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(kImage), 58, &buffer, &size, nullptr, &w),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(kImage), 58, &buffer, &size, &h, nullptr),
            EFI_INVALID_PARAMETER);
  // Before the size check, so an empty image does not change the answer.
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(kImage), 0, &buffer, &size, nullptr, &w),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(0xFFFFFFC0), 0x41, &buffer, &size, &h, &w),
            EFI_INVALID_PARAMETER);

  std::mt19937 rng(1);
  const std::vector<uint8_t> image = MakeBmp(24, 2, 2, 0, rng);
  Place(image, 0);
  o.buffer = PhysAddr(0xFFFFFFF4);  // 16 bytes needed, 12 before the top
  o.buffer_size = 0x100;
  EXPECT_EQ(Convert(static_cast<uint32_t>(image.size()), &o), EFI_INVALID_PARAMETER);
  EXPECT_EQ(o.width, 0xDEAD0002u);
}

// An image that ends exactly at 4 GiB is still an image (flash sits at the top).
TEST_F(BmpTest, ImageEndingAtTheTopOfTheAddressSpace) {
  std::mt19937 rng(9);
  const std::vector<uint8_t> image = MakeBmp(24, 2, 2, 0, rng);  // 70 bytes
  const uint32_t at = static_cast<uint32_t>(0x100000000ull - image.size());
  m_.AddRam(at, static_cast<uint32_t>(image.size()));
  m_.Poke(at, image.data(), static_cast<uint32_t>(image.size()));
  m_.AddRam(kBuffer, 16);
  Outputs o;
  o.buffer = PhysAddr(kBuffer);
  o.buffer_size = 16;
  EXPECT_EQ(ConvertBmpToPixels(m_, PhysAddr(at), static_cast<uint32_t>(image.size()), &o.buffer,
                               &o.buffer_size, &o.height, &o.width),
            EFI_SUCCESS);
  ExpectSameAsStb(image, Buffer(kBuffer, 16), 2, 2, 0);
}

}  // namespace
}  // namespace pei
