/*
 * Computes and applies MTRR settings that give an address range a memory type, either on a
 * settings record or directly on the processor. A request turns the current variable MTRRs into a
 * sorted map of the address space, overlays the new range, lets the optimizer choose MTRRs for the
 * result and merges those into the existing slots. The part below 1 MiB goes to the fixed MTRRs as
 * bit masks. Results are gathered in local arrays first and written only once nothing can fail, so
 * a refused request leaves the record or the processor as it was. Direct writes are bracketed by
 * BeginMtrrChange and EndMtrrChange.
 */
#include "module/caching/mtrr.h"

#include "module/caching/mtrr_optimizer.h"

namespace pei {
namespace {

constexpr uint32_t kCr0CacheDisable = 1u << 30;
constexpr uint32_t kCr0NotWriteThrough = 1u << 29;
constexpr uint32_t kCr4GlobalPages = 1u << 7;
constexpr uint32_t kCpuidMtrrFeature = 1u << 12;
// 2^width must fit in 64 bits.
constexpr uint32_t kMaxWidth = 63;
constexpr uint32_t kDefaultWidth = 36;

// The end is exclusive: the first address after the range.
uint64_t End(const MemoryRange& r) { return r.base + r.length; }

bool IsValidType(uint32_t type) {
  return type == kMtrrUncacheable || type == kMtrrWriteCombining || type == kMtrrWriteThrough ||
         type == kMtrrWriteProtected || type == kMtrrWriteBack;
}

// Base and mask registers alternate, so slot 3 has its base at kMsrMtrrPhysBase0 + 6 and its mask
// at + 7.
MsrIndex VariableBaseMsr(uint32_t slot) { return MsrIndex{kMsrMtrrPhysBase0 + 2 * slot}; }
MsrIndex VariableMaskMsr(uint32_t slot) { return MsrIndex{kMsrMtrrPhysBase0 + 2 * slot + 1}; }

// What direct mode saves while the MTRRs are being changed.
struct ChangeContext {
  uint32_t cr4 = 0;
  // Whether interrupts were on before the change; EndMtrrChange turns them on again only in that
  // case.
  bool interrupts = false;
};

// Brings the processor into the state in which MTRRs may be changed. The order matters: interrupts
// go off first, caching stops before the write-back flush so that no new lines are filled, and
// stale translations are dropped before the MTRRs are disabled.
void BeginMtrrChange(Machine& m, ChangeContext* c) {
  c->interrupts = m.InterruptsEnabled();
  m.DisableInterrupts();
  const uint32_t cr0 = m.ReadCr(ControlRegister::kCr0);
  m.WriteCr(ControlRegister::kCr0, (cr0 | kCr0CacheDisable) & ~kCr0NotWriteThrough);
  m.Wbinvd();
  c->cr4 = m.ReadCr(ControlRegister::kCr4);
  // Global translations survive a CR3 reload, so global pages are switched off before the reload
  // below.
  m.WriteCr(ControlRegister::kCr4, c->cr4 & ~kCr4GlobalPages);
  m.WriteCr(ControlRegister::kCr3, m.ReadCr(ControlRegister::kCr3));
  m.WriteMsr(kMsrMtrrDefType, m.ReadMsr(kMsrMtrrDefType) & ~kMtrrDefTypeEnable);
}

// Leaves the change state in roughly the reverse order: MTRRs on, translations and caches flushed,
// caching on, then the saved CR4 and interrupt state. Both the variable and the fixed MTRRs are
// enabled afterwards, whatever the default type register held before.
void EndMtrrChange(Machine& m, const ChangeContext& c) {
  m.WriteMsr(kMsrMtrrDefType,
             m.ReadMsr(kMsrMtrrDefType) | kMtrrDefTypeEnable | kMtrrDefTypeFixedEnable);
  m.WriteCr(ControlRegister::kCr3, m.ReadCr(ControlRegister::kCr3));
  m.Wbinvd();
  const uint32_t cr0 = m.ReadCr(ControlRegister::kCr0);
  m.WriteCr(ControlRegister::kCr0, cr0 & ~(kCr0CacheDisable | kCr0NotWriteThrough));
  m.WriteCr(ControlRegister::kCr4, c.cr4);
  if (c.interrupts) m.EnableInterrupts();
}

// Keeps the slots whose MTRR the new list also has, empties the others, and places
// the remaining new MTRRs in the empty slots; `modified` marks every slot touched.
void MergeIntoSlots(MemoryRange* slots, uint32_t slot_count, MemoryRange* fresh,
                    uint32_t fresh_count, bool* modified) {
  // A slot that already holds a wanted MTRR stays in place and is not rewritten. Length 0 serves
  // as the marker on both sides: an empty slot in `slots`, an entry already placed in `fresh`.
  for (uint32_t i = 0; i < slot_count; ++i) {
    if (slots[i].length == 0) continue;
    uint32_t k = 0;
    while (k < fresh_count &&
           !(slots[i].base == fresh[k].base && slots[i].length == fresh[k].length &&
             slots[i].type == fresh[k].type)) {
      ++k;
    }
    if (k == fresh_count) {
      slots[i].length = 0;
      modified[i] = true;
    } else {
      fresh[k].length = 0;
    }
  }
  uint32_t slot = 0;
  for (uint32_t k = 0; k < fresh_count; ++k) {
    if (fresh[k].length == 0) continue;
    while (slot < slot_count && slots[slot].length != 0) ++slot;
    if (slot == slot_count) return;  // the caller checked that enough slots are free
    slots[slot] = fresh[k];
    modified[slot] = true;
  }
}

}  // namespace

// For width 36, valid_bits is 0xFFFFFFFFF and valid_address is 0xFFFFFF000; valid_bits + 1 is the
// top of the address space, 64 GiB.
PhysicalAddressMasks MasksForWidth(uint32_t width) {
  PhysicalAddressMasks masks;
  masks.width = width;
  masks.valid_bits = (1ull << width) - 1;
  masks.valid_address = masks.valid_bits & ~0xFFFull;
  return masks;
}

PhysicalAddressMasks GetPhysicalAddressMasks(Machine& m) {
  uint32_t width = kDefaultWidth;
  if (m.Cpuid(0x80000000).eax >= 0x80000008) {
    const uint32_t reported = m.Cpuid(0x80000008).eax & 0xFF;
    // A reported width of 0 or above 63 is ignored in favour of the default, which keeps the shift
    // in MasksForWidth within 64 bits.
    if (reported != 0 && reported <= kMaxWidth) width = reported;
  }
  return MasksForWidth(width);
}

// MTRRs count as supported only with at least one variable MTRR and the fixed ones. The capability
// MSR is read after the CPUID test because it need not exist without the feature. A value of 0x50A
// gives ten variable MTRRs. Check `supported` before using the count, which can be nonzero without
// it.
MtrrCapabilities GetMtrrCapabilities(Machine& m) {
  MtrrCapabilities caps{false, 0};
  if ((m.Cpuid(1).edx & kCpuidMtrrFeature) == 0) return caps;
  const uint64_t cap = m.ReadMsr(kMsrMtrrCap);
  const uint32_t count = static_cast<uint32_t>(cap & kMtrrCapVariableCountMask);
  caps.supported = count != 0 && (cap & kMtrrCapFixedSupported) != 0;
  caps.variable_count = count > kMtrrVariableSlots ? kMtrrVariableSlots : count;
  return caps;
}

bool IsMtrrSupported(Machine& m) { return GetMtrrCapabilities(m).supported; }

// Slots from variable_count on are not written, so the caller must have cleared the record if it
// reads them.
void MtrrReadAllSettings(Machine& m, const MtrrCapabilities& caps, MtrrSettings* settings) {
  for (uint32_t row = 0; row < kMtrrFixedCount; ++row) {
    settings->fixed[row] = m.ReadMsr(MsrIndex{kMtrrFixedTable[row].msr});
  }
  for (uint32_t i = 0; i < caps.variable_count && i < kMtrrVariableSlots; ++i) {
    settings->variables[i].base = m.ReadMsr(VariableBaseMsr(i));
    settings->variables[i].mask = m.ReadMsr(VariableMaskMsr(i));
  }
  settings->default_type = m.ReadMsr(kMsrMtrrDefType);
}

void MtrrGetAllSettings(Machine& m, MtrrSettings* settings) {
  const MtrrCapabilities caps = GetMtrrCapabilities(m);
  if (caps.supported) MtrrReadAllSettings(m, caps, settings);
}

// Range i belongs to pair i, and an invalid pair leaves length 0 in its place; callers rely on
// that index to write slots back. The return value is the number of valid pairs, not the highest
// index used.
uint32_t VariableRangesFromPairs(const MtrrVariablePair* pairs, uint32_t count,
                                 const PhysicalAddressMasks& masks,
                                 MemoryRange ranges[kMtrrVariableSlots]) {
  for (uint32_t i = 0; i < kMtrrVariableSlots; ++i) ranges[i] = {0, 0, 0};
  if (count > kMtrrVariableSlots) count = kMtrrVariableSlots;
  uint32_t valid = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if ((pairs[i].mask & kMtrrMaskValid) == 0) continue;
    ranges[i].base = pairs[i].base & masks.valid_address;
    // The length is the inverted mask within the address width, plus one. A 2 GiB mask of
    // 0xF80000000 at width 36 inverts to 0x7FFFFFFF, which gives 0x80000000.
    ranges[i].length = (~(pairs[i].mask & masks.valid_address) & masks.valid_bits) + 1;
    ranges[i].type = static_cast<uint32_t>(pairs[i].base & 0xFF);
    ++valid;
  }
  return valid;
}

// Overlays one typed range on a list that is sorted, has no gaps and has different types in
// neighbouring entries, and keeps it so. EFI_ALREADY_STARTED means that nothing had to change and
// is not a failure. EFI_OUT_OF_RESOURCES is returned before the list is touched.
EfiStatus SetMemoryType(MemoryRange* ranges, uint32_t capacity, uint32_t* count, uint64_t base,
                        uint64_t length, uint32_t type) {
  const uint32_t n = *count;
  if (n == 0 || length == 0) return EFI_ALREADY_STARTED;
  // Only the part inside the list can be set.
  const uint64_t list_base = ranges[0].base;
  const uint64_t list_end = End(ranges[n - 1]);
  if (base >= list_end) return EFI_ALREADY_STARTED;
  // The length is compared with the room left instead of being added first, so a huge length
  // cannot wrap.
  const uint64_t limit = length > list_end - base ? list_end : base + length;
  if (limit <= list_base) return EFI_ALREADY_STARTED;
  if (base < list_base) base = list_base;
  length = limit - base;

  uint32_t start = n;
  uint32_t end = n;
  uint64_t left = 0;
  uint64_t right = 0;
  // Finds the entries holding the first and the last byte of the range. `left` and `right` are the
  // parts of those entries that lie outside it and must survive with their old type.
  for (uint32_t i = 0; i < n; ++i) {
    if (start == n && ranges[i].base <= base && base < End(ranges[i])) {
      start = i;
      left = base - ranges[i].base;
    }
    if (ranges[i].base < limit && limit <= End(ranges[i])) {
      end = i;
      right = End(ranges[i]) - limit;
      break;
    }
  }
  if (start == n || end == n) return EFI_ALREADY_STARTED;  // a list with gaps; not built here
  if (start == end && ranges[start].type == type) return EFI_ALREADY_STARTED;

  // When the range begins exactly at an entry whose predecessor has the new type, the predecessor
  // is absorbed; otherwise two neighbours would share a type. The end is treated alike below.
  if (start != 0 && left == 0 && ranges[start - 1].type == type) {
    --start;
    base -= ranges[start].length;
    length += ranges[start].length;
  }
  if (end != n - 1 && right == 0 && ranges[end + 1].type == type) {
    ++end;
    length += ranges[end].length;
  }

  // Entries removed (negative: added).
  const int64_t delta = static_cast<int64_t>(end) - static_cast<int64_t>(start) - 2 +
                        (left == 0 ? 1 : 0) + (right == 0 ? 1 : 0);
  // Setting [1 MiB, 2 GiB) inside a single entry [0, 64 GiB) leaves a piece on both sides, so
  // delta is 0 - 0 - 2 = -2 and the list grows from 1 to 3 entries.
  if (static_cast<int64_t>(n) - delta > static_cast<int64_t>(capacity)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Saved now because the writes below may replace this entry before its right-hand piece is
  // stored.
  const uint32_t end_type = ranges[end].type;
  const uint32_t tail = n - end - 1;
  const uint32_t from = end + 1;
  const uint32_t to = static_cast<uint32_t>(static_cast<int64_t>(from) - delta);
  if (to < from) {
    // Moving down copies from the front and moving up from the back, since source and destination
    // overlap.
    for (uint32_t k = 0; k < tail; ++k) ranges[to + k] = ranges[from + k];
  } else if (to > from) {
    for (uint32_t k = tail; k > 0; --k) ranges[to + k - 1] = ranges[from + k - 1];
  }
  *count = static_cast<uint32_t>(static_cast<int64_t>(n) - delta);

  uint32_t at = start;
  if (left != 0) {
    // The left piece keeps its base and type, so shortening it is enough.
    ranges[start].length = left;
    ++at;
  }
  ranges[at] = {base, length, type};
  if (right != 0) ranges[at + 1] = {limit, right, end_type};
  return EFI_SUCCESS;
}

// Later passes overwrite earlier ones, which gives the processor's precedence for overlaps:
// write-back first, then the other types, uncacheable last. If the list runs full, the ranges set
// so far remain in it.
EfiStatus ApplyVariableMtrrs(const MemoryRange* variable, uint32_t variable_count,
                             MemoryRange* ranges, uint32_t capacity, uint32_t* count) {
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t i = 0; i < variable_count; ++i) {
      const MemoryRange& v = variable[i];
      if (v.length == 0) continue;
      const bool wb = v.type == kMtrrWriteBack;
      const bool uc = v.type == kMtrrUncacheable;
      if ((pass == 0 && !wb) || (pass == 1 && (wb || uc)) || (pass == 2 && !uc)) continue;
      if (SetMemoryType(ranges, capacity, count, v.base, v.length, v.type) ==
          EFI_OUT_OF_RESOURCES) {
        return EFI_OUT_OF_RESOURCES;
      }
    }
  }
  return EFI_SUCCESS;
}

// Handles the part of the range that lies in one fixed MTRR, whose eight bytes each type one
// sub-range, and advances base and length past it. Start with *last_row at -1 and repeat until the
// length is 0 or the base reaches 1 MiB; the row search only moves forward.
EfiStatus FixedRangeStep(uint32_t type, uint64_t* base, uint64_t* length, int32_t* last_row,
                         uint64_t* clear_mask, uint64_t* or_mask) {
  uint32_t row = static_cast<uint32_t>(*last_row + 1);
  while (row < kMtrrFixedCount &&
         !(kMtrrFixedTable[row].base <= *base &&
           *base < kMtrrFixedTable[row].base + 8ull * kMtrrFixedTable[row].size)) {
    ++row;
  }
  if (row >= kMtrrFixedCount) return EFI_UNSUPPORTED;
  // Sub-range sizes are powers of two, and everything here lies below 1 MiB.
  const uint32_t size = kMtrrFixedTable[row].size;
  const uint32_t offset = static_cast<uint32_t>(*base) - kMtrrFixedTable[row].base;
  // A start inside a sub-range cannot be expressed: 0x41000 is refused in the row of 64 KiB
  // sub-ranges.
  if ((offset & (size - 1)) != 0) return EFI_UNSUPPORTED;
  const uint32_t left_shift = offset / size;
  uint64_t span = static_cast<uint64_t>(8 - left_shift) * size;
  uint32_t right_shift = 0;
  if (*length < span) {
    if ((*length & (size - 1)) != 0) return EFI_UNSUPPORTED;
    right_shift = 8 - left_shift - static_cast<uint32_t>(*length) / size;
    span = *length;
  }
  uint64_t clear = ~0ull;
  // Every byte starts with the type, then the bytes outside the range are shifted out. For base
  // 0x20000, length 0x20000 and write-back, the shifts are 2 and 4 bytes, leaving the clear mask
  // 0xFFFF0000 and the bits 0x06060000.
  uint64_t bits = 0x0101010101010101ull * (type & 0xFF);
  if (left_shift != 0) {
    clear &= clear << (8 * left_shift);
    bits &= bits << (8 * left_shift);
  }
  if (right_shift != 0) {
    clear &= clear >> (8 * right_shift);
    bits &= bits >> (8 * right_shift);
  }
  *clear_mask = clear;
  *or_mask = bits;
  *length -= span;
  *base += span;
  *last_row = static_cast<int32_t>(row);
  return EFI_SUCCESS;
}

EfiStatus MtrrSetMemoryAttributeFor(Machine& m, const MtrrCapabilities& caps,
                                    const PhysicalAddressMasks& masks, MtrrSettings* settings,
                                    uint64_t base, uint64_t length, uint32_t type) {
  // Marks the variable slots to write; it stays all false when the request changes no variable
  // MTRR.
  bool modified[kMtrrVariableSlots] = {};
  if (!caps.supported) return EFI_UNSUPPORTED;
  if (length == 0) return EFI_INVALID_PARAMETER;
  if ((base & ~masks.valid_address) != 0) return EFI_UNSUPPORTED;
  const uint64_t end = base + length;
  const uint64_t top = masks.valid_bits + 1;
  if (end < base) return EFI_UNSUPPORTED;  // the length wraps the 64-bit space
  // The top of the address space has a bit outside the valid mask but is a legal exclusive end, as
  // in [2 GiB, 64 GiB) at width 36.
  if ((end & ~masks.valid_address) != 0 && end != top) return EFI_UNSUPPORTED;
  if (!IsValidType(type)) return EFI_INVALID_PARAMETER;

  const uint32_t count = caps.variable_count;
  MemoryRange slots[kMtrrVariableSlots] = {};
  // A range that ends at or below 1 MiB concerns the fixed MTRRs alone and skips the variable
  // part.
  if (end > kSize1MiB) {
    MtrrVariablePair pairs[kMtrrVariableSlots] = {};
    for (uint32_t i = 0; i < count; ++i) {
      if (settings != nullptr) {
        pairs[i] = settings->variables[i];
      } else {
        pairs[i].base = m.ReadMsr(VariableBaseMsr(i));
        pairs[i].mask = m.ReadMsr(VariableMaskMsr(i));
      }
    }
    VariableRangesFromPairs(pairs, count, masks, slots);
    const uint32_t default_type = static_cast<uint32_t>(
        (settings != nullptr ? settings->default_type : m.ReadMsr(kMsrMtrrDefType)) & 0x7);

    MemoryRange working[kMtrrWorkingRanges];
    uint32_t working_count = 1;
    working[0] = {0, top, default_type};
    EfiStatus status =
        ApplyVariableMtrrs(slots, count, working, kMtrrWorkingRanges, &working_count);
    if (EfiError(status)) return status;
    // The fixed MTRRs govern the low megabyte; keep it out of the variable choice.
    status =
        SetMemoryType(working, kMtrrWorkingRanges, &working_count, 0, kSize1MiB, kMtrrUncacheable);
    if (status == EFI_OUT_OF_RESOURCES) return status;

    const uint64_t variable_base = base < kSize1MiB ? kSize1MiB : base;
    status = SetMemoryType(working, kMtrrWorkingRanges, &working_count, variable_base,
                           end - variable_base, type);
    if (status == EFI_OUT_OF_RESOURCES) return status;
    // EFI_ALREADY_STARTED skips this block: the current variable MTRRs already give the range its
    // type, so the slots stay as they are.
    if (status == EFI_SUCCESS) {
      alignas(8) uint8_t scratch[kMtrrScratchSize];
      uint32_t scratch_size = kMtrrScratchSize;
      MemoryRange fresh[kMtrrVariableSlots + 1];
      uint32_t fresh_count = 0;
      // One entry more than the processor has is allowed here, because the entry for [0, 1 MiB)
      // may be among them and is dropped below.
      status = MtrrSetMemoryRanges(default_type, 1ull << (masks.width - 1), working, working_count,
                                   scratch, &scratch_size, fresh, count + 1, &fresh_count);
      if (EfiError(status)) return status;
      // The fixed MTRRs decide the types below 1 MiB, so a variable MTRR covering exactly that
      // megabyte would waste a slot.
      for (uint32_t k = 0; k < fresh_count; ++k) {
        if (fresh[k].base == 0 && fresh[k].length == kSize1MiB) {
          for (uint32_t j = k + 1; j < fresh_count; ++j) fresh[j - 1] = fresh[j];
          --fresh_count;
          break;
        }
      }
      // Without a dropped entry the extra one is still there and does not fit.
      if (fresh_count > count) return EFI_OUT_OF_RESOURCES;
      MergeIntoSlots(slots, count, fresh, fresh_count, modified);
    }
  }

  uint64_t clear_masks[kMtrrFixedCount] = {};
  uint64_t or_masks[kMtrrFixedCount] = {};
  // The masks are collected for all rows first, so a misaligned edge is refused before any
  // register or record field changes.
  if (base < kSize1MiB) {
    uint64_t fixed_base = base;
    uint64_t fixed_length = length;
    int32_t row = -1;
    while (fixed_length != 0 && fixed_base < kSize1MiB) {
      uint64_t clear = 0;
      uint64_t bits = 0;
      const EfiStatus status =
          FixedRangeStep(type, &fixed_base, &fixed_length, &row, &clear, &bits);
      if (EfiError(status)) return status;
      clear_masks[row] |= clear;
      or_masks[row] = (or_masks[row] & ~clear) | bits;
    }
  }

  // Nothing can fail from here on.
  ChangeContext context;
  bool changing = false;
  // Enters the change state at the first real write. A request that changes nothing therefore
  // causes no cache flush and leaves interrupts alone.
  auto before_write = [&]() {
    if (settings == nullptr && !changing) {
      BeginMtrrChange(m, &context);
      changing = true;
    }
  };
  for (uint32_t row = 0; row < kMtrrFixedCount; ++row) {
    if (clear_masks[row] == 0) continue;
    if (settings != nullptr) {
      settings->fixed[row] = (settings->fixed[row] & ~clear_masks[row]) | or_masks[row];
    } else {
      before_write();
      const MsrIndex msr{kMtrrFixedTable[row].msr};
      m.WriteMsr(msr, (m.ReadMsr(msr) & ~clear_masks[row]) | or_masks[row]);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!modified[i]) continue;
    MtrrVariablePair pair{0, 0};
    // An emptied slot is written as a zero pair, whose clear valid bit disables it. For 8 MiB at
    // width 36 the address part of the mask is 0xFFF800000.
    if (slots[i].length != 0) {
      pair.base = (slots[i].base & masks.valid_address) | slots[i].type;
      pair.mask = (~(slots[i].length - 1) & masks.valid_address) | kMtrrMaskValid;
    }
    if (settings != nullptr) {
      settings->variables[i] = pair;
    } else {
      before_write();
      m.WriteMsr(VariableBaseMsr(i), pair.base);
      m.WriteMsr(VariableMaskMsr(i), pair.mask);
    }
  }
  // The record gets the enable bits even if no MTRR changed, while the processor's default type
  // register is written only when a change was begun.
  if (settings != nullptr) {
    settings->default_type |= kMtrrDefTypeEnable | kMtrrDefTypeFixedEnable;
  } else if (changing) {
    EndMtrrChange(m, context);
  }
  return EFI_SUCCESS;
}

// Probes the processor on each call, address width first and then capabilities. A caller that
// already holds both can use MtrrSetMemoryAttributeFor and avoid the repeated probes.
EfiStatus MtrrSetMemoryAttribute(Machine& m, MtrrSettings* settings, uint64_t base, uint64_t length,
                                 uint32_t type) {
  const PhysicalAddressMasks masks = GetPhysicalAddressMasks(m);
  const MtrrCapabilities caps = GetMtrrCapabilities(m);
  return MtrrSetMemoryAttributeFor(m, caps, masks, settings, base, length, type);
}

}  // namespace pei
