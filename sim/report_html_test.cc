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
#include "sim/report_graphics.h"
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

// The reference run, which converts the boot logo of its firmware volume.
struct LogoRun {
  LogoRun() {
    scenario = ParseScenario(std::string(ReferenceScenarioText()), kReferenceScenarioName);
    outcome = RunScenario(scenario, platform);
  }
  // The BMP as the scenario gives it: the data of the boot logo file's section.
  std::vector<uint8_t> Bmp() const {
    const pei::Guid logo = {
        0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
    for (const Scenario::FirmwareFile& f : scenario.firmware_files) {
      if (f.guid == logo) return f.sections.at(0).data;
    }
    ADD_FAILURE() << "the reference scenario has no boot logo";
    return {};
  }

  Scenario scenario;
  Platform platform;
  RunOutcome outcome;
};

// Base64 read back, for the test (RFC 4648 alphabet, padding ignored).
std::vector<uint8_t> FromBase64(const std::string& text) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0, count = 0;
  for (char c : text) {
    const size_t v = digits.find(c);
    if (v == std::string::npos) continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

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

// The data URL the page shows decodes to the image of the BMP the scenario gives, as
// stb_image reads both.
TEST(HtmlPageLogo, IsThePixelBufferOfTheRunAsAPngOfTheImage) {
  const LogoRun run;
  const Json data = Json::parse(RunPageData({run.scenario, run.platform, run.outcome}, "{}", ""));
  const Json& shown = data["logo"];
  ASSERT_TRUE(shown.is_object()) << data.dump();
  EXPECT_EQ(shown["width"], 64);
  EXPECT_EQ(shown["height"], 32);
  const std::optional<GraphicsFields> fields = FinalGraphicsFields(run.platform);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(shown["address"], HexText(fields->pixels));
  const std::string url = shown["png"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  const StbImage bmp = Decode(run.Bmp());
  const StbImage png = Decode(FromBase64(url.substr(prefix.size())));
  ASSERT_EQ(bmp.width, 64);
  ASSERT_EQ(bmp.height, 32);
  EXPECT_EQ(png.width, 64);
  EXPECT_EQ(png.height, 32);
  EXPECT_EQ(png.rgb, bmp.rgb);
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
  EXPECT_TRUE(data["logo"].is_object());  // the reference run converts its logo
  EXPECT_EQ(data["update_mode"], 2);
  EXPECT_EQ(data["sweep"], Json::parse(R"({"runs": []})"));
}

}  // namespace
}  // namespace sim
