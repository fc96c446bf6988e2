/*
 * Stores and decodes the register values behind the device models. A layout numbers the register
 * at each byte, and a bank finds the bytes of a page in its own copy, else in the image `base_`
 * points to, else in the fill. Changes go through `OwnPage`, which makes the copy, so code that
 * stores a value compares first to keep unchanged pages shared. `Save` turns the owned pages into
 * the new base and `Restore` drops the ones owned since. Whatever moves a base image must call
 * `Rebase` before the next access.
 */
#include "sim/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/format.h"

namespace sim {
namespace {

constexpr uint32_t kPage = RegisterLayout::kPageSize;

// Byte 0 is the lowest, so values are stored little-endian: ByteOf(0x1122, 1) is 0x11.
uint8_t ByteOf(uint64_t v, uint32_t i) { return static_cast<uint8_t>(v >> (8 * i)); }

// The low `n` bytes of a register value set.
uint32_t LowBytes(uint32_t n) { return n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1; }

}  // namespace

// --- Layout ---------------------------------------------------------------------------

RegisterLayout::RegisterLayout(uint32_t size, uint8_t fill, Unclaimed unclaimed)
    : size_(size),
      fill_(fill),
      unclaimed_(unclaimed),
      pages_((uint64_t{size} + kPage - 1) / kPage) {}

// The offset is checked before it is subtracted from the size, so neither the subtraction nor a
// sum near 4 GiB can wrap. The page test refuses a dword at 0xFFE, whose last byte is at 0x1001;
// `ValueOf` and `SetValue` rely on a register lying in one page.
bool RegisterLayout::Fits(const Register& r) const {
  const uint32_t n = r.Bytes();
  return (n == 1 || n == 2 || n == 4) && r.offset < size_ && n <= size_ - r.offset &&
         r.offset / kPage == (r.offset + n - 1) / kPage;
}

// The checks all come before the register is appended, so a refused one leaves no number in the
// index.
void RegisterLayout::Add(const Register& r) {
  auto fail = [&](const char* what) {
    throw std::logic_error(fmt::format("register at {:#x}: {}", r.offset, what));
  };
  if (!Fits(r)) fail("does not fit the layout (or crosses a page, or has an odd width)");
  for (const RegisterLock& lock : r.locks) {
    // A lock bit may lie beyond the first byte: bit 9 at offset 0x10 is in byte 0x11. That byte
    // must be inside, as `LockedBits` reads it without a bounds check.
    if (lock.guards != 0 && (lock.offset >= size_ || lock.bit / 8 >= size_ - lock.offset)) {
      fail("its lock bit lies outside the layout");
    }
  }
  // The index is 16 bits wide with 0 for no register, which leaves the numbers 1 to 0xFFFF.
  if (registers_.size() >= 0xFFFF) fail("one register too many");
  Page& page = pages_[r.offset / kPage];
  if (page.index.empty()) {
    // The last page can be short: a size of 0x1800 gives page 1 only 0x800 bytes.
    const uint32_t bytes = std::min(kPage, size_ - r.offset / kPage * kPage);
    page.index.assign(bytes, 0);
    page.reset.assign(bytes, fill_);
  }
  const uint32_t at = r.offset % kPage;
  for (uint32_t i = 0; i < r.Bytes(); ++i) {
    if (page.index[at + i] != 0) fail("overlaps another register");
  }
  registers_.push_back(r);
  // Taken after the append, so numbers start at 1; `Find` subtracts the 1 again.
  const auto number = static_cast<uint16_t>(registers_.size());
  for (uint32_t i = 0; i < r.Bytes(); ++i) {
    page.index[at + i] = number;
    page.reset[at + i] = ByteOf(r.reset, i);
  }
  max_hook_ = std::max(max_hook_, r.hook);
}

// --- Bank -----------------------------------------------------------------------------

RegisterBank::RegisterBank(uint32_t size, uint8_t fill)
    : own_layout_(std::make_unique<RegisterLayout>(size, fill)),
      layout_(own_layout_.get()),
      pages_(layout_->page_count()),
      base_(layout_->page_count()) {
  Rebase();
}

RegisterBank::RegisterBank(const RegisterLayout& layout)
    : layout_(&layout), pages_(layout.page_count()), base_(layout.page_count()) {
  Rebase();
}

// `base_` holds raw pointers into the layout's reset images and the saved pages. They go stale
// when a layout is copied, a register is added or a page is saved, so `Define` and `Save` call
// this afterwards.
void RegisterBank::Rebase() {
  for (uint32_t p = 0; p < base_.size(); ++p) {
    base_[p] = has_saved_ && saved_[p] ? saved_[p].get() : layout_->ResetPage(p);
  }
}

// A register that does not fit is dropped silently, but one that overlaps another still throws
// from `Add`.
void RegisterBank::Define(uint32_t offset, pei::Width width, uint32_t reset, uint32_t write_mask,
                          std::function<uint32_t(uint32_t, uint32_t)> on_write,
                          std::function<uint32_t(uint32_t)> on_read) {
  Register r = Register::At(offset, width).Reset(reset).WriteMask(write_mask);
  if (static_cast<uint32_t>(width) > 4 || !layout_->Fits(r)) return;  // a model's own mistake
  if (!own_layout_) {
    // Other banks may read the shared layout, so the new register goes into a private copy.
    own_layout_ = std::make_unique<RegisterLayout>(*layout_);
    layout_ = own_layout_.get();
  }
  // With a highest layout hook of 3 and nothing bound, the new number is 4; with five slots in
  // `hooks_` it is 5.
  if (on_write || on_read) {
    // A number neither the layout nor an earlier binding uses.
    r.hook = static_cast<uint16_t>(std::max<size_t>(hooks_.size(), layout_->max_hook() + 1u));
  }
  own_layout_->Add(r);
  Rebase();  // the layout's reset images moved
  // A page that is owned or saved still has its old bytes here, so the new reset value must be
  // stored as well. On a page that reads the reset image it already matches, and nothing is
  // copied.
  Poke(offset, width, reset);
  if (r.hook == 0) return;
  WriteHook write;
  ReadHook read;
  if (on_write) {
    write = [fn = std::move(on_write)](const RegisterWrite& w) { return fn(w.old_value, w.value); };
  }
  if (on_read) {
    read = [fn = std::move(on_read)](const Register&, uint32_t current) { return fn(current); };
  }
  Bind(r.hook, std::move(write), std::move(read));
}

// Binding a number again replaces both of its hooks, so an omitted read hook removes the earlier
// one. `read_hooks_` stays set once a read hook was bound; it only lets `Read` skip the search for
// hooks.
void RegisterBank::Bind(uint16_t hook, WriteHook on_write, ReadHook on_read) {
  if (hooks_.size() <= hook) hooks_.resize(hook + 1u);
  read_hooks_ = read_hooks_ || static_cast<bool>(on_read);
  hooks_[hook] = Hooks{std::move(on_write), std::move(on_read)};
}

// A layout can name a hook this bank never bound, so a number past the end of `hooks_` counts as
// no hook.
const RegisterBank::ReadHook* RegisterBank::ReadHookOf(const Register& reg) const {
  if (reg.hook == 0 || reg.hook >= hooks_.size() || !hooks_[reg.hook].on_read) return nullptr;
  return &hooks_[reg.hook].on_read;
}

const RegisterBank::WriteHook* RegisterBank::WriteHookOf(const Register& reg) const {
  if (reg.hook == 0 || reg.hook >= hooks_.size() || !hooks_[reg.hook].on_write) return nullptr;
  return &hooks_[reg.hook].on_write;
}

uint64_t RegisterBank::Load(uint32_t offset, uint32_t n) const {
  const uint32_t size = layout_->size();
  uint64_t v = 0;
  if (offset < size && n <= size - offset && offset % kPage + n <= kPage) {
    // Within one page: its own bytes, its reset image or the fill.
    const uint8_t* bytes = PageBytes(offset / kPage);
    if (bytes == nullptr) {
      // The multiplication repeats the fill in all eight bytes: 0xAB gives 0xABABABABABABABAB.
      // Eight bytes are returned unmasked because a shift by 64 is undefined.
      const uint64_t fill = 0x0101010101010101ull * layout_->fill();
      return n >= 8 ? fill : fill & ((1ull << (8 * n)) - 1);
    }
    bytes += offset % kPage;
    for (uint32_t i = 0; i < n; ++i) v |= uint64_t{bytes[i]} << (8 * i);
    return v;
  }
  // Accesses that cross a page or run past the end go byte by byte. The 64-bit position keeps an
  // offset near 0xFFFFFFFF from wrapping round to byte 0.
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    const uint8_t b = at < size ? StoredByte(static_cast<uint32_t>(at)) : 0xFF;
    v |= uint64_t{b} << (8 * i);
  }
  return v;
}

uint8_t* RegisterBank::OwnPage(uint32_t page) {
  std::unique_ptr<uint8_t[]>& own = pages_[page];
  if (!own) {
    const uint32_t bytes = std::min(kPage, layout_->size() - page * kPage);
    if (spare_.empty()) {
      own = std::make_unique<uint8_t[]>(kPage);  // whole pages, so that any page can reuse it
    } else {
      own = std::move(spare_.back());
      spare_.pop_back();
    }
    // A reused buffer still holds another page's old bytes, so the whole page is filled before the
    // caller changes part of it.
    if (const uint8_t* base = base_[page]) {
      std::memcpy(own.get(), base, bytes);
    } else {
      std::memset(own.get(), layout_->fill(), bytes);
    }
    if (has_saved_) written_.push_back(page);
  }
  return own.get();
}

// Dropping an owned page is enough where none was saved, since `base_` then gives the reset image.
// The saved pages themselves are kept, so `Restore` still works after a reset.
void RegisterBank::Reset() {
  for (uint32_t p = 0; p < pages_.size(); ++p) {
    if (pages_[p]) spare_.push_back(std::move(pages_[p]));
    if (!has_saved_ || !saved_[p]) continue;
    // The page reads the saved image: it gets one of its own with the reset bytes.
    const uint32_t bytes = std::min(kPage, layout_->size() - p * kPage);
    uint8_t* own = OwnPage(p);
    if (const uint8_t* reset = layout_->ResetPage(p)) {
      std::memcpy(own, reset, bytes);
    } else {
      std::memset(own, layout_->fill(), bytes);
    }
  }
}

void RegisterBank::Save() {
  if (!has_saved_) {
    saved_.resize(pages_.size());
    has_saved_ = true;
  }
  // A page not written since the last `Save` keeps its earlier saved image, so repeated saves
  // build on each other.
  for (uint32_t p = 0; p < pages_.size(); ++p) {
    if (!pages_[p]) continue;
    if (saved_[p]) spare_.push_back(std::move(saved_[p]));
    saved_[p] = std::move(pages_[p]);
  }
  written_.clear();
  // The saved buffers have changed places, and `base_` may still point to ones now in `spare_`.
  Rebase();
}

void RegisterBank::Restore() {
  if (!has_saved_) return;
  for (uint32_t p : written_) {
    // `Reset` can leave a page listed here without a buffer, or listed twice, hence the test.
    if (pages_[p]) spare_.push_back(std::move(pages_[p]));
  }
  written_.clear();
}

void RegisterBank::StoreByte(uint32_t at, uint8_t b) {
  if (StoredByte(at) == b) return;  // an unchanged page stays shared
  OwnPage(at / kPage)[at % kPage] = b;
}

void RegisterBank::SetValue(const Register& reg, uint32_t value) {
  // A hook may return more bits than the register has: 0x1FF for an 8-bit register is stored as
  // 0xFF.
  value &= reg.ValueMask();
  if (ValueOf(reg) == value) return;                                // the page stays shared
  uint8_t* own = OwnPage(reg.offset / kPage) + reg.offset % kPage;  // never across a page
  for (uint32_t i = 0; i < reg.Bytes(); ++i) own[i] = ByteOf(value, i);
}

uint32_t RegisterBank::LockedBits(const Register& reg) const {
  if (reg.locks[0].guards == 0 && reg.locks[1].guards == 0) return 0;
  uint32_t locked = 0;
  for (const RegisterLock& lock : reg.locks) {
    // The stored byte is tested, without read hooks. For bit 9 this is bit 1 of the byte after
    // `offset`.
    if (lock.guards != 0 && ((StoredByte(lock.offset + lock.bit / 8) >> (lock.bit % 8)) & 1) != 0) {
      locked |= lock.guards;
    }
  }
  return locked & reg.ValueMask();
}

uint32_t RegisterBank::Peek(uint32_t offset, pei::Width w) const {
  return static_cast<uint32_t>(Load(offset, std::min<uint32_t>(static_cast<uint32_t>(w), 4)));
}

void RegisterBank::Poke(uint32_t offset, pei::Width w, uint32_t value) {
  // A 64-bit width is cut to the low four bytes, as in `Peek`.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(w), 4);
  if (offset < size() && n <= size() - offset && offset % kPage + n <= kPage) {
    if (static_cast<uint32_t>(Load(offset, n)) == (value & LowBytes(n))) return;
    uint8_t* own = OwnPage(offset / kPage) + offset % kPage;
    for (uint32_t i = 0; i < n; ++i) own[i] = ByteOf(value, i);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at < size()) StoreByte(static_cast<uint32_t>(at), ByteOf(value, i));
  }
}

void RegisterBank::PokeBytes(uint32_t offset, const std::vector<uint8_t>& bytes) {
  // Page by page, as StoreByte would byte by byte: a page that already holds the bytes
  // stays shared.
  const uint64_t end = std::min<uint64_t>(uint64_t{offset} + bytes.size(), size());
  for (uint64_t at = offset; at < end;) {
    const uint32_t page = static_cast<uint32_t>(at / kPage);
    const uint32_t in_page = static_cast<uint32_t>(at % kPage);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPage - in_page, end - at));
    const uint8_t* src = bytes.data() + (at - offset);
    const uint8_t* current = PageBytes(page);
    // Without a page of its own or a reset image the page is all fill: the bytes are
    // then the same when the first is the fill and each equals the one before it.
    const bool same = current != nullptr
                          ? std::memcmp(current + in_page, src, n) == 0
                          : src[0] == layout_->fill() && std::memcmp(src, src + 1, n - 1) == 0;
    if (!same) std::memcpy(OwnPage(page) + in_page, src, n);
    at += n;
  }
}

std::vector<uint8_t> RegisterBank::bytes() const {
  std::vector<uint8_t> out(size());
  for (uint32_t i = 0; i < size(); ++i) out[i] = StoredByte(i);
  return out;
}

uint32_t RegisterBank::pages_in_use() const {
  uint32_t n = 0;
  for (uint32_t p = 0; p < pages_.size(); ++p) {
    // A page both saved and written since counts once.
    n += pages_[p] != nullptr || (has_saved_ && saved_[p] != nullptr) ? 1 : 0;
  }
  return n;
}

uint64_t RegisterBank::Read(uint32_t offset, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  uint64_t v = Load(offset, n);
  if (!read_hooks_) return v;
  const Register* last = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at >= size()) break;
    const Register* reg = layout_->Find(static_cast<uint32_t>(at));
    // `last` makes a hook run once per register, not once per byte: a 4-byte read of a dword
    // register calls it once.
    if (reg == nullptr || reg == last) continue;
    last = reg;
    const ReadHook* hook = ReadHookOf(*reg);
    if (hook == nullptr) continue;
    const uint32_t seen = (*hook)(*reg, ValueOf(*reg));
    for (uint32_t j = 0; j < reg->Bytes(); ++j) {
      // Signed, because the register can start before the access. For a byte read at 0x12 of a
      // register at 0x10, byte 2 gets position 0 and bytes 0, 1 and 3 are skipped.
      const int64_t pos = int64_t{reg->offset} + j - int64_t{offset};
      if (pos < 0 || pos >= n) continue;
      v &= ~(0xFFull << (8 * pos));
      v |= uint64_t{ByteOf(seen, j)} << (8 * pos);
    }
  }
  return v;
}

// The first pass stores all covered registers and plain bytes, and the second runs the write
// hooks, so a hook that looks at a neighbouring register sees what this access wrote there.
void RegisterBank::Write(uint32_t offset, pei::Width w, uint64_t value) {
  const uint32_t n = static_cast<uint32_t>(w);
  RegisterWrite pending[8];  // one per register the access covers (at most 8)
  uint32_t pending_count = 0;
  bool claimed = false;
  for (uint32_t i = 0; i < n;) {
    const uint64_t at64 = uint64_t{offset} + i;
    if (at64 >= size()) break;
    const auto at = static_cast<uint32_t>(at64);
    const Register* reg = layout_->Find(at);
    if (reg == nullptr) {
      if (layout_->unclaimed() == RegisterLayout::Unclaimed::kStorage) {
        StoreByte(at, ByteOf(value, i));
      }
      ++i;
      continue;
    }
    claimed = true;
    RegisterWrite& rw = pending[pending_count];
    rw.reg = reg;
    rw.access_offset = offset;
    rw.access_width = w;
    rw.access_value = value;
    // The register's bytes [lo, hi) are the ones the access covers.
    const uint64_t end = uint64_t{offset} + n;
    // A byte write at 0x12 to a dword register at 0x10 gives lo 2, hi 3 and lanes 0x00FF0000, and
    // the value moves up by 16 bits.
    const uint32_t lo = offset > reg->offset ? offset - reg->offset : 0;
    const uint32_t hi = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{reg->offset} + reg->Bytes(), end) - reg->offset);
    rw.lanes = LowBytes(hi) & ~LowBytes(lo);
    rw.written =
        static_cast<uint32_t>(offset >= reg->offset ? value << (8 * lo)
                                                    : value >> (8 * (reg->offset - offset))) &
        rw.lanes;
    rw.old_value = ValueOf(*reg);
    // Locks are read just before the store. A write that sets a register's own lock bit still
    // changes the bits it guards, while a lock set in an earlier register of the same access
    // already freezes a later one.
    rw.locked = LockedBits(*reg);
    const uint32_t writable = reg->write_mask & ~rw.locked & rw.lanes;
    const uint32_t clearable = reg->clear_mask & ~rw.locked & rw.lanes;
    // Bits outside the lanes keep their old value. For write-one-to-clear bits, old 0x0F with 0x05
    // written leaves 0x0A.
    rw.value = ((rw.old_value & ~writable) | (rw.written & writable)) & ~(rw.written & clearable);
    rw.value &= reg->ValueMask();
    // A bit counts as refused even when the written value equals the stored one.
    rw.refused = rw.lanes & ~(writable | clearable) & reg->ValueMask();
    if (rw.value != rw.old_value) SetValue(*reg, rw.value);
    if (rw.refused != 0 && on_refused_) on_refused_(rw);
    // Without a hook the entry is not kept, and the next register reuses it.
    if (WriteHookOf(*reg) != nullptr) ++pending_count;  // keep it for its hook
    i = reg->offset + reg->Bytes() - offset;            // past the register
  }
  if (!claimed && on_unclaimed_ && offset < size()) on_unclaimed_(offset, w, value);
  for (uint32_t k = 0; k < pending_count; ++k) {
    const RegisterWrite& rw = pending[k];
    // The hook's result is stored as it is, without write mask or locks, so a hook that only
    // watches must return `value`.
    SetValue(*rw.reg, (*WriteHookOf(*rw.reg))(rw));
  }
}

const RegisterLayout& PciFunction::PlainLayout() {
  // Built on the first call and kept until the program ends, so it outlives the functions whose
  // banks refer to it.
  static const RegisterLayout layout(0x1000);
  return layout;
}

std::string PciLocation::ToString() const { return PciText(segment, bus, device, function); }

}  // namespace sim
