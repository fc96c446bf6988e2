/*
 * Checks crash-log collection against a scripted machine: a test queues the register accesses and
 * PEI service calls it expects, in order, and then calls the code under test. One half covers the
 * mailbox path, where a discovery command says where the records lie; the other covers the path
 * that finds its device through a PCI capability. Both open a memory window, probe records,
 * allocate pages, build a HOB of 16-byte entries, copy the data and close the window. The
 * fixtures' helpers queue expectations and do no collecting, so they must be called in the order
 * the collector acts. Tests that go on to inspect memory call Verify first.
 */
#include "module/crashlog/crash_log.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::PeiScript;
using testing::StrictMachine;

// Backing store for the pages handed out by Pages(). It is 1 MiB, which bounds what one test can
// allocate in total.
constexpr uint32_t kPagesRam = 0x00D00000;
constexpr uint32_t kPagesRamSize = 0x00100000;

// The register is ORed in, not added, which works because the low 12 bits of a function's address
// are zero: 0xA2000 with register 0x10 gives 0xA2010.
uint32_t Cfg(PciCfgAddress device, uint32_t reg) {
  return PciCfgMemAddress(PciCfgAddress{device.value | reg}).value;
}

class CrashLogTest : public ::testing::Test {
 protected:
  CrashLogTest() { m.AddRam(kPagesRam, kPagesRamSize); }

  // One 10 us (35-tick) or 1 us (3-tick) wait on the PM timer: the read that sets the
  // target and one read past it.
  void Delay(uint32_t ticks) {
    // The PM timer runs at about 3.58 MHz, so 10 us is 35 whole ticks and 1 us is 3. The second
    // read lies one tick beyond the target, so a wait costs exactly two reads here.
    m.ExpectIoRead32(kAcpiPmTimerPort.value, 0x1000);
    m.ExpectIoRead32(kAcpiPmTimerPort.value, 0x1000 + ticks + 1);
  }
  void MailboxWait() { Delay(35); }

  // A mailbox command with zero inputs whose status reads `busy_polls` times busy
  // before `final_status`; the output dwords are read when `output` is given.
  void Command(uint8_t sub, uint32_t busy_polls, uint32_t final_status,
               const std::vector<uint32_t>& output = {}) {
    // All four input dwords are written even when they are zero, and before the command word.
    for (uint32_t i = 0; i < 4; ++i) m.ExpectWrite32(kMailboxInput + 4 * i, 0);
    // The sub-command sits from bit 12 up: sub-command 5 gives 0x000450A6.
    m.ExpectWrite32(kMailboxCommand, 0x000400A6u | uint32_t{sub} << 12);
    for (uint32_t i = 0; i < busy_polls; ++i) {
      m.ExpectRead32(kMailboxStatus, kMailboxStatusBusy);
      MailboxWait();
    }
    // The deciding status read has no wait after it.
    m.ExpectRead32(kMailboxStatus, final_status);
    for (size_t i = 0; i < output.size(); ++i) m.ExpectRead32(kMailboxOutput + 4 * i, output[i]);
  }
  // Discovery reads all four output dwords, though its result is built from the first two.
  void Discovery(uint32_t d0, uint32_t d1 = 0) { Command(kMailboxDiscovery, 0, 0, {d0, d1, 0, 0}); }

  // AllocatePages of `count` boot-services pages, handed out from kPagesRam.
  uint32_t Pages(uint32_t count, bool succeed = true) {
    if (!succeed) {
      m.ExpectService(PeiServiceSlot::kAllocatePages,
                      {kEfiBootServicesData, count, testing::kAnyArg}, EFI_OUT_OF_RESOURCES);
      return 0;
    }
    const uint32_t address = next_page_;
    next_page_ += count * kPageSize;
    m.ExpectService(PeiServiceSlot::kAllocatePages, {kEfiBootServicesData, count, testing::kAnyArg},
                    EFI_SUCCESS, [address](StrictMachine& f, const std::vector<uint32_t>& a) {
                      // The callback's argument list starts one place before the listed arguments,
                      // so a[2] is the page count and a[3] the address of the result. The pages
                      // are filled with 0xAF so that a test can tell bytes the collector wrote
                      // from bytes it left alone.
                      std::vector<uint8_t> junk(a[2] * kPageSize, 0xAF);
                      f.Poke(address, junk.data(), static_cast<uint32_t>(junk.size()));
                      f.Poke64(a[3], address);
                    });
    return address;
  }

  // 32-bit reads of a record at `offset` in the window; the dwords count up from `seed`.
  std::vector<uint32_t> ExpectRecordCopy(uint32_t offset, uint32_t bytes, uint32_t seed) {
    // The first dword equals `seed`, so pass the value that the earlier probe of the same record
    // returned; the collector reads that dword again when it copies.
    std::vector<uint32_t> dwords;
    for (uint32_t i = 0; i < bytes / 4; ++i) {
      dwords.push_back(seed + i);
      m.ExpectRead32(kCrashLogWindowBase + offset + 4 * i, seed + i);
    }
    return dwords;
  }
  void ExpectCopied(uint32_t address, const std::vector<uint32_t>& dwords) {
    // A failed ASSERT leaves this helper at the first wrong dword, which avoids a flood of
    // messages, but the calling test carries on.
    for (size_t i = 0; i < dwords.size(); ++i) {
      ASSERT_EQ(m.Peek32(address + 4 * static_cast<uint32_t>(i)), dwords[i]) << "dword " << i;
    }
  }
  // An entry is 16 bytes: a 64-bit address, a 32-bit size in bytes and a 32-bit field that must be
  // zero.
  void ExpectEntry(uint32_t entry, uint32_t address, uint32_t bytes) {
    EXPECT_EQ(m.Peek64(entry), address);
    EXPECT_EQ(m.Peek32(entry + 8), bytes);
    EXPECT_EQ(m.Peek32(entry + 12), 0u);
  }
  // Data address of the next HOB the fake hands out, after `length` bytes of HOBs.
  static uint32_t HobData(uint32_t earlier = 0) { return PeiScript::kHobRam + earlier + 24; }

  // Members are built in the order they are declared, so the machine has to stay above the script
  // that is constructed from it.
  StrictMachine m;
  PeiScript pei{m};
  uint32_t next_page_ = kPagesRam;
};

// --- Mailbox command ------------------------------------------------------------------

TEST_F(CrashLogTest, CommandWritesInputsThenCommandAndReadsOutputAfterBusyClears) {
  // Four different values, so that inputs written in the wrong order would show.
  const uint32_t input[4] = {0x11, 0x22, 0x33, 0x44};
  for (uint32_t i = 0; i < 4; ++i) m.ExpectWrite32(kMailboxInput + 4 * i, input[i]);
  m.ExpectWrite32(kMailboxCommand, 0x000450A6u);
  m.ExpectRead32(kMailboxStatus, 1);
  MailboxWait();
  m.ExpectRead32(kMailboxStatus, 0);
  for (uint32_t i = 0; i < 4; ++i) m.ExpectRead32(kMailboxOutput + 4 * i, 0xA0 + i);
  uint32_t output[4] = {};
  EXPECT_EQ(MailboxCommand(m, 5, input, output), EFI_SUCCESS);
  EXPECT_EQ(output[0], 0xA0u);
  EXPECT_EQ(output[3], 0xA3u);
}

// One way for a command to fail. The status is polled busy `busy_polls` times, and `last_status`
// then decides the result.
struct CommandFailureCase {
  const char* name;
  uint32_t busy_polls;  // waits before the last status read
  uint32_t last_status;
  EfiStatus expected;
};

class MailboxCommandFailure : public CrashLogTest,
                              public ::testing::WithParamInterface<CommandFailureCase> {};

// No output read is queued, since a failed command must leave the output registers alone.
TEST_P(MailboxCommandFailure, ReadsNoOutput) {
  const CommandFailureCase& c = GetParam();
  for (uint32_t i = 0; i < 4; ++i) m.ExpectWrite32(kMailboxInput + 4 * i, 0);
  m.ExpectWrite32(kMailboxCommand, 0x000410A6u);
  for (uint32_t i = 0; i < c.busy_polls; ++i) {
    // Adding the busy bit keeps the early polls busy even when the last status is idle: with
    // last_status 2 the reads give 3, 3 and then 2.
    m.ExpectRead32(kMailboxStatus, c.last_status | kMailboxStatusBusy);
    MailboxWait();
  }
  m.ExpectRead32(kMailboxStatus, c.last_status);
  const uint32_t zero[4] = {};
  uint32_t output[4] = {};
  EXPECT_EQ(MailboxCommand(m, 1, zero, output), c.expected);
}

// Status bit 0 is busy and bit 1 is error. With both set after the last wait (3), the error wins
// over the timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailboxCommandFailure,
    ::testing::Values(
        CommandFailureCase{"StaysBusyTimesOutAfter100001Waits", kMailboxMaxWaits, 1, EFI_TIMEOUT},
        CommandFailureCase{"StaysBusyWithErrorBit", kMailboxMaxWaits, 3, EFI_DEVICE_ERROR},
        CommandFailureCase{"ErrorBitOnceIdle", 2, 2, EFI_DEVICE_ERROR}),
    [](const ::testing::TestParamInfo<CommandFailureCase>& i) { return i.param.name; });

// Nothing is queued, because the null pointer has to be refused before the mailbox is written.
TEST_F(CrashLogTest, DiscoveryWithoutOutputTouchesNothing) {
  EXPECT_EQ(ReadMailboxDiscovery(m, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CrashLogTest, DiscoveryJoinsOutputDwordsZeroAndOne) {
  Discovery(0x12345678, 0x9ABCDEF0);
  uint64_t value = 0;
  EXPECT_EQ(ReadMailboxDiscovery(m, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x9ABCDEF012345678ull);
}

// --- Mailbox collection --------------------------------------------------------------

class MailboxCollection : public CrashLogTest {
 protected:
  // A vendor id of 0xFFFF is what a PCI read returns when no device answers, so it stands for an
  // absent device.
  void VendorId(uint16_t id) { m.ExpectRead16(Cfg(kMailboxCrashLogDevice, 0), id); }
  // The base address is written before memory decoding is enabled, so the device never decodes a
  // stale address. Only bit 1 of the command register is added (0x0100 becomes 0x0102); the other
  // bits are kept.
  void OpenWindow() {
    VendorId(0xABCD);
    m.ExpectWrite32(Cfg(kMailboxCrashLogDevice, 0x10), kCrashLogWindowBase);
    m.ExpectRead16(Cfg(kMailboxCrashLogDevice, 4), 0x0100);
    m.ExpectWrite16(Cfg(kMailboxCrashLogDevice, 4), 0x0102);
  }
  // The command register is read afresh, not restored from the value seen at opening. Bits 0 and 1
  // are cleared (0x0107 becomes 0x0104), and the base address goes back to zero only once decoding
  // is off.
  void CloseWindow() {
    m.ExpectRead16(Cfg(kMailboxCrashLogDevice, 4), 0x0107);
    m.ExpectWrite16(Cfg(kMailboxCrashLogDevice, 4), 0x0104);
    m.ExpectWrite32(Cfg(kMailboxCrashLogDevice, 0x10), 0);
  }
  // The collector takes one 16-byte pool node per record, before it knows whether the record is
  // valid.
  void Node() { pei.AllocatePool(16); }
  void Window(uint32_t offset, uint32_t value) {
    m.ExpectRead32(kCrashLogWindowBase + offset, value);
  }
  // The variable is supplied at its full size, with every byte zero except the one that controls
  // the follow-up.
  void SetupByte8F0(uint8_t value) {
    std::vector<uint8_t> setup(kSetupSize, 0);
    setup[kSetupCrashLogFollowUpOffset] = value;
    pei.GetVariable(u"Setup", EFI_SUCCESS, setup);
  }
};

// Discovery values that must end the collection before any configuration access.
struct RefusalCase {
  const char* name;
  uint32_t d0;
};

class MailboxRefusal : public MailboxCollection,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MailboxRefusal, StopsAfterDiscovery) {
  Discovery(GetParam().d0);
  CollectMailboxCrashLog(m);
}

// Bit 0 says that records are available and bits 2 and 3 hold the format. Format 0 is refused when
// bit 1 is set and format 1 when bit 31 is set, so 0x00000003 and 0x80000005 both stop despite
// having records.
INSTANTIATE_TEST_SUITE_P(Cases, MailboxRefusal,
                         ::testing::Values(RefusalCase{"NoRecords", 0x01000300},
                                           RefusalCase{"Format0NotAllowed", 0x00000003},
                                           RefusalCase{"Format1NotAllowed", 0x80000005},
                                           RefusalCase{"Format2", 0x00000009},
                                           RefusalCase{"Format3", 0x0000000D}),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) {
                           return i.param.name;
                         });

TEST_F(MailboxCollection, FailedDiscoveryStops) {
  Command(kMailboxDiscovery, 0, kMailboxStatusError);
  CollectMailboxCrashLog(m);
}

// The window was never opened, so no closing accesses are expected either.
TEST_F(MailboxCollection, AbsentDeviceStopsBeforeTheWindow) {
  Discovery(0x00000001);
  VendorId(0xFFFF);
  CollectMailboxCrashLog(m);
}

TEST_F(MailboxCollection, Format0WithSizeZeroCopies0x300DwordsAndSendsSetupFollowUp) {
  Discovery(0x02000001);  // record at 0x200, size field 0
  OpenWindow();
  Node();
  Window(0x200, 0x1234);
  // 0x300 dwords are 3072 bytes, which fit in one 4 KiB page.
  const uint32_t copy = Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 16);
  const std::vector<uint32_t> dwords = ExpectRecordCopy(0x200, 3072, 0x1234);
  SetupByte8F0(1);
  Command(kMailboxFollowUpSetup, 1, 0);
  CloseWindow();
  CollectMailboxCrashLog(m);
  // The mailbox path does not clear its pages, so the 0xAF filler right after the record must
  // survive the copy.
  m.Verify();

  EXPECT_EQ(m.PeekGuid(PeiScript::kHobRam + 8), kMailboxCrashLogHobGuid);
  ExpectEntry(HobData(), copy, 3072);
  ExpectCopied(copy, dwords);
  EXPECT_EQ(m.Peek32(copy + 3072), 0xAFAFAFAFu) << "copy ran past the record";
}

struct FollowUpCase {
  const char* name;
  EfiStatus setup_status;
  uint8_t byte_8f0;
  bool sends;
};

class MailboxSetupFollowUp : public MailboxCollection,
                             public ::testing::WithParamInterface<FollowUpCase> {};

TEST_P(MailboxSetupFollowUp, NeedsAReadableSetupWithByte8F0One) {
  const FollowUpCase& c = GetParam();
  // The upper half holds the offset, 0x100, and the bits from 4 up hold the size in dwords, here
  // 1.
  Discovery(0x01000011);  // format 0: one dword at 0x100
  OpenWindow();
  Node();
  Window(0x100, 7);
  Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 16);
  ExpectRecordCopy(0x100, 4, 7);
  std::vector<uint8_t> setup(kSetupSize, 0);
  setup[kSetupCrashLogFollowUpOffset] = c.byte_8f0;
  pei.GetVariable(u"Setup", c.setup_status, setup);
  if (c.sends) Command(kMailboxFollowUpSetup, 0, kMailboxStatusError);  // its error is ignored
  CloseWindow();
  CollectMailboxCrashLog(m);
}

// The byte must be exactly 1, not merely nonzero, and a failed variable read rules out the command
// whatever the byte holds.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailboxSetupFollowUp,
    ::testing::Values(FollowUpCase{"ByteOne", EFI_SUCCESS, 1, true},
                      FollowUpCase{"ByteTwo", EFI_SUCCESS, 2, false},
                      FollowUpCase{"SetupUnreadable", EFI_NOT_FOUND, 1, false}),
    [](const ::testing::TestParamInfo<FollowUpCase>& i) { return i.param.name; });

// Format 1: the table at 0x40 lists three records; the second is invalid and skipped.
// The first is 4100 bytes (two pages). Discovery bit 7 asks for sub-command 6; bit 5
// clear means no Setup follow-up.
TEST_F(MailboxCollection, Format1SkipsInvalidLaterRecordAndSendsCommand6) {
  // 0x85 sets bits 0, 2 and 7: records available, format 1 and sub-command 6 due. The upper half
  // of the second dword gives the table offset, 0x40.
  Discovery(0x00000085, 0x00400000);
  OpenWindow();
  Window(0x40, 3);
  Node();
  // A descriptor has the offset in its low half and the size in dwords in its high half. 0x401
  // dwords are 4100 bytes, 4 more than a page, hence two pages.
  Window(0x44, 0x04011000);  // 0x401 dwords at 0x1000
  Window(0x1000, 0x0000AAAA);
  const uint32_t first = Pages(2);
  Node();
  Window(0x48, 0x00102000);
  Window(0x2000, 0x80000000);  // bit 31: invalid
  Node();
  Window(0x4C, 0x00023000);  // 2 dwords at 0x3000
  Window(0x3000, 0x5);
  const uint32_t third = Pages(1);
  // The HOB comes after all the records have been probed, since its length depends on how many
  // were valid: two entries here, not three.
  pei.CreateHob(kHobTypeGuidExtension, 24 + 32);
  const std::vector<uint32_t> a = ExpectRecordCopy(0x1000, 4100, 0xAAAA);
  const std::vector<uint32_t> c = ExpectRecordCopy(0x3000, 8, 0x5);
  Command(kMailboxFollowUpDone, 0, 0);
  CloseWindow();
  CollectMailboxCrashLog(m);
  m.Verify();

  ExpectEntry(HobData(), first, 4100);
  ExpectEntry(HobData() + 16, third, 8);
  ExpectCopied(first, a);
  ExpectCopied(third, c);
}

// Bits 5 and 7 both set: sub-command 6 goes first, then the Setup read and
// sub-command 4.
TEST_F(MailboxCollection, Format1SendsCommand6BeforeTheSetupFollowUp) {
  Discovery(0x000000A5, 0x00400000);
  OpenWindow();
  Window(0x40, 1);
  Node();
  Window(0x44, 0x00011000);
  Window(0x1000, 3);
  Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 16);
  ExpectRecordCopy(0x1000, 4, 3);
  Command(kMailboxFollowUpDone, 0, 0);
  SetupByte8F0(1);
  Command(kMailboxFollowUpSetup, 0, 0);
  CloseWindow();
  CollectMailboxCrashLog(m);
}

// An invalid first record ends the collection, unlike an invalid later one, which is skipped. The
// table's second descriptor is therefore not read. A first dword of zero counts as invalid just as
// bit 31 does.
TEST_F(MailboxCollection, Format1WithInvalidFirstRecordCollectsNothing) {
  Discovery(0x00000025, 0x00400000);
  OpenWindow();
  Window(0x40, 2);
  Node();
  Window(0x44, 0x00011000);
  Window(0x1000, 0);
  CloseWindow();
  CollectMailboxCrashLog(m);
}

// In a format 1 table a size of 0 really means empty, whereas in format 0 it stands for 0x300
// dwords. The record keeps its place in the HOB with address 0 and size 0.
TEST_F(MailboxCollection, ValidRecordOfSizeZeroGetsAnEmptyEntryWithoutPages) {
  Discovery(0x00000025, 0x00400000);
  OpenWindow();
  Window(0x40, 2);
  Node();
  Window(0x44, 0x00001000);  // size 0
  Window(0x1000, 1);
  Node();
  Window(0x48, 0x00012000);
  Window(0x2000, 9);
  const uint32_t copy = Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 32);
  ExpectRecordCopy(0x2000, 4, 9);
  SetupByte8F0(0);
  CloseWindow();
  CollectMailboxCrashLog(m);
  m.Verify();
  ExpectEntry(HobData(), 0, 0);
  ExpectEntry(HobData() + 16, copy, 4);
}

// The flags name the stage that fails. The stages run in the order node, pages, HOB, so a failure
// means the later ones are not reached.
struct FailureCase {
  const char* name;
  bool node_fails;
  bool pages_fail;
  bool hob_fails;
};

class MailboxResourceFailure : public MailboxCollection,
                               public ::testing::WithParamInterface<FailureCase> {};

// Any failure closes the window and sends no follow-up command.
TEST_P(MailboxResourceFailure, ClosesTheWindow) {
  const FailureCase& c = GetParam();
  Discovery(0x00000025);  // format 1 with bit 5 set: a Setup follow-up would be due
  OpenWindow();
  // The second discovery dword is zero, so the table lies at the very start of the window.
  Window(0, 1);
  pei.AllocatePool(16, !c.node_fails);
  if (!c.node_fails) {
    Window(4, 0x00010100);
    Window(0x100, 1);
    Pages(1, !c.pages_fail);
    // When the HOB fails no record is copied, in contrast to the capability path, which still
    // copies.
    if (!c.pages_fail) pei.CreateHob(kHobTypeGuidExtension, 24 + 16, !c.hob_fails);
  }
  CloseWindow();
  CollectMailboxCrashLog(m);
}

INSTANTIATE_TEST_SUITE_P(Cases, MailboxResourceFailure,
                         ::testing::Values(FailureCase{"Node", true, false, false},
                                           FailureCase{"Pages", false, true, false},
                                           FailureCase{"Hob", false, false, true}),
                         [](const ::testing::TestParamInfo<FailureCase>& i) {
                           return i.param.name;
                         });

// A HOB holds at most 4094 entries (24 + 16 x 4094 bytes). Every valid record still
// gets its pages; with one record more than that the HOB is not built, as when it
// cannot be created, no follow-up is sent, and no later record is read.
struct CapacityCase {
  const char* name;
  uint32_t records;  // valid records the test expects to be read
  uint32_t count;    // the record table's count
  bool builds_hob;
};

class MailboxHobCapacity : public MailboxCollection,
                           public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(MailboxHobCapacity, LastRecordGetsItsPages) {
  const CapacityCase& c = GetParam();
  Discovery(0x00000025, 0x00400000);
  OpenWindow();
  Window(0x40, c.count);
  for (uint32_t i = 1; i <= c.records; ++i) {
    Node();
    // Size 0 needs no pages; the last record has one dword.
    Window(0x40 + 4 * i, i < c.records ? 0x00001000 : 0x00012000);
    // The empty records all share one location; only the last descriptor points elsewhere, so a
    // single page allocation is enough for thousands of records.
    Window(i < c.records ? 0x1000 : 0x2000, 1);
  }
  const uint32_t copy = Pages(1);
  if (c.builds_hob) {
    // The HOB length is a 16-bit field. 4094 entries give 24 + 65504 = 65528, which fits; one more
    // would give 65544 and wrap.
    pei.CreateHob(kHobTypeGuidExtension, static_cast<uint16_t>(24 + 16 * c.records));
    ExpectRecordCopy(0x2000, 4, 1);
    SetupByte8F0(0);
  }
  CloseWindow();
  CollectMailboxCrashLog(m);
  m.Verify();
  if (c.builds_hob) ExpectEntry(HobData() + 16 * (c.records - 1), copy, 4);
}

// In the last case the table claims far more records, yet reading must stop at the first one that
// no longer fits the HOB.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailboxHobCapacity,
    ::testing::Values(
        CapacityCase{"Fits", kMaxCrashLogEntries, kMaxCrashLogEntries, true},
        CapacityCase{"OneTooMany", kMaxCrashLogEntries + 1, kMaxCrashLogEntries + 1, false},
        CapacityCase{"OneTooManyEndsTheTable", kMaxCrashLogEntries + 1, 0xFFFFFFFF, false}),
    [](const ::testing::TestParamInfo<CapacityCase>& i) { return i.param.name; });

// A record table that claims 0xFFFFFFFF records, of which only the first is valid: the
// record index ends at the last descriptor inside the 128 KiB window, 32751 of them for
// a table at 0x40, each index taking its node before its descriptor is read. The
// collection then goes on as usual with the one copy.
TEST_F(MailboxCollection, RecordIndexEndsAtTheLastDescriptorInTheWindow) {
  // 32751 nodes of 16 bytes take 524016 bytes and end at 0x00CBFEF0, clear of the page RAM at
  // 0x00D00000.
  constexpr uint32_t kNodeRam = 0x00C40000;
  const uint32_t descriptors = MailboxDescriptorsInWindow(0x40);
  ASSERT_EQ(descriptors, 32751u);
  ASSERT_EQ(0x40 + 4 * descriptors + 4, kCrashLogWindowSize) << "the last dword of the window";
  m.AddRam(kNodeRam, 16 * descriptors);
  Discovery(0x00000025, 0x00400000);
  OpenWindow();
  Window(0x40, 0xFFFFFFFF);
  uint32_t copy = 0;
  for (uint32_t i = 1; i <= descriptors; ++i) {
    const uint32_t node = kNodeRam + 16 * (i - 1);
    m.ExpectService(
        PeiServiceSlot::kAllocatePool, {16u, testing::kAnyArg}, EFI_SUCCESS,
        [node](StrictMachine& f, const std::vector<uint32_t>& a) { f.Poke32(a[2], node); });
    // Descriptors after the first all point at 0x2000, whose first dword is zero, so they use up
    // nodes but get no pages and no entries.
    Window(0x40 + 4 * i, i == 1 ? 0x00011000 : 0x00012000);
    Window(i == 1 ? 0x1000 : 0x2000, i == 1 ? 7 : 0);
    if (i == 1) copy = Pages(1);
  }
  pei.CreateHob(kHobTypeGuidExtension, 24 + 16);
  ExpectRecordCopy(0x1000, 4, 7);
  SetupByte8F0(0);
  CloseWindow();
  CollectMailboxCrashLog(m);
  m.Verify();
  ExpectEntry(HobData(), copy, 4);
}

// --- Capability walk ---------------------------------------------------------------------

struct Capability {
  uint32_t offset;
  // The extended capability header: id in bits 0 to 15, version from bit 16 and next offset from
  // bit 20.
  uint32_t header;
  uint32_t dvsec;
};

// The walk must read exactly the listed capabilities. On success the last one in the chain is the
// crash log.
struct WalkCase {
  const char* name;
  std::vector<Capability> chain;  // the capabilities the walk reads, in order
  EfiStatus expected;
};

// Example: id 0x23 with next offset 0x200 gives 0x20010023.
constexpr uint32_t Header(uint32_t id, uint32_t next) { return next << 20 | 1u << 16 | id; }

class CapabilityWalk : public CrashLogTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(CapabilityWalk, StaysInsideConfigurationSpace) {
  const WalkCase& c = GetParam();
  m.ExpectRead16(Cfg(kCapabilityCrashLogDevice, 0), 0xABCD);
  for (size_t i = 0; i < c.chain.size(); ++i) {
    const Capability& cap = c.chain[i];
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, cap.offset), cap.header);
    // The id is compared for the first capability only. If it differs, the walk ends without
    // reading the DVSEC header at offset 8.
    if (i == 0 && (cap.header & 0xFFFF) != kDvsecCapabilityId) break;
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, cap.offset + 8), cap.dvsec);
  }
  // The discovery dword at offset 0xC is read only for the capability that matched.
  if (c.expected == EFI_SUCCESS) {
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, c.chain.back().offset + 0xC), 0x1);
  }
  CrashLogCapability found;
  EXPECT_EQ(FindCrashLogCapability(m, &found), c.expected);
  if (c.expected == EFI_SUCCESS) {
    EXPECT_EQ(found.offset, c.chain.back().offset);
    EXPECT_EQ(found.header, c.chain.back().header);
    EXPECT_EQ(found.dvsec_header, c.chain.back().dvsec);
    EXPECT_EQ(found.discovery, 1u);
  }
}

// A chain that visits `count` capabilities at 0x100, 0x101, … (none the crash log).
std::vector<Capability> LongChain(uint32_t count) {
  std::vector<Capability> chain;
  // Offsets rise by one, so the chain never loops. With 960 entries it ends at 0x4BF pointing to
  // 0x4C0, still a legal offset, which leaves the count as the one thing that can stop the walk.
  for (uint32_t i = 0; i < count; ++i) chain.push_back({0x100 + i, Header(0x23, 0x101 + i), 0x1});
  return chain;
}

// The walk needs 16 bytes per capability, so 0xFF0 is the last usable offset: its final dword at
// 0xFFC ends at 0x1000, while 0xFF4 would run past it. In the loop cases a capability already
// visited is not read a second time.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityWalk,
    ::testing::Values(
        WalkCase{"FirstIsTheCrashLog", {{0x100, Header(0x23, 0), 0x00010004}}, EFI_SUCCESS},
        WalkCase{"FirstIsNotADvsec", {{0x100, Header(0x01, 0x200), 0}}, EFI_UNSUPPORTED},
        WalkCase{"LaterIdsAreNotCompared",
                 {{0x100, Header(0x23, 0x200), 0x2}, {0x200, Header(0x01, 0), 0x4}},
                 EFI_SUCCESS},
        WalkCase{"NextZeroEnds", {{0x100, Header(0x23, 0), 0x2}}, EFI_UNSUPPORTED},
        WalkCase{"NextFFFEnds", {{0x100, Header(0x23, 0xFFF), 0x2}}, EFI_UNSUPPORTED},
        WalkCase{"NextBelow0x100Ends", {{0x100, Header(0x23, 0x0FC), 0x2}}, EFI_UNSUPPORTED},
        WalkCase{"NextTooNearTheEndEnds", {{0x100, Header(0x23, 0xFF4), 0x2}}, EFI_UNSUPPORTED},
        WalkCase{"LastWholeCapabilityIsRead",
                 {{0x100, Header(0x23, 0xFF0), 0x2}, {0xFF0, Header(0x23, 0), 0x4}},
                 EFI_SUCCESS},
        WalkCase{"LoopEnds",
                 {{0x100, Header(0x23, 0x200), 0x2}, {0x200, Header(0x23, 0x100), 0x2}},
                 EFI_UNSUPPORTED},
        WalkCase{"SelfLoopEnds", {{0x100, Header(0x23, 0x100), 0x2}}, EFI_UNSUPPORTED},
        WalkCase{"EndsAfter960Capabilities", LongChain(kMaxExtendedCapabilities), EFI_UNSUPPORTED}),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return i.param.name; });

// bus:device.function is decimal: 0:20.2 is configuration address 0xA2000 and 0:10.0
// is 0x50000. Each collection's first configuration read is its device's vendor id.
TEST_F(CrashLogTest, DevicesSitAtTheirConfigurationAddresses) {
  // The device number is shifted left by 15 and the function by 12: 20 gives 0xA0000 and function
  // 2 adds 0x2000.
  EXPECT_EQ(kMailboxCrashLogDevice.value, 0xA2000u);
  EXPECT_EQ(kCapabilityCrashLogDevice.value, 0x50000u);
  Discovery(0x00000001);  // format 0, records available
  m.ExpectRead16(PciCfgWindowBase + 0xA2000, 0xFFFF);
  CollectMailboxCrashLog(m);
  m.ExpectRead16(PciCfgWindowBase + 0x50000, 0xFFFF);
  CollectCapabilityCrashLog(m);
}

TEST_F(CrashLogTest, AbsentCapabilityDeviceIsUnsupported) {
  m.ExpectRead16(Cfg(kCapabilityCrashLogDevice, 0), 0xFFFF);
  CrashLogCapability found;
  EXPECT_EQ(FindCrashLogCapability(m, &found), EFI_UNSUPPORTED);
}

// --- Capability collection -------------------------------------------------------------

class CapabilityCollection : public CrashLogTest {
 protected:
  static constexpr uint32_t kBase = kCrashLogWindowBase;

  // The device with its crash-log DVSEC at 0x100, discovery selector `selector`.
  void Find(uint32_t selector) {
    m.ExpectRead16(Cfg(kCapabilityCrashLogDevice, 0), 0xABCD);
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x100), Header(0x23, 0));
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x108), 0x00010004);
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x10C), selector);
  }
  // Unlike Open(), this reads the base address back from the BAR. The low bits 0xC are attribute
  // flags, and the later accesses at kBase show that they must be masked off.
  void FindWindow(uint32_t bar = 0x10) {
    Find(bar == 0x10 ? 0 : 1);
    m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, bar), kBase | 0xC);
  }
  // Selector 0 names the BAR at 0x10 and selector 1 the one at 0x14.
  void Open(uint32_t bar = 0x10) {
    Find(bar == 0x10 ? 0 : 1);
    m.ExpectWrite32(Cfg(kCapabilityCrashLogDevice, bar), kBase);
    m.ExpectRead16(Cfg(kCapabilityCrashLogDevice, 4), 0x0400);
    m.ExpectWrite16(Cfg(kCapabilityCrashLogDevice, 4), 0x0402);
  }
  // Passing 0 for `bar` means the selector named no BAR, so only the command register is touched.
  void Close(uint32_t bar = 0x10) {
    m.ExpectRead16(Cfg(kCapabilityCrashLogDevice, 4), 0x0403);
    m.ExpectWrite16(Cfg(kCapabilityCrashLogDevice, 4), 0x0400);
    if (bar != 0) m.ExpectWrite32(Cfg(kCapabilityCrashLogDevice, bar), 0);
  }
  // Region table entries (offset, dwords, first dword of the region).
  void Regions(const std::vector<std::array<uint32_t, 3>>& rows, uint32_t bar = 0x10) {
    // The window is looked up again for the region table. Its 8-byte rows start at 0x6040, and a
    // region's first dword is read even if its size is 0, as long as the region stays below 4 GiB.
    FindWindow(bar);
    for (size_t i = 0; i < rows.size(); ++i) {
      m.ExpectRead32(kBase + 0x6040 + 8 * static_cast<uint32_t>(i), rows[i][0]);
      m.ExpectRead32(kBase + 0x6044 + 8 * static_cast<uint32_t>(i), rows[i][1]);
      m.ExpectRead32(kBase + rows[i][0], rows[i][2]);
    }
  }
  // One write starts the clear, then bit 31 is polled until it drops. A 1 us wait follows every
  // read, even the one that sees it clear, so Clear(2) means three reads and three waits.
  void Clear(uint32_t busy_reads) {
    FindWindow();
    m.ExpectWrite32(kBase + 0x6038, 0x80000002);
    for (uint32_t i = 0; i < busy_reads; ++i) {
      m.ExpectRead32(kBase + 0x6038, 0x80000002);
      Delay(3);
    }
    if (busy_reads < kCrashLogClearAttempts) {
      m.ExpectRead32(kBase + 0x6038, 0x2);
      Delay(3);
    }
  }
};

// The table is read and the regions are copied in the order 1, 2, 3, but the HOB lists them as 1,
// 3, 2.
TEST_F(CapabilityCollection, HobListsRegionOneThreeTwoAndCopiesIntoZeroedPages) {
  Open();
  Regions({{0x100, 8, 0x11}, {0x200, 2, 0x22}, {0x300, 4, 0x33}});
  const uint32_t r1 = Pages(1);
  const uint32_t r2 = Pages(1);
  const uint32_t r3 = Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 48);
  const auto a = ExpectRecordCopy(0x100, 32, 0x11);
  const auto b = ExpectRecordCopy(0x200, 8, 0x22);
  const auto c = ExpectRecordCopy(0x300, 16, 0x33);
  Clear(2);
  Close();
  CollectCapabilityCrashLog(m);
  m.Verify();

  EXPECT_EQ(m.PeekGuid(PeiScript::kHobRam + 8), kCapabilityCrashLogHobGuid);
  ExpectEntry(HobData(), r1, 32);
  ExpectEntry(HobData() + 16, r3, 16);
  ExpectEntry(HobData() + 32, r2, 8);
  ExpectCopied(r1, a);
  ExpectCopied(r2, b);
  ExpectCopied(r3, c);
  // The fake supplied these pages full of 0xAF, so zeros beyond the 32 copied bytes prove that the
  // collector cleared them.
  for (uint32_t off = 32; off < kPageSize; off += 4) ASSERT_EQ(m.Peek32(r1 + off), 0u) << off;
}

// Absent regions 2 and 3 are not allocation failures: the HOB still has 48 bytes, with
// two entries of address 0 and size 0.
TEST_F(CapabilityCollection, AbsentRegionsTwoAndThreeGiveEmptyEntries) {
  Open(0x14);
  // A first dword of zero marks regions 2 and 3 as absent, although their size is 5 dwords.
  Regions({{0x100, 1, 0x11}, {0x200, 5, 0}, {0x300, 5, 0}}, 0x14);
  const uint32_t r1 = Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 48);
  ExpectRecordCopy(0x100, 4, 0x11);
  // The clear step finds the window through the BAR the selector names.
  m.ExpectRead16(Cfg(kCapabilityCrashLogDevice, 0), 0xABCD);
  m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x100), Header(0x23, 0));
  m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x108), 0x00010004);
  m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x10C), 1);
  m.ExpectRead32(Cfg(kCapabilityCrashLogDevice, 0x14), kBase);
  m.ExpectWrite32(kBase + 0x6038, 0x80000002);
  m.ExpectRead32(kBase + 0x6038, 0);
  Delay(3);
  Close(0x14);
  CollectCapabilityCrashLog(m);
  m.Verify();
  ExpectEntry(HobData(), r1, 4);
  ExpectEntry(HobData() + 16, 0, 0);
  ExpectEntry(HobData() + 32, 0, 0);
}

// Region 1 is required: without it nothing is allocated or cleared, even though regions 2 and 3
// hold data. All three are still probed first.
TEST_F(CapabilityCollection, RegionOneOfSizeZeroCollectsNothing) {
  Open();
  Regions({{0x100, 0, 1}, {0x200, 4, 1}, {0x300, 4, 1}});
  Close();
  CollectCapabilityCrashLog(m);
}

// The window is at 0xFE600000: an offset and size that end past 4 GiB would wrap
// onto low memory, so the region is absent and its first dword is not read.
TEST_F(CapabilityCollection, RegionRunningPastTheAddressSpaceIsAbsent) {
  Open();
  FindWindow();
  // 0xFE600000 + 0x019FFFF0 is 0xFFFFFFF0, and 8 dwords from there end at 0x100000010, past 4 GiB.
  m.ExpectRead32(kBase + 0x6040, 0x019FFFF0);
  m.ExpectRead32(kBase + 0x6044, 8);
  m.ExpectRead32(kBase + 0x6048, 0x100);
  m.ExpectRead32(kBase + 0x604C, 4);
  m.ExpectRead32(kBase + 0x100, 1);
  m.ExpectRead32(kBase + 0x6050, 0x019FFFFC);
  // With size 0 this region does not cross the limit, so its first dword is still read.
  m.ExpectRead32(kBase + 0x6054, 0);
  m.ExpectRead32(kBase + 0x019FFFFC, 1);  // the last dword below 4 GiB
  Close();
  CollectCapabilityCrashLog(m);
}

TEST_F(CapabilityCollection, SelectorWithoutBarOnlyTurnsDecodeOff) {
  Find(2);
  Close(0);
  CollectCapabilityCrashLog(m);
}

// After the second allocation fails nothing is copied, and the log is not cleared either, so the
// device keeps its data.
TEST_F(CapabilityCollection, FailedAllocationClosesWithoutHob) {
  Open();
  Regions({{0x100, 4, 1}, {0x200, 4, 1}, {0x300, 0, 0}});
  Pages(1);
  Pages(1, false);
  Close();
  CollectCapabilityCrashLog(m);
}

// The data still reaches the allocated page and the clear is still sent, even though no HOB points
// to the copy.
TEST_F(CapabilityCollection, FailedHobStillCopiesAndClears) {
  Open();
  Regions({{0x100, 1, 5}, {0x200, 0, 0}, {0x300, 0, 0}});
  const uint32_t r1 = Pages(1);
  pei.CreateHob(kHobTypeGuidExtension, 24 + 48, false);
  ExpectRecordCopy(0x100, 4, 5);
  Clear(0);
  Close();
  CollectCapabilityCrashLog(m);
  m.Verify();
  EXPECT_EQ(m.Peek32(r1), 5u);
}

// Running out of attempts is not reported: the result is success even though bit 31 never dropped.
TEST_F(CapabilityCollection, ClearGivesUpAfter1000Reads) {
  Clear(kCrashLogClearAttempts);
  EXPECT_EQ(ClearCapabilityCrashLog(m), EFI_SUCCESS);
}

}  // namespace
}  // namespace pei
