/*
 * Reaches the PEI core and the PCD PPIs by calling function addresses held in the machine's
 * memory, and builds HOB, allocation and memory helpers on top. A service call starts from the
 * word below the IDT base, follows it to the service table, picks a slot and runs the function
 * there with CallWith. Results passed by address land in a StackFrame and must be read while that
 * frame is still in scope. A PCD access first locates its PPI through PeiLocatePpi, then calls one
 * of the PPI's slots. Nothing is kept between calls; the delay alone uses no service and polls an
 * I/O port.
 */
#include "module/platform/pei_access.h"

namespace pei {
namespace {

// Two reads are needed because `services` points to a pointer to the table, not to the table
// itself. Slots are 4 bytes wide and count from the table's start, header included: kLocatePpi (8)
// is read at table + 32.
PhysAddr ServiceFunction(Machine& m, PhysAddr services, PeiServiceSlot slot) {
  const PhysAddr table(m.Read32(services));
  return PhysAddr(m.Read32(table + 4 * static_cast<uint32_t>(slot)));
}

// The status in EAX of a platform call's EDX:EAX.
EfiStatus Status(uint64_t result) { return StatusFromWord(static_cast<uint32_t>(result)); }

// The function in slot `slot` of a PPI whose interface is a table of functions.
PhysAddr PpiMember(Machine& m, PhysAddr ppi, uint32_t slot) {
  return PhysAddr(m.Read32(ppi + 4 * slot));
}

// Null stands for a PPI that could not be located; the getters and setters test for it before
// calling.
PhysAddr PcdFunction(Machine& m, PcdSlot slot) {
  PhysAddr ppi;
  if (PeiLocatePpi(m, kPcdPpiGuid, &ppi) != EFI_SUCCESS) return kNullAddr;
  return PpiMember(m, ppi, static_cast<uint32_t>(slot));
}

PhysAddr PcdExFunction(Machine& m, PcdExSlot slot) {
  PhysAddr ppi;
  if (PeiLocatePpi(m, kEfiPeiPcdPpiGuid, &ppi) != EFI_SUCCESS) return kNullAddr;
  return PpiMember(m, ppi, static_cast<uint32_t>(slot));
}

}  // namespace

// --- PEI services ------------------------------------------------------------

PhysAddr PeiServicesPointer(Machine& m) { return PhysAddr(m.Read32(m.IdtBase() - 4)); }

// The services pointer serves twice: to find the function and as that function's own first
// argument.
EfiStatus PeiInstallPpi(Machine& m, PhysAddr list) {
  const PhysAddr services = PeiServicesPointer(m);
  return Status(
      m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kInstallPpi), services, list));
}

EfiStatus PeiLocatePpi(Machine& m, const Guid& guid, PhysAddr* ppi) {
  const PhysAddr services = PeiServicesPointer(m);
  // The GUID travels in the frame, so any Guid object may be passed.
  StackFrame frame(m, 16 + 4);
  const PhysAddr guid_addr = frame.addr();
  // The 20-byte frame holds the GUID in bytes 0 to 15 and the word that receives the interface in
  // bytes 16 to 19.
  const PhysAddr out = frame + 16;
  WriteGuid(m, guid_addr, guid);
  m.Write32(out, 0);
  // The two zeros ask for instance 0 and decline the optional PPI descriptor.
  const EfiStatus status = Status(m.CallWith(
      ServiceFunction(m, services, PeiServiceSlot::kLocatePpi), services, guid_addr, 0u, 0u, out));
  // Stricter than the EfiError tests elsewhere: a warning status does not store an interface
  // either.
  if (status == EFI_SUCCESS) *ppi = PhysAddr(m.Read32(out));
  return status;
}

EfiStatus PeiNotifyPpi(Machine& m, PhysAddr list) {
  const PhysAddr services = PeiServicesPointer(m);
  return Status(
      m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kNotifyPpi), services, list));
}

uint32_t PeiGetBootMode(Machine& m) {
  const PhysAddr services = PeiServicesPointer(m);
  StackFrame out(m, 4);
  // The service's status is not examined, so this zero is what the caller gets if the service
  // writes nothing.
  m.Write32(out.addr(), 0);
  m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kGetBootMode), services, out.addr());
  return m.Read32(out.addr());
}

PhysAddr PeiGetHobList(Machine& m) {
  const PhysAddr services = PeiServicesPointer(m);
  StackFrame out(m, 4);
  m.Write32(out.addr(), 0);
  const EfiStatus status = Status(
      m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kGetHobList), services, out.addr()));
  // A null list head is harmless to FindNextGuidHob, whose loop then ends before its first read.
  return EfiError(status) ? kNullAddr : PhysAddr(m.Read32(out.addr()));
}

PhysAddr PeiCreateHob(Machine& m, uint16_t type, uint16_t length) {
  const PhysAddr services = PeiServicesPointer(m);
  StackFrame out(m, 4);
  m.Write32(out.addr(), 0);
  const EfiStatus status =
      Status(m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kCreateHob), services,
                        uint32_t{type}, uint32_t{length}, out.addr()));
  return EfiError(status) ? kNullAddr : PhysAddr(m.Read32(out.addr()));
}

void PeiResetSystem2(Machine& m, uint32_t reset_type, EfiStatus status, uint32_t data_size,
                     PhysAddr data) {
  const PhysAddr services = PeiServicesPointer(m);
  // ResetSystem2 takes no services argument, unlike the other services called here; the pointer
  // only serves to find the function.
  m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kResetSystem2), reset_type,
             StatusWord(status), data_size, data);
}

void PeiFreePages(Machine& m, uint64_t address, uint32_t pages) {
  const PhysAddr services = PeiServicesPointer(m);
  // The address is a 64-bit argument and fills two words of the call, low word first, even when
  // its high half is 0.
  m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kFreePages), services, Word64(address),
             pages);
}

// --- PCDs ----------------------------------------------------------------------
// A PCD PPI that cannot be located reads as 0 and refuses sets with EFI_NOT_FOUND.

uint8_t PcdGet8(Machine& m, uint32_t token) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kGet8);
  // Only the low byte belongs to the result; the rest of the returned register may hold anything,
  // so 0xFFFFFF5A reads as 0x5A.
  return fn.IsNull() ? 0 : static_cast<uint8_t>(m.CallWith(fn, token));
}
uint16_t PcdGet16(Machine& m, uint32_t token) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kGet16);
  return fn.IsNull() ? 0 : static_cast<uint16_t>(m.CallWith(fn, token));
}
uint32_t PcdGet32(Machine& m, uint32_t token) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kGet32);
  return fn.IsNull() ? 0 : static_cast<uint32_t>(m.CallWith(fn, token));
}
uint64_t PcdGet64(Machine& m, uint32_t token) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kGet64);
  return fn.IsNull() ? 0 : m.CallWith(fn, token);
}
bool PcdGetBool(Machine& m, uint32_t token) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kGetBool);
  // Narrowing must come before the test against 0: a return of 0xFFFFFF00 is false.
  return fn.IsNull() ? false : static_cast<uint8_t>(m.CallWith(fn, token)) != 0;
}
EfiStatus PcdSet8(Machine& m, uint32_t token, uint8_t value) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kSet8);
  return fn.IsNull() ? EFI_NOT_FOUND : Status(m.CallWith(fn, token, uint32_t{value}));
}
EfiStatus PcdSet32(Machine& m, uint32_t token, uint32_t value) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kSet32);
  return fn.IsNull() ? EFI_NOT_FOUND : Status(m.CallWith(fn, token, value));
}
EfiStatus PcdSet64(Machine& m, uint32_t token, uint64_t value) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kSet64);
  return fn.IsNull() ? EFI_NOT_FOUND : Status(m.CallWith(fn, token, Word64(value)));
}
EfiStatus PcdSetBool(Machine& m, uint32_t token, bool value) {
  const PhysAddr fn = PcdFunction(m, PcdSlot::kSetBool);
  return fn.IsNull() ? EFI_NOT_FOUND : Status(m.CallWith(fn, token, uint32_t{value ? 1u : 0u}));
}

uint8_t PcdExGet8(Machine& m, const Guid& space, uint32_t token) {
  const PhysAddr fn = PcdExFunction(m, PcdExSlot::kGet8);
  if (fn.IsNull()) return 0;
  // The function takes the token space by address, so the GUID is copied into machine memory, and
  // the frame has to outlive the call.
  StackFrame guid(m, 16);
  WriteGuid(m, guid.addr(), space);
  return static_cast<uint8_t>(m.CallWith(fn, guid.addr(), token));
}
EfiStatus PcdExSet8(Machine& m, const Guid& space, uint32_t token, uint8_t value) {
  const PhysAddr fn = PcdExFunction(m, PcdExSlot::kSet8);
  if (fn.IsNull()) return EFI_NOT_FOUND;
  StackFrame guid(m, 16);
  WriteGuid(m, guid.addr(), space);
  return Status(m.CallWith(fn, guid.addr(), token, uint32_t{value}));
}
EfiStatus PcdExSet64(Machine& m, const Guid& space, uint32_t token, uint64_t value) {
  const PhysAddr fn = PcdExFunction(m, PcdExSlot::kSet64);
  if (fn.IsNull()) return EFI_NOT_FOUND;
  StackFrame guid(m, 16);
  WriteGuid(m, guid.addr(), space);
  return Status(m.CallWith(fn, guid.addr(), token, Word64(value)));
}

// --- HOBs ----------------------------------------------------------------------

PhysAddr NextHob(Machine& m, PhysAddr hob) {
  const uint16_t length = m.Read16(hob + kHobLengthOffset);
  // A length of 0 would return the same HOB again and keep a walk going forever.
  if (length < kHobMinimumLength) return kNullAddr;
  const PhysAddr next = hob + length;
  // A list that wraps around the address space cannot be walked.
  return next < hob ? kNullAddr : next;
}

// `start` itself is tested, so a search that continues after a match must pass NextHob of that
// match, or it finds the same HOB again.
PhysAddr FindNextGuidHob(Machine& m, const Guid& guid, PhysAddr start) {
  for (PhysAddr hob = start; !hob.IsNull(); hob = NextHob(m, hob)) {
    const uint16_t type = m.Read16(hob + kHobTypeOffset);
    if (type == kHobTypeEndOfList) return kNullAddr;
    // A GUID HOB too short to hold its name cannot match.
    if (type == kHobTypeGuidExtension && m.Read16(hob + kHobLengthOffset) >= kGuidHobHeaderSize &&
        CompareGuid(m, hob + kHobNameOffset, guid)) {
      return hob;
    }
  }
  return kNullAddr;
}

PhysAddr FindFirstGuidHob(Machine& m, const Guid& guid) {
  return FindNextGuidHob(m, guid, PeiGetHobList(m));
}

uint32_t GuidHobDataLength(Machine& m, PhysAddr hob) {
  const uint16_t length = m.Read16(hob + kHobLengthOffset);
  // A HOB length of 28 gives 4 data bytes.
  return length < kGuidHobHeaderSize ? 0 : length - kGuidHobHeaderSize;
}

PhysAddr BuildGuidHob(Machine& m, const Guid& guid, uint32_t data_length) {
  // Keeps the sum below within 16 bits. The largest accepted length is 65511; 65512 + 24 would be
  // 65536, which the cast turns into 0.
  if (data_length > 0xFFFFu - kGuidHobHeaderSize) return kNullAddr;
  const PhysAddr hob = PeiCreateHob(m, kHobTypeGuidExtension,
                                    static_cast<uint16_t>(data_length + kGuidHobHeaderSize));
  if (hob.IsNull()) return kNullAddr;
  WriteGuid(m, hob + kHobNameOffset, guid);
  return GuidHobData(hob);
}

// --- Allocation ----------------------------------------------------------------
namespace {

PhysAddr AllocatePagesOfType(Machine& m, uint32_t type, uint32_t count) {
  const PhysAddr services = PeiServicesPointer(m);
  // The service writes a 64-bit address, so the result needs 8 bytes although only 4 are read
  // back.
  StackFrame out(m, 8);
  m.Write64(out.addr(), 0);
  const EfiStatus status =
      Status(m.CallWith(ServiceFunction(m, services, PeiServiceSlot::kAllocatePages), services,
                        type, count, out.addr()));
  // The module lives below 4 GiB: only the low half of the address is used.
  return EfiError(status) ? kNullAddr : PhysAddr(m.Read32(out.addr()));
}

}  // namespace

PhysAddr AllocatePages(Machine& m, uint32_t count) {
  if (count == 0) return kNullAddr;
  return AllocatePagesOfType(m, kEfiBootServicesData, count);
}

PhysAddr AllocateAlignedReservedPages(Machine& m, uint32_t count, uint32_t alignment) {
  if (count == 0) return kNullAddr;
  // Also catches alignment 0, which would otherwise be a divisor below.
  if (alignment <= kPageSize) return AllocatePagesOfType(m, kEfiReservedMemoryType, count);
  // Rounds up without adding to `alignment`, which could wrap: 0xFFFFFFFF gives 0xFFFFF + 1 =
  // 0x100000 pages.
  const uint32_t extra = alignment / kPageSize + (alignment % kPageSize != 0 ? 1 : 0);
  if (count > 0xFFFFFFFFu - extra) return kNullAddr;
  const PhysAddr memory = AllocatePagesOfType(m, kEfiReservedMemoryType, count + extra);
  if (memory.IsNull()) return kNullAddr;
  // Any alignment is rounded to by division, powers of two and other page multiples
  // alike. The extra pages hold at least `alignment` bytes, so the aligned block always
  // ends inside the allocation; the whole pages before it and after it go back.
  const uint64_t start = memory.value;
  // 64-bit arithmetic, because an allocation that reaches the top of the 32-bit space ends at
  // 2^32.
  const uint64_t end = start + (uint64_t{count} + extra) * kPageSize;
  // Example: 2 pages aligned to 0x4000 request 6 pages. If they start at 0x3000, `end` is 0x9000,
  // `aligned` 0x4000 and `kept_end` 0x6000, so 1 head page and 3 tail pages are freed.
  const uint64_t aligned = (start + alignment - 1) / alignment * alignment;
  const uint64_t kept_end =
      (aligned + uint64_t{count} * kPageSize + kPageSize - 1) / kPageSize * kPageSize;
  // Rounds down, so a page that the block starts in the middle of is kept.
  const uint32_t head = static_cast<uint32_t>((aligned - start) / kPageSize);
  const uint32_t tail = static_cast<uint32_t>((end - kept_end) / kPageSize);
  if (head != 0) PeiFreePages(m, start, head);
  if (tail != 0) PeiFreePages(m, kept_end, tail);
  return PhysAddr(static_cast<uint32_t>(aligned));
}

EfiStatus PeiAllocatePool(Machine& m, uint32_t size, PhysAddr* pool) {
  const PhysAddr services = PeiServicesPointer(m);
  StackFrame out(m, 4);
  m.Write32(out.addr(), 0);
  const EfiStatus status = Status(m.CallWith(
      ServiceFunction(m, services, PeiServiceSlot::kAllocatePool), services, size, out.addr()));
  // A warning status still stores the address. AllocatePool relies on the same EfiError test to
  // read its local only after it was stored.
  if (!EfiError(status)) *pool = PhysAddr(m.Read32(out.addr()));
  return status;
}

PhysAddr AllocatePool(Machine& m, uint32_t size) {
  PhysAddr pool;
  return EfiError(PeiAllocatePool(m, size, &pool)) ? kNullAddr : pool;
}

PhysAddr AllocateZeroPool(Machine& m, uint32_t size) {
  const PhysAddr pool = AllocatePool(m, size);
  // Without this test a failed allocation would clear memory from address 0.
  if (!pool.IsNull()) ZeroMem(m, pool, size);
  return pool;
}

// --- Memory --------------------------------------------------------------------
namespace {
constexpr uint32_t kChunk = 256;
}

void CopyMem(Machine& m, PhysAddr dst, PhysAddr src, uint32_t length) {
  if (length == 0 || dst == src) return;
  uint8_t chunk[kChunk];
  // Front to back works when dst is below src, since each chunk is read before a later write can
  // reach it, and when dst starts at or past the end of the source.
  if (dst < src || dst.value >= src.value + length) {
    for (uint32_t done = 0; done < length;) {
      const uint32_t n = length - done < kChunk ? length - done : kChunk;
      m.ReadBytes(src + done, chunk, n);
      m.WriteBytes(dst + done, chunk, n);
      done += n;
    }
  } else {  // overlapping with dst above src: copy from the end
    // With dst = src + 10 and 600 bytes, a forward first chunk would overwrite source bytes 256 to
    // 265 before they are read. From the end, the chunks are bytes 344 to 599, 88 to 343 and 0 to
    // 87.
    for (uint32_t left = length; left > 0;) {
      const uint32_t n = left < kChunk ? left : kChunk;
      // Lowered before the copy, so that `left` is the offset of the chunk about to be moved.
      left -= n;
      m.ReadBytes(src + left, chunk, n);
      m.WriteBytes(dst + left, chunk, n);
    }
  }
}

void ZeroMem(Machine& m, PhysAddr dst, uint32_t length) {
  uint8_t zeros[kChunk] = {};
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = length - done < kChunk ? length - done : kChunk;
    m.WriteBytes(dst + done, zeros, n);
    done += n;
  }
}

void WriteGuid(Machine& m, PhysAddr dst, const Guid& guid) {
  uint8_t bytes[16];
  for (unsigned i = 0; i < 16; ++i) bytes[i] = guid.Byte(i);
  m.WriteBytes(dst, bytes, 16);
}

// Inverse of WriteGuid. The first three fields are little-endian in memory, so bytes 0A 01 64 A5
// give data1 0xA564010A; the last eight bytes keep their order.
Guid ReadGuid(Machine& m, PhysAddr src) {
  uint8_t b[16];
  m.ReadBytes(src, b, 16);
  Guid g{};
  g.data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  g.data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (unsigned i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

// Reads up to 16 bytes at `a`, stopping at the first word that differs, so the caller must know
// that a whole GUID fits there.
bool CompareGuid(Machine& m, PhysAddr a, const Guid& b) {
  for (unsigned i = 0; i < 4; ++i) {
    if (m.Read32(a + 4 * i) != b.Word(i)) return false;
  }
  return true;
}

// --- Delay ---------------------------------------------------------------------
namespace {

constexpr uint32_t kPmTimerFrequency = 3579545;
constexpr uint32_t kPmTimerMask = 0xFFFFFF;
// The longest single wait. It stays below the 2^23 limit of WaitTicks, beyond which a target still
// ahead would look already passed.
constexpr uint32_t kPmTimerSpan = 1u << 22;
constexpr uint32_t kPmTimerSignBit = 1u << 23;

// Waits until the 24-bit counter has moved `ticks` (< 2^23) past its present value.
void WaitTicks(Machine& m, uint32_t ticks) {
  // The sum may exceed 24 bits, as only bit 23 of the difference is tested. From 0xFFFF00 with
  // 0xDFB ticks the target is 0x1000CFB: counter 0x000CFB leaves bit 23 clear, 0x000CFC sets it.
  // Reaching the target is thus not enough; the counter must pass it. The bit then stays set for
  // 2^23 ticks, about 2.3 seconds, and a poll must fall within that time.
  const uint32_t target = (m.IoRead32(kAcpiPmTimerPort) & kPmTimerMask) + ticks;
  while (((target - m.IoRead32(kAcpiPmTimerPort)) & kPmTimerSignBit) == 0) m.Pause();
}

}  // namespace

void MicroSecondDelay(Machine& m, uint32_t microseconds) {
  // The product passes 32 bits from 1200 microseconds on, hence the 64-bit operand.
  const uint64_t ticks = uint64_t{microseconds} * kPmTimerFrequency / 1000000u;
  // 3,000,000 microseconds are 10738635 ticks: 2350027 here, then two spans of 4194304. A
  // remainder of 0 still waits for the counter to move once.
  WaitTicks(m, static_cast<uint32_t>(ticks % kPmTimerSpan));
  // The shift must match kPmTimerSpan. Each span starts from a fresh counter reading, so time lost
  // between waits lengthens the delay and does not shorten it.
  for (uint64_t spans = ticks >> 22; spans > 0; --spans) WaitTicks(m, kPmTimerSpan);
}

}  // namespace pei
