#include "sim/scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/format.h"
#include "testing/scenario_errors.h"

namespace sim {
namespace {

Scenario Parse(const std::string& text) { return ParseScenario(text, "s.yaml"); }

std::string ErrorOf(const std::string& text) { return test_support::ScenarioErrorOf(text); }

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

// --- Bad scenarios: one line naming file, line, key and what was expected -------------

struct BadCase {
  const char* name;
  std::string text;
  std::string message;
};

class BadScenario : public testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, NamesFileLineAndKey) {
  EXPECT_EQ(ErrorOf(GetParam().text), GetParam().message);
}

const std::string kIntExpected =
    "expected an integer from 0 to 0xFFFFFFFF (decimal, or hex as 0x… with or without quotes)";
const std::string kGuidExpected =
    "expected a GUID in registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
const std::string kHexExpected = "expected a hex byte string such as \"86 80 34 12\"";

// A GUID HOB holds at most 0xFFFF - 24 data bytes.
std::string HobOfSize(size_t bytes) {
  return "hobs:\n  - guid: \"{11111111-2222-3333-4444-555555555555}\"\n    data: \"" +
         std::string(2 * bytes, 'A') + "\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    Loader, BadScenario,
    testing::Values(
        BadCase{"UnknownNestedKey", "cpu:\n  signature: 1\n  sig: 2\n",
                "bad.yaml:3: cpu.sig: unknown key, expected one of: signature, cpuid, msr, mtrr, "
                "microcode_revision"},
        BadCase{"DuplicateKey", "pch: A\npch: B\n",
                "bad.yaml:2: pch: duplicate key (first given at line 1)"},
        BadCase{"NotAMapping", "- pch\n",
                "bad.yaml:1: <document>: expected a mapping of scenario keys"},
        BadCase{"TwoDocuments", "pch: A\n---\npch: B\n",
                "bad.yaml:2: <document>: expected a single document"},
        // A stray flow entry where a document belongs once made the YAML reader loop.
        BadCase{"StrayCommaAtStart", ",s\n", "bad.yaml:1: <document>: expected a single document"},
        BadCase{"StrayCommaAfterDocument", "{\"pch\": \"A\"}\n,\n",
                "bad.yaml:2: <document>: expected a single document"},
        BadCase{"StrayCommaAfterList", "- a\n,\n",
                "bad.yaml:2: <document>: expected a single document"},
        BadCase{"PchUnknown", "pch: C\n", "bad.yaml:1: pch: expected A, B or none"},
        BadCase{"IntegerAsList", "boot_mode: [1]\n", "bad.yaml:1: boot_mode: " + kIntExpected},
        BadCase{"IntegerTooLarge", "boot_mode: 0x100000000\n",
                "bad.yaml:1: boot_mode: " + kIntExpected},
        BadCase{"IntegerNegative", "boot_mode: -1\n", "bad.yaml:1: boot_mode: " + kIntExpected},
        BadCase{"QuotedDecimal", "boot_mode: \"17\"\n", "bad.yaml:1: boot_mode: " + kIntExpected},
        BadCase{"SignatureAndLeaf1Eax",
                "cpu:\n  signature: 0x806D1\n  cpuid:\n    1: {eax: 0x906A0}\n",
                "bad.yaml:4: cpu.cpuid.1.eax: expected either cpu.signature (line 2) or cpuid leaf "
                "1 eax, not both"},
        BadCase{"SameMsrSpelledTwice", "cpu:\n  msr:\n    0xCE: 1\n    206: 2\n",
                "bad.yaml:4: cpu.msr.206: expected each MSR once; 0xCE is already set by "
                "cpu.msr.0xCE (line 3)"},
        BadCase{"VariableOffsetBeyondSize", "variables:\n  Setup:\n    bytes: {0x979: 1}\n",
                "bad.yaml:3: variables.Setup.bytes.0x979: expected an offset within the "
                "variable's size 0x979 (0x1 byte(s) at 0x979)"},
        BadCase{"VariablePatchRunsPastEnd",
                "variables:\n  SiSetup:\n    bytes:\n      5: \"0102 03\"\n",
                "bad.yaml:4: variables.SiSetup.bytes.5: expected an offset within the variable's "
                "size 0x7 (0x3 byte(s) at 0x5)"},
        BadCase{"VariableDataLongerThanSize",
                "variables:\n  SiSetup:\n    size: 2\n    data: \"010203\"\n",
                "bad.yaml:3: variables.SiSetup.data: expected at most size (0x2) bytes, got 0x3"},
        BadCase{"UnknownVariableWithoutGuid", "variables:\n  Mystery: {size: 4}\n",
                "bad.yaml:2: variables.Mystery: expected a setup variable name (Setup, SaSetup, "
                "PchSetup, CpuSetup, SiSetup, MeSetup, MeBiosExtensionSetup, TraceHubData, "
                "VexarVmdOsVariable) or a guid key"},
        BadCase{"VariableWithoutFixedSize", "variables:\n  MeBiosExtensionSetup: {}\n",
                "bad.yaml:2: variables.MeBiosExtensionSetup: expected a size or data key (this "
                "variable has no fixed size)"},
        BadCase{"PatchByteTooLarge", "variables:\n  Setup:\n    bytes: {0x0A: 256}\n",
                "bad.yaml:3: variables.Setup.bytes.0x0A: expected a byte value (0 to 0xFF) or a "
                "quoted hex string"},
        BadCase{"MalformedGuid", "hobs:\n  - guid: \"{1234}\"\n",
                "bad.yaml:2: hobs[0].guid: " + kGuidExpected},
        BadCase{"GuidWithoutBraces", "pcd_ex:\n  11111111-2222-3333-4444-555555555555: {1: 1}\n",
                "bad.yaml:2: pcd_ex.11111111-2222-3333-4444-555555555555: " + kGuidExpected},
        BadCase{"PcdTokenSpelledTwice", "pcd:\n  0x4B: 1\n  75: true\n",
                "bad.yaml:3: pcd.75: expected each token once"},
        BadCase{"PcdExTokenSpelledTwice",
                "pcd_ex:\n  \"{11111111-2222-3333-4444-555555555555}\":\n    0x10: 1\n    16: 2\n",
                "bad.yaml:4: pcd_ex.{11111111-2222-3333-4444-555555555555}.16: expected each "
                "token once"},
        BadCase{"PcdExSpaceSpelledTwice",
                "pcd_ex:\n  \"{AAAAAAAA-2222-3333-4444-555555555555}\": {1: 1}\n"
                "  \"{aaaaaaaa-2222-3333-4444-555555555555}\": {2: 2}\n",
                "bad.yaml:3: pcd_ex.{aaaaaaaa-2222-3333-4444-555555555555}: expected each token "
                "space once"},
        BadCase{"HexNotHex",
                "hobs:\n  - guid: \"{11111111-2222-3333-4444-555555555555}\"\n"
                "    data: \"0G\"\n",
                "bad.yaml:3: hobs[0].data: " + kHexExpected},
        BadCase{"HexOddDigits",
                "hobs:\n  - guid: \"{11111111-2222-3333-4444-555555555555}\"\n"
                "    data: \"01 2\"\n",
                "bad.yaml:3: hobs[0].data: expected an even number of hex digits"},
        BadCase{"HobWithoutGuid", "hobs:\n  - data: \"00\"\n",
                "bad.yaml:2: hobs[0]: expected a guid key"},
        BadCase{"HobDataNoHobCanHold", HobOfSize(0xFFFF - 24 + 1),
                "bad.yaml:3: hobs[0].data: expected at most 0xFFE7 bytes"},
        BadCase{"PciAddressOutOfRange", "pci:\n  \"0:32.0\": {}\n",
                "bad.yaml:2: pci.0:32.0: expected a PCI address in range (bus 0-255, device 0-31, "
                "function 0-7)"},
        BadCase{"PciAddressMalformed", "pci:\n  \"0:1\": {}\n",
                "bad.yaml:2: pci.0:1: expected a PCI address bus:device.function in decimal, such "
                "as 0:31.1"},
        BadCase{"PciConfigBeyondSpace", "pci:\n  \"0:2.0\":\n    config: {0xFFE: \"010203\"}\n",
                "bad.yaml:3: pci.0:2.0.config.0xFFE: expected bytes within the 4 KiB "
                "configuration space"},
        BadCase{
            "BlockSmallerThanHeader",
            "policies:\n  SiliconPolicy:\n    - guid: \"{11111111-2222-3333-4444-555555555555}\"\n"
            "      size: 27\n",
            "bad.yaml:4: policies.SiliconPolicy[0].size: expected a block size from 0x1C (the "
            "block header) to 0xFFFF"},
        BadCase{"BlockDataLongerThanSize",
                "policies:\n  PreMemoryPolicy:\n    - guid: "
                "\"{11111111-2222-3333-4444-555555555555}\"\n"
                "      size: 28\n      data: \"" +
                    std::string(58, '0') + "\"\n",
                "bad.yaml:5: policies.PreMemoryPolicy[0].data: expected at most size (0x1C) bytes, "
                "got 0x1D"},
        BadCase{
            "BlockWithoutSize",
            "policies:\n  SiliconPolicy:\n    - guid: \"{11111111-2222-3333-4444-555555555555}\"\n",
            "bad.yaml:3: policies.SiliconPolicy[0]: expected a size key"},
        BadCase{"SidebandResponseOutOfRange", "pch: A\nsideband: {response: {0x6E: 4}}\n",
                "bad.yaml:2: sideband.response.0x6E: expected an integer from 0 to 0x3 (decimal, "
                "or hex as 0x… with or without quotes)"},
        BadCase{"MmioUnaligned", "mmio: {0xFE001E42: 1}\n",
                "bad.yaml:1: mmio.0xFE001E42: expected a 4-byte aligned address"},
        BadCase{"MemoryPast4GiB", "memory:\n  - {address: 0xFFFFFFFF, data: \"0102\"}\n",
                "bad.yaml:2: memory[0].data: expected bytes that end below 4 GiB"},
        BadCase{"CmosIndexTooLarge", "cmos: {0x100: 1}\n",
                "bad.yaml:1: cmos.0x100: expected a CMOS index: an integer key from 0 to 0xFF"},
        BadCase{"FaultBothForms", "faults:\n  pool: {fail_nth: 1, fail_from: 2}\n",
                "bad.yaml:2: faults.pool: expected exactly one of fail_nth, fail_from"},
        BadCase{"FaultCallZero", "faults:\n  hob: {fail_nth: 0}\n",
                "bad.yaml:2: faults.hob.fail_nth: expected a call number from 1"},
        BadCase{"FaultOnUnknownVariable", "faults:\n  variables: {Nosuch: 0x80000007}\n",
                "bad.yaml:2: faults.variables.Nosuch: expected a setup variable name or a variable "
                "listed under variables"},
        BadCase{"FaultVariableWithoutStatus", "faults:\n  variables: {Setup: {nth: 2}}\n",
                "bad.yaml:2: faults.variables.Setup: expected a status key"},
        BadCase{"UnknownEvent", "events: [dispatch,\n  boot]\n",
                "bad.yaml:2: events[1]: expected an event: dispatch, policy-service, patch-target, "
                "dispatch-signal or end-of-pei"},
        BadCase{"EventsNotAList", "events: dispatch\n", "bad.yaml:1: events: expected a list"},
        BadCase{"PeiMemoryOffAMegabyte", "memory_map:\n  pei_base: 0x20080000\n",
                "bad.yaml:2: memory_map.pei_base: expected a multiple of 0x100000"},
        BadCase{"PeiMemoryOfNoSize", "memory_map: {pei_size: 0}\n",
                "bad.yaml:1: memory_map.pei_size: expected a size from 0x100000"},
        BadCase{"PeiMemoryPast4GiB", "memory_map: {pei_size: 0x100000000}\n",
                "bad.yaml:1: memory_map.pei_size: expected an integer from 0 to 0xFFF00000 "
                "(decimal, or hex as 0x… with or without quotes)"},
        BadCase{"PeiMemoryUnknownKey", "memory_map: {base: 0}\n",
                "bad.yaml:1: memory_map.base: unknown key, expected one of: pei_base, pei_size"},
        BadCase{"PoolLimitNotABoolean", "pool: {hob_limit: 0}\n",
                "bad.yaml:1: pool.hob_limit: expected true or false"},
        BadCase{"JsonWrongType", "{\"pch\": \"A\",\n \"pcd\": {\"0x4B\": \"yes\"}}\n",
                "bad.yaml:2: pcd.0x4B: expected an integer from 0 to 0xFFFFFFFFFFFFFFFF (decimal, "
                "or hex as 0x… with or without quotes)"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(BadScenarioYaml, UnknownTopLevelKeyListsTheKnownOnes) {
  const std::string message = ErrorOf("pch: A\nboot: 0\n");
  EXPECT_EQ(
      message.rfind("bad.yaml:2: boot: unknown key, expected one of: pch, boot_mode, cpu, ", 0), 0u)
      << message;
  EXPECT_NE(message.find(", events"), std::string::npos) << message;
}

TEST(BadScenarioYaml, SyntaxErrorNamesTheLine) {
  const std::string message = ErrorOf("pch: A\ncpu: {signature: [1}\n");
  EXPECT_EQ(message.rfind("bad.yaml:2: <document>: expected well-formed YAML or JSON (", 0), 0u)
      << message;
}

TEST(BadScenarioYaml, ErrorCarriesItsParts) {
  try {
    ParseScenario("pch: A\nboot_mode: x\n", "f.yaml");
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(e.file(), "f.yaml");
    EXPECT_EQ(e.line(), 2);
    EXPECT_EQ(e.key(), "boot_mode");
  }
}

// --- Convenience forms resolve to plain values -----------------------------------------

TEST(ScenarioForms, IntegersInEverySpelling) {
  for (const char* spelling : {"17", "0x11", "\"0x11\"", "0X11", "\"0x0000000000000011\""}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(Parse(std::string("boot_mode: ") + spelling + "\n").boot_mode, 0x11u);
  }
}

TEST(ScenarioForms, VariableIsZeroFilledThenPatched) {
  const Scenario sc = Parse(
      "variables:\n"
      "  Setup:\n"
      "    bytes: {0x0A: 2, 0x722: \"34 12\", 0x978: 0xFF}\n"
      "  PchSetup: {data: \"0102\", size: 4}\n"
      "  SiSetup: {data: \"AA BB\"}\n");
  ASSERT_EQ(sc.variables.size(), 3u);
  const Scenario::Variable& setup = sc.variables[0];
  EXPECT_EQ(setup.name, "Setup");
  EXPECT_EQ(GuidText(setup.vendor), "{EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}");
  std::vector<uint8_t> expected(0x979, 0);
  expected[0x0A] = 2;
  expected[0x722] = 0x34;
  expected[0x723] = 0x12;
  expected[0x978] = 0xFF;
  EXPECT_EQ(setup.data, expected);
  EXPECT_EQ(sc.variables[1].data, Bytes({1, 2, 0, 0}));
  EXPECT_EQ(sc.variables[2].data, Bytes({0xAA, 0xBB}));  // data alone gives the size
}

TEST(ScenarioForms, VariableWithItsOwnGuid) {
  const Scenario sc =
      Parse("variables:\n  Board: {guid: \"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\", size: 3}\n");
  ASSERT_EQ(sc.variables.size(), 1u);
  EXPECT_EQ(GuidText(sc.variables[0].vendor), "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
  EXPECT_EQ(sc.variables[0].data, Bytes({0, 0, 0}));
}

TEST(ScenarioForms, PcdsKeepFileOrderAndBooleans) {
  const Scenario sc = Parse(
      "pcd: {0x4B: true, 0x23: 5, 0x10: \"0xFFFFFFFFFFFFFFFF\"}\n"
      "pcd_ex: {\"{11111111-2222-3333-4444-555555555555}\": {0x1001E: 0xFF, 2: false}}\n");
  ASSERT_EQ(sc.pcd.size(), 3u);
  EXPECT_EQ(sc.pcd[0].token, 0x4Bu);
  EXPECT_TRUE(sc.pcd[0].is_bool);
  EXPECT_EQ(sc.pcd[0].value, 1u);
  EXPECT_EQ(sc.pcd[1].token, 0x23u);
  EXPECT_FALSE(sc.pcd[1].is_bool);
  EXPECT_EQ(sc.pcd[2].value, UINT64_MAX);
  ASSERT_EQ(sc.pcd_ex.size(), 2u);
  EXPECT_EQ(sc.pcd_ex[0].token, 0x1001Eu);
  EXPECT_EQ(sc.pcd_ex[0].value, 0xFFu);
  EXPECT_TRUE(sc.pcd_ex[1].is_bool);
  EXPECT_EQ(sc.pcd_ex[1].value, 0u);
}

TEST(ScenarioForms, CpuSignatureBecomesLeaf1Eax) {
  const Scenario sc = Parse(
      "cpu:\n  signature: 0x806D1\n  cpuid: {1: {edx: 0x1000}, 0x80000008: {eax: 0x3027}}\n"
      "  msr: {0xCE: 0x80000000}\n");
  ASSERT_EQ(sc.cpu.cpuid.count(1), 1u);
  EXPECT_EQ(sc.cpu.cpuid.at(1).eax, 0x806D1u);
  EXPECT_EQ(sc.cpu.cpuid.at(1).edx, 0x1000u);
  EXPECT_EQ(sc.cpu.cpuid.at(0x80000008).eax, 0x3027u);
  EXPECT_EQ(sc.cpu.cpuid.at(0x80000008).ebx, 0u);
  EXPECT_EQ(sc.cpu.msrs.at(0xCE).value, 0x80000000u);
  EXPECT_EQ(sc.cpu.msrs.at(0xCE).loc.line, 4);
}

TEST(ScenarioForms, PoliciesOmittedNullOrGiven) {
  const Scenario omitted = Parse("pch: A\n");
  EXPECT_EQ(omitted.silicon_policy.source, Scenario::PolicyTable::Source::kCatalog);
  EXPECT_EQ(omitted.pre_memory_policy.source, Scenario::PolicyTable::Source::kCatalog);

  const Scenario sc = Parse(
      "policies:\n"
      "  SiliconPolicy:\n"
      "    - {guid: \"{11111111-2222-3333-4444-555555555555}\", size: 0x40, data: \"01 02\"}\n"
      "    - {guid: \"{66666666-2222-3333-4444-555555555555}\", size: 28}\n"
      "  PreMemoryPolicy: null\n");
  EXPECT_EQ(sc.pre_memory_policy.source, Scenario::PolicyTable::Source::kNotInstalled);
  ASSERT_EQ(sc.silicon_policy.source, Scenario::PolicyTable::Source::kGiven);
  ASSERT_EQ(sc.silicon_policy.blocks.size(), 2u);
  EXPECT_EQ(sc.silicon_policy.blocks[0].size, 0x40u);
  EXPECT_EQ(sc.silicon_policy.blocks[0].data, Bytes({1, 2}));
  EXPECT_EQ(sc.silicon_policy.blocks[1].guid.data1, 0x66666666u);
  EXPECT_TRUE(sc.silicon_policy.blocks[1].data.empty());
}

TEST(ScenarioForms, DevicesMemoryAndCmos) {
  const Scenario sc = Parse(
      "pch: B\n"
      "pci: {\"0:20.3\": {config: {0x00: \"86801234\", 0x10: 7}}, \"255:31.7\": {}}\n"
      "sideband: {busy_polls: 2, response: {0x6E: 1}}\n"
      "mmio: {0xFE001E44: 0x00000001}\n"
      "memory: [{address: 0xFFB00000, data: \"DEAD BEEF\"}]\n"
      "cmos: {0x10: 0x05}\n");
  EXPECT_EQ(sc.pch, PchKind::kSeriesB);
  ASSERT_EQ(sc.pci.size(), 2u);
  EXPECT_EQ(sc.pci[0].device, 20);
  EXPECT_EQ(sc.pci[0].function, 3);
  ASSERT_EQ(sc.pci[0].config.size(), 2u);
  EXPECT_EQ(sc.pci[0].config[0].bytes, Bytes({0x86, 0x80, 0x12, 0x34}));
  EXPECT_EQ(sc.pci[0].config[1].offset, 0x10u);
  EXPECT_EQ(sc.pci[0].config[1].bytes, Bytes({7}));
  EXPECT_EQ(sc.pci[1].bus, 255);
  EXPECT_EQ(sc.sideband.busy_polls, 2u);
  EXPECT_EQ(sc.sideband.response.at(0x6E), 1);
  ASSERT_EQ(sc.mmio.size(), 1u);
  EXPECT_EQ(sc.mmio[0].address, 0xFE001E44u);
  ASSERT_EQ(sc.memory.size(), 1u);
  EXPECT_EQ(sc.memory[0].data, Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(sc.cmos.at(0x10), 5);
}

TEST(ScenarioForms, MemoryMapAndPoolKeys) {
  const Scenario defaults = Parse("pch: A\n");
  EXPECT_FALSE(defaults.memory_map.has_value());
  EXPECT_TRUE(defaults.pool.hob_limit);
  const Scenario sc = Parse("memory_map: {pei_size: 0x40000000}\npool: {hob_limit: false}\n");
  ASSERT_TRUE(sc.memory_map.has_value());
  EXPECT_FALSE(sc.memory_map->pei_base.has_value());
  EXPECT_EQ(sc.memory_map->pei_size, 0x40000000u);
  EXPECT_EQ(sc.memory_map->loc.line, 1);
  EXPECT_FALSE(sc.pool.hob_limit);
}

TEST(ScenarioForms, JsonDocumentIsAccepted) {
  const Scenario sc = ParseScenario(
      "{\"pch\": \"none\", \"boot_mode\": 17, \"variables\": {\"SiSetup\": {\"bytes\": {\"0x2\": "
      "9}}},\n"
      " \"events\": [\"dispatch\"]}",
      "s.json");
  EXPECT_EQ(sc.pch, PchKind::kNone);
  EXPECT_EQ(sc.boot_mode, 17u);
  ASSERT_EQ(sc.variables.size(), 1u);
  EXPECT_EQ(sc.variables[0].data, Bytes({0, 0, 9, 0, 0, 0, 0}));
  ASSERT_EQ(sc.events.size(), 1u);
}

TEST(ScenarioForms, EmptyMappingIsTheDefaults) {
  const Scenario sc = Parse("{}");
  EXPECT_EQ(sc.pch, PchKind::kAbsent);
  EXPECT_EQ(sc.silicon_policy.source, Scenario::PolicyTable::Source::kCatalog);
  EXPECT_TRUE(sc.variables.empty());
  EXPECT_EQ(sc.events.size(), 5u);
}

// An empty file is more likely a mistake than a request for an empty platform.
TEST(ScenarioForms, EmptyFileIsAnError) {
  for (const char* text : {"", "# nothing\n"}) {
    EXPECT_EQ(ErrorOf(text), "bad.yaml:1: <document>: expected a mapping of scenario keys");
  }
}

// --- Events ----------------------------------------------------------------------------

std::vector<EventKind> Kinds(const Scenario& sc) {
  std::vector<EventKind> out;
  for (const Scenario::Event& e : sc.events) out.push_back(e.kind);
  return out;
}

TEST(ScenarioEvents, DefaultOrder) {
  EXPECT_EQ(Kinds(Parse("pch: A\n")),
            (std::vector<EventKind>{EventKind::kDispatch, EventKind::kPolicyService,
                                    EventKind::kPatchTarget, EventKind::kDispatchSignal,
                                    EventKind::kEndOfPei}));
}

TEST(ScenarioEvents, GivenOrderWithRepeats) {
  const Scenario sc =
      Parse("events:\n  - dispatch\n  - patch-target\n  - patch-target\n  - end-of-pei\n");
  EXPECT_EQ(Kinds(sc), (std::vector<EventKind>{EventKind::kDispatch, EventKind::kPatchTarget,
                                               EventKind::kPatchTarget, EventKind::kEndOfPei}));
  EXPECT_EQ(sc.events[2].loc.line, 4);
  EXPECT_EQ(sc.events[2].loc.key, "events[2]");
}

TEST(ScenarioEvents, EmptyListRunsNothing) { EXPECT_TRUE(Parse("events: []\n").events.empty()); }

TEST(ScenarioEvents, NamesRoundTrip) {
  for (EventKind k : {EventKind::kDispatch, EventKind::kPolicyService, EventKind::kPatchTarget,
                      EventKind::kDispatchSignal, EventKind::kEndOfPei}) {
    EXPECT_EQ(Kinds(Parse(std::string("events: [") + EventName(k) + "]\n")),
              std::vector<EventKind>{k});
  }
}

// --- Faults ----------------------------------------------------------------------------

TEST(ScenarioFaults, CallFaultsAndVariableStatuses) {
  const Scenario sc = Parse(
      "faults:\n"
      "  pool: {fail_from: 3}\n"
      "  pages: {fail_nth: 1}\n"
      "  hob: {fail_nth: 2}\n"
      "  notify: {fail_nth: 1}\n"
      "  variables: {Setup: 0x80000007, PchSetup: {status: 0x8000000E, nth: 2}}\n");
  const Scenario::Faults& f = sc.faults;
  EXPECT_EQ(f.pool.fail_from, 3u);
  EXPECT_FALSE(f.pool.Fails(2));
  EXPECT_TRUE(f.pool.Fails(3));
  EXPECT_TRUE(f.pool.Fails(100));
  EXPECT_TRUE(f.pages.Fails(1));
  EXPECT_FALSE(f.pages.Fails(2));
  EXPECT_TRUE(f.hob.Fails(2));
  EXPECT_FALSE(f.hob.Fails(3));
  EXPECT_TRUE(f.notify.Active());
  ASSERT_EQ(f.variables.size(), 2u);
  EXPECT_EQ(f.variables[0].name, "Setup");
  EXPECT_EQ(f.variables[0].status, 0x80000007u);
  EXPECT_EQ(f.variables[0].nth, 0u);  // every read
  EXPECT_EQ(f.variables[1].status, 0x8000000Eu);
  EXPECT_EQ(f.variables[1].nth, 2u);
}

TEST(ScenarioFaults, NoneByDefault) {
  const Scenario sc = Parse("pch: A\n");
  EXPECT_FALSE(sc.faults.pool.Active());
  EXPECT_FALSE(sc.faults.pages.Active());
  EXPECT_FALSE(sc.faults.hob.Active());
  EXPECT_FALSE(sc.faults.notify.Active());
  EXPECT_TRUE(sc.faults.variables.empty());
}

TEST(ScenarioFaults, VariableListedUnderVariablesMayFail) {
  const Scenario sc = Parse(
      "variables:\n  Board: {guid: \"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\", size: 1}\n"
      "faults:\n  variables: {Board: 0x80000005}\n");
  ASSERT_EQ(sc.faults.variables.size(), 1u);
  EXPECT_EQ(sc.faults.variables[0].name, "Board");
}

// --- The bundled reference ---------------------------------------------------------------

TEST(ReferenceScenario, ParsesAsSeriesAInFullUpdateMode) {
  const Scenario sc = ParseScenario(ReferenceScenarioText(), kReferenceScenarioName);
  EXPECT_EQ(sc.pch, PchKind::kSeriesA);
  const Scenario::Variable* setup = nullptr;
  for (const Scenario::Variable& v : sc.variables) {
    if (v.name == "Setup") setup = &v;
  }
  ASSERT_NE(setup, nullptr);
  ASSERT_GT(setup->data.size(), 0x0Au);
  EXPECT_EQ(setup->data[0x0A], 2);  // PolicyUpdateMode
}

// Every yaml example in the scenario documentation is a scenario of its own.
TEST(ScenarioDocs, EveryExampleParses) {
  std::ifstream in(std::string(PEISIM_SOURCE_DIR) + "/docs/scenario.md");
  ASSERT_TRUE(in) << "docs/scenario.md";
  std::string line, example;
  int examples = 0, start = 0, number = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    ++number;
    if (!inside && line == "```yaml") {
      inside = true;
      example.clear();
      start = number + 1;
    } else if (inside && line == "```") {
      inside = false;
      ++examples;
      try {
        ParseScenario(example, "docs/scenario.md example at line " + std::to_string(start));
      } catch (const ScenarioError& e) {
        ADD_FAILURE() << e.what();
      }
    } else if (inside) {
      example += line + "\n";
    }
  }
  EXPECT_GT(examples, 0);
}

}  // namespace
}  // namespace sim
