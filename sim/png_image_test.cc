// The converted logo as a PNG image: decoded again with stb_image, its pixels are the
// BMP's, as stb_image reads the BMP itself.
#include "sim/png_image.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/report_graphics.h"
#include "testing/bmp_images.h"

namespace sim {
namespace {

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Asks stb_image for three channels whatever the file stores, so pictures from different formats
// compare byte for byte. The pixels are copied into the vector and stb's own buffer is freed; on a
// decoding failure `rgb` stays empty.
Decoded DecodeRgb(const std::vector<uint8_t>& bytes) {
  Decoded d;
  int channels = 0;
  stbi_uc* rgb = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &d.width,
                                       &d.height, &channels, 3);
  EXPECT_NE(rgb, nullptr) << stbi_failure_reason();
  // EXPECT_NE records the failure but carries on, so the null pointer must be stopped here, before
  // the copy.
  if (rgb == nullptr) return d;
  d.rgb.assign(rgb, rgb + size_t(d.width) * d.height * 3);
  stbi_image_free(rgb);
  return d;
}

TEST(LogoPng, HoldsThePixelsOfTheImageTheModuleConverted) {
  const std::vector<uint8_t> bmp = pei::testing::ReferenceLogoBmp();
  const Scenario sc = ParseScenario(
      "variables:\n  Setup: {bytes: {0x0A: 1}}\n  SaSetup: {bytes: {0x42: 1}}\n"
      "firmware_files:\n  - {guid: \"{7BB28B99-61BB-11D5-9A5D-0090273FC14D}\", sections: "
      "[{type: 0x19, data: \"" +
          HexBytes(bmp) +
          "\"}]}\n"
          "events: [dispatch, policy-service]\n",
      "logo.yaml");
  Platform p;
  RunScenario(sc, p);
  const std::optional<LogoPixels> logo = ConvertedLogo(p);
  ASSERT_TRUE(logo.has_value());
  const std::vector<uint8_t> png = EncodePng(logo->width, logo->height, logo->bgrx);
  ASSERT_FALSE(png.empty());
  const Decoded from_png = DecodeRgb(png);
  // The BMP fed to the scenario is decoded directly, giving a reference that passed through
  // neither the module's conversion nor EncodePng.
  const Decoded from_bmp = DecodeRgb(bmp);
  EXPECT_EQ(from_png.width, int(pei::testing::kReferenceLogoWidth));
  EXPECT_EQ(from_png.height, int(pei::testing::kReferenceLogoHeight));
  EXPECT_EQ(from_bmp.width, from_png.width);
  EXPECT_EQ(from_bmp.height, from_png.height);
  EXPECT_TRUE(from_png.rgb == from_bmp.rgb) << "the pictures differ";
  // The red square is in the top left corner, as a viewer shows the picture.
  ASSERT_GE(from_png.rgb.size(), 3u);
  // The first decoded pixel is the top left one, so these bytes are its red and green.
  EXPECT_EQ(from_png.rgb[0], 0xE0);
  EXPECT_EQ(from_png.rgb[1], 0x20);
}

TEST(LogoPng, RefusesABufferOfAnotherSize) {
  // A 2 x 2 picture needs 2 * 2 * 4 = 16 bytes, so 15 is one short.
  EXPECT_TRUE(EncodePng(2, 2, std::vector<uint8_t>(15)).empty());
  EXPECT_TRUE(EncodePng(0, 2, {}).empty());
  // The pixel count is computed in 64 bits: 0x80000000 * 4 is 0x200000000, which the 4-byte buffer
  // does not match.
  EXPECT_TRUE(EncodePng(0x80000000, 1, std::vector<uint8_t>(4)).empty());
  EXPECT_FALSE(EncodePng(1, 1, std::vector<uint8_t>(4)).empty());
}

}  // namespace
}  // namespace sim
