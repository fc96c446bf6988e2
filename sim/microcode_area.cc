/*
 * Lays a flash area of microcode patches from a scenario and, for a run, works out which patch
 * fits the processor and where the module's copy came from. Laying happens while the platform is
 * configured; the other functions just read the scenario, the platform's memory, its MSRs and its
 * PCDs. The laid addresses, the area's bytes and the processor's identity are gathered by separate
 * helpers and meet in the choice, which takes offsets from the area base, not addresses. The
 * search for the copy depends on a PCD the module sets, so it tells something only after the
 * module has run.
 */
#include "sim/microcode_area.h"

#include <algorithm>
#include <functional>
#include <string>

namespace sim {
namespace {

// A microcode patch as the processor's update facility defines it: a 48-byte header,
// the update data, then an optional extended signature table (a 20-byte header whose
// first word is the entry count, then 12-byte entries of signature, processor flags
// and checksum).
constexpr uint32_t kPatchHeaderSize = 48;
// Byte offsets into the patch header, each of a 32-bit little-endian field.
constexpr uint32_t kHeaderVersion = 0x00;
constexpr uint32_t kUpdateRevision = 0x04;
constexpr uint32_t kSignature = 0x0C;
constexpr uint32_t kProcessorFlags = 0x18;
constexpr uint32_t kDataSize = 0x1C;
constexpr uint32_t kTotalSize = 0x20;
constexpr uint32_t kTableHeaderSize = 20;
constexpr uint32_t kTableEntrySize = 12;

// Where the module publishes its copy: PCD 5 of the CPU token space.
constexpr pei::Guid kCpuTokenSpace = {
    0xAC05BF33, 0x995A, 0x4ED4, {0xAA, 0xB8, 0xEF, 0x7A, 0xE8, 0x0F, 0x5C, 0xB0}};
constexpr uint32_t kCopyAddressToken = 5;

constexpr uint32_t kMsrPlatformId = 0x17;

// Reads a little-endian word at any alignment: D1 06 08 00 gives 0x000806D1. The top byte is
// widened to unsigned first, since shifting 0x80 or more by 24 would not fit a signed int.
uint32_t Word(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// How far a patch got towards fitting the processor.
enum class Stage { kNothing, kSignature, kPlatform, kRevision, kFits };

}  // namespace

void ConfigureMicrocodeArea(const Scenario& sc, Platform& p) {
  if (!sc.microcode) return;
  const Scenario::Microcode& mc = *sc.microcode;
  try {
    // The flash comes first and reads 0xFF throughout; the header length and the patches then
    // overwrite their own bytes in it.
    p.AddFlash(kMicrocodeAreaBase, kMicrocodeAreaSize);
    // Low byte first: a length of 0x50 is stored as 50 00.
    p.PlaceBytes(kMicrocodeAreaBase + kMicrocodeHeaderLengthOffset,
                 {static_cast<uint8_t>(mc.fv_header_length),
                  static_cast<uint8_t>(mc.fv_header_length >> 8)});
    for (const Scenario::MicrocodePatch& patch : mc.patches) {
      p.PlaceBytes(kMicrocodeAreaBase + patch.offset, patch.bytes);
    }
  } catch (const PlatformError& e) {
    sc.Fail(mc.loc,
            std::string("expected a microcode area the platform can place (") + e.what() + ")");
  }
}

std::vector<uint32_t> LaidMicrocodePatches(const Scenario& sc) {
  std::vector<uint32_t> out;
  if (!sc.microcode) return out;
  for (const Scenario::MicrocodePatch& patch : sc.microcode->patches) {
    out.push_back(kMicrocodeAreaBase + patch.offset);
  }
  return out;
}

std::vector<uint8_t> LaidMicrocodeBytes(const Scenario& sc, const Platform& p) {
  // Kept in 64 bits, so that an offset plus a total size near 0xFFFFFFFF cannot wrap before it is
  // cut to the area.
  uint64_t end = 0;
  for (const uint32_t laid : LaidMicrocodePatches(sc)) {
    const uint64_t off = laid - kMicrocodeAreaBase;
    // A header's worth of bytes is the minimum, even when the total size claims less or its word
    // would lie past the area.
    uint64_t size = kPatchHeaderSize;
    if (off + kTotalSize + 4 <= kMicrocodeAreaSize) {
      size = std::max<uint64_t>(size, p.Peek32(laid + kTotalSize));
    }
    end = std::max(end, std::min<uint64_t>(off + size, kMicrocodeAreaSize));
  }
  return p.Peek(kMicrocodeAreaBase, static_cast<uint32_t>(end));
}

ProcessorIdentity ProcessorOf(const Scenario& sc, const Platform& p) {
  ProcessorIdentity cpu;
  // Without leaf 1 in the scenario the signature stays 0.
  auto leaf1 = sc.cpu.cpuid.find(1);
  if (leaf1 != sc.cpu.cpuid.end()) cpu.signature = leaf1->second.eax;
  // 0x0004000000000000 >> 50 is 1, hence platform id 1.
  cpu.platform_id = static_cast<uint32_t>(p.ReadMsr(kMsrPlatformId) >> 50) & 7;
  cpu.revision = p.microcode_revision();
  return cpu;
}

// Walks the offsets in order and rates each patch by how many tests it passes: signature,
// platform, revision, then length. The first patch to pass them all ends the walk; otherwise the
// best one seen supplies both the reason and the reported fields.
MicrocodeChoice ChooseMicrocodePatch(const std::vector<uint8_t>& area,
                                     const std::vector<uint32_t>& offsets,
                                     const ProcessorIdentity& cpu) {
  const uint64_t size = std::min<uint64_t>(area.size(), kMicrocodeAreaSize);
  const uint32_t platform_bit = 1u << (cpu.platform_id & 7);
  MicrocodeChoice nearest;
  Stage nearest_stage = Stage::kNothing;
  for (const uint32_t off : offsets) {
    // The first comparison guards the second: with `off` above `size` the unsigned subtraction
    // would wrap to a huge value.
    if (off > size || size - off < kPatchHeaderSize) continue;
    const uint8_t* patch = area.data() + off;
    if (Word(patch + kHeaderVersion) != 1) continue;  // not a patch header
    const uint32_t revision = Word(patch + kUpdateRevision);
    const uint32_t data_size = Word(patch + kDataSize);
    const uint32_t total_size = Word(patch + kTotalSize);

    bool named = false, platform = false;
    uint32_t flags = 0;
    if (Word(patch + kSignature) == cpu.signature) {
      named = true;
      flags = Word(patch + kProcessorFlags);
      platform = (flags & platform_bit) != 0;
    }
    // The extended table follows the data when the data size is given and the room
    // after the data is a whole number of words; only entries inside the total size
    // and inside the area count, at most the table's count of them.
    const uint64_t after_data = uint64_t{kPatchHeaderSize} + data_size;
    if (!platform && data_size != 0 && total_size > after_data &&
        (total_size - after_data) % 4 == 0 && total_size - after_data >= kTableHeaderSize &&
        size - off >= after_data + 4) {
      // For 0x40 data bytes and a total size of 156, the data ends at 112 and (156 - 112 - 20) /
      // 12 leaves room for 2 entries, whatever the count word says.
      const uint64_t room = (total_size - after_data - kTableHeaderSize) / kTableEntrySize;
      const uint64_t entries = std::min<uint64_t>(Word(patch + after_data), room);
      for (uint64_t k = 0; k < entries && !platform; ++k) {
        const uint64_t entry = after_data + kTableHeaderSize + k * kTableEntrySize;
        if (size - off < entry + 8) break;
        if (Word(patch + entry) != cpu.signature) continue;
        const uint32_t entry_flags = Word(patch + entry + 4);
        // Flags of a mismatch stay those of the first place that named the signature; a later
        // entry replaces them only when it has the platform bit.
        if (!named || (entry_flags & platform_bit) != 0) flags = entry_flags;
        named = true;
        platform = (entry_flags & platform_bit) != 0;
      }
    }
    if (!named) continue;
    // A revision with bit 31 set passes whatever is loaded. Otherwise the comparison is unsigned
    // and an equal revision passes.
    const bool revision_ok = (revision & 0x80000000u) != 0 || revision >= cpu.revision;
    // Measured against the full area and not against `area.size()`, so a caller may pass just the
    // laid bytes.
    const bool inside = total_size <= kMicrocodeAreaSize - off;
    const Stage stage = !platform      ? Stage::kSignature
                        : !revision_ok ? Stage::kPlatform
                        : !inside      ? Stage::kRevision
                                       : Stage::kFits;
    // Strictly greater, so among equally near patches the first one is kept.
    if (stage > nearest_stage) {
      nearest_stage = stage;
      nearest.address = kMicrocodeAreaBase + off;
      nearest.revision = revision;
      nearest.total_size = total_size;
      nearest.flags = flags;
    }
    if (stage == Stage::kFits) break;
  }
  switch (nearest_stage) {
    case Stage::kNothing:
      nearest.verdict = MicrocodeVerdict::kNoPatchForSignature;
      break;
    case Stage::kSignature:
      nearest.verdict = MicrocodeVerdict::kPlatformIdMismatch;
      break;
    case Stage::kPlatform:
      nearest.verdict = MicrocodeVerdict::kRevisionTooOld;
      break;
    case Stage::kRevision:
      nearest.verdict = MicrocodeVerdict::kPastAreaEnd;
      break;
    case Stage::kFits:
      nearest.verdict = MicrocodeVerdict::kChosen;
      break;
  }
  return nearest;
}

std::optional<MicrocodeCopy> FindMicrocodeCopy(const Scenario& sc, const Platform& p) {
  std::optional<uint64_t> published;
  for (const PcdExView& pcd : p.PcdExs()) {
    if (pcd.set && pcd.space == kCpuTokenSpace && pcd.token == kCopyAddressToken) {
      published = pcd.value;
    }
  }
  if (!published) return std::nullopt;
  MicrocodeCopy copy;
  copy.address = *published;
  constexpr uint64_t k4GiB = 0x100000000ull;
  // The address alone is reported when it is 0 or when a 48-byte header there would run past 4
  // GiB.
  if (copy.address == 0 || copy.address > k4GiB - kPatchHeaderSize) return copy;
  const uint32_t at = static_cast<uint32_t>(copy.address);
  const std::vector<uint8_t> header = p.Peek(at, kPatchHeaderSize);
  copy.revision = Word(header.data() + kUpdateRevision);
  copy.total_size = Word(header.data() + kTotalSize);
  // These bounds also keep the Peek below within the 32-bit address space.
  if (copy.total_size < kPatchHeaderSize || copy.total_size > kMicrocodeAreaSize ||
      copy.total_size > k4GiB - at) {
    return copy;
  }
  const std::vector<uint8_t> bytes = p.Peek(at, copy.total_size);
  // Laid places go first, so a chance match of the same bytes elsewhere in the area does not win
  // over a real patch start.
  for (const uint32_t laid : LaidMicrocodePatches(sc)) {
    if (copy.total_size <= kMicrocodeAreaSize - (laid - kMicrocodeAreaBase) &&
        p.Peek(laid, copy.total_size) == bytes) {
      copy.patch = laid;
      return copy;
    }
  }
  // Reached too when the area was written through `memory` blobs, in which case there are no laid
  // patches to compare.
  const std::vector<uint8_t> area = p.Peek(kMicrocodeAreaBase, kMicrocodeAreaSize);
  const auto found = std::search(area.begin(), area.end(),
                                 std::boyer_moore_horspool_searcher(bytes.begin(), bytes.end()));
  if (found != area.end()) {
    copy.patch = kMicrocodeAreaBase + static_cast<uint32_t>(found - area.begin());
  }
  return copy;
}

}  // namespace sim
