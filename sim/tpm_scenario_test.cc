/*
 * Checks how the scenario parser treats the `tpm` key: left out, given in part, or malformed. The
 * malformed cases are a table of scenario text and expected message that one parameterized test
 * runs through.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"
#include "testing/scenario_errors.h"

namespace sim {
namespace {

TEST(TpmScenarioKey, AbsentMeansNoModel) {
  EXPECT_FALSE(ParseScenario("pch: A\n", "t.yaml").tpm.has_value());
}

TEST(TpmScenarioKey, RegistersGivenAndDefaultsLeftOpen) {
  const Scenario a = ParseScenario("tpm: {access: 0xFF}\n", "t.yaml");
  ASSERT_TRUE(a.tpm.has_value());
  EXPECT_EQ(a.tpm->access, 0xFF);
  // A register the scenario leaves out stays an empty optional rather than taking a default here.
  EXPECT_FALSE(a.tpm->interface_id.has_value());
  const Scenario b =
      ParseScenario("tpm:\n  interface_id: 0x4011\n  capability: \"0x30000000\"\n", "t.yaml");
  EXPECT_EQ(b.tpm->interface_id, 0x4011u);
  EXPECT_EQ(b.tpm->capability, 0x30000000u);
  EXPECT_FALSE(b.tpm->access.has_value());
  // An empty mapping still counts as asking for the model, unlike a missing key.
  EXPECT_TRUE(ParseScenario("tpm: {}\n", "t.yaml").tpm.has_value());
}

struct BadTpm {
  const char* text;
  const char* message;
};

class TpmScenarioErrors : public ::testing::TestWithParam<BadTpm> {};

TEST_P(TpmScenarioErrors, NameFileLineAndKey) {
  const std::string message = test_support::ScenarioErrorOf(GetParam().text, "t.yaml");
  // A substring match, so a case may leave out the file and line, as the interface_id one does.
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// 0x100 is one more than the 8-bit access register can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, TpmScenarioErrors,
    ::testing::Values(BadTpm{"pch: A\ntpm: {acess: 1}\n", "t.yaml:2: tpm.acess: unknown key"},
                      BadTpm{"tpm:\n  access: 0x100\n",
                             "t.yaml:2: tpm.access: expected an integer"},
                      BadTpm{"tpm: {interface_id: -1}\n", "tpm.interface_id: expected an integer"},
                      BadTpm{"tpm: 5\n", "t.yaml:1: tpm: expected a mapping"}));

}  // namespace
}  // namespace sim
