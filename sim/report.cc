/*
 * Turns a finished run into two texts, the JSON report and the plain summary, reading the run only
 * through the const references in ReportContext. WriteReport goes down kReportSections, writes
 * each key and has that row's function write the value after it; WriteSummary goes down
 * kSummaryParts, whose functions append lines to one string. Row order in those two tables is
 * therefore the order of the output. DiffBlock and DescribeChange supply the config-block part of
 * the summary by comparing bytes kept from the boot with the final ones. The tree forms,
 * BuildReport and LogEntryJson, are parsed back from the written text, so there is one writer for
 * both.
 */
#include "sim/report.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "sim/crashlog.h"
#include "sim/gpio_community.h"
#include "sim/policy_catalog.h"
#include "sim/report_cpu.h"
#include "sim/report_gpio.h"
#include "sim/report_graphics.h"
#include "sim/report_mtrr.h"
#include "sim/trace_hub_device.h"

namespace sim {

namespace {
// The reference report is about 700 KB: one allocation for most reports.
constexpr size_t kReportReserve = 1024 * 1024;
}  // namespace

// Groups neighbouring differing bytes into one change, with no knowledge of field boundaries.
// Before 01 02 03 04 and after 01 FF FE 04 give a single change at offset 1, width 2. Two adjacent
// fields that both changed come out as one run, and a 32-bit field whose low byte alone changed
// comes out as width 1.
std::vector<FieldChange> DiffBlock(const std::vector<uint8_t>& before,
                                   const std::vector<uint8_t>& after) {
  const size_t end = std::max(before.size(), after.size());
  // The bounds tests come before the indexing, so neither vector is read past its end. A byte that
  // one side lacks counts as different even when the other side holds zero there.
  auto differs = [&](size_t i) {
    return i >= before.size() || i >= after.size() || before[i] != after[i];
  };
  std::vector<FieldChange> out;
  for (size_t i = 0; i < end;) {
    if (!differs(i)) {
      ++i;
      continue;
    }
    // Byte i is already known to differ, so the run holds at least one byte and `i = j` below
    // moves the outer loop forward.
    size_t j = i;
    while (j < end && differs(j)) ++j;
    FieldChange c;
    c.offset = static_cast<uint32_t>(i);
    c.width = static_cast<uint32_t>(j - i);
    for (size_t k = i; k < j; ++k) {
      // Each side contributes just the bytes it has. When the blocks differ in length, `before` or
      // `after` can be shorter than `width`, or empty, and DescribeChange tests for that.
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

// Goes from the last byte down so that the first byte ends up lowest: 34 12 gives 0x1234. The
// digit count follows the byte count, so 01 00 gives 0x0001 with its leading zeros. The bytes must
// fit the 64-bit accumulator, which the IsScalarWidth test in DescribeChange ensures.
std::string LittleEndianValue(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
  return fmt::format("0x{:0{}X}", v, 2 * bytes.size());
}

// Long runs are shortened to their first bytes; the width says how long they are.
std::string ShortBytes(const std::vector<uint8_t>& bytes) {
  constexpr size_t kShown = 16;
  if (bytes.empty()) return "(none)";
  if (bytes.size() <= kShown) return HexBytes(bytes);
  // The iterator arithmetic relies on the return above: here the vector has more than kShown
  // bytes.
  return HexBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + kShown)) + "...";
}

}  // namespace

// Uses the numeric form only when both sides hold the full width and that width is 1, 2, 4 or 8.
// Offset 0x10 with 00 00 turning into 34 12 reads "0x0010  16-bit  0x0000 -> 0x1234". A three-byte
// run, or one reaching past the end of the shorter block, is shown as raw bytes in memory order.
std::string DescribeChange(const FieldChange& c) {
  if (IsScalarWidth(c.width) && c.before.size() == c.width && c.after.size() == c.width) {
    return fmt::format("0x{:04X}  {}-bit  {} -> {}", c.offset, c.width * 8,
                       LittleEndianValue(c.before), LittleEndianValue(c.after));
  }
  return fmt::format("0x{:04X}  {} {}  {} -> {}", c.offset, c.width,
                     c.width == 1 ? "byte" : "bytes", ShortBytes(c.before), ShortBytes(c.after));
}

namespace {

// The policies section and the config-block summary both iterate over this list, so a kind missing
// here appears in neither.
constexpr PolicyKind kPolicyKinds[] = {PolicyKind::kSiliconPolicy, PolicyKind::kPreMemoryPolicy};

// An empty catalog name means the block is unknown to the catalog, and the GUID text stands in for
// it. The catalog must return a readable string, since its first character is read at once.
std::string BlockName(const pei::Guid& guid) {
  const char* name = CatalogBlockName(guid);
  return name[0] != '\0' ? std::string(name) : GuidText(guid);
}

// Writes a value only; the caller has to write the key first, as the `w.Key("value")` argument
// does at both call sites.
void PcdValue(JsonWriter& w, uint64_t value, bool is_bool) {
  if (is_bool) {
    w.Bool(value != 0);
  } else {
    w.Hex(value);
  }
}

// --- JSON sections -------------------------------------------------------------------

void PoliciesSection(const ReportContext& c, JsonWriter& w) {
  w.BeginObject();
  for (PolicyKind kind : kPolicyKinds) {
    const PolicyTableView table = c.platform.PolicyTable(kind);
    w.Key(PolicyName(kind));
    // A table that is not installed becomes null, which keeps it apart from an installed table
    // without blocks, written as an empty array.
    if (!table.installed) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const ConfigBlockView& b : table.blocks) {
      w.BeginObject();
      w.Key("guid").Guid(b.guid);
      w.Key("size").Uint(b.size);
      w.Key("address").Hex(b.address);
      w.Key("data").HexBytes(b.bytes);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

void PcdSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const PcdView& p : c.platform.Pcds()) {
    w.BeginObject();
    w.Key("token").Hex(p.token);
    PcdValue(w.Key("value"), p.value, p.is_bool);
    w.Key("given").Bool(p.given);
    w.Key("set").Bool(p.set);
    w.EndObject();
  }
  w.EndArray();
}

void PcdExSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const PcdExView& p : c.platform.PcdExs()) {
    w.BeginObject();
    w.Key("space").Guid(p.space);
    w.Key("token").Hex(p.token);
    PcdValue(w.Key("value"), p.value, p.is_bool);
    w.Key("given").Bool(p.given);
    w.Key("set").Bool(p.set);
    w.EndObject();
  }
  w.EndArray();
}

void HobsSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const HobView& h : c.platform.Hobs()) {
    w.BeginObject();
    w.Key("type").Hex(h.type);
    w.Key("address").Hex(h.address);
    // The key is written either way, so a reader finds "guid" on each HOB and tests it for null.
    if (h.guid) {
      w.Key("guid").Guid(*h.guid);
    } else {
      w.Key("guid").Null();
    }
    w.Key("data").HexBytes(h.data);
    w.EndObject();
  }
  w.EndArray();
}

void PpisInstalledSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const PpiView& p : c.platform.PpisInstalledByModule()) {
    w.BeginObject();
    w.Key("guid").Guid(p.guid);
    w.Key("interface").Hex(p.interface);
    w.Key("descriptor").Hex(p.descriptor);
    w.EndObject();
  }
  w.EndArray();
}

void AllocationsSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const AllocationView& a : c.platform.Allocations()) {
    const bool pages = a.kind == AllocationView::Kind::kPages;
    w.BeginObject();
    w.Key("kind").String(pages ? "pages" : "pool");
    w.Key("address").Hex(a.address);
    w.Key("size").Uint(a.size);
    // Optional members: the memory type is written for page allocations alone, and
    // "data_truncated" appears only when fewer bytes are held than were allocated. Consumers
    // should take the length from "size", not from the length of "data".
    if (pages) w.Key("memory_type").Hex(a.memory_type);
    w.Key("data").HexBytes(a.bytes);
    if (a.bytes.size() < a.size) w.Key("data_truncated").Bool(true);
    w.EndObject();
  }
  w.EndArray();
}

// Every byte that is not zero at the end, and every byte the scenario gave.
void CmosSection(const ReportContext& c, JsonWriter& w) {
  w.BeginObject();
  const auto& cmos = c.platform.cmos();
  for (size_t i = 0; i < cmos.size(); ++i) {
    if (cmos[i] != 0 || c.scenario.cmos.count(static_cast<uint8_t>(i))) {
      w.Key(HexText(i)).Hex(cmos[i]);
    }
  }
  w.EndObject();
}

void Port80Section(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const Port80Write& p : c.platform.port80()) {
    w.BeginObject();
    w.Key("value").Hex(p.value);
    // The recorded width is in bytes and the report gives bits, so a two-byte write is reported as
    // 16.
    w.Key("width").Int(8 * static_cast<int>(p.width));
    w.EndObject();
  }
  w.EndArray();
}

// Trace-hub messages in the order they ended, as the channel window logged them: each
// is its log entry without the entry's type.
void TraceSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const LogEntry& e : c.platform.log().entries()) {
    if (std::strcmp(e.type, "trace_message") != 0) continue;
    w.BeginObject();
    WriteLogFields(w, e);
    w.EndObject();
  }
  w.EndArray();
}

// Lists only the events in `outcome.results`. An event with no handler keeps its row with an empty
// array, while events in `outcome.skipped` are left to SummaryEvents.
void ResultsSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const EventResult& r : c.outcome.results) {
    w.BeginObject();
    w.Key("event").String(EventName(r.kind));
    w.Key("handlers").BeginArray();
    for (const HandlerRun& h : r.handlers) {
      w.BeginObject();
      w.Key("handler").String(h.name);
      w.Key("status").Hex(h.status);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

void ResetSection(const ReportContext& c, JsonWriter& w) {
  const std::optional<ResetCall>& r = c.platform.reset();
  // A run without a recorded reset still needs a value after the "reset" key, hence the null.
  if (!r) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("type").Hex(r->type);
  w.Key("status").Hex(r->status);
  w.Key("data_size").Uint(r->data_size);
  w.Key("data_address").Hex(r->data_address);
  w.Key("data").HexBytes(r->data);
  w.EndObject();
}

// Numbers, booleans and PCI locations are taken from the field itself, while texts and GUIDs are
// fetched through the entry. WriteLogFields has already written the key, so a new kind needs a
// case here or its key would be left without a value.
void WriteFieldValue(JsonWriter& w, const LogEntry& e, const LogField& f) {
  switch (f.kind) {
    case LogField::Kind::kHex:
      w.Hex(f.value);
      return;
    case LogField::Kind::kDec:
      w.Uint(f.value);
      return;
    case LogField::Kind::kBool:
      w.Bool(f.value != 0);
      return;
    case LogField::Kind::kText:
    case LogField::Kind::kStaticText:
      w.String(e.TextOf(f));
      return;
    case LogField::Kind::kGuid:
      w.Guid(e.GuidOf(f));
      return;
    case LogField::Kind::kPci:
      w.String(PciFieldText(f.value));
      return;
  }
}

}  // namespace

// Works in two passes: the first settles the output name of each field, the second drops repeats
// and writes. Repeats are compared after renaming, so in a hob_create entry a field "type" and a
// field "hob_type" count as the same key.
void WriteLogFields(JsonWriter& w, const LogEntry& e) {
  // `type` names the entry; a field of that name (the HOB type of hob_create, say) is
  // written as "<first word of the entry type>_type", e.g. "hob_type".
  std::string renamed;
  // Holds the names of up to 16 fields without a heap allocation; larger entries use `many`, and
  // `keys` points at whichever is in use. The views own no text, which is why `renamed` is
  // declared outside the loop: it must live until the last key is written.
  std::string_view few[16];
  std::vector<std::string_view> many;
  if (e.field_count() > std::size(few)) many.resize(e.field_count());
  std::string_view* const keys = many.empty() ? few : many.data();
  const size_t count = e.field_count();
  size_t i = 0;
  for (const LogField& f : e) {
    if (std::strcmp(f.name, "type") == 0) {
      const std::string_view type = e.type;
      // If the type has no underscore, find returns npos and substr keeps the whole word, so
      // "reset" would give "reset_type".
      renamed.assign(type.substr(0, type.find('_'))).append("_type");
      keys[i++] = renamed;
    } else {
      keys[i++] = f.name;
    }
  }
  // A JSON object has one member per key: a name given twice is written once, where
  // it first appears, with the value given last.
  const LogField* const fields = e.begin();
  // Fields a=1, b=2, a=3 are written as a=3, b=2: at i=0 the inner scan moves `value` on to index
  // 2, and at i=2 the earlier match skips the field. Both scans are linear, so the cost grows with
  // the square of the field count.
  for (i = 0; i < count; ++i) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = keys[j] == keys[i];
    if (seen) continue;
    size_t value = i;
    for (size_t j = i + 1; j < count; ++j) {
      if (keys[j] == keys[i]) value = j;
    }
    w.Key(keys[i]);
    WriteFieldValue(w, e, fields[value]);
  }
}

void WriteLogEntry(JsonWriter& w, const LogEntry& e) {
  w.BeginObject();
  w.Key("type").String(e.type);
  WriteLogFields(w, e);
  w.EndObject();
}

// Parsing the written text gives the tree the same renaming and repeat handling as the report.
// Json::parse throws if the text is not valid JSON.
Json LogEntryJson(const LogEntry& e) {
  std::string text;
  JsonWriter w(text);
  WriteLogEntry(w, e);
  return Json::parse(text);
}

namespace {

void LogSection(const ReportContext& c, JsonWriter& w) {
  w.BeginArray();
  for (const LogEntry& e : c.platform.log().entries()) WriteLogEntry(w, e);
  w.EndArray();
}

void GpioSection(const ReportContext& c, JsonWriter& w) { WriteGpioSection(w, c.platform); }
// The crash-log section is a small tree of its own (a few HOBs at most).
void CrashLogSection(const ReportContext& c, JsonWriter& w) { w.Value(CrashLogReport(c.platform)); }
void MtrrSection(const ReportContext& c, JsonWriter& w) {
  WriteMtrrSection(w, MtrrRecordFor(c, c.platform.RecordedMtrrSettings()));
}
void FirmwareVolumeSection(const ReportContext& c, JsonWriter& w) {
  WriteFirmwareVolumeSection(w, c.platform);
}
void TraceHubsSection(const ReportContext& c, JsonWriter& w) {
  WriteTraceHubsSection(w, c.platform);
}
void MicrocodeSection(const ReportContext& c, JsonWriter& w) {
  WriteMicrocodeSection(w, c.scenario, c.platform);
}

// `write` must produce exactly one JSON value, null included, because WriteReport has already
// written `key`; writing none or two would break the enclosing object.
struct ReportSection {
  const char* key;
  void (*write)(const ReportContext&, JsonWriter&);
};

// The report's top-level keys, in the order they appear. A new capability adds its
// section with two small edits: a `void <Name>Section(const ReportContext&, JsonWriter&)`
// function above that reads the platform's inspection API (and the outcome, for
// per-event data) and writes the section's value, and one row here, before `results`
// (so that results and the long log stay last). Describe the new key in
// docs/report.md. A summary part, if any, goes the same way: a function and a row in
// kSummaryParts below.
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
    {"firmware_volume", FirmwareVolumeSection},
    {"trace_hubs", TraceHubsSection},
    {"microcode", MicrocodeSection},
    {"results", ResultsSection},
    {"log", LogSection},
};

// --- Summary parts -----------------------------------------------------------------

template <typename... Args>
void Put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  // Appends to what `out` already holds, so several parts can share one string.
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

void SummaryEvents(const ReportContext& c, std::string& out) {
  out += "events:\n";
  for (const EventResult& r : c.outcome.results) {
    Put(out, "  {}\n", EventName(r.kind));
    if (r.handlers.empty()) out += "    (no module handler ran)\n";
    for (const HandlerRun& h : r.handlers) {
      // Pads the name to 36 columns so that the statuses line up: a 10-character name gets 26
      // spaces. Names of 36 characters or more get a single space, which also keeps the unsigned
      // subtraction from wrapping. The padding is an empty string printed with `pad` as its field
      // width.
      const size_t pad = h.name.size() < 36 ? 36 - h.name.size() : 1;
      Put(out, "    {}{:{}}{}\n", h.name, "", pad, AsHex{h.status});
    }
  }
  // Skipped events are printed after those that ran, so a run that ended early still accounts for
  // them.
  for (EventKind kind : c.outcome.skipped) {
    Put(out, "  {}\n    (not run: the run had ended)\n", EventName(kind));
  }
  if (const auto& r = c.platform.reset()) {
    Put(out, "reset: ResetSystem2 type {}, status {}\n", AsHex{r->type}, AsHex{r->status});
  }
}

void SummaryPpis(const ReportContext& c, std::string& out) {
  const std::vector<PpiView> ppis = c.platform.PpisInstalledByModule();
  Put(out, "PPIs installed by the module: {}\n", ppis.size());
  for (const PpiView& p : ppis) Put(out, "  {}  interface {}\n", p.guid, AsHex{p.interface});
}

void SummaryHobs(const ReportContext& c, std::string& out) {
  // The list only grows: the HOBs at boot, less the end-of-list HOB, are the start of
  // the final list (the first new HOB takes the old end-of-list HOB's place).
  size_t at_boot = 0;
  // Adds 1 for each HOB other than the end-of-list one, type 0xFFFF. With A, B, end at boot and A,
  // B, C, D, end now, at_boot is 2 and the loop below keeps C and D. This rests on boot HOBs
  // keeping their positions, as they are matched by index and not by content.
  for (const HobView& h : c.outcome.initial_hobs) at_boot += h.type != 0xFFFF;
  std::vector<HobView> built;
  size_t index = 0;
  for (HobView& h : c.platform.Hobs()) {
    if (h.type == 0xFFFF) continue;
    if (index++ >= at_boot) built.push_back(std::move(h));
  }
  Put(out, "HOBs built: {}\n", built.size());
  for (const HobView& h : built) {
    Put(out, "  type {}", AsHex{h.type});
    if (h.guid) Put(out, "  {}", *h.guid);
    Put(out, "  {} data bytes\n", h.data.size());
  }
}

void PcdValueText(std::string& out, uint64_t value, bool is_bool) {
  if (is_bool) {
    out += value != 0 ? "true" : "false";
  } else {
    AppendHex(out, value);
  }
}

// The lines are collected in a separate string because the count that heads them is known only
// after both PCD lists have been walked. Dynamic PCDs that the run did not set are left out here,
// though the JSON sections list them with "set" false.
void SummaryPcds(const ReportContext& c, std::string& out) {
  std::string lines;
  size_t count = 0;
  for (const PcdView& p : c.platform.Pcds()) {
    if (!p.set) continue;
    Put(lines, "  {} = ", AsHex{p.token});
    PcdValueText(lines, p.value, p.is_bool);
    lines += '\n';
    ++count;
  }
  for (const PcdExView& p : c.platform.PcdExs()) {
    if (!p.set) continue;
    Put(lines, "  {} {} = ", p.space, AsHex{p.token});
    PcdValueText(lines, p.value, p.is_bool);
    lines += '\n';
    ++count;
  }
  Put(out, "PCDs set: {}\n", count);
  out += lines;
}

void SummaryAllocations(const ReportContext& c, std::string& out) {
  uint64_t pool = 0, pages = 0;
  const std::vector<AllocationView> held = c.platform.Allocations();
  // The conditional yields a reference to one of the two totals, so the size is added to the right
  // one. Anything that is not pool counts as pages.
  for (const AllocationView& a : held)
    (a.kind == AllocationView::Kind::kPool ? pool : pages) += a.size;
  Put(out, "memory held: {} allocation(s), {} bytes of pool, {} bytes of pages\n", held.size(),
      pool, pages);
  const std::vector<uint32_t>& refused = c.platform.pool_requests_refused();
  // The emptiness test also protects the max_element call below, whose result must not be
  // dereferenced for an empty range.
  if (!refused.empty()) {
    Put(out,
        "pool requests refused: {}, above the {} bytes one memory-pool HOB holds (largest {} "
        "bytes)\n",
        refused.size(), AsHex{kPoolRequestLimit},
        AsHex{*std::max_element(refused.begin(), refused.end())});
  }
}

void SummaryPort80(const ReportContext& c, std::string& out) {
  out += "port 0x80:";
  if (c.platform.port80().empty()) out += " (none)";
  for (const Port80Write& w : c.platform.port80()) Put(out, " {}", AsHex{w.value});
  out += '\n';
}

// One line per decoded trace message: header, origin GUID and text, with control
// characters escaped so each message stays on its line.
void SummaryTrace(const ReportContext& c, std::string& out) {
  std::vector<const LogEntry*> messages;
  for (const LogEntry& e : c.platform.log().entries()) {
    if (std::strcmp(e.type, "trace_message") == 0) messages.push_back(&e);
  }
  if (messages.empty()) return;
  Put(out, "trace: {} message(s)\n", messages.size());
  for (const LogEntry* e : messages) {
    Put(out, "  {}  {}  \"", AsHex{e->Number("header")}, e->Text("guid"));
    // Taking each character as unsigned keeps bytes from 0x80 up positive, so they print as two
    // hex digits and not as a negative number. A line feed becomes \n, a tab becomes \x09, and
    // printable ASCII passes through as it is.
    for (unsigned char ch : e->Text("text")) {
      if (ch == '\n') {
        out += "\\n";
      } else if (ch < 0x20 || ch >= 0x7F) {
        Put(out, "\\x{:02X}", ch);
      } else {
        out += static_cast<char>(ch);
      }
    }
    out += "\"\n";
  }
}

// Walks the final tables and looks up each block's boot-time bytes. A block that exists only in
// the boot-time table is therefore not mentioned.
void SummaryConfigBlocks(const ReportContext& c, std::string& out) {
  out += "config blocks changed:\n";
  bool any = false;
  for (PolicyKind kind : kPolicyKinds) {
    const PolicyTableView& initial = c.outcome.InitialPolicy(kind);
    const PolicyTableView final_table = c.platform.PolicyTable(kind);
    for (const ConfigBlockView& b : final_table.blocks) {
      const std::vector<uint8_t>* before = nullptr;
      for (const ConfigBlockView& i : initial.blocks) {
        // Blocks are matched by address, not by GUID, so two blocks sharing a GUID are still told
        // apart. With no match `before` stays null and the block is compared with an empty vector:
        // a new 4-byte block shows as one change, "(none)" to its bytes.
        if (i.address == b.address) before = &i.bytes;
      }
      const std::vector<FieldChange> changes =
          DiffBlock(before ? *before : std::vector<uint8_t>(), b.bytes);
      if (changes.empty()) continue;
      any = true;
      Put(out, "  {} {}: {}{}", PolicyName(kind), BlockName(b.guid), changes.size(),
          changes.size() == 1 ? " change\n" : " changes\n");
      for (const FieldChange& ch : changes) Put(out, "    {}\n", DescribeChange(ch));
    }
  }
  if (!any) out += "  (none)\n";
}

void SummaryGpio(const ReportContext& c, std::string& out) { AppendGpioSummary(c.platform, out); }

// What the system-agent update reserved, found and converted.
void SummarySystemAgent(const ReportContext& c, std::string& out) {
  AppendTraceHubMemorySummary(c.platform, out);
  AppendGraphicsSummary(c.platform, out);
}

// The microcode patch chosen and the per-processor region.
void SummaryCpu(const ReportContext& c, std::string& out) {
  AppendMicrocodeSummary(c.scenario, c.platform, out);
  AppendPerProcessorRegionSummary(c.scenario, c.platform, out);
}

// The memory map the caching plan's record gives, when the plan handed one over.
void SummaryMtrr(const ReportContext& c, std::string& out) {
  const std::optional<MtrrRecordOfRun> r = MtrrRecordFor(c, c.platform.RecordedMtrrSettings());
  // Without a record the part prints nothing, not even a heading; the JSON section passes the same
  // optional on to its writer instead.
  if (!r) return;
  out += DescribeMtrrMap(MtrrMemoryMap(r->record, r->address_width, r->variable_count));
}

// The parts of the summary, in order; a capability with something to show adds a
// function above and a row here.
void (*const kSummaryParts[])(const ReportContext&, std::string&) = {
    SummaryEvents,       SummaryPpis,        SummaryHobs,   SummaryPcds,
    SummaryAllocations,  SummarySystemAgent, SummaryPort80, SummaryTrace,
    SummaryConfigBlocks, SummaryCpu,         SummaryGpio,   SummaryMtrr,
};

}  // namespace

// Appends, so anything already in `out` stays in front of the report. Key hands back the writer,
// which lets each section start directly at its value.
void WriteReport(const ReportContext& context, std::string& out) {
  JsonWriter w(out);
  w.BeginObject();
  w.Key("scenario").String(context.scenario.file);
  for (const ReportSection& s : kReportSections) s.write(context, w.Key(s.key));
  w.EndObject();
  out += '\n';
}

std::string ReportText(const ReportContext& context) {
  std::string out;
  out.reserve(kReportReserve);
  WriteReport(context, out);
  return out;
}

// The line feed that ends the text is whitespace to the parser. Malformed output from any section
// would surface here as a parse exception.
Json BuildReport(const ReportContext& context) { return Json::parse(ReportText(context)); }

// A part may append nothing at all, unlike a report section, because no key is waiting for a
// value.
void WriteSummary(const ReportContext& context, std::string& out) {
  Put(out, "scenario: {}\n", context.scenario.file);
  for (auto part : kSummaryParts) part(context, out);
}

std::string BuildSummary(const ReportContext& context) {
  std::string out;
  WriteSummary(context, out);
  return out;
}

}  // namespace sim
