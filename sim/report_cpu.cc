/*
 * Reports two processor-related results of a run: the microcode patch the module copied and the
 * memory region reserved per processor. The JSON section states only what was copied. The summary
 * functions also work out the expected result from the scenario and the platform, and add a remark
 * where the module's result differs from it. The functions only read the scenario and the platform
 * and share no state, so they can be called in any order once the run is over.
 */
#include "sim/report_cpu.h"

#include <iterator>

#include "sim/format.h"
#include "sim/microcode_area.h"

namespace sim {
namespace {

// The largest patch the module copies.
constexpr uint32_t kCopyLimit = 0x20000;

// Block D4DBA957 holds the per-processor region: its 64-bit address at 0x20 and its
// 32-bit size at 0x28. The CpuSetup update sets PCD 0x60008006 of the CPU token space
// whenever it runs.
constexpr pei::Guid kRegionBlock = {
    0xD4DBA957, 0x0D9C, 0x4AF2, {0x9D, 0x40, 0x35, 0xA8, 0x44, 0xE4, 0x93, 0xAD}};
constexpr uint32_t kRegionAddress = 0x20;
constexpr uint32_t kRegionSize = 0x28;
constexpr pei::Guid kCpuTokenSpace = {
    0xAC05BF33, 0x995A, 0x4ED4, {0xAA, 0xB8, 0xEF, 0x7A, 0xE8, 0x0F, 0x5C, 0xB0}};
constexpr uint32_t kCpuSetupToken = 0x60008006;
// CpuSetup byte 0xF3: the per-processor size is 4 KiB << that value, below 16.
constexpr uint32_t kRegionExponent = 0xF3;
constexpr uint32_t kMsrThreadCount = 0x35;  // threads in bits 15:0
constexpr uint32_t kEfiReservedMemoryType = 0;

template <typename... Args>
void Put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Does no bounds check: the caller must make sure that `offset + width` lies within the vector.
// Bytes 00 00 02 00 with width 4 give 0x20000.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | bytes[offset + i];
  return v;
}

// Meant for verdicts other than kChosen, which falls through to the empty string. `laid` is the
// number of patches in the area and is used only in the no-signature message.
std::string Reason(const MicrocodeChoice& c, const ProcessorIdentity& cpu, size_t laid) {
  switch (c.verdict) {
    case MicrocodeVerdict::kChosen:
      break;
    case MicrocodeVerdict::kNoPatchForSignature:
      return fmt::format("no patch for signature {} ({} patch{} laid)", AsHex{cpu.signature}, laid,
                         laid == 1 ? "" : "es");
    case MicrocodeVerdict::kPlatformIdMismatch:
      return fmt::format(
          "platform id mismatch (platform id {}; the patch at {} for this signature has "
          "processor flags {})",
          cpu.platform_id, AsHex{c.address}, AsHex{c.flags});
    case MicrocodeVerdict::kRevisionTooOld:
      return fmt::format("revision too old (the patch at {} has revision {}; {} is loaded)",
                         AsHex{c.address}, AsHex{c.revision}, AsHex{cpu.revision});
    case MicrocodeVerdict::kPastAreaEnd:
      return fmt::format("the patch at {} ({} bytes) runs past the end of the microcode area",
                         AsHex{c.address}, c.total_size);
  }
  return "";
}

// An empty `patch` means the copied bytes equal none of the laid patches, so there is no revision
// or size to quote.
std::string CopiedPatch(const MicrocodeCopy& copy) {
  if (!copy.patch) {
    return fmt::format("bytes to {} that match no patch in the area", AsHex{copy.address});
  }
  return fmt::format("the patch at {} (revision {}, {} bytes) to {}", AsHex{*copy.patch},
                     AsHex{copy.revision}, copy.total_size, AsHex{copy.address});
}

}  // namespace

void WriteMicrocodeSection(JsonWriter& w, const Scenario& sc, const Platform& p) {
  const std::optional<MicrocodeCopy> copy = FindMicrocodeCopy(sc, p);
  // An empty optional means the module did not look for a patch; address 0 means it looked but
  // made no copy. The JSON writes null for both, while the summary below words them differently.
  if (!copy || copy->address == 0) {
    w.Null();
    return;
  }
  w.BeginObject();
  if (copy->patch) {
    w.Key("address").Hex(*copy->patch);
  } else {
    w.Key("address").Null();
  }
  w.Key("revision").Hex(copy->revision);
  w.Key("total_size").Uint(copy->total_size);
  w.Key("copy").BeginObject();
  w.Key("address").Hex(copy->address);
  w.EndObject();
  w.EndObject();
}

void AppendMicrocodeSummary(const Scenario& sc, const Platform& p, std::string& out) {
  const std::optional<MicrocodeCopy> copy = FindMicrocodeCopy(sc, p);
  const bool copied = copy && copy->address != 0;
  // With no microcode in the scenario there is no choice to evaluate, so the line appears only if
  // the module copied something anyway.
  if (!sc.microcode) {
    if (copied) Put(out, "microcode: the module copied {}\n", CopiedPatch(*copy));
    return;
  }
  const ProcessorIdentity cpu = ProcessorOf(sc, p);
  std::vector<uint32_t> offsets;
  for (const uint32_t address : LaidMicrocodePatches(sc)) {
    // The laid patches come as absolute addresses, while the chooser receives the area's bytes and
    // needs positions within them.
    offsets.push_back(address - kMicrocodeAreaBase);
  }
  const MicrocodeChoice choice = ChooseMicrocodePatch(LaidMicrocodeBytes(sc, p), offsets, cpu);
  const bool chosen = choice.verdict == MicrocodeVerdict::kChosen;
  out += "microcode: ";
  if (chosen) {
    Put(out, "patch at {} chosen (revision {}, {} bytes)", AsHex{choice.address},
        AsHex{choice.revision}, choice.total_size);
  } else {
    Put(out, "no patch chosen: {}", Reason(choice, cpu, offsets.size()));
  }
  // What the module did, where it is not what the choice says.
  if (!copy) {
    out += "; the module did not look for a patch";
  } else if (!copied) {
    // kCopyLimit is 0x20000, or 131072 bytes, and a patch of exactly that size is still within it.
    // When nothing was chosen and nothing was copied the two sides agree, so no remark is added.
    if (chosen && choice.total_size > kCopyLimit) {
      out += "; not copied: larger than 128 KiB";
    } else if (chosen) {
      out += "; the module made no copy";
    }
  } else if (chosen && copy->patch == choice.address) {
    Put(out, ", copied to {}", AsHex{copy->address});
  } else {
    Put(out, "; but the module copied {}", CopiedPatch(*copy));
  }
  out += '\n';
}

void AppendPerProcessorRegionSummary(const Scenario& sc, const Platform& p, std::string& out) {
  // The PCD serves as evidence that the CpuSetup update ran; without it there is nothing to judge
  // and no line is printed.
  bool ran = false;
  for (const PcdExView& pcd : p.PcdExs()) {
    ran = ran || (pcd.set && pcd.space == kCpuTokenSpace && pcd.token == kCpuSetupToken);
  }
  if (!ran) return;
  const ConfigBlockView* block = nullptr;
  const PolicyTableView table = p.PolicyTable(PolicyKind::kSiliconPolicy);
  for (const ConfigBlockView& b : table.blocks) {
    // Keeps the first matching block. The pointer refers into `table`, which is why the table is
    // held in a local that outlives it.
    if (b.guid == kRegionBlock && block == nullptr) block = &b;
  }
  // The size field ends at 0x28 + 4 = 0x2C, so this one test covers both reads below.
  if (block == nullptr || block->bytes.size() < kRegionSize + 4) {
    out += "per-processor region: none (no block D4DBA957 to hold it)\n";
    return;
  }
  const uint64_t address = LittleEndian(block->bytes, kRegionAddress, 8);
  const uint64_t size = LittleEndian(block->bytes, kRegionSize, 4);

  // What CpuSetup and the processor ask for.
  std::optional<uint32_t> exponent;
  for (const Scenario::Variable& v : sc.variables) {
    // The variable must hold at least 0xF4 bytes for this index to exist. If several variables
    // with this name qualify, the last one counts.
    if (v.name == "CpuSetup" && v.data.size() > kRegionExponent) exponent = v.data[kRegionExponent];
  }
  const uint64_t threads = p.ReadMsr(kMsrThreadCount) & 0xFFFF;
  std::optional<uint64_t> per_thread;
  // An exponent of 3 gives 0x8000 bytes per thread. From 16 up `per_thread` stays empty, which
  // means that no region is expected.
  if (exponent && *exponent < 16) per_thread = uint64_t{0x1000} << *exponent;

  out += "per-processor region: ";
  if (address == 0) {
    out += "none reserved";
    if (exponent && !per_thread) Put(out, " (CpuSetup 0xF3 is {}: no region)", AsHex{*exponent});
    out += '\n';
    return;
  }
  Put(out, "{}, {} bytes", AsHex{address}, size);
  if (per_thread) {
    Put(out, " ({} thread{} of {} bytes)", threads, threads == 1 ? "" : "s", *per_thread);
    // With 8 threads of 0x8000 bytes the size must be exactly 0x40000. The modulo below cannot
    // divide by zero, as `per_thread` is at least 0x1000.
    if (size != threads * *per_thread) Put(out, "; expected {} bytes", threads * *per_thread);
    if (address % *per_thread != 0) Put(out, "; not aligned to {} bytes", *per_thread);
  }
  bool held = false;
  for (const AllocationView& a : p.Allocations()) {
    // The allocation must start exactly at the region's address and may be larger than it; one
    // that merely covers the region from a lower address does not count.
    held =
        held || (a.kind == AllocationView::Kind::kPages &&
                 a.memory_type == kEfiReservedMemoryType && a.address == address && a.size >= size);
  }
  if (!held) out += "; no reserved pages hold it";
  out += '\n';
}

}  // namespace sim
