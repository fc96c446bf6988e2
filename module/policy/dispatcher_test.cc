/*
 * Runs the policy update against a scripted machine: a test queues the service calls it expects,
 * calls the dispatcher and compares the steps that ran with the steps the mode should admit. The
 * fixture's Expect helpers follow the dispatcher's own sequence: policy service, silicon policy,
 * done signal, dispatch notification. Numbered test steps stand in for the block updates and
 * append to g_ran, a list shared by the whole program. The module's own plan is checked for row
 * order, gates and its notification record. The last group adds the `Setup` read that supplies the
 * mode byte.
 */
#include "module/policy/dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "module/policy/config_block.h"
#include "module/policy/updates.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::kAnyArg;
using testing::StrictMachine;

constexpr uint32_t kServicePpi = 0x00400000;
constexpr PhysAddr kPolicyService(0xFEE20000);
// Handed out as the located SiliconPolicy but not backed by RAM: the dispatcher only checks that
// the lookup succeeds, and the test steps do not touch the table.
constexpr uint32_t kSiliconPolicyTable = 0x00410000;
constexpr uint32_t kVariablePpi = 0x00420000;
constexpr PhysAddr kGetVariable(0xFEE10000);
constexpr uint32_t kPool = 0x00500000;

constexpr Guid kDispatchSignalGuid = {
    0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};

// Steps that record that they ran; some fail, which must not stop the sequence.
std::vector<int> g_ran;
// Each N instantiates a separate function, so a plan row has its own pointer and leaves its own
// number in g_ran.
template <int N>
EfiStatus Step(Machine&) {
  g_ran.push_back(N);
  // Steps 3, 6, 9 and 12 fail. Under mode 1, step 4 appearing after 3 in g_ran shows that a failed
  // status does not end the loop.
  return N % 3 == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The gates of the module's table, and a row that is not a step.
constexpr PolicyUpdateStep kTestSteps[] = {
    {Step<1>, StepGate::kAlways},      {Step<2>, StepGate::kAlways},
    {Step<3>, StepGate::kUpdateMode},  {Step<4>, StepGate::kUpdateMode},
    {nullptr, StepGate::kAlways},      {Step<5>, StepGate::kUpdateMode},
    {Step<6>, StepGate::kUpdateMode},  {Step<7>, StepGate::kUpdateMode},
    {Step<8>, StepGate::kUpdateMode},  {Step<9>, StepGate::kUpdateMode},
    {Step<10>, StepGate::kFullUpdate}, {Step<11>, StepGate::kFullUpdate},
    {Step<12>, StepGate::kFullUpdate},
};

// Needed only for its address and name in the test table; the tests check that the record points
// here and do not call it.
uint64_t TestDispatchHandler(Machine&, const uint32_t*, uint32_t) {
  return StatusWord(EFI_SUCCESS);
}

constexpr ImageWord kEmpty = ImageWord::Literal(0);
// A record takes three words, so twelve empty words fill records 1 to 4 and the fifth, the
// dispatch record, starts at word 12 with flags, GUID and handler.
constexpr NotifyDescriptorTable kTestNotify = {{
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    ImageWord::Literal(0x80000040),
    ImageWord::AddressOf(kDispatchSignalGuid),
    ImageWord::Function(TestDispatchHandler, "TestDispatchHandler"),
}};
// Has no dispatch record filled in, for the case where registration must make no notify call.
constexpr NotifyDescriptorTable kNoDispatchRecord = {{}};

// The count covers thirteen rows for twelve steps, because the null row in the middle is counted
// too and has to be skipped by the dispatcher.
const PolicyUpdatePlan kTestPlan = {kTestSteps, sizeof kTestSteps / sizeof kTestSteps[0],
                                    &kTestNotify};

class DispatcherTest : public ::testing::Test {
 protected:
  // g_ran outlives a single test, so it is emptied here; otherwise steps of an earlier test would
  // show up in the next comparison.
  DispatcherTest() {
    g_ran.clear();
    m_.AddRam(kServicePpi, 0x10);
    // The dispatcher reads the first word of the located interface and calls that address, so the
    // word must hold the function the tests expect to be called.
    m_.Poke32(kServicePpi, kPolicyService.value);
    m_.AddRam(kVariablePpi, 0x10);
    m_.Poke32(kVariablePpi, kGetVariable.value);
    m_.AddRam(kPool, 0x100);
    // Nonzero filler makes the check of a zero word at kPool + 8 meaningful: the zero must have
    // been written, not merely found there.
    for (uint32_t i = 0; i < 0x100; ++i) m_.Poke8(kPool + i, 0xCC);
  }

  // The expected arguments are listed without the leading one, so in the action the GUID pointer
  // is a[1] and the output pointer is a[4]. On a failing status the output is left unwritten.
  void ExpectLocate(const Guid& guid, EfiStatus status, uint32_t interface) {
    m_.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, status,
                     [guid, status, interface](StrictMachine& f, const std::vector<uint32_t>& a) {
                       EXPECT_EQ(f.PeekGuid(a[1]), guid);
                       if (status == EFI_SUCCESS) f.Poke32(a[4], interface);
                     });
  }

  // Up to the located SiliconPolicy.
  void ExpectPolicyReady() {
    ExpectLocate(kPolicyServicePpiGuid, EFI_SUCCESS, kServicePpi);
    m_.ExpectCall(kPolicyService, {}, EFI_SUCCESS);
    ExpectLocate(kSiliconPolicyGuid, EFI_SUCCESS, kSiliconPolicyTable);
  }

  // The descriptor is inspected inside the install call, so its three words must be complete
  // before the service is invoked, not just by the end of the update.
  void ExpectUpdateDoneInstalled() {
    m_.ExpectService(
        PeiServiceSlot::kAllocatePool, {kDescriptorSize, kAnyArg}, EFI_SUCCESS,
        [](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[2], kPool); });
    m_.ExpectService(PeiServiceSlot::kInstallPpi, {kPool}, EFI_SUCCESS,
                     [](StrictMachine& f, const std::vector<uint32_t>&) {
                       EXPECT_EQ(f.Peek32(kPool), 0x80000010u);
                       EXPECT_EQ(f.PeekGuid(f.Peek32(kPool + 4)), kPolicyUpdateDonePpiGuid);
                       EXPECT_EQ(f.Peek32(kPool + 8), 0u);
                     });
  }

  void ExpectDispatchNotification(EfiStatus status = EFI_SUCCESS) {
    // Records count from 1 while offsets count from 0, so record 5 lies four descriptor sizes into
    // the table image.
    const uint32_t record = m_.ImageTable(kTestNotify.words).value + 4 * kDescriptorSize;
    m_.ExpectService(PeiServiceSlot::kNotifyPpi, {record}, status,
                     [record](StrictMachine& f, const std::vector<uint32_t>&) {
                       EXPECT_EQ(f.Peek32(record), 0x80000040u);
                       EXPECT_EQ(f.PeekGuid(f.Peek32(record + 4)), kDispatchSignalGuid);
                       EXPECT_EQ(f.FunctionNameAt(PhysAddr(f.Peek32(record + 8))),
                                 "TestDispatchHandler");
                     });
  }

  StrictMachine m_;
};

struct ModeCase {
  uint8_t mode;
  std::vector<int> steps;
};

class DispatcherModeTest : public DispatcherTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DispatcherModeTest, RunsTheAdmittedStepsInOrderThenAnnouncesTheEnd) {
  const ModeCase& c = GetParam();
  ExpectPolicyReady();
  ExpectUpdateDoneInstalled();
  ExpectDispatchNotification();
  UpdateSiliconPolicy(m_, c.mode, kTestPlan);
  EXPECT_EQ(g_ran, c.steps) << "mode " << int{c.mode};
}

// Modes 3 and 255 get the same nine steps as mode 1: the full-update gate tests for equality with
// 2, not for 2 or more.
INSTANTIATE_TEST_SUITE_P(Modes, DispatcherModeTest,
                         ::testing::Values(ModeCase{0, {1, 2}},
                                           ModeCase{1, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           ModeCase{2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                                           ModeCase{3, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           ModeCase{255, {1, 2, 3, 4, 5, 6, 7, 8, 9}}));

// The policy is not ready: nothing runs, nothing is installed or registered, with a
// plan of a test or the module's own.
TEST_F(DispatcherTest, PolicyServiceMissingDoesNothing) {
  ExpectLocate(kPolicyServicePpiGuid, EFI_NOT_FOUND, 0);
  UpdateSiliconPolicy(m_, 2, kTestPlan);
  EXPECT_TRUE(g_ran.empty());
  // Settles the first run's expectations before the same lookup is queued for the second run.
  m_.Verify();
  ExpectLocate(kPolicyServicePpiGuid, EFI_NOT_FOUND, 0);
  // This overload uses the module's own plan with real block updates. No service call beyond the
  // failed lookup is queued, so the update has to return before its first step.
  UpdateSiliconPolicy(m_, 2);
}

TEST_F(DispatcherTest, PolicyServiceAnsweringOtherThanSuccessDoesNothing) {
  // EfiStatus{1} is not an error code, yet it must stop the update as well: the dispatcher
  // compares with EFI_SUCCESS instead of testing for an error.
  for (EfiStatus status : {EFI_NOT_READY, EFI_DEVICE_ERROR, EfiStatus{1}}) {
    ExpectLocate(kPolicyServicePpiGuid, EFI_SUCCESS, kServicePpi);
    m_.ExpectCall(kPolicyService, {}, status);
    UpdateSiliconPolicy(m_, 2, kTestPlan);
    m_.Verify();
  }
  EXPECT_TRUE(g_ran.empty());
}

TEST_F(DispatcherTest, SiliconPolicyMissingDoesNothing) {
  ExpectLocate(kPolicyServicePpiGuid, EFI_SUCCESS, kServicePpi);
  m_.ExpectCall(kPolicyService, {}, EFI_SUCCESS);
  ExpectLocate(kSiliconPolicyGuid, EFI_NOT_FOUND, 0);
  UpdateSiliconPolicy(m_, 2, kTestPlan);
  EXPECT_TRUE(g_ran.empty());
}

// A failed allocation yields a null descriptor, so no install call is queued, while the
// notification is still expected. Making that fail too shows that neither failure reaches the
// caller.
TEST_F(DispatcherTest, PoolExhaustedSkipsTheInstallButStillRegisters) {
  ExpectPolicyReady();
  m_.ExpectService(PeiServiceSlot::kAllocatePool, {kDescriptorSize, kAnyArg}, EFI_OUT_OF_RESOURCES);
  ExpectDispatchNotification(EFI_OUT_OF_RESOURCES);  // its status is ignored
  UpdateSiliconPolicy(m_, 0, kTestPlan);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));
}

TEST_F(DispatcherTest, NoDispatchRecordRegistersNothing) {
  // A count of 2 cuts the plan to its first two rows, both ungated, which keeps this test about
  // the missing record.
  const PolicyUpdatePlan plan = {kTestSteps, 2, &kNoDispatchRecord};
  ExpectPolicyReady();
  ExpectUpdateDoneInstalled();
  UpdateSiliconPolicy(m_, 0, plan);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));
}

// The module's own table: the landed updates in step order, each under its gate. Steps
// that join later go between them, so only the relative order is held here.
TEST(ModulePolicyUpdatePlanTest, LandedUpdatesRunInStepOrderUnderTheirGates) {
  const struct {
    PolicyUpdateFunction update;
    StepGate gate;
    const char* name;
  } expected[] = {
      {UpdateBoardBlock, StepGate::kAlways, "UpdateBoardBlock (step 1)"},
      {UpdateDigestBlock, StepGate::kAlways, "UpdateDigestBlock (step 2)"},
      {UpdateTraceHubMemoryPolicy, StepGate::kUpdateMode, "UpdateTraceHubMemoryPolicy (step 3)"},
      {UpdateEnableMaskBlock, StepGate::kUpdateMode, "UpdateEnableMaskBlock (step 4)"},
      {UpdatePchBlocks, StepGate::kUpdateMode, "UpdatePchBlocks (step 5)"},
      {UpdateSaDevicePolicy, StepGate::kUpdateMode, "UpdateSaDevicePolicy (step 6)"},
      {UpdatePchSetupBlocks, StepGate::kFullUpdate, "UpdatePchSetupBlocks (step 10)"},
  };
  const PolicyUpdatePlan plan = ModulePolicyUpdatePlan();
  uint32_t at = 0;
  for (const auto& e : expected) {
    while (at < plan.count && plan.steps[at].update != e.update) ++at;
    // Has to be fatal, since the next line would otherwise read past the end of the steps.
    ASSERT_LT(at, plan.count) << e.name << " is missing or out of order";
    EXPECT_EQ(plan.steps[at].gate, e.gate) << e.name;
  }
}

// --- OnPolicyServiceReady ---------------------------------------------------------

class PolicyServiceReadyTest : public DispatcherTest {
 protected:
  // GetVariable of `Setup` (0x979 bytes) answering `status`, with `mode` at 0x0A.
  void ExpectSetupRead(EfiStatus status, uint8_t mode) {
    ExpectLocate(kReadOnlyVariable2PpiGuid, EFI_SUCCESS, kVariablePpi);
    // Unlike the service expectations, the list here starts at a[0], so the vendor GUID is a[2],
    // the size a[4] and the data a[5].
    m_.ExpectCall(kGetVariable, {kVariablePpi, kAnyArg, kAnyArg, 0, kAnyArg, kAnyArg}, status,
                  [mode](StrictMachine& f, const std::vector<uint32_t>& a) {
                    EXPECT_EQ(f.PeekGuid(a[2]), GetSetupVariableInfo(SetupVariable::kSetup).vendor);
                    EXPECT_EQ(f.Peek32(a[4]), kSetupSize);
                    // The mode is written whatever the status, so a failed read still leaves a
                    // plausible mode byte that the dispatcher must not act on.
                    f.Poke8(a[5] + kPolicyUpdateModeOffset, mode);
                  });
  }
};

TEST_F(PolicyServiceReadyTest, PassesTheSetupModeByteToTheUpdate) {
  ExpectSetupRead(EFI_SUCCESS, 1);
  ExpectPolicyReady();
  ExpectUpdateDoneInstalled();
  ExpectDispatchNotification();
  EXPECT_EQ(RunPolicyServiceReady(m_, kTestPlan), EFI_SUCCESS);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(m_.StackInUse(), 0u);
}

TEST_F(PolicyServiceReadyTest, UnreadableSetupMeansNoUpdate) {
  ExpectLocate(kReadOnlyVariable2PpiGuid, EFI_NOT_FOUND, 0);
  EXPECT_EQ(RunPolicyServiceReady(m_, kTestPlan), EFI_NOT_FOUND);
  // Mode 2 would admit every step if the buffer were used after a failed read. Three different
  // read errors all come back as EFI_NOT_FOUND.
  for (EfiStatus status : {EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
    ExpectSetupRead(status, 2);
    EXPECT_EQ(RunPolicyServiceReady(m_, kTestPlan), EFI_NOT_FOUND) << std::hex << status;
  }
  EXPECT_TRUE(g_ran.empty());
}

TEST_F(PolicyServiceReadyTest, IsRegisteredAsRecordTwoOfTheModuleTable) {
  const NotifyDescriptorTable& table = ModuleNotifyDescriptors();
  const PhysAddr record = NotifyDescriptorAddress(m_, table, NotifyDescriptor::kPolicyServiceReady);
  // Stops the test here if the record has no address, because the following lines read through it.
  ASSERT_FALSE(record.IsNull());
  EXPECT_EQ(m_.Read32(record), 0x80000020u);
  EXPECT_EQ(m_.PeekGuid(m_.Read32(record + 4)), kPolicyServicePpiGuid);
  const PhysAddr handler(m_.Read32(record + 8));
  EXPECT_EQ(m_.FunctionNameAt(handler), "OnPolicyServiceReady");
  // Called as the PEI core calls it: the variable service missing ends it at once.
  ExpectLocate(kReadOnlyVariable2PpiGuid, EFI_NOT_FOUND, 0);
  EXPECT_EQ(m_.CallModule(handler, {StrictMachine::kServicesPointer, record.value, kServicePpi}),
            StatusWord(EFI_NOT_FOUND));
}

}  // namespace
}  // namespace pei
