// The peisim binary as users and scripts call it: exit codes, output streams and the
// report contract on the reference scenario.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario_limits.h"
#include "testing/bmp_images.h"

namespace {

struct Result {
  int exit_code = -1;
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths unique to the running test: ctest runs tests in parallel processes.
std::string TempPath(const std::string& name) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string id = std::string(test->test_suite_name()) + "_" + test->name();
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return testing::TempDir() + "peisim_" + id + "_" + name;
}

// Runs peisim with `args`; standard output goes to `stdout_to` when given (and then
// reads back as empty), else to a file read back into Result::out.
Result Peisim(const std::string& args, const std::string& stdout_to = "") {
  const std::string out = TempPath("stdout"), err = TempPath("stderr");
  const std::string command = std::string("'") + PEISIM_BINARY + "' " + args + " >'" +
                              (stdout_to.empty() ? out : stdout_to) + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  Result r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

std::string Reference() {
  return std::string("'") + PEISIM_SOURCE_DIR + "/examples/reference.yaml'";
}

TEST(PeisimRun, EmbeddedReferencePrintsTheSummary) {
  const Result r = Peisim("run");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("scenario: examples/reference.yaml\nevents:\n  dispatch\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("config blocks changed:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(PeisimRun, ReportFileKeepsTheContract) {
  const std::string report = TempPath("report.json");
  const Result r = Peisim("run " + Reference() + " --report '" + report + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("events:"), std::string::npos);  // the summary still prints
  const nlohmann::json j = nlohmann::json::parse(ReadFile(report));

  for (const char* key : {"policies", "pcd", "pcd_ex", "hobs", "ppis_installed", "allocations",
                          "cmos", "port80", "trace", "results", "log"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  for (const char* table : {"SiliconPolicy", "PreMemoryPolicy"}) {
    ASSERT_TRUE(j["policies"][table].is_array()) << table;
    for (const auto& b : j["policies"][table]) {
      EXPECT_EQ(b["guid"].get<std::string>().size(), 38u);
      EXPECT_EQ(b["data"].get<std::string>().size(), 2 * b["size"].get<size_t>());
    }
  }
  for (const auto& h : j["hobs"]) {
    EXPECT_TRUE(h.contains("type") && h.contains("guid") && h.contains("data")) << h.dump();
  }
  for (const auto& p : j["ppis_installed"]) {
    EXPECT_TRUE(p["guid"].is_string() && p["interface"].is_string()) << p.dump();
  }
  // The reference runs every event once, in the default order.
  std::vector<std::string> events;
  for (const auto& e : j["results"]) {
    events.push_back(e["event"]);
    EXPECT_TRUE(e["handlers"].is_array());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"dispatch", "policy-service", "patch-target",
                                              "dispatch-signal", "end-of-pei"}));
  EXPECT_EQ(j["results"][0]["handlers"][0]["handler"], "ModuleEntryPoint");
}

TEST(PeisimRun, JsonGoesToStandardOutput) {
  const Result r = Peisim("run --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);  // nothing but the report
  EXPECT_EQ(j["scenario"], "examples/reference.yaml");
}

uint32_t Be32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

// A scenario whose graphics section converts the reference logo.
std::string LogoScenario() {
  std::string hex;
  for (uint8_t b : pei::testing::ReferenceLogoBmp()) {
    static const char* digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return "variables:\n  Setup: {bytes: {0x0A: 1}}\n  SaSetup: {bytes: {0x42: 1}}\n"
         "firmware_files:\n  - {guid: \"{7BB28B99-61BB-11D5-9A5D-0090273FC14D}\", sections: "
         "[{type: 0x19, data: \"" +
         hex + "\"}]}\n";
}

TEST(PeisimRun, LogoIsWrittenAsAPngImage) {
  const std::string scenario = TempPath("logo.yaml"), png = TempPath("logo.png");
  std::ofstream(scenario, std::ios::binary) << LogoScenario();
  const Result r = Peisim("run '" + scenario + "' --logo '" + png + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("logo converted: 64 x 32 pixels"), std::string::npos) << r.out;
  const std::string bytes = ReadFile(png);
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(Be32(bytes, 16), pei::testing::kReferenceLogoWidth);
  EXPECT_EQ(Be32(bytes, 20), pei::testing::kReferenceLogoHeight);

  const Result unwritable = Peisim("run '" + scenario + "' --logo /nonexistent/dir/logo.png");
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_EQ(unwritable.err.rfind("peisim: cannot write the logo to /nonexistent/dir/logo.png (", 0),
            0u)
      << unwritable.err;
}

struct ExitCase {
  const char* name;
  std::string file_text;  // written to a file and passed as the scenario; empty: `args` only
  std::string args;
  int exit_code;
  std::string err_start;       // what stderr starts with ("<file>" stands for the scenario path)
  std::string stdout_to = "";  // where standard output goes; empty: a file of the test's
};

// 65 GUID HOBs of the largest length: one more than the HOB list region holds.
std::string OverfullHobList() {
  std::string text =
      "hobs:\n  - {guid: \"{11111111-2222-3333-4444-555555555555}\", data: &full \"" +
      std::string(2 * 0xFFE7, '0') + "\"}\n";
  for (int i = 1; i < 65; ++i) {
    text += "  - {guid: \"{11111111-2222-3333-4444-555555555555}\", data: *full}\n";
  }
  return text;
}

class PeisimExit : public testing::TestWithParam<ExitCase> {};

TEST_P(PeisimExit, CodeAndMessage) {
  const ExitCase& c = GetParam();
  std::string args = c.args;
  std::string expected = c.err_start;
  if (!c.file_text.empty()) {
    const std::string path = TempPath(std::string(c.name) + ".yaml");
    std::ofstream(path, std::ios::binary) << c.file_text;
    args = "run '" + path + "' " + args;
    const size_t at = expected.find("<file>");
    if (at != std::string::npos) expected.replace(at, 6, path);
  }
  const Result r = Peisim(args, c.stdout_to);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, PeisimExit,
    testing::Values(
        ExitCase{"BadScenario", "pch: A\nboot_mode: [1]\n", "", 2,
                 "<file>:2: boot_mode: expected an integer"},
        ExitCase{"BadScenarioWithReport", "pch: Q\n", "--report /dev/null", 2,
                 "<file>:1: pch: expected A, B or none\n"},
        ExitCase{"StrayComma", ",\n", "", 2, "<file>:1: <document>: expected a single document\n"},
        ExitCase{"HobListRegionFull", OverfullHobList(), "", 2,
                 "<file>:66: hobs[64]: expected a setting the platform accepts (HOB list region "
                 "full)\n"},
        ExitCase{"MissingFile", "", "run /nonexistent/scenario.yaml", 2,
                 "/nonexistent/scenario.yaml: cannot read the scenario file"},
        ExitCase{"EmptyScenarioPath", "", "run ''", 2, ": cannot read the scenario file"},
        ExitCase{"EmptyReportPath", "", "run --report ''", 1,
                 "peisim: cannot write the report to  ("},
        ExitCase{"UnwritableReport", "", "run --report /nonexistent/dir/r.json", 1,
                 "peisim: cannot write the report to /nonexistent/dir/r.json"},
        ExitCase{"ReportToAFullDevice", "", "run --report /dev/full", 1,
                 "peisim: cannot write the report to /dev/full (No space left on device)\n"},
        ExitCase{"JsonToAFullDevice", "", "run --json", 1,
                 "peisim: cannot write the report to standard output (No space left on "
                 "device)\n",
                 "/dev/full"},
        ExitCase{"SummaryToAFullDevice", "", "run", 1,
                 "peisim: cannot write the summary to standard output (No space left on "
                 "device)\n",
                 "/dev/full"},
        ExitCase{"LogoWithoutAGraphicsBlock", "policies: {SiliconPolicy: null}\n",
                 "--logo /dev/null", 1,
                 "peisim: no logo to write to /dev/null: SiliconPolicy holds no graphics block"},
        ExitCase{"LogoNotConverted", "variables: {Setup: {bytes: {0x0A: 1}}}\n", "--logo /dev/null",
                 1, "peisim: no logo to write to /dev/null: no image was converted"},
        ExitCase{"TraceHubWindowOverAnotherDevice", "trace_hubs:\n  pch: {bar: 0xFE000000}\n", "",
                 2,
                 "<file>:2: trace_hubs.pch.bar: expected a register window the platform can "
                 "place (device pch trace hub at 0xFE000000: inside the range of device "
                 "mailbox)\n"},
        // Limits, lowered by their options: a bad scenario names the key and the option.
        ExitCase{"FileLimit", "pch: A\n", "--max-file-bytes 6", 2,
                 "<file>:1: <document>: expected at most 0x6 bytes of the scenario file (the "
                 "file holds more); --max-file-bytes raises the limit\n"},
        ExitCase{"EndlessDevice", "", "run /dev/zero --max-file-bytes 0x10000", 2,
                 "/dev/zero:1: <document>: expected at most 0x10000 bytes of the scenario file "
                 "(the file holds more); --max-file-bytes raises the limit\n"},
        ExitCase{"EventLimitInHex", "events: [dispatch, dispatch, dispatch]\n", "--max-events 0x2",
                 2,
                 "<file>:1: events[2]: expected at most 2 events (this entry brings them to 3); "
                 "--max-events raises the limit\n"},
        ExitCase{"LogLimit", "", "run --max-log-entries 100 --json", 1,
                 "peisim: the run stopped: the event log reached its limit of 100 entries; "
                 "--max-log-entries raises the limit\n"},
        ExitCase{"NegativeLimit", "", "run --max-events -1", 1,
                 "--max-events: expected a number from 0\n"},
        ExitCase{"LimitNotANumber", "", "run --max-events lots", 1,
                 "Could not convert: --max-events = lots\n"},
        ExitCase{"NoSubcommand", "", "", 1, "A subcommand is required"},
        ExitCase{"UnknownOption", "", "run --bogus", 1, ""}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(PeisimHelp, DescribesRunAndExitCodes) {
  const Result r = Peisim("run --help");
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text : {"SCENARIO", "--report", "--json", "--logo", "Exit codes"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  for (const sim::ScenarioLimitRow& row : sim::kScenarioLimits) {
    EXPECT_NE(r.out.find(std::string(row.option) + " N="), std::string::npos) << row.option;
  }
}

}  // namespace
