// The peisim binary as users and scripts call it: exit codes, output streams and the
// report contract on the reference scenario.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Paths unique to the running test and process: ctest runs tests in parallel
// processes, and other checkouts may run the same tests on the same machine.
std::string TempPath(const std::string& name) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string id = std::string(test->test_suite_name()) + "_" + test->name();
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return testing::TempDir() + "peisim_" + std::to_string(getpid()) + "_" + id + "_" + name;
}

// Runs peisim with `args`; standard output goes to `stdout_to` when given (and then
// reads back as empty), else to a file read back into Result::out; standard input comes
// from `stdin_from` when given.
Result Peisim(const std::string& args, const std::string& stdout_to = "",
              const std::string& stdin_from = "") {
  const std::string out = TempPath("stdout"), err = TempPath("stderr");
  const std::string command = std::string("'") + PEISIM_BINARY + "' " + args + " >'" +
                              (stdout_to.empty() ? out : stdout_to) + "' 2>'" + err + "'" +
                              (stdin_from.empty() ? "" : " <'" + stdin_from + "'");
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
                          "cmos", "port80", "trace", "faults", "results", "log"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // The build stamp comes first, on lines of its own.
  EXPECT_EQ(ReadFile(report).rfind("{\n  \"peisim\": {\n    \"version\": \"", 0), 0u);
  EXPECT_TRUE(j["peisim"]["version"].is_string() && j["peisim"]["commit"].is_string());
  for (const char* table : {"SiliconPolicy", "PreMemoryPolicy"}) {
    ASSERT_TRUE(j["policies"][table].is_array()) << table;
    for (const auto& b : j["policies"][table]) {
      EXPECT_EQ(b["guid"].get<std::string>().size(), 38u);
      EXPECT_EQ(b["data"].get<std::string>().size(), 2 * b["size"].get<size_t>());
      EXPECT_TRUE(b["name"].is_string() && b["changes"].is_array()) << b["guid"];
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

TEST(PeisimRun, PageHoldsTheReportOfTheRun) {
  const std::string page = TempPath("r.html"), report = TempPath("r.json");
  const Result r = Peisim("run --html '" + page + "' --report '" + report + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("events:"), std::string::npos);  // the summary still prints
  const std::string html = ReadFile(page);
  const std::string start = "<script type=\"application/json\" id=\"peisim-data\">";
  const size_t at = html.find(start);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + start.size();
  const nlohmann::json data =
      nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
  EXPECT_EQ(data["page"], "run");
  EXPECT_EQ(data["report"], nlohmann::json::parse(ReadFile(report)));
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
// "<file>" in `args` and `err_start` stands for the path of the file written from
// `file_text`.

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
    for (std::string* text : {&args, &expected}) {
      for (size_t at; (at = text->find("<file>")) != std::string::npos;) text->replace(at, 6, path);
    }
    args = "run '" + path + "' " + args;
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
        ExitCase{"PageToAFullDevice", "", "run --html /dev/full", 1,
                 "peisim: cannot write the page to /dev/full (No space left on device)\n"},
        ExitCase{"MissingSweepFile", "", "run --html /dev/null --sweep /nonexistent/s.json", 2,
                 "/nonexistent/s.json: cannot read the sweep file"},
        ExitCase{"SweepFileNotJson", "", "run --html /dev/null --sweep /dev/null", 2,
                 "/dev/null: not a JSON document"},
        ExitCase{"SweepWithoutPage", "", "run --sweep /dev/null", 1, "--sweep requires --html"},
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
        ExitCase{"UnknownOption", "", "run --bogus", 1, ""},
        ExitCase{"UnknownCommand", "", "frob x.yaml", 1,
                 "peisim: unknown command frob; the commands are run, diff, sweep, explain, help"},
        ExitCase{"HelpOfAnUnknownCommand", "", "help frob", 1,
                 "peisim: no command frob; the commands are run, diff, sweep, explain, help"},
        ExitCase{"ReportOverwritesTheScenario", "events: []\n", "--report '<file>'", 1,
                 "peisim: the report would overwrite the scenario <file>; name another file\n"},
        ExitCase{"LogoOverwritesTheScenario", "events: []\n", "--logo '<file>'", 1,
                 "peisim: the logo would overwrite the scenario <file>; name another file\n"},
        ExitCase{"PageOverwritesTheScenario", "events: []\n", "--html '<file>'", 1,
                 "peisim: the page would overwrite the scenario <file>; name another file\n"},
        ExitCase{"DiffOfAMissingFile", "", "diff /nonexistent/a.yaml /nonexistent/b.yaml", 2,
                 "/nonexistent/a.yaml: cannot read the report or scenario"},
        ExitCase{"DiffOfABadScenario", "", "diff - /dev/null </dev/null", 2, "<stdin>:"},
        ExitCase{"DiffOfStandardInputTwice", "", "diff - -", 2,
                 "peisim diff: standard input (-) can be only one of A and B\n"},
        ExitCase{"DiffWithOneSide", "", "diff a.yaml", 2, ""}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(PeisimVersion, VersionAndCommitAsInTheReport) {
  const Result r = Peisim("--version");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json stamp = nlohmann::json::parse(Peisim("run --json").out)["peisim"];
  EXPECT_EQ(r.out, "peisim " + stamp["version"].get<std::string>() + " (commit " +
                       stamp["commit"].get<std::string>() + ")\n");
  EXPECT_NE(stamp["commit"], "");
}

// `help COMMAND` is `COMMAND --help`.
TEST(PeisimHelp, HelpCommandDescribesEachCommand) {
  for (const char* command : {"run", "diff", "help"}) {
    const Result help = Peisim(std::string("help ") + command);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out, Peisim(std::string(command) + " --help").out) << command;
    EXPECT_NE(help.out.find(std::string("Usage: peisim ") + command), std::string::npos)
        << help.out;
  }
  EXPECT_NE(Peisim("help").out.find("diff"), std::string::npos);
}

TEST(PeisimRun, ScenarioFromStandardInput) {
  const std::string path = TempPath("scenario.yaml");
  std::ofstream(path, std::ios::binary) << "events: [dispatch]\nbogus: 1\n";
  Result r = Peisim("run -", "", path);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("<stdin>:2: bogus:", 0), 0u) << r.err;

  r = Peisim("run - --json", "", std::string(PEISIM_SOURCE_DIR) + "/examples/reference.yaml");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json from_stdin = nlohmann::json::parse(r.out);
  EXPECT_EQ(from_stdin["scenario"], "<stdin>");
  nlohmann::json embedded = nlohmann::json::parse(Peisim("run --json").out);
  from_stdin.erase("scenario");
  embedded.erase("scenario");
  EXPECT_EQ(from_stdin, embedded);  // the same scenario, the same run
}

// A report path that names the scenario (by another spelling too) leaves it as it was.
TEST(PeisimRun, ReportNeverOverwritesTheScenario) {
  const std::string path = TempPath("keep.yaml");
  const std::string text = "events: []\n";
  std::ofstream(path, std::ios::binary) << text;
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string other = dir + "/./" + path.substr(path.rfind('/') + 1);
  const Result r = Peisim("run '" + path + "' --report '" + other + "'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("would overwrite the scenario"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(path), text);
}

// `diff`: 0 equal, 1 different; a table by default, JSON with --json; reports and
// scenarios alike, standard input for one side.
TEST(PeisimDiff, ExitCodesTableAndJson) {
  const std::string changed = TempPath("changed.yaml");
  {
    std::string reference = ReadFile(std::string(PEISIM_SOURCE_DIR) + "/examples/reference.yaml");
    const std::string from = "      0x46E: 1 ";
    const size_t at = reference.find(from);
    ASSERT_NE(at, std::string::npos);
    reference.replace(at, from.size(), "      0x46E: 0 ");
    std::ofstream(changed, std::ios::binary) << reference;
  }
  const std::string report = TempPath("reference.json");
  ASSERT_EQ(Peisim("run --report '" + report + "'").exit_code, 0);

  Result r = Peisim("diff '" + report + "' " + Reference());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "A: " + report + "\nB: " + std::string(PEISIM_SOURCE_DIR) +
                       "/examples/reference.yaml\nno differences\n");

  r = Peisim("diff - '" + changed + "'", "", report);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "A: <stdin>\nB: " + changed +
                       "\n1 difference\n"
                       "section   item                                 A     B\n"
                       "policies  SiliconPolicy 42C4D7F3 0x001C 8-bit  0x01  0x00\n");

  r = Peisim("diff " + Reference() + " '" + changed + "' --json");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["equal"], false);
  ASSERT_EQ(j["differences"].size(), 1u);
  EXPECT_EQ(j["differences"][0]["block"], "{42C4D7F3-981D-4475-A2AE-ADCDD5CE871E}");
  EXPECT_EQ(j["differences"][0]["offset"], "0x1C");
}

TEST(PeisimDiff, BadReportNamesTheFile) {
  const std::string path = TempPath("bad.json");
  std::ofstream(path, std::ios::binary) << R"({"scenario": "x", "hobs": 5})";
  const Result r = Peisim("diff '" + path + "' " + Reference());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, path + ": hobs: expected an array\n");
}

TEST(PeisimHelp, DescribesRunAndExitCodes) {
  const Result r = Peisim("run --help");
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"SCENARIO", "--report", "--json", "--html", "--sweep", "--logo", "Exit codes"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
  for (const sim::ScenarioLimitRow& row : sim::kScenarioLimits) {
    EXPECT_NE(r.out.find(std::string(row.option) + " N="), std::string::npos) << row.option;
  }
}

}  // namespace
