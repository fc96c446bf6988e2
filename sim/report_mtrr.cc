/*
 * Resolves an MTRR settings record into a memory map and writes both as a report section.
 * MtrrRecordFor pairs the recorded bytes with the CPU's address width and variable count;
 * WriteMtrrSection prints the raw registers and then the map from MtrrMemoryMap. That map comes
 * from collecting the addresses where the type can change and asking TypeAt for the type at each
 * one. The two functions returning Json run the same writer and parse its text.
 */
#include "sim/report_mtrr.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "sim/mtrr_fixed.h"

namespace sim {
namespace {

constexpr uint64_t kOneMiB = 0x100000;
// Cannot collide with a type from a record, since those are masked to one byte.
constexpr uint32_t kUndefinedType = 0xFFFFFFFFu;

struct Variable {
  uint64_t base;
  uint64_t mask;  // implemented address bits only
  uint32_t type;
};

// Unknown encodings keep their hex value, so MtrrMemoryMap, which merges neighbours by name, does
// not join two different ones.
std::string TypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "UC";
    case 1:
      return "WC";
    case 4:
      return "WT";
    case 5:
      return "WP";
    case 6:
      return "WB";
    case kUndefinedType:
      return "undefined";
    default:
      return HexText(type);
  }
}

// Effective type at one address. The checks run in order of precedence: MTRRs off means UC, an
// enabled fixed range decides alone below 1 MiB, and only then are the variable pairs combined.
uint32_t TypeAt(const pei::MtrrSettings& r, const std::vector<Variable>& variables,
                uint64_t address) {
  if ((r.default_type & pei::kMtrrDefTypeEnable) == 0) return pei::kMtrrUncacheable;
  if (address < kOneMiB && (r.default_type & pei::kMtrrDefTypeFixedEnable) != 0) {
    for (uint32_t row = 0; row < kFixedMtrrCount; ++row) {
      const FixedMtrr& f = kFixedMtrrs[row];
      if (address >= f.base && address < f.End()) {
        // Each row packs eight types, one byte per sub-range, lowest address in the lowest byte.
        // In the row at 0xA0000 with 0x4000 sub-ranges, address 0xA4000 is index 1 and reads bits
        // 8 to 15.
        return static_cast<uint32_t>((r.fixed[row] >> (8 * ((address - f.base) / f.sub_range))) &
                                     0xFF);
      }
    }
  }
  bool any = false, uc = false, mixed = false, wt_wb_only = true;
  uint32_t first = 0;
  // Every pair is visited because ranges may overlap and a later one can change the outcome;
  // stopping at the first match would miss a UC pair behind a WB one.
  for (const Variable& v : variables) {
    if ((address & v.mask) != (v.base & v.mask)) continue;
    if (!any) first = v.type;
    mixed = mixed || v.type != first;
    uc = uc || v.type == pei::kMtrrUncacheable;
    wt_wb_only = wt_wb_only && (v.type == pei::kMtrrWriteThrough || v.type == pei::kMtrrWriteBack);
    any = true;
  }
  if (!any) return static_cast<uint32_t>(r.default_type & 0xFF);
  // UC has to be tested before `mixed`, as it wins over any combination. What remains mixed is WT
  // if made of WT and WB alone, otherwise undefined, such as WC over WP.
  if (uc) return pei::kMtrrUncacheable;
  if (!mixed) return first;
  return wt_wb_only ? pei::kMtrrWriteThrough : kUndefinedType;
}

}  // namespace

std::vector<MtrrMapRange> MtrrMemoryMap(const pei::MtrrSettings& record, uint32_t address_width,
                                        uint32_t variable_count) {
  // A width of 0 arrives here when MtrrRecordFor finds no leaf 0x80000008 although leaf 0x80000000
  // announces it. The upper bound keeps the shift below within 64 bits.
  if (address_width == 0 || address_width > 63) address_width = 36;  // as the module reads it
  const uint64_t top = 1ull << address_width;
  const uint64_t implemented = (top - 1) & ~0xFFFull;
  // The set sorts the edges and drops duplicates. Having 0 and `top` in it from the start means
  // that disabled MTRRs still give one range over the whole space.
  std::set<uint64_t> edges = {0, top};
  std::vector<Variable> variables;
  if ((record.default_type & pei::kMtrrDefTypeEnable) != 0) {
    if ((record.default_type & pei::kMtrrDefTypeFixedEnable) != 0) {
      for (const FixedMtrr& f : kFixedMtrrs) {
        // Nine edges per row: the eight sub-range starts and the end of the last, where the
        // variable pairs may take over.
        for (uint64_t k = 0; k <= 8; ++k) edges.insert(f.base + k * f.sub_range);
      }
    }
    for (uint32_t i = 0; i < variable_count && i < pei::kMtrrVariableSlots; ++i) {
      const pei::MtrrVariablePair& p = record.variables[i];
      if ((p.mask & pei::kMtrrMaskValid) == 0) continue;
      const Variable v{p.base & implemented, p.mask & implemented,
                       static_cast<uint32_t>(p.base & 0xFF)};
      variables.push_back(v);
      // A contiguous mask names one block; its edges are where the type can change.
      const uint64_t length = (~v.mask & (top - 1)) + 1;
      edges.insert(v.base & v.mask);
      if ((v.base & v.mask) + length < top) edges.insert((v.base & v.mask) + length);
    }
  }
  std::vector<MtrrMapRange> map;
  // `top` is in the set, so any edge below it has a successor and std::next stays valid. Fixed
  // edges above a very small `top` are left out by the same test.
  for (auto it = edges.begin(); *it < top; ++it) {
    const uint64_t base = *it;
    const uint64_t end = *std::next(it);
    const std::string type = TypeName(TypeAt(record, variables, base));
    if (!map.empty() && map.back().type == type) {
      map.back().end = end;
    } else {
      map.push_back({base, end, type});
    }
  }
  return map;
}

namespace {

std::optional<MtrrRecordOfRun> RecordFromBytes(const std::vector<uint8_t>& bytes,
                                               uint32_t address_width, uint32_t variable_count) {
  // An empty vector, meaning nothing was recorded, fails this size check too and so ends up as
  // null in the report.
  if (bytes.size() != sizeof(pei::MtrrSettings)) return std::nullopt;
  MtrrRecordOfRun r;
  std::memcpy(&r.record, bytes.data(), sizeof r.record);
  r.address_width = address_width;
  r.variable_count = variable_count;
  return r;
}

Json Tree(const std::optional<MtrrRecordOfRun>& record) {
  std::string text;
  JsonWriter w(text);
  WriteMtrrSection(w, record);
  return Json::parse(text);
}

}  // namespace

std::optional<MtrrRecordOfRun> MtrrRecordFor(const ReportContext& context,
                                             const std::vector<uint8_t>& recorded) {
  const std::map<uint32_t, CpuidLeaf>& cpuid = context.scenario.cpu.cpuid;
  uint32_t width = 36;
  const auto top_leaf = cpuid.find(0x80000000);
  const auto width_leaf = cpuid.find(0x80000008);
  // Leaf 0x80000008 counts only if the highest extended leaf reaches it; otherwise the width stays
  // 36.
  if (top_leaf != cpuid.end() && top_leaf->second.eax >= 0x80000008) {
    width = width_leaf == cpuid.end() ? 0 : (width_leaf->second.eax & 0xFF);
  }
  // The low byte of MTRRCAP is the number of variable pairs: 0x502 gives 2.
  uint32_t count = static_cast<uint32_t>(context.platform.ReadMsr(0xFE) & 0xFF);
  if (count > pei::kMtrrVariableSlots) count = pei::kMtrrVariableSlots;
  return RecordFromBytes(recorded, width, count);
}

void WriteMtrrSection(JsonWriter& w, const std::optional<MtrrRecordOfRun>& run) {
  if (!run) {
    w.Null();
    return;
  }
  const pei::MtrrSettings& record = run->record;
  w.BeginObject();
  w.Key("default_type").Hex(record.default_type);
  w.Key("fixed").BeginArray();
  for (uint32_t row = 0; row < pei::kMtrrFixedCount; ++row) {
    w.BeginObject();
    w.Key("msr").Hex(pei::kMtrrFixedTable[row].msr);
    w.Key("value").Hex(record.fixed[row]);
    w.EndObject();
  }
  w.EndArray();
  w.Key("variable").BeginArray();
  // Pairs are listed as recorded, including those without the valid bit, which the map ignores.
  for (uint32_t i = 0; i < run->variable_count && i < pei::kMtrrVariableSlots; ++i) {
    w.BeginObject();
    w.Key("slot").Uint(i);
    w.Key("base").Hex(record.variables[i].base);
    w.Key("mask").Hex(record.variables[i].mask);
    w.EndObject();
  }
  w.EndArray();
  w.Key("map").BeginArray();
  for (const MtrrMapRange& r : MtrrMemoryMap(record, run->address_width, run->variable_count)) {
    w.BeginObject();
    w.Key("base").Hex(r.base);
    w.Key("end").Hex(r.end);
    w.Key("type").String(r.type);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

Json MtrrReportFromBytes(const std::vector<uint8_t>& record, uint32_t address_width,
                         uint32_t variable_count) {
  return Tree(RecordFromBytes(record, address_width, variable_count));
}

Json MtrrReportFor(const ReportContext& context, const std::vector<uint8_t>& recorded) {
  return Tree(MtrrRecordFor(context, recorded));
}

std::string DescribeMtrrMap(const std::vector<MtrrMapRange>& map) {
  std::string out = "mtrr:\n";
  for (const MtrrMapRange& r : map) {
    // Ranges are half-open internally but printed with their last byte, so an end of 0xA0000 shows
    // as 0x9FFFF. Ranges from MtrrMemoryMap are not empty, so `end` - 1 does not wrap.
    fmt::format_to(std::back_inserter(out), "  {}-{} {}\n", AsHex{r.base}, AsHex{r.end - 1},
                   r.type);
  }
  return out;
}

}  // namespace sim
