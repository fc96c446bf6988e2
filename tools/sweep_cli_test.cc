// peisim sweep and peisim explain as users and scripts call them: exit statuses, the
// sweep file the same whatever --jobs says, answers from a sweep file equal to answers
// from a sweep made on the spot, bad input named.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

// An exit_code of -1 means the command did not exit normally; no real exit status is negative, so
// it cannot match an expected one.
struct Result {
  int exit_code = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, not as an error, so the tests check the
// exit status of a sweep before comparing the file it wrote.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths unique to the running test and process: ctest runs tests in parallel processes,
// and other checkouts may run the same tests at the same time.
std::string TempPath(const std::string& name) {
  // The test info is null when no test is running, so this may be called only from a test body or
  // its helpers. Within one test the same name gives the same path.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "peisim_" + std::to_string(getpid()) + "_" +
         test->test_suite_name() + "_" + test->name() + "_" + name;
}

// Runs the command through the shell. The arguments go in as they stand, so a caller can add a
// redirection but has to quote paths itself. Calls in one test share the two capture files, so
// their text is copied into the Result before the next call overwrites them.
Result Peisim(const std::string& args) {
  const std::string out = TempPath("stdout"), err = TempPath("stderr");
  const std::string command =
      std::string("'") + PEISIM_BINARY + "' " + args + " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  Result r;
  // std::system returns a wait status, not the exit code: on Linux an exit with 2 arrives as 512,
  // hence the macros.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// The temporary stream closes at the end of its statement, so the text is written out before a
// command gets the path.
std::string WriteScenario(const std::string& text) {
  const std::string path = TempPath("scenario.yaml");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The bytes of the 3B6D998E condition and the graphics block field, in a scenario whose
// policy table holds the blocks they fill.
constexpr char kScenario[] = R"(
variables:
  Setup: {bytes: {0x0A: 1, 0x5E9: 1, 0x5EB: 1}}
  SaSetup: {}
policies:
  SiliconPolicy:
    - {guid: "{04249AC0-0088-439F-A74E-A7042A062F5D}", size: 0x48}
    - {guid: "{3B6D998E-8B6E-4F53-BE41-074195538AAF}", size: 0x20}
events: [dispatch, policy-service]
)";

TEST(PeisimSweep, TheSweepFileIsTheSameWhateverTheJobs) {
  const std::string scenario = WriteScenario(kScenario);
  const std::string one = TempPath("one.json"), four = TempPath("four.json");
  const std::string ranges = " --variable Setup:0x5E0-0x5F0 --variable SaSetup:0x30-0x50";
  const Result a = Peisim("sweep '" + scenario + "'" + ranges + " --jobs 1 --output '" + one + "'");
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.err, "");  // no progress bar when standard error is not a terminal
  // The scenario sets this byte to 1, so of the default values 0, 1 and 0xFF only 0 and 0xFF
  // differ from the base run.
  EXPECT_NE(a.out.find("  Setup+0x5E9   3B6D998E:0x1C (1)  0x0, 0xFF\n"), std::string::npos)
      << a.out;
  const Result b =
      Peisim("sweep '" + scenario + "'" + ranges + " --jobs 4 --output '" + four + "'");
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(ReadFile(four), ReadFile(one));
  // Without --jobs the default thread count applies, so this compares a further setting as well as
  // --json with --output.
  const Result json = Peisim("sweep '" + scenario + "'" + ranges + " --json");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, ReadFile(one));
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["base"], scenario);
  // Both ends of a range count: 0x5E0-0x5F0 is 17 bytes and 0x30-0x50 is 33, each set to three
  // values, which makes 150 runs.
  EXPECT_EQ(doc["runs"].size(), (17u + 33u) * 3u);
}

// The sweep names no --variable, so its file covers every byte of both variables and can answer
// all the queries: two fields, then two setup bytes.
TEST(PeisimExplain, FromASweepFileAsFromASweepOnTheSpot) {
  const std::string scenario = WriteScenario(kScenario);
  const std::string sweep = TempPath("sweep.json");
  ASSERT_EQ(Peisim("sweep '" + scenario + "' --output '" + sweep + "'").exit_code, 0);
  for (const char* query : {"graphics:0x24", "3B6D998E:0x1C", "Setup+0x5E9", "SaSetup+0x86"}) {
    const Result spot = Peisim("explain '" + scenario + "' '" + query + "'");
    ASSERT_EQ(spot.exit_code, 0) << query << ": " << spot.err;
    const Result file = Peisim("explain --sweep '" + sweep + "' '" + query + "'");
    ASSERT_EQ(file.exit_code, 0) << query << ": " << file.err;
    EXPECT_EQ(file.out, spot.out) << query;
  }
  // The scenario from standard input.
  const Result piped = Peisim("explain - Setup+0x5E9 <'" + scenario + "'");
  // A failed piped run shows up here as differing output, with its error text as the message.
  EXPECT_EQ(piped.out, Peisim("explain '" + scenario + "' Setup+0x5E9").out) << piped.err;
  const Result field = Peisim("explain --sweep '" + sweep + "' 3B6D998E:0x1C");
  EXPECT_NE(field.out.find("Driven by 3 setup byte(s)"), std::string::npos) << field.out;
  EXPECT_NE(field.out.find("  Setup+0x5EB (base value 0x1)\n"), std::string::npos) << field.out;
}

// Standard error is compared whole, so rewording a message means changing it here too. Bad input
// exits with 2, an output that would overwrite the scenario with 1.
TEST(PeisimSweep, BadInputIsNamed) {
  const std::string scenario = WriteScenario(kScenario);
  const std::string bad_sweep = TempPath("bad.json");
  std::ofstream(bad_sweep) << "{\"base\": \"x\"}";
  // Two cases sit just past a limit: offset 0x979 in a variable whose last byte is 0x978, and
  // value 0x100 above 0xFF. The overwrite cases must leave the scenario intact, since later cases
  // read it again.
  const struct {
    std::string args;
    int exit_code;
    std::string message;
  } kCases[] = {
      {"sweep '" + scenario + "' --variable CpuSetup", 2,
       "peisim sweep: the scenario gives no variable CpuSetup (it gives Setup, SaSetup)\n"},
      {"sweep '" + scenario + "' --variable Setup:0x979", 2,
       "peisim sweep: Setup: offset 0x979 is past the end of the variable (0x979 bytes)\n"},
      {"sweep '" + scenario + "' --values 1,0x100", 2,
       "peisim sweep: --values 1,0x100: '0x100' is larger than 0xFF\n"},
      {"sweep '" + scenario + "' --output '" + scenario + "'", 1,
       "peisim sweep: the sweep file would overwrite the scenario " + scenario +
           "; name another file\n"},
      {"sweep '" + scenario + "' --html '" + scenario + "'", 1,
       "peisim sweep: the page would overwrite the scenario " + scenario + "; name another file\n"},
      {"run '" + scenario + "' --html /dev/null --sweep '" + bad_sweep + "'", 2,
       bad_sweep + ": values: expected this key\n"},
      {"sweep '" + TempPath("missing.yaml") + "'", 2,
       TempPath("missing.yaml") + ": cannot read the scenario file (No such file or directory)\n"},
      {"explain '" + scenario + "' graphics", 2,
       "peisim explain: 'graphics': expected a field (BLOCK:OFFSET, such as graphics:0x24) or a "
       "setup byte (VARIABLE+OFFSET, such as Setup+0x5E9)\n"},
      {"explain '" + scenario + "' SATA:0x1C", 2,
       "peisim explain: no config block of the base run is named or has a GUID starting with "
       "'SATA'\n"},
      {"explain --sweep '" + bad_sweep + "' Setup+0x5E9", 2,
       bad_sweep + ": values: expected this key\n"},
  };
  for (const auto& c : kCases) {
    // The checks do not stop the loop, so one run reports every failing case, identified by its
    // arguments.
    const Result r = Peisim(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    EXPECT_EQ(r.err, c.message) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST(PeisimExplain, ASweepFileOfAnotherScenarioIsRefused) {
  const std::string scenario = WriteScenario(kScenario);
  const std::string sweep = TempPath("sweep.json");
  // With no SCENARIO the sweep uses the bundled reference scenario, whose Setup differs from the
  // one passed to explain below. Sweeping one byte keeps it short.
  ASSERT_EQ(Peisim("sweep --variable Setup:0x0A --output '" + sweep + "'").exit_code, 0);
  const Result r = Peisim("explain '" + scenario + "' Setup+0x0A --sweep '" + sweep + "'");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, sweep + ": the sweep was not made from " + scenario +
                       " (its variable Setup differs)\n");
}

}  // namespace
