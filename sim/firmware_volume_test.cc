// The firmware volume walk and the firmware-volume PPI that serves it.
#include "sim/firmware_volume.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "module/platform/pei_access.h"
#include "sim/platform.h"
#include "testing/status_print.h"

namespace sim {
namespace {

// 4 MiB below the 4 GiB line, which is enough for the small images; the large ones use a lower
// base.
constexpr uint32_t kVolume = 0xFFC00000;
constexpr pei::Guid kLogo = {
    0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr pei::Guid kTable = {0x12345678, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr pei::Guid kFreeformGuid() {
  return {0xABCDEF01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};
}
constexpr uint8_t kRaw = 0x19;
constexpr uint8_t kFreeform = 0x02;

// Grows v with 0xFF when the field ends beyond it, so a header can be appended field by field.
void Put(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  if (v.size() < at + n) v.resize(at + n, 0xFF);
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A volume image: header with a two-entry block map, files appended 8-aligned.
class VolumeBuilder {
 public:
  // The block map stays zero and the checksum unset, as the walk looks at neither; the length is
  // filled in by Finish.
  VolumeBuilder() : bytes_(0x48, 0) {
    Put(bytes_, 0x28, kFvSignature, 4);
    Put(bytes_, 0x30, 0x48, 2);
  }
  // A file of the given sections (type, data size); `large` uses the 32-byte header.
  uint32_t AddFile(const pei::Guid& name, std::vector<std::pair<uint8_t, uint32_t>> sections,
                   bool large = false) {
    // Rounding up to 8 matches the walk's file alignment, and the gap is filled with erased bytes.
    size_t at = (bytes_.size() + 7) & ~size_t{7};
    bytes_.resize(at, 0xFF);
    const uint32_t header = large ? 32 : 24;
    std::vector<uint8_t> body;
    for (auto [type, size] : sections) {
      while (body.size() % 4 != 0) body.push_back(0);
      // Being 4-aligned in body means being 4-aligned in the file, since both header sizes are
      // multiples of 4.
      const size_t s = body.size();
      Put(body, s, size + 4, 3);
      Put(body, s + 3, type, 1);
      // The data is a run of 0x5A after the 4 header bytes; the size stored above includes the
      // header, so 3 data bytes give 7.
      body.resize(s + 4 + size, 0x5A);
    }
    const uint32_t file_size = header + static_cast<uint32_t>(body.size());
    for (unsigned i = 0; i < 16; ++i) Put(bytes_, at + i, name.Byte(i), 1);
    // Both checksums stay 0, as the walk does not check them.
    Put(bytes_, at + 16, 0, 2);
    Put(bytes_, at + 18, 0x01, 1);  // raw file type
    Put(bytes_, at + 19, large ? 0x01 : 0x00, 1);
    // A large file sets the attribute, leaves the 24-bit size 0 and carries its size in the 8
    // bytes at +24.
    Put(bytes_, at + 20, large ? 0 : file_size, 3);
    Put(bytes_, at + 23, 0xF8, 1);
    if (large) Put(bytes_, at + 24, file_size, 8);
    // The fields above have grown bytes_ to exactly at + header, so the body lands at the end.
    bytes_.insert(bytes_.begin() + at + header, body.begin(), body.end());
    bytes_.resize(at + file_size);
    return kVolume + static_cast<uint32_t>(at);
  }
  // Works on a copy, so files can still be added afterwards. The default tail is longer than a
  // file header, so the walk ends on erased bytes rather than on the length check.
  std::vector<uint8_t> Finish(uint32_t padding = 0x40) {
    std::vector<uint8_t> v = bytes_;
    v.resize(v.size() + padding, 0xFF);
    Put(v, 0x20, v.size(), 8);
    return v;
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The reader refers to v instead of copying it, so v must outlive the reader and later changes to
// its bytes are seen.
ByteReader ReaderOver(const std::vector<uint8_t>& v, uint32_t base = kVolume) {
  return [&v, base](uint32_t address, uint8_t* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      // In 64 bits an address below base wraps to a huge index, so it reads 0xFF just like one
      // past the end.
      const uint64_t at = uint64_t{address} + i - base;
      out[i] = at < v.size() ? v[at] : 0xFF;
    }
  };
}

// The two files use different header sizes, and finding the second depends on stepping over the
// first by its size.
TEST(FirmwareVolumeTest, FindsFilesAndTheirSections) {
  VolumeBuilder b;
  const uint32_t table = b.AddFile(kTable, {{kFreeform, 3}, {kRaw, 8}});
  const uint32_t logo = b.AddFile(kLogo, {{kRaw, 0x1000}}, /*large=*/true);
  const std::vector<uint8_t> v = b.Finish();
  const ByteReader read = ReaderOver(v);
  const auto file = FindFileByName(read, kVolume, kLogo);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->address, logo);
  EXPECT_EQ(file->header_size, 32u);
  const auto raw = FindSection(read, *file, kRaw);
  ASSERT_TRUE(raw.has_value());
  // Sizes include the 4-byte section header: 0x1000 data bytes give 0x1004.
  EXPECT_EQ(raw->size, 0x1004u);
  const auto t = FileAt(read, kVolume, table);
  ASSERT_TRUE(t.has_value());
  const auto second = FindSection(read, *t, kRaw);  // after a 3-byte section, 4-aligned
  ASSERT_TRUE(second.has_value());
  // The first section takes 4 + 3 = 7 bytes, so the second starts at 8.
  EXPECT_EQ(second->address, t->data() + 8);
  EXPECT_FALSE(FindSection(read, *t, 0x10).has_value());
  // An address inside the first file, where no file header starts, is not a valid handle.
  EXPECT_FALSE(FileAt(read, kVolume, table + 8).has_value());
}

TEST(FirmwareVolumeTest, BrokenHeadersEndTheWalk) {
  // One field to overwrite in an otherwise good volume; width is in bytes.
  struct Case {
    const char* what;
    size_t offset;
    uint64_t value;
    unsigned width;
  };
  // The first file starts at 0x48, so 0x48 + 20 is its 24-bit size. The first three cases fail in
  // VolumeLength, the last two at the size check in ForEachFile.
  for (const Case& c :
       {Case{"signature", 0x28, 0, 4}, Case{"volume length past 64 MiB", 0x20, 0x10000000, 8},
        Case{"header length beyond the volume", 0x30, 0xFFFF, 2},
        Case{"file size of zero", 0x48 + 20, 0, 3},
        Case{"file size past the volume", 0x48 + 20, 0xFFFFF0, 3}}) {
    SCOPED_TRACE(c.what);
    VolumeBuilder b;
    b.AddFile(kLogo, {{kRaw, 16}});
    std::vector<uint8_t> v = b.Finish();
    Put(v, c.offset, c.value, c.width);
    EXPECT_FALSE(FindFileByName(ReaderOver(v), kVolume, kLogo).has_value());
  }
}

TEST(FirmwareVolumeTest, SectionSizesStayInsideTheFile) {
  VolumeBuilder b;
  const uint32_t file = b.AddFile(kLogo, {{kFreeform, 16}, {kRaw, 16}});
  std::vector<uint8_t> v = b.Finish();
  const size_t first_section = file - kVolume + 24;
  // 0 and 3 are below the 4-byte section header, and 0x100000 is past the end of the 64-byte file.
  // The broken section comes first, so the walk ends before it reaches the raw one.
  for (uint32_t size : {0u, 3u, 0x100000u}) {
    SCOPED_TRACE(size);
    // Only three bytes are written, which leaves the section type at +3 intact.
    Put(v, first_section, size, 3);
    const auto f = FileAt(ReaderOver(v), kVolume, file);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(FindSection(ReaderOver(v), *f, kRaw).has_value());
  }
}

// --- Layout -------------------------------------------------------------------------

uint32_t Word(const std::vector<uint8_t>& v, size_t at, unsigned n = 4) {
  uint32_t x = 0;
  // Little-endian, like the fields it reads; n is at most 4.
  for (unsigned i = 0; i < n; ++i) x |= static_cast<uint32_t>(v[at + i]) << (8 * i);
  return x;
}

// The builder's bytes read by hand as the PI layout gives them, then by the walk: both
// must find what the builder reports.
TEST(FirmwareVolumeLayoutTest, BuildsWhatTheWalkReads) {
  // The specs hold pointers to these vectors, so they must stay alive until BuildVolume returns.
  const std::vector<uint8_t> three = {1, 2, 3}, five = {9, 8, 7, 6, 5}, none;
  const std::vector<VolumeFileSpec> files = {
      {kTable, 0x02, {{0x10, &three}, {kRaw, &five}, {kRaw, &none, /*extended=*/true}}},
      {kLogo, 0x02, {{kRaw, &five}}},
      {kFreeformGuid(), 0x02, {}},
  };
  const BuiltVolume built = BuildVolume(files, kVolume);
  const std::vector<uint8_t>& v = built.bytes;
  ASSERT_EQ(v.size(), 0x1000u);  // one block
  EXPECT_EQ(built.layout.size, 0x1000u);
  // Volume header: signature, length, header length, one run of 4 KiB blocks, FFS2,
  // and 16-bit words that sum to 0.
  EXPECT_EQ(Word(v, 0x28), kFvSignature);
  EXPECT_EQ(Word(v, 0x20), 0x1000u);
  EXPECT_EQ(Word(v, 0x24), 0u);
  EXPECT_EQ(Word(v, 0x30, 2), 0x48u);
  EXPECT_EQ(Word(v, 0x38), 1u);
  EXPECT_EQ(Word(v, 0x3C), 0x1000u);
  // The all-zero entry that closes the block map.
  EXPECT_EQ(Word(v, 0x40) | Word(v, 0x44), 0u);
  // The first field of the FFS2 GUID, as no file here is large.
  EXPECT_EQ(Word(v, 0x10), 0x8C8CE578u);
  uint32_t sum16 = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum16 += Word(v, i, 2);
  EXPECT_EQ(sum16 & 0xFFFF, 0u);

  // Files: 8-aligned, 24-byte headers whose bytes sum to 0 with state and file checksum
  // taken as 0, fixed file checksum 0xAA, state "data valid" with erase polarity 1.
  ASSERT_EQ(built.layout.files.size(), 3u);
  // First file: a 24-byte header, a 7-byte section padded to 8, a 9-byte one padded to 12, and a
  // bare 8-byte extended header. The second file ends with its 9-byte section, unpadded, and the
  // third is only a header.
  const uint32_t expected_sizes[] = {24 + 8 + 12 + 8, 24 + 9, 24};
  // The headers fall at 0x48, 0x80 and 0xA8: 0x48 + 52 = 0x7C rounds up to 0x80, and 0x80 + 33 =
  // 0xA1 to 0xA8.
  uint32_t expected_at = 0x48;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const VolumeFileLayout& f = built.layout.files[i];
    const size_t at = f.address - kVolume;
    EXPECT_EQ(at, expected_at);
    EXPECT_EQ(f.size, expected_sizes[i]);
    EXPECT_EQ(Word(v, at + 20, 3), f.size);
    EXPECT_EQ(v[at + 18], 0x02);
    EXPECT_EQ(v[at + 19], 0x00);
    EXPECT_EQ(v[at + 17], 0xAA);
    EXPECT_EQ(v[at + 23], 0xF8);
    uint8_t sum = 0;
    for (size_t b = 0; b < 24; ++b) sum = static_cast<uint8_t>(sum + v[at + b]);
    // The state and file checksum bytes counted as 0 when the header checksum was made, so their
    // final values are taken out again.
    EXPECT_EQ(static_cast<uint8_t>(sum - 0xAA - 0xF8), 0);
    expected_at = (at + f.size + 7) & ~size_t{7};
    // Erased bytes up to the next file.
    for (size_t b = at + f.size; b < expected_at; ++b) EXPECT_EQ(v[b], 0xFF) << b;
  }
  // Sections of the first file: 3 bytes of data, zero padding to 4, then 5 bytes, then
  // an extended header of its own accord.
  const VolumeFileLayout& table = built.layout.files[0];
  const size_t t = table.address - kVolume;
  // The type is in the top byte and the size in the lower three: 0x10, and 4 + 3 = 7.
  EXPECT_EQ(Word(v, t + 24), 0x10000007u);
  EXPECT_EQ(std::vector<uint8_t>(v.begin() + t + 28, v.begin() + t + 31), three);
  EXPECT_EQ(v[t + 31], 0);
  EXPECT_EQ(Word(v, t + 32), 0x19000009u);
  // At 24 + 8 + 12 = 44 the 24-bit size holds the escape value; the real size follows at 48.
  EXPECT_EQ(Word(v, t + 44), 0x19FFFFFFu);
  EXPECT_EQ(Word(v, t + 48), 8u);
  ASSERT_EQ(table.sections.size(), 3u);
  EXPECT_EQ(table.sections[2].address, table.address + 44);
  // Eight bytes past the section header and, with no data, exactly the end of the 52-byte file.
  EXPECT_EQ(table.sections[2].data_address, table.address + 52);
  EXPECT_EQ(table.sections[2].size, 0u);
  // Free space to the volume's end.
  const VolumeFileLayout& last = built.layout.files[2];
  // ASSERT stops at the first wrong byte instead of reporting thousands of them.
  for (size_t b = last.address - kVolume + last.size; b < v.size(); ++b) ASSERT_EQ(v[b], 0xFF);

  // The walk finds the same.
  const std::optional<VolumeLayout> walked = DescribeVolume(ReaderOver(v), kVolume);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->size, built.layout.size);
  // Asserted, because the loop indexes both lists by the walked count.
  ASSERT_EQ(walked->files.size(), built.layout.files.size());
  for (size_t i = 0; i < walked->files.size(); ++i) {
    const VolumeFileLayout& a = walked->files[i];
    const VolumeFileLayout& b = built.layout.files[i];
    EXPECT_TRUE(a.name == b.name);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.size, b.size);
    ASSERT_EQ(a.sections.size(), b.sections.size());
    for (size_t j = 0; j < a.sections.size(); ++j) {
      EXPECT_EQ(a.sections[j].type, b.sections[j].type);
      EXPECT_EQ(a.sections[j].address, b.sections[j].address);
      // The walk derives this from the header size it decoded, so a plain header taken for an
      // extended one would show up here.
      EXPECT_EQ(a.sections[j].data_address, b.sections[j].data_address);
      EXPECT_EQ(a.sections[j].size, b.sections[j].size);
    }
  }
}

// A section at the 24-bit limit takes the extended form; a file beyond it the large
// form, in a volume that names the FFS3 file system.
TEST(FirmwareVolumeLayoutTest, LargeSectionsAndFiles) {
  // kVolume leaves only 4 MiB below 4 GiB, and VolumeLength refuses a volume that runs past that.
  constexpr uint32_t kBig = 0xF0000000;  // room for a volume above 16 MiB
  // 4 + 0xFFFFFA = 0xFFFFFE still fits the plain size; one byte more gives 0xFFFFFF, the escape
  // value itself.
  const std::vector<uint8_t> fits(0xFFFFFA, 0x11), needs(0xFFFFFB, 0x22);
  {
    // The largest plain section: 24-bit size 0xFFFFFE; its file is already large.
    const BuiltVolume built = BuildVolume({{kLogo, 0x02, {{kRaw, &fits}}}}, kBig);
    EXPECT_EQ(Word(built.bytes, 0x48 + 32), 0x19FFFFFEu);
    // 32 bytes of large file header and 4 of plain section header.
    EXPECT_EQ(built.layout.files[0].sections[0].data_address, kBig + 0x48 + 36);
  }
  const BuiltVolume built = BuildVolume({{kLogo, 0x02, {{kRaw, &needs}}}}, kBig);
  const std::vector<uint8_t>& v = built.bytes;
  EXPECT_EQ(Word(v, 0x10), 0x5473C07Au);  // FFS3
  EXPECT_EQ(v[0x48 + 19], 0x01);          // large file
  EXPECT_EQ(Word(v, 0x48 + 20, 3), 0u);
  // File header, extended section header and data; this is the low half of the 64-bit size, and
  // the high half is checked next.
  EXPECT_EQ(Word(v, 0x48 + 24), 32u + 8 + 0xFFFFFB);
  EXPECT_EQ(Word(v, 0x48 + 28), 0u);
  EXPECT_EQ(Word(v, 0x48 + 32), 0x19FFFFFFu);
  EXPECT_EQ(Word(v, 0x48 + 36), 8u + 0xFFFFFB);
  // The length computed ahead of a build must match the build: 0x48 + 0x1000023 = 0x100006B rounds
  // up to 0x1001000.
  EXPECT_EQ(VolumeLengthFor({{kLogo, 0x02, {{kRaw, &needs}}}}), built.layout.size);
  const std::optional<VolumeLayout> walked = DescribeVolume(ReaderOver(v, kBig), kBig);
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->files.size(), 1u);
  ASSERT_EQ(walked->files[0].sections.size(), 1u);
  EXPECT_EQ(walked->files[0].sections[0].data_address, kBig + 0x48 + 32 + 8);
  EXPECT_EQ(walked->files[0].sections[0].size, 0xFFFFFBu);
}

// The PPI as the module calls it: FindFileByName, FindSectionByType, GetFileInfo.
TEST(FirmwareVolumePpiTest, ServesTheModulesVolume) {
  VolumeBuilder b;
  const uint32_t logo = b.AddFile(kLogo, {{kRaw, 0x1000}});
  Platform p;
  p.PlaceBytes(kVolume, b.Finish());
  p.SetFirmwareVolume(kVolume);
  p.Boot();
  pei::Machine& m = p.machine();
  pei::PhysAddr fv;
  ASSERT_EQ(pei::PeiLocatePpi(m, kFirmwareFileSystem2Guid, &fv), pei::EFI_SUCCESS);
  const uint32_t records = p.Peek32(p.services_pointer() + 0x38);
  const pei::PhysAddr handle_word(records + 8);
  // One frame holds the name at +0 and the outputs at +16, +20 and +24.
  pei::StackFrame frame(m, 16 + 4 + 4 + 28);
  pei::WriteGuid(m, frame.addr(), kLogo);
  const pei::PhysAddr file_out = frame + 16, section_out = frame + 20, info = frame + 24;
  // The functions are fetched from the PPI by offset and take the PPI's own address first. The one
  // at +8 finds a file by name and returns its header address as the handle.
  ASSERT_EQ(m.CallWith(pei::PhysAddr(m.Read32(fv + 8)), fv, frame.addr(), handle_word, file_out),
            pei::StatusWord(pei::EFI_SUCCESS));
  EXPECT_EQ(m.Read32(file_out), logo);
  // Uses the handle that the previous call stored, so this lookup depends on that one.
  ASSERT_EQ(m.CallWith(pei::PhysAddr(m.Read32(fv + 20)), fv, uint32_t{kRaw}, m.Read32(file_out),
                       section_out),
            pei::StatusWord(pei::EFI_SUCCESS));
  // The result points at the section's data, past 24 bytes of file header and 4 of section header.
  EXPECT_EQ(m.Read32(section_out), logo + 24 + 4);
  ASSERT_EQ(m.CallWith(pei::PhysAddr(m.Read32(fv + 12)), fv, m.Read32(file_out), info),
            pei::StatusWord(pei::EFI_SUCCESS));
  EXPECT_EQ(m.Read32(info + 20), logo + 24);  // buffer: after the file header
  EXPECT_EQ(m.Read32(info + 24), 0x1004u);    // its size
  // Another name, and a section type the file lacks.
  pei::WriteGuid(m, frame.addr(), kTable);
  EXPECT_EQ(m.CallWith(pei::PhysAddr(m.Read32(fv + 8)), fv, frame.addr(), handle_word, file_out),
            pei::StatusWord(pei::EFI_NOT_FOUND));
  // The handle is given as logo directly, so the check does not rely on what the failed lookup
  // left in file_out.
  EXPECT_EQ(m.CallWith(pei::PhysAddr(m.Read32(fv + 20)), fv, 0x10u, logo, section_out),
            pei::StatusWord(pei::EFI_NOT_FOUND));
}

// The PPI can be located even when no volume is set, so a caller gets EFI_NOT_FOUND from the file
// lookup rather than from PeiLocatePpi.
TEST(FirmwareVolumePpiTest, NoVolumeFindsNothing) {
  Platform p;
  p.Boot();
  pei::Machine& m = p.machine();
  pei::PhysAddr fv;
  ASSERT_EQ(pei::PeiLocatePpi(m, kFirmwareFileSystem2Guid, &fv), pei::EFI_SUCCESS);
  pei::StackFrame frame(m, 24);
  pei::WriteGuid(m, frame.addr(), kLogo);
  // With no volume to take a handle from, the call gets a zero word in its place.
  m.Write32(frame + 16, 0);
  EXPECT_EQ(m.CallWith(pei::PhysAddr(m.Read32(fv + 8)), fv, frame.addr(), frame + 16, frame + 20),
            pei::StatusWord(pei::EFI_NOT_FOUND));
}

}  // namespace
}  // namespace sim
