// Device models of the simulated platform.
//
// A `Device` claims memory-mapped ranges and/or I/O port ranges and answers accesses
// to them; a `PciFunction` is one function's 4 KiB configuration space, reached
// through the configuration windows at 0xC0000000 (segment 0) and 0xD0000000
// (segment 1). Both are usually built on a `RegisterBank`.
//
// Register banks come in two halves:
//  - a `RegisterLayout` declares the registers: for each its offset and width, reset
//    value, write mask, write-one-to-clear bits, up to two locks (bits of another
//    register, or of itself, that freeze some of its bits while set), a hook number
//    where the hardware does something on an access, and a tag the model reads back
//    (what the register is). Bytes no register covers are plain storage or ignored, as
//    the layout says. A layout depends only on what kind of device it describes, so
//    models build theirs once (a function-local `static const`) and every instance
//    shares it; decoding an offset is two array reads, no search.
//  - a `RegisterBank` holds one instance's values over a layout, page by page: a page
//    nobody wrote reads the layout's reset image and costs nothing; the first write
//    that changes a byte of it copies it. Hooks and observers are bound per bank.
// Writes apply every byte first and then run the hooks of the registers they cover, in
// offset order; a hook sees the value before and after and returns what to store.
//
// Models are added with `Platform::AddDevice` / `Platform::AddPciFunction`; the
// platform calls `Attach` once, so a model can reach the event log, other devices or
// the sideband bridge (to receive sideband messages for its port). Ranges of two
// devices never overlap; the platform refuses a device that would overlap another
// claim, and a plain `mmio` word inside a claimed range.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "module/platform/machine.h"

namespace sim {

class Platform;

inline constexpr uint64_t AllOnes(pei::Width w) {
  return w == pei::Width::k64 ? ~0ull : (1ull << (8 * static_cast<unsigned>(w))) - 1;
}

// Bits `guards` of a register ignore writes while bit `bit` of the register at
// `offset` (the same register or another of the bank) is set.
struct RegisterLock {
  uint32_t offset = 0;
  uint8_t bit = 0;
  uint32_t guards = 0;  // 0: no lock
};

// One register of a layout, declared with chained setters:
//   Register::At(0x140, pei::Width::k32).WriteOneToClear().Tag(kStatus)
struct Register {
  uint32_t offset = 0;
  pei::Width width = pei::Width::k32;  // 1, 2 or 4 bytes
  uint32_t reset = 0;
  uint32_t write_mask = 0xFFFFFFFF;  // bits a write stores
  uint32_t clear_mask = 0;           // bits a written 1 clears (write-one-to-clear)
  RegisterLock locks[2] = {};
  uint16_t hook = 0;  // 0: none; else the number the bank binds hooks to
  uint32_t tag = 0;   // the model's own

  static Register At(uint32_t offset, pei::Width width) {
    Register r;
    r.offset = offset;
    r.width = width;
    return r;
  }
  Register& Reset(uint32_t value) {
    reset = value;
    return *this;
  }
  Register& WriteMask(uint32_t mask) {
    write_mask = mask;
    return *this;
  }
  Register& ReadOnly() { return WriteMask(0); }
  // Written ones clear these bits; a write does not store them otherwise.
  Register& WriteOneToClear(uint32_t bits = 0xFFFFFFFF) {
    clear_mask = bits;
    write_mask &= ~bits;
    return *this;
  }
  // Adds a lock (at most two; a third replaces the second).
  Register& LockedBy(uint32_t lock_offset, uint8_t bit, uint32_t guarded_bits) {
    locks[locks[0].guards == 0 ? 0 : 1] = RegisterLock{lock_offset, bit, guarded_bits};
    return *this;
  }
  Register& Hook(uint16_t id) {
    hook = id;
    return *this;
  }
  Register& Tag(uint32_t value) {
    tag = value;
    return *this;
  }

  uint32_t Bytes() const { return static_cast<uint32_t>(width); }
  uint32_t ValueMask() const { return Bytes() >= 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes())) - 1; }
};

class RegisterLayout {
 public:
  static constexpr uint32_t kPageSize = 0x1000;
  enum class Unclaimed : uint8_t {
    kStorage,  // bytes outside every register are plain read-write storage
    kIgnored,  // they read as stored (the fill unless poked) and writes leave them
  };

  explicit RegisterLayout(uint32_t size, uint8_t fill = 0,
                          Unclaimed unclaimed = Unclaimed::kStorage);

  // Declares a register. Throws std::logic_error for one that runs past the layout or
  // across a page, overlaps another, has another width than 1, 2 or 4 bytes, or names
  // a lock register outside the layout: each is a model's own mistake.
  void Add(const Register& r);
  // Whether `r` lies inside the layout (and within one page).
  bool Fits(const Register& r) const;

  // The register covering byte `offset`, or null.
  const Register* Find(uint32_t offset) const {
    if (offset >= size_) return nullptr;
    const Page& page = pages_[offset / kPageSize];
    if (page.index.empty()) return nullptr;
    const uint16_t i = page.index[offset % kPageSize];
    return i == 0 ? nullptr : &registers_[i - 1];
  }
  // The reset value of one byte (the fill where no register is), and of a whole page
  // (null: the page is all fill).
  uint8_t ResetByte(uint32_t offset) const {
    const Page& page = pages_[offset / kPageSize];
    return page.reset.empty() ? fill_ : page.reset[offset % kPageSize];
  }
  const uint8_t* ResetPage(uint32_t page) const {
    return pages_[page].reset.empty() ? nullptr : pages_[page].reset.data();
  }

  uint32_t size() const { return size_; }
  uint32_t page_count() const { return static_cast<uint32_t>(pages_.size()); }
  uint8_t fill() const { return fill_; }
  Unclaimed unclaimed() const { return unclaimed_; }
  const std::vector<Register>& registers() const { return registers_; }
  uint16_t max_hook() const { return max_hook_; }

 private:
  struct Page {
    std::vector<uint16_t> index;  // per byte: 1 + register number, 0 for none
    std::vector<uint8_t> reset;
  };
  uint32_t size_;
  uint8_t fill_;
  Unclaimed unclaimed_;
  uint16_t max_hook_ = 0;
  std::vector<Register> registers_;
  std::vector<Page> pages_;
};

// What a write did to one register, as hooks and observers see it. (No member
// initialisers: a write keeps a few of these on its stack and fills each it uses.)
struct RegisterWrite {
  const Register* reg;
  uint32_t old_value;      // before the write
  uint32_t value;          // after write mask, write-one-to-clear and locks
  uint32_t written;        // the written bytes, in the register's lanes
  uint32_t lanes;          // 0xFF for each byte of the register the write covers
  uint32_t refused;        // bits of those lanes it did not take (read-only or locked)
  uint32_t locked;         // bits a set lock freezes (whether written or not)
  uint32_t access_offset;  // the whole access, as the bank received it
  pei::Width access_width;
  uint64_t access_value;
};

// One instance's registers over a layout. An access of any width at any offset works
// byte-wise; offsets outside the bank read all ones and ignore writes.
class RegisterBank {
 public:
  // Hooks bound to a hook number: a read hook gets the stored value and returns what
  // the read sees; a write hook gets the write and returns the value to store.
  using ReadHook = std::function<uint32_t(const Register& reg, uint32_t current)>;
  using WriteHook = std::function<uint32_t(const RegisterWrite& write)>;
  // Called for every write that covers bits a register refuses (read-only or locked).
  using RefusalObserver = std::function<void(const RegisterWrite& write)>;
  // Called for every write that covers no register at all.
  using UnclaimedObserver = std::function<void(uint32_t offset, pei::Width w, uint64_t value)>;

  // A bank over a layout of its own: `size` bytes of `fill`, all plain storage.
  explicit RegisterBank(uint32_t size, uint8_t fill = 0);
  // A bank over a shared layout, which must outlive it.
  explicit RegisterBank(const RegisterLayout& layout);
  RegisterBank(const RegisterBank&) = delete;
  RegisterBank& operator=(const RegisterBank&) = delete;

  // Declares a register on this bank alone (the shared layout, if any, is copied
  // first) with its reset value (stored now), write mask and optional hooks:
  // `on_write(old_value, merged)` returns the value to store, `on_read(current)` what
  // the read sees. A register that would not fit the bank is not declared.
  void Define(uint32_t offset, pei::Width width, uint32_t reset, uint32_t write_mask,
              std::function<uint32_t(uint32_t old_value, uint32_t merged)> on_write = {},
              std::function<uint32_t(uint32_t current)> on_read = {});

  void Bind(uint16_t hook, WriteHook on_write, ReadHook on_read = {});
  void OnRefused(RefusalObserver observer) { on_refused_ = std::move(observer); }
  void OnUnclaimedWrite(UnclaimedObserver observer) { on_unclaimed_ = std::move(observer); }

  uint64_t Read(uint32_t offset, pei::Width w);
  void Write(uint32_t offset, pei::Width w, uint64_t value);

  // Direct access without masks or hooks (set-up, inspection, the model itself).
  uint32_t Peek(uint32_t offset, pei::Width w) const;
  void Poke(uint32_t offset, pei::Width w, uint32_t value);
  void PokeBytes(uint32_t offset, const std::vector<uint8_t>& bytes);
  // Every register back to its reset value, every other byte to the fill.
  void Reset();

  // Snapshots. `Save` keeps the values as they stand: the pages that hold values of
  // their own become the base that later writes copy from. `Restore` puts the saved
  // values back by dropping the pages written since, so it costs what the run wrote.
  void Save();
  void Restore();

  uint32_t size() const { return layout_->size(); }
  std::vector<uint8_t> bytes() const;
  const RegisterLayout& layout() const { return *layout_; }
  // Pages that hold values of their own (written since the reset).
  uint32_t pages_in_use() const;

 private:
  struct Hooks {
    WriteHook on_write;
    ReadHook on_read;
  };
  uint8_t StoredByte(uint32_t at) const {
    const uint8_t* page = PageBytes(at / RegisterLayout::kPageSize);
    return page != nullptr ? page[at % RegisterLayout::kPageSize] : layout_->fill();
  }
  // `n` bytes from `offset`; bytes outside the bank read 0xFF.
  uint64_t Load(uint32_t offset, uint32_t n) const;
  void StoreByte(uint32_t at, uint8_t b);
  // A page's bytes: its own, the saved or reset image, or null for all fill.
  const uint8_t* PageBytes(uint32_t page) const {
    return pages_[page] ? pages_[page].get() : base_[page];
  }
  // A register's stored value (its page always has bytes: its own or the reset image).
  uint32_t ValueOf(const Register& reg) const {
    const uint8_t* b =
        PageBytes(reg.offset / RegisterLayout::kPageSize) + reg.offset % RegisterLayout::kPageSize;
    switch (reg.width) {
      case pei::Width::k8:
        return b[0];
      case pei::Width::k16:
        return uint32_t{b[0]} | uint32_t{b[1]} << 8;
      default:
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
  }
  // Stores a register's value; a page is owned only when the value changes.
  void SetValue(const Register& reg, uint32_t value);
  uint8_t* OwnPage(uint32_t page);
  // The images pages without values of their own read: saved ones, else the reset ones.
  void Rebase();
  uint32_t LockedBits(const Register& reg) const;
  const ReadHook* ReadHookOf(const Register& reg) const;
  const WriteHook* WriteHookOf(const Register& reg) const;

  std::unique_ptr<RegisterLayout> own_layout_;
  const RegisterLayout* layout_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;  // values written (since Save, if saved)
  std::vector<const uint8_t*> base_;               // by page: what an unowned page reads
  // Snapshots: the pages Save kept (null: the reset image), whether one was taken, the
  // pages owned since, and page buffers Restore gave back for later writes.
  std::vector<std::unique_ptr<uint8_t[]>> saved_;
  bool has_saved_ = false;
  std::vector<uint32_t> written_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  std::vector<Hooks> hooks_;  // by hook number
  bool read_hooks_ = false;
  RefusalObserver on_refused_;
  UnclaimedObserver on_unclaimed_;
};

// What a run can change in a model beyond its register banks, as SaveState copied it
// (a model without such state returns a plain DeviceState; its banks keep their own).
class DeviceState {
 public:
  virtual ~DeviceState() = default;
};
template <typename T>
struct DeviceStateOf : DeviceState {
  explicit DeviceStateOf(T v) : value(std::move(v)) {}
  T value;
};

struct MmioRange {
  uint32_t base = 0;
  uint32_t size = 0;
  bool Contains(uint32_t a) const { return a - base < size; }
};

struct IoRange {
  uint16_t base = 0;
  uint16_t size = 0;
  bool Contains(uint16_t p) const { return static_cast<uint16_t>(p - base) < size; }
};

// A memory-mapped and/or port-mapped device. Addresses handed to the handlers are
// absolute. The default handlers read all ones and ignore writes.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string name() const = 0;
  virtual std::vector<MmioRange> MmioRanges() const { return {}; }
  virtual std::vector<IoRange> IoRanges() const { return {}; }
  virtual uint64_t MmioRead(uint32_t address, pei::Width w) { return AllOnes(w); }
  virtual void MmioWrite(uint32_t address, pei::Width w, uint64_t value) {}
  virtual uint32_t IoRead(uint16_t port, pei::Width w) { return static_cast<uint32_t>(AllOnes(w)); }
  virtual void IoWrite(uint16_t port, pei::Width w, uint32_t value) {}
  // Called once when the device joins the platform.
  virtual void Attach(Platform& platform) {}
  // Snapshots (Platform::Snapshot / Restore): what a run can change in the model is
  // saved (banks keep their saved pages themselves) and put back. Null: nothing to
  // save; the defaults are for a model no run changes.
  virtual std::unique_ptr<DeviceState> SaveState() { return nullptr; }
  virtual void RestoreState(const DeviceState& state) {}
};

// Segment, bus, device, function.
struct PciLocation {
  uint16_t segment = 0;
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;

  uint32_t Key() const {
    return static_cast<uint32_t>(segment) << 16 | bus << 8 | (device & 0x1F) << 3 | (function & 7);
  }
  std::string ToString() const;  // "0:31.1" (segment shown only when nonzero: "1:0:2.0")
  friend bool operator==(PciLocation a, PciLocation b) { return a.Key() == b.Key(); }
};

// One PCI function: a 4 KiB configuration space, all bytes writable unless the model
// says otherwise. Absent functions (no model) read all ones; that is the platform's
// job, not this class's.
class PciFunction {
 public:
  explicit PciFunction(PciLocation location) : location_(location), config_(PlainLayout()) {}
  // A function whose configuration space follows `layout` (4 KiB, shared; it must
  // outlive the function).
  PciFunction(PciLocation location, const RegisterLayout& layout)
      : location_(location), config_(layout) {}
  virtual ~PciFunction() = default;

  PciLocation location() const { return location_; }
  RegisterBank& config() { return config_; }
  const RegisterBank& config() const { return config_; }

  virtual uint64_t ConfigRead(uint32_t offset, pei::Width w) { return config_.Read(offset, w); }
  virtual void ConfigWrite(uint32_t offset, pei::Width w, uint64_t value) {
    config_.Write(offset, w, value);
  }
  virtual void Attach(Platform& platform) {}
  // The configuration space is saved in its bank; a model with state of its own
  // extends both.
  virtual std::unique_ptr<DeviceState> SaveState() {
    config_.Save();
    return std::make_unique<DeviceState>();
  }
  virtual void RestoreState(const DeviceState& state) { config_.Restore(); }

  // 4 KiB of plain storage, zero at reset: the layout of a function without registers.
  static const RegisterLayout& PlainLayout();

 private:
  PciLocation location_;
  RegisterBank config_;
};

}  // namespace sim
