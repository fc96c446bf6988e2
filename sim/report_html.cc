#include "sim/report_html.h"

#include <optional>
#include <stdexcept>

#include "sim/report_logo.h"

namespace sim {

namespace {

// Appends `text` with every '<' as the JSON escape \u003C. '<' is never part of JSON's
// own syntax, so it only occurs inside strings, where the escape means the same.
void AppendEscapedJson(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', from)) {
    out.append(text, from, at - from);
    out += "\\u003C";
    from = at + 1;
  }
  out.append(text, from, std::string_view::npos);
}

// The markup split at its three markers.
struct SplitMarkup {
  std::string_view head, middle, tail, end;  // before css, css..data, data..js, after js
};
SplitMarkup Split(std::string_view html) {
  const size_t css = html.find(kPageCssMarker);
  const size_t data = html.find(kPageDataMarker);
  const size_t js = html.find(kPageJsMarker);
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

bool IsHexText(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& t = v.get_ref<const std::string&>();
  if (t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
  return t.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

void Require(bool ok, const std::string& path, const std::string& where, const char* what) {
  if (!ok) throw SweepFileError(path + ": " + where + " " + what);
}

}  // namespace

std::string CheckedSweepFile(std::string_view text, const std::string& path) {
  const Json sweep = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  Require(!sweep.is_discarded(), path, "the sweep file", "is not JSON");
  Require(sweep.is_object(), path, "the sweep file", "must be a JSON object");
  Require(sweep.contains("runs") && sweep["runs"].is_array(), path, "`runs`", "must be an array");
  const Json& runs = sweep["runs"];
  for (size_t i = 0; i < runs.size(); ++i) {
    const Json& run = runs[i];
    const std::string where = "runs[" + std::to_string(i) + "]";
    Require(run.is_object(), path, where, "must be an object");
    Require(run.contains("variable") && run["variable"].is_string(), path, where + ".variable",
            "must be text");
    for (const char* key : {"offset", "value"}) {
      Require(run.contains(key) && IsHexText(run[key]), path, where + "." + key,
              "must be a hex number (\"0x4B\")");
    }
    Require(run.contains("changes") && run["changes"].is_array(), path, where + ".changes",
            "must be an array");
    const Json& changes = run["changes"];
    for (size_t j = 0; j < changes.size(); ++j) {
      const Json& c = changes[j];
      const std::string at = where + ".changes[" + std::to_string(j) + "]";
      Require(c.is_object(), path, at, "must be an object");
      for (const char* key : {"table", "block", "before", "after"}) {
        Require(c.contains(key) && c[key].is_string(), path, at + "." + key, "must be text");
      }
      Require(c.contains("offset") && IsHexText(c["offset"]), path, at + ".offset",
              "must be a hex number (\"0x1C\")");
      Require(c.contains("size") && c["size"].is_number_unsigned(), path, at + ".size",
              "must be a number of bytes");
    }
  }
  return sweep.dump();
}

void WriteHtmlPage(std::string_view data_json, std::string& out) {
  const HtmlPageSources sources = PageSources();
  const SplitMarkup markup = Split(sources.html);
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
  if (const std::optional<LogoImage> logo = ConvertedLogo(context.platform)) {
    JsonWriter w(out);
    w.BeginObject();
    w.Key("address").Hex(logo->address);
    w.Key("width").Uint(logo->width);
    w.Key("height").Uint(logo->height);
    w.Key("png").String(LogoPngDataUrl(*logo));
    w.EndObject();
  } else {
    out += "null";
  }
  // PolicyUpdateMode, the Setup byte at 0x0A, as the scenario stores it.
  out += ", \"update_mode\": ";
  std::optional<uint32_t> mode;
  for (const Scenario::Variable& v : context.scenario.variables) {
    if (v.name == "Setup" && v.data.size() > 0x0A) mode = v.data[0x0A];
  }
  out += mode ? std::to_string(*mode) : "null";
  out += ", \"sweep\": ";
  out += sweep_json.empty() ? std::string_view("null") : sweep_json;
  out += "}\n";
  return out;
}

}  // namespace sim
