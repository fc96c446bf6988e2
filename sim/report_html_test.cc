// The page of `--html`: the data embedded so that it reads back unchanged whatever its
// strings hold, sources that load nothing from outside, and the boot logo as the module
// converted it.
#include "sim/report_html.h"

#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/platform.h"
#include "sim/report_logo.h"
#include "sim/scenario.h"

namespace sim {
namespace {

constexpr std::string_view kDataStart = "<script type=\"application/json\" id=\"peisim-data\">";

// The text of the page's data element.
std::string EmbeddedData(const std::string& page) {
  const size_t start = page.find(kDataStart);
  if (start == std::string::npos) return "";
  const size_t from = start + kDataStart.size();
  return page.substr(from, page.find("</script>", from) - from);
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(PEISIM_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HtmlPage, DataReadsBackUnchangedWhateverItsStringsHold) {
  const Json data = {{"page", "run"},
                     {"texts",
                      {"</script><script>alert(1)</script>", "<!-- <script>", "</SCRIPT >", "a < b",
                       "\xE2\x80\xA8 line separator", "\\u003C already escaped"}}};
  const std::string page = HtmlPageText(data.dump());
  // The page's own two script elements end, and nothing else does.
  EXPECT_EQ(Count(page, "</script>"), 2u);
  EXPECT_EQ(Count(page, "<!--"), 0u);
  const std::string embedded = EmbeddedData(page);
  EXPECT_EQ(embedded.find('<'), std::string::npos);
  EXPECT_EQ(Json::parse(embedded), data);
}

TEST(HtmlPage, SourcesAreWhatWasCompiledInAndLoadNothingFromOutside) {
  const HtmlPageSources sources = PageSources();
  EXPECT_EQ(sources.html, ReadSourceFile("tools/html/report.html"));
  EXPECT_EQ(sources.css, ReadSourceFile("tools/html/report.css"));
  EXPECT_EQ(sources.js, ReadSourceFile("tools/html/report.js"));
  EXPECT_EQ(std::string(sources.js).find("</script"), std::string::npos);
  EXPECT_EQ(std::string(sources.css).find("</style"), std::string::npos);
  // The only URL is the SVG namespace name, which is never fetched; the page's
  // content-security policy allows inline style, inline script and data: images only.
  const std::string page = HtmlPageText("{}");
  EXPECT_EQ(Count(page, "://"), 1u);
  EXPECT_EQ(Count(page, "http://www.w3.org/2000/svg"), 1u);
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
}

// The scenario of the browser tests that converts a 32 x 20 logo.
struct LogoRun {
  LogoRun() {
    const std::string path = std::string(PEISIM_SOURCE_DIR) + "/testing/browser/logo.yaml";
    scenario = ParseScenario(ReadSourceFile("testing/browser/logo.yaml"), path);
    outcome = RunScenario(scenario, platform);
  }
  // The BMP as the scenario gives it: the data of the boot logo file's section.
  std::vector<uint8_t> Bmp() const { return scenario.firmware_files.at(0).sections.at(0).data; }

  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

struct StbImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
StbImage Decode(const std::vector<uint8_t>& file) {
  StbImage image;
  int channels = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &image.width, &image.height,
                            &channels, 3),
      stbi_image_free);
  if (pixels) {
    image.rgb.assign(pixels.get(), pixels.get() + 3 * image.width * image.height);
  }
  return image;
}

TEST(HtmlPageLogo, IsThePixelBufferOfTheRunAsThePngOfTheImage) {
  const LogoRun run;
  const std::optional<LogoImage> logo = ConvertedLogo(run.platform);
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->width, 32u);
  EXPECT_EQ(logo->height, 20u);
  // stb_image reads the BMP the scenario gives and the PNG the page shows alike.
  const StbImage bmp = Decode(run.Bmp());
  const StbImage png = Decode(LogoPng(*logo));
  ASSERT_EQ(bmp.width, 32);
  ASSERT_EQ(bmp.height, 20);
  EXPECT_EQ(png.width, 32);
  EXPECT_EQ(png.height, 20);
  EXPECT_EQ(png.rgb, bmp.rgb);

  const Json data = Json::parse(RunPageData({run.scenario, run.platform, run.outcome}, "{}", ""));
  const Json& shown = data["logo"];
  EXPECT_EQ(shown["address"], HexText(logo->address));
  EXPECT_EQ(shown["width"], 32);
  EXPECT_EQ(shown["height"], 20);
  EXPECT_EQ(shown["png"], LogoPngDataUrl(*logo));
  EXPECT_EQ(data["update_mode"], 2);
  EXPECT_TRUE(data["sweep"].is_null());
}

// A graphics block given by the scenario, untouched by a run without events: the logo is
// read only when the block's fields describe a buffer that holds the whole image.
TEST(HtmlPageLogo, ReadOnlyWhenTheBlockDescribesAWholeBuffer) {
  struct Case {
    const char* name;
    uint32_t address, size, height, width;
    bool shown;
  };
  const Case cases[] = {
      {"whole", 0x7E000000, 16, 2, 2, true},
      {"larger buffer", 0x7E000000, 64, 2, 2, true},
      {"no buffer", 0, 16, 2, 2, false},
      {"no width", 0x7E000000, 16, 2, 0, false},
      {"no height", 0x7E000000, 16, 0, 2, false},
      {"buffer too small", 0x7E000000, 15, 2, 2, false},
      {"beyond 4 GiB", 0xFFFFFFF8, 16, 2, 2, false},
      {"larger than read back", 0x7E000000, 0xFFFFFFFF, 0x4000, 0x4000, false},
      {"wrapping product", 0x7E000000, 0xFFFFFFFF, 0x10000, 0x10000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(0x48, 0);
    auto put = [&](uint32_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0x34, c.address);
    put(0x38, c.size);
    put(0x40, c.height);
    put(0x44, c.width);
    const std::string text =
        "policies:\n  SiliconPolicy: [{guid: \"{04249AC0-0088-439F-A74E-A7042A062F5D}\", "
        "size: 0x48, data: \"" +
        HexBytes(block) + "\"}]\nevents: []\n";
    const Scenario sc = ParseScenario(text, "t.yaml");
    Platform p;
    const RunOutcome outcome = RunScenario(sc, p);
    const std::optional<LogoImage> logo = ConvertedLogo(p);
    EXPECT_EQ(logo.has_value(), c.shown);
    if (logo) {
      EXPECT_EQ(logo->rgb.size(), 12u);
    }
  }
}

TEST(HtmlPageLogo, Base64OfTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xFF\xFE", "//4="}};
  for (const auto& [in, out] : vectors) {
    const std::string text(in);
    EXPECT_EQ(Base64(std::vector<uint8_t>(text.begin(), text.end())), out) << in;
  }
}

TEST(HtmlPageData, RunHoldsTheReportAsWrittenAndTheSweepAsGiven) {
  const Scenario sc = ParseScenario(std::string(ReferenceScenarioText()), "ref.yaml");
  Platform p;
  const RunOutcome outcome = RunScenario(sc, p);
  const ReportContext context{sc, p, outcome};
  const std::string report = ReportText(context);
  const Json data = Json::parse(RunPageData(context, report, R"({"runs": []})"));
  EXPECT_EQ(data["page"], "run");
  EXPECT_EQ(data["report"], Json::parse(report));
  EXPECT_TRUE(data["logo"].is_null());  // the reference run converts no logo
  EXPECT_EQ(data["update_mode"], 2);
  EXPECT_EQ(data["sweep"], Json::parse(R"({"runs": []})"));
}

}  // namespace
}  // namespace sim
