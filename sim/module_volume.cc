/*
 * Turns a scenario's firmware files into a volume in platform memory, and later describes the
 * volume the platform is dispatching from. ConfigureModuleVolume checks a configured base first
 * and the needed length second, and builds and places bytes only after both pass.
 * ModuleVolumeLayout shares no state with it: it follows pointers in platform memory, from the
 * services pointer to the current record to the volume, so it sees later changes to those bytes.
 */
#include "sim/module_volume.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sim {
namespace {

// Ranges the volume's region must stay clear of: the platform's own regions and the
// windows the system names.
struct Reserved {
  uint64_t base;
  // One past the last byte, in 64 bits so that a range may end at 4 GiB.
  uint64_t end;
  const char* what;
};
constexpr Reserved kReserved[] = {
    {kStackBottom, uint64_t{kPagesBase} + kPagesSize, "PEI memory (0x7CF00000-0x7FFFFFFF)"},
    {kPciWindowBase, uint64_t{kPciWindowBase} + kPciWindowSize,
     "the PCI configuration windows (0xC0000000-0xDFFFFFFF)"},
    {0xFAD00000, 0xFAE00000, "the trace hub's fixed window (0xFAD00000)"},
    {0xFD000000, 0xFF000000, "the register windows 0xFD000000-0xFEFFFFFF"},
    {0xFFC8F000, 0xFFD1F000, "the microcode area (0xFFC8F000-0xFFD1EFFF)"},
    {kGpioTableBase, kGpioTableLimit, "the board GPIO tables (0xFFD20000-0xFFEFFFFF)"},
    {kPlatformCodeBase, uint64_t{kImageFunctionBase} + kImageFunctionSize,
     "the platform code and module image (0xFFF00000-0xFFF8FFFF)"},
};

std::string Hex(uint64_t v) { return fmt::format("0x{:X}", v); }

}  // namespace

void ConfigureModuleVolume(const Scenario& sc, Platform& p) {
  uint32_t base = kModuleVolumeBase;
  // Only a configured base goes through these checks; the default is used as it is.
  if (sc.firmware_volume) {
    base = sc.firmware_volume->base;
    const SourceLoc& loc = sc.firmware_volume->loc;
    if (base % kVolumeBlockSize != 0) {
      sc.Fail(loc, "expected a base aligned to 4 KiB (the volume's block size)");
    }
    // 64-bit, because 0xFFFFF000 + 0xC00000 is 0x100BFF000 and would wrap in 32 bits.
    const uint64_t end = uint64_t{base} + kModuleVolumeRegionSize;
    if (end > 0x100000000ull) {
      sc.Fail(loc, "expected a base whose " + Hex(kModuleVolumeRegionSize) +
                       "-byte region ends at or below 4 GiB");
    }
    for (const Reserved& r : kReserved) {
      // Half-open ranges, so touching is allowed: the default base 0xFF000000 starts just where
      // the register windows end. A region at 0xFF300000 ends at 0xFFF00000 and hits both the
      // microcode area and the GPIO tables; the earlier entry is the one reported.
      if (base < r.end && r.base < end) {
        sc.Fail(loc, "expected a region clear of " + std::string(r.what) + " (" + Hex(base) +
                         " + " + Hex(kModuleVolumeRegionSize) + " overlaps it)");
      }
    }
  }

  std::vector<VolumeFileSpec> files;
  files.reserve(sc.firmware_files.size());
  for (const Scenario::FirmwareFile& f : sc.firmware_files) {
    VolumeFileSpec spec;
    spec.name = f.guid;
    for (const Scenario::FirmwareSection& s : f.sections) {
      // The spec points at the scenario's bytes, so sc must outlive the use of files.
      spec.sections.push_back({s.type, &s.data, s.extended});
    }
    files.push_back(std::move(spec));
  }
  const uint64_t length = VolumeLengthFor(files);
  if (length > kModuleVolumeRegionSize) {
    const SourceLoc& loc =
        sc.firmware_files_loc.line != 0 ? sc.firmware_files_loc : SourceLoc{0, "firmware_files"};
    sc.Fail(loc, "expected files that fit the firmware volume's flash region (" +
                     Hex(kModuleVolumeRegionSize) + " bytes at " + Hex(base) +
                     "; the volume needs " + Hex(length) + ")");
  }
  const BuiltVolume volume = BuildVolume(files, base);
  try {
    p.PlaceBytes(base, volume.bytes);
    p.SetFirmwareVolume(base);
  } catch (const PlatformError& e) {
    // A configured base is blamed first, then the file list.
    const SourceLoc loc = sc.firmware_volume                ? sc.firmware_volume->loc
                          : sc.firmware_files_loc.line != 0 ? sc.firmware_files_loc
                                                            : SourceLoc{0, "firmware_files"};
    sc.Fail(loc, std::string("expected a volume the platform can place (") + e.what() + ")");
  }
}

std::optional<VolumeLayout> ModuleVolumeLayout(const Platform& p) {
  // Word 8 of the record being dispatched: records at +0x38, index at +0x50.
  const uint32_t services = p.services_pointer();
  if (services == 0) return std::nullopt;
  // Records are 32 bytes apart, so index 2 selects the record 64 bytes into the array.
  const uint32_t record = p.Peek32(services + 0x38) + 32 * p.Peek32(services + 0x50);
  const uint32_t volume = p.Peek32(record + 8);
  if (volume == 0) return std::nullopt;
  // The reader copies what Peek returns, so out must have room for n bytes.
  const ByteReader read = [&p](uint32_t address, uint8_t* out, uint32_t n) {
    const std::vector<uint8_t> bytes = p.Peek(address, n);
    std::copy(bytes.begin(), bytes.end(), out);
  };
  return DescribeVolume(read, volume);
}

}  // namespace sim
