// Behaviour of the simulated platform as the module sees it: driven through the
// module's own PEI access layer and register accessors wherever they exist, so a
// test fails when the platform and the module disagree about a calling convention.
#include "sim/platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "module/hw/regs.h"
#include "module/platform/pei_access.h"
#include "module/platform/setup_vars.h"
#include "testing/status_print.h"

namespace sim {
namespace {

using pei::PhysAddr;

// The two GUIDs differ in their first field alone, so a lookup that compared less than the whole
// GUID could take one for the other.
constexpr pei::Guid kTestGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr pei::Guid kOtherGuid = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// The platform is constructed but not booted, because set-up calls are refused after boot. A test
// makes its Set, Add and Place calls on `p` first, then calls `BootNow`, or lets `RunEvent` bring
// the platform up.
class PlatformTest : public ::testing::Test {
 protected:
  pei::Machine& m() { return p.machine(); }
  void BootNow() { p.Boot(); }

  // Counts log entries, not accesses: consecutive accesses of one kind can fold into a single
  // entry, so a result of 1 may stand for many reads. The type is compared as text.
  size_t Count(const char* type) const {
    size_t n = 0;
    for (const LogEntry& e : p.log().entries()) n += std::string(e.type) == type;
    return n;
  }
  // Scans the whole log and lets each match replace the one before, which leaves the newest. The
  // result is null when no entry has the type, so check it before reading fields where the entry
  // may be missing.
  const LogEntry* Last(const char* type) const {
    const LogEntry* found = nullptr;
    for (const LogEntry& e : p.log().entries()) {
      if (std::string(e.type) == type) found = &e;
    }
    return found;
  }

  Platform p;
};

// --- Services pointer and private data ---------------------------------------------

TEST_F(PlatformTest, ServicesPointerSitsBelowTheIdtAndLeadsToTheVolumeRecord) {
  p.SetFirmwareVolume(0xFFC00000);
  BootNow();
  // The module finds the services pointer in the four bytes just below the IDT base. The module's
  // accessor, the platform's own record and the raw memory word all have to agree here.
  const PhysAddr services = pei::PeiServicesPointer(m());
  EXPECT_EQ(services.value, p.services_pointer());
  EXPECT_EQ(p.Peek32(p.idt_base() - 4), services.value);
  // The table's slot n holds a platform function; the private data behind the
  // pointer holds the volume records at +0x38 and the index at +0x50.
  const uint32_t table = p.Peek32(services.value);
  // The 24 bytes are six words, so the service slots start at word 6 of the table. The tests below
  // that index the table by word, such as `4 * 13`, count those header words too.
  EXPECT_EQ(p.Peek32(table + 12), 24u);  // header size
  const uint32_t records = p.Peek32(services.value + 0x38);
  const uint32_t index = p.Peek32(services.value + 0x50);
  // Volume records are 32 bytes apart with the base address at +8. The index selects the record of
  // the current volume, so the sum is record start plus 8.
  EXPECT_EQ(p.Peek32(records + 32 * index + 8), 0xFFC00000u);
}

// --- HOB list ---------------------------------------------------------------------------

TEST_F(PlatformTest, HobListStartsWithPhitAndEndsWithEndOfList) {
  p.AddGuidHob(kTestGuid, {0xAA, 0xBB});
  p.AddHob(0x0003, std::vector<uint8_t>(8, 0x11));
  BootNow();
  const std::vector<HobView> hobs = p.Hobs();
  // Two HOBs were added, and boot contributes the PHIT in front and the end HOB behind: 1 + 2 + 1
  // = 4.
  ASSERT_EQ(hobs.size(), 4u);
  EXPECT_EQ(hobs[0].type, 0x0001);
  EXPECT_EQ(hobs[0].address, p.hob_list());
  EXPECT_EQ(hobs[1].type, pei::kHobTypeGuidExtension);
  EXPECT_EQ(*hobs[1].guid, kTestGuid);
  // The view gives back exactly the two bytes that were added. A preset HOB is not padded to a
  // multiple of 8, unlike one made through the CreateHob service.
  EXPECT_EQ(hobs[1].data, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(hobs[2].type, 0x0003);
  EXPECT_EQ(hobs[3].type, pei::kHobTypeEndOfList);
  // The PHIT's end-of-list pointer names the end HOB.
  EXPECT_EQ(p.Peek32(hobs[0].address + 0x30), hobs[3].address);
  // The lookup returns the address of the HOB header, not of the data behind the GUID.
  EXPECT_EQ(pei::FindFirstGuidHob(m(), kTestGuid).value, hobs[1].address);
}

// The 4 MiB region holds the PHIT, the end HOB and exactly 64 HOBs of the largest
// length, 0xFFFF bytes; the next one is refused when it is added, not at boot.
TEST_F(PlatformTest, PresetHobsBeyondTheRegionAreRefusedWhenAdded) {
  // The numbers fill the region to the byte: a PHIT of 56 bytes, 64 HOBs of 65535 bytes and an end
  // HOB of 8 make 56 + 4194240 + 8 = 4194304, which is 4 MiB. Rounding the preset lengths up to
  // multiples of 8 would break this count.
  const std::vector<uint8_t> data(0xFFFF - pei::kGuidHobHeaderSize, 0x5A);
  for (int i = 0; i < 64; ++i) p.AddGuidHob(kTestGuid, data);
  try {
    p.AddGuidHob(kTestGuid, data);
    FAIL() << "the 65th HOB was accepted";
  } catch (const PlatformError& e) {
    EXPECT_STREQ(e.what(), "HOB list region full");
  }
  // Even without data a HOB needs its 8-byte header, and the only 8 bytes left are reserved for
  // the end HOB.
  EXPECT_THROW(p.AddHob(0x0003, {}), PlatformError) << "not even an empty one fits";
  BootNow();
  const std::vector<HobView> hobs = p.Hobs();
  ASSERT_EQ(hobs.size(), 66u);
  EXPECT_EQ(hobs.back().type, pei::kHobTypeEndOfList);
  // The end HOB is 8 bytes long, so its last byte is also the last byte of the region.
  EXPECT_EQ(hobs.back().address + 8, p.hob_list() + kHobSize);
}

// The list has no gaps: a new HOB takes the place where the end HOB stood, the end HOB moves
// behind it, and the pointer in the PHIT must follow. If that pointer kept its old value, the next
// HOB would land on top of this one.
TEST_F(PlatformTest, CreateHobAppendsBeforeTheEndHob) {
  BootNow();
  // The helper returns the address of the data, past the header and GUID, while the HOB views
  // start at the header. That is why the comparison below adds the header size.
  const PhysAddr data = pei::BuildGuidHob(m(), kOtherGuid, 4);
  ASSERT_FALSE(data.IsNull());
  m().Write32(data, 0x12345678);
  const std::vector<HobView> hobs = p.Hobs();
  ASSERT_EQ(hobs.size(), 3u);
  EXPECT_EQ(hobs[1].address + pei::kGuidHobHeaderSize, data.value);
  EXPECT_EQ(hobs[1].length % 8, 0);  // HOBs stay 8-byte multiples
  // The header with its GUID takes 24 bytes and the data 4, so 28 are needed and the multiple-of-8
  // rule makes the length at least 32.
  EXPECT_GE(hobs[1].length, 28);
  EXPECT_EQ(hobs[2].type, pei::kHobTypeEndOfList);
  EXPECT_EQ(p.Peek32(p.hob_list() + 0x30), hobs[2].address);
  EXPECT_EQ(pei::FindFirstGuidHob(m(), kOtherGuid).value, hobs[1].address);
}

TEST_F(PlatformTest, CreateHobRefusesLengthsAHobCannotHave) {
  BootNow();
  // Lengths 0 and 7 are shorter than the 8-byte HOB header. The others do not fit the 16-bit
  // length field once rounded up to a multiple of 8: 0xFFF9 becomes 0x10000. The largest length
  // that works is therefore 0xFFF8, tried at the end of the test.
  for (uint32_t length : {0u, 7u, 0xFFF9u, 0xFFFFu, 0x10000u}) {
    SCOPED_TRACE(length);
    pei::StackFrame out(m(), 4);
    const auto services = pei::PeiServicesPointer(m());
    // The function is fetched from word 13 of the table and called directly, because the status
    // word is what matters here and `PeiCreateHob` hands back only an address.
    const uint32_t fn = p.Peek32(p.Peek32(services.value) + 4 * 13);
    EXPECT_EQ(m().CallWith(PhysAddr(fn), services, 4u, length, out.addr()),
              pei::StatusWord(pei::EFI_INVALID_PARAMETER));
  }
  // Only the PHIT and the end HOB are there, so none of the refused calls left a partial HOB
  // behind.
  EXPECT_EQ(p.Hobs().size(), 2u);
  EXPECT_FALSE(pei::PeiCreateHob(m(), 4, 0xFFF8).IsNull());
}

TEST_F(PlatformTest, CreateHobFaultFailsTheNthCall) {
  // The first number of the rule picks one single call to fail, the second fails every call from
  // that one on, and 0 turns a number off. {2, 0} therefore fails the second call and lets the
  // third succeed.
  p.SetHobFault(CallFaultRule{2, 0});
  BootNow();
  EXPECT_FALSE(pei::BuildGuidHob(m(), kTestGuid, 4).IsNull());
  EXPECT_TRUE(pei::BuildGuidHob(m(), kTestGuid, 4).IsNull());
  EXPECT_FALSE(pei::BuildGuidHob(m(), kTestGuid, 4).IsNull());
  // PHIT, the two HOBs that succeeded and the end HOB: the failed call adds nothing.
  EXPECT_EQ(p.Hobs().size(), 4u);
}

// --- PPIs and notifications --------------------------------------------------------------

std::vector<std::string>* g_calls = nullptr;

// Handlers are plain functions that cannot capture the fixture, so they record through `g_calls`,
// which is set only while a `NotifyTest` runs. Argument word 2 is the interface of the PPI, after
// the services pointer and the notify descriptor.
uint64_t RecordA(pei::Machine&, const uint32_t* args, uint32_t count) {
  g_calls->push_back("A:" + std::to_string(pei::ArgWord(args, count, 2)));
  return 0;
}
// Returns a nonzero status with the error bit set, so that a test can tell a status taken from
// this handler from a default of 0.
uint64_t RecordB(pei::Machine&, const uint32_t* args, uint32_t count) {
  g_calls->push_back("B:" + std::to_string(pei::ArgWord(args, count, 2)));
  return 0x8000000E;
}

// Boots in `SetUp`, so a test on this fixture can no longer configure `p`. One that needs a fault
// rule builds a platform of its own.
class NotifyTest : public PlatformTest {
 protected:
  void SetUp() override {
    g_calls = &calls;
    BootNow();
  }
  void TearDown() override { g_calls = nullptr; }

  // A one-entry notify list in pool memory.
  PhysAddr NotifyList(uint32_t flags, const pei::Guid& guid, pei::ModuleFunction fn,
                      const char* name) {
    // A descriptor is three 32-bit words: flags, address of the GUID, and address of the callback.
    // The terminate flag on the first entry makes it a list of one.
    const PhysAddr list = pei::AllocatePool(m(), 12);
    m().Write32(list, flags | pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
    // The GUID is a host object, so it needs an address in the simulated 32-bit image before a
    // descriptor can point to it. The same holds for the callback.
    m().Write32(list + 4, m().ImageData(&guid, 16).value);
    m().Write32(list + 8, m().ImageFunction(fn, name).value);
    return list;
  }
  // The interface word is just a number to these tests: nothing here reads memory through it, so
  // small values such as 1 and 3 serve to tell instances apart. A failed assertion leaves only
  // this helper, not the calling test.
  void Install(const pei::Guid& guid, uint32_t interface) {
    const PhysAddr list = pei::AllocatePool(m(), 12);
    m().Write32(list, pei::EFI_PEI_PPI_DESCRIPTOR_PPI | pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
    m().Write32(list + 4, m().ImageData(&guid, 16).value);
    m().Write32(list + 8, interface);
    ASSERT_EQ(pei::PeiInstallPpi(m(), list), pei::EFI_SUCCESS);
  }

  std::vector<std::string> calls;
};

// Interface 1 is already installed when the callback is registered, so registering runs it at
// once. Interface 2 belongs to the other GUID and is passed over, and interface 3 runs it again:
// the record ends as A:1, A:3.
TEST_F(NotifyTest, CallbackRunsAtOnceForAnInstalledPpiAndOnEachLaterInstall) {
  Install(kTestGuid, 1);
  ASSERT_EQ(pei::PeiNotifyPpi(m(), NotifyList(pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK,
                                              kTestGuid, RecordA, "RecordA")),
            pei::EFI_SUCCESS);
  EXPECT_EQ(calls, (std::vector<std::string>{"A:1"}));
  Install(kOtherGuid, 2);
  Install(kTestGuid, 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"A:1", "A:3"}));
}

// A dispatch notification is queued rather than run inside the call that registers it. The event
// has to supply the PPI itself, since the test never installs one.
TEST_F(NotifyTest, DispatchNotificationWaitsForTheDispatchPoint) {
  ASSERT_EQ(pei::PeiNotifyPpi(m(), NotifyList(pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH,
                                              kDispatchSignalPpiGuid, RecordB, "RecordB")),
            pei::EFI_SUCCESS);
  EXPECT_TRUE(calls.empty());
  const EventResult r = p.RunEvent(EventKind::kDispatchSignal);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(r.handlers.size(), 1u);
  EXPECT_EQ(r.handlers[0].name, "RecordB");
  // The status reported for the handler is the value `RecordB` returned, passed on unchanged even
  // though it is an error.
  EXPECT_EQ(r.handlers[0].status, 0x8000000Eu);
  // Seen once: a later dispatch point does not run it again.
  p.RunEvent(EventKind::kEndOfPei);
  EXPECT_EQ(calls.size(), 1u);
}

// A callback runs during the install of the PPI, not at the dispatch point, yet it still has to
// appear among the handlers of the event that installed that PPI.
TEST_F(NotifyTest, CallbackOnAnEventPpiIsReportedAsAHandlerOfThatEvent) {
  ASSERT_EQ(pei::PeiNotifyPpi(m(), NotifyList(pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK,
                                              pei::kEndOfPeiPhasePpiGuid, RecordB, "RecordB")),
            pei::EFI_SUCCESS);
  const EventResult r = p.RunEvent(EventKind::kEndOfPei);
  ASSERT_EQ(r.handlers.size(), 1u);
  EXPECT_EQ(r.handlers[0].name, "RecordB");
}

TEST_F(NotifyTest, BadListsAreRefusedAndNothingIsRegistered) {
  // Neither callback nor dispatch, and a list without a terminator.
  const PhysAddr bad = NotifyList(0, kTestGuid, RecordA, "RecordA");
  EXPECT_EQ(pei::PeiNotifyPpi(m(), bad), pei::EFI_INVALID_PARAMETER);
  // None of the 70 entries carries the terminate flag, though each is otherwise a valid callback
  // entry. The scan has to stop and refuse the whole list instead of registering the entries it
  // has already passed.
  const PhysAddr endless = pei::AllocatePool(m(), 12 * 70);
  for (uint32_t i = 0; i < 70; ++i) {
    m().Write32(endless + 12 * i, pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
    m().Write32(endless + 12 * i + 4, m().ImageData(&kTestGuid, 16).value);
    m().Write32(endless + 12 * i + 8, m().ImageFunction(RecordA, "RecordA").value);
  }
  EXPECT_EQ(pei::PeiNotifyPpi(m(), endless), pei::EFI_INVALID_PARAMETER);
  EXPECT_EQ(pei::PeiInstallPpi(m(), PhysAddr(0)), pei::EFI_INVALID_PARAMETER);
  // Installing the GUID named by every refused entry would run `RecordA` if any of them had been
  // registered, so an empty record shows that a refusal registers nothing.
  Install(kTestGuid, 1);
  EXPECT_TRUE(calls.empty());
}

TEST_F(NotifyTest, NotifyFaultFailsTheChosenCalls) {
  // The fixture's platform is booted by now and takes no more set-up, hence a second platform. The
  // rule {0, 2} fails the second call and every later one.
  Platform q;
  q.SetNotifyFault(CallFaultRule{0, 2});
  q.Boot();
  pei::Machine& qm = q.machine();
  const PhysAddr list = pei::AllocatePool(qm, 12);
  qm.Write32(list, pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                       pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  qm.Write32(list + 4, qm.ImageData(&kTestGuid, 16).value);
  qm.Write32(list + 8, qm.ImageFunction(RecordA, "RecordA").value);
  EXPECT_EQ(pei::PeiNotifyPpi(qm, list), pei::EFI_SUCCESS);
  EXPECT_EQ(pei::PeiNotifyPpi(qm, list), pei::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pei::PeiNotifyPpi(qm, list), pei::EFI_OUT_OF_RESOURCES);
}

// The helper takes no instance number and yields the oldest instance: 10, although 20 was
// installed later. The view of installed PPIs keeps the same order, so the newer one is at index
// 1.
TEST_F(NotifyTest, LocateFindsInstancesInOrder) {
  Install(kTestGuid, 10);
  Install(kTestGuid, 20);
  PhysAddr ppi;
  ASSERT_EQ(pei::PeiLocatePpi(m(), kTestGuid, &ppi), pei::EFI_SUCCESS);
  EXPECT_EQ(ppi.value, 10u);
  ASSERT_EQ(pei::PeiLocatePpi(m(), kOtherGuid, &ppi), pei::EFI_NOT_FOUND);
  ASSERT_EQ(p.PpisInstalledByModule().size(), 2u);
  EXPECT_EQ(p.PpisInstalledByModule()[1].interface, 20u);
}

// --- Pool and pages ------------------------------------------------------------------------

TEST_F(PlatformTest, PoolIsEightByteAlignedFilledAndNeverReused) {
  BootNow();
  // A request of 5 bytes still advances the pool to the next multiple of 8, so the following block
  // starts at least 8 bytes further on.
  const PhysAddr a = pei::AllocatePool(m(), 5);
  const PhysAddr b = pei::AllocatePool(m(), 3);
  ASSERT_FALSE(a.IsNull());
  EXPECT_EQ(a.value % 8, 0u);
  EXPECT_EQ(b.value % 8, 0u);
  EXPECT_GE(b.value, a.value + 5);
  // New pool memory holds a fill pattern instead of zeros, so module code that relies on cleared
  // memory gives a visible wrong result.
  EXPECT_EQ(p.Peek(a.value, 5), std::vector<uint8_t>(5, kAllocationFill));
  const std::vector<AllocationView> held = p.Allocations();
  ASSERT_EQ(held.size(), 2u);
  // The size kept is the one requested, not the rounded one.
  EXPECT_EQ(held[0].size, 5u);
}

TEST_F(PlatformTest, PoolFaultFailsFromTheNthCallOn) {
  // With {0, 2} the first call succeeds and every call from the second on fails. {2, 0} would fail
  // the second alone.
  p.SetPoolFault(CallFaultRule{0, 2});
  BootNow();
  EXPECT_FALSE(pei::AllocatePool(m(), 16).IsNull());
  EXPECT_TRUE(pei::AllocatePool(m(), 16).IsNull());
  EXPECT_TRUE(pei::AllocatePool(m(), 16).IsNull());
}

// The search for free pages starts at the top of the region. Two pages go to the very top and the
// next one just below them. After the two are freed, a request for one page gets the higher of
// them, `a` plus one page, not the page at `a`.
TEST_F(PlatformTest, PagesComeTopDownAndFreedPagesAreReused) {
  BootNow();
  const PhysAddr a = pei::AllocatePages(m(), 2);
  ASSERT_EQ(a.value, kPagesBase + kPagesSize - 2 * pei::kPageSize);
  EXPECT_EQ(p.Peek32(a.value), 0xAFAFAFAFu);
  const PhysAddr b = pei::AllocatePages(m(), 1);
  EXPECT_EQ(b.value, a.value - pei::kPageSize);
  pei::PeiFreePages(m(), a.value, 2);
  EXPECT_EQ(pei::AllocatePages(m(), 1).value, a.value + pei::kPageSize);
}

TEST_F(PlatformTest, AlignedAllocationKeepsOnlyTheAlignedPages) {
  BootNow();
  const PhysAddr a = pei::AllocateAlignedReservedPages(m(), 2, 0x10000);
  ASSERT_FALSE(a.IsNull());
  EXPECT_EQ(a.value % 0x10000, 0u);
  const std::vector<AllocationView> held = p.Allocations();
  // Any extra pages taken to reach an aligned start must have been given back. One entry of
  // exactly two pages remains, starting at the aligned address and still marked as reserved
  // memory.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].address, a.value);
  EXPECT_EQ(held[0].size, 2 * pei::kPageSize);
  EXPECT_EQ(held[0].memory_type, pei::kEfiReservedMemoryType);
}

TEST_F(PlatformTest, FreePagesRefusesPagesNotAllocated) {
  BootNow();
  const auto services = pei::PeiServicesPointer(m());
  // FreePages is called through word 33 of the table to see its status. The 64-bit address travels
  // as two argument words, low half first, which is why each case has `lo` and `hi`.
  const uint32_t fn = p.Peek32(p.Peek32(services.value) + 4 * 33);
  struct Case {
    uint32_t lo, hi, pages;
    pei::EfiStatus status;
  };
  const PhysAddr held = pei::AllocatePages(m(), 1);
  // The order of the cases matters, as they share one held page. The refusals come first and must
  // leave it allocated: a start that is not allocated, an address off the page boundary, one above
  // 4 GiB, a range longer than what is held, and a place outside the region. Then the page is
  // freed once, and the second attempt finds nothing.
  for (const Case& c :
       {Case{kPagesBase, 0, 1, pei::EFI_NOT_FOUND},
        Case{held.value + 1, 0, 1, pei::EFI_INVALID_PARAMETER},
        Case{held.value, 1, 1, pei::EFI_INVALID_PARAMETER},
        Case{held.value, 0, 2, pei::EFI_NOT_FOUND}, Case{0x1000, 0, 1, pei::EFI_NOT_FOUND},
        Case{held.value, 0, 1, pei::EFI_SUCCESS}, Case{held.value, 0, 1, pei::EFI_NOT_FOUND}}) {
    SCOPED_TRACE(c.lo);
    EXPECT_EQ(m().CallWith(PhysAddr(fn), services, c.lo, c.hi, c.pages), pei::StatusWord(c.status));
  }
}

TEST_F(PlatformTest, PoolAboveWhatOneHobHoldsFailsUnlessTheCoreServesLargePools) {
  BootNow();
  // The limit itself is still accepted; one byte more is refused.
  EXPECT_FALSE(pei::AllocatePool(m(), kPoolRequestLimit).IsNull());
  EXPECT_TRUE(pei::AllocatePool(m(), kPoolRequestLimit + 1).IsNull());
  const LogEntry* refused = Last("pool_allocate");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Number("status"), pei::StatusWord(pei::EFI_OUT_OF_RESOURCES));
  // A zero here means the refusal came from the size limit and not from a fault rule. The default
  // of 1 makes the check fail if the entry lacks the field.
  EXPECT_EQ(refused->Number("injected", 1), 0u);
  EXPECT_EQ(p.pool_requests_refused(), std::vector<uint32_t>{kPoolRequestLimit + 1});
  EXPECT_EQ(p.Hobs().size(), 2u);  // no HOB for either: the list is PHIT and end as before

  Platform large;
  // With the limit off, a full-screen image of 1920 * 1080 * 4 = 8294400 bytes is served, far more
  // than a 16-bit HOB length could describe. As the first request it starts at the pool base.
  large.SetPoolHobLimit(false);
  large.Boot();
  const PhysAddr logo = pei::AllocatePool(large.machine(), 1920 * 1080 * 4);
  EXPECT_EQ(logo.value, kPoolBase);
  EXPECT_TRUE(large.pool_requests_refused().empty());
}

TEST_F(PlatformTest, PeiMemoryHoldsA512MiBBlockAlignedTo512MiB) {
  BootNow();
  // 0x20000 pages of 4 KiB are 0x20000000 bytes, so size and alignment are both 512 MiB and only a
  // start on a multiple of that will do.
  const PhysAddr block = pei::AllocateAlignedReservedPages(m(), 0x20000, 0x20000000);
  ASSERT_FALSE(block.IsNull());
  EXPECT_EQ(block.value % 0x20000000, 0u);
  EXPECT_GE(block.value, kDefaultPeiMemoryBase);
  EXPECT_LE(block.value + 0x20000000, kStackBottom);
  // Reads the last word of the block, at offset 0x20000000 - 4, to show that the memory is really
  // there and filled to its end.
  EXPECT_EQ(p.Peek32(block.value + 0x1FFFFFFC), 0xAFAFAFAFu);
  // The pages at the top were not needed for it.
  EXPECT_EQ(pei::AllocatePages(m(), 1).value, kPagesBase + kPagesSize - pei::kPageSize);
}

TEST_F(PlatformTest, MovedPeiMemoryCarriesTheCoreRegionsToItsTop) {
  p.SetPeiMemory(0x00100000, 0x10000000);
  BootNow();
  // Base plus size: 0x00100000 + 0x10000000. The core regions keep their distance from this top:
  // HOB list 16 MiB below it, pool 32 MiB below, top of the stack 48 MiB below, with the services
  // pointer between the stack and the pool. Page allocation still starts at the top itself.
  const uint32_t top = 0x10100000;
  EXPECT_EQ(p.hob_list(), top - 0x1000000);
  EXPECT_GE(p.services_pointer(), top - 0x3000000);
  EXPECT_LT(p.services_pointer(), top - 0x2000000);
  EXPECT_EQ(pei::AllocatePages(m(), 1).value, top - pei::kPageSize);
  EXPECT_EQ(pei::AllocatePool(m(), 8).value, top - 0x2000000);
  EXPECT_EQ(m().PushStack(4).value, top - 0x3000000 - 4);
  const std::vector<HobView> hobs = p.Hobs();
  ASSERT_FALSE(hobs.empty());
  // The view leaves out the 8-byte HOB header, so byte 16 of the data is offset 24 of the PHIT.
  // The top byte is cast before the shift because shifting a promoted int by 24 could reach the
  // sign bit.
  EXPECT_EQ(hobs[0].data[16] | hobs[0].data[17] << 8 | hobs[0].data[18] << 16 |
                static_cast<uint32_t>(hobs[0].data[19]) << 24,
            0x00100000u);                                    // EfiMemoryBottom
  EXPECT_EQ(m().Read32(PhysAddr(0x7F000000)), 0xFFFFFFFFu);  // the default place is free
}

TEST_F(PlatformTest, PagesFaultFailsTheNthCall) {
  p.SetPagesFault(CallFaultRule{1, 0});
  BootNow();
  EXPECT_TRUE(pei::AllocatePages(m(), 1).IsNull());
  EXPECT_FALSE(pei::AllocatePages(m(), 1).IsNull());
}

// --- Variables ---------------------------------------------------------------------------

constexpr pei::Guid kSetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr pei::Guid kMeBiosExtensionGuid = {
    0xAF013532, 0xC828, 0x4FBD, {0x20, 0xAE, 0xFE, 0xE6, 0xAF, 0xBE, 0xDD, 0x4E}};

TEST_F(PlatformTest, FixedSizeReadsFollowTheStoredSize) {
  struct Case {
    uint32_t stored;
    pei::EfiStatus status;
  };
  // A variable of the full size or shorter is read with success, and one byte more than the buffer
  // holds is refused.
  for (const Case& c : {Case{pei::kSetupSize, pei::EFI_SUCCESS}, Case{16, pei::EFI_SUCCESS},
                        Case{pei::kSetupSize + 1, pei::EFI_BUFFER_TOO_SMALL}}) {
    SCOPED_TRACE(c.stored);
    Platform q;
    std::vector<uint8_t> data(c.stored, 0x5A);
    q.SetVariable("Setup", kSetupGuid, data);
    q.Boot();
    // The buffer starts as 0xEE so that bytes the read leaves alone can be seen. The read must
    // clear whatever it does not fill: with 16 bytes stored, bytes 0 to 15 are 0x5A and the rest
    // 0, and after a refused read the whole buffer is 0.
    std::vector<uint8_t> buffer(pei::kSetupSize, 0xEE);
    EXPECT_EQ(pei::ReadSetupVariable(q.machine(), pei::SetupVariable::kSetup, buffer.data()),
              c.status);
    const uint32_t filled = c.status == pei::EFI_SUCCESS ? c.stored : 0;
    for (uint32_t i = 0; i < pei::kSetupSize; ++i) {
      ASSERT_EQ(buffer[i], i < filled ? 0x5A : 0) << i;
    }
  }
}

TEST_F(PlatformTest, QuerySizeReadGetsTheSizeThenTheData) {
  p.SetVariable("MeBiosExtensionSetup", kMeBiosExtensionGuid, {1, 2, 3});
  BootNow();
  // The data ends up in simulated pool memory at an address the read hands back, so it is checked
  // through `Peek` and not through a host buffer.
  PhysAddr pool;
  uint32_t size = 0;
  ASSERT_EQ(
      pei::ReadSetupVariableQuerySize(m(), pei::SetupVariable::kMeBiosExtensionSetup, &pool, &size),
      pei::EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(p.Peek(pool.value, 3), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(PlatformTest, VariableLookupNeedsNameAndVendor) {
  // The name is the one the module looks for, but under another vendor GUID, so the read must not
  // find it.
  p.SetVariable("Setup", kOtherGuid, {1});
  BootNow();
  uint8_t buffer[pei::kSetupSize];
  EXPECT_EQ(pei::ReadSetupVariable(m(), pei::SetupVariable::kSetup, buffer), pei::EFI_NOT_FOUND);
}

TEST_F(PlatformTest, VariableFaultFailsEveryReadOrOnlyTheNth) {
  struct Case {
    uint32_t nth;
    std::vector<pei::EfiStatus> statuses;
  };
  // With `nth` at 0 every read of the variable fails; with 2 only the second does and the third
  // works again. Each case needs a new platform because fault rules are set before boot.
  for (const Case& c :
       {Case{0, {pei::EFI_DEVICE_ERROR, pei::EFI_DEVICE_ERROR, pei::EFI_DEVICE_ERROR}},
        Case{2, {pei::EFI_SUCCESS, pei::EFI_DEVICE_ERROR, pei::EFI_SUCCESS}}}) {
    SCOPED_TRACE(c.nth);
    Platform q;
    q.SetVariable("Setup", kSetupGuid, std::vector<uint8_t>(pei::kSetupSize, 1));
    q.SetVariableFault("Setup", VariableFaultRule{pei::StatusWord(pei::EFI_DEVICE_ERROR), c.nth});
    q.Boot();
    uint8_t buffer[pei::kSetupSize];
    for (pei::EfiStatus want : c.statuses) {
      EXPECT_EQ(pei::ReadSetupVariable(q.machine(), pei::SetupVariable::kSetup, buffer), want);
    }
  }
}

// --- PCDs ----------------------------------------------------------------------------------

TEST_F(PlatformTest, PcdsReadZeroUntilSetAndKeepTheirWidth) {
  p.SetPcd(0x23, 0x1122334455667788ull);
  p.SetPcd(0x4B, 1, true);
  BootNow();
  // Narrow reads return the low bytes of the stored value: 8 bits of 0x1122334455667788 give 0x88,
  // 16 bits give 0x7788.
  EXPECT_EQ(pei::PcdGet8(m(), 0x23), 0x88);
  EXPECT_EQ(pei::PcdGet16(m(), 0x23), 0x7788);
  EXPECT_EQ(pei::PcdGet32(m(), 0x23), 0x55667788u);
  EXPECT_EQ(pei::PcdGet64(m(), 0x23), 0x1122334455667788ull);
  EXPECT_TRUE(pei::PcdGetBool(m(), 0x4B));
  EXPECT_EQ(pei::PcdGet32(m(), 0x99), 0u);
  EXPECT_EQ(pei::PcdSet64(m(), 0x99, 0xAABBCCDD00112233ull), pei::EFI_SUCCESS);
  EXPECT_EQ(pei::PcdGet64(m(), 0x99), 0xAABBCCDD00112233ull);
  // A narrow write replaces the whole value and does not merge into the low byte, so the 64-bit
  // read that follows gives 5.
  EXPECT_EQ(pei::PcdSet8(m(), 0x23, 0x5), pei::EFI_SUCCESS);
  EXPECT_EQ(pei::PcdGet64(m(), 0x23), 5u);
  EXPECT_EQ(pei::PcdSetBool(m(), 0x50, true), pei::EFI_SUCCESS);
  // The views come in order of token, not of first use: 0x23, 0x4B, 0x50, 0x99, although 0x99 was
  // written before 0x50. `given` marks a value from set-up and `set` one written by the module, so
  // 0x23 has both.
  const std::vector<PcdView> pcds = p.Pcds();
  ASSERT_EQ(pcds.size(), 4u);
  EXPECT_TRUE(pcds[0].given && pcds[0].set);                      // 0x23
  EXPECT_TRUE(pcds[1].given && !pcds[1].set);                     // 0x4B
  EXPECT_TRUE(pcds[2].is_bool && pcds[2].set && !pcds[2].given);  // 0x50
}

TEST_F(PlatformTest, TokenSpacePcdsAreKeptPerSpace) {
  p.SetPcdEx(kTestGuid, 0x1001E, 0xFF);
  BootNow();
  EXPECT_EQ(pei::PcdExGet8(m(), kTestGuid, 0x1001E), 0xFF);
  // The same token in another space has no value yet and reads 0. A lookup by token alone would
  // return 0xFF.
  EXPECT_EQ(pei::PcdExGet8(m(), kOtherGuid, 0x1001E), 0);
  EXPECT_EQ(pei::PcdExSet64(m(), kOtherGuid, 0x1001E, 0x100000002ull), pei::EFI_SUCCESS);
  EXPECT_EQ(pei::PcdExSet8(m(), kTestGuid, 0x1001E, 7), pei::EFI_SUCCESS);
  EXPECT_EQ(pei::PcdExGet8(m(), kTestGuid, 0x1001E), 7);
  const std::vector<PcdExView> pcds = p.PcdExs();
  ASSERT_EQ(pcds.size(), 2u);
  for (const PcdExView& v : pcds) {
    EXPECT_EQ(v.value, v.space == kOtherGuid ? 0x100000002ull : 7u);
  }
}

// --- Memory map ---------------------------------------------------------------------------

TEST_F(PlatformTest, PciWindowsDecodeSegmentBusDeviceFunction) {
  // Configuration bytes are given in memory order, so 86 80 34 12 reads as the 32-bit value
  // 0x12348086. The same function number in segment 1 holds other bytes, which shows that the
  // segment is decoded.
  p.SetPciConfig(PciLocation{0, 0, 20, 2}, 0, {0x86, 0x80, 0x34, 0x12});
  p.SetPciConfig(PciLocation{1, 0, 20, 2}, 0, {0x22, 0x11});
  BootNow();
  EXPECT_EQ(pei::PciCfgRead32(m(), pei::PciAddress(0, 20, 2, 0)), 0x12348086u);
  EXPECT_EQ(pei::PciCfgRead16(m(), pei::PciAddress(0, 20, 2, 0, 1)), 0x1122);
  EXPECT_EQ(pei::PciCfgRead16(m(), pei::PciAddress(0, 20, 2, 0, 2)), 0x8086);    // segment 2 is 0
  EXPECT_EQ(pei::PciCfgRead32(m(), pei::PciAddress(0, 20, 3, 0)), 0xFFFFFFFFu);  // absent
  pei::PciCfgWrite8(m(), pei::PciAddress(0, 20, 2, 0x44), 0x5A);
  // The address is the window base 0xC0000000 plus device 20 << 15 (0xA0000), function 2 << 12
  // (0x2000) and the register offset 0x44.
  EXPECT_EQ(p.Peek(0xC00A2044, 1)[0], 0x5A);
  const LogEntry* e = Last("pci_write");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text("function"), "0:20.2");
  EXPECT_EQ(e->Number("offset"), 0x44u);
}

TEST_F(PlatformTest, UnmappedMemoryReadsAllOnesAndIsLogged) {
  BootNow();
  m().Write32(PhysAddr(0x10000000), 5);
  EXPECT_EQ(m().Read32(PhysAddr(0x10000000)), 0xFFFFFFFFu);
  EXPECT_EQ(m().Read32(PhysAddr(0x10000000)), 0xFFFFFFFFu);
  // The statistics count each access, one write and two reads, while the log folds the two equal
  // reads into one entry. Use the statistics when the number of accesses matters.
  EXPECT_EQ(p.stats().unmapped_accesses, 3u);
  EXPECT_EQ(Count("unmapped_read"), 1u);  // the two reads fold
  EXPECT_EQ(Count("unmapped_write"), 1u);
}

TEST_F(PlatformTest, ImageIsReadOnlyAndKeepsAddresses) {
  // The object is static so that its host address stays fixed: the image finds an object again by
  // that address and must give the same simulated address each time.
  static const uint32_t kConstant[2] = {0x11223344, 0x55667788};
  BootNow();
  const PhysAddr a = m().ImageAddressOf(kConstant);
  EXPECT_EQ(m().ImageAddressOf(kConstant), a);
  EXPECT_EQ(m().ImageData(&kConstant[1], 4), a + 4);  // an object inside shares the bytes
  // A larger object at the same place gets bytes of its own; the first keeps its address.
  static const uint32_t kPair[4] = {1, 2, 3, 4};
  const PhysAddr first = m().ImageData(&kPair[0], 8);
  const PhysAddr whole = m().ImageAddressOf(kPair);
  EXPECT_EQ(m().ImageData(&kPair[0], 8), first);
  EXPECT_EQ(m().ImageData(&kPair[2], 4), whole + 8);
  EXPECT_GE(a.value, kImageDataBase);
  EXPECT_EQ(m().Read32(a + 4), 0x55667788u);
  m().Write32(a, 0);
  // The write is dropped and counted as a fault; execution goes on and the old value is still
  // there.
  EXPECT_EQ(m().Read32(a), 0x11223344u);
  EXPECT_EQ(p.stats().faults, 1u);
}

// Works on argument word 0 alone, so a call with 21 gives 42 and shows that both the argument and
// the result get through.
uint64_t Twice(pei::Machine&, const uint32_t* args, uint32_t count) {
  return 2ull * pei::ArgWord(args, count, 0);
}

TEST_F(PlatformTest, ImageTablesResolveDataAndFunctions) {
  static const uint32_t kWord = 7;
  // Each entry becomes one 32-bit word in the image: a literal as it stands, and an object or a
  // function as its simulated address. The reads below follow those words at +0, +4 and +8.
  static constexpr pei::ImageWord kTable[] = {pei::ImageWord::Literal(0x80000020),
                                              pei::ImageWord::AddressOf(kWord),
                                              pei::ImageWord::Function(Twice, "Twice")};
  BootNow();
  const PhysAddr t = m().ImageTable(kTable);
  EXPECT_EQ(m().ImageTable(kTable), t);
  EXPECT_EQ(p.Peek32(t.value), 0x80000020u);
  EXPECT_EQ(p.Peek32(p.Peek32(t.value + 4)), 7u);
  const uint32_t fn = p.Peek32(t.value + 8);
  EXPECT_EQ(p.ModuleFunctionName(fn), "Twice");
  EXPECT_EQ(p.CallModule(fn, {21}), 42u);
}

TEST_F(PlatformTest, CallsToNowhereFailWithoutRunningAnything) {
  BootNow();
  // Three addresses with no function behind them: null, a place in the platform's code range that
  // is no function's address, and one in the image's function range where nothing was registered.
  // Each call returns an error status and adds one fault.
  EXPECT_EQ(m().CallWith(PhysAddr(0)), pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(m().CallWith(PhysAddr(kPlatformCodeBase + 4)), pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(m().CallWith(PhysAddr(kImageFunctionBase + 0x100)),
            pei::StatusWord(pei::EFI_UNSUPPORTED));
  EXPECT_EQ(p.stats().faults, 3u);
}

TEST_F(PlatformTest, StackFramesNestAndUnbalancedPopsAreFaults) {
  BootNow();
  const PhysAddr a = m().PushStack(6);
  const PhysAddr b = m().PushStack(4);
  // Six bytes are rounded up to 8 to keep the stack on word boundaries, so `a` is 8 below the top
  // and `b` 4 below that.
  EXPECT_EQ(a.value, kStackTop - 8);
  EXPECT_EQ(b.value, a.value - 4);
  // Frames are meant to be released in reverse order. Releasing `a` while `b` is still pushed
  // counts as one fault, but the stack goes back to its top, as the next push shows.
  m().PopStack(a);  // releases b as well
  EXPECT_EQ(p.stats().faults, 1u);
  EXPECT_EQ(m().PushStack(4).value, kStackTop - 4);
  // The request equals the size of the whole stack, and 4 bytes are already in use, so it cannot
  // fit and yields null.
  EXPECT_TRUE(m().PushStack(kStackTop - kStackBottom).IsNull());
}

TEST_F(PlatformTest, SetUpConflictsAreRefused) {
  struct NamedDevice : Device {
    std::string name() const override { return "box"; }
    std::vector<MmioRange> MmioRanges() const override { return {{0xFE000000, 0x100}}; }
  };
  // The device claims 0xFE000000 to 0xFE0000FF. The attempts below touch that range: a word inside
  // it, bytes that begin on its last address, and a second device with the same name and range.
  p.AddDevice(std::make_unique<NamedDevice>());
  EXPECT_THROW(p.SetMmioWord(0xFE000010, 1), PlatformError);
  EXPECT_THROW(p.SetMmioWord(0xFE100002, 1), PlatformError);  // unaligned
  EXPECT_THROW(p.PlaceBytes(0xFFF10000, {1}), PlatformError);
  EXPECT_THROW(p.PlaceBytes(0xFE0000FF, {1, 2}), PlatformError);
  EXPECT_THROW(p.AddDevice(std::make_unique<NamedDevice>()), PlatformError);
  // Configuration space of a function ends at 0xFFF, so the second byte would lie beyond it.
  EXPECT_THROW(p.SetPciConfig(PciLocation{0, 0, 1, 0}, 0xFFF, {1, 2}), PlatformError);
  p.SetMmioWord(0xFE100000, 0);
  // The three bytes run from 0xFE0FFFFE to 0xFE100000, and the last one meets the register word
  // set just above.
  EXPECT_THROW(p.PlaceBytes(0xFE0FFFFE, {1, 2, 3}), PlatformError);
  BootNow();
  EXPECT_THROW(p.SetCmos(0, 1), PlatformError);
}

TEST_F(PlatformTest, PlacedBytesAreMemoryAndMergeWhenTheyOverlap) {
  p.PlaceBytes(0xFFB00000, {1, 2, 3, 4});
  p.PlaceBytes(0xFFB00002, {9, 9, 9});
  BootNow();
  // The second placement overwrites bytes 2 and 3 and adds byte 4, leaving 1, 2, 9, 9, 9. Read as
  // a little-endian word the first four are 0x09090201.
  EXPECT_EQ(m().Read32(PhysAddr(0xFFB00000)), 0x09090201u);
  EXPECT_EQ(m().Read8(PhysAddr(0xFFB00004)), 9);
  EXPECT_EQ(m().Read8(PhysAddr(0xFFB00005)), 0xFF);  // past the bytes: unmapped
  m().Write8(PhysAddr(0xFFB00000), 7);
  EXPECT_EQ(p.Peek(0xFFB00000, 1)[0], 7);
}

// --- Ports ----------------------------------------------------------------------------------

TEST_F(PlatformTest, PmTimerAdvancesPerReadAndWrapsAt24Bits) {
  BootNow();
  const uint32_t first = m().IoRead32(pei::kAcpiPmTimerPort);
  EXPECT_EQ(m().IoRead32(pei::kAcpiPmTimerPort), (first + kPmTimerTicksPerRead) & 0xFFFFFF);
  // The loop makes enough reads to advance the counter by 2^24 ticks, one full turn, so it comes
  // back to where the second read left it and the next read is two steps past the first. This
  // needs a tick step that divides 2^24 evenly.
  for (uint32_t i = 0; i < (1u << 24) / kPmTimerTicksPerRead; ++i)
    m().IoRead32(pei::kAcpiPmTimerPort);
  EXPECT_EQ(m().IoRead32(pei::kAcpiPmTimerPort), (first + 2 * kPmTimerTicksPerRead) & 0xFFFFFF);
  EXPECT_EQ(Count("pm_timer_read"), 1u);  // consecutive reads fold
}

TEST_F(PlatformTest, DelayEndsAfterItsTicks) {
  BootNow();
  const uint64_t before = p.pm_timer_ticks();
  // The timer runs at 3.579545 MHz, so 10 microseconds are 35.8 ticks, cut to 35. The upper bound
  // allows two more reads, since time moves only in whole read steps.
  pei::MicroSecondDelay(m(), 10);  // 35 ticks: one read past the first
  EXPECT_GE(p.pm_timer_ticks() - before, 35u);
  EXPECT_LE(p.pm_timer_ticks() - before, 35u + 2 * kPmTimerTicksPerRead);
  // Two seconds are 7159090 ticks, more than one span of 4194304, so the delay has to add up
  // several spans and not stop after the first.
  pei::MicroSecondDelay(m(), 2000000);  // spans of 2^22 ticks
  EXPECT_GE(p.pm_timer_ticks() - before, 7159090u);
}

TEST_F(PlatformTest, CmosIsReachedThroughIndexAndData) {
  p.SetCmos(0x10, 0x05);
  BootNow();
  // Port 0x72 selects the byte and port 0x73 reads or writes it, so the index is written before
  // each access to another byte. Index 0xFF shows that all eight bits of the index count.
  m().IoWrite8(pei::IoPort{0x72}, 0x10);
  EXPECT_EQ(m().IoRead8(pei::IoPort{0x73}), 0x05);
  m().IoWrite8(pei::IoPort{0x72}, 0x4F);
  m().IoWrite8(pei::IoPort{0x73}, 0xA5);
  m().IoWrite8(pei::IoPort{0x72}, 0xFF);
  m().IoWrite8(pei::IoPort{0x73}, 0x01);
  EXPECT_EQ(p.cmos()[0x4F], 0xA5);
  EXPECT_EQ(p.cmos()[0xFF], 0x01);
  EXPECT_EQ(p.cmos()[0x10], 0x05);
}

TEST_F(PlatformTest, Port80WritesAreRecordedAndOtherPortsReadAllOnes) {
  BootNow();
  // A 16-bit write is kept as one record with its width, not split into two bytes.
  m().IoWrite16(pei::IoPort{0x80}, 0x9600);
  m().IoWrite8(pei::IoPort{0x80}, 0x7F);
  ASSERT_EQ(p.port80().size(), 2u);
  EXPECT_EQ(p.port80()[0].value, 0x9600u);
  EXPECT_EQ(p.port80()[0].width, pei::Width::k16);
  EXPECT_EQ(m().IoRead16(pei::IoPort{0x1234}), 0xFFFF);
  EXPECT_EQ(Last("io_read")->Text("device"), "none");
}

// Registers without set-up read 0, for MSRs as well as CPUID leaves. CPUID values are kept per
// leaf and subleaf: with only subleaf 1 of leaf 4 set up, subleaf 0 still gives zeros.
TEST_F(PlatformTest, ProcessorStateDefaultsAndWrites) {
  p.SetMsr(0xCE, 0x80000000);
  p.SetCpuid(1, pei::CpuidRegs{0x806D1, 0, 0, 0x1000});
  p.SetCpuid(4, 1, pei::CpuidRegs{1, 2, 3, 4});
  BootNow();
  EXPECT_EQ(m().ReadMsr(pei::MsrIndex{0xCE}), 0x80000000u);
  EXPECT_EQ(m().ReadMsr(pei::MsrIndex{0x1AD}), 0u);
  m().WriteMsr(pei::MsrIndex{0x1AD}, 7);
  EXPECT_EQ(p.ReadMsr(0x1AD), 7u);
  EXPECT_EQ(m().Cpuid(1).eax, 0x806D1u);
  EXPECT_EQ(m().Cpuid(4, 1).ecx, 3u);
  EXPECT_EQ(m().Cpuid(4, 0).ecx, 0u);
  EXPECT_EQ(m().Cpuid(0x80000008).eax, 0u);
  m().WriteCr(pei::ControlRegister::kCr0, 0x40000033);
  EXPECT_EQ(p.ReadCr(pei::ControlRegister::kCr0), 0x40000033u);
  EXPECT_FALSE(m().InterruptsEnabled());
  m().EnableInterrupts();
  EXPECT_TRUE(p.interrupts_enabled());
}

// MSR 0x8B reports the loaded microcode revision in bits 63:32 only when CPUID leaf 1
// follows a write of 0 to it; the revision is the one set up, else the upper half of
// the value set up for 0x8B, else 0.
TEST(MicrocodeRevisionMsr, ReportedAfterAWriteOfZeroAndCpuidLeafOne) {
  struct Case {
    const char* name;
    std::optional<uint64_t> msr_setup;  // SetMsr(0x8B)
    std::optional<uint32_t> revision;   // SetMicrocodeRevision
    std::vector<std::string> steps;     // "w<hex>" writes 0x8B, "c<hex>" runs CPUID leaf <hex>
    uint64_t read;                      // 0x8B afterwards
  };
  const Case cases[] = {
      {"GivenRevision", std::nullopt, 0x2A, {"w0", "c1"}, 0x2A00000000},
      {"DefaultFromTheMsrSetUp", 0x0000001100000077, std::nullopt, {"w0", "c1"}, 0x1100000000},
      {"GivenRevisionWinsOverTheMsr", 0x0000001100000077, 0x2A, {"w0", "c1"}, 0x2A00000000},
      {"NothingSetUpReportsZero", std::nullopt, std::nullopt, {"w0", "c1"}, 0},
      {"CpuidWithoutTheWriteLeavesTheMsr", 0x0000001100000077, 0x2A, {"c1"}, 0x0000001100000077},
      {"WriteWithoutCpuidReadsWhatWasWritten", std::nullopt, 0x2A, {"w0"}, 0},
      {"AnotherLeafDoesNotReport", std::nullopt, 0x2A, {"w0", "c80000000"}, 0},
      {"AnotherLeafInBetweenKeepsItArmed", std::nullopt, 0x2A, {"w0", "c4", "c1"}, 0x2A00000000},
      {"NonzeroWriteDoesNotArm", std::nullopt, 0x2A, {"w5", "c1"}, 5},
      {"LaterNonzeroWriteDisarms", std::nullopt, 0x2A, {"w0", "w5", "c1"}, 5},
      {"ReportedOncePerWrite", std::nullopt, 0x2A, {"w0", "c1", "w7", "c1"}, 7},
  };
  // Every case gets a new platform, and an absent optional means that the set-up call is not made
  // at all, which is not the same as setting 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p;
    if (c.msr_setup) p.SetMsr(0x8B, *c.msr_setup);
    if (c.revision) p.SetMicrocodeRevision(*c.revision);
    p.Boot();
    pei::Machine& m = p.machine();
    for (const std::string& s : c.steps) {
      // The number behind the letter is hexadecimal: "c80000000" runs leaf 0x80000000. In the last
      // case "w0" arms the report, "c1" delivers it, "w7" overwrites it, and the second "c1" finds
      // nothing armed, so 7 remains.
      const uint64_t v = std::stoull(s.substr(1), nullptr, 16);
      if (s[0] == 'w') {
        m.WriteMsr(pei::MsrIndex{0x8B}, v);
      } else {
        (void)m.Cpuid(static_cast<uint32_t>(v));
      }
    }
    EXPECT_EQ(m.ReadMsr(pei::MsrIndex{0x8B}), c.read);
  }
}

// --- Policies --------------------------------------------------------------------------------

TEST_F(PlatformTest, PolicyTableLaysOutBlocksInOrder) {
  // The third and fourth data bytes are 0xFF on purpose. They lie where the block's size field is,
  // and the platform must write the real size, 0x30, over them.
  p.SetPolicyBlocks(PolicyKind::kSiliconPolicy,
                    {ConfigBlockInit{kTestGuid, 0x30, {0x04, 0x00, 0xFF, 0xFF, 0x01}},
                     ConfigBlockInit{kOtherGuid, 28, {}}});
  p.SetPolicyNotInstalled(PolicyKind::kPreMemoryPolicy);
  BootNow();
  PhysAddr table;
  ASSERT_EQ(pei::PeiLocatePpi(m(), kSiliconPolicyGuid, &table), pei::EFI_SUCCESS);
  EXPECT_EQ(pei::PeiLocatePpi(m(), kPreMemoryPolicyGuid, &table), pei::EFI_NOT_FOUND);
  // Located again because the failed lookup before it was given the same variable.
  ASSERT_EQ(pei::PeiLocatePpi(m(), kSiliconPolicyGuid, &table), pei::EFI_SUCCESS);
  // The table length is its 36-byte header plus both blocks: 36 + 48 + 28 = 112. The blocks follow
  // each other without gaps, so the second starts at 36 + 48 = 84.
  EXPECT_EQ(m().Read16(table + 2), 36 + 0x30 + 28);
  EXPECT_EQ(m().Read16(table + 0x1E), 2);
  const PolicyTableView v = p.PolicyTable(PolicyKind::kSiliconPolicy);
  ASSERT_EQ(v.blocks.size(), 2u);
  EXPECT_EQ(v.blocks[0].address, table.value + 36);
  EXPECT_EQ(v.blocks[0].size, 0x30u);  // written over the data
  EXPECT_EQ(v.blocks[0].bytes[0], 0x04);
  EXPECT_EQ(v.blocks[0].bytes[4], 0x01);
  EXPECT_EQ(v.blocks[0].guid, kTestGuid);
  EXPECT_EQ(v.blocks[1].address, table.value + 36 + 0x30);
  EXPECT_FALSE(p.PolicyTable(PolicyKind::kPreMemoryPolicy).installed);
}

TEST_F(PlatformTest, PolicyBlocksThatCannotBeLaidOutAreRefused) {
  // A block cannot be smaller than its 28-byte header, nor hold more data than its size, as with
  // 29 bytes in 28. In the last attempt each block is valid alone, but 0xFFF0 + 0x100 is more than
  // the table's 16-bit length can state.
  EXPECT_THROW(p.SetPolicyBlocks(PolicyKind::kSiliconPolicy, {ConfigBlockInit{kTestGuid, 27, {}}}),
               PlatformError);
  EXPECT_THROW(p.SetPolicyBlocks(PolicyKind::kSiliconPolicy,
                                 {ConfigBlockInit{kTestGuid, 28, std::vector<uint8_t>(29)}}),
               PlatformError);
  EXPECT_THROW(
      p.SetPolicyBlocks(PolicyKind::kSiliconPolicy, {ConfigBlockInit{kTestGuid, 0xFFF0, {}},
                                                     ConfigBlockInit{kTestGuid, 0x100, {}}}),
      PlatformError);
}

TEST_F(PlatformTest, PolicyServiceAnswersWithTheConfiguredStatus) {
  p.SetPolicyServiceStatus(pei::StatusWord(pei::EFI_DEVICE_ERROR));
  // There is no separate boot here: running an event brings the platform up first. The PPI's first
  // word is the address of the service function, which is then called directly.
  p.RunEvent(EventKind::kPolicyService);
  PhysAddr ppi;
  ASSERT_EQ(pei::PeiLocatePpi(m(), kPolicyServicePpiGuid, &ppi), pei::EFI_SUCCESS);
  EXPECT_EQ(m().CallWith(PhysAddr(m().Read32(ppi))), pei::StatusWord(pei::EFI_DEVICE_ERROR));
}

// --- Events and reset ------------------------------------------------------------------------

uint64_t ResetThenWrite(pei::Machine& m, const uint32_t*, uint32_t) {
  static const uint8_t kData[4] = {1, 2, 3, 4};
  pei::StackFrame data(m, 4);
  // The reset service takes its data from simulated memory, so the bytes are copied from the host
  // array into a stack frame first.
  m.WriteBytes(data.addr(), kData, 4);
  pei::PeiResetSystem2(m, 3, pei::EFI_SUCCESS, 4, data.addr());
  // A reset does not return on hardware: nothing below may change the platform.
  m.IoWrite8(pei::IoPort{0x72}, 0x4F);
  // The index write above and this data write are the two dropped accesses that `ResetEndsTheRun`
  // looks for in the log.
  m.IoWrite8(pei::IoPort{0x73}, 0xEE);
  return pei::StatusWord(pei::EFI_SUCCESS);
}

// The entry point keeps running on the host after the reset, so the platform ignores its later
// writes: CMOS byte 0x4F stays 0. The event that reset still counts as run, with its handler
// reported, while later events do not run at all.
TEST_F(PlatformTest, ResetEndsTheRun) {
  p.SetEntryPoint(ResetThenWrite, "ResetThenWrite");
  const EventResult first = p.RunEvent(EventKind::kDispatch);
  EXPECT_TRUE(first.ran);
  EXPECT_TRUE(first.ended);
  ASSERT_EQ(first.handlers.size(), 1u);
  EXPECT_EQ(first.handlers[0].name, "ResetThenWrite");
  ASSERT_TRUE(p.reset().has_value());
  EXPECT_EQ(p.reset()->type, 3u);
  EXPECT_EQ(p.reset()->data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(p.cmos()[0x4F], 0);
  ASSERT_NE(Last("after_reset"), nullptr);
  EXPECT_EQ(Last("after_reset")->Number("dropped"), 2u);
  const EventResult next = p.RunEvent(EventKind::kEndOfPei);
  EXPECT_FALSE(next.ran);
  EXPECT_TRUE(p.ended());
}

// The entry point's second argument, word 1, must be the services pointer. The result turns the
// comparison into a status, 0 for a match and 1 otherwise, because a plain module function has no
// access to the fixture.
uint64_t EntryArgs(pei::Machine& m, const uint32_t* args, uint32_t count) {
  return pei::ArgWord(args, count, 1) == pei::PeiServicesPointer(m).value ? 0 : 1;
}

TEST_F(PlatformTest, DispatchRunsTheEntryPointWithTheServicesPointer) {
  p.SetEntryPoint(EntryArgs, "EntryArgs");
  const EventResult r = p.RunEvent(EventKind::kDispatch);
  ASSERT_EQ(r.handlers.size(), 1u);
  EXPECT_EQ(r.handlers[0].status, 0u);
}

TEST_F(PlatformTest, DispatchWithoutAnEntryPointRunsNothing) {
  p.SetEntryPoint(nullptr, nullptr);
  const EventResult r = p.RunEvent(EventKind::kDispatch);
  // The event itself takes place even though there is nothing to call; the missing entry point
  // shows up in the log instead.
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.handlers.empty());
  EXPECT_EQ(Count("no_entry_point"), 1u);
}

uint64_t Decline(pei::Machine&, const uint32_t*, uint32_t) {
  return pei::StatusWord(pei::EFI_UNSUPPORTED);
}

// Rewrites the interface in place: the first word becomes 1 and the second the address of
// `Decline`. It asks for the PPI by GUID and so gets the oldest instance, not the one whose
// install triggered the callback.
uint64_t PatchFirst(pei::Machine& m, const uint32_t*, uint32_t) {
  PhysAddr ppi;
  const pei::EfiStatus s = pei::PeiLocatePpi(m, kPatchTargetPpiGuid, &ppi);
  if (s != pei::EFI_SUCCESS) return pei::StatusWord(s);
  m.Write32(ppi, 1);
  m.Write32(ppi + 4, m.ImageFunction(Decline, "Decline").value);
  return pei::StatusWord(s);
}

TEST_F(PlatformTest, PatchTargetEventCallsTheServiceOfTheFirstInstance) {
  BootNow();
  static const pei::Guid kTarget = kPatchTargetPpiGuid;
  const PhysAddr list = pei::AllocatePool(m(), 12);
  m().Write32(list, pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                        pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  m().Write32(list + 4, m().ImageAddressOf(kTarget).value);
  m().Write32(list + 8, m().ImageFunction(PatchFirst, "PatchFirst").value);
  ASSERT_EQ(pei::PeiNotifyPpi(m(), list), pei::EFI_SUCCESS);
  // The event installs the PPI, which runs `PatchFirst`, and then calls the service found in the
  // interface. By then that is `Decline`, so it is the second handler and its error status is
  // reported.
  const EventResult r = p.RunEvent(EventKind::kPatchTarget);
  ASSERT_EQ(r.handlers.size(), 2u);
  EXPECT_EQ(r.handlers[0].name, "PatchFirst");
  EXPECT_EQ(r.handlers[1].name, "Decline");
  EXPECT_EQ(r.handlers[1].status, pei::StatusWord(pei::EFI_UNSUPPORTED));
  // The second event adds another instance and runs the callback again, but `PatchFirst` finds the
  // first instance once more. The control words are therefore 1 for the first and 0 for the
  // second.
  p.RunEvent(EventKind::kPatchTarget);
  const std::vector<PpiView> ppis = p.Ppis();
  std::vector<uint32_t> controls;
  for (const PpiView& v : ppis) {
    if (v.guid == kPatchTargetPpiGuid) controls.push_back(p.Peek32(v.interface));
  }
  EXPECT_EQ(controls, (std::vector<uint32_t>{1, 0}));  // the second instance is untouched
}

}  // namespace
}  // namespace sim
