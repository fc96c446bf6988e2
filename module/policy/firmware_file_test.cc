#include "module/policy/firmware_file.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "module/startup/entry.h"
#include "testing/pei_script.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::kAnyArg;
using testing::PeiScript;
using testing::StrictMachine;

constexpr Guid kLogo = {
    0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

constexpr uint32_t kFvPpi = PeiScript::kPpiRam + 0x400;
constexpr uint32_t kFvFunctions = 0xFEE10000;              // member n at kFvFunctions + 0x10 * n
constexpr uint32_t kRecords = PeiScript::kPpiRam + 0x800;  // the core's volume records
constexpr uint32_t kRecord = kRecords + 32;                // the record being dispatched
constexpr uint32_t kFileHandle = 0xFF801000;               // in flash: strict
constexpr uint32_t kFileData = kFileHandle + 24;
constexpr uint32_t kSentinelData = 0x5EE5A000;
constexpr uint32_t kSentinelSize = 0x5EE5B000;

constexpr PhysAddr Member(uint32_t slot) { return PhysAddr(kFvFunctions + 0x10 * slot); }

// What the volume service answers; each step stops the script where the module must
// stop. File info: `info_status`, with the data address and size when it succeeds.
struct Answers {
  bool ppi = true;
  bool hob = true;
  EfiStatus find_file = EFI_SUCCESS;
  uint32_t file = kFileHandle;
  EfiStatus find_section = EFI_SUCCESS;
  EfiStatus info_status = EFI_SUCCESS;
  uint32_t data_size = 0x2000;
};

class FirmwareFileTest : public ::testing::Test {
 protected:
  FirmwareFileTest() : script_(m_) {
    for (uint32_t slot = 0; slot < 8; ++slot)
      m_.Poke32(kFvPpi + 4 * slot, kFvFunctions + 0x10 * slot);
  }

  // Queues the service traffic up to the section-header read.
  void Queue(const Answers& a) {
    if (!a.ppi) {
      script_.LocateFails(kFirmwareFileSystem2Guid);
      return;
    }
    script_.Locate(kFirmwareFileSystem2Guid, kFvPpi);
    if (a.hob) {
      m_.Poke32(kRecord + 8, 0xFF800000);  // the volume handle
      script_.AddGuidHob(kFirmwareVolumeRecordHobGuid, {kRecord & 0xFF, (kRecord >> 8) & 0xFF,
                                                        (kRecord >> 16) & 0xFF, kRecord >> 24});
    }
    script_.GetHobList();
    if (!a.hob) return;
    m_.ExpectCall(Member(2), {kFvPpi, kAnyArg, kRecord + 8, kAnyArg}, a.find_file,
                  [a](StrictMachine& fake, const std::vector<uint32_t>& args) {
                    EXPECT_TRUE(fake.PeekGuid(args[1]) == kLogo)
                        << "FindFileByName of another file";
                    if (!EfiError(a.find_file)) fake.Poke32(args[3], a.file);
                  });
    if (EfiError(a.find_file) || a.file == 0) return;
    m_.ExpectCall(Member(5), {kFvPpi, 0x19u, a.file, kAnyArg}, a.find_section,
                  [a](StrictMachine& fake, const std::vector<uint32_t>& args) {
                    if (!EfiError(a.find_section)) fake.Poke32(args[3], a.file + 24 + 0x40);
                  });
    if (EfiError(a.find_section)) return;
    m_.ExpectCall(Member(3), {kFvPpi, a.file, kAnyArg}, a.info_status,
                  [a](StrictMachine& fake, const std::vector<uint32_t>& args) {
                    if (EfiError(a.info_status)) return;
                    fake.PokeGuid(args[2], kLogo);
                    fake.Poke32(args[2] + 20, kFileData);
                    fake.Poke32(args[2] + 24, a.data_size);
                  });
  }

  EfiStatus Find() { return FindFirmwareFileData(m_, kLogo, &data_, &size_); }
  void ExpectOutputsUntouched() {
    EXPECT_EQ(data_, PhysAddr(kSentinelData));
    EXPECT_EQ(size_, kSentinelSize);
  }

  StrictMachine m_;
  PeiScript script_;
  PhysAddr data_{kSentinelData};
  uint32_t size_ = kSentinelSize;
};

TEST_F(FirmwareFileTest, ReturnsTheDataOfTheFirstSection) {
  Queue({});
  m_.ExpectRead32(kFileData, 0x19001004);
  EXPECT_EQ(Find(), EFI_SUCCESS);
  EXPECT_EQ(data_, PhysAddr(kFileData + 4));
  EXPECT_EQ(size_, 0x1000u);
}

TEST_F(FirmwareFileTest, ExtendedSizeSection) {
  Answers a;
  a.data_size = 0x20008;
  Queue(a);
  m_.ExpectRead32(kFileData, 0x19FFFFFF);
  m_.ExpectRead32(kFileData + 4, 0x20008);
  EXPECT_EQ(Find(), EFI_SUCCESS);
  EXPECT_EQ(data_, PhysAddr(kFileData + 8));
  EXPECT_EQ(size_, 0x20000u);
}

// The first section's data is returned whatever its type, and may fill the file.
TEST_F(FirmwareFileTest, FirstSectionMayFillTheFileExactly) {
  Answers a;
  a.data_size = 0x24;
  Queue(a);
  m_.ExpectRead32(kFileData, 0x10000024);
  EXPECT_EQ(Find(), EFI_SUCCESS);
  EXPECT_EQ(data_, PhysAddr(kFileData + 4));
  EXPECT_EQ(size_, 0x20u);
}

// Every way to miss: the service traffic stops where it must, only the header words
// listed are read, and neither output is written.
struct MissCase {
  const char* what;
  Answers answers;
  std::vector<uint32_t> header_words;  // what the reads at file data, +4 answer
};

void PrintTo(const MissCase& c, std::ostream* os) { *os << c.what; }

class FirmwareFileMissTest : public FirmwareFileTest,
                             public ::testing::WithParamInterface<MissCase> {};

TEST_P(FirmwareFileMissTest, IsNotFound) {
  const MissCase& c = GetParam();
  Queue(c.answers);
  for (size_t i = 0; i < c.header_words.size(); ++i) {
    m_.ExpectRead32(kFileData + 4 * static_cast<uint32_t>(i), c.header_words[i]);
  }
  EXPECT_EQ(Find(), EFI_NOT_FOUND);
  ExpectOutputsUntouched();
}

Answers With(void (*edit)(Answers&)) {
  Answers a;
  edit(a);
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Misses, FirmwareFileMissTest,
    ::testing::Values(
        MissCase{"no volume PPI", With([](Answers& a) { a.ppi = false; }), {}},
        MissCase{"no record HOB", With([](Answers& a) { a.hob = false; }), {}},
        MissCase{"file absent", With([](Answers& a) { a.find_file = EFI_NOT_FOUND; }), {}},
        MissCase{
            "volume service error", With([](Answers& a) { a.find_file = EFI_DEVICE_ERROR; }), {}},
        MissCase{"null file handle", With([](Answers& a) { a.file = 0; }), {}},
        MissCase{"no raw section", With([](Answers& a) { a.find_section = EFI_NOT_FOUND; }), {}},
        // A failing GetFileInfo describes no data: nothing is read.
        MissCase{
            "file info fails", With([](Answers& a) { a.info_status = EFI_INVALID_PARAMETER; }), {}},
        MissCase{"no room for a section header", With([](Answers& a) { a.data_size = 3; }), {}},
        MissCase{"24-bit size 0", {}, {0x19000000}}, MissCase{"24-bit size 3", {}, {0x19000003}},
        MissCase{"section past the file data", {}, {0x19002001}},
        MissCase{"extended header does not fit",
                 With([](Answers& a) { a.data_size = 7; }),
                 {0x19FFFFFF}},
        MissCase{"extended size 0", {}, {0x19FFFFFF, 0}},
        MissCase{"extended size 7", {}, {0x19FFFFFF, 7}},
        MissCase{"extended size past the file data", {}, {0x19FFFFFF, 0x2001}},
        MissCase{"extended size 0xFFFFFFFF", {}, {0x19FFFFFF, 0xFFFFFFFF}}),
    [](const ::testing::TestParamInfo<MissCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

// A file info whose data would run past 4 GiB describes nothing that can be read.
TEST_F(FirmwareFileTest, FileDataWrappingTheAddressSpaceIsNotFound) {
  Answers a;
  a.data_size = 0x00800000;  // from 0xFF801018 past the top
  Queue(a);
  EXPECT_EQ(Find(), EFI_NOT_FOUND);
  ExpectOutputsUntouched();
}

// A record HOB too short to hold the record address is not read past its end.
TEST_F(FirmwareFileTest, ShortRecordHobIsNotFound) {
  script_.Locate(kFirmwareFileSystem2Guid, kFvPpi);
  script_.AddGuidHob(kFirmwareVolumeRecordHobGuid, {0x01, 0x02});
  script_.GetHobList();
  EXPECT_EQ(Find(), EFI_NOT_FOUND);
  ExpectOutputsUntouched();
}

}  // namespace
}  // namespace pei
