// The module's firmware volume from `firmware_files`: what the module's lookup finds in
// it after a real dispatch, where the volume lives, and the scenarios refused.
#include "sim/module_volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "module/platform/pei_access.h"
#include "module/policy/firmware_file.h"
#include "module/startup/entry.h"
#include "sim/configure.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// The third file in kFiles, whose first section has an extended header.
constexpr pei::Guid kLogo = {
    0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// The first file in kFiles, with five bytes behind an ordinary section header.
constexpr pei::Guid kTable = {
    0x56752DA9, 0xDE6B, 0x4895, {0x88, 0x19, 0x19, 0x45, 0xB6, 0xB7, 0x6C, 0x22}};
// The second file in kFiles. It exists but holds only a type 0x10 section, so a lookup must fail
// for want of a raw one.
constexpr pei::Guid kNoRaw = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
// Absent from kFiles; BrokenSectionEndsTheWalk builds its own file with this GUID.
constexpr pei::Guid kBroken = {0x11111111, 0x2222, 0x3333, {5, 5, 5, 5, 5, 5, 5, 5}};

// A scratch directory for scenario files and the files they name.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fvtestXXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::filesystem::path p = path_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  // A file of `size` bytes without writing them all.
  std::string Sized(const std::string& name, uintmax_t size) const {
    const std::string p = Write(name, {});
    // Growing the empty file makes it read as zeros up to the new size.
    std::filesystem::resize_file(p, size);
    return p;
  }
  // Gives a path only and creates nothing. The parser gets it as the scenario's name, and `file`
  // entries are looked up beside it.
  std::string Scenario(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Found {
  pei::EfiStatus status;
  uint32_t data = 0;
  uint32_t size = 0;
};

// Dispatches the module (its start-up builds the firmware-volume record HOB), then looks
// `guid` up as the graphics update does.
Found Lookup(Platform& p, const pei::Guid& guid) {
  // Neither start value is a result a test expects, so a lookup that reports success without
  // filling them in fails the address and size checks.
  pei::PhysAddr data(0xDEAD0000);
  uint32_t size = 0xDEAD;
  const pei::EfiStatus status = pei::FindFirmwareFileData(p.machine(), guid, &data, &size);
  return {status, data.value, size};
}

// Runs a scenario with one dispatch and keeps the platform for inspection afterwards. The events
// line is put in front of the text, so errors from here would count lines one higher than the text
// does.
struct VolumeRun {
  Platform platform;
  explicit VolumeRun(const std::string& text, const std::string& file = "fv.yaml") {
    RunScenario(ParseScenario("events: [dispatch]\n" + text, file), platform);
  }
};

// Three files whose order the tests rely on: files[0] is kTable, files[1] is kNoRaw and files[2]
// is kLogo. The last one has a second section, so a lookup must pick the first.
const char* const kFiles =
    "firmware_files:\n"
    "  - guid: \"{56752DA9-DE6B-4895-8819-1945B6B76C22}\"\n"
    "    sections: [{type: 0x19, data: \"A1 A2 A3 A4 A5\"}]\n"
    "  - guid: \"{11111111-2222-3333-0404-040404040404}\"\n"
    "    sections: [{type: 0x10, data: \"01\"}]\n"
    "  - guid: \"{7BB28B99-61BB-11D5-9A5D-0090273FC14D}\"\n"
    "    sections: [{type: 0x19, data: \"424D0011\", extended: true}, {type: 0x10, data: "
    "\"FF\"}]\n";

TEST(ModuleVolumeTest, TheModuleFindsEachFilesFirstSection) {
  VolumeRun run(kFiles);
  Platform& p = run.platform;
  const std::optional<VolumeLayout> layout = ModuleVolumeLayout(p);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->address, kModuleVolumeBase);
  ASSERT_EQ(layout->files.size(), 3u);

  const Found table = Lookup(p, kTable);
  ASSERT_EQ(table.status, pei::EFI_SUCCESS);
  EXPECT_EQ(table.data, layout->files[0].sections[0].data_address);
  // 24 bytes of file header and 4 of ordinary section header come before the data.
  EXPECT_EQ(table.data, layout->files[0].address + 24 + 4);
  EXPECT_EQ(table.size, 5u);
  EXPECT_EQ(p.Peek(table.data, 5), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));

  const Found logo = Lookup(p, kLogo);  // the extended header asked for
  ASSERT_EQ(logo.status, pei::EFI_SUCCESS);
  // An extended section header takes 8 bytes instead of 4.
  EXPECT_EQ(logo.data, layout->files[2].address + 24 + 8);
  EXPECT_EQ(logo.size, 4u);
  EXPECT_EQ(p.Peek(logo.data, 4), (std::vector<uint8_t>{0x42, 0x4D, 0x00, 0x11}));

  EXPECT_EQ(Lookup(p, kNoRaw).status, pei::EFI_NOT_FOUND);   // no raw section
  EXPECT_EQ(Lookup(p, kBroken).status, pei::EFI_NOT_FOUND);  // no such file
}

// The record HOB the module built points at the core's record, whose word 8 is the
// volume's base, moved here by firmware_volume.
TEST(ModuleVolumeTest, TheRecordHobLeadsToTheMovedVolume) {
  // The moved region ends at 0xF8C00000, below the first reserved range above it, so the base is
  // accepted.
  VolumeRun run(std::string(kFiles) + "firmware_volume: {base: 0xF8000000}\n");
  Platform& p = run.platform;
  const pei::PhysAddr hob = pei::FindFirstGuidHob(p.machine(), pei::kFirmwareVolumeRecordHobGuid);
  ASSERT_FALSE(hob.IsNull());
  // The HOB's data holds the record's address, and the record's word at +8 holds the volume's
  // base, so two reads lead to the volume.
  const uint32_t record = p.Peek32(pei::GuidHobData(hob).value);
  EXPECT_EQ(p.Peek32(record + 8), 0xF8000000u);
  const Found logo = Lookup(p, kLogo);
  ASSERT_EQ(logo.status, pei::EFI_SUCCESS);
  // The three small files fit in the first 4 KiB block, so the data lies behind the volume's base
  // and before the next block.
  EXPECT_GT(logo.data, 0xF8000000u);
  EXPECT_LT(logo.data, 0xF8001000u);
}

TEST(ModuleVolumeTest, WithoutFilesTheVolumeIsEmpty) {
  VolumeRun run("");
  const std::optional<VolumeLayout> layout = ModuleVolumeLayout(run.platform);
  // A volume is laid out even with no files, so there is a layout to describe: one 4 KiB block
  // with an empty file list.
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->address, kModuleVolumeBase);
  EXPECT_EQ(layout->size, 0x1000u);
  EXPECT_TRUE(layout->files.empty());
  EXPECT_EQ(Lookup(run.platform, kLogo).status, pei::EFI_NOT_FOUND);
}

// A first section whose size is broken ends the platform's walk of the file: the raw
// section behind it is not found (intact, the lookup gives the first section's data). `memory`
// blobs patch the volume's bytes (here the first section's header, at the volume header's 0x48
// bytes and the file's 24).
TEST(ModuleVolumeTest, BrokenSectionEndsTheWalk) {
  const std::string files =
      "firmware_files:\n"
      "  - guid: \"{11111111-2222-3333-0505-050505050505}\"\n"
      "    sections: [{type: 0x10, data: \"00000000\"}, {type: 0x19, data: \"11223344\"}]\n";
  {
    // The unpatched run shows that the file is found as written, so the failures below come from
    // the patched header alone.
    VolumeRun intact(files);
    const std::optional<VolumeLayout> layout = ModuleVolumeLayout(intact.platform);
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->files.size(), 1u);
    ASSERT_EQ(layout->files[0].sections.size(), 2u);
    EXPECT_EQ(layout->files[0].sections[0].address, kModuleVolumeBase + 0x48 + 24);
    // The file holds a raw section, so the lookup succeeds with its first section.
    const Found found = Lookup(intact.platform, kBroken);
    ASSERT_EQ(found.status, pei::EFI_SUCCESS);
    EXPECT_EQ(found.data, layout->files[0].sections[0].data_address);
    EXPECT_EQ(found.size, 4u);
  }
  // Three size bytes, low byte first, then the type 0x10. The sizes are 0, then 3, which is less
  // than the 4-byte header, then 0x100, which runs past the end of this 40-byte file.
  for (const char* header : {"00000010", "03000010", "00010010"}) {
    SCOPED_TRACE(header);
    // 0xFF000060 is the volume base plus 0x48 plus 24, the first section's header.
    VolumeRun run(files + "memory: [{address: 0xFF000060, data: \"" + header + "\"}]\n");
    const std::optional<VolumeLayout> layout = ModuleVolumeLayout(run.platform);
    ASSERT_TRUE(layout.has_value());
    ASSERT_EQ(layout->files.size(), 1u);
    // The layout's own walk stops at the same place, so the intact second section is not listed
    // either.
    EXPECT_TRUE(layout->files[0].sections.empty());
    EXPECT_EQ(Lookup(run.platform, kBroken).status, pei::EFI_NOT_FOUND);
  }
}

TEST(ModuleVolumeTest, SectionBytesFromAFileBesideTheScenario) {
  TempDir dir;
  const std::vector<uint8_t> logo = {'B', 'M', 1, 2, 3, 4, 5, 6, 7};
  dir.Write("logo.bmp", logo);
  const std::string text =
      "firmware_files:\n"
      "  - {guid: \"{7BB28B99-61BB-11D5-9A5D-0090273FC14D}\", sections: [{type: 0x19, file: "
      "logo.bmp}]}\n";
  // Parsed once without running, to show that the file's bytes are already in the scenario before
  // any platform exists. s.yaml itself is never written; only its directory matters.
  const Scenario sc = ParseScenario(text, dir.Scenario("s.yaml"));
  ASSERT_EQ(sc.firmware_files.size(), 1u);
  ASSERT_EQ(sc.firmware_files[0].sections.size(), 1u);
  EXPECT_EQ(sc.firmware_files[0].sections[0].data, logo);
  EXPECT_EQ(sc.firmware_files[0].sections[0].type, 0x19);
  EXPECT_FALSE(sc.firmware_files[0].sections[0].extended);

  VolumeRun run(text, dir.Scenario("s.yaml"));
  const Found found = Lookup(run.platform, kLogo);
  ASSERT_EQ(found.status, pei::EFI_SUCCESS);
  // Peeking found.size bytes checks the length as well as the content.
  EXPECT_EQ(run.platform.Peek(found.data, found.size), logo);
}

// --- Refused scenarios -------------------------------------------------------------------

std::string ErrorOf(const std::string& text, const std::string& file = "bad.yaml") {
  try {
    Platform p;
    Configure(ParseScenario(text, file), p);
  } catch (const ScenarioError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ModuleVolumeTest, RefusedScenariosNameTheKey) {
  TempDir dir;
  // As large as the whole region, so the headers alone push the volume over. Rounded up to 4 KiB
  // blocks it needs 0xC01000 bytes.
  dir.Sized("twelve.bin", 0x00C00000);
  // One byte more than 16 MiB.
  dir.Sized("huge.bin", 0x01000001);
  // A name that exists but is a directory must be refused like a missing file.
  std::filesystem::create_directory(dir.path() / "sub");
  const std::string in_dir = dir.Scenario("s.yaml");
  const std::string file_entry =
      "firmware_files:\n  - guid: \"{7BB28B99-61BB-11D5-9A5D-0090273FC14D}\"\n"
      "    sections:\n      - {type: 0x19, ";
  struct Case {
    std::string text;
    std::string file;
    std::string expected;  // the start of the message
  };
  const Case cases[] = {
      {file_entry + "file: twelve.bin}\n", in_dir,
       in_dir + ":1: firmware_files: expected files that fit the firmware volume's flash region "
                "(0xC00000 bytes at 0xFF000000; the volume needs 0xC01000)"},
      {file_entry + "file: huge.bin}\n", in_dir,
       in_dir + ":4: firmware_files[0].sections[0].file: expected a section of at most 16 MiB"},
      {file_entry + "file: missing.bin}\n", in_dir,
       in_dir + ":4: firmware_files[0].sections[0].file: expected a readable file"},
      {file_entry + "file: sub}\n", in_dir,
       in_dir + ":4: firmware_files[0].sections[0].file: expected a readable file"},
      {file_entry + "data: \"00\", file: x}\n", "bad.yaml",
       "bad.yaml:4: firmware_files[0].sections[0].file: expected either data or file, not both"},
      {file_entry + "extended: true}\n", "bad.yaml",
       "bad.yaml:4: firmware_files[0].sections[0]: expected a data or file key"},
      {"firmware_files: [{guid: \"{7BB28B99-61BB-11D5-9A5D-0090273FC14D}\", sections: [{data: "
       "\"00\"}]}]\n",
       "bad.yaml", "bad.yaml:1: firmware_files[0].sections[0]: expected a type key"},
      {"firmware_files: [{sections: []}]\n", "bad.yaml",
       "bad.yaml:1: firmware_files[0]: expected a guid key"},
      {file_entry + "data: \"00\", extended: 1}\n", "bad.yaml",
       "bad.yaml:4: firmware_files[0].sections[0].extended: expected true or false"},
      {"firmware_volume: {base: 0xFF000800}\n", "bad.yaml",
       "bad.yaml:1: firmware_volume.base: expected a base aligned to 4 KiB"},
      {"firmware_volume: {base: 0xFF300000}\n", "bad.yaml",
       "bad.yaml:1: firmware_volume.base: expected a region clear of the microcode area"},
      {"firmware_volume: {base: 0x7E000000}\n", "bad.yaml",
       "bad.yaml:1: firmware_volume.base: expected a region clear of PEI memory"},
      {"firmware_volume: {base: 0xFFFFF000}\n", "bad.yaml",
       "bad.yaml:1: firmware_volume.base: expected a base whose 0xC00000-byte region ends at or "
       "below 4 GiB"},
      {"firmware_volume: {}\n", "bad.yaml", "bad.yaml:1: firmware_volume: expected a base key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = ErrorOf(c.text, c.file);
    // Compares only the start, so the rest of a message may vary. An error shorter than expected
    // fails the comparison instead of throwing, and the full text is printed.
    EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << error;
  }
}

}  // namespace
}  // namespace sim
