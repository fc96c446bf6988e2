// The report diff on arbitrary text: read as a report, compared both ways with a small
// well-formed report and with itself, then tabled and written as JSON. A crash, a hang
// or an exception other than ReportFormatError is a fault; a report always equals
// itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/report_diff.h"

namespace {

const char kBase[] = R"({"scenario": "base",
  "policies": {"SiliconPolicy": [{"guid": "{04249AC0-0088-439F-A74E-A7042A062F5D}",
                                  "data": "00002000000000000000000000000000000000000000000000000000"}],
               "PreMemoryPolicy": null},
  "pcd": [{"token": "0x2D", "value": "0x0"}], "pcd_ex": [],
  "hobs": [{"type": "0x4", "guid": null, "data": "01"}],
  "ppis_installed": [], "gpio": null,
  "mtrr": {"map": [{"base": "0x0", "end": "0x1000000000", "type": "UC"}]},
  "trace": [], "results": [{"event": "dispatch", "handlers": []}], "cmos": {}})";

void Compare(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  try {
    const auto differences = sim::DiffReports(a, b);
    (void)sim::DiffTable(differences);
    (void)sim::DiffJson(differences, "a", "b").dump();
  } catch (const sim::ReportFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const nlohmann::ordered_json base = *sim::ParseIfReport(kBase);
  std::optional<nlohmann::ordered_json> report;
  try {
    report = sim::ParseIfReport(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const sim::ReportFormatError&) {
    return 0;
  }
  if (!report) return 0;
  Compare(*report, base);
  Compare(base, *report);
  try {
    if (!sim::DiffReports(*report, *report).empty()) __builtin_trap();
  } catch (const sim::ReportFormatError&) {
  }
  return 0;
}
