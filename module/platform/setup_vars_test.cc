/*
 * Runs both setup variable readers against a scripted machine that stands in for the platform.
 * Each test queues the calls it expects, the PPI lookup first, then one or two GetVariable calls
 * with a pool allocation between them where a copy is made, and then checks the status and the
 * memory left behind. Handlers attached to the expectations check the arguments and play the
 * service's part by writing into the machine's memory. Buffers and outputs are mostly filled with
 * non-zero values beforehand, so that a zero found afterwards must have been written by the
 * reader.
 */
#include "module/platform/setup_vars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::Arg;
using testing::kAnyArg;
using testing::StrictMachine;

// Addresses in the simulated platform. The PPI and the pool are backed by RAM; kGetVariable is
// only a value to call, matched by ExpectCall.
constexpr uint32_t kVariablePpi = 0x00400000;
constexpr PhysAddr kGetVariable(0xFEE10000);
constexpr uint32_t kPool = 0x00500000;

// Stops at the terminator or after 64 units, so a name without a terminator cannot keep the loop
// running.
std::u16string PeekName(const StrictMachine& m, uint32_t a) {
  std::u16string s;
  for (uint16_t c; (c = m.Peek16(a)) != 0 && s.size() < 64; a += 2) s.push_back(c);
  return s;
}

class SetupVariableTest : public ::testing::Test {
 protected:
  SetupVariableTest() {
    m_.AddRam(kVariablePpi, 0x10);
    // Member 0 of the PPI is the function pointer that the reader fetches before each call.
    m_.Poke32(kVariablePpi, kGetVariable.value);
    m_.AddRam(kPool, 0x1000);
  }

  void ExpectLocateVariablePpi(EfiStatus status = EFI_SUCCESS) {
    // The expected list starts at the GUID, but the handler's a[0] is the PEI services pointer
    // that comes before it. The GUID is therefore a[1] and the address that receives the PPI is
    // a[4].
    m_.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0, 0, kAnyArg}, status,
                     [status](StrictMachine& f, const std::vector<uint32_t>& a) {
                       EXPECT_EQ(f.PeekGuid(a[1]), kReadOnlyVariable2PpiGuid);
                       if (status == EFI_SUCCESS) f.Poke32(a[4], kVariablePpi);
                     });
  }

  // GetVariable(this, name, guid, no attributes, size*, data*): checks the name, the
  // vendor GUID and the size passed in, then writes `bytes` (if any) and `size_out`.
  void ExpectGetVariable(const std::u16string& name, const Guid& vendor, uint32_t size_in,
                         EfiStatus status, std::vector<uint8_t> bytes, uint32_t size_out,
                         Arg data = kAnyArg) {
    // A plain call has no services pointer, so here the handler's indexes match the expected list:
    // a[4] is the size address and a[5] the data address. The lambda captures by copy because it
    // runs after this helper has returned.
    m_.ExpectCall(kGetVariable, {kVariablePpi, kAnyArg, kAnyArg, 0, kAnyArg, data}, status,
                  [=](StrictMachine& f, const std::vector<uint32_t>& a) {
                    EXPECT_EQ(PeekName(f, a[1]), name);
                    EXPECT_EQ(f.PeekGuid(a[2]), vendor);
                    EXPECT_EQ(f.Peek32(a[4]), size_in);
                    // The query call passes a null data address, so nothing may be written for an
                    // empty `bytes`.
                    if (!bytes.empty())
                      f.Poke(a[5], bytes.data(), static_cast<uint32_t>(bytes.size()));
                    // Written for failing statuses too, as the query-size path takes the length
                    // from an EFI_BUFFER_TOO_SMALL reply.
                    f.Poke32(a[4], size_out);
                  });
  }

  StrictMachine m_;
};

// Names, vendor GUIDs and read sizes of the fixed-size variables.
struct FixedVariable {
  SetupVariable variable;
  const char16_t* name;
  Guid vendor;
  uint32_t size;
};

class FixedSizeReadTest : public SetupVariableTest,
                          public ::testing::WithParamInterface<FixedVariable> {};

TEST_P(FixedSizeReadTest, ReadsTheNamedVariableWithItsSize) {
  const FixedVariable& v = GetParam();
  std::vector<uint8_t> buffer(v.size, 0xAA);
  ExpectLocateVariablePpi();
  // The service supplies a single byte and reports length 1, so the rest of the buffer has to come
  // from the zeroed frame.
  ExpectGetVariable(v.name, v.vendor, v.size, EFI_SUCCESS, {0x5A}, 1);
  EXPECT_EQ(ReadSetupVariable(m_, v.variable, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x5A);
  // ASSERT stops at the first wrong byte; EXPECT could report up to 0x978 of them for kSetup.
  for (uint32_t i = 1; i < v.size; ++i) ASSERT_EQ(buffer[i], 0) << i;
  // The reader's stack frame must be released by the time it returns.
  EXPECT_EQ(m_.StackInUse(), 0u);
}

// The values are written out again instead of being taken from the table, so an accidental edit
// there fails a test. Query-size variables do not belong here: with size 0 the test would have no
// buffer[0] to check.
INSTANTIATE_TEST_SUITE_P(
    Variables, FixedSizeReadTest,
    ::testing::Values(
        FixedVariable{
            SetupVariable::kSetup,
            u"Setup",
            {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}},
            0x979},
        FixedVariable{
            SetupVariable::kSaSetup,
            u"SaSetup",
            {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}},
            0x43A},
        FixedVariable{
            SetupVariable::kPchSetup,
            u"PchSetup",
            {0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}},
            0x6C8},
        FixedVariable{
            SetupVariable::kCpuSetup,
            u"CpuSetup",
            {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}},
            0x249},
        FixedVariable{
            SetupVariable::kSiSetup,
            u"SiSetup",
            {0xAAF8E719, 0x48F8, 0x4099, {0xA6, 0xF7, 0x64, 0x5F, 0xBD, 0x69, 0x4C, 0x3D}},
            7},
        FixedVariable{
            SetupVariable::kMeSetup,
            u"MeSetup",
            {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}},
            0x35},
        FixedVariable{
            SetupVariable::kTraceHubData,
            u"TraceHubData",
            {0x23B1D397, 0x1EBD, 0x40E1, {0x8C, 0x2D, 0x65, 0x87, 0x7A, 0x57, 0x0B, 0x99}},
            4}));

// What a fixed-size read of `Setup` leaves in the buffer for each kind of answer.
struct ReadOutcome {
  const char* what;
  EfiStatus status;
  // Also the length the service reports back.
  uint32_t bytes_written;  // by the service into the data buffer (0x33 each)
  bool bytes_kept;
};

class SetupReadStatusTest : public SetupVariableTest,
                            public ::testing::WithParamInterface<ReadOutcome> {};

TEST_P(SetupReadStatusTest, BufferHoldsTheVariableOnlyWhenTheReadDidNotFail) {
  const ReadOutcome& c = GetParam();
  VariableBuffer<kSetupSize> setup;
  for (uint8_t& b : setup.bytes) b = 0xAA;
  ExpectLocateVariablePpi();
  ExpectGetVariable(u"Setup", GetSetupVariableInfo(SetupVariable::kSetup).vendor, kSetupSize,
                    c.status, std::vector<uint8_t>(c.bytes_written, 0x33), c.bytes_written);
  ReadInto(m_, SetupVariable::kSetup, setup);
  EXPECT_EQ(setup.status, c.status);
  for (uint32_t i = 0; i < kSetupSize; ++i) {
    // With 10 bytes written and kept, offsets 0 to 9 hold 0x33 and the rest are 0. In the device
    // error case 20 bytes reach the frame, yet the whole buffer must be 0.
    const uint8_t expected = c.bytes_kept && i < c.bytes_written ? 0x33 : 0;
    ASSERT_EQ(setup.bytes[i], expected) << c.what << " at " << i;
  }
}

// A status word of 4 lacks the error bit, so it counts as a warning and the data is copied out as
// on success.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetupReadStatusTest,
    ::testing::Values(ReadOutcome{"whole variable", EFI_SUCCESS, kSetupSize, true},
                      ReadOutcome{"short variable", EFI_SUCCESS, 10, true},
                      ReadOutcome{"warning keeps the data", StatusFromWord(0x00000004), 10, true},
                      ReadOutcome{"stored larger than the read", EFI_BUFFER_TOO_SMALL, 0, false},
                      ReadOutcome{"absent", EFI_NOT_FOUND, 0, false},
                      ReadOutcome{"failure after writing part", EFI_DEVICE_ERROR, 20, false}));

TEST_F(SetupVariableTest, MissingVariableServiceIsAFailedRead) {
  VariableBuffer<kSiSetupSize> si;
  for (uint8_t& b : si.bytes) b = 0xAA;
  // No GetVariable call is queued, because the reader returns as soon as the lookup fails.
  ExpectLocateVariablePpi(EFI_NOT_FOUND);
  ReadInto(m_, SetupVariable::kSiSetup, si);
  EXPECT_EQ(si.status, EFI_NOT_FOUND);
  EXPECT_FALSE(si.Ok());
  for (uint8_t b : si.bytes) EXPECT_EQ(b, 0);
}

// No machine call is queued: the size of 0 is rejected before the PPI is looked up.
TEST_F(SetupVariableTest, QuerySizeVariablesAreNotReadAsFixedSize) {
  uint8_t buffer[4] = {};
  EXPECT_EQ(ReadSetupVariable(m_, SetupVariable::kVexarVmdOsVariable, buffer),
            EFI_INVALID_PARAMETER);
}

TEST(VariableBufferTest, FieldsAreLittleEndianAndZeroBeyondTheEnd) {
  VariableBuffer<4> b{{0x78, 0x56, 0x34, 0x12}, EFI_SUCCESS};
  EXPECT_EQ(b.U32(0), 0x12345678u);
  EXPECT_EQ(b.U16(1), 0x3456u);
  // The low byte is the last one in the buffer, 0x12; the high byte lies past the end and reads as
  // 0.
  EXPECT_EQ(b.U16(3), 0x0012u);
  EXPECT_EQ(b.U8(4), 0u);
  // Offsets 0xFFFFFFFE to 0x100000001 are all past the end. If they wrapped at 32 bits, the last
  // two would hit bytes 0 and 1 and give 0x56780000.
  EXPECT_EQ(b.U32(0xFFFFFFFE), 0u);
}

// --- Query-size reads ----------------------------------------------------------

const Guid& MebxGuid() { return GetSetupVariableInfo(SetupVariable::kMeBiosExtensionSetup).vendor; }

TEST_F(SetupVariableTest, QuerySizeReadCopiesTheStoredVariableIntoZeroedPool) {
  // The fill is 0x10 bytes longer than the variable, which leaves a guard area behind the copy.
  for (uint32_t i = 0; i < 0x40; ++i) m_.Poke8(kPool + i, 0xCC);
  ExpectLocateVariablePpi();
  // The last argument requires a null data address for the query; the second read below must pass
  // the pool instead.
  ExpectGetVariable(u"MeBiosExtensionSetup", MebxGuid(), 0, EFI_BUFFER_TOO_SMALL, {}, 0x30, 0u);
  // As with the PPI lookup, the services pointer is a[0], so a[2] is where the pool address goes.
  m_.ExpectService(PeiServiceSlot::kAllocatePool, {0x30, kAnyArg}, EFI_SUCCESS,
                   [](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[2], kPool); });
  ExpectGetVariable(u"MeBiosExtensionSetup", MebxGuid(), 0x30, EFI_SUCCESS, {1, 2, 3}, 0x30, kPool);
  PhysAddr pool;
  uint32_t size = 0;
  EXPECT_EQ(ReadSetupVariableQuerySize(m_, SetupVariable::kMeBiosExtensionSetup, &pool, &size),
            EFI_SUCCESS);
  EXPECT_EQ(pool, PhysAddr(kPool));
  EXPECT_EQ(size, 0x30u);
  EXPECT_EQ(m_.Peek8(kPool + 2), 3);
  EXPECT_EQ(m_.Peek8(kPool + 3), 0);  // zeroed by the allocation, not written by the read
  // The first byte after the copy: neither the zeroing nor the read may go beyond 0x30 bytes.
  EXPECT_EQ(m_.Peek8(kPool + 0x30), 0xCC);
}

struct QueryOutcome {
  const char* what;
  // Answer to the size query, the only GetVariable call in these cases.
  EfiStatus first_status;
  bool pool_fails;
  EfiStatus result;
};

class QuerySizeNoDataTest : public SetupVariableTest,
                            public ::testing::WithParamInterface<QueryOutcome> {};

TEST_P(QuerySizeNoDataTest, LeavesNoPool) {
  const QueryOutcome& c = GetParam();
  const Guid& vmd = GetSetupVariableInfo(SetupVariable::kVexarVmdOsVariable).vendor;
  ExpectLocateVariablePpi();
  // The reply claims 0x20 bytes in each case, so the final size of 0 shows that this length is not
  // passed on when there is no copy.
  ExpectGetVariable(u"VexarVmdOsVariable", vmd, 0, c.first_status, {}, 0x20, 0u);
  // Allocation is reached only after EFI_BUFFER_TOO_SMALL; the other rows return before it.
  if (c.pool_fails)
    m_.ExpectService(PeiServiceSlot::kAllocatePool, {0x20, kAnyArg}, EFI_OUT_OF_RESOURCES);
  // Non-zero starting values prove that the reader clears both outputs itself.
  PhysAddr pool(0x1234);
  uint32_t size = 99;
  EXPECT_EQ(ReadSetupVariableQuerySize(m_, SetupVariable::kVexarVmdOsVariable, &pool, &size),
            c.result)
      << c.what;
  EXPECT_EQ(pool, kNullAddr);
  EXPECT_EQ(size, 0u);
}

// The empty variable row shows that EFI_SUCCESS alone does not promise a pool, so callers have to
// check the address as well.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, QuerySizeNoDataTest,
    ::testing::Values(QueryOutcome{"absent", EFI_NOT_FOUND, false, EFI_NOT_FOUND},
                      QueryOutcome{"empty variable", EFI_SUCCESS, false, EFI_SUCCESS},
                      QueryOutcome{"pool exhausted", EFI_BUFFER_TOO_SMALL, true,
                                   EFI_OUT_OF_RESOURCES}));

}  // namespace
}  // namespace pei
