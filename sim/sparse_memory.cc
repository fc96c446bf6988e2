/*
 * Splits each access at page boundaries and resolves every piece to a page pointer, through the
 * one-page caches or the slow paths behind them. Whether a page is owned is decided from its
 * address alone, so a pointer is null, inside g_fill_pages, or a heap page that this store must
 * free. Writes and fills record the page in both its leaf's bit and changed_, which Restore walks
 * and Snapshot empties. Code that replaces a page pointer has to keep pages_held_, generation_,
 * the change record and the caches in step.
 */
#include "sim/sparse_memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace sim {
namespace {

// One read-only page per byte value, shared by every store: whole pages filled with
// that byte point here. They live in zero-initialised storage, so a page of a value
// never used costs nothing; page 0 is the zero page.
alignas(4096) uint8_t g_fill_pages[256][SparseMemory::kPageSize];
// The fill pages are global to the process, so stores on different threads may ask for the same
// value at once; call_once lets one thread fill the page while the others wait for it.
std::once_flag g_fill_once[256];

const uint8_t* FillPage(uint8_t v) {
  if (v != 0) {
    std::call_once(g_fill_once[v],
                   [v] { std::memset(g_fill_pages[v], v, SparseMemory::kPageSize); });
  }
  return g_fill_pages[v];
}

bool IsShared(const uint8_t* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto first = reinterpret_cast<uintptr_t>(&g_fill_pages[0][0]);
  // One unsigned comparison covers both ends: an address below the first page wraps to a huge
  // difference and fails too.
  return at - first < sizeof g_fill_pages;
}

bool IsOwn(const uint8_t* p) { return p != nullptr && !IsShared(p); }

const uint8_t* Readable(const uint8_t* p) { return p != nullptr ? p : g_fill_pages[0]; }

}  // namespace

SparseMemory::SparseMemory() = default;

SparseMemory::~SparseMemory() {
  FreeTable(table_);
  if (snapshot_) FreeTable(*snapshot_);
}

// Leaf has raw pointers and no destructor of its own, so own pages must be deleted here before
// clear() destroys the leaves. Shared pages are skipped because they are not heap memory.
void SparseMemory::FreeTable(Table& table) {
  for (LeafAt& at : table) {
    for (uint8_t* p : at.leaf->pages) {
      if (IsOwn(p)) delete[] p;
    }
  }
  table.clear();
}

SparseMemory::Leaf* SparseMemory::FindLeaf(const Table& table, uint32_t index) {
  auto it = std::lower_bound(table.begin(), table.end(), index,
                             [](const LeafAt& l, uint32_t i) { return l.index < i; });
  return it != table.end() && it->index == index ? it->leaf.get() : nullptr;
}

// Page 0x12345 belongs to leaf 0x48D, slot 5. Inserting at the lower bound keeps the table sorted
// for the binary searches, and since leaves sit behind unique_ptr, a Leaf reference survives later
// insertions.
SparseMemory::Leaf& SparseMemory::LeafOf(uint32_t page) {
  const uint32_t index = page >> kLeafBits;
  auto it = std::lower_bound(table_.begin(), table_.end(), index,
                             [](const LeafAt& l, uint32_t i) { return l.index < i; });
  if (it == table_.end() || it->index != index) {
    it = table_.insert(it, LeafAt{index, std::make_unique<Leaf>()});
  }
  return *it->leaf;
}

void SparseMemory::MarkChanged(Leaf& leaf, uint32_t page) {
  const uint64_t bit = uint64_t{1} << (page & (kLeafPages - 1));
  // The bit keeps a page from entering changed_ twice, however often it is written.
  if ((leaf.changed & bit) == 0) {
    leaf.changed |= bit;
    changed_.push_back(page);
  }
}

void SparseMemory::ForgetCaches() const {
  read_page_ = kNoPage;
  read_bytes_ = nullptr;
  const_cast<SparseMemory*>(this)->write_page_ = kNoPage;
  const_cast<SparseMemory*>(this)->write_bytes_ = nullptr;
}

const uint8_t* SparseMemory::ReadPageSlow(uint32_t page) const {
  // A lookup only: reading an untouched region makes no leaf and yields the zero page.
  const Leaf* leaf = FindLeaf(table_, page >> kLeafBits);
  const uint8_t* bytes = Readable(leaf ? leaf->pages[page & (kLeafPages - 1)] : nullptr);
  read_page_ = page;
  read_bytes_ = bytes;
  return bytes;
}

uint8_t* SparseMemory::WritePageSlow(uint32_t page) {
  Leaf& leaf = LeafOf(page);
  uint8_t*& entry = leaf.pages[page & (kLeafPages - 1)];
  if (!IsOwn(entry)) {
    auto* own = new uint8_t[kPageSize];
    // Copies the old contents first, so a partial write into a page filled with 0xAF leaves 0xAF
    // around it.
    std::memcpy(own, Readable(entry), kPageSize);
    entry = own;
    ++pages_held_;
    ++generation_;
  }
  // Needed for pages already owned as well: the first write after a snapshot comes through here
  // because the write cache was dropped.
  MarkChanged(leaf, page);
  write_page_ = page;
  write_bytes_ = entry;
  // The read cache may still point at the shared page, which would hide this write from later
  // reads.
  if (read_page_ == page) read_bytes_ = entry;
  return entry;
}

void SparseMemory::Read(uint32_t a, void* out, uint32_t n) const {
  auto* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    const uint32_t off = a & kPageMask;
    // Ten bytes at offset 0xFFC go as 4 and then 6 from offset 0 of the next page.
    const uint32_t chunk = std::min(n, kPageSize - off);
    std::memcpy(to, ReadPage(a >> kPageBits) + off, chunk);
    a += chunk, to += chunk, n -= chunk;
  }
}

void SparseMemory::Write(uint32_t a, const void* in, uint32_t n) {
  const auto* from = static_cast<const uint8_t*>(in);
  while (n > 0) {
    const uint32_t off = a & kPageMask;
    const uint32_t chunk = std::min(n, kPageSize - off);
    std::memcpy(WritePage(a >> kPageBits) + off, from, chunk);
    a += chunk, from += chunk, n -= chunk;
  }
}

void SparseMemory::Fill(uint32_t a, uint8_t v, uint32_t n) {
  while (n > 0) {
    const uint32_t off = a & kPageMask;
    const uint32_t chunk = std::min(n, kPageSize - off);
    const uint32_t page = a >> kPageBits;
    // True only when the piece starts at offset 0 and at least a full page remains.
    if (chunk == kPageSize) {
      // A whole page: share the fill page, giving back the page's own memory.
      Leaf& leaf = LeafOf(page);
      uint8_t*& entry = leaf.pages[page & (kLeafPages - 1)];
      if (IsOwn(entry)) {
        delete[] entry;
        --pages_held_;
      }
      // The cast does not make the shared page writable in practice: WritePageSlow sees that it is
      // not owned and copies it first.
      entry = const_cast<uint8_t*>(FillPage(v));
      ++generation_;
      MarkChanged(leaf, page);
      // Either cache could still point at the memory just deleted.
      if (read_page_ == page || write_page_ == page) ForgetCaches();
    } else {
      std::memset(WritePage(page) + off, v, chunk);
    }
    a += chunk, n -= chunk;
  }
}

void SparseMemory::Snapshot() {
  if (!snapshot_) {
    snapshot_ = std::make_unique<Table>();
  } else {
    FreeTable(*snapshot_);
  }
  snapshot_->reserve(table_.size());
  for (LeafAt& at : table_) {
    auto copy = std::make_unique<Leaf>();
    for (uint32_t j = 0; j < kLeafPages; ++j) {
      uint8_t* p = at.leaf->pages[j];
      // Own pages are copied because later writes change them in place; shared pages keep their
      // contents, so the pointer is enough. The copies are not counted in pages_held_.
      if (IsOwn(p)) {
        copy->pages[j] = new uint8_t[kPageSize];
        std::memcpy(copy->pages[j], p, kPageSize);
      } else {
        copy->pages[j] = p;
      }
    }
    // Must go together with changed_.clear() below: with a bit left set, MarkChanged would skip
    // the page and Restore would miss it.
    at.leaf->changed = 0;
    snapshot_->push_back(LeafAt{at.index, std::move(copy)});
  }
  changed_.clear();
  ForgetCaches();  // the write cache may hold a page not yet recorded as changed
  ++generation_;
}

void SparseMemory::Restore() {
  if (!snapshot_) throw std::logic_error("SparseMemory::Restore: no snapshot was taken");
  for (uint32_t page : changed_) {
    const Leaf* saved_leaf = FindLeaf(*snapshot_, page >> kLeafBits);
    // A leaf made after the snapshot has no saved counterpart; null then stands for a page of
    // zeros.
    const uint8_t* saved = saved_leaf ? saved_leaf->pages[page & (kLeafPages - 1)] : nullptr;
    // Not null, because a page enters changed_ only after its leaf was made in table_, and leaves
    // stay there until the store is destroyed.
    Leaf& leaf = *FindLeaf(table_, page >> kLeafBits);
    uint8_t*& entry = leaf.pages[page & (kLeafPages - 1)];
    if (IsOwn(saved)) {
      // Happens when a whole-page fill gave back the memory of a page that was owned at the
      // snapshot.
      if (!IsOwn(entry)) {
        entry = new uint8_t[kPageSize];
        ++pages_held_;
      }
      std::memcpy(entry, saved, kPageSize);
    } else if (IsOwn(entry)) {
      // Keep the host page for the next run; it holds the saved contents again.
      std::memcpy(entry, Readable(saved), kPageSize);
    } else {
      // Neither side is owned, so putting back the pointer, null included, restores the contents
      // without a copy.
      entry = const_cast<uint8_t*>(saved);
    }
    leaf.changed &= ~(uint64_t{1} << (page & (kLeafPages - 1)));
  }
  changed_.clear();
  // A cached write page would let the next write bypass MarkChanged, and a cached read page could
  // still show a fill that was just undone.
  ForgetCaches();
  ++generation_;
}

}  // namespace sim
