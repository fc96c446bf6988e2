// The semantic diff of two reports: runs that differ in one setup byte differ in exactly
// the fields the documentation ties to that byte; each section compares in its own
// terms; what is not a report is refused with its path.
#include "sim/report_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/configure.h"
#include "sim/report.h"

namespace sim {
namespace {

Json ReportOfScenario(const Scenario& scenario) {
  Platform platform;
  const RunOutcome outcome = RunScenario(scenario, platform);
  return BuildReport({scenario, platform, outcome});
}

Scenario::Variable& VariableOf(Scenario& s, const std::string& name) {
  for (Scenario::Variable& v : s.variables) {
    if (v.name == name) return v;
  }
  ADD_FAILURE() << "no variable " << name;
  static Scenario::Variable none;
  return none;
}

// One setup byte of the reference scenario changed, and the fields it drives according
// to the documentation's field tables.
struct OneByteCase {
  const char* name;
  const char* variable;
  uint32_t offset;
  uint8_t value;
  Json expected;  // the differences' details
};

class OneSetupByte : public testing::TestWithParam<OneByteCase> {};

TEST_P(OneSetupByte, NamesExactlyTheFieldsItDrives) {
  const Scenario base = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  Scenario changed = base;
  changed.file = "changed.yaml";
  VariableOf(changed, GetParam().variable).data.at(GetParam().offset) = GetParam().value;
  Json details = Json::array();
  for (const ReportDifference& d : DiffReports(ReportOfScenario(base), ReportOfScenario(changed))) {
    details.push_back(d.detail);
  }
  EXPECT_EQ(details, GetParam().expected) << details.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Diff, OneSetupByte,
                         testing::Values(
                             // PchSetup 0x46E: bit 0 of the word at 0x1C of block 42C4D7F3.
                             OneByteCase{"PchSetup46E", "PchSetup", 0x46E, 0, Json::parse(R"([
          {"section": "policies", "table": "SiliconPolicy",
           "block": "{42C4D7F3-981D-4475-A2AE-ADCDD5CE871E}", "name": "42C4D7F3",
           "offset": "0x1C", "size": 1, "a": "01", "b": "00"}])")},
                             // SaSetup 0x49: the byte at 0x24 of the graphics block.
                             OneByteCase{"SaSetup49", "SaSetup", 0x49, 5, Json::parse(R"([
          {"section": "policies", "table": "SiliconPolicy",
           "block": "{04249AC0-0088-439F-A74E-A7042A062F5D}", "name": "graphics",
           "offset": "0x24", "size": 1, "a": "00", "b": "05"}])")}),
                         [](const testing::TestParamInfo<OneByteCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Diff, ARunEqualsItselfAndItsReportFile) {
  const Scenario s = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  const Json report = ReportOfScenario(s);
  Json other = report;
  other["peisim"] = Json{{"version", "9.9.9"}, {"commit", "0123456789ab"}};
  other["scenario"] = "elsewhere.yaml";
  other["log"] = Json::array();
  EXPECT_TRUE(DiffReports(report, other).empty());
  const std::optional<Json> parsed = ParseIfReport(report.dump(2));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(DiffReports(report, *parsed).empty());
}

// A small report with one entry in each compared section; each case changes B.
Json SmallReport() {
  return Json::parse(R"({
    "peisim": {"version": "0.1.0", "commit": "abc"},
    "scenario": "a.yaml",
    "policies": {
      "SiliconPolicy": [{"name": "11111111", "guid": "{11111111-2222-3333-4444-555555555555}",
                         "size": 32, "address": "0x7D000000",
                         "data": "0000200000000000111111112222333344445555555555550000000000000000"}],
      "PreMemoryPolicy": null},
    "pcd": [{"token": "0x2D", "value": "0x0", "given": false, "set": true}],
    "pcd_ex": [],
    "hobs": [{"type": "0x4", "address": "0x7F000038",
              "guid": "{5603F872-EFAC-40AE-B97E-13B2F8078021}", "data": "0500080801000000"}],
    "ppis_installed": [{"guid": "{72447ADB-1A87-4C38-B7C6-F9E1E6DB7D6F}", "interface": "0x0",
                        "descriptor": "0x7E000000"}],
    "allocations": [{"kind": "pool", "address": "0x7E000000", "size": 12, "data": "00"}],
    "cmos": {"0x10": "0x5"},
    "gpio": {"series": "A", "pads": [
      {"pad": "0x8000005", "group": 0, "number": 5, "mode": 0, "direction": "output",
       "output": 1, "inverted": false, "reset": 2, "trigger": 0, "rx_raw_override": false,
       "termination": 0, "routes": [], "ownership": "host", "host_sw_own": "gpio-driver",
       "config_lock": true, "tx_lock": true, "config": ["0x80000201", "0x0", "0x0", "0x0"]}]},
    "mtrr": {"default_type": "0xC00", "fixed": [], "variable": [],
             "map": [{"base": "0x0", "end": "0x100000", "type": "WB"},
                     {"base": "0x100000", "end": "0x1000000000", "type": "UC"}]},
    "trace": [{"header": "0x1", "guid": "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}", "text": "one"},
              {"header": "0x1", "guid": "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}", "text": "two"}],
    "results": [{"event": "dispatch",
                 "handlers": [{"handler": "ModuleEntryPoint", "status": "0x0"}]}],
    "log": [{"type": "boot"}]
  })");
}

struct SectionCase {
  const char* name;
  const char* change;    // a JSON merge patch applied to B
  std::string expected;  // the table's rows, without the two header lines
};

class SectionDiff : public testing::TestWithParam<SectionCase> {};

TEST_P(SectionDiff, ComparesInTheSectionsTerms) {
  const Json a = SmallReport();
  Json b = a;
  b.merge_patch(Json::parse(GetParam().change));
  std::string table = DiffTable(DiffReports(a, b));
  table.erase(0, table.find('\n') + 1);  // "N differences"
  table.erase(0, table.find('\n') + 1);  // column names
  EXPECT_EQ(table, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Diff, SectionDiff,
    testing::Values(
        SectionCase{
            "BlockWord",
            R"({"policies": {"SiliconPolicy": [{"guid": "{11111111-2222-3333-4444-555555555555}",
                        "data": "0000200000000000111111112222333344445555555555550000000034120000"}]}})",
            "policies  SiliconPolicy 11111111 0x001C 16-bit  0x0000  0x1234\n"},
        SectionCase{"BlockOnlyInB", R"({"policies": {"SiliconPolicy": [], "PreMemoryPolicy": []}})",
                    "policies  SiliconPolicy 11111111 (block)  32 bytes       (absent)\n"
                    "policies  PreMemoryPolicy                 not installed  0 blocks\n"},
        SectionCase{
            "PcdValueAndAbsence",
            R"({"pcd": [{"token": "0x2D", "value": "0x5"}, {"token": "0x4B", "value": true}]})",
            "pcd      PCD 0x2D  0x0       0x5\n"
            "pcd      PCD 0x4B  (absent)  true\n"},
        SectionCase{"HobDataNotAddress",
                    R"({"hobs": [{"type": "0x4", "address": "0x7F000040",
                        "guid": "{5603F872-EFAC-40AE-B97E-13B2F8078021}", "data": "0500080802000000"}]})",
                    "hobs     HOB 0x4 {5603F872-EFAC-40AE-B97E-13B2F8078021} data 0x0004 8-bit  "
                    "0x01  0x02\n"},
        SectionCase{"PpiInterface",
                    R"({"ppis_installed": [{"guid": "{72447ADB-1A87-4C38-B7C6-F9E1E6DB7D6F}",
                        "interface": "0x10", "descriptor": "0x7E000010"}]})",
                    "ppis_installed  PPI {72447ADB-1A87-4C38-B7C6-F9E1E6DB7D6F}  interface 0x0  "
                    "interface 0x10\n"},
        // A pad that is at reset on one side is compared with the reset state.
        SectionCase{"PadBackAtReset", R"({"gpio": {"pads": []}})",
                    "gpio     pad 0x8000005 direction    output       none\n"
                    "gpio     pad 0x8000005 output       1            0\n"
                    "gpio     pad 0x8000005 reset        2            0\n"
                    "gpio     pad 0x8000005 host_sw_own  gpio-driver  acpi\n"
                    "gpio     pad 0x8000005 config_lock  true         false\n"
                    "gpio     pad 0x8000005 tx_lock      true         false\n"},
        SectionCase{"MtrrRange",
                    R"({"mtrr": {"default_type": "0x0", "map": [
                        {"base": "0x0", "end": "0xA0000", "type": "WB"},
                        {"base": "0xA0000", "end": "0xC0000", "type": "UC"},
                        {"base": "0xC0000", "end": "0x1000000000", "type": "UC"}]}})",
                    "mtrr     MTRR [0xA0000, 0x100000)  WB  UC\n"},
        // A narrower address space on one side: the rest has no type there.
        SectionCase{"MtrrMapOfAnotherWidth",
                    R"({"mtrr": {"map": [{"base": "0x0", "end": "0x100000", "type": "WB"}]}})",
                    "mtrr     MTRR [0x100000, 0x1000000000)  UC  (beyond)\n"},
        SectionCase{"TraceMessageInserted",
                    R"({"trace": [
                        {"header": "0x1", "guid": "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}", "text": "one"},
                        {"header": "0x1", "guid": "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}", "text": "new"},
                        {"header": "0x1", "guid": "{314EE04C-1106-4DC6-ACBC-CF19C0DBC5CC}", "text": "two"}]})",
                    "trace    trace message 2 of B  (absent)  new\n"},
        SectionCase{"HandlerStatus",
                    R"({"results": [{"event": "dispatch",
                        "handlers": [{"handler": "ModuleEntryPoint", "status": "0x8000000E"}]}]})",
                    "results  dispatch ModuleEntryPoint  EFI_SUCCESS (0x0)  EFI_NOT_FOUND "
                    "(0x8000000E)\n"},
        SectionCase{
            "AllocationAddressIsLayout",
            R"({"allocations": [{"kind": "pool", "address": "0x7E000100", "size": 12, "data": "00"}]})",
            ""},
        SectionCase{"OtherSectionsValueByValue",
                    R"({"cmos": {"0x10": "0x6"}, "firmware_volume": {"base": "0xFF000000"}})",
                    "cmos             cmos.0x10        0x5       0x6\n"
                    "firmware_volume  firmware_volume  (absent)  present\n"},
        SectionCase{"StampNameAndLogIgnored",
                    R"({"peisim": {"commit": "def"}, "scenario": "b.yaml", "log": []})", ""}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

TEST(Diff, JsonHasTheDetailsAndTheVerdict) {
  const Json a = SmallReport();
  Json b = a;
  b["pcd"][0]["value"] = "0x5";
  const Json j = DiffJson(DiffReports(a, b), "a.json", "b.yaml");
  EXPECT_EQ(j, Json::parse(R"({"a": "a.json", "b": "b.yaml", "equal": false, "differences": [
      {"section": "pcd", "token": "0x2D", "a": "0x0", "b": "0x5"}]})"));
  EXPECT_EQ(DiffJson({}, "a", "b")["equal"], true);
  EXPECT_EQ(DiffTable({}), "no differences\n");
}

// Input that is not a report gets a message naming the side, the path and what was
// expected, and no crash.
struct BadCase {
  const char* name;
  const char* change;
  const char* message;
};

class BadReport : public testing::TestWithParam<BadCase> {};

TEST_P(BadReport, NamesThePath) {
  const Json a = SmallReport();
  Json b = a;
  b.merge_patch(Json::parse(GetParam().change));
  try {
    DiffReports(a, b, "a.json", "b.json");
    FAIL() << "accepted";
  } catch (const ReportFormatError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Diff, BadReport,
    testing::Values(
        BadCase{"PoliciesNotAnObject", R"({"policies": 3})",
                "b.json: policies: expected an object"},
        BadCase{
            "BlockDataOdd",
            R"({"policies": {"SiliconPolicy": [{"guid": "{11111111-2222-3333-4444-555555555555}", "data": "ABC"}]}})",
            "b.json: policies.SiliconPolicy[0].data: expected a hex byte string such as "
            "\"0102AB\""},
        BadCase{"BlockGuidMissing", R"({"policies": {"SiliconPolicy": [{"data": "00"}]}})",
                "b.json: policies.SiliconPolicy[0].guid: expected a member guid"},
        BadCase{"HobTypeNotHex", R"({"hobs": [{"type": 4, "guid": null, "data": ""}]})",
                "b.json: hobs[0].type: expected a string"},
        BadCase{"PcdTokenMalformed", R"({"pcd": [{"token": "0xZZ", "value": "0x0"}]})",
                "b.json: pcd[0].token: expected a hex number such as \"0x1F\""},
        BadCase{"MtrrGap",
                R"({"mtrr": {"map": [{"base": "0x0", "end": "0x10", "type": "WB"},
                                     {"base": "0x20", "end": "0x30", "type": "UC"}]}})",
                "b.json: mtrr.map[1]: expected ranges that follow one another from 0, each ending "
                "above its base"},
        BadCase{"ResultsHandlersNotAList",
                R"({"results": [{"event": "dispatch", "handlers": {}}]})",
                "b.json: results[0].handlers: expected an array"},
        BadCase{"PadWithoutId", R"({"gpio": {"pads": [{"group": 0}]}})",
                "b.json: gpio.pads[0].pad: expected a member pad"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(Diff, WhatIsAReport) {
  EXPECT_FALSE(ParseIfReport("pch: A\n").has_value());         // YAML: a scenario
  EXPECT_FALSE(ParseIfReport(R"({"pch": "A"})").has_value());  // a JSON scenario
  EXPECT_FALSE(ParseIfReport("[1, 2]").has_value());
  EXPECT_TRUE(ParseIfReport(R"({"scenario": "x"})").has_value());
  const std::string deep =
      R"({"scenario": "x", "a": )" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_THROW(ParseIfReport(deep), ReportFormatError);
}

}  // namespace
}  // namespace sim
