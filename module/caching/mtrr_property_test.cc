// Random maps against the independent effective-type function: each call of the
// calculator is checked against the record just before it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "module/caching/caching_plan.h"
#include "module/caching/mtrr.h"
#include "testing/mtrr_reference.h"
#include "testing/strict_machine.h"

namespace pei {
namespace {

using testing::EffectiveMemoryType;
using testing::kMtrrTypeUndefined;

constexpr uint32_t kTypes[] = {kMtrrUncacheable, kMtrrWriteCombining, kMtrrWriteThrough,
                               kMtrrWriteProtected, kMtrrWriteBack};

class MapGenerator {
 public:
  explicit MapGenerator(uint64_t seed) : rng_(seed) {}

  uint64_t Uniform(uint64_t lo, uint64_t hi) {  // [lo, hi]
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  uint32_t Type() { return kTypes[Uniform(0, 4)]; }

  // A range on a boundary of 4 KiB to 1 GiB, mostly in the lower part of the space.
  MemoryRange Range(uint32_t width) {
    const uint32_t granule_bits = static_cast<uint32_t>(Uniform(12, 30));
    const uint64_t granule = 1ull << granule_bits;
    const uint32_t region_bits = static_cast<uint32_t>(Uniform(granule_bits + 1, width));
    const uint64_t region = 1ull << region_bits;
    const uint64_t top = 1ull << width;
    const uint64_t base = Uniform(0, region / granule - 1) * granule;
    uint64_t length = Uniform(1, 16) * granule;
    if (length > top - base) length = top - base;
    return {base, length, Type()};
  }

  // Up to three naturally aligned MTRRs whose overlaps the processor defines.
  void InitialVariables(uint32_t width, uint32_t count, MtrrSettings* s) {
    const uint64_t valid = ((1ull << width) - 1) & ~0xFFFull;
    std::vector<MemoryRange> chosen;
    const uint64_t wanted = Uniform(0, 3);
    for (int attempt = 0; attempt < 20 && chosen.size() < wanted; ++attempt) {
      const uint32_t size_bits = static_cast<uint32_t>(Uniform(12, width - 1));
      const uint64_t size = 1ull << size_bits;
      const uint64_t base = Uniform(0, (1ull << (width - size_bits)) - 1) << size_bits;
      const MemoryRange m{base, size, Type()};
      bool defined = true;
      for (const MemoryRange& o : chosen) {
        const bool overlap = m.base < o.base + o.length && o.base < m.base + m.length;
        const bool wt_wb = (m.type == kMtrrWriteThrough && o.type == kMtrrWriteBack) ||
                           (m.type == kMtrrWriteBack && o.type == kMtrrWriteThrough);
        if (overlap && m.type != o.type && m.type != kMtrrUncacheable &&
            o.type != kMtrrUncacheable && !wt_wb) {
          defined = false;
        }
      }
      if (defined) chosen.push_back(m);
    }
    // Scatter them over the slots.
    for (const MemoryRange& m : chosen) {
      uint32_t slot;
      do {
        slot = static_cast<uint32_t>(Uniform(0, count - 1));
      } while (s->variables[slot].mask != 0);
      s->variables[slot] = {m.base | m.type, (~(m.length - 1) & valid) | kMtrrMaskValid};
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Addresses where a change outside the requested range would show: the edges of every
// MTRR of both records, the fixed sub-ranges, the edges of the request, and a few
// random ones.
std::vector<uint64_t> ProbeAddresses(MapGenerator& g, const MtrrSettings& a, const MtrrSettings& b,
                                     const MemoryRange& r, uint32_t width) {
  const uint64_t top = 1ull << width;
  const uint64_t valid = (top - 1) & ~0xFFFull;
  std::vector<uint64_t> probes = {0, top - 0x1000, r.base - 0x1000, r.base + r.length};
  for (const MtrrSettings* s : {&a, &b}) {
    for (const MtrrVariablePair& p : s->variables) {
      if ((p.mask & kMtrrMaskValid) == 0) continue;
      const uint64_t base = p.base & valid;
      const uint64_t length = (~(p.mask & valid) & (top - 1)) + 1;
      for (uint64_t x :
           {base - 0x1000, base, base + length / 2, base + length - 0x1000, base + length}) {
        probes.push_back(x);
      }
    }
  }
  for (uint64_t x = 0; x < 0x100000; x += 0x4000) probes.push_back(x);
  for (int i = 0; i < 8; ++i) probes.push_back(g.Uniform(0, top - 1) & ~0xFFFull);
  std::vector<uint64_t> outside;
  for (uint64_t x : probes) {
    if (x < top && (x < r.base || x >= r.base + r.length)) outside.push_back(x);
  }
  return outside;
}

// One calculator call on `s`, checked against the processor's view: on success the
// range has its type and every probe outside it keeps the type it had; on failure the
// record is unchanged. Returns the call's status.
EfiStatus CheckedCall(MapGenerator& g, Machine& machine, const MtrrCapabilities& caps,
                      uint32_t width, MtrrSettings* s, const MemoryRange& r) {
  const MtrrSettings before = *s;
  const EfiStatus status =
      MtrrSetMemoryAttributeFor(machine, caps, MasksForWidth(width), s, r.base, r.length, r.type);
  SCOPED_TRACE(::testing::Message() << "width " << width << std::hex << " [0x" << r.base << ", 0x"
                                    << r.base + r.length << ") type " << r.type);
  if (EfiError(status)) {
    EXPECT_EQ(std::memcmp(s, &before, sizeof *s), 0) << "failed call changed the record";
    return status;
  }
  EXPECT_EQ(status, EFI_SUCCESS);
  const uint32_t count = caps.variable_count;
  for (uint64_t a : {r.base, r.base + r.length - 1, r.base + r.length / 2}) {
    EXPECT_EQ(EffectiveMemoryType(*s, count, width, a), r.type) << std::hex << a;
  }
  for (uint64_t a : ProbeAddresses(g, before, *s, r, width)) {
    const uint32_t old_type = EffectiveMemoryType(before, count, width, a);
    EXPECT_NE(old_type, kMtrrTypeUndefined) << std::hex << a;
    EXPECT_EQ(EffectiveMemoryType(*s, count, width, a), old_type) << std::hex << a;
  }
  return status;
}

TEST(MtrrPropertyTest, RandomMapsMatchTheProcessorsView) {
  MapGenerator g(0x4D545252);
  testing::StrictMachine machine;  // record mode touches no register
  uint64_t successes = 0;
  uint64_t failures = 0;
  for (int map = 0; map < 10000; ++map) {
    const uint32_t width = static_cast<uint32_t>(g.Uniform(36, 46));
    const uint32_t count = static_cast<uint32_t>(g.Uniform(8, 10));
    const MtrrCapabilities caps{true, count};

    MtrrSettings s{};
    s.default_type = 0xC00 | (g.Uniform(0, 1) ? kMtrrWriteBack : kMtrrUncacheable);
    for (uint64_t& row : s.fixed) {
      for (int byte = 0; byte < 8; ++byte) row |= static_cast<uint64_t>(g.Type()) << (8 * byte);
    }
    g.InitialVariables(width, count, &s);

    const int calls = static_cast<int>(g.Uniform(1, 4));
    for (int call = 0; call < calls; ++call) {
      SCOPED_TRACE(::testing::Message() << "map " << map << " call " << call);
      const EfiStatus status = CheckedCall(g, machine, caps, width, &s, g.Range(width));
      ASSERT_FALSE(::testing::Test::HasFailure());
      ++(EfiError(status) ? failures : successes);
    }
  }
  // Both outcomes must be exercised for the test to mean anything.
  EXPECT_GT(successes, 0u);
  EXPECT_GT(failures, 0u);
}

// Every address width the probe takes as reported, 1 to 63: maps laid out relative to
// the top of the space, 2^width, so that ranges, alignment steps and MTRRs reach it.
// At width 63 the map ends at 2^63, where the alignment of the top is 2^63 itself.
TEST(MtrrPropertyTest, EveryAddressWidthFrom1To63) {
  MapGenerator g(0x57494454);
  testing::StrictMachine machine;  // record mode touches no register
  const MtrrCapabilities caps{true, 10};
  uint64_t successes = 0;
  uint64_t failures = 0;
  for (uint32_t width = 1; width <= 63; ++width) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    const uint64_t top = 1ull << width;
    struct Map {
      uint32_t default_type;
      std::vector<MemoryRange> calls;
    };
    std::vector<Map> maps = {
        {kMtrrUncacheable, {{0, top, kMtrrWriteBack}}},
        {kMtrrUncacheable,
         {{0, top / 2, kMtrrWriteBack},
          {top / 2 - top / 16, top / 16, kMtrrUncacheable},
          {top - top / 4, top / 4, kMtrrWriteBack}}},
        {kMtrrWriteBack,
         {{top / 2, top / 2, kMtrrUncacheable},
          {top / 4, top / 8, kMtrrWriteThrough},
          {top / 4, top / 32, kMtrrUncacheable}}},
        {kMtrrWriteBack, {{top - 0x1000, 0x1000, kMtrrWriteCombining}}},
        {kMtrrUncacheable, {{kSize1MiB, top - kSize1MiB - 0x1000, kMtrrWriteBack}}},
    };
    // Random ranges on 4 KiB to 1 GiB boundaries, half of them running up to the top.
    if (width >= 12) {
      Map random{g.Uniform(0, 1) ? kMtrrWriteBack : kMtrrUncacheable, {}};
      for (int i = 0; i < 4; ++i) {
        const uint32_t granule_bits = static_cast<uint32_t>(g.Uniform(12, width < 30 ? width : 30));
        const uint64_t granule = 1ull << granule_bits;
        const uint64_t units = top / granule;
        const uint64_t base = (g.Uniform(0, 1) ? units - g.Uniform(1, units < 16 ? units : 16)
                                               : g.Uniform(0, units - 1)) *
                              granule;
        const uint64_t length = g.Uniform(0, 1) ? top - base : granule;
        random.calls.push_back({base, length, g.Type()});
      }
      maps.push_back(random);
    }
    for (size_t map = 0; map < maps.size(); ++map) {
      SCOPED_TRACE(::testing::Message() << "map " << map);
      MtrrSettings s{};
      s.default_type = 0xC00 | maps[map].default_type;
      if (width >= 13 && map != 0) g.InitialVariables(width, caps.variable_count, &s);
      for (const MemoryRange& r : maps[map].calls) {
        const EfiStatus status = CheckedCall(g, machine, caps, width, &s, r);
        ASSERT_FALSE(::testing::Test::HasFailure());
        // The whole space as write-back: the fixed MTRRs alone from 64 KiB, with two
        // variable MTRRs above 1 MiB.
        if (map == 0 && width >= 16) {
          ASSERT_EQ(status, EFI_SUCCESS);
        }
        ++(EfiError(status) ? failures : successes);
      }
    }
  }
  EXPECT_GT(successes, 0u);
  EXPECT_GT(failures, 0u);
}

// A processor model for direct mode: MSRs, control registers and the interrupt flag as
// state, and a check that every MTRR write happens inside the critical section
// (interrupts off, caching disabled, MTRRs disabled).
class ModelCpu : public testing::StrictMachine {
 public:
  ModelCpu(uint32_t width, uint32_t count, const MtrrSettings& s) : width_(width) {
    msrs_[0xFE] = 0x500 | count;
    msrs_[0x2FF] = s.default_type;
    for (uint32_t row = 0; row < kMtrrFixedCount; ++row)
      msrs_[kMtrrFixedTable[row].msr] = s.fixed[row];
    for (uint32_t i = 0; i < 32; ++i) {
      msrs_[0x200 + 2 * i] = s.variables[i].base;
      msrs_[0x201 + 2 * i] = s.variables[i].mask;
    }
  }
  MtrrSettings Settings() {
    MtrrSettings s{};
    s.default_type = msrs_[0x2FF];
    for (uint32_t row = 0; row < kMtrrFixedCount; ++row)
      s.fixed[row] = msrs_[kMtrrFixedTable[row].msr];
    for (uint32_t i = 0; i < 32; ++i) s.variables[i] = {msrs_[0x200 + 2 * i], msrs_[0x201 + 2 * i]};
    return s;
  }
  bool interrupts = true;
  uint32_t cr0 = 0x00000033, cr3 = 0x00123000, cr4 = 0x000006F8;
  int writes = 0;

 protected:
  uint64_t DoReadMsr(MsrIndex i) override { return msrs_[i.value]; }
  void DoWriteMsr(MsrIndex i, uint64_t v) override {
    if (i.value != 0x2FF) {
      EXPECT_FALSE(interrupts);
      EXPECT_NE(cr0 & (1u << 30), 0u);
      EXPECT_EQ(msrs_[0x2FF] & kMtrrDefTypeEnable, 0u);
      ++writes;
    }
    msrs_[i.value] = v;
  }
  CpuidRegs DoCpuid(uint32_t leaf, uint32_t) override {
    CpuidRegs r;
    if (leaf == 1) r.edx = 1u << 12;
    if (leaf == 0x80000000) r.eax = 0x80000008;
    if (leaf == 0x80000008) r.eax = width_;
    return r;
  }
  uint32_t DoReadCr(ControlRegister r) override {
    return r == ControlRegister::kCr0 ? cr0 : r == ControlRegister::kCr3 ? cr3 : cr4;
  }
  void DoWriteCr(ControlRegister r, uint32_t v) override {
    (r == ControlRegister::kCr0 ? cr0 : r == ControlRegister::kCr3 ? cr3 : cr4) = v;
  }
  bool DoGetInterruptFlag() override { return interrupts; }
  void DoSetInterruptFlag(bool enabled) override { interrupts = enabled; }
  void DoWbinvd() override {}

 private:
  uint32_t width_;
  std::map<uint32_t, uint64_t> msrs_;
};

TEST(MtrrPropertyTest, DirectModeWritesWhatRecordModeComputes) {
  MapGenerator g(0x44495245);
  for (int map = 0; map < 1000; ++map) {
    const uint32_t width = static_cast<uint32_t>(g.Uniform(36, 46));
    const uint32_t count = static_cast<uint32_t>(g.Uniform(8, 10));
    MtrrSettings s{};
    s.default_type = 0xC00 | (g.Uniform(0, 1) ? kMtrrWriteBack : kMtrrUncacheable);
    g.InitialVariables(width, count, &s);
    ModelCpu cpu(width, count, s);
    const MemoryRange r = g.Range(width);
    SCOPED_TRACE(::testing::Message() << "map " << map << std::hex << " [0x" << r.base << ", 0x"
                                      << r.base + r.length << ") type " << r.type);
    MtrrSettings record = s;
    const EfiStatus record_status = MtrrSetMemoryAttribute(cpu, &record, r.base, r.length, r.type);
    const EfiStatus direct_status = MtrrSetMemoryAttribute(cpu, nullptr, r.base, r.length, r.type);
    ASSERT_EQ(direct_status, record_status);
    if (EfiError(direct_status)) {
      ASSERT_EQ(cpu.writes, 0);
    }
    const MtrrSettings after = cpu.Settings();
    ASSERT_EQ(std::memcmp(after.fixed, record.fixed, sizeof after.fixed), 0);
    ASSERT_EQ(std::memcmp(after.variables, record.variables, sizeof after.variables), 0);
    // The critical section is left as it was entered.
    ASSERT_TRUE(cpu.interrupts);
    ASSERT_EQ(cpu.cr0, 0x00000033u);
    ASSERT_EQ(cpu.cr4, 0x000006F8u);
    ASSERT_EQ(after.default_type & 0xC00, 0xC00u);
  }
}

// The whole caching plan at every address width from 1 to 63, on a processor that
// reports it. The current MTRRs describe write-back memory with a UC hole below it
// and, from width 33 on, write-back memory from 4 GiB up to the top of the space; an
// SMRAM descriptor turns the lower part of the hole write-back. The merged record
// must give every probe the type of that map.
TEST(MtrrPropertyTest, CachingPlanAtEveryAddressWidth) {
  constexpr uint32_t kHobList = 0x00200000;
  constexpr uint32_t kCount = 10;
  MapGenerator g(0x504C414E);
  for (uint32_t width = 1; width <= 63; ++width) {
    SCOPED_TRACE(::testing::Message() << "width " << width);
    const uint64_t top = 1ull << width;
    const uint64_t valid = (top - 1) & ~0xFFFull;
    auto pair = [valid](uint64_t base, uint64_t length, uint32_t type) {
      return MtrrVariablePair{base | type, (~(length - 1) & valid) | kMtrrMaskValid};
    };
    MtrrSettings current{};
    current.default_type = 0xC00 | kMtrrUncacheable;
    for (uint64_t& row : current.fixed) row = 0x0606060606060606;
    SmramRange smram{};
    if (width <= 32) {
      smram = {top / 2 - top / 8, top / 16};
      if (width > 20) {
        current.variables[0] = pair(0, top / 2, kMtrrWriteBack);
        current.variables[1] = pair(top / 2 - top / 8, top / 8, kMtrrUncacheable);
      }
    } else {
      smram = {0x7C000000, 8ull << 20};
      current.variables[0] = pair(0, top / 2, kMtrrWriteBack);
      current.variables[1] = pair(top / 2, top / 2, kMtrrWriteBack);
      current.variables[2] = pair(kSize4GiB / 2, kSize4GiB / 2, kMtrrUncacheable);
      current.variables[3] = pair(0x7C000000, 64ull << 20, kMtrrUncacheable);
    }
    // SMRAM counts only above 1 MiB (from width 22 here).
    const bool smram_counts = smram.base > kSize1MiB;

    ModelCpu cpu(width, kCount, current);
    cpu.AddRam(kHobList, 0x1000);
    cpu.Poke16(kHobList, kHobTypeGuidExtension);
    cpu.Poke16(kHobList + 2, 24 + kSmramDescriptorsOffset + kSmramDescriptorSize);
    cpu.PokeGuid(kHobList + 8, kSmramMemoryReserveHobGuid);
    cpu.Poke32(kHobList + 24, 1);
    const uint32_t descriptor = kHobList + 24 + kSmramDescriptorsOffset;
    cpu.Poke64(descriptor, smram.base);
    cpu.Poke64(descriptor + 8, smram.base);
    cpu.Poke64(descriptor + 16, smram.size);
    cpu.ExpectService(PeiServiceSlot::kGetHobList, {testing::kAnyArg}, EFI_SUCCESS,
                      [](testing::StrictMachine& f, const std::vector<uint32_t>& a) {
                        f.Poke32(a[1], kHobList);
                      });

    MtrrSettings merged{};
    const EfiStatus status = ComputeCachingPlan(cpu, &merged);
    cpu.Verify();
    // Up to width 20 the whole space lies below 1 MiB and nothing is applied.
    EXPECT_EQ(status, width <= 20 ? EFI_NOT_FOUND : EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(merged.fixed, current.fixed, sizeof merged.fixed), 0);
    EXPECT_EQ(merged.default_type, current.default_type);

    std::vector<uint64_t> probes = {0, kSize1MiB, kSize4GiB - 0x1000, kSize4GiB, top - 0x1000};
    for (const MtrrVariablePair& p : current.variables) {
      if ((p.mask & kMtrrMaskValid) == 0) continue;
      const uint64_t base = p.base & valid;
      const uint64_t length = (~(p.mask & valid) & (top - 1)) + 1;
      for (uint64_t x : {base - 0x1000, base, base + length - 0x1000, base + length}) {
        probes.push_back(x);
      }
    }
    for (uint64_t x : {smram.base - 0x1000, smram.base, smram.base + smram.size - 0x1000,
                       smram.base + smram.size}) {
      probes.push_back(x);
    }
    for (int i = 0; i < 16; ++i) probes.push_back(g.Uniform(0, top - 1) & ~0xFFFull);
    for (uint64_t a : probes) {
      if (a >= top) continue;
      const bool in_smram =
          smram_counts && a >= kSize1MiB && a - smram.base < smram.size && a >= smram.base;
      const uint32_t want =
          in_smram ? kMtrrWriteBack : EffectiveMemoryType(current, kCount, width, a);
      ASSERT_NE(want, kMtrrTypeUndefined) << std::hex << a;
      EXPECT_EQ(EffectiveMemoryType(merged, kCount, width, a), want) << std::hex << a;
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace pei
