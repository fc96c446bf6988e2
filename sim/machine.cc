// The machine the module runs on: the memory map, I/O ports, processor state, the
// stack, the module image and calls into platform and module functions.
#include <algorithm>
#include <cstring>

#include "sim/platform_impl.h"

namespace sim {

// --- SparseRam --------------------------------------------------------------------

void SparseRam::Read(uint32_t a, uint8_t* out, uint32_t n) const {
  // Pages are stored separately and counted from base_, so a transfer is cut at each 4 KiB
  // boundary. Reading 4 bytes at page offset 0xFFE copies 2 bytes, then 2 more from the start of
  // the next page.
  while (n > 0) {
    const uint32_t off = (a - base_) & 0xFFF;
    const uint32_t chunk = std::min(n, 4096 - off);
    const auto& p = pages_[(a - base_) >> 12];
    if (p) {
      std::memcpy(out, p.get() + off, chunk);
    } else {
      // A page without storage reads as fill_, and reading it does not create it.
      std::memset(out, fill_, chunk);
    }
    a += chunk, out += chunk, n -= chunk;
  }
}

// Cut at page boundaries as in Read. The loop does not test the range itself; the callers here
// check Contains for the whole length first.
void SparseRam::Write(uint32_t a, const uint8_t* in, uint32_t n) {
  while (n > 0) {
    const uint32_t off = (a - base_) & 0xFFF;
    const uint32_t chunk = std::min(n, 4096 - off);
    std::memcpy(Page(a) + off, in, chunk);
    a += chunk, in += chunk, n -= chunk;
  }
}

void SparseRam::Fill(uint32_t a, uint8_t v, uint32_t n) {
  while (n > 0) {
    const uint32_t off = (a - base_) & 0xFFF;
    const uint32_t chunk = std::min(n, 4096 - off);
    std::memset(Page(a) + off, v, chunk);
    a += chunk, n -= chunk;
  }
}

// --- Decoding -----------------------------------------------------------------------

namespace {

// One unsigned comparison tests both ends: an address below base wraps to a huge difference. With
// base 0x1000, address 0xFFF gives 0xFFFFFFFF, which is not below size. No end address is
// computed, so none can overflow.
bool InRange(uint32_t a, uint32_t base, uint32_t size) { return a - base < size; }

const char* WidthText(pei::Width w) {
  switch (w) {
    case pei::Width::k8:
      return "8";
    case pei::Width::k16:
      return "16";
    case pei::Width::k32:
      return "32";
    default:
      return "64";
  }
}

uint64_t Mask(pei::Width w) { return AllOnes(w); }

}  // namespace

// Classifies the single byte at a; an access that starts here may continue into something else,
// which the callers must handle. The order of the tests is the priority where ranges overlap: PEI
// RAM, extra RAM, the PCI window, devices, single MMIO words, placed blocks, then the fixed image
// windows. d.ram is set only for the two RAM targets and d.device only for a device.
Platform::Impl::Decoded Platform::Impl::Decode(uint32_t a) const {
  Decoded d;
  if (pei_ram_.Contains(a, 1)) {
    d.target = Target::kPeiRam;
    // Decode is const so that PlainByte and PeekBytes can use it, but PlainSetByte writes through
    // the same pointer, hence the cast.
    d.ram = const_cast<SparseRam*>(&pei_ram_);
    return d;
  }
  for (const auto& r : extra_ram_) {
    if (r->Contains(a, 1)) {
      d.target = Target::kExtraRam;
      d.ram = r.get();
      return d;
    }
  }
  if (InRange(a, kPciWindowBase, kPciWindowSize)) {
    d.target = Target::kPci;
    return d;
  }
  for (const DeviceRange& r : device_mmio_) {
    if (r.range.Contains(a)) {
      d.target = Target::kDevice;
      d.device = r.device;
      return d;
    }
  }
  // Words are keyed by their 4-byte aligned address, so all four byte addresses of a word find the
  // same entry.
  if (!mmio_words_.empty() && mmio_words_.count(a & ~3u) != 0) {
    d.target = Target::kMmioWord;
    return d;
  }
  if (!placed_.empty()) {
    // upper_bound gives the first block starting above a, so the block before it is the one that
    // can hold a. With blocks at 0x1000 and 0x2000, address 0x1800 steps back to 0x1000 and
    // matches if that block is longer than 0x800 bytes.
    auto it = placed_.upper_bound(a);
    if (it != placed_.begin()) {
      --it;
      if (a - it->first < it->second.size()) {
        d.target = Target::kPlaced;
        return d;
      }
    }
  }
  if (InRange(a, kPlatformCodeBase, kPlatformCodeSize))
    d.target = Target::kPlatformCode;
  else if (InRange(a, kImageDataBase, kImageDataSize))
    d.target = Target::kImageData;
  else if (InRange(a, kImageFunctionBase, kImageFunctionSize))
    d.target = Target::kImageFunction;
  return d;
}

// Reads one byte without logging, counting or calling a device. *plain is set afresh on each call,
// so a caller reading several bytes must combine the flags itself. Devices, PCI, code windows and
// unmapped addresses are not plain and give 0xFF.
uint8_t Platform::Impl::PlainByte(uint32_t a, bool* plain) const {
  *plain = true;
  if (pei_ram_.Contains(a, 1)) return pei_ram_.Get(a);
  const Decoded d = Decode(a);
  switch (d.target) {
    case Target::kPeiRam:
    case Target::kExtraRam:
      return d.ram->Get(a);
    case Target::kPlaced: {
      // Stepping back is valid because Decode has just found a block starting at or below a.
      auto it = --placed_.upper_bound(a);
      return it->second[a - it->first];
    }
    case Target::kMmioWord:
      // Picks the byte in little-endian order: in a word holding 0x11223344, the address ending in
      // 2 shifts by 16 and gives 0x22.
      return static_cast<uint8_t>(mmio_words_.at(a & ~3u) >> (8 * (a & 3)));
    case Target::kImageData: {
      const uint32_t off = a - kImageDataBase;
      // The window is larger than what has been laid out so far; the rest reads as zero and still
      // counts as plain.
      return off < image_data_.size() ? image_data_[off] : 0;
    }
    default:
      *plain = false;
      return 0xFF;
  }
}

// The writing counterpart of PlainByte, but narrower: image data can be read there and is refused
// here. A false result means nothing was stored.
bool Platform::Impl::PlainSetByte(uint32_t a, uint8_t v) {
  const Decoded d = Decode(a);
  switch (d.target) {
    case Target::kPeiRam:
    case Target::kExtraRam:
      d.ram->Set(a, v);
      return true;
    case Target::kPlaced: {
      auto it = --placed_.upper_bound(a);
      it->second[a - it->first] = v;
      return true;
    }
    case Target::kMmioWord: {
      uint32_t& w = mmio_words_.at(a & ~3u);
      const unsigned shift = 8 * (a & 3);
      // Clears one byte lane and puts v in it, leaving the other three. Writing 0xAA at byte 1 of
      // 0x11223344 gives 0x1122AA44.
      w = (w & ~(0xFFu << shift)) | static_cast<uint32_t>(v) << shift;
      return true;
    }
    default:
      return false;
  }
}

// Spares building a log entry when the same access repeats. It succeeds only if all four keys
// match those last given to Folded and the log has not grown since, so any new entry in between
// ends the run. On false the caller adds its entry and then must call Folded with the same keys.
bool Platform::Impl::FoldRepeat(const char* type, uint64_t k0, uint64_t k1, uint64_t k2,
                                uint64_t k3) {
  if (last_fold_.type != type || last_fold_size_ != log_.size() || log_.size() == 0) return false;
  if (last_fold_.k[0] != k0 || last_fold_.k[1] != k1 || last_fold_.k[2] != k2 ||
      last_fold_.k[3] != k3) {
    return false;
  }
  log_.CountRepeat();
  return true;
}

void Platform::Impl::Folded(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3) {
  last_fold_.type = type;
  last_fold_.k[0] = k0;
  last_fold_.k[1] = k1;
  last_fold_.k[2] = k2;
  last_fold_.k[3] = k3;
  // Taken after the entry was added, so that FoldRepeat can tell whether that entry is still the
  // newest.
  last_fold_size_ = log_.size();
}

// Counts and logs the fault but does not stop the run; each caller goes on to choose its own
// fallback result.
void Platform::Impl::Fault(const char* what, uint32_t address) {
  ++stats_.faults;
  log_.Add("fault").Text("what", what).Hex("address", address);
}

// An access lying wholly in PEI RAM takes the short path, counted but not logged. Otherwise the
// target of the first byte decides how the whole access is handled. Values are assembled in
// little-endian order, lowest address first.
uint64_t Platform::Impl::MemRead(uint32_t a, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  if (pei_ram_.Contains(a, n)) {
    ++stats_.ram_reads;
    uint8_t b[8];
    pei_ram_.Read(a, b, n);
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
  }
  const Decoded d = Decode(a);
  switch (d.target) {
    case Target::kPci:
      return PciRead(a, w);
    case Target::kDevice: {
      // The device is asked on every read, even when the log entry is then folded, because a read
      // may change its state and the value is one of the folding keys.
      const uint64_t v = d.device->MmioRead(a, w) & Mask(w);
      const uint64_t device_key = reinterpret_cast<uintptr_t>(d.device);
      if (FoldRepeat("mmio_read", a, n, v, device_key)) return v;
      log_.AddFolding("mmio_read")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", d.device->name());
      Folded("mmio_read", a, n, v, device_key);
      return v;
    }
    case Target::kMmioWord: {
      uint64_t v = 0;
      bool plain = true;
      for (uint32_t i = 0; i < n; ++i) {
        v |= static_cast<uint64_t>(PlainByte(a + i, &plain)) << (8 * i);
      }
      log_.AddFolding("mmio_read")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", "mmio");
      return v;
    }
    case Target::kPlatformCode:
    case Target::kImageFunction:
    case Target::kUnmapped:
      // Code and function windows have addresses to call but no bytes to show, so they read as all
      // ones without a trace. Only a truly unmapped address is counted and logged.
      if (d.target == Target::kUnmapped) {
        ++stats_.unmapped_accesses;
        log_.AddFolding("unmapped_read").Hex("address", a).Text("width", WidthText(w));
      }
      return Mask(w);
    // Also reached by an access that starts in PEI RAM and runs past its end. Each byte is decoded
    // on its own, and those that are not plain read as 0xFF: bytes 0x34, 0x12 followed by two
    // unmapped ones give 0xFFFF1234, with one unmapped_read entry for the whole access.
    default: {  // plain memory, possibly running into a neighbour
      ++stats_.ram_reads;
      uint64_t v = 0;
      bool all_plain = true;
      for (uint32_t i = 0; i < n; ++i) {
        bool plain = true;
        v |= static_cast<uint64_t>(PlainByte(a + i, &plain)) << (8 * i);
        all_plain = all_plain && plain;
      }
      if (!all_plain) {
        ++stats_.unmapped_accesses;
        log_.AddFolding("unmapped_read").Hex("address", a).Text("width", WidthText(w));
      }
      return v;
    }
  }
}

void Platform::Impl::MemWrite(uint32_t a, pei::Width w, uint64_t v) {
  const uint32_t n = static_cast<uint32_t>(w);
  // Once halted, writes change nothing and are only counted; MemRead has no such test and keeps
  // working.
  if (Halted()) {
    ++after_reset_;
    return;
  }
  if (pei_ram_.Contains(a, n)) {
    ++stats_.ram_writes;
    uint8_t b[8];
    for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    pei_ram_.Write(a, b, n);
    return;
  }
  v &= Mask(w);
  const Decoded d = Decode(a);
  switch (d.target) {
    case Target::kPci:
      PciWrite(a, w, v);
      return;
    case Target::kDevice:
      log_.Add("mmio_write")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", d.device->name());
      d.device->MmioWrite(a, w, v);
      return;
    case Target::kMmioWord:
      log_.Add("mmio_write")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", "mmio");
      for (uint32_t i = 0; i < n; ++i) PlainSetByte(a + i, static_cast<uint8_t>(v >> (8 * i)));
      return;
    case Target::kPlatformCode:
    // The module may read its image data through MemRead, but a write is a fault and is dropped.
    case Target::kImageData:
    case Target::kImageFunction:
      Fault("write to read-only image", a);
      return;
    case Target::kUnmapped:
      ++stats_.unmapped_accesses;
      log_.Add("unmapped_write").Hex("address", a).Text("width", WidthText(w)).Hex("value", v);
      return;
    default: {
      ++stats_.ram_writes;
      bool all_plain = true;
      for (uint32_t i = 0; i < n; ++i) {
        // PlainSetByte must stay on the left of &&. The other way round, the first refused byte
        // would short-circuit the rest, and later bytes that are plain would not be stored.
        all_plain = PlainSetByte(a + i, static_cast<uint8_t>(v >> (8 * i))) && all_plain;
      }
      if (!all_plain) {
        ++stats_.unmapped_accesses;
        log_.Add("unmapped_write").Hex("address", a).Text("width", WidthText(w)).Hex("value", v);
      }
      return;
    }
  }
}

// --- PCI configuration windows -------------------------------------------------------

namespace {

// Splits an address as a memory-mapped configuration window does: bits 20-27 are the bus, 15-19
// the device, 12-14 the function, with bit 28 as the segment. Low address bits 0x00FA000 give bus
// 0, device 31, function 2.
PciLocation WindowLocation(uint32_t a) {
  PciLocation loc;
  loc.segment = static_cast<uint16_t>((a >> 28) & 1);
  loc.bus = static_cast<uint8_t>(a >> 20);
  loc.device = static_cast<uint8_t>((a >> 15) & 0x1F);
  loc.function = static_cast<uint8_t>((a >> 12) & 7);
  return loc;
}

}  // namespace

uint64_t Platform::Impl::PciRead(uint32_t a, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t offset = a & 0xFFF;
  // A 4-byte read at offset 0xFFE takes two bytes from this function and two from the next one in
  // the window. The recursion is one level deep, since a single byte cannot cross the boundary.
  if (offset + n > 0x1000) {  // runs into the next function: byte by byte
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= PciRead(a + i, pei::Width::k8) << (8 * i);
    return v;
  }
  const PciLocation loc = WindowLocation(a);
  auto it = pci_.find(loc.Key());
  const bool present = it != pci_.end();
  // A function that does not exist reads as all ones in the width asked for, 0xFFFF for 16 bits,
  // which is how a bus scan recognises an empty slot.
  const uint64_t v = present ? it->second->ConfigRead(offset, w) & Mask(w) : Mask(w);
  if (FoldRepeat("pci_read", loc.Key(), offset, n, v)) return v;
  log_.AddFolding("pci_read")
      .Pci("function", loc)
      .Hex("offset", offset)
      .Text("width", WidthText(w))
      .Hex("value", v)
      .Bool("present", present);
  Folded("pci_read", loc.Key(), offset, n, v);
  return v;
}

void Platform::Impl::PciWrite(uint32_t a, pei::Width w, uint64_t v) {
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t offset = a & 0xFFF;
  // Split as in PciRead, so each function sees only its own bytes, as separate 8-bit writes.
  if (offset + n > 0x1000) {
    for (uint32_t i = 0; i < n; ++i) PciWrite(a + i, pei::Width::k8, (v >> (8 * i)) & 0xFF);
    return;
  }
  const PciLocation loc = WindowLocation(a);
  auto it = pci_.find(loc.Key());
  const bool present = it != pci_.end();
  log_.Add("pci_write")
      .Pci("function", loc)
      .Hex("offset", offset)
      .Text("width", WidthText(w))
      .Hex("value", v)
      .Bool("present", present);
  // A write to an absent function has been logged with present false and ends there.
  if (present) it->second->ConfigWrite(offset, w, v);
}

// --- I/O ports ----------------------------------------------------------------------

namespace {
constexpr uint16_t kPort80 = 0x80;
constexpr uint16_t kPmTimerPort = 0x1808;
constexpr uint16_t kCmosIndexPort = 0x72;
constexpr uint16_t kCmosDataPort = 0x73;
constexpr uint32_t kPmTimerMask = 0xFFFFFF;
}  // namespace

// The data port acts on the byte last selected through the index port, so the index has to be
// written first. Accessing data does not advance the index. Any other port reached by a wider
// access reads as 0xFF.
uint32_t Platform::Impl::IoReadByte(uint16_t port) {
  if (port == kCmosIndexPort) return cmos_index_;
  if (port == kCmosDataPort) {
    const uint8_t v = cmos_[cmos_index_];
    log_.AddFolding("cmos_read").Hex("index", cmos_index_).Hex("value", v);
    return v;
  }
  return 0xFF;
}

void Platform::Impl::IoWriteByte(uint16_t port, uint8_t v) {
  if (port == kCmosIndexPort) {
    cmos_index_ = v;
  } else if (port == kCmosDataPort) {
    cmos_[cmos_index_] = v;
    log_.Add("cmos_write").Hex("index", cmos_index_).Hex("value", v);
  }
}

uint32_t Platform::Impl::IoRead(uint16_t port, pei::Width w) {
  // Port accesses are at most 32 bits, so a wider width is treated as 4 bytes when masking and
  // splitting.
  const uint32_t n = static_cast<uint32_t>(w) > 4 ? 4 : static_cast<uint32_t>(w);
  if (port == kPmTimerPort) {
    ++stats_.pm_timer_reads;
    // Each read moves the timer on by a fixed step, so a loop polling for a delay makes progress.
    // pm_ticks_ keeps the full count; only the value returned is cut to 24 bits, going from
    // 0xFFFFFF back to the low values, and then to the access width.
    pm_ticks_ += kPmTimerTicksPerRead;
    const uint32_t v = static_cast<uint32_t>(pm_ticks_ & kPmTimerMask) &
                       static_cast<uint32_t>(AllOnes(static_cast<pei::Width>(n)));
    // Timer reads differ each time; consecutive ones fold into one entry.
    if (log_.LastIs("pm_timer_read")) {
      log_.CountRepeat();
      // The entry keeps the first value and is updated with the newest, so a folded run still
      // shows the span it covered.
      if (LogField* last = log_.LastField("last")) last->value = v;
    } else {
      log_.Add("pm_timer_read").Hex("first", v).Hex("last", v).Dec("repeat", 1);
    }
    return v;
  }
  for (const DeviceIo& d : device_io_) {
    if (d.range.Contains(port)) {
      const uint32_t v =
          d.device->IoRead(port, w) & static_cast<uint32_t>(AllOnes(static_cast<pei::Width>(n)));
      log_.AddFolding("io_read")
          .Hex("port", port)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", d.device->name());
      return v;
    }
  }
  // The second test catches an access starting below the pair and reaching into it: 16 bits at
  // 0x71 end at 0x73, above 0x72. It then goes byte by byte, and 0x71 itself reads as 0xFF. A
  // 16-bit read at 0x72 returns the index in the low byte and the data in the high byte.
  if ((port >= kCmosIndexPort && port <= kCmosDataPort) ||
      (port < kCmosIndexPort && port + n > kCmosIndexPort)) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= IoReadByte(static_cast<uint16_t>(port + i)) << (8 * i);
    return v;
  }
  const uint32_t v = static_cast<uint32_t>(AllOnes(static_cast<pei::Width>(n)));
  log_.AddFolding("io_read")
      .Hex("port", port)
      .Text("width", WidthText(w))
      .Hex("value", v)
      .Text("device", "none");
  return v;
}

void Platform::Impl::IoWrite(uint16_t port, pei::Width w, uint32_t v) {
  if (Halted()) {
    ++after_reset_;
    return;
  }
  const uint32_t n = static_cast<uint32_t>(w) > 4 ? 4 : static_cast<uint32_t>(w);
  v &= static_cast<uint32_t>(AllOnes(static_cast<pei::Width>(n)));
  // Tested before the devices, so a device whose range covers this port does not receive the
  // write.
  if (port == kPort80) {
    port80_.push_back(Port80Write{v, w});
    log_.Add("port80").Hex("value", v).Text("width", WidthText(w));
    return;
  }
  for (const DeviceIo& d : device_io_) {
    if (d.range.Contains(port)) {
      log_.Add("io_write")
          .Hex("port", port)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", d.device->name());
      d.device->IoWrite(port, w, v);
      return;
    }
  }
  if ((port >= kCmosIndexPort && port <= kCmosDataPort) ||
      (port < kCmosIndexPort && port + n > kCmosIndexPort)) {
    // Ascending order matters: a 16-bit write of 0x5A10 to port 0x72 first selects index 0x10 and
    // then stores 0x5A there.
    for (uint32_t i = 0; i < n; ++i) {
      IoWriteByte(static_cast<uint16_t>(port + i), static_cast<uint8_t>(v >> (8 * i)));
    }
    return;
  }
  // Writes to the timer port end here too: they are logged under its name and leave pm_ticks_ as
  // it was.
  log_.Add("io_write")
      .Hex("port", port)
      .Text("width", WidthText(w))
      .Hex("value", v)
      .Text("device", port == kPmTimerPort ? "pm_timer" : "none");
}

// --- Plain copies for inspection and set-up --------------------------------------------

void Platform::Impl::PeekBytes(uint32_t a, uint8_t* out, uint32_t n) const {
  // Inspection leaves no trace: nothing is logged or counted, and no device is read. A range
  // wholly inside one RAM is copied at once; anything else is resolved byte by byte.
  if (pei_ram_.Contains(a, n)) {
    pei_ram_.Read(a, out, n);
    return;
  }
  for (const auto& r : extra_ram_) {
    if (r->Contains(a, n)) {
      r->Read(a, out, n);
      return;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    bool plain = true;
    const uint32_t at = a + i;
    // PlainByte would report the PCI window as not plain, so it is handled first. Peek on the
    // configuration space is used instead of ConfigRead, which is the path for the module's own
    // reads.
    if (InRange(at, kPciWindowBase, kPciWindowSize)) {
      auto it = pci_.find(WindowLocation(at).Key());
      out[i] = it == pci_.end()
                   ? 0xFF
                   : static_cast<uint8_t>(it->second->config().Peek(at & 0xFFF, pei::Width::k8));
      continue;
    }
    out[i] = PlainByte(at, &plain);
    if (!plain) out[i] = 0xFF;
  }
}

std::vector<uint8_t> Platform::Impl::PeekVector(uint32_t a, uint32_t n) const {
  std::vector<uint8_t> v(n);
  if (n != 0) PeekBytes(a, v.data(), n);
  return v;
}

uint32_t Platform::Impl::PeekWord(uint32_t a) const {
  uint8_t b[4];
  PeekBytes(a, b, 4);
  // The top byte is widened before shifting, because 0x80 or more shifted left by 24 does not fit
  // in a signed int.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void Platform::Impl::PokeBytes(uint32_t a, const uint8_t* in, uint32_t n) {
  if (pei_ram_.Contains(a, n)) {
    pei_ram_.Write(a, in, n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // Set-up must hit memory that PlainSetByte accepts, so a device, PCI or image address throws.
    // Bytes before the refused one have already been stored by then.
    if (!PlainSetByte(a + i, in[i])) {
      throw PlatformError("poke at " + HexText(a + i) + ": not plain memory");
    }
  }
}

void Platform::Impl::PokeWord(uint32_t a, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  PokeBytes(a, b, 4);
}

// --- Machine ------------------------------------------------------------------------

using M = Platform::Impl::SimMachine;

uint64_t M::DoMemRead(pei::PhysAddr a, pei::Width w) { return p_.MemRead(a.value, w); }
void M::DoMemWrite(pei::PhysAddr a, pei::Width w, uint64_t v) { p_.MemWrite(a.value, w, v); }

void M::DoReadBytes(pei::PhysAddr src, void* dst, uint32_t n) {
  if (p_.pei_ram_.Contains(src.value, n)) {
    // Bulk copies are counted as if done in 32-bit accesses, rounded up: 5 bytes count as 2 reads.
    p_.stats_.ram_reads += (n + 3) / 4;
    p_.pei_ram_.Read(src.value, static_cast<uint8_t*>(dst), n);
    return;
  }
  Machine::DoReadBytes(src, dst, n);
}

void M::DoWriteBytes(pei::PhysAddr dst, const void* src, uint32_t n) {
  // The halt test belongs here because this path bypasses MemWrite, which otherwise drops and
  // counts writes after a halt.
  if (!p_.Halted() && p_.pei_ram_.Contains(dst.value, n)) {
    p_.stats_.ram_writes += (n + 3) / 4;
    p_.pei_ram_.Write(dst.value, static_cast<const uint8_t*>(src), n);
    return;
  }
  Machine::DoWriteBytes(dst, src, n);
}

uint32_t M::DoIoRead(pei::IoPort p, pei::Width w) { return p_.IoRead(p.value, w); }
void M::DoIoWrite(pei::IoPort p, pei::Width w, uint32_t v) { p_.IoWrite(p.value, w, v); }

uint64_t M::DoReadMsr(pei::MsrIndex i) {
  auto it = p_.msrs_.find(i.value);
  // An MSR that was neither set up nor written reads as 0 rather than faulting.
  const uint64_t v = it == p_.msrs_.end() ? 0 : it->second;
  p_.log_.AddFolding("msr_read").Hex("index", i.value).Hex("value", v);
  return v;
}

void M::DoWriteMsr(pei::MsrIndex i, uint64_t v) {
  if (p_.Halted()) {
    ++p_.after_reset_;
    return;
  }
  p_.log_.Add("msr_write").Hex("index", i.value).Hex("value", v);
  p_.msrs_[i.value] = v;
  // First step of reading the microcode revision: write 0 here, execute CPUID leaf 1, then read
  // this MSR. Writing any other value disarms it, so CPUID then leaves the written value in place.
  if (i.value == kMsrBiosSignId) p_.bios_sign_armed_ = v == 0;
}

pei::CpuidRegs M::DoCpuid(uint32_t leaf, uint32_t subleaf) {
  pei::CpuidRegs r;
  // An entry for the exact leaf and subleaf wins over one for the leaf alone. With neither, r
  // stays as constructed.
  auto sub = p_.cpuid_subleaf_.find({leaf, subleaf});
  if (sub != p_.cpuid_subleaf_.end()) {
    r = sub->second;
  } else {
    auto it = p_.cpuid_leaf_.find(leaf);
    if (it != p_.cpuid_leaf_.end()) r = it->second;
  }
  // As the processor does: CPUID leaf 1 after a write of 0 to MSR 0x8B reports the
  // loaded microcode revision there.
  if (leaf == 1 && p_.bios_sign_armed_) {
    // The revision goes in the upper half: 0xF0 is read back as 0xF000000000. Disarming afterwards
    // means later CPUID calls leave the MSR alone until 0 is written again.
    p_.msrs_[kMsrBiosSignId] = uint64_t{p_.MicrocodeRevision()} << 32;
    p_.bios_sign_armed_ = false;
  }
  p_.log_.AddFolding("cpuid")
      .Hex("leaf", leaf)
      .Hex("subleaf", subleaf)
      .Hex("eax", r.eax)
      .Hex("ebx", r.ebx)
      .Hex("ecx", r.ecx)
      .Hex("edx", r.edx);
  return r;
}

namespace {
const char* CrName(pei::ControlRegister r) {
  switch (r) {
    case pei::ControlRegister::kCr0:
      return "cr0";
    case pei::ControlRegister::kCr3:
      return "cr3";
    default:
      return "cr4";
  }
}
}  // namespace

uint32_t M::DoReadCr(pei::ControlRegister r) {
  const uint32_t v = p_.owner_.ReadCr(r);
  p_.log_.AddFolding("cr_read").Text("register", CrName(r)).Hex("value", v);
  return v;
}

void M::DoWriteCr(pei::ControlRegister r, uint32_t v) {
  if (p_.Halted()) {
    ++p_.after_reset_;
    return;
  }
  p_.log_.Add("cr_write").Text("register", CrName(r)).Hex("value", v);
  switch (r) {
    case pei::ControlRegister::kCr0:
      p_.cr0_ = v;
      break;
    case pei::ControlRegister::kCr3:
      p_.cr3_ = v;
      break;
    default:
      p_.cr4_ = v;
      break;
  }
}

bool M::DoGetInterruptFlag() { return p_.interrupts_; }

void M::DoSetInterruptFlag(bool enabled) {
  if (p_.Halted()) {
    ++p_.after_reset_;
    return;
  }
  p_.log_.Add("interrupts").Bool("enabled", enabled);
  p_.interrupts_ = enabled;
}

void M::DoWbinvd() {
  ++p_.stats_.wbinvds;
  p_.log_.AddFolding("wbinvd");
}

// Counted but not logged, so a spin loop does not fill the log.
void M::DoPause() { ++p_.stats_.pauses; }

pei::PhysAddr M::DoIdtBase() { return pei::PhysAddr(p_.idt_base_); }

uint64_t M::DoCall(pei::PhysAddr fn, const uint32_t* args, uint32_t count) {
  // The false marks a call made by the module itself, which CallAddress runs directly instead of
  // through RunHandler.
  return p_.CallAddress(fn.value, args, count, false);
}

// --- Caching ------------------------------------------------------------------------

void M::DoRecordMtrrSettings(const void* record, uint32_t size) {
  if (p_.Halted()) {
    ++p_.after_reset_;
    return;
  }
  // A later record replaces the earlier one; one the platform cannot keep leaves none.
  const bool kept = record != nullptr && size != 0 && size <= kMtrrSettingsLimit;
  p_.log_.Add("mtrr_settings").Dec("size", size).Bool("kept", kept);
  p_.mtrr_settings_.clear();
  if (kept) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    // The bytes are copied, so the caller's record need not outlive this call.
    p_.mtrr_settings_.assign(bytes, bytes + size);
  }
}

std::vector<uint8_t> Platform::RecordedMtrrSettings() const { return impl_->mtrr_settings_; }

// --- Stack --------------------------------------------------------------------------

pei::PhysAddr M::DoPushStack(uint32_t bytes) {
  // Rounds up to a multiple of 4, so 5 becomes 8. The sum is done in 64 bits because 0xFFFFFFFD +
  // 3 would wrap to 0 in 32 bits and pass the room check below.
  const uint64_t n = (uint64_t{bytes} + 3) & ~uint64_t{3};
  // Compares with the room left before subtracting, so sp_ cannot drop below kStackBottom or wrap.
  if (n > p_.sp_ - kStackBottom) {
    p_.Fault("stack overflow", p_.sp_);
    return pei::kNullAddr;
  }
  const uint32_t before = p_.sp_;
  p_.sp_ -= static_cast<uint32_t>(n);
  // Each frame pairs its own address with the stack pointer before it, which is what DoPopStack
  // restores.
  p_.frames_.emplace_back(p_.sp_, before);
  return pei::PhysAddr(p_.sp_);
}

void M::DoPopStack(pei::PhysAddr frame) {
  if (frame.IsNull()) return;  // a frame that could not be pushed
  // Frames are expected back in reverse order of pushing, so the normal case looks only at the
  // newest.
  if (!p_.frames_.empty() && p_.frames_.back().first == frame.value) {
    p_.sp_ = p_.frames_.back().second;
    p_.frames_.pop_back();
    return;
  }
  p_.Fault("unbalanced stack pop", frame.value);
  // Release down to the frame when it is an older one.
  for (size_t i = p_.frames_.size(); i-- > 0;) {
    if (p_.frames_[i].first == frame.value) {
      p_.sp_ = p_.frames_[i].second;
      p_.frames_.resize(i);
      return;
    }
  }
}

// --- Module image -------------------------------------------------------------------

pei::PhysAddr M::DoImageData(const void* object, uint32_t size) {
  // Gives a host object an address in the simulated image. Its bytes are copied on first use, and
  // the same pointer and size return the same address from then on, without copying again.
  const auto* host = static_cast<const uint8_t*>(object);
  if (host == nullptr) return pei::kNullAddr;
  auto& objects = p_.image_objects_;
  auto exact = p_.image_exact_.find({host, size});
  if (exact != p_.image_exact_.end()) return pei::PhysAddr(exact->second);
  // An object inside one already laid out shares its bytes.
  auto it = objects.upper_bound(host);
  // The object starting at or before host is the candidate. If it has 64 bytes, a request for 8
  // bytes at its offset 16 fits (24 <= 64) and gets its address plus 16, so pointers into a
  // structure stay consistent with the structure.
  if (it != objects.begin()) {
    --it;
    const ImageObject& o = it->second;
    if (host >= o.host && static_cast<uint64_t>(host - o.host) + size <= o.size) {
      const uint32_t address = o.address + static_cast<uint32_t>(host - o.host);
      p_.image_exact_[{host, size}] = address;
      return pei::PhysAddr(address);
    }
  }
  // Objects start on 16-byte boundaries: after 20 bytes of data the next offset is 32.
  const uint32_t offset = (static_cast<uint32_t>(p_.image_data_.size()) + 15) & ~15u;
  // An empty object still takes one byte; otherwise the next object would be given the same
  // address.
  const uint32_t stored = size == 0 ? 1 : size;
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > kImageDataSize || stored > kImageDataSize - offset) {
    p_.Fault("module image full", kImageDataBase + offset);
    return pei::kNullAddr;
  }
  p_.image_data_.resize(offset, 0);
  p_.image_data_.insert(p_.image_data_.end(), host, host + size);
  if (size == 0) p_.image_data_.push_back(0);
  auto& known = objects[host];
  // An object already known at this pointer must be smaller, or the lookup above would have
  // returned it. The larger one replaces it for later containment lookups, while the address
  // handed out before stays in image_exact_.
  if (known.host == nullptr || known.size < size)
    known = ImageObject{host, size, kImageDataBase + offset};
  p_.image_exact_[{host, size}] = kImageDataBase + offset;
  return pei::PhysAddr(kImageDataBase + offset);
}

// Host function pointers cannot be stored in 32-bit simulated memory, so each function gets a
// made-up address: its list index times kCodeStride above the window base. CallAddress and
// RunHandler divide to get the index back, so entries must keep their positions. A repeated
// registration returns the first address and keeps the first name.
pei::PhysAddr M::DoImageFunction(pei::ModuleFunction fn, const char* name) {
  if (fn == nullptr) return pei::kNullAddr;
  const auto key = reinterpret_cast<uintptr_t>(fn);
  auto it = p_.image_functions_.find(key);
  if (it != p_.image_functions_.end()) return pei::PhysAddr(it->second);
  const uint32_t index = static_cast<uint32_t>(p_.image_function_list_.size());
  if (index >= kImageFunctionSize / kCodeStride) {
    p_.Fault("module image functions full", kImageFunctionBase);
    return pei::kNullAddr;
  }
  const uint32_t address = kImageFunctionBase + index * kCodeStride;
  p_.image_function_list_.emplace_back(fn, name != nullptr ? name : "");
  p_.image_functions_[key] = address;
  return pei::PhysAddr(address);
}

pei::PhysAddr M::DoImageTable(const pei::ImageWord* words, uint32_t count) {
  if (words == nullptr || count == 0) return pei::kNullAddr;
  auto it = p_.image_tables_.find(words);
  if (it != p_.image_tables_.end()) return pei::PhysAddr(it->second);
  std::vector<uint8_t> bytes(4 * static_cast<size_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const pei::ImageWord& w = words[i];
    uint32_t v = w.literal;
    // Pointers in the table become simulated addresses, laying out their targets on demand. A
    // target that cannot be placed leaves 0 in its word.
    if (w.kind == pei::ImageWord::Kind::kData) v = DoImageData(w.object, w.size).value;
    if (w.kind == pei::ImageWord::Kind::kFunction) v = DoImageFunction(w.function, w.name).value;
    for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  // The table is an image object of its own, keyed by the word array.
  const uint32_t offset = (static_cast<uint32_t>(p_.image_data_.size()) + 15) & ~15u;
  if (offset > kImageDataSize || bytes.size() > kImageDataSize - offset) {
    p_.Fault("module image full", kImageDataBase + offset);
    return pei::kNullAddr;
  }
  p_.image_data_.resize(offset, 0);
  p_.image_data_.insert(p_.image_data_.end(), bytes.begin(), bytes.end());
  p_.image_tables_[words] = kImageDataBase + offset;
  return pei::PhysAddr(kImageDataBase + offset);
}

// --- Calls --------------------------------------------------------------------------

uint32_t Platform::Impl::AddPlatformFunction(const char* name, PlatformFn fn) {
  const uint32_t index = static_cast<uint32_t>(platform_functions_.size());
  platform_functions_.emplace_back(name, std::move(fn));
  // The address encodes the list index, as for image functions, and CallAddress decodes it.
  return kPlatformCodeBase + index * kCodeStride;
}

uint64_t Platform::Impl::CallAddress(uint32_t fn, const uint32_t* args, uint32_t count,
                                     bool by_platform) {
  if (Halted()) {
    ++after_reset_;
    return pei::StatusWord(pei::EFI_DEVICE_ERROR);
  }
  if (InRange(fn, kPlatformCodeBase, kPlatformCodeSize)) {
    const uint32_t off = fn - kPlatformCodeBase;
    const uint32_t index = off / kCodeStride;
    // Only the first address of a slot is callable. An address inside a slot, or past the last
    // registered function, falls through to the fault at the end.
    if (off % kCodeStride == 0 && index < platform_functions_.size()) {
      return platform_functions_[index].second(args, count);
    }
  } else if (InRange(fn, kImageFunctionBase, kImageFunctionSize)) {
    const uint32_t off = fn - kImageFunctionBase;
    const uint32_t index = off / kCodeStride;
    if (off % kCodeStride == 0 && index < image_function_list_.size()) {
      // Calls by the platform go through RunHandler, which limits nesting and records the run. A
      // direct call by the module gets one entry, added after it returns, so whatever the callee
      // logged comes before it.
      if (by_platform) return RunHandler(fn, std::vector<uint32_t>(args, args + count));
      const uint64_t r = image_function_list_[index].first(machine_, args, count);
      // The list is indexed again after the call because the callee may have added functions and
      // moved it; appending leaves the index valid.
      log_.Add("module_call")
          .Text("handler", image_function_list_[index].second)
          .Hex("address", fn)
          .Hex("status", static_cast<uint32_t>(r));
      return r;
    }
  }
  Fault("call to an address without a function", fn);
  return pei::StatusWord(pei::EFI_UNSUPPORTED);
}

uint64_t Platform::Impl::RunHandler(uint32_t address, const std::vector<uint32_t>& args) {
  // For an address below the window this wraps, which does no harm because InRange is tested
  // first.
  const uint32_t off = address - kImageFunctionBase;
  if (!InRange(address, kImageFunctionBase, kImageFunctionSize) || off % kCodeStride != 0 ||
      off / kCodeStride >= image_function_list_.size()) {
    Fault("call to an address without a module function", address);
    return pei::StatusWord(pei::EFI_UNSUPPORTED);
  }
  if (Halted()) {
    ++after_reset_;
    return pei::StatusWord(pei::EFI_DEVICE_ERROR);
  }
  // Callbacks that install PPIs whose callbacks install PPIs … end here.
  constexpr uint32_t kMaxDepth = 64;
  // With 64 handlers already running, the next one is refused and its caller gets EFI_UNSUPPORTED.
  if (handler_depth_ >= kMaxDepth) {
    Fault("handlers nested too deeply", address);
    return pei::StatusWord(pei::EFI_UNSUPPORTED);
  }
  // Copies: the handler may add image functions, moving the list.
  const auto [fn, name] = image_function_list_[off / kCodeStride];
  size_t slot = 0;
  if (handlers_ != nullptr) {
    // An index is kept instead of a pointer because nested handlers append to the same vector and
    // may move it. Adding the record before the call lists runs in starting order, with status 0
    // until the handler returns.
    slot = handlers_->size();
    handlers_->push_back(HandlerRun{name, 0});
  }
  log_.Add("handler_start").Text("handler", name).Hex("address", address);
  ++handler_depth_;
  const uint64_t r = fn(machine_, args.data(), static_cast<uint32_t>(args.size()));
  --handler_depth_;
  if (handlers_ != nullptr) (*handlers_)[slot].status = static_cast<uint32_t>(r);
  log_.Add("handler_end").Text("handler", name).Hex("status", static_cast<uint32_t>(r));
  return r;
}

}  // namespace sim
