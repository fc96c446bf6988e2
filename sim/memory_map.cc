/*
 * Claims address ranges during set-up, then decodes 32-bit addresses against those claims and
 * copies bytes in and out. Set-up calls that alter the regions check the claim, record it by kind
 * and call Changed, which marks the decode table stale and empties the page caches. The next
 * lookup that reaches the table rebuilds it from those records. Peek and Poke go page by page
 * through the caches and drop to single bytes where a page is not wholly plain. The store holds
 * only bytes; the table decides whether an address answers. The PEI memory must be set before the
 * other claims.
 */
#include "sim/memory_map.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/format.h"
#include "sim/platform_error.h"

namespace sim {
namespace {

// Half-open ranges in 64 bits, so an end at 4 GiB does not wrap to 0. Ranges that only touch do
// not overlap, but an empty range strictly inside another does.
bool Overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

struct FixedRegion {
  uint32_t base;
  uint32_t size;
  const char* name;
};
// Reserved from the start, so no claim may meet them. BuildTable lists the same regions by hand,
// so a change here needs one there too.
constexpr FixedRegion kFixedRegions[] = {
    {kPciWindowBase, kPciWindowSize, "the PCI configuration windows"},
    {kPlatformCodeBase, kPlatformCodeSize, "the platform code"},
    {kImageDataBase, kImageDataSize, "the module image"},
    {kImageFunctionBase, kImageFunctionSize, "the module image"},
};

// Bits 20 to 28: the bus plus the segment bit, giving 0 to 511. For 0xD0219000 this is 0x102
// (segment 1, bus 2), and PciSlot gives 0x19 (device 3, function 1).
uint32_t PciTop(uint32_t window_address) { return window_address >> 20 & 0x1FF; }
uint32_t PciSlot(uint32_t window_address) { return window_address >> 12 & 0xFF; }
// The fields are joined without masking, so callers check their ranges first: device 32 would set
// bit 20, which belongs to the bus.
uint32_t WindowAddress(PciLocation l) {
  return kPciWindowBase | uint32_t{l.segment} << 28 | uint32_t{l.bus} << 20 |
         uint32_t{l.device} << 15 | uint32_t{l.function} << 12;
}

// Regions that may be handed out as whole pages. Mmio words are left out here, and PlainByte
// admits them separately.
bool ReadableRegion(MemoryMap::Region r) {
  return r == MemoryMap::Region::kRam || r == MemoryMap::Region::kPlaced ||
         r == MemoryMap::Region::kImageData;
}
bool WritableRegion(MemoryMap::Region r) {
  return r == MemoryMap::Region::kRam || r == MemoryMap::Region::kPlaced;
}

}  // namespace

MemoryMap::MemoryMap() = default;
MemoryMap::~MemoryMap() = default;

// All three steps matter: Find tries last_hit_ before it looks at table_stale_, and a page cached
// as null may have just become plain.
void MemoryMap::Changed() {
  table_stale_ = true;
  last_hit_ = nullptr;
  FlushCaches();
}

void MemoryMap::FlushCaches() const {
  // A default entry holds kNoPage, which no 32-bit address shifted down to a page number can
  // equal, so it never matches.
  for (CachedPage& c : read_cache_) c = CachedPage{};
  for (CachedPage& c : write_cache_) c = CachedPage{};
  cache_generation_ = store_.generation();
}

// Bytes placed inside the PEI memory leave no entry in placed_, hence the separate flag. PCI
// functions do not count, as their windows are fixed.
bool MemoryMap::anything_claimed() const {
  return !ram_.empty() || !placed_.empty() || !mmio_words_.empty() || !device_mmio_.empty() ||
         bytes_in_pei_memory_;
}

// --- Set-up -------------------------------------------------------------------------

void MemoryMap::SetPeiMemory(uint32_t base, uint32_t size) {
  const std::string what = "PEI memory at " + HexText(base) + " of " + HexText(size) + " bytes";
  if (base % kPeiMemoryGranule != 0 || size % kPeiMemoryGranule != 0) {
    throw PlatformError(what + ": base and size must be multiples of " +
                        HexText(kPeiMemoryGranule));
  }
  if (size < kPeiCoreSpan) {
    throw PlatformError(what + ": the PEI core needs at least " + HexText(kPeiCoreSpan) +
                        " bytes at its top");
  }
  if (uint64_t{base} + size > 0x100000000ull) throw PlatformError(what + ": runs past 4 GiB");
  for (const FixedRegion& r : kFixedRegions) {
    if (Overlaps(base, size, r.base, r.size)) throw PlatformError(what + ": overlaps " + r.name);
  }
  // Earlier claims were checked against the old position, and bytes already placed there would
  // stay behind.
  if (anything_claimed()) {
    throw PlatformError(what + ": set before any RAM, memory bytes, mmio word or device");
  }
  pei_ = PeiMemory{base, size};
  Changed();
}

void MemoryMap::CheckFree(uint32_t base, uint64_t size, const std::string& what) const {
  if (uint64_t{base} + size > 0x100000000ull) throw PlatformError(what + ": runs past 4 GiB");
  if (Overlaps(base, size, pei_.base, pei_.size))
    throw PlatformError(what + ": overlaps the PEI memory");
  for (const FixedRegion& r : kFixedRegions) {
    if (Overlaps(base, size, r.base, r.size)) throw PlatformError(what + ": overlaps " + r.name);
  }
  for (const auto& [ram_base, ram_size] : ram_) {
    if (Overlaps(base, size, ram_base, ram_size)) throw PlatformError(what + ": overlaps RAM");
  }
  for (const DeviceRange& d : device_mmio_) {
    if (Overlaps(base, size, d.range.base, d.range.size)) {
      throw PlatformError(what + ": inside the range of device " + d.device->name());
    }
  }
  // A word starting up to 3 bytes below base can still reach it. Words are 4-byte aligned, so
  // testing the first candidate is enough: for base 0x1002 the search starts at 0xFFF and finds a
  // word at 0x1000.
  auto w = mmio_words_.lower_bound(base >= 3 ? base - 3 : 0);
  if (w != mmio_words_.end() && Overlaps(base, size, w->first, 4)) {
    throw PlatformError(what + ": overlaps the mmio word at " + HexText(w->first));
  }
  // Step back to the last range starting at or before base, as it may run into the claim. Earlier
  // ones cannot, since placed ranges never overlap.
  auto p = placed_.upper_bound(base);
  if (p != placed_.begin()) --p;
  for (; p != placed_.end() && p->first < base + size; ++p) {
    if (Overlaps(base, size, p->first, p->second)) {
      throw PlatformError(what + ": overlaps memory bytes placed at " + HexText(p->first));
    }
  }
}

void MemoryMap::AddRam(uint32_t base, uint32_t size) {
  // An empty range must not reach BuildTable, where base + (size - 1) would fall below base.
  if (size == 0) return;
  CheckFree(base, size, "RAM at " + HexText(base));
  ram_.emplace_back(base, size);
  Changed();
}

void MemoryMap::AddFlash(uint32_t base, uint32_t size) {
  if (size == 0) return;
  CheckFree(base, size, "flash at " + HexText(base));
  // Flash is recorded as RAM, so it decodes as kRam and takes plain writes like any other RAM.
  ram_.emplace_back(base, size);
  store_.Fill(base, 0xFF, size);
  Changed();
}

void MemoryMap::PlaceBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  const std::string what = "memory at " + HexText(address);
  const uint64_t n = bytes.size();
  if (uint64_t{address} + n > 0x100000000ull) throw PlatformError(what + ": runs past 4 GiB");
  const auto size = static_cast<uint32_t>(n);
  // Into RAM where it lies in RAM.
  if (pei_.Contains(address, size)) {
    store_.Write(address, bytes.data(), size);
    // The regions are unchanged, so Changed is not needed, but SetPeiMemory must now refuse to
    // move this memory.
    bytes_in_pei_memory_ = true;
    return;
  }
  for (const auto& [ram_base, ram_size] : ram_) {
    // An address below ram_base wraps to a huge offset and fails the first test. With RAM at
    // 0x1000 of 0x1000 bytes, 0x200 bytes at 0x1F00 have only 0x100 left, so they are refused
    // further down as crossing the edge.
    if (address - ram_base < ram_size && size <= ram_size - (address - ram_base)) {
      store_.Write(address, bytes.data(), size);
      return;
    }
  }
  for (const FixedRegion& r : kFixedRegions) {
    if (Overlaps(address, n, r.base, r.size)) throw PlatformError(what + ": overlaps " + r.name);
  }
  if (Overlaps(address, n, pei_.base, pei_.size)) {
    throw PlatformError(what + ": runs across the edge of the PEI memory");
  }
  for (const auto& [ram_base, ram_size] : ram_) {
    if (Overlaps(address, n, ram_base, ram_size)) {
      throw PlatformError(what + ": runs across the edge of the RAM or flash at " +
                          HexText(ram_base));
    }
  }
  for (const DeviceRange& d : device_mmio_) {
    if (Overlaps(address, n, d.range.base, d.range.size)) {
      throw PlatformError(what + ": inside the range of device " + d.device->name());
    }
  }
  auto w = mmio_words_.lower_bound(address >= 3 ? address - 3 : 0);
  if (w != mmio_words_.end() && Overlaps(address, n, w->first, 4)) {
    throw PlatformError(what + ": overlaps the mmio word at " + HexText(w->first));
  }
  // Merge with placed ranges it overlaps or touches; the bytes go into the store.
  uint64_t lo = address, hi = uint64_t{address} + n;
  // Start from the range at or before address. Placing 0x10 bytes at 0x110 between ranges
  // 0x100+0x10 and 0x120+8 takes in both and leaves one range 0x100+0x28. Joining ranges that
  // touch lets a page they fill together count as whole.
  auto it = placed_.upper_bound(address);
  if (it != placed_.begin()) --it;
  while (it != placed_.end() && it->first <= hi) {
    const uint64_t end = uint64_t{it->first} + it->second;
    if (end < address) {
      ++it;
      continue;
    }
    lo = std::min<uint64_t>(lo, it->first);
    hi = std::max<uint64_t>(hi, end);
    it = placed_.erase(it);
  }
  placed_[static_cast<uint32_t>(lo)] = static_cast<uint32_t>(hi - lo);
  store_.Write(address, bytes.data(), size);
  Changed();
}

void MemoryMap::SetMmioWord(uint32_t address, uint32_t value) {
  if (address % 4 != 0)
    throw PlatformError("mmio word at " + HexText(address) + ": not 4-byte aligned");
  // A word already set skips CheckFree, which would find it overlapping itself. Calling Changed
  // before the insertion is enough, because the table is rebuilt only at a later lookup.
  if (mmio_words_.count(address) == 0) {
    CheckFree(address, 4, "mmio word at " + HexText(address));
    Changed();
  }
  mmio_words_[address] = value;
  // Little-endian, lowest byte first. Later plain writes change only the store, so mmio_words_
  // keeps the set-up value.
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  store_.Write(address, b, 4);
}

void MemoryMap::AddDeviceRanges(Device& device) {
  const std::vector<MmioRange> ranges = device.MmioRanges();
  // Check every range before recording one, so a refusal leaves the map as it was.
  for (const MmioRange& r : ranges) {
    CheckFree(r.base, r.size, "device " + device.name() + " at " + HexText(r.base));
  }
  for (const MmioRange& r : ranges) {
    // The map keeps a bare pointer, so the device must outlive its use here. Empty ranges are
    // dropped because they have no last address.
    if (r.size != 0) device_mmio_.push_back({r, &device});
  }
  Changed();
}

PciFunction& MemoryMap::AddPciFunction(std::unique_ptr<PciFunction> function) {
  const PciLocation loc = function->location();
  if (loc.segment > 1 || loc.device > 31 || loc.function > 7) {
    throw PlatformError("PCI " + loc.ToString() + ": no such function");
  }
  const uint32_t at = WindowAddress(loc);
  auto& leaf = pci_table_[PciTop(at)];
  if (!leaf) leaf = std::make_unique<PciLeaf>();
  PciFunction*& slot = (*leaf)[PciSlot(at)];
  if (slot != nullptr)
    throw PlatformError("PCI " + loc.ToString() + ": the function exists already");
  // The table and the list hold bare pointers while pci_owned_ owns the function. They stay valid
  // when that vector grows, since only the unique_ptrs move.
  slot = function.get();
  pci_list_.push_back(function.get());
  pci_owned_.push_back(std::move(function));
  return *slot;
}

// Looks only at bits 12 to 28, so the caller must already know that the address lies in a PCI
// window.
PciFunction* MemoryMap::PciFunctionAt(uint32_t window_address) const {
  const auto& leaf = pci_table_[PciTop(window_address)];
  return leaf ? (*leaf)[PciSlot(window_address)] : nullptr;
}

PciFunction* MemoryMap::FindPciFunction(PciLocation location) const {
  if (location.segment > 1 || location.device > 31 || location.function > 7) return nullptr;
  return PciFunctionAt(WindowAddress(location));
}

// --- Decoding ------------------------------------------------------------------------

void MemoryMap::BuildTable() const {
  table_.clear();
  table_.push_back({pei_.base, pei_.base + (pei_.size - 1), Region::kRam, nullptr});
  for (const auto& [base, size] : ram_)
    table_.push_back({base, base + (size - 1), Region::kRam, nullptr});
  for (const auto& [base, size] : placed_) {
    table_.push_back({base, base + (size - 1), Region::kPlaced, nullptr});
  }
  for (const auto& w : mmio_words_)
    table_.push_back({w.first, w.first + 3, Region::kMmioWord, nullptr});
  for (const DeviceRange& d : device_mmio_) {
    table_.push_back({d.range.base, d.range.base + (d.range.size - 1), Region::kDevice, d.device});
  }
  table_.push_back({kPciWindowBase, kPciWindowBase + (kPciWindowSize - 1), Region::kPci, nullptr});
  table_.push_back({kPlatformCodeBase, kPlatformCodeBase + (kPlatformCodeSize - 1),
                    Region::kPlatformCode, nullptr});
  table_.push_back(
      {kImageDataBase, kImageDataBase + (kImageDataSize - 1), Region::kImageData, nullptr});
  table_.push_back({kImageFunctionBase, kImageFunctionBase + (kImageFunctionSize - 1),
                    Region::kImageFunction, nullptr});
  // Sorting by base alone suffices for Find's binary search because the regions do not overlap.
  std::sort(table_.begin(), table_.end(),
            [](const Range& a, const Range& b) { return a.base < b.base; });
  table_stale_ = false;
  last_hit_ = nullptr;
}

const MemoryMap::Range* MemoryMap::Find(uint32_t a) const {
  // One unsigned compare tests both ends: an address below the base wraps to a large offset and
  // misses.
  if (last_hit_ != nullptr && a - last_hit_->base <= last_hit_->last - last_hit_->base) {
    return last_hit_;
  }
  if (table_stale_) BuildTable();
  // The region before the first one starting above a is the only candidate; a may still lie in the
  // gap after it.
  auto it = std::upper_bound(table_.begin(), table_.end(), a,
                             [](uint32_t v, const Range& r) { return v < r.base; });
  if (it == table_.begin()) return nullptr;
  --it;
  if (a > it->last) return nullptr;
  last_hit_ = &*it;
  return last_hit_;
}

MemoryMap::Target MemoryMap::Decode(uint32_t a) const {
  const Range* r = Find(a);
  return r == nullptr ? Target{} : Target{r->region, r->device};
}

const uint8_t* MemoryMap::ReadablePageSlow(uint32_t page) const {
  // Flush before filling: a flush after the store below would drop the new entry.
  if (cache_generation_ != store_.generation()) FlushCaches();
  const uint32_t first = page << SparseMemory::kPageBits;
  const Range* r = Find(first);
  // One region must cover the page to its end. RAM ending at 0x17FF gives 0x7FF for page 1, less
  // than 0xFFF, so the page goes byte by byte, even if another region continues it.
  const bool whole =
      r != nullptr && ReadableRegion(r->region) && r->last - first >= SparseMemory::kPageMask;
  const uint8_t* bytes = whole ? store_.ReadPage(page) : nullptr;
  // A null answer is cached too, sparing the next request the decode. The const_cast only fits the
  // shared entry type; read entries are handed out as const.
  read_cache_[page & kCacheMask] = CachedPage{page, const_cast<uint8_t*>(bytes)};
  return bytes;
}

uint8_t* MemoryMap::WritablePageSlow(uint32_t page) {
  const uint32_t first = page << SparseMemory::kPageBits;
  const Range* r = Find(first);
  const bool whole =
      r != nullptr && WritableRegion(r->region) && r->last - first >= SparseMemory::kPageMask;
  // The store may give the page memory of its own now, which moves its bytes.
  uint8_t* bytes = whole ? store_.WritePage(page) : nullptr;
  // Checked after WritePage, unlike in the read path, because that call may itself change the
  // generation. Read entries pointing at the old bytes must go as well.
  if (cache_generation_ != store_.generation()) FlushCaches();
  write_cache_[page & kCacheMask] = CachedPage{page, bytes};
  return bytes;
}

// --- Plain access ----------------------------------------------------------------------

uint8_t MemoryMap::PlainByte(uint32_t a, bool* plain) const {
  const Range* r = Find(a);
  *plain = r != nullptr && (ReadableRegion(r->region) || r->region == Region::kMmioWord);
  return *plain ? store_.Get(a) : 0xFF;
}

bool MemoryMap::PlainSetByte(uint32_t a, uint8_t v) {
  const Range* r = Find(a);
  if (r == nullptr || !(WritableRegion(r->region) || r->region == Region::kMmioWord)) return false;
  store_.Set(a, v);
  return true;
}

void MemoryMap::Peek(uint32_t a, uint8_t* out, uint32_t n) const {
  while (n > 0) {
    const uint32_t off = a & SparseMemory::kPageMask;
    // Stop at the page end: 0x20 bytes from 0x1FF0 become 0x10 from page 1 and 0x10 from page 2.
    const uint32_t chunk = std::min(n, SparseMemory::kPageSize - off);
    if (const uint8_t* page = ReadablePage(a >> SparseMemory::kPageBits)) {
      std::memcpy(out, page + off, chunk);
    } else {
      for (uint32_t i = 0; i < chunk; ++i) {
        const uint32_t at = a + i;
        // PCI windows are handled before PlainByte, which would give 0xFF for them. Device ranges
        // do fall through to it, so no device model is called.
        if (at - kPciWindowBase < kPciWindowSize) {
          const PciFunction* f = PciFunctionAt(at);
          out[i] = f == nullptr
                       ? 0xFF
                       : static_cast<uint8_t>(f->config().Peek(at & 0xFFF, pei::Width::k8));
          continue;
        }
        bool plain = true;
        out[i] = PlainByte(at, &plain);
      }
    }
    a += chunk, out += chunk, n -= chunk;
  }
}

std::vector<uint8_t> MemoryMap::PeekVector(uint32_t a, uint32_t n) const {
  std::vector<uint8_t> v(n);
  if (n != 0) Peek(a, v.data(), n);
  return v;
}

uint32_t MemoryMap::PeekWord(uint32_t a) const {
  uint8_t b[4];
  Peek(a, b, 4);
  // Little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first,
  // since shifting an int of 0x80 or more by 24 would reach the sign bit.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void MemoryMap::Poke(uint32_t a, const uint8_t* in, uint32_t n) {
  while (n > 0) {
    const uint32_t off = a & SparseMemory::kPageMask;
    const uint32_t chunk = std::min(n, SparseMemory::kPageSize - off);
    if (uint8_t* page = WritablePage(a >> SparseMemory::kPageBits)) {
      std::memcpy(page + off, in, chunk);
    } else {
      for (uint32_t i = 0; i < chunk; ++i) {
        if (!PlainSetByte(a + i, in[i])) {
          // Bytes before the refused one are already written and stay so; the caller gets no
          // rollback.
          throw PlatformError("poke at " + HexText(a + i) + ": not plain memory");
        }
      }
    }
    a += chunk, in += chunk, n -= chunk;
  }
}

void MemoryMap::PokeWord(uint32_t a, uint32_t v) {
  // The same byte order as PeekWord, so a word poked into plain memory peeks back unchanged.
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  Poke(a, b, 4);
}

}  // namespace sim
