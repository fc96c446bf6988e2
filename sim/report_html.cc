/*
 * Builds the HTML pages: a data function makes one JSON text for a run, a sweep or a comparison,
 * and WriteHtmlPage sets it into the compiled-in markup together with the style and script. The
 * data functions return plain JSON, and escaping for HTML happens once, in WriteHtmlPage. The run
 * and sweep functions paste in reports and sweeps that already exist as text without parsing them,
 * so the caller must hand over valid JSON. A run's page also carries the converted logo as a PNG
 * in a data URL.
 */
#include "sim/report_html.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "sim/block_names.h"
#include "sim/lineage.h"
#include "sim/png_image.h"
#include "sim/report_graphics.h"
#include "sim/sweep_file.h"

namespace sim {

namespace {

// Appends `text` with every '<' as the JSON escape \u003C. '<' is never part of JSON's
// own syntax, so it only occurs inside strings, where the escape means the same.
void AppendEscapedJson(std::string& out, std::string_view text) {
  size_t from = 0;
  // Copies the stretch before each match, writes the escape, then goes on one character later.
  // Text without a match is appended whole by the last call.
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', from)) {
    out.append(text, from, at - from);
    out += "\\u003C";
    from = at + 1;
  }
  out.append(text, from, std::string_view::npos);
}

// The markup split at its three markers.
struct SplitMarkup {
  // Views into the page text, which must outlive them; the markers themselves are in none of the
  // parts.
  std::string_view head, middle, tail, end;  // before css, css..data, data..js, after js
};
SplitMarkup Split(std::string_view html) {
  const size_t css = html.find(kPageCssMarker);
  const size_t data = html.find(kPageDataMarker);
  const size_t js = html.find(kPageJsMarker);
  // All three markers must be there and in this order, or the lengths computed below would wrap
  // around.
  if (css == std::string_view::npos || data == std::string_view::npos ||
      js == std::string_view::npos || !(css < data && data < js)) {
    throw std::logic_error("the compiled-in page lacks its style, data or script marker");
  }
  SplitMarkup s;
  s.head = html.substr(0, css);
  const size_t after_css = css + kPageCssMarker.size();
  s.middle = html.substr(after_css, data - after_css);
  const size_t after_data = data + kPageDataMarker.size();
  s.tail = html.substr(after_data, js - after_data);
  s.end = html.substr(js + kPageJsMarker.size());
  return s;
}

}  // namespace

std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four digits, with a partial group rounded up: 4 bytes take 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (n > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kDigits[group >> 18 & 63];
    out += kDigits[group >> 12 & 63];
    // A digit with no input byte behind it becomes padding: the single byte 0x4D gives group
    // 0x4D0000, digits 19 and 16, and so TQ==.
    out += n > 1 ? kDigits[group >> 6 & 63] : '=';
    out += n > 2 ? kDigits[group & 63] : '=';
  }
  return out;
}

std::string SweepFileForPage(std::string_view text, const std::string& path) {
  // The text is parsed and written out again, so the page gets the writer's form with freshly
  // built lineage instead of the file's own bytes.
  const SweepResult sweep = ReadSweepFile(text, path);
  std::string out;
  WriteSweepFile(sweep, BuildLineage(sweep), out);
  return out;
}

std::string DiffPageData(const Json& a, const Json& b,
                         const std::vector<ReportDifference>& differences,
                         const std::string& name_a, const std::string& name_b) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("page").String("diff");
  w.Key("a").BeginObject().Key("name").String(name_a).Key("report").Value(a).EndObject();
  w.Key("b").BeginObject().Key("name").String(name_b).Key("report").Value(b).EndObject();
  w.Key("differences").BeginArray();
  for (const ReportDifference& d : differences) {
    w.BeginObject();
    w.Key("section").String(d.section);
    w.Key("item").String(d.item);
    w.Key("a").String(d.shown_a);
    w.Key("b").String(d.shown_b);
    w.Key("detail").Value(d.detail);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out += "\n";
  return out;
}

std::string SweepPageData(const SweepResult& sweep, std::string_view sweep_file) {
  while (!sweep_file.empty() && sweep_file.back() == '\n') sweep_file.remove_suffix(1);
  std::string out = "{\"page\": \"sweep\", \"sweep\": ";
  out += sweep_file;
  out += ", \"names\": ";
  // The writer continues the text already in out, adding the names object inside the outer one,
  // whose braces are written by hand.
  JsonWriter w(out);
  w.BeginObject();
  for (const SweptBlock& b : sweep.blocks) w.Key(GuidText(b.guid)).String(BlockName(b.guid));
  w.EndObject();
  out += "}\n";
  return out;
}

void WriteHtmlPage(std::string_view data_json, std::string& out) {
  const HtmlPageSources sources = PageSources();
  const SplitMarkup markup = Split(sources.html);
  // Each escaped character adds 5 bytes, so the extra sixteenth covers one in 80 bytes of data;
  // more merely makes the string grow.
  out.reserve(out.size() + sources.html.size() + sources.css.size() + sources.js.size() +
              data_json.size() + data_json.size() / 16);
  out += markup.head;
  out += sources.css;
  out += markup.middle;
  AppendEscapedJson(out, data_json);
  out += markup.tail;
  out += sources.js;
  out += markup.end;
}

std::string HtmlPageText(std::string_view data_json) {
  std::string out;
  WriteHtmlPage(data_json, out);
  return out;
}

std::string RunPageData(const ReportContext& context, std::string_view report_json,
                        std::string_view sweep_json) {
  while (!report_json.empty() && (report_json.back() == '\n' || report_json.back() == ' ')) {
    report_json.remove_suffix(1);
  }
  std::string out = "{\"page\": \"run\", \"report\": ";
  out += report_json;
  out += ", \"logo\": ";
  const std::optional<LogoPixels> logo = ConvertedLogo(context.platform);
  const std::optional<GraphicsFields> fields = FinalGraphicsFields(context.platform);
  const std::vector<uint8_t> png =
      logo ? EncodePng(logo->width, logo->height, logo->bgrx) : std::vector<uint8_t>();
  // If the logo is missing or the encoder returns nothing, the page gets null.
  if (logo && fields && !png.empty()) {
    JsonWriter w(out);
    w.BeginObject();
    w.Key("address").Hex(fields->pixels);
    w.Key("width").Uint(logo->width);
    w.Key("height").Uint(logo->height);
    w.Key("png").String("data:image/png;base64," + Base64(png));
    w.EndObject();
  } else {
    out += "null";
  }
  // PolicyUpdateMode, the Setup byte at 0x0A, as the scenario stores it.
  out += ", \"update_mode\": ";
  std::optional<uint32_t> mode;
  for (const Scenario::Variable& v : context.scenario.variables) {
    // The last Setup long enough to hold the byte wins; if none has at least 11 bytes, the page
    // gets null.
    if (v.name == "Setup" && v.data.size() > 0x0A) mode = v.data[0x0A];
  }
  out += mode ? std::to_string(*mode) : "null";
  while (!sweep_json.empty() && sweep_json.back() == '\n') sweep_json.remove_suffix(1);
  out += ", \"sweep\": ";
  // An empty sweep, or one of newlines alone, becomes null so that the object stays valid JSON.
  out += sweep_json.empty() ? std::string_view("null") : sweep_json;
  out += "}\n";
  return out;
}

}  // namespace sim
