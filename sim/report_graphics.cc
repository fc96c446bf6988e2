/*
 * Reads back what a run left in the platform and reports on it. FinalBlock fetches a policy block
 * by GUID, Le32 picks fields out of its bytes, and the addresses found there are matched against
 * the volume's section data by FileAt or against the page allocations. FinalGraphicsFields feeds
 * both the text summary and ConvertedLogo, which checks the fields before it reads the pixels from
 * simulated memory. What is absent gives nullopt, a null or no text, apart from the lines that say
 * so.
 */
#include "sim/report_graphics.h"

#include <iterator>

#include "sim/format.h"
#include "sim/module_volume.h"
#include "sim/platform.h"

namespace sim {
namespace {

// The simulator's own transcription of the blocks, PPI and files the system-agent
// update uses.
constexpr pei::Guid kGraphicsBlock = {
    0x04249AC0, 0x0088, 0x439F, {0xA7, 0x4E, 0xA7, 0x04, 0x2A, 0x06, 0x2F, 0x5D}};
constexpr pei::Guid kTraceHubMemoryBlock = {
    0x4ED6D282, 0x22F3, 0x4FE1, {0xA6, 0x61, 0x06, 0x1A, 0x97, 0x38, 0x59, 0xD8}};
constexpr pei::Guid kGraphicsTablePpi = {
    0x5F252C18, 0x1781, 0x4290, {0xA7, 0xB6, 0xFD, 0x99, 0x63, 0x4C, 0x6A, 0x8A}};
constexpr uint32_t kTraceHubAddressOffset = 0x2C;

struct KnownFile {
  pei::Guid guid;
  const char* what;
};
constexpr KnownFile kKnownFiles[] = {
    {{0x8958D092, 0x7B26, 0x4E47, {0xBB, 0x98, 0x16, 0xAE, 0x2D, 0xC3, 0x15, 0xA2}},
     "graphics table, variant 1"},
    {{0x9E971F57, 0xA748, 0x4FB5, {0xC1, 0xBC, 0x79, 0x75, 0xC4, 0xA6, 0x81, 0x7E}},
     "graphics table, variant 2"},
    {{0x56752DA9, 0xDE6B, 0x4895, {0x88, 0x19, 0x19, 0x45, 0xB6, 0xB7, 0x6C, 0x22}},
     "graphics table, default"},
    {{0x7BB28B99, 0x61BB, 0x11D5, {0x9A, 0x5D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}, "boot logo"},
};

template <typename... Args>
void Put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Bytes past the end count as 0, so a short block reads as if padded with zeros. The lowest
// address holds the lowest byte: 00 00 40 7B gives 0x7B400000.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= uint32_t{at + i < bytes.size() ? bytes[at + i] : 0u} << (8 * i);
  return v;
}

// The final bytes of a SiliconPolicy block (empty when the table or block is missing).
std::vector<uint8_t> FinalBlock(const Platform& platform, const pei::Guid& guid) {
  const PolicyTableView table = platform.PolicyTable(PolicyKind::kSiliconPolicy);
  for (const ConfigBlockView& b : table.blocks) {
    if (b.guid == guid) return b.bytes;
  }
  return {};
}

// "N bytes", with the MiB or KiB it makes when it is a whole number of them.
std::string Bytes(uint64_t n) {
  // Zero is left out because it divides evenly and would show as 0 MiB. MiB is tried first:
  // 1048576 gives 1 MiB, while 1536 is no whole number of KiB and stays plain.
  if (n != 0 && n % 0x100000 == 0) return fmt::format("{} bytes ({} MiB)", n, n / 0x100000);
  if (n != 0 && n % 0x400 == 0) return fmt::format("{} bytes ({} KiB)", n, n / 0x400);
  return fmt::format("{} bytes", n);
}

// The volume file whose first section's data lies at `address`: "the boot logo
// {GUID}"; a plain note when no file's data starts there.
std::string FileAt(const std::optional<VolumeLayout>& volume, uint32_t address) {
  if (volume) {
    for (const VolumeFileLayout& f : volume->files) {
      // The address must be the exact start of the first section's data; an address inside it, or
      // in a later section, does not match. The empty test comes first because front() needs an
      // element.
      if (f.sections.empty() || f.sections.front().data_address != address) continue;
      const char* what = "file";
      for (const KnownFile& k : kKnownFiles) {
        if (k.guid == f.name) what = k.what;
      }
      return fmt::format("{} {}", what, f.name);
    }
  }
  return "no file of the module's volume starts its data there";
}

}  // namespace

std::optional<GraphicsFields> FinalGraphicsFields(const Platform& platform) {
  const std::vector<uint8_t> block = FinalBlock(platform, kGraphicsBlock);
  if (block.empty()) return std::nullopt;
  GraphicsFields f;
  f.logo_address = Le32(block, 0x28);
  f.logo_size = Le32(block, 0x2C);
  f.table_address = Le32(block, 0x30);
  f.pixels = Le32(block, 0x34);
  f.pixels_size = Le32(block, 0x38);
  f.height = Le32(block, 0x40);
  f.width = Le32(block, 0x44);
  return f;
}

std::optional<LogoPixels> ConvertedLogo(const Platform& platform, std::string* why) {
  // Lets each failing check set the reason and return nullopt in one statement; why may be null.
  // On success why is left untouched.
  auto refuse = [why](std::string reason) -> std::optional<LogoPixels> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  const std::optional<GraphicsFields> f = FinalGraphicsFields(platform);
  if (!f) return refuse("SiliconPolicy holds no graphics block 04249AC0");
  if (f->pixels == 0 || f->width == 0 || f->height == 0) {
    return refuse("no image was converted (the graphics block's pixel buffer fields are 0)");
  }
  const uint64_t size = uint64_t{f->width} * f->height * 4;
  // pixels is nonzero here, and the last test measures the room from it up to 4 GiB: a buffer at
  // 0xFFFFFFF0 has 16 bytes left, so a 3 x 2 image, which needs 24, is refused.
  if (size != f->pixels_size || size > kMaxLogoBuffer || size > 0x100000000ull - f->pixels) {
    return refuse(fmt::format(
        "the graphics block describes no whole pixel buffer ({} x {} pixels, {} bytes at {})",
        f->width, f->height, f->pixels_size, AsHex{f->pixels}));
  }
  LogoPixels logo;
  logo.width = f->width;
  logo.height = f->height;
  // The cast loses nothing, as size was held to kMaxLogoBuffer above.
  logo.bgrx = platform.Peek(f->pixels, static_cast<uint32_t>(size));
  return logo;
}

void WriteFirmwareVolumeSection(JsonWriter& w, const Platform& platform) {
  const std::optional<VolumeLayout> volume = ModuleVolumeLayout(platform);
  if (!volume) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("address").Hex(volume->address);
  w.Key("size").Uint(volume->size);
  w.Key("files").BeginArray();
  for (const VolumeFileLayout& f : volume->files) {
    w.BeginObject();
    w.Key("guid").Guid(f.name);
    w.Key("address").Hex(f.address);
    w.Key("sections").BeginArray();
    for (const VolumeSectionLayout& s : f.sections) {
      w.BeginObject();
      w.Key("type").Hex(s.type);
      w.Key("address").Hex(s.address);
      w.Key("data_address").Hex(s.data_address);
      w.Key("size").Uint(s.size);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void AppendTraceHubMemorySummary(const Platform& platform, std::string& out) {
  const std::vector<uint8_t> block = FinalBlock(platform, kTraceHubMemoryBlock);
  // The whole address field must be present, which takes at least 0x30 bytes, since Le32 would
  // otherwise fill the gap with zeros.
  if (block.size() < kTraceHubAddressOffset + 4) return;
  const uint32_t address = Le32(block, kTraceHubAddressOffset);
  if (address == 0) return;
  for (const AllocationView& a : platform.Allocations()) {
    // The size and memory type come from the allocation, which must be of pages and start exactly
    // at the address.
    if (a.kind == AllocationView::Kind::kPages && a.address == address) {
      Put(out, "trace hub memory: {} reserved at {} (memory type {})\n", Bytes(a.size),
          AsHex{address}, AsHex{a.memory_type});
      return;
    }
  }
  // Reached when the block holds an address at which no page allocation starts, such as one saved
  // by an earlier boot.
  Put(out, "trace hub memory: {} (not reserved in this run)\n", AsHex{address});
}

void AppendGraphicsSummary(const Platform& platform, std::string& out) {
  const PpiView* ppi = nullptr;
  // This local vector must outlive ppi, which points into it. If the GUID is listed more than
  // once, the last entry wins.
  const std::vector<PpiView> ppis = platform.PpisInstalledByModule();
  for (const PpiView& p : ppis) {
    if (p.guid == kGraphicsTablePpi) ppi = &p;
  }
  const std::optional<GraphicsFields> f = FinalGraphicsFields(platform);
  // Both the PPI and the block are needed; with one missing no line is written, not even the
  // header.
  if (ppi == nullptr || !f) return;
  const std::optional<VolumeLayout> volume = ModuleVolumeLayout(platform);
  Put(out, "graphics: GraphicsTablePpi installed, interface {}\n", AsHex{ppi->interface});
  if (f->table_address != 0) {
    Put(out, "  graphics table at {}: {}\n", AsHex{f->table_address},
        FileAt(volume, f->table_address));
  } else {
    out += "  graphics table: none\n";
  }
  if (f->logo_address != 0) {
    Put(out, "  logo at {}, {}: {}\n", AsHex{f->logo_address}, Bytes(f->logo_size),
        FileAt(volume, f->logo_address));
  } else {
    out += "  logo: none\n";
  }
  if (f->pixels != 0) {
    Put(out, "  logo converted: {} x {} pixels, {} of pixels at {}\n", f->width, f->height,
        Bytes(f->pixels_size), AsHex{f->pixels});
  } else {
    out += "  logo not converted\n";
  }
}

}  // namespace sim
