/*
 * Carries out the requests the module makes of its machine and notes the outcome in an event log.
 * A memory access first tries a cached page in DoMemRead or DoMemWrite, then the slow variants,
 * then the per-region switch in MemRead or MemWrite; port accesses are sorted by port number.
 * Module functions run directly when the module calls them and through RunHandler when the
 * platform does, and either way they may call back into this same machine. What a run changes here
 * sits in one State value that can be copied out and put back. Once a reset is recorded, writes
 * and calls are counted as dropped instead of being carried out.
 */
#include "sim/sim_machine.h"

#include <cstring>

#include "sim/format.h"
#include "sim/platform_error.h"

namespace sim {
namespace {

// IoRead and IoWrite treat these ports themselves, so AddDeviceIo refuses a device range that
// contains one of them.
constexpr uint16_t kPort80 = 0x80;
constexpr uint16_t kPmTimerPort = 0x1808;
constexpr uint16_t kCmosIndexPort = 0x72;
constexpr uint16_t kCmosDataPort = 0x73;
// The tick count in the state is 64 bits wide and the mask applies to the value read, so at 64
// ticks a read the visible timer returns to 0 on read 262144.
constexpr uint32_t kPmTimerMask = 0xFFFFFF;
// Sixty-four handlers may be active inside one another; RunHandler answers the next with a fault
// instead of running out of host stack.
constexpr uint32_t kMaxHandlerDepth = 64;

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

// Little-endian loads and stores of an access inside one page.
uint64_t Load(const uint8_t* p, uint32_t n) {
  switch (n) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      // Copied with memcpy because the offset within the page need not be aligned for the host
      // type.
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// The value may carry bits above the access width, since DoMemWrite passes it unmasked; the casts
// cut them off.
void Store(uint8_t* p, uint32_t n, uint64_t v) {
  switch (n) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      return;
    case 2: {
      const auto x = static_cast<uint16_t>(v);
      std::memcpy(p, &x, 2);
      return;
    }
    case 4: {
      const auto x = static_cast<uint32_t>(v);
      std::memcpy(p, &x, 4);
      return;
    }
    default:
      std::memcpy(p, &v, 8);
      return;
  }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "plain memory is copied as host words");

// Splits a configuration address into bit 28 for the segment, 27:20 bus, 19:15 device and 14:12
// function. Low bits 0x100FA000 give segment 1, bus 0, device 31, function 2; the remaining 12
// bits are the register offset, which the callers take themselves.
PciLocation WindowLocation(uint32_t a) {
  PciLocation loc;
  loc.segment = static_cast<uint16_t>((a >> 28) & 1);
  loc.bus = static_cast<uint8_t>(a >> 20);
  loc.device = static_cast<uint8_t>((a >> 15) & 0x1F);
  loc.function = static_cast<uint8_t>((a >> 12) & 7);
  return loc;
}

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

// The memory map and the log are held by reference and have to outlive the machine. The image is
// built on the map's own store, so the bytes placed in it are found by ordinary memory reads.
SimMachine::SimMachine(MemoryMap& memory, EventLog& log)
    : memory_(memory), log_(log), image_(memory.store()) {}

// Leaves an empty stack that grows down from top and forgets frames still open. It has to run
// before the module pushes anything: with both ends still 0, a push of even one byte is an
// overflow.
void SimMachine::SetStack(uint32_t bottom, uint32_t top) {
  stack_bottom_ = bottom;
  stack_top_ = top;
  state_.sp = top;
  state_.frames.clear();
}

// Keeps a running total and the total at the last call, both in the state, so a restored snapshot
// restores the difference too. After 5 drops it returns 5; after 2 more it returns 2.
uint64_t SimMachine::TakeDropped() {
  const uint64_t n = state_.after_reset - state_.after_reset_taken;
  state_.after_reset_taken = state_.after_reset;
  return n;
}

// Does not stop the run: the caller goes on and picks the result the module sees, such as a null
// address or an error status.
void SimMachine::Fault(const char* what, uint32_t address) {
  ++state_.stats.faults;
  log_.Add("fault").Text("what", what).Hex("address", address);
}

// Recognises a read identical to the last logged one and counts it there, without building a new
// entry. The log size must still be what Folded stored, so an entry added in between makes the
// next read a new one. The type is compared by pointer, which suits the string literals the
// callers pass.
bool SimMachine::FoldRepeat(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3) {
  if (state_.fold_type != type || state_.fold_log_size != log_.size() || log_.size() == 0) {
    return false;
  }
  const uint64_t* k = state_.fold_key;
  if (k[0] != k0 || k[1] != k1 || k[2] != k2 || k[3] != k3) return false;
  log_.CountRepeat();
  return true;
}

// Has to follow directly on adding the entry it describes, because the log size taken here is what
// marks that entry as the last one.
void SimMachine::Folded(const char* type, uint64_t k0, uint64_t k1, uint64_t k2, uint64_t k3) {
  state_.fold_type = type;
  state_.fold_key[0] = k0;
  state_.fold_key[1] = k1;
  state_.fold_key[2] = k2;
  state_.fold_key[3] = k3;
  state_.fold_log_size = log_.size();
}

// --- Memory ---------------------------------------------------------------------------

// Everything but an access inside one page of plain memory (DoMemRead serves those).
uint64_t SimMachine::MemRead(uint32_t a, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  // The first byte's address alone picks the region, so an access that starts in a device goes to
  // that device whole.
  const MemoryMap::Target d = memory_.Decode(a);
  switch (d.region) {
    case MemoryMap::Region::kPci:
      return PciRead(a, w);
    case MemoryMap::Region::kDevice: {
      // The device is read even if the log entry then folds: the read may have effects in the
      // device, and the value is part of the key. A poll therefore folds only while the answer
      // stays the same.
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
    case MemoryMap::Region::kMmioWord: {
      uint64_t v = 0;
      bool plain = true;
      for (uint32_t i = 0; i < n; ++i) {
        // Byte i lands at bit 8 * i, so the bytes 0x34, 0x12 read as 0x1234.
        v |= static_cast<uint64_t>(memory_.PlainByte(a + i, &plain)) << (8 * i);
      }
      log_.AddFolding("mmio_read")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", "mmio");
      return v;
    }
    case MemoryMap::Region::kPlatformCode:
    case MemoryMap::Region::kImageFunction:
    case MemoryMap::Region::kUnmapped:
      // Reading code or function addresses gives all ones without a log entry; an unmapped address
      // gives the same value but is counted and logged.
      if (d.region == MemoryMap::Region::kUnmapped) {
        ++state_.stats.unmapped_accesses;
        log_.AddFolding("unmapped_read").Hex("address", a).Text("width", WidthText(w));
      }
      return Mask(w);
    default: {  // plain memory, possibly running into a neighbour
      ++state_.stats.ram_reads;
      uint64_t v = 0;
      bool all_plain = true;
      // Each byte is looked up on its own, as the access may cross into a page of another kind.
      // However many bytes fail, the access adds one to the count and one log entry.
      for (uint32_t i = 0; i < n; ++i) {
        bool plain = true;
        v |= static_cast<uint64_t>(memory_.PlainByte(a + i, &plain)) << (8 * i);
        all_plain = all_plain && plain;
      }
      if (!all_plain) {
        ++state_.stats.unmapped_accesses;
        log_.AddFolding("unmapped_read").Hex("address", a).Text("width", WidthText(w));
      }
      return v;
    }
  }
}

void SimMachine::MemWrite(uint32_t a, pei::Width w, uint64_t v) {
  const uint32_t n = static_cast<uint32_t>(w);
  // Memory writes after a reset are counted here: DoMemWrite and MemWriteSlow test halted() only
  // to skip their shortcuts, and so pass the write down to this point.
  if (halted()) {
    Dropped();
    return;
  }
  v &= Mask(w);
  const MemoryMap::Target d = memory_.Decode(a);
  switch (d.region) {
    case MemoryMap::Region::kPci:
      PciWrite(a, w, v);
      return;
    case MemoryMap::Region::kDevice:
      // Logged before the device acts, so that entries its reaction may add come after their
      // cause.
      log_.Add("mmio_write")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", d.device->name());
      d.device->MmioWrite(a, w, v);
      return;
    case MemoryMap::Region::kMmioWord:
      log_.Add("mmio_write")
          .Hex("address", a)
          .Text("width", WidthText(w))
          .Hex("value", v)
          .Text("device", "mmio");
      for (uint32_t i = 0; i < n; ++i) {
        memory_.PlainSetByte(a + i, static_cast<uint8_t>(v >> (8 * i)));
      }
      return;
    case MemoryMap::Region::kPlatformCode:
    // Image data is read-only for the module: MemRead serves this region as plain memory, while a
    // write is a fault and changes nothing.
    case MemoryMap::Region::kImageData:
    case MemoryMap::Region::kImageFunction:
      Fault("write to read-only image", a);
      return;
    case MemoryMap::Region::kUnmapped:
      ++state_.stats.unmapped_accesses;
      log_.Add("unmapped_write").Hex("address", a).Text("width", WidthText(w)).Hex("value", v);
      return;
    default: {
      ++state_.stats.ram_writes;
      bool all_plain = true;
      for (uint32_t i = 0; i < n; ++i) {
        // The call stands before all_plain so that short-circuiting cannot skip it; the other way
        // round, the first byte that fails would keep the rest from being written.
        all_plain = memory_.PlainSetByte(a + i, static_cast<uint8_t>(v >> (8 * i))) && all_plain;
      }
      if (!all_plain) {
        ++state_.stats.unmapped_accesses;
        log_.Add("unmapped_write").Hex("address", a).Text("width", WidthText(w)).Hex("value", v);
      }
      return;
    }
  }
}

void SimMachine::DoReadBytes(pei::PhysAddr src, void* dst, uint32_t n) {
  // Plain memory throughout: copied page by page; anything else byte by byte, as the
  // module's byte reads would go.
  const uint32_t a = src.value;
  // The end is computed in 64 bits so that it cannot wrap. A range ending exactly at 4 GiB passes:
  // 0xFFFFF000 plus 0x1000 is 0x100000000. Excluding n == 0 keeps n - 1 below from wrapping.
  if (n != 0 && uint64_t{a} + n <= 0x100000000ull) {
    const uint32_t first = a >> SparseMemory::kPageBits;
    const uint32_t last = (a + (n - 1)) >> SparseMemory::kPageBits;
    bool plain = true;
    // All pages are checked before a byte is copied, so a mixed range goes to the fallback whole
    // and nothing is read twice.
    for (uint32_t p = first; p <= last && plain; ++p) plain = memory_.ReadablePage(p) != nullptr;
    if (plain) {
      // Counted as if read in 32-bit words, rounded up: 10 bytes count as 3 reads.
      state_.stats.ram_reads += (uint64_t{n} + 3) / 4;
      memory_.store().Read(a, dst, n);
      return;
    }
  }
  Machine::DoReadBytes(src, dst, n);
}

void SimMachine::DoWriteBytes(pei::PhysAddr dst, const void* src, uint32_t n) {
  const uint32_t a = dst.value;
  // After a reset the direct copy is skipped, as it would change memory without passing the check
  // that drops writes.
  if (!halted() && n != 0 && uint64_t{a} + n <= 0x100000000ull) {
    const uint32_t first = a >> SparseMemory::kPageBits;
    const uint32_t last = (a + (n - 1)) >> SparseMemory::kPageBits;
    bool plain = true;
    for (uint32_t p = first; p <= last && plain; ++p) plain = memory_.WritablePage(p) != nullptr;
    if (plain) {
      state_.stats.ram_writes += (uint64_t{n} + 3) / 4;
      memory_.store().Write(a, src, n);
      return;
    }
  }
  Machine::DoWriteBytes(dst, src, n);
}

// --- PCI configuration windows -----------------------------------------------------------

uint64_t SimMachine::PciRead(uint32_t a, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t offset = a & 0xFFF;
  // Four bytes at offset 0xFFE become single reads at 0xFFE and 0xFFF here and at offsets 0 and 1
  // of the next function, each logged on its own. The recursion goes one level deep, since one
  // byte at 0xFFF still ends at 0x1000.
  if (offset + n > 0x1000) {  // runs into the next function: byte by byte
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= PciRead(a + i, pei::Width::k8) << (8 * i);
    return v;
  }
  const PciLocation loc = WindowLocation(a);
  PciFunction* f = memory_.PciFunctionAt(a);
  // A location without a function is no fault: it reads as all ones, and the log shows it as not
  // present.
  const bool present = f != nullptr;
  const uint64_t v = present ? f->ConfigRead(offset, w) & Mask(w) : Mask(w);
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

void SimMachine::PciWrite(uint32_t a, pei::Width w, uint64_t v) {
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t offset = a & 0xFFF;
  if (offset + n > 0x1000) {
    // Split as in PciRead, lowest byte first, so one write can reach two functions.
    for (uint32_t i = 0; i < n; ++i) PciWrite(a + i, pei::Width::k8, (v >> (8 * i)) & 0xFF);
    return;
  }
  const PciLocation loc = WindowLocation(a);
  PciFunction* f = memory_.PciFunctionAt(a);
  const bool present = f != nullptr;
  log_.Add("pci_write")
      .Pci("function", loc)
      .Hex("offset", offset)
      .Text("width", WidthText(w))
      .Hex("value", v)
      .Bool("present", present);
  // A write to a location without a function ends with its log entry.
  if (present) f->ConfigWrite(offset, w, v);
}

// --- I/O ports ------------------------------------------------------------------------------

void SimMachine::AddDeviceIo(Device& device) {
  const std::vector<IoRange> ranges = device.IoRanges();
  // All ranges are checked before the first is stored, so a throw leaves the port table as it was.
  for (const IoRange& r : ranges) {
    for (const DeviceIo& d : device_io_) {
      // Ranges are half-open, so neighbours do not clash: 0x60 with size 4 ends where 0x64 begins.
      if (r.base < d.range.base + d.range.size && d.range.base < r.base + r.size) {
        throw PlatformError("device " + device.name() + ": ports overlap device " +
                            d.device->name());
      }
    }
    // The port 0x80 and timer checks come before the device lookup and would hide a device there,
    // while the CMOS check comes after it and would be hidden by one.
    for (uint16_t fixed : {kPort80, kCmosIndexPort, kCmosDataPort, kPmTimerPort}) {
      if (r.Contains(fixed)) {
        throw PlatformError("device " + device.name() + ": port " + HexText(fixed) +
                            " belongs to the platform");
      }
    }
  }
  for (const IoRange& r : ranges) {
    if (r.size != 0) device_io_.push_back({r, &device});
  }
}

uint32_t SimMachine::IoReadByte(uint16_t port) {
  if (port == kCmosIndexPort) return state_.cmos_index;
  if (port == kCmosDataPort) {
    const uint8_t v = state_.cmos[state_.cmos_index];
    log_.AddFolding("cmos_read").Hex("index", state_.cmos_index).Hex("value", v);
    return v;
  }
  // Reached for the bytes of a wider access that lie beside the CMOS ports: a 16-bit read at 0x73
  // has the CMOS byte in its low half and 0xFF in its high half.
  return 0xFF;
}

void SimMachine::IoWriteByte(uint16_t port, uint8_t v) {
  if (port == kCmosIndexPort) {
    // Selecting an index is not logged; the index shows up in the entry of the data access that
    // follows. An 8-bit index cannot leave the 256-byte array.
    state_.cmos_index = v;
  } else if (port == kCmosDataPort) {
    state_.cmos[state_.cmos_index] = v;
    log_.Add("cmos_write").Hex("index", state_.cmos_index).Hex("value", v);
  }
}

uint32_t SimMachine::IoRead(uint16_t port, pei::Width w) {
  // A port access moves at most 4 bytes, so a 64-bit width is treated as 32 bits.
  const uint32_t n = static_cast<uint32_t>(w) > 4 ? 4 : static_cast<uint32_t>(w);
  if (port == kPmTimerPort) {
    ++state_.stats.pm_timer_reads;
    // Time on this timer passes only by reading it, which is what lets the module's delay loops
    // end: a wait for 640 ticks after a first read is over ten reads later.
    state_.pm_ticks += kPmTimerTicksPerRead;
    const uint32_t v = static_cast<uint32_t>(state_.pm_ticks & kPmTimerMask) &
                       static_cast<uint32_t>(AllOnes(static_cast<pei::Width>(n)));
    // Timer reads differ each time; consecutive ones fold into one entry.
    if (log_.LastIs("pm_timer_read")) {
      log_.CountRepeat();
      // The first value stays and the last is overwritten: three reads from a count of 0 leave
      // first at 0x40 and last at 0xC0.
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
  // True for an access that starts on a CMOS port or starts below and reaches one. Four bytes at
  // 0x70 end at 0x74 and qualify; two bytes at 0x70 end at 0x72, just short of the index port.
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

void SimMachine::IoWrite(uint16_t port, pei::Width w, uint32_t v) {
  if (halted()) {
    Dropped();
    return;
  }
  const uint32_t n = static_cast<uint32_t>(w) > 4 ? 4 : static_cast<uint32_t>(w);
  v &= static_cast<uint32_t>(AllOnes(static_cast<pei::Width>(n)));
  // Only the starting port counts, and a wide write is kept as one value with its width instead of
  // being spread over the following ports.
  if (port == kPort80) {
    state_.port80.push_back(Port80Write{v, w});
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
    // Lowest port first, so the index is set before the data byte is stored: a 16-bit write of
    // 0x5A10 at 0x72 selects index 0x10 and puts 0x5A there.
    for (uint32_t i = 0; i < n; ++i) {
      IoWriteByte(static_cast<uint16_t>(port + i), static_cast<uint8_t>(v >> (8 * i)));
    }
    return;
  }
  // A write to the timer port is logged under its own name but leaves the tick count alone.
  log_.Add("io_write")
      .Hex("port", port)
      .Text("width", WidthText(w))
      .Hex("value", v)
      .Text("device", port == kPmTimerPort ? "pm_timer" : "none");
}

// --- The seam -------------------------------------------------------------------------------

// The hit of a cached page of plain memory costs no call; everything else goes on.
uint64_t SimMachine::DoMemRead(pei::PhysAddr a, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t off = a.value & SparseMemory::kPageMask;
  const uint8_t* page = memory_.CachedReadablePage(a.value >> SparseMemory::kPageBits);
  // Equality is the last position that fits: 4 bytes may start 4 bytes before the page's end.
  // Anything later crosses into the next page, which need not lie next to this one in host memory.
  if (page != nullptr && off <= SparseMemory::kPageSize - n) {
    ++state_.stats.ram_reads;
    return Load(page + off, n);
  }
  return MemReadSlow(a.value, w);
}

void SimMachine::DoMemWrite(pei::PhysAddr a, pei::Width w, uint64_t v) {
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t off = a.value & SparseMemory::kPageMask;
  uint8_t* page = memory_.CachedWritablePage(a.value >> SparseMemory::kPageBits);
  if (page != nullptr && off <= SparseMemory::kPageSize - n && !halted()) {
    ++state_.stats.ram_writes;
    Store(page + off, n, v);
    return;
  }
  MemWriteSlow(a.value, w, v);
}

uint64_t SimMachine::MemReadSlow(uint32_t a, pei::Width w) {
  // Unsigned subtraction makes one comparison test both ends: an address below the base wraps to a
  // large number and fails.
  if (a - kPciWindowBase < kPciWindowSize) return PciRead(a, w);  // the commonest device
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t off = a & SparseMemory::kPageMask;
  if (off <= SparseMemory::kPageSize - n) {
    if (const uint8_t* page = memory_.ReadablePage(a >> SparseMemory::kPageBits)) {
      ++state_.stats.ram_reads;
      return Load(page + off, n);
    }
  }
  return MemRead(a, w);
}

void SimMachine::MemWriteSlow(uint32_t a, pei::Width w, uint64_t v) {
  // PciWrite has no halted check of its own, so it has to be made before the call; a halted write
  // falls through to MemWrite.
  if (a - kPciWindowBase < kPciWindowSize && !halted()) {
    PciWrite(a, w, v & Mask(w));
    return;
  }
  const uint32_t n = static_cast<uint32_t>(w);
  const uint32_t off = a & SparseMemory::kPageMask;
  if (off <= SparseMemory::kPageSize - n && !halted()) {
    if (uint8_t* page = memory_.WritablePage(a >> SparseMemory::kPageBits)) {
      ++state_.stats.ram_writes;
      Store(page + off, n, v);
      return;
    }
  }
  MemWrite(a, w, v);
}
uint32_t SimMachine::DoIoRead(pei::IoPort p, pei::Width w) { return IoRead(p.value, w); }
void SimMachine::DoIoWrite(pei::IoPort p, pei::Width w, uint32_t v) { IoWrite(p.value, w, v); }

uint64_t SimMachine::msr(uint32_t index) const {
  // A register that was never set reads as 0 and raises no fault.
  auto it = state_.msrs.find(index);
  return it == state_.msrs.end() ? 0 : it->second;
}

uint64_t SimMachine::DoReadMsr(pei::MsrIndex i) {
  const uint64_t v = msr(i.value);
  log_.AddFolding("msr_read").Hex("index", i.value).Hex("value", v);
  return v;
}

void SimMachine::DoWriteMsr(pei::MsrIndex i, uint64_t v) {
  if (halted()) {
    Dropped();
    return;
  }
  log_.Add("msr_write").Hex("index", i.value).Hex("value", v);
  state_.msrs[i.value] = v;
  // Any value other than 0 disarms the report again, so the value written stays readable after a
  // later CPUID leaf 1.
  if (i.value == kMsrBiosSignId) state_.bios_sign_armed = v == 0;
}

pei::CpuidRegs SimMachine::DoCpuid(uint32_t leaf, uint32_t subleaf) {
  pei::CpuidRegs r;
  // Values set for the exact subleaf win; otherwise those set for the leaf answer for every
  // subleaf.
  auto sub = cpuid_subleaf_.find({leaf, subleaf});
  if (sub != cpuid_subleaf_.end()) {
    r = sub->second;
  } else {
    auto it = cpuid_leaf_.find(leaf);
    if (it != cpuid_leaf_.end()) r = it->second;
  }
  // As the processor does: CPUID leaf 1 after a write of 0 to MSR 0x8B reports the
  // loaded microcode revision there.
  if (leaf == 1 && state_.bios_sign_armed) {
    // The revision goes into the upper half, so 0x2B reads back as 0x2B00000000. Disarming
    // afterwards makes the report happen once for each write of 0.
    state_.msrs[kMsrBiosSignId] = uint64_t{microcode_revision()} << 32;
    state_.bios_sign_armed = false;
  }
  log_.AddFolding("cpuid")
      .Hex("leaf", leaf)
      .Hex("subleaf", subleaf)
      .Hex("eax", r.eax)
      .Hex("ebx", r.ebx)
      .Hex("ecx", r.ecx)
      .Hex("edx", r.edx);
  return r;
}

uint32_t SimMachine::cr(pei::ControlRegister r) const {
  switch (r) {
    case pei::ControlRegister::kCr0:
      return state_.cr0;
    case pei::ControlRegister::kCr3:
      return state_.cr3;
    default:
      return state_.cr4;
  }
}

uint32_t SimMachine::DoReadCr(pei::ControlRegister r) {
  const uint32_t v = cr(r);
  log_.AddFolding("cr_read").Text("register", CrName(r)).Hex("value", v);
  return v;
}

void SimMachine::DoWriteCr(pei::ControlRegister r, uint32_t v) {
  if (halted()) {
    Dropped();
    return;
  }
  log_.Add("cr_write").Text("register", CrName(r)).Hex("value", v);
  // The values are kept for reading back only; the memory paths here use addresses as physical
  // ones whatever cr0 and cr3 hold.
  switch (r) {
    case pei::ControlRegister::kCr0:
      state_.cr0 = v;
      break;
    case pei::ControlRegister::kCr3:
      state_.cr3 = v;
      break;
    default:
      state_.cr4 = v;
      break;
  }
}

bool SimMachine::DoGetInterruptFlag() { return state_.interrupts; }

void SimMachine::DoSetInterruptFlag(bool enabled) {
  if (halted()) {
    Dropped();
    return;
  }
  log_.Add("interrupts").Bool("enabled", enabled);
  state_.interrupts = enabled;
}

void SimMachine::DoWbinvd() {
  ++state_.stats.wbinvds;
  log_.AddFolding("wbinvd");
}

// Counted but not logged, so a spin loop does not fill the log. It does not advance the PM timer
// either.
void SimMachine::DoPause() { ++state_.stats.pauses; }

pei::PhysAddr SimMachine::DoIdtBase() { return pei::PhysAddr(state_.idt_base); }

uint64_t SimMachine::DoCall(pei::PhysAddr fn, const uint32_t* args, uint32_t count) {
  // A call made by the module itself is not a handler of the event, so it is logged as module_call
  // and gets no entry in the handler list.
  return CallAddress(fn.value, args, count, false);
}

void SimMachine::DoRecordMtrrSettings(const void* record, uint32_t size) {
  if (halted()) {
    Dropped();
    return;
  }
  // A later record replaces the earlier one; one the platform cannot keep leaves none.
  const bool kept = record != nullptr && size != 0 && size <= kMtrrSettingsLimit;
  log_.Add("mtrr_settings").Dec("size", size).Bool("kept", kept);
  state_.mtrr_settings.clear();
  if (kept) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    // The bytes are copied, so the caller's record need not outlive the call.
    state_.mtrr_settings.assign(bytes, bytes + size);
  }
}

// --- Stack ------------------------------------------------------------------------------------

pei::PhysAddr SimMachine::DoPushStack(uint32_t bytes) {
  // Rounded up to a multiple of 4, so 5 bytes take 8. The sum is 64-bit because a size close to 4
  // GiB would otherwise wrap to a tiny one and pass the check below.
  const uint64_t n = (uint64_t{bytes} + 3) & ~uint64_t{3};
  // Compared with the room left instead of lowering sp first, which could wrap below 0. A push
  // that fills the stack exactly is allowed.
  if (n > state_.sp - stack_bottom_) {
    Fault("stack overflow", state_.sp);
    return pei::kNullAddr;
  }
  const uint32_t before = state_.sp;
  state_.sp -= static_cast<uint32_t>(n);
  // Keeps the earlier sp so that the pop needs no size: pushing 5 bytes at 0x8000 records 0x7FF8
  // with 0x8000.
  state_.frames.emplace_back(state_.sp, before);
  return pei::PhysAddr(state_.sp);
}

void SimMachine::DoPopStack(pei::PhysAddr frame) {
  if (frame.IsNull()) return;  // a frame that could not be pushed
  auto& frames = state_.frames;
  // Frames are released last in, first out; this is the regular case.
  if (!frames.empty() && frames.back().first == frame.value) {
    state_.sp = frames.back().second;
    frames.pop_back();
    return;
  }
  Fault("unbalanced stack pop", frame.value);
  // Release down to the frame when it is an older one.
  for (size_t i = frames.size(); i-- > 0;) {
    // Frames pushed after the one found go with it. With A, B and C open, popping A restores the
    // sp from before A and leaves none; an address that matches no frame changes nothing beyond
    // the fault.
    if (frames[i].first == frame.value) {
      state_.sp = frames[i].second;
      frames.resize(i);
      return;
    }
  }
}

// --- Module image ---------------------------------------------------------------------------

pei::PhysAddr SimMachine::DoImageData(const void* object, uint32_t size) {
  if (object == nullptr) return pei::kNullAddr;
  const uint32_t address = image_.Data(object, size);
  // The image returns 0 when it has no room, and the module then gets a null address after the
  // fault is logged. A null object above gives null without a fault.
  if (address == 0) Fault("module image full", kImageDataBase + image_.data_end());
  return pei::PhysAddr(address);
}

pei::PhysAddr SimMachine::DoImageFunction(pei::ModuleFunction fn, const char* name) {
  if (fn == nullptr) return pei::kNullAddr;
  const uint32_t address = image_.Function(fn, name);
  if (address == 0) Fault("module image functions full", kImageFunctionBase);
  return pei::PhysAddr(address);
}

pei::PhysAddr SimMachine::DoImageTable(const pei::ImageWord* words, uint32_t count) {
  // An empty table is not an error: it yields a null address and takes no room in the image.
  if (words == nullptr || count == 0) return pei::kNullAddr;
  const uint32_t address = image_.Table(words, count);
  if (address == 0) Fault("module image full", kImageDataBase + image_.data_end());
  return pei::PhysAddr(address);
}

// --- Calls ------------------------------------------------------------------------------------

uint64_t SimMachine::CallAddress(uint32_t fn, const uint32_t* args, uint32_t count,
                                 bool by_platform) {
  if (halted()) {
    Dropped();
    return pei::StatusWord(pei::EFI_DEVICE_ERROR);
  }
  if (fn - kPlatformCodeBase < kPlatformCodeSize) {
    const uint32_t off = fn - kPlatformCodeBase;
    const uint32_t index = off / kCodeStride;
    // The address has to be the exact start of a slot with an index the platform knows. One byte
    // past a start, or an index beyond the count, falls through to the fault below and is not
    // tried as an image function.
    if (off % kCodeStride == 0 && code_ != nullptr && index < code_->platform_function_count()) {
      return code_->CallPlatformFunction(index, args, count);
    }
  } else if (const ModuleImage::FunctionEntry* f = image_.FunctionAt(fn)) {
    if (by_platform) return RunHandler(fn, args, count);
    // The call runs before its entry is written, so whatever it logs comes ahead of its own
    // module_call line. The caller gets the full 64-bit result, the log its low 32 bits.
    const uint64_t r = f->fn(*this, args, count);
    // The entry is looked up again: the call may have added functions.
    log_.Add("module_call")
        .Text("handler", image_.FunctionAt(fn)->name)
        .Hex("address", fn)
        .Hex("status", static_cast<uint32_t>(r));
    return r;
  }
  Fault("call to an address without a function", fn);
  return pei::StatusWord(pei::EFI_UNSUPPORTED);
}

uint64_t SimMachine::RunHandler(uint32_t address, const uint32_t* args, uint32_t count) {
  // Looked up here as well because RunHandler can be called directly, without the check in
  // CallAddress.
  const ModuleImage::FunctionEntry* f = image_.FunctionAt(address);
  if (f == nullptr) {
    Fault("call to an address without a module function", address);
    return pei::StatusWord(pei::EFI_UNSUPPORTED);
  }
  if (halted()) {
    Dropped();
    return pei::StatusWord(pei::EFI_DEVICE_ERROR);
  }
  // Callbacks that install PPIs whose callbacks install PPIs … end here.
  if (state_.handler_depth >= kMaxHandlerDepth) {
    Fault("handlers nested too deeply", address);
    return pei::StatusWord(pei::EFI_UNSUPPORTED);
  }
  // Copies: the handler may add image functions, moving the list.
  const pei::ModuleFunction fn = f->fn;
  const std::string name = f->name;
  // The position is kept instead of a pointer, since nested handlers append to the same list and
  // may move it. Outer handlers therefore come before the ones they trigger, and a status stays 0
  // until its handler returns.
  size_t slot = 0;
  if (handlers_ != nullptr) {
    slot = handlers_->size();
    handlers_->push_back(HandlerRun{name, 0});
  }
  log_.Add("handler_start").Text("handler", name).Hex("address", address);
  ++state_.handler_depth;
  const uint64_t r = fn(*this, args, count);
  --state_.handler_depth;
  if (handlers_ != nullptr) (*handlers_)[slot].status = static_cast<uint32_t>(r);
  log_.Add("handler_end").Text("handler", name).Hex("status", static_cast<uint32_t>(r));
  return r;
}

}  // namespace sim
