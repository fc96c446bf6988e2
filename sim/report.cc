#include "sim/report.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "sim/crashlog.h"
#include "sim/gpio_community.h"
#include "sim/policy_catalog.h"
#include "sim/report_mtrr.h"

namespace sim {

std::string HexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::vector<FieldChange> DiffBlock(const std::vector<uint8_t>& before,
                                   const std::vector<uint8_t>& after) {
  const size_t end = std::max(before.size(), after.size());
  auto differs = [&](size_t i) {
    return i >= before.size() || i >= after.size() || before[i] != after[i];
  };
  std::vector<FieldChange> out;
  for (size_t i = 0; i < end;) {
    if (!differs(i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < end && differs(j)) ++j;
    FieldChange c;
    c.offset = static_cast<uint32_t>(i);
    c.width = static_cast<uint32_t>(j - i);
    for (size_t k = i; k < j; ++k) {
      if (k < before.size()) c.before.push_back(before[k]);
      if (k < after.size()) c.after.push_back(after[k]);
    }
    out.push_back(std::move(c));
    i = j;
  }
  return out;
}

namespace {

bool IsScalarWidth(uint32_t width) { return width == 1 || width == 2 || width == 4 || width == 8; }

std::string LittleEndianValue(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(bytes.size() * 2),
                static_cast<unsigned long long>(v));
  return text;
}

// Long runs are shortened to their first bytes; the width says how long they are.
std::string ShortBytes(const std::vector<uint8_t>& bytes) {
  constexpr size_t kShown = 16;
  if (bytes.empty()) return "(none)";
  if (bytes.size() <= kShown) return HexBytes(bytes);
  return HexBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + kShown)) + "...";
}

}  // namespace

std::string DescribeChange(const FieldChange& c) {
  char offset[16];
  std::snprintf(offset, sizeof offset, "0x%04X", c.offset);
  std::string out = offset;
  if (IsScalarWidth(c.width) && c.before.size() == c.width && c.after.size() == c.width) {
    out += "  " + std::to_string(c.width * 8) + "-bit  " + LittleEndianValue(c.before) + " -> " +
           LittleEndianValue(c.after);
  } else {
    out += "  " + std::to_string(c.width) + (c.width == 1 ? " byte  " : " bytes  ") +
           ShortBytes(c.before) + " -> " + ShortBytes(c.after);
  }
  return out;
}

namespace {

constexpr PolicyKind kPolicyKinds[] = {PolicyKind::kSiliconPolicy, PolicyKind::kPreMemoryPolicy};

std::string BlockName(const pei::Guid& guid) {
  const char* name = CatalogBlockName(guid);
  return name[0] != '\0' ? std::string(name) : FormatGuid(guid);
}

Json PcdValue(uint64_t value, bool is_bool) {
  return is_bool ? Json(value != 0) : Json(HexNumber(value));
}

// --- JSON sections -------------------------------------------------------------------

Json PoliciesSection(const ReportContext& c) {
  Json out = Json::object();
  for (PolicyKind kind : kPolicyKinds) {
    const PolicyTableView table = c.platform.PolicyTable(kind);
    if (!table.installed) {
      out[PolicyName(kind)] = nullptr;
      continue;
    }
    Json blocks = Json::array();
    for (const ConfigBlockView& b : table.blocks) {
      blocks.push_back({{"guid", FormatGuid(b.guid)},
                        {"size", b.size},
                        {"address", HexNumber(b.address)},
                        {"data", HexBytes(b.bytes)}});
    }
    out[PolicyName(kind)] = std::move(blocks);
  }
  return out;
}

Json PcdSection(const ReportContext& c) {
  Json out = Json::array();
  for (const PcdView& p : c.platform.Pcds()) {
    out.push_back({{"token", HexNumber(p.token)},
                   {"value", PcdValue(p.value, p.is_bool)},
                   {"given", p.given},
                   {"set", p.set}});
  }
  return out;
}

Json PcdExSection(const ReportContext& c) {
  Json out = Json::array();
  for (const PcdExView& p : c.platform.PcdExs()) {
    out.push_back({{"space", FormatGuid(p.space)},
                   {"token", HexNumber(p.token)},
                   {"value", PcdValue(p.value, p.is_bool)},
                   {"given", p.given},
                   {"set", p.set}});
  }
  return out;
}

Json HobsSection(const ReportContext& c) {
  Json out = Json::array();
  for (const HobView& h : c.platform.Hobs()) {
    out.push_back({{"type", HexNumber(h.type)},
                   {"address", HexNumber(h.address)},
                   {"guid", h.guid ? Json(FormatGuid(*h.guid)) : Json(nullptr)},
                   {"data", HexBytes(h.data)}});
  }
  return out;
}

Json PpisInstalledSection(const ReportContext& c) {
  Json out = Json::array();
  for (const PpiView& p : c.platform.PpisInstalledByModule()) {
    out.push_back({{"guid", FormatGuid(p.guid)},
                   {"interface", HexNumber(p.interface)},
                   {"descriptor", HexNumber(p.descriptor)}});
  }
  return out;
}

Json AllocationsSection(const ReportContext& c) {
  Json out = Json::array();
  for (const AllocationView& a : c.platform.Allocations()) {
    Json entry = {{"kind", a.kind == AllocationView::Kind::kPool ? "pool" : "pages"},
                  {"address", HexNumber(a.address)},
                  {"size", a.size}};
    if (a.kind == AllocationView::Kind::kPages) entry["memory_type"] = HexNumber(a.memory_type);
    entry["data"] = HexBytes(a.bytes);
    out.push_back(std::move(entry));
  }
  return out;
}

// Every byte that is not zero at the end, and every byte the scenario gave.
Json CmosSection(const ReportContext& c) {
  Json out = Json::object();
  const auto& cmos = c.platform.cmos();
  for (size_t i = 0; i < cmos.size(); ++i) {
    if (cmos[i] != 0 || c.scenario.cmos.count(static_cast<uint8_t>(i))) {
      out[HexNumber(i)] = HexNumber(cmos[i]);
    }
  }
  return out;
}

Json Port80Section(const ReportContext& c) {
  Json out = Json::array();
  for (const Port80Write& w : c.platform.port80()) {
    out.push_back({{"value", HexNumber(w.value)}, {"width", 8 * static_cast<int>(w.width)}});
  }
  return out;
}

// Trace-hub messages in the order they ended, as the channel window logged them.
Json TraceSection(const ReportContext& c) {
  Json out = Json::array();
  for (const LogEntry& e : c.platform.log().entries()) {
    if (std::string(e.type) != "trace_message") continue;
    Json message = LogEntryJson(e);
    message.erase("type");
    out.push_back(std::move(message));
  }
  return out;
}

Json ResultsSection(const ReportContext& c) {
  Json out = Json::array();
  for (const EventResult& r : c.outcome.results) {
    Json handlers = Json::array();
    for (const HandlerRun& h : r.handlers) {
      handlers.push_back({{"handler", h.name}, {"status", HexNumber(h.status)}});
    }
    out.push_back({{"event", EventName(r.kind)}, {"handlers", std::move(handlers)}});
  }
  return out;
}

Json ResetSection(const ReportContext& c) {
  const std::optional<ResetCall>& r = c.platform.reset();
  if (!r) return nullptr;
  return {{"type", HexNumber(r->type)},
          {"status", HexNumber(r->status)},
          {"data_size", r->data_size},
          {"data_address", HexNumber(r->data_address)},
          {"data", HexBytes(r->data)}};
}

}  // namespace

Json LogEntryJson(const LogEntry& e) {
  Json out = {{"type", e.type}};
  // `type` names the entry; a field of that name (the HOB type of hob_create, say) is
  // written as "<first word of the entry type>_type", e.g. "hob_type".
  const std::string entry_type = e.type;
  const std::string renamed_type = entry_type.substr(0, entry_type.find('_')) + "_type";
  for (const LogField& f : e.fields) {
    const std::string name = std::string(f.name) == "type" ? renamed_type : f.name;
    switch (f.kind) {
      case LogField::Kind::kHex:
        out[name] = HexNumber(f.number);
        break;
      case LogField::Kind::kDec:
        out[name] = f.number;
        break;
      case LogField::Kind::kText:
        out[name] = f.text;
        break;
      case LogField::Kind::kBool:
        out[name] = f.number != 0;
        break;
    }
  }
  return out;
}

namespace {

Json LogSection(const ReportContext& c) {
  Json out = Json::array();
  for (const LogEntry& e : c.platform.log().entries()) out.push_back(LogEntryJson(e));
  return out;
}

Json GpioSection(const ReportContext& c) { return GpioReport(c.platform); }
Json MtrrSection(const ReportContext& c) {
  return MtrrReportFor(c, c.platform.RecordedMtrrSettings());
}
Json CrashLogSection(const ReportContext& c) { return CrashLogReport(c.platform); }

struct ReportSection {
  const char* key;
  Json (*write)(const ReportContext&);
};

// The report's top-level keys, in the order they appear. A new capability adds its
// section with two small edits: a `Json <Name>Section(const ReportContext&)` function
// above that reads the platform's inspection API (and the outcome, for per-event data),
// and one row here, before `results` (so that results and the long log stay last).
// Describe the new key in docs/report.md. A summary part, if any, goes the same way:
// a function and a row in kSummaryParts below.
const ReportSection kReportSections[] = {
    {"policies", PoliciesSection},
    {"pcd", PcdSection},
    {"pcd_ex", PcdExSection},
    {"hobs", HobsSection},
    {"ppis_installed", PpisInstalledSection},
    {"allocations", AllocationsSection},
    {"cmos", CmosSection},
    {"port80", Port80Section},
    {"trace", TraceSection},
    {"reset", ResetSection},
    {"gpio", GpioSection},
    {"crashlog", CrashLogSection},
    {"mtrr", MtrrSection},
    {"results", ResultsSection},
    {"log", LogSection},
};

// --- Summary parts -----------------------------------------------------------------

void SummaryEvents(const ReportContext& c, std::ostream& out) {
  out << "events:\n";
  for (const EventResult& r : c.outcome.results) {
    out << "  " << EventName(r.kind) << "\n";
    if (r.handlers.empty()) out << "    (no module handler ran)\n";
    for (const HandlerRun& h : r.handlers) {
      out << "    " << h.name << std::string(h.name.size() < 36 ? 36 - h.name.size() : 1, ' ')
          << HexNumber(h.status) << "\n";
    }
  }
  for (EventKind kind : c.outcome.skipped) {
    out << "  " << EventName(kind) << "\n    (not run: the run had ended)\n";
  }
  if (const auto& r = c.platform.reset()) {
    out << "reset: ResetSystem2 type " << HexNumber(r->type) << ", status " << HexNumber(r->status)
        << "\n";
  }
}

void SummaryPpis(const ReportContext& c, std::ostream& out) {
  const std::vector<PpiView> ppis = c.platform.PpisInstalledByModule();
  out << "PPIs installed by the module: " << ppis.size() << "\n";
  for (const PpiView& p : ppis) {
    out << "  " << FormatGuid(p.guid) << "  interface " << HexNumber(p.interface) << "\n";
  }
}

void SummaryHobs(const ReportContext& c, std::ostream& out) {
  // The list only grows: the HOBs at boot, less the end-of-list HOB, are the start of
  // the final list (the first new HOB takes the old end-of-list HOB's place).
  size_t at_boot = 0;
  for (const HobView& h : c.outcome.initial_hobs) at_boot += h.type != 0xFFFF;
  std::vector<HobView> built;
  size_t index = 0;
  for (HobView& h : c.platform.Hobs()) {
    if (h.type == 0xFFFF) continue;
    if (index++ >= at_boot) built.push_back(std::move(h));
  }
  out << "HOBs built: " << built.size() << "\n";
  for (const HobView& h : built) {
    out << "  type " << HexNumber(h.type);
    if (h.guid) out << "  " << FormatGuid(*h.guid);
    out << "  " << h.data.size() << " data bytes\n";
  }
}

void SummaryPcds(const ReportContext& c, std::ostream& out) {
  std::vector<std::string> lines;
  for (const PcdView& p : c.platform.Pcds()) {
    if (p.set) {
      lines.push_back(HexNumber(p.token) + " = " +
                      (p.is_bool ? std::string(p.value ? "true" : "false") : HexNumber(p.value)));
    }
  }
  for (const PcdExView& p : c.platform.PcdExs()) {
    if (p.set) {
      lines.push_back(FormatGuid(p.space) + " " + HexNumber(p.token) + " = " +
                      (p.is_bool ? std::string(p.value ? "true" : "false") : HexNumber(p.value)));
    }
  }
  out << "PCDs set: " << lines.size() << "\n";
  for (const std::string& l : lines) out << "  " << l << "\n";
}

void SummaryAllocations(const ReportContext& c, std::ostream& out) {
  uint64_t pool = 0, pages = 0;
  const std::vector<AllocationView> held = c.platform.Allocations();
  for (const AllocationView& a : held)
    (a.kind == AllocationView::Kind::kPool ? pool : pages) += a.size;
  out << "memory held: " << held.size() << " allocation(s), " << pool << " bytes of pool, " << pages
      << " bytes of pages\n";
  const std::vector<uint32_t>& refused = c.platform.pool_requests_refused();
  if (!refused.empty()) {
    out << "pool requests refused: " << refused.size() << ", above the "
        << HexNumber(kPoolRequestLimit) << " bytes one memory-pool HOB holds (largest "
        << HexNumber(*std::max_element(refused.begin(), refused.end())) << " bytes)\n";
  }
}

void SummaryPort80(const ReportContext& c, std::ostream& out) {
  out << "port 0x80:";
  if (c.platform.port80().empty()) out << " (none)";
  for (const Port80Write& w : c.platform.port80()) out << " " << HexNumber(w.value);
  out << "\n";
}

// One line per decoded trace message: header, origin GUID and text, with control
// characters escaped so each message stays on its line.
void SummaryTrace(const ReportContext& c, std::ostream& out) {
  std::vector<const LogEntry*> messages;
  for (const LogEntry& e : c.platform.log().entries()) {
    if (std::string(e.type) == "trace_message") messages.push_back(&e);
  }
  if (messages.empty()) return;
  out << "trace: " << messages.size() << " message(s)\n";
  for (const LogEntry* e : messages) {
    std::string text;
    for (unsigned char ch : e->Text("text")) {
      if (ch == '\n') {
        text += "\\n";
      } else if (ch < 0x20 || ch >= 0x7F) {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02X", ch);
        text += esc;
      } else {
        text += static_cast<char>(ch);
      }
    }
    out << "  " << HexNumber(e->Number("header")) << "  " << e->Text("guid") << "  \"" << text
        << "\"\n";
  }
}

void SummaryConfigBlocks(const ReportContext& c, std::ostream& out) {
  out << "config blocks changed:\n";
  bool any = false;
  for (PolicyKind kind : kPolicyKinds) {
    const PolicyTableView& initial = c.outcome.InitialPolicy(kind);
    const PolicyTableView final_table = c.platform.PolicyTable(kind);
    for (const ConfigBlockView& b : final_table.blocks) {
      const std::vector<uint8_t>* before = nullptr;
      for (const ConfigBlockView& i : initial.blocks) {
        if (i.address == b.address) before = &i.bytes;
      }
      const std::vector<FieldChange> changes =
          DiffBlock(before ? *before : std::vector<uint8_t>(), b.bytes);
      if (changes.empty()) continue;
      any = true;
      out << "  " << PolicyName(kind) << " " << BlockName(b.guid) << ": " << changes.size()
          << (changes.size() == 1 ? " change\n" : " changes\n");
      for (const FieldChange& ch : changes) out << "    " << DescribeChange(ch) << "\n";
    }
  }
  if (!any) out << "  (none)\n";
}

void SummaryGpio(const ReportContext& c, std::ostream& out) { GpioSummary(c.platform, out); }

// The memory map the caching plan's record gives, when the plan handed one over.
void SummaryMtrr(const ReportContext& c, std::ostream& out) {
  const Json section = MtrrSection(c);
  if (section.is_null()) return;
  std::vector<MtrrMapRange> map;
  for (const Json& r : section["map"]) {
    map.push_back({std::stoull(r["base"].get<std::string>(), nullptr, 16),
                   std::stoull(r["end"].get<std::string>(), nullptr, 16),
                   r["type"].get<std::string>()});
  }
  out << DescribeMtrrMap(map);
}

// The parts of the summary, in order; a capability with something to show adds a
// function above and a row here.
void (*const kSummaryParts[])(const ReportContext&, std::ostream&) = {
    SummaryEvents, SummaryPpis,         SummaryHobs, SummaryPcds, SummaryAllocations,
    SummaryPort80, SummaryTrace, SummaryConfigBlocks, SummaryGpio, SummaryMtrr,
};

}  // namespace

Json BuildReport(const ReportContext& context) {
  Json report = Json::object();
  report["scenario"] = context.scenario.file;
  for (const ReportSection& s : kReportSections) report[s.key] = s.write(context);
  return report;
}

std::string BuildSummary(const ReportContext& context) {
  std::ostringstream out;
  out << "scenario: " << context.scenario.file << "\n";
  for (auto part : kSummaryParts) part(context, out);
  return out.str();
}

}  // namespace sim
