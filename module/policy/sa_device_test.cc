#include "module/policy/sa_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sa_test_util.h"

namespace pei::testing {
namespace {

// Fake file lookup and image conversion. Each call first calls a marker address, so
// that it takes its place in the strict machine's order among the PEI-service calls.
constexpr uint32_t kFindMarker = 0xFEF00000;
constexpr uint32_t kConvertMarker = 0xFEF00010;

struct FakeFile {
  Guid guid;
  uint32_t data;
  uint32_t size;
};
struct FakeConversion {
  EfiStatus status = EFI_SUCCESS;
  uint32_t buffer = 0;
  uint32_t size = 0;
  uint32_t height = 0;
  uint32_t width = 0;
};
std::vector<FakeFile> g_files;
FakeConversion g_conversion;
std::vector<uint32_t> g_buffers_passed;  // *buffer as each conversion received it

EfiStatus FakeFind(Machine& m, Guid file, PhysAddr* data, uint32_t* size) {
  m.CallWith(PhysAddr(kFindMarker), file.data1);
  for (const FakeFile& f : g_files) {
    if (f.guid == file) {
      *data = PhysAddr(f.data);
      *size = f.size;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EfiStatus FakeConvert(Machine& m, PhysAddr image, uint32_t image_size, PhysAddr* buffer,
                      uint32_t* buffer_size, uint32_t* height, uint32_t* width) {
  m.CallWith(PhysAddr(kConvertMarker), image.value, image_size);
  g_buffers_passed.push_back(buffer->value);
  if (image.IsNull()) return EFI_INVALID_PARAMETER;
  if (g_conversion.status != EFI_SUCCESS) return g_conversion.status;
  *buffer = PhysAddr(g_conversion.buffer);
  *buffer_size = g_conversion.size;
  *height = g_conversion.height;
  *width = g_conversion.width;
  return EFI_SUCCESS;
}

constexpr GraphicsServices kFakeServices = {FakeFind, FakeConvert};

constexpr uint32_t kTableData = 0xFFD80078;
constexpr uint32_t kLogoData = 0xFFD81004;
constexpr uint32_t kLogoSize = 0x46;
constexpr FakeConversion kConverted = {EFI_SUCCESS, 0x7E001230, 16, 2, 2};

class SaDeviceTest : public SaTest {
 protected:
  SaDeviceTest() {
    g_files.clear();
    g_conversion = kConverted;
    g_buffers_passed.clear();
    in.cpu_signature = 0x806D0;
    in.sa[0x42] = 1;
    in.sa[0x44] = 0;
  }

  // Both files of a selection present, the conversion succeeding.
  void WithFiles(const Guid& table) {
    g_files = {{table, kTableData, 0x800}, {kBootLogoFileGuid, kLogoData, kLogoSize}};
    in.table_data = kTableData;
    in.logo_data = kLogoData;
    in.logo_size = kLogoSize;
  }
  void Converted() {
    in.pixels = kConverted.buffer;
    in.pixels_size = kConverted.size;
    in.height = kConverted.height;
    in.width = kConverted.width;
  }

  void ExpectFind(const Guid& file) { m.ExpectCall(PhysAddr(kFindMarker), {file.data1}, 0); }
  // InstallPpi of a descriptor that the pool gave (12 bytes, zeroed first), naming
  // GraphicsTablePpi with `interface`.
  void ExpectInstall(uint32_t interface) {
    m.ExpectService(PeiServiceSlot::kInstallPpi, {kAnyArg}, EFI_SUCCESS,
                    [this, interface](StrictMachine& f, const std::vector<uint32_t>& a) {
                      ASSERT_FALSE(m.pool_requests.empty());
                      EXPECT_EQ(m.pool_requests.back(), 12u);
                      EXPECT_EQ(f.Peek32(a[1]), 0x80000010u);
                      EXPECT_TRUE(f.PeekGuid(f.Peek32(a[1] + 4)) == kGraphicsTablePpiGuid);
                      EXPECT_EQ(f.Peek32(a[1] + 8), interface);
                    });
  }
  void ExpectConvert(uint32_t image, uint32_t size) {
    m.ExpectCall(PhysAddr(kConvertMarker), {image, size}, 0);
  }

  // Runs the whole update, then compares every block whole with its table's changes.
  void RunAndCheck(EfiStatus expected = EFI_SUCCESS) {
    std::vector<BlockCheck> checks = Checks();
    BlockCheck a(m, kSaNeighbourA, "neighbour A");
    BlockCheck b(m, kSaNeighbourB, "neighbour B");
    EXPECT_EQ(UpdateSaDevicePolicy(m, kFakeServices), expected);
    m.Verify();
    in.zero_table = Read32(kPerPortBlockGuid, 0x1AC);
    ExpectBlocks(checks, a, b);
  }
};

// The graphics section's order: the selected table file, then the logo, then the PPI
// from a fresh descriptor, then the conversion asked to allocate its buffer. Each
// selection byte picks its file; anything but 1 and 2 the default.
TEST_F(SaDeviceTest, FindsTheTableAndLogoInstallsThePpiThenConverts) {
  struct Case {
    uint8_t select;
    const Guid* file;
  };
  const Case cases[] = {{1, &kGraphicsTableVariant1FileGuid},
                        {2, &kGraphicsTableVariant2FileGuid},
                        {0, &kGraphicsTableDefaultFileGuid},
                        {3, &kGraphicsTableDefaultFileGuid},
                        {255, &kGraphicsTableDefaultFileGuid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "SaSetup 0x44 = " << int{c.select});
    in.setup = m.RandomBytes(kSetupSize);
    in.sa = m.RandomBytes(kSaSetupSize);
    in.pch = m.RandomBytes(kPchSetupSize);
    in.sa[0x42] = 1;
    in.sa[0x44] = c.select;
    Install();
    WithFiles(*c.file);
    Converted();
    g_buffers_passed.clear();
    ExpectBootMode(0);
    ExpectFind(*c.file);
    ExpectFind(kBootLogoFileGuid);
    ExpectInstall(kTableData);
    ExpectConvert(kLogoData, kLogoSize);
    ExpectCpuSignature(in.cpu_signature, 2);
    RunAndCheck();
    EXPECT_EQ(g_buffers_passed, std::vector<uint32_t>{0});
  }
  EXPECT_EQ(m.variable_reads().size(), 5 * 4u);
  EXPECT_EQ(
      std::vector<std::u16string>(m.variable_reads().begin(), m.variable_reads().begin() + 4),
      (std::vector<std::u16string>{u"PchSetup", u"Setup", u"SaSetup", u"VexarVmdOsVariable"}));
}

// On S3 resume the table is looked up but not passed on (0 at 0x30, a null PPI
// interface); the logo is still converted.
TEST_F(SaDeviceTest, S3ResumePassesNoTableButStillConvertsTheLogo) {
  Install();
  WithFiles(kGraphicsTableDefaultFileGuid);
  Converted();
  in.s3 = true;
  ExpectBootMode(BOOT_ON_S3_RESUME);
  ExpectFind(kGraphicsTableDefaultFileGuid);
  ExpectFind(kBootLogoFileGuid);
  ExpectInstall(0);
  ExpectConvert(kLogoData, kLogoSize);
  ExpectCpuSignature(in.cpu_signature, 2);
  RunAndCheck();
}

// Without the graphics enable (byte 0x42 other than 1, or a type-4 host bridge, which
// also makes 0x20 read 0): no file, no PPI, no conversion; the image fields are 0 and
// the words at 0x28, 0x2C and 0x30 keep the silicon code's values.
TEST_F(SaDeviceTest, NoGraphicsLooksNothingUp) {
  struct Case {
    uint8_t enable;
    bool type4;
  };
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE(::testing::Message() << "enable " << int{c.enable} << " type4 " << c.type4);
    in.sa[0x42] = c.enable;
    in.host_bridge_type4 = c.type4;
    m.Poke8(PolicyMachine::kHostBridgeTypeRegister, c.type4 ? 4 : 3);
    Install();
    WithFiles(kGraphicsTableDefaultFileGuid);
    ExpectBootMode(0);
    ExpectCpuSignature(in.cpu_signature, 2);
    RunAndCheck();
    EXPECT_EQ(m.Peek8(m.BlockAddress(kGraphicsBlockGuid) + 0x20), c.type4 ? 0 : c.enable);
  }
  EXPECT_TRUE(m.pool_requests.empty());
}

// Absent files: the PPI is installed with a null interface and nothing is converted
// (the converter refuses a null image); a conversion that fails leaves the image
// fields 0. Neither stops the update.
TEST_F(SaDeviceTest, AbsentFilesAndFailedConversionLeaveZeros) {
  Install();
  ExpectBootMode(0);
  ExpectFind(kGraphicsTableDefaultFileGuid);
  ExpectFind(kBootLogoFileGuid);
  ExpectInstall(0);
  ExpectConvert(0, 0);
  ExpectCpuSignature(in.cpu_signature, 2);
  RunAndCheck();

  WithFiles(kGraphicsTableDefaultFileGuid);
  g_conversion.status = EFI_UNSUPPORTED;
  ExpectBootMode(0);
  ExpectFind(kGraphicsTableDefaultFileGuid);
  ExpectFind(kBootLogoFileGuid);
  ExpectInstall(kTableData);
  ExpectConvert(kLogoData, kLogoSize);
  ExpectCpuSignature(in.cpu_signature, 2);
  RunAndCheck();
}

// No pool for the descriptor: the update stops before the conversion. What was
// written before stays (the board bit, the graphics fields up to 0x30); nothing after.
TEST_F(SaDeviceTest, NoDescriptorStopsTheUpdate) {
  Install();
  WithFiles(kGraphicsTableDefaultFileGuid);
  m.fail_pool = true;
  std::vector<BlockCheck> checks = Checks();
  ExpectBootMode(0);
  ExpectFind(kGraphicsTableDefaultFileGuid);
  ExpectFind(kBootLogoFileGuid);
  EXPECT_EQ(UpdateSaDevicePolicy(m, kFakeServices), EFI_OUT_OF_RESOURCES);
  m.Verify();
  EXPECT_TRUE(g_buffers_passed.empty());
  for (size_t i = 0; i < checks.size(); ++i) {
    const Guid& g = SaBlocks()[i].guid;
    std::vector<FieldChange> written;
    if (g == kGraphicsBlockGuid) {
      for (const FieldChange& c : ExpectedSaChanges(g, in)) {
        if (c.offset < 0x34 || c.offset == 0x3D) written.push_back(c);
      }
    }
    if (g == kBoardBlockGuid) written = {BitIs(0xB8, 1, in.pch[0x43])};
    checks[i].Expect(written);
  }
}

// `Setup` unreadable: the graphics section and its two option blocks are skipped; the
// later sections run and read zeros where `Setup` would be.
TEST_F(SaDeviceTest, UnreadableSetupSkipsTheGraphicsSection) {
  in.setup = std::vector<uint8_t>(kSetupSize, 0);
  in.setup_read = false;
  m.SetVariable(u"SaSetup", in.sa);
  m.SetVariable(u"PchSetup", in.pch);
  WithFiles(kGraphicsTableDefaultFileGuid);
  ExpectBootMode(0);
  ExpectCpuSignature(in.cpu_signature, 2);
  RunAndCheck();
}

// `PchSetup` unreadable: only the board-block bit is skipped (here with one port entry).
TEST_F(SaDeviceTest, UnreadablePchSetupSkipsOnlyTheBoardBit) {
  m.SetVariable(u"Setup", in.setup);
  m.SetVariable(u"SaSetup", in.sa);
  in.pch_read = false;
  in.cpu_signature = 0x806C1;
  // A set bit, which a write from the zeros of the failed read would clear.
  const uint32_t board_word = m.BlockAddress(kBoardBlockGuid) + 0xB8;
  m.Poke32(board_word, m.Peek32(board_word) | 2);
  WithFiles(kGraphicsTableDefaultFileGuid);
  Converted();
  ExpectBootMode(0);
  ExpectFind(kGraphicsTableDefaultFileGuid);
  ExpectFind(kBootLogoFileGuid);
  ExpectInstall(kTableData);
  ExpectConvert(kLogoData, kLogoSize);
  ExpectCpuSignature(in.cpu_signature, 2);
  RunAndCheck();
}

// Blocks that are missing are skipped where they would be written; the rest of the
// update, the PPI and the conversion included, goes on. Without the policy nothing is
// written at all.
TEST_F(SaDeviceTest, MissingBlocksAreSkipped) {
  Install();
  WithFiles(kGraphicsTableDefaultFileGuid);
  Converted();
  for (const SaBlockName& missing : SaBlocks()) {
    SCOPED_TRACE(missing.name);
    std::vector<PolicyMachine::BlockSpec> blocks;
    for (const PolicyMachine::BlockSpec& b : SaSiliconBlocks()) {
      if (!(b.guid == missing.guid)) blocks.push_back(b);
    }
    m.InstallPolicy(kSiliconPolicyGuid, PolicyMachine::kSiliconTable, blocks);
    std::vector<BlockCheck> checks;
    for (const SaBlockName& b : SaBlocks()) {
      if (!(b.guid == missing.guid)) checks.emplace_back(m, b.guid, b.name);
    }
    ExpectBootMode(0);
    ExpectFind(kGraphicsTableDefaultFileGuid);
    ExpectFind(kBootLogoFileGuid);
    ExpectInstall(kTableData);
    ExpectConvert(kLogoData, kLogoSize);
    ExpectCpuSignature(in.cpu_signature, missing.guid == kPerPortBlockGuid ? 0 : 2);
    EXPECT_EQ(UpdateSaDevicePolicy(m, kFakeServices), EFI_SUCCESS);
    m.Verify();
    in.zero_table = missing.guid == kPerPortBlockGuid ? 0 : Read32(kPerPortBlockGuid, 0x1AC);
    size_t next = 0;
    for (const SaBlockName& b : SaBlocks()) {
      if (!(b.guid == missing.guid)) checks[next++].Expect(ExpectedSaChanges(b.guid, in));
    }
  }

  m.RemovePpi(kSiliconPolicyGuid);
  m.InstallPolicy(kSaNeighbourA, PolicyMachine::kSiliconTable, SaSiliconBlocks());
  std::vector<BlockCheck> checks = Checks();
  ExpectBootMode(0);
  ExpectFind(kGraphicsTableDefaultFileGuid);
  ExpectFind(kBootLogoFileGuid);
  ExpectInstall(kTableData);
  ExpectConvert(kLogoData, kLogoSize);
  EXPECT_EQ(UpdateSaDevicePolicy(m, kFakeServices), EFI_SUCCESS);
  m.Verify();
  for (const BlockCheck& c : checks) c.ExpectUnchanged();
}

}  // namespace
}  // namespace pei::testing
