// The memory map: what answers at each physical address of the simulated platform.
//
// Regions, which never overlap (set-up refuses a claim that meets another):
//   - plain memory: the PEI memory (sim/pei_memory.h), further RAM ranges and bytes
//     placed by set-up (flash contents, board tables), all kept in one SparseMemory;
//   - plain 32-bit `mmio` words, kept in the same store;
//   - the memory-mapped ranges of device models;
//   - the PCI configuration windows at 0xC0000000 (segment 0) and 0xD0000000
//     (segment 1), whose functions sit in a flat table indexed by segment, bus,
//     device and function;
//   - the platform's code and the module image (sim/platform.h), read-only to the
//     module; the image's constants are kept in the store as well.
// Anything else is unmapped.
//
// Decoding goes through one table of the regions sorted by base, built once after
// set-up changes it, with the last hit remembered. The access path asks for whole
// pages of plain memory (`ReadablePage` / `WritablePage`, answered from a small cache
// of recent pages) and copies from them, so an access inside such a page is decoded
// once, not byte by byte; the edges of placed bytes and accesses that run from one
// region into another take the byte-wise path (`PlainByte`, `PlainSetByte`).
//
// The map only answers and refuses; the machine (sim/sim_machine.h) logs the accesses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/pei_memory.h"
#include "sim/sparse_memory.h"

namespace sim {

inline constexpr uint32_t kPciWindowBase = 0xC0000000;
inline constexpr uint32_t kPciWindowSize = 0x20000000;  // both segments
inline constexpr uint32_t kPlatformCodeBase = 0xFFF00000;
inline constexpr uint32_t kPlatformCodeSize = 0x00010000;
inline constexpr uint32_t kImageDataBase = 0xFFF10000;
inline constexpr uint32_t kImageDataSize = 0x00070000;
inline constexpr uint32_t kImageFunctionBase = 0xFFF80000;
inline constexpr uint32_t kImageFunctionSize = 0x00010000;

class MemoryMap {
 public:
  enum class Region : uint8_t {
    kRam,
    kPlaced,
    kMmioWord,
    kDevice,
    kPci,
    kPlatformCode,
    kImageData,
    kImageFunction,
    kUnmapped,
  };
  struct Target {
    Region region = Region::kUnmapped;
    Device* device = nullptr;  // kDevice
  };

  MemoryMap();
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  // --- Set-up (each throws PlatformError on a conflict) ---------------------------
  // Moves the PEI memory; only before any RAM, bytes, mmio word or device is set up.
  void SetPeiMemory(uint32_t base, uint32_t size);
  const PeiMemory& pei_memory() const { return pei_; }
  void AddRam(uint32_t base, uint32_t size);
  // Erased flash: RAM whose bytes read 0xFF until placed or written (its whole pages
  // share one fill page, so only the pages that get bytes take room).
  void AddFlash(uint32_t base, uint32_t size);
  // Into RAM where the bytes lie in RAM; otherwise placed memory of their own,
  // merged with placed bytes they overlap or touch (the new bytes win).
  void PlaceBytes(uint32_t address, const std::vector<uint8_t>& bytes);
  void SetMmioWord(uint32_t address, uint32_t value);
  // Claims the device's memory-mapped ranges (the device stays its owner's).
  void AddDeviceRanges(Device& device);
  // Takes a function into the PCI table; refuses a location taken or out of range.
  PciFunction& AddPciFunction(std::unique_ptr<PciFunction> function);
  // Throws when [base, base+size) meets anything claimed already.
  void CheckFree(uint32_t base, uint64_t size, const std::string& what) const;

  // --- Decoding -------------------------------------------------------------------
  Target Decode(uint32_t a) const;
  // The bytes of page `page` (an address >> 12) when the whole page is plain memory
  // or module image constants (reading) / plain memory (writing); null otherwise.
  const uint8_t* ReadablePage(uint32_t page) const {
    const CachedPage& c = read_cache_[page & kCacheMask];
    return c.page == page && cache_generation_ == store_.generation() ? c.bytes
                                                                      : ReadablePageSlow(page);
  }
  uint8_t* WritablePage(uint32_t page) {
    const CachedPage& c = write_cache_[page & kCacheMask];
    return c.page == page && cache_generation_ == store_.generation() ? c.bytes
                                                                      : WritablePageSlow(page);
  }
  // The cached bytes of a plain page, or null when the page is not cached (it may
  // still be plain: ask ReadablePage / WritablePage). No call: for the machine's
  // fastest path.
  const uint8_t* CachedReadablePage(uint32_t page) const {
    const CachedPage& c = read_cache_[page & kCacheMask];
    return c.page == page && cache_generation_ == store_.generation() ? c.bytes : nullptr;
  }
  uint8_t* CachedWritablePage(uint32_t page) const {
    const CachedPage& c = write_cache_[page & kCacheMask];
    return c.page == page && cache_generation_ == store_.generation() ? c.bytes : nullptr;
  }
  PciFunction* FindPciFunction(PciLocation location) const;
  // The function that a PCI window address falls in (null when absent).
  PciFunction* PciFunctionAt(uint32_t window_address) const;
  const std::vector<PciFunction*>& pci_functions() const { return pci_list_; }

  // --- Plain access, without side effects ---------------------------------------
  // One byte of plain memory, an mmio word or the module image; *plain is false (and
  // the byte 0xFF) for anything else.
  uint8_t PlainByte(uint32_t a, bool* plain) const;
  // Writes one byte of plain memory or an mmio word; false for anything else.
  bool PlainSetByte(uint32_t a, uint8_t v);
  // Copies out; PCI windows give configuration bytes, everything not plain reads 0xFF.
  void Peek(uint32_t a, uint8_t* out, uint32_t n) const;
  std::vector<uint8_t> PeekVector(uint32_t a, uint32_t n) const;
  uint32_t PeekWord(uint32_t a) const;
  // Writes plain memory; throws PlatformError at the first byte that is not.
  void Poke(uint32_t a, const uint8_t* in, uint32_t n);
  void PokeWord(uint32_t a, uint32_t v);

  // The bytes behind plain memory, mmio words and the module image.
  SparseMemory& store() { return store_; }
  const SparseMemory& store() const { return store_; }

 private:
  struct Range {
    uint32_t base;
    uint32_t last;  // inclusive, so that a range may end at 4 GiB
    Region region;
    Device* device;
  };
  void Changed();
  void BuildTable() const;
  const Range* Find(uint32_t a) const;
  const uint8_t* ReadablePageSlow(uint32_t page) const;
  uint8_t* WritablePageSlow(uint32_t page);
  bool anything_claimed() const;

  PeiMemory pei_;
  SparseMemory store_;
  std::vector<std::pair<uint32_t, uint32_t>> ram_;  // (base, size), beside the PEI memory
  std::map<uint32_t, uint32_t> placed_;             // base -> size; never overlapping
  std::map<uint32_t, uint32_t> mmio_words_;         // address -> value as set up
  struct DeviceRange {
    MmioRange range;
    Device* device;
  };
  std::vector<DeviceRange> device_mmio_;
  bool bytes_in_pei_memory_ = false;

  // PCI functions: one leaf of 256 (device, function) slots per segment and bus.
  using PciLeaf = std::array<PciFunction*, 256>;
  std::array<std::unique_ptr<PciLeaf>, 512> pci_table_;
  std::vector<std::unique_ptr<PciFunction>> pci_owned_;
  std::vector<PciFunction*> pci_list_;  // in the order added

  mutable std::vector<Range> table_;  // sorted by base
  mutable bool table_stale_ = true;
  mutable const Range* last_hit_ = nullptr;

  // Pages asked for recently, direct-mapped by their low bits; `bytes` is null for a
  // page that is not wholly plain. Valid while the store's generation is unchanged.
  static constexpr uint32_t kNoPage = 0xFFFFFFFF;
  static constexpr uint32_t kCacheMask = 63;
  struct CachedPage {
    uint32_t page = kNoPage;
    uint8_t* bytes = nullptr;
  };
  void FlushCaches() const;
  mutable CachedPage read_cache_[kCacheMask + 1];
  mutable CachedPage write_cache_[kCacheMask + 1];
  mutable uint64_t cache_generation_ = 0;
};

}  // namespace sim
