// The self-contained HTML page of `--html`: the page's markup, style sheet and script
// (kept in tools/html/ and compiled in) with the data it renders embedded as JSON, so
// that the one file opens anywhere without network access or other files.
//
// The data is one JSON object whose `page` says what it holds:
//   {"page": "run", "report": REPORT, "logo": LOGO or null, "update_mode": N or null,
//    "sweep": SWEEP or null}
//   {"page": "sweep", "sweep": SWEEP, "names": {GUID: block name}}
//   {"page": "diff", "a": {"name", "report"}, "b": {...}, "differences": [DIFFERENCE]}
// REPORT is the run's JSON report (docs/report.md), LOGO the converted boot logo
// ({"address", "width", "height", "png": data URL}), N the scenario's Setup byte 0x0A
// (PolicyUpdateMode), SWEEP the contents of a sweep file given with --sweep. The script reads the
// object and draws the views from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/report.h"
#include "sim/report_diff.h"
#include "sim/sweep.h"

namespace sim {

struct HtmlPageSources {
  std::string_view html;  // holds the markers below, each once
  std::string_view css;
  std::string_view js;
};
// The sources as compiled in (generated from tools/html/).
HtmlPageSources PageSources();

// Where the markup takes the style sheet, the script and the data.
inline constexpr std::string_view kPageCssMarker = "/*@peisim-css@*/";
inline constexpr std::string_view kPageJsMarker = "/*@peisim-js@*/";
inline constexpr std::string_view kPageDataMarker = "@peisim-data@";

// The page with `data_json` (a JSON text) embedded in a script element. Every '<' of the
// data is written as \u003C, which keeps "</script>" and "<!--" in any string from
// ending or bending the element and reads back as the same JSON.
void WriteHtmlPage(std::string_view data_json, std::string& out);
std::string HtmlPageText(std::string_view data_json);

// A sweep file's text for the page: read as `peisim explain --sweep` reads it (a file
// that is not a sweep throws the SweepFileError of sim/sweep_file.h, naming `path` and
// the key) and written again from what was read, so that its lineage maps are the
// ones its runs give.
std::string SweepFileForPage(std::string_view text, const std::string& path);

// The data of a diff's page: both reports and every difference, each {"section",
// "item", "a", "b" (the values as the diff's table shows them), "detail" (as the diff's
// JSON gives it)}.
std::string DiffPageData(const Json& a, const Json& b,
                         const std::vector<ReportDifference>& differences,
                         const std::string& name_a, const std::string& name_b);

// The data of a sweep's page: {"page": "sweep", "sweep": SWEEP, "names": {GUID: name}}
// with the sweep file as WriteSweepFile writes it and the name of each of its blocks.
std::string SweepPageData(const SweepResult& sweep, std::string_view sweep_file);

// Standard base64 (RFC 4648, with padding) of `bytes`: the logo's data URL.
std::string Base64(const std::vector<uint8_t>& bytes);

// The data of a run's page: the report as written (`report_json`), the converted logo
// when there is one, and `sweep_json` (a sweep file's text, already checked) or null.
std::string RunPageData(const ReportContext& context, std::string_view report_json,
                        std::string_view sweep_json);

}  // namespace sim
