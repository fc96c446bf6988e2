/*
 * Drives the start-up sequence on a fake machine that is told beforehand, in order, which port
 * writes, service calls and function calls to expect. The parameterised fixture queues those
 * expectations from one case, runs the sequence once, then checks the returned status and the HOB
 * bytes left in fake RAM. Expectations must be queued before the run and in the sequence's own
 * order. Steps of other subsystems are replaced through the plan, while the variable, PCD, HOB and
 * notification calls still go through the module's own helpers. Two separate tests cover the
 * dispatch record and a plan with null steps.
 */
#include "module/startup/entry.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::kAnyArg;
using testing::StrictMachine;

// Stand-ins for the other subsystems' steps: each leaves a marker on an otherwise
// unused port, so the strict fake checks where it runs among the sequence's own
// accesses.
constexpr uint16_t kMarkerPort = 0xE0;
// Progress codes get a port of their own because they are 32-bit values, while the step markers
// are single bytes.
constexpr uint16_t kPostCodeMarkerPort = 0xE4;
enum Marker : uint8_t { kTpm = 1, kCrashLogs, kBoard, kSetupPads, kLock };

void FakeTpm(Machine& m) { m.IoWrite8(IoPort{kMarkerPort}, kTpm); }
void FakePostCode(Machine& m, uint32_t code) { m.IoWrite32(IoPort{kPostCodeMarkerPort}, code); }
void FakeCrashLogs(Machine& m) { m.IoWrite8(IoPort{kMarkerPort}, kCrashLogs); }
void FakeBoard(Machine& m) { m.IoWrite8(IoPort{kMarkerPort}, kBoard); }
void FakeSetupPads(Machine& m) { m.IoWrite8(IoPort{kMarkerPort}, kSetupPads); }
void FakeLock(Machine& m) { m.IoWrite8(IoPort{kMarkerPort}, kLock); }

// No RAM is added for the volume records: the sequence computes the address of the current record
// but does not read the record. With index 3 and 32-byte records the HOB must hold 0x00800000 + 32
// * 3 = 0x00800060.
constexpr uint32_t kVolumeRecords = 0x00800000;
constexpr uint32_t kCurrentVolume = 3;
constexpr uint32_t kHobs = 0x00810000;
constexpr uint32_t kFvHob = kHobs;
// The first HOB takes 28 bytes, so one placed 0x40 further on cannot overlap it.
constexpr uint32_t kZeroHob = kHobs + 0x40;
constexpr uint32_t kVariablePpi = 0x00820000;
constexpr PhysAddr kGetVariable(0xFEE10000);
constexpr uint32_t kPcdPpi = 0x00830000;
constexpr PhysAddr kPcdGetBool(0xFEE30060);

// The expected GUIDs are spelled out here instead of being taken from the module's headers, so
// changing a value there makes these tests fail until both sides agree.
constexpr Guid kEndOfPeiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
constexpr Guid kPolicyServiceGuid = {
    0xF69ABF86, 0x4048, 0x44EF, {0xA8, 0xEF, 0x6C, 0x7F, 0x20, 0x4A, 0xC8, 0xDA}};
constexpr Guid kPatchTargetGuid = {
    0x4EABCD09, 0x43D3, 0x4B4D, {0xB7, 0x3D, 0x43, 0xC8, 0xD9, 0x89, 0x99, 0x05}};
constexpr Guid kFvRecordHobGuid = {
    0xA564010A, 0x1D90, 0x4B1C, {0x8D, 0x10, 0xCB, 0xBA, 0xFF, 0xB2, 0x55, 0x42}};
constexpr Guid kZeroHobGuid = {
    0x38B8E214, 0x1468, 0x4BB7, {0x95, 0xB1, 0x74, 0x59, 0x1E, 0x4C, 0x6E, 0x1D}};

// What the PEI core must find in a registered record.
struct Registration {
  // Counts from 0, whereas the case names and the header count records from 1: index 1 here is
  // record 2.
  uint32_t record;  // index in the table
  Guid guid;
  const char* handler;
};
// Listed in call order, not table order: records 2, 3, 1 and 4. The two end-of-PEI entries share a
// GUID, so only the record address and the handler name tell them apart.
const Registration kRegistrations[] = {
    {1, kPolicyServiceGuid, "OnPolicyServiceReady"},
    {2, kPatchTargetGuid, "PpiPatchHandler"},
    {0, kEndOfPeiGuid, "EndOfPeiSecurityStateHandler"},
    {3, kEndOfPeiGuid, "EndOfPeiPlatformHandler"},
};

// The defaults describe the plain path: `Setup` is read, the PCD is FALSE, both HOBs are created
// and all four registrations succeed. A case sets only what differs from that.
struct StartupCase {
  const char* what;
  bool variable_service = true;
  EfiStatus setup_status = EFI_SUCCESS;  // of GetVariable
  bool pad_actions_pcd = false;
  bool fv_hob_fails = false;
  bool zero_hob_fails = false;
  // Indexed like kRegistrations, so element 0 belongs to record 2 and element 3 to record 4.
  EfiStatus notify[4] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};  // in call order
  EfiStatus result = EFI_SUCCESS;
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.what; }

class StartupSequenceTest : public ::testing::TestWithParam<StartupCase> {
 protected:
  StartupSequenceTest() {
    m_.Poke32(StrictMachine::kServicesPointer + 0x38, kVolumeRecords);
    m_.Poke32(StrictMachine::kServicesPointer + 0x50, kCurrentVolume);
    m_.AddRam(kHobs, 0x100);
    // The non-zero fill makes the zero-word check meaningful: a zero found there later must have
    // been written, and a write past the data would disturb the 0xA5 that follows.
    for (uint32_t i = 0; i < 0x100; ++i) m_.Poke8(kHobs + i, 0xA5);
    m_.AddRam(kVariablePpi, 4);
    m_.Poke32(kVariablePpi, kGetVariable.value);
    m_.AddRam(kPcdPpi, 0x60);
    // The sequence reaches the boolean getter through the seventh pointer of the PCD interface, at
    // offset 24.
    m_.Poke32(kPcdPpi + 4 * 6, kPcdGetBool.value);
  }

  // The expected list starts at a[1], so a[1] is the GUID pointer and a[4] the output pointer. The
  // output is written only on success; a failed lookup leaves it as the caller set it.
  void ExpectLocate(const Guid& guid, EfiStatus status, uint32_t interface) {
    m_.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, status,
                     [guid, status, interface](StrictMachine& f, const std::vector<uint32_t>& a) {
                       EXPECT_EQ(f.PeekGuid(a[1]), guid);
                       if (status == EFI_SUCCESS) f.Poke32(a[4], interface);
                     });
  }
  void ExpectMarker(Marker marker) { m_.ExpectIoWrite8(kMarkerPort, marker); }
  // `length` covers the whole HOB: an 8-byte header, the 16-byte GUID and then the data, so 4 data
  // bytes make 28. The fake supplies only the address; the GUID checked after the run must come
  // from the code under test.
  void ExpectCreateHob(uint32_t length, bool fails, uint32_t at) {
    m_.ExpectService(PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, length, kAnyArg},
                     fails ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS,
                     [fails, at](StrictMachine& f, const std::vector<uint32_t>& a) {
                       if (!fails) f.Poke32(a[3], at);
                     });
  }
  // Checks both the address passed and what the record there holds: flags at +0, a GUID pointer at
  // +4 and the handler at +8. In 0x80000020 the top bit ends the list, so each call registers just
  // one record, and 0x20 marks a callback notification.
  void ExpectRegistration(const Registration& r, EfiStatus status) {
    const uint32_t table = m_.ImageTable(ModuleNotifyDescriptors().words).value;
    const uint32_t record = table + kDescriptorSize * r.record;
    m_.ExpectService(PeiServiceSlot::kNotifyPpi, {record}, status,
                     [r, record](StrictMachine& f, const std::vector<uint32_t>&) {
                       EXPECT_EQ(f.Peek32(record), 0x80000020u);
                       EXPECT_EQ(f.PeekGuid(f.Peek32(record + 4)), r.guid);
                       EXPECT_EQ(f.FunctionNameAt(PhysAddr(f.Peek32(record + 8))), r.handler);
                     });
  }

  StrictMachine m_;
};

TEST_P(StartupSequenceTest, RunsInOrderAndReturnsTheLastRegistrationsStatus) {
  const StartupCase& c = GetParam();
  const StartupPlan plan = {FakeTpm,
                            FakePostCode,
                            FakeCrashLogs,
                            FakeBoard,
                            FakeSetupPads,
                            FakeLock,
                            &ModuleNotifyDescriptors()};

  ExpectMarker(kTpm);
  m_.ExpectIoWrite32(kPostCodeMarkerPort, 0x9600);
  ExpectLocate(kReadOnlyVariable2PpiGuid, c.variable_service ? EFI_SUCCESS : EFI_NOT_FOUND,
               kVariablePpi);
  // When the lookup fails there is no interface to call, so a GetVariable call would be an
  // unexpected access.
  if (c.variable_service) {
    m_.ExpectCall(kGetVariable, {kVariablePpi, kAnyArg, kAnyArg, 0, kAnyArg, kAnyArg},
                  c.setup_status, [](StrictMachine& f, const std::vector<uint32_t>& a) {
                    EXPECT_EQ(f.PeekGuid(a[2]), GetSetupVariableInfo(SetupVariable::kSetup).vendor);
                    // The size word is in and out; on entry it must give the full `Setup` buffer
                    // size.
                    EXPECT_EQ(f.Peek32(a[4]), 0x979u);
                  });
  }
  // A missing service and an error status both count as a failed read. A warning has the top bit
  // clear, so it does not select the crash logs.
  if (!c.variable_service || EfiError(c.setup_status)) ExpectMarker(kCrashLogs);
  ExpectMarker(kBoard);
  ExpectLocate(kPcdPpiGuid, EFI_SUCCESS, kPcdPpi);
  m_.ExpectCall(kPcdGetBool, {0x4B}, c.pad_actions_pcd ? 1 : 0);
  if (c.pad_actions_pcd) ExpectMarker(kSetupPads);
  ExpectMarker(kLock);
  ExpectCreateHob(24 + 4, c.fv_hob_fails, kFvHob);
  ExpectRegistration(kRegistrations[0], c.notify[0]);
  ExpectCreateHob(24 + 2, c.zero_hob_fails, kZeroHob);
  // All the remaining registrations are expected whatever the earlier ones returned, which is how
  // the cases show that a refusal does not stop the sequence.
  for (int i = 1; i < 4; ++i) ExpectRegistration(kRegistrations[i], c.notify[i]);
  m_.ExpectIoWrite32(kPostCodeMarkerPort, 0x967F);

  EXPECT_EQ(RunStartupSequence(m_, PhysAddr(StrictMachine::kServicesPointer), plan), c.result)
      << c.what;
  m_.Verify();

  if (!c.fv_hob_fails) {
    EXPECT_EQ(m_.PeekGuid(kFvHob + 8), kFvRecordHobGuid);
    // The data starts at +24, behind the header and the GUID.
    EXPECT_EQ(m_.Peek32(kFvHob + 24), kVolumeRecords + 32 * kCurrentVolume);
  }
  if (!c.zero_hob_fails) {
    EXPECT_EQ(m_.PeekGuid(kZeroHob + 8), kZeroHobGuid);
    EXPECT_EQ(m_.Peek16(kZeroHob + 24), 0);
    EXPECT_EQ(m_.Peek8(kZeroHob + 26), 0xA5);  // two data bytes only
  }
  // The sequence must give back all the fake stack it took, including the buffer for the `Setup`
  // read.
  EXPECT_EQ(m_.StackInUse(), 0u);
}

StartupCase Case(const char* what) {
  StartupCase c;
  c.what = what;
  return c;
}
StartupCase SetupFails(const char* what, EfiStatus status) {
  StartupCase c = Case(what);
  c.setup_status = status;
  return c;
}
// `call` is the position in call order, not the record number. `result` is given separately
// because only a refusal at position 3 reaches the caller.
StartupCase NotifyFails(const char* what, int call, EfiStatus result) {
  StartupCase c = Case(what);
  c.notify[call] = EFI_OUT_OF_RESOURCES;
  c.result = result;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Paths, StartupSequenceTest,
                         ::testing::Values(
                             Case("Setup read, PCD 0x4B FALSE"),
                             [] {
                               StartupCase c =
                                   Case("PCD 0x4B TRUE: setup pad actions before the lock");
                               c.pad_actions_pcd = true;
                               return c;
                             }(),
                             SetupFails("Setup absent: crash logs", EFI_NOT_FOUND),
                             SetupFails("Setup stored larger: crash logs", EFI_BUFFER_TOO_SMALL),
                             SetupFails("Setup warning: no crash logs", StatusFromWord(0x00000004)),
                             [] {
                               // With the PCD also TRUE, both conditional steps run in one pass:
                               // the crash logs before the board actions, the setup pads after
                               // them.
                               StartupCase c = Case("no variable service: crash logs");
                               c.variable_service = false;
                               c.pad_actions_pcd = true;
                               return c;
                             }(),
                             [] {
                               StartupCase c = Case("HOBs that cannot be created are skipped");
                               c.fv_hob_fails = true;
                               c.zero_hob_fails = true;
                               return c;
                             }(),
                             NotifyFails("record 2 refused", 0, EFI_SUCCESS),
                             NotifyFails("record 3 refused", 1, EFI_SUCCESS),
                             NotifyFails("record 1 refused", 2, EFI_SUCCESS),
                             NotifyFails("record 4 refused: the entry result", 3,
                                         EFI_OUT_OF_RESOURCES)));

TEST(ModuleNotifyDescriptorsTest, DispatchRecordIsLeftToTheDispatcher) {
  StrictMachine m;
  const PhysAddr record =
      NotifyDescriptorAddress(m, ModuleNotifyDescriptors(), NotifyDescriptor::kDispatchSignal);
  ASSERT_FALSE(record.IsNull());
  // This record has type 0x40, a dispatch notification, where the four registered by the sequence
  // have 0x20. The sequence does not register it, so its contents are checked directly.
  EXPECT_EQ(m.Read32(record), 0x80000040u);
  EXPECT_EQ(m.PeekGuid(m.Read32(record + 4)),
            (Guid{0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}}));
  EXPECT_EQ(m.FunctionNameAt(PhysAddr(m.Read32(record + 8))), "DispatchNotificationHandler");
}

// A step that is not part of the build is skipped; an empty record is not registered
// and, for record 4, leaves the entry result EFI_SUCCESS.
uint64_t TestHandler(Machine&, const uint32_t*, uint32_t) { return StatusWord(EFI_SUCCESS); }
constexpr ImageWord kE = ImageWord::Literal(0);
// Five records of three words each. Only words 3 to 5 are filled, which is record 2 at byte offset
// 12.
constexpr NotifyDescriptorTable kOnlyRecordTwo = {{
    kE,
    kE,
    kE,
    ImageWord::Literal(0x80000020),
    ImageWord::AddressOf(kPolicyServiceGuid),
    ImageWord::Function(TestHandler, "TestHandler"),
    kE,
    kE,
    kE,
    kE,
    kE,
    kE,
    kE,
    kE,
    kE,
}};

TEST(StartupSequencePartialTest, AbsentStepsAndRecordsAreSkipped) {
  StrictMachine m;
  m.Poke32(StrictMachine::kServicesPointer + 0x38, kVolumeRecords);
  m.Poke32(StrictMachine::kServicesPointer + 0x50, 0);
  // Null steps leave no port writes, not even progress codes. The variable and PCD lookups are
  // still expected, because the sequence makes them itself.
  const StartupPlan plan = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &kOnlyRecordTwo};
  m.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg},
                  EFI_NOT_FOUND);  // variables
  m.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, EFI_NOT_FOUND);  // PCD
  m.ExpectService(PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, 28, kAnyArg},
                  EFI_OUT_OF_RESOURCES);
  // The only registration call expected, although the sequence asks for four records. Its failure
  // must not show in the result, which comes from the empty record 4.
  m.ExpectService(PeiServiceSlot::kNotifyPpi, {m.ImageTable(kOnlyRecordTwo.words).value + 12},
                  EFI_OUT_OF_RESOURCES);
  m.ExpectService(PeiServiceSlot::kCreateHob, {kHobTypeGuidExtension, 26, kAnyArg},
                  EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RunStartupSequence(m, PhysAddr(StrictMachine::kServicesPointer), plan), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei
