// The bytes of plain memory: a sparse store over the whole 32-bit physical address
// space, kept in 4 KiB pages.
//
// A page costs host memory only once something is written to it: an untouched page
// reads zero, and a fill of whole pages (fresh pool and pages are filled with a pattern)
// points them at one shared, read-only page of that byte instead of allocating. Pages
// are found through leaves of 64 pages (256 KiB), kept sorted by address and made on
// first use, so a store costs what its touched regions need and nothing for the rest;
// the last page read and the last page written are cached, so that a run of accesses
// to one page costs a compare and a copy.
//
// Snapshot and restore: every page written (or filled) after `Snapshot` is recorded
// once; `Restore` puts back those pages only, so restoring costs what the run changed,
// not what the store holds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class SparseMemory {
 public:
  static constexpr uint32_t kPageBits = 12;
  static constexpr uint32_t kPageSize = 1u << kPageBits;
  static constexpr uint32_t kPageMask = kPageSize - 1;

  SparseMemory();
  ~SparseMemory();
  SparseMemory(const SparseMemory&) = delete;
  SparseMemory& operator=(const SparseMemory&) = delete;

  uint8_t Get(uint32_t a) const { return ReadPage(a >> kPageBits)[a & kPageMask]; }
  void Set(uint32_t a, uint8_t v) { WritePage(a >> kPageBits)[a & kPageMask] = v; }
  // Bulk copies and fills of [a, a + n), which must end at or below 4 GiB.
  void Read(uint32_t a, void* out, uint32_t n) const;
  void Write(uint32_t a, const void* in, uint32_t n);
  void Fill(uint32_t a, uint8_t v, uint32_t n);

  // The bytes of page `page` (an address >> kPageBits), for reading. Valid until the
  // next write, fill or restore of the store.
  const uint8_t* ReadPage(uint32_t page) const {
    return page == read_page_ ? read_bytes_ : ReadPageSlow(page);
  }
  // The bytes of page `page`, for writing: the page gets host memory of its own and
  // counts as changed since the snapshot.
  uint8_t* WritePage(uint32_t page) {
    return page == write_page_ ? write_bytes_ : WritePageSlow(page);
  }

  // Pages holding host memory of their own (tests: what untouched memory costs).
  uint32_t pages_held() const { return pages_held_; }
  // Changes whenever a page's bytes move (a page gets memory of its own, a whole page
  // is filled, a snapshot is taken or restored): pointers from ReadPage and WritePage
  // kept by a caller stay valid while it is unchanged.
  uint64_t generation() const { return generation_; }

  // Remembers the contents as they are now and starts recording changed pages.
  void Snapshot();
  // Puts back the contents at the last Snapshot (which must exist); costs a copy of
  // each page changed since then.
  void Restore();
  bool has_snapshot() const { return snapshot_ != nullptr; }
  // Pages written or filled since the last Snapshot or Restore.
  uint32_t pages_changed() const { return static_cast<uint32_t>(changed_.size()); }

 private:
  static constexpr uint32_t kLeafBits = 6;
  static constexpr uint32_t kLeafPages = 1u << kLeafBits;
  static constexpr uint32_t kNoPage = 0xFFFFFFFF;  // no valid page number (they end at 0xFFFFF)

  // A page entry is null (reads zero), a shared fill page, or the store's own page.
  struct Leaf {
    uint8_t* pages[kLeafPages] = {};
    uint64_t changed = 0;  // one bit per page
  };
  struct LeafAt {
    uint32_t index;  // page >> kLeafBits
    std::unique_ptr<Leaf> leaf;
  };
  using Table = std::vector<LeafAt>;  // sorted by index

  static Leaf* FindLeaf(const Table& table, uint32_t index);
  const uint8_t* ReadPageSlow(uint32_t page) const;
  uint8_t* WritePageSlow(uint32_t page);
  Leaf& LeafOf(uint32_t page);
  void MarkChanged(Leaf& leaf, uint32_t page);
  void ForgetCaches() const;
  static void FreeTable(Table& table);

  Table table_;
  std::unique_ptr<Table> snapshot_;  // entries are copies (own pages) or shared pages
  std::vector<uint32_t> changed_;    // page numbers, each once
  uint32_t pages_held_ = 0;
  uint64_t generation_ = 1;

  mutable uint32_t read_page_ = kNoPage;
  mutable const uint8_t* read_bytes_ = nullptr;
  uint32_t write_page_ = kNoPage;
  uint8_t* write_bytes_ = nullptr;
};

}  // namespace sim
