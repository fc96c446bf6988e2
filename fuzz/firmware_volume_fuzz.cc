// The firmware volume walk over arbitrary bytes: every file, its sections of each type
// and the handle check must stay inside the volume and end, and the layout the walk
// describes (files and sections) must lie inside the volume's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "sim/firmware_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kBase = 0xFF000000;
  const std::vector<uint8_t> bytes(data, data + size);
  const sim::ByteReader read = [&bytes](uint32_t address, uint8_t* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = uint64_t{address} + i - kBase;
      out[i] = at < bytes.size() ? bytes[at] : 0xFF;
    }
  };
  sim::ForEachFile(read, kBase, [&](const sim::FfsFile& f) {
    for (unsigned type = 0; type < 0x20; ++type)
      sim::FindSection(read, f, static_cast<uint8_t>(type));
    sim::FileAt(read, kBase, f.address);
    return true;
  });
  pei::Guid g{};
  sim::FindFileByName(read, kBase, g);

  const std::optional<sim::VolumeLayout> layout = sim::DescribeVolume(read, kBase);
  if (!layout) return 0;
  const uint64_t end = uint64_t{kBase} + layout->size;
  for (const sim::VolumeFileLayout& f : layout->files) {
    if (f.address < kBase || f.address + uint64_t{f.size} > end) std::abort();
    for (const sim::VolumeSectionLayout& s : f.sections) {
      if (s.address < f.address || s.data_address < s.address ||
          s.data_address + uint64_t{s.size} > f.address + uint64_t{f.size}) {
        std::abort();
      }
    }
  }
  return 0;
}
