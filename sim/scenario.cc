// The scenario loader: a schema-driven walk over the YAML tree. Each top-level key has
// one parse function (listed in kTopLevelKeys); every map is checked for unknown and
// duplicate keys before its entries are read, and every scalar is converted by one of
// a few strict readers (integers, booleans, hex blobs, GUIDs) that throw a
// ScenarioError naming the line and the dotted key path.
//
// The walk only descends into keys it knows, to a fixed depth, so aliases that point
// back into the document cannot make it loop. What the entries ask for (variable bytes,
// bytes placed in memory, events) is charged to the scenario's limits
// (sim/scenario_limits.h) before it is allocated, entry by entry.
#include "sim/scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "sim/format.h"
#include "sim/yaml_document.h"

namespace sim {

ScenarioError::ScenarioError(std::string file, int line, std::string key, std::string expected)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + key + ": " + expected),
      file_(std::move(file)),
      line_(line),
      key_(std::move(key)),
      expected_(std::move(expected)) {}

void Scenario::Fail(const SourceLoc& loc, const std::string& expected) const {
  throw ScenarioError(file, loc, expected);
}

const char* EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kDispatch:
      return "dispatch";
    case EventKind::kPolicyService:
      return "policy-service";
    case EventKind::kPatchTarget:
      return "patch-target";
    case EventKind::kDispatchSignal:
      return "dispatch-signal";
    case EventKind::kEndOfPei:
      return "end-of-pei";
  }
  return "?";
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexField(std::string_view text, uint64_t* out) {
  uint64_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseGuid(std::string_view t, pei::Guid* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  if (t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-') return false;
  uint64_t d1, d2, d3, d4a, d4b;
  if (!ParseHexField(t.substr(1, 8), &d1) || !ParseHexField(t.substr(10, 4), &d2) ||
      !ParseHexField(t.substr(15, 4), &d3) || !ParseHexField(t.substr(20, 4), &d4a) ||
      !ParseHexField(t.substr(25, 12), &d4b)) {
    return false;
  }
  out->data1 = static_cast<uint32_t>(d1);
  out->data2 = static_cast<uint16_t>(d2);
  out->data3 = static_cast<uint16_t>(d3);
  out->data4[0] = static_cast<uint8_t>(d4a >> 8);
  out->data4[1] = static_cast<uint8_t>(d4a);
  for (int i = 0; i < 6; ++i) out->data4[2 + i] = static_cast<uint8_t>(d4b >> (8 * (5 - i)));
  return true;
}

namespace {

// Setup variables the module reads: their vendor GUIDs and the size a scenario entry
// gets when it gives neither `size` nor `data`.
struct KnownVariable {
  const char* name;
  const char* vendor;
  uint32_t size;  // 0: stored as the scenario gives it (size queried by the reader)
};
constexpr KnownVariable kKnownVariables[] = {
    {"Setup", "{EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}", 0x979},
    {"SaSetup", "{72C5E28C-7783-43A1-8767-FAD73FCCAFA4}", 0x43A},
    {"PchSetup", "{4570B7F1-ADE8-4943-8DC3-406472842384}", 0x6C8},
    {"CpuSetup", "{B08F97FF-E6E8-4193-A997-5E9E9B0ADB32}", 0x249},
    {"SiSetup", "{AAF8E719-48F8-4099-A6F7-645FBD694C3D}", 7},
    {"MeSetup", "{5432122D-D034-49D2-A6DE-65A829EB4C74}", 0x35},
    {"MeBiosExtensionSetup", "{AF013532-C828-4FBD-20AE-FEE6AFBEDD4E}", 0},
    {"TraceHubData", "{23B1D397-1EBD-40E1-8C2D-65877A570B99}", 4},
    {"VexarVmdOsVariable", "{61A14FE8-4DAB-4A19-B1E3-97FB23D09212}", 0},
};

const KnownVariable* FindKnownVariable(const std::string& name) {
  for (const auto& v : kKnownVariables) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

}  // namespace

bool IsSetupVariable(const std::string& name) { return FindKnownVariable(name) != nullptr; }

namespace {

// Bounds that keep a scenario's memory use small whatever the input says.
constexpr uint64_t kMaxVariableSize = 0x100000;
constexpr uint64_t kMaxHobData = 0xFFFF - pei::kGuidHobHeaderSize;
constexpr uint32_t kConfigBlockHeaderSize = 28;
constexpr uint32_t kConfigBlockTableHeaderSize = 36;
constexpr uint32_t kPciConfigSize = 0x1000;

class Loader {
 public:
  Loader(const std::string& file, Scenario& sc, LimitCounter& limits)
      : file_(file), sc_(sc), limits_(limits) {}

  void Load(const YamlNode& root);

 private:
  using Path = std::string;
  using KeyParser = void (Loader::*)(const YamlNode&, const Path&, int line);
  struct KeyRow {
    const char* name;
    KeyParser parse;
  };

  // --- errors and locations -----------------------------------------------------
  [[noreturn]] void Fail(int line, const Path& path, const std::string& expected) const {
    throw ScenarioError(file_, line, path.empty() ? "<document>" : path, expected);
  }
  // A node's line, or `fallback` (the line of its key) for nodes without a mark.
  static int LineOf(const YamlNode& n, int fallback) {
    const YAML::Mark m = n.Mark();
    return m.line >= 0 ? m.line + 1 : fallback;
  }
  static Path Join(const Path& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }
  static Path Index(const Path& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

  // --- structure ----------------------------------------------------------------
  struct Entry {
    std::string key;
    YamlNode value;
    int line;  // of the key
  };
  // The entries of a map, in file order; duplicate and non-scalar keys are errors.
  std::vector<Entry> Entries(const YamlNode& n, const Path& path, int line,
                             const char* expected_map = "a mapping") const {
    if (!n.IsMap()) Fail(LineOf(n, line), path, std::string("expected ") + expected_map);
    std::vector<Entry> out;
    std::map<std::string, int> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const int key_line = LineOf(it->first, line);
      if (!it->first.IsScalar()) Fail(key_line, path, "expected a plain key");
      std::string key = it->first.Scalar();
      auto [pos, fresh] = seen.emplace(key, key_line);
      if (!fresh) {
        Fail(key_line, Join(path, key),
             "duplicate key (first given at line " + std::to_string(pos->second) + ")");
      }
      out.push_back({std::move(key), it->second, key_line});
    }
    return out;
  }
  // A map of fixed keys: unknown keys are errors.
  std::vector<Entry> Fields(const YamlNode& n, const Path& path, int line,
                            std::initializer_list<const char*> allowed) const {
    std::vector<Entry> out = Entries(n, path, line);
    for (const Entry& e : out) {
      bool ok = false;
      for (const char* a : allowed) ok = ok || e.key == a;
      if (!ok) {
        std::string list;
        for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
        Fail(e.line, Join(path, e.key), "unknown key, expected one of: " + list);
      }
    }
    return out;
  }
  const YamlNode& Seq(const YamlNode& n, const Path& path, int line) const {
    if (!n.IsSequence()) Fail(LineOf(n, line), path, "expected a list");
    return n;
  }

  // --- scalars ------------------------------------------------------------------
  static bool Quoted(const YamlNode& n) { return n.Tag() == "!"; }

  // An integer: a plain decimal or 0x-hex YAML/JSON integer, or a quoted "0x…" string.
  uint64_t Int(const YamlNode& n, const Path& path, int line, uint64_t max) const {
    const std::string expected = "expected an integer from 0 to " + HexText(max) +
                                 " (decimal, or hex as 0x… with or without quotes)";
    if (!n.IsScalar()) Fail(LineOf(n, line), path, expected);
    uint64_t v = 0;
    if (!ParseIntText(n.Scalar(), Quoted(n), &v) || v > max) Fail(LineOf(n, line), path, expected);
    return v;
  }
  static bool ParseIntText(const std::string& s, bool quoted, uint64_t* out) {
    std::string_view t(s);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      t.remove_prefix(2);
      if (t.size() > 16) {
        while (t.size() > 16 && t.front() == '0') t.remove_prefix(1);
        if (t.size() > 16) return false;
      }
      return ParseHexField(t, out);
    }
    if (quoted || t.empty()) return false;
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    *out = v;
    return true;
  }
  // An integer key of a map (offsets, tokens, indices, leaves).
  uint64_t IntKey(const Entry& e, const Path& path, uint64_t max, const char* what) const {
    uint64_t v = 0;
    if (!ParseIntText(e.key, false, &v) || v > max) {
      Fail(e.line, Join(path, e.key),
           std::string("expected ") + what + ": an integer key from 0 to " + HexText(max));
    }
    return v;
  }
  static bool IsBool(const YamlNode& n, bool* v) {
    if (!n.IsScalar() || Quoted(n)) return false;
    const std::string& s = n.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return *v = true, true;
    if (s == "false" || s == "False" || s == "FALSE") return *v = false, true;
    return false;
  }
  // A hex byte string; whitespace between digits is ignored.
  std::vector<uint8_t> Blob(const YamlNode& n, const Path& path, int line,
                            uint64_t max_size) const {
    const char* expected = "expected a hex byte string such as \"86 80 34 12\"";
    if (!n.IsScalar()) Fail(LineOf(n, line), path, expected);
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : n.Scalar()) {
      if (std::isspace(static_cast<unsigned char>(c))) continue;
      const int d = HexDigit(c);
      if (d < 0) Fail(LineOf(n, line), path, expected);
      if (high < 0) {
        high = d;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | d));
        high = -1;
        if (out.size() > max_size) {
          Fail(LineOf(n, line), path, "expected at most " + HexText(max_size) + " bytes");
        }
      }
    }
    if (high >= 0) Fail(LineOf(n, line), path, "expected an even number of hex digits");
    return out;
  }
  // A patch value in a byte map: a plain integer is one byte, a quoted string is hex.
  std::vector<uint8_t> PatchBytes(const YamlNode& n, const Path& path, int line) const {
    if (n.IsScalar() && Quoted(n)) return Blob(n, path, line, kMaxVariableSize);
    if (!n.IsScalar()) {
      Fail(LineOf(n, line), path, "expected a byte value (0 to 0xFF) or a quoted hex string");
    }
    uint64_t v = 0;
    if (!ParseIntText(n.Scalar(), false, &v) || v > 0xFF) {
      Fail(LineOf(n, line), path, "expected a byte value (0 to 0xFF) or a quoted hex string");
    }
    return {static_cast<uint8_t>(v)};
  }
  pei::Guid GuidOf(const std::string& text, const Path& path, int line) const {
    pei::Guid g{};
    if (!ParseGuid(text, &g)) {
      Fail(line, path, "expected a GUID in registry form, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
    }
    return g;
  }
  pei::Guid GuidNode(const YamlNode& n, const Path& path, int line) const {
    if (!n.IsScalar()) GuidOf("", path, LineOf(n, line));
    return GuidOf(n.Scalar(), path, LineOf(n, line));
  }
  std::string Name(const YamlNode& n, const Path& path, int line) const {
    if (!n.IsScalar()) Fail(LineOf(n, line), path, "expected a name");
    return n.Scalar();
  }

  // --- MSRs: several keys may set them, each MSR once ------------------------------
  void AddMsr(uint32_t index, uint64_t value, const Path& path, int line) {
    auto it = sc_.cpu.msrs.find(index);
    if (it != sc_.cpu.msrs.end()) {
      Fail(line, path,
           "expected each MSR once; " + HexText(index) + " is already set by " +
               it->second.loc.key + " (line " + std::to_string(it->second.loc.line) + ")");
    }
    sc_.cpu.msrs[index] = MsrSetting{index, value, SourceLoc{line, path}};
  }

  // --- top-level keys -------------------------------------------------------------
  void ParsePch(const YamlNode& n, const Path& path, int line);
  void ParseBootMode(const YamlNode& n, const Path& path, int line);
  void ParseCpu(const YamlNode& n, const Path& path, int line);
  void ParseCpuMtrr(const YamlNode& n, const Path& path, int line);
  void ParseVariables(const YamlNode& n, const Path& path, int line);
  void ParsePcd(const YamlNode& n, const Path& path, int line);
  void ParsePcdEx(const YamlNode& n, const Path& path, int line);
  // A map of PCD token numbers (each once) to true/false or integer values, appended
  // to `out` as settings that start as `base`.
  template <typename Setting>
  void ParsePcdTokens(const YamlNode& n, const Path& path, int line, const Setting& base,
                      std::vector<Setting>* out);
  void ParseHobs(const YamlNode& n, const Path& path, int line);
  void ParsePolicies(const YamlNode& n, const Path& path, int line);
  void ParsePolicyService(const YamlNode& n, const Path& path, int line);
  void ParsePci(const YamlNode& n, const Path& path, int line);
  void ParseSideband(const YamlNode& n, const Path& path, int line);
  void ParseMmio(const YamlNode& n, const Path& path, int line);
  void ParseMemory(const YamlNode& n, const Path& path, int line);
  void ParseCmos(const YamlNode& n, const Path& path, int line);
  void ParseFaults(const YamlNode& n, const Path& path, int line);
  void ParseEvents(const YamlNode& n, const Path& path, int line);
  void ParseGpio(const YamlNode& n, const Path& path, int line);
  void ParseGpioTables(const YamlNode& n, const Path& path, int line);
  bool Bool(const YamlNode& n, const Path& path, int line) const;
  void ParseTpm(const YamlNode& n, const Path& path, int line);
  void ParseMailbox(const YamlNode& n, const Path& path, int line);
  void ParseCrashLog(const YamlNode& n, const Path& path, int line);
  void ParseFirmwareFiles(const YamlNode& n, const Path& path, int line);
  void ParseFirmwareVolume(const YamlNode& n, const Path& path, int line);
  void ParseMicrocode(const YamlNode& n, const Path& path, int line);
  void ParseTraceHubs(const YamlNode& n, const Path& path, int line);
  Scenario::TraceHub TraceHub(const YamlNode& n, const Path& path, int line) const;
  Scenario::FirmwareSection FirmwareSection(const YamlNode& n, const Path& path, int line) const;
  // The bytes of a file named relative to the scenario's directory (or absolute), at
  // most `max_size` of them; `too_large` says what was expected when there are more.
  std::vector<uint8_t> FileBytes(const YamlNode& n, const Path& path, int line, uint64_t max_size,
                                 const std::string& too_large) const;
  void ParseMemoryMap(const YamlNode& n, const Path& path, int line);
  void ParsePool(const YamlNode& n, const Path& path, int line);
  std::vector<Scenario::CrashLogBlock> CrashLogBlocks(const YamlNode& n, const Path& path, int line,
                                                uint32_t max_offset);

  void ParsePolicyTable(const YamlNode& n, const Path& path, int line, Scenario::PolicyTable* t);
  void ParseCallFault(const YamlNode& n, const Path& path, int line, CallFault* f);
  void CheckCrossReferences();

  static const KeyRow kTopLevelKeys[];

  const std::string& file_;
  Scenario& sc_;
  // What the scenario asks for so far, against its limits.
  LimitCounter& limits_;
  std::optional<SourceLoc> leaf1_eax_loc_;  // cpu.cpuid.1.eax, which cpu.signature excludes
};

const Loader::KeyRow Loader::kTopLevelKeys[] = {
    {"pch", &Loader::ParsePch},
    {"boot_mode", &Loader::ParseBootMode},
    {"cpu", &Loader::ParseCpu},
    {"variables", &Loader::ParseVariables},
    {"pcd", &Loader::ParsePcd},
    {"pcd_ex", &Loader::ParsePcdEx},
    {"hobs", &Loader::ParseHobs},
    {"policies", &Loader::ParsePolicies},
    {"policy_service", &Loader::ParsePolicyService},
    {"pci", &Loader::ParsePci},
    {"sideband", &Loader::ParseSideband},
    {"mmio", &Loader::ParseMmio},
    {"memory", &Loader::ParseMemory},
    {"cmos", &Loader::ParseCmos},
    {"faults", &Loader::ParseFaults},
    {"events", &Loader::ParseEvents},
    {"gpio", &Loader::ParseGpio},
    {"gpio_tables", &Loader::ParseGpioTables},
    {"tpm", &Loader::ParseTpm},
    {"mailbox", &Loader::ParseMailbox},
    {"crashlog", &Loader::ParseCrashLog},
    {"firmware_files", &Loader::ParseFirmwareFiles},
    {"firmware_volume", &Loader::ParseFirmwareVolume},
    {"memory_map", &Loader::ParseMemoryMap},
    {"pool", &Loader::ParsePool},
    {"microcode", &Loader::ParseMicrocode},
    {"trace_hubs", &Loader::ParseTraceHubs},
};

void Loader::Load(const YamlNode& root) {
  sc_.events = {{EventKind::kDispatch, {}},
                {EventKind::kPolicyService, {}},
                {EventKind::kPatchTarget, {}},
                {EventKind::kDispatchSignal, {}},
                {EventKind::kEndOfPei, {}}};
  for (const Entry& e : Entries(root, "", 1, "a mapping of scenario keys")) {
    const KeyRow* row = nullptr;
    for (const KeyRow& r : kTopLevelKeys) {
      if (e.key == r.name) row = &r;
    }
    if (row == nullptr) {
      std::string list;
      for (const KeyRow& r : kTopLevelKeys)
        list += (list.empty() ? "" : ", ") + std::string(r.name);
      Fail(e.line, e.key, "unknown key, expected one of: " + list);
    }
    (this->*row->parse)(e.value, e.key, e.line);
  }
  CheckCrossReferences();
}

void Loader::ParsePch(const YamlNode& n, const Path& path, int line) {
  const std::string v = n.IsScalar() ? n.Scalar() : std::string();
  sc_.pch_loc = {LineOf(n, line), path};
  if (v == "A") {
    sc_.pch = PchKind::kSeriesA;
  } else if (v == "B") {
    sc_.pch = PchKind::kSeriesB;
  } else if (v == "none") {
    sc_.pch = PchKind::kNone;
  } else {
    Fail(LineOf(n, line), path, "expected A, B or none");
  }
}

void Loader::ParseBootMode(const YamlNode& n, const Path& path, int line) {
  sc_.boot_mode = static_cast<uint32_t>(Int(n, path, line, 0xFFFFFFFF));
}

void Loader::ParseCpu(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e :
       Fields(n, path, line, {"signature", "cpuid", "msr", "mtrr", "microcode_revision"})) {
    const Path p = Join(path, e.key);
    if (e.key == "microcode_revision") {
      sc_.cpu.microcode_revision = static_cast<uint32_t>(Int(e.value, p, e.line, 0xFFFFFFFF));
    } else if (e.key == "signature") {
      sc_.cpu.signature = static_cast<uint32_t>(Int(e.value, p, e.line, 0xFFFFFFFF));
      sc_.cpu.signature_loc = {LineOf(e.value, e.line), p};
    } else if (e.key == "cpuid") {
      for (const Entry& leaf : Entries(e.value, p, e.line)) {
        const uint32_t index = static_cast<uint32_t>(IntKey(leaf, p, 0xFFFFFFFF, "a CPUID leaf"));
        const Path lp = Join(p, leaf.key);
        if (sc_.cpu.cpuid.count(index)) Fail(leaf.line, lp, "expected each CPUID leaf once");
        CpuidLeaf regs;
        regs.leaf = index;
        regs.loc = {leaf.line, lp};
        for (const Entry& r : Fields(leaf.value, lp, leaf.line, {"eax", "ebx", "ecx", "edx"})) {
          const uint32_t v =
              static_cast<uint32_t>(Int(r.value, Join(lp, r.key), r.line, 0xFFFFFFFF));
          (r.key == "eax"   ? regs.eax
           : r.key == "ebx" ? regs.ebx
           : r.key == "ecx" ? regs.ecx
                            : regs.edx) = v;
          if (index == 1 && r.key == "eax") leaf1_eax_loc_ = SourceLoc{r.line, Join(lp, r.key)};
        }
        sc_.cpu.cpuid[index] = regs;
      }
    } else if (e.key == "mtrr") {
      ParseCpuMtrr(e.value, p, e.line);
    } else {
      for (const Entry& m : Entries(e.value, p, e.line)) {
        const uint32_t index = static_cast<uint32_t>(IntKey(m, p, 0xFFFFFFFF, "an MSR index"));
        const Path mp = Join(p, m.key);
        AddMsr(index, Int(m.value, mp, m.line, UINT64_MAX), mp, m.line);
      }
    }
  }
}

// cpu.mtrr: the MTRR MSRs by role. cap is MTRRCAP (0xFE), default the default-type MSR
// (0x2FF), variable[i] the pair 0x200 + 2i / 0x201 + 2i, fixed a map keyed by the
// fixed-range MSR's number. They join the other MSRs, each set once.
void Loader::ParseCpuMtrr(const YamlNode& n, const Path& path, int line) {
  static constexpr uint32_t kFixedMsrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                            0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
  constexpr size_t kVariableSlots = 32;
  for (const Entry& e : Fields(n, path, line, {"cap", "default", "variable", "fixed"})) {
    const Path p = Join(path, e.key);
    if (e.key == "cap") {
      AddMsr(0xFE, Int(e.value, p, e.line, UINT64_MAX), p, e.line);
    } else if (e.key == "default") {
      AddMsr(0x2FF, Int(e.value, p, e.line, UINT64_MAX), p, e.line);
    } else if (e.key == "variable") {
      const YamlNode& list = Seq(e.value, p, e.line);
      if (list.size() > kVariableSlots) {
        Fail(LineOf(e.value, e.line), p,
             "expected at most 32 variable MTRRs (MSRs 0x200 to 0x23F)");
      }
      for (size_t i = 0; i < list.size(); ++i) {
        const Path ip = Index(p, i);
        const uint32_t slot = static_cast<uint32_t>(i);
        for (const Entry& f : Fields(list[i], ip, LineOf(list[i], e.line), {"base", "mask"})) {
          const Path fp = Join(ip, f.key);
          const uint32_t msr = 0x200 + 2 * slot + (f.key == "mask" ? 1 : 0);
          AddMsr(msr, Int(f.value, fp, f.line, UINT64_MAX), fp, f.line);
        }
      }
    } else {
      for (const Entry& f : Entries(e.value, p, e.line)) {
        const uint32_t msr = static_cast<uint32_t>(IntKey(f, p, 0xFFFFFFFF, "a fixed-range MTRR"));
        bool fixed = false;
        for (uint32_t m : kFixedMsrs) fixed = fixed || m == msr;
        if (!fixed) {
          Fail(f.line, Join(p, f.key),
               "expected a fixed-range MTRR: 0x250, 0x258, 0x259 or 0x268 to 0x26F");
        }
        const Path fp = Join(p, f.key);
        AddMsr(msr, Int(f.value, fp, f.line, UINT64_MAX), fp, f.line);
      }
    }
  }
}

void Loader::ParseVariables(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e : Entries(n, path, line)) {
    const Path vp = Join(path, e.key);
    bool printable = !e.key.empty();
    for (char c : e.key) printable = printable && c > ' ' && c < 0x7F;
    if (!printable) Fail(e.line, vp, "expected a variable name of printable ASCII characters");

    Scenario::Variable var;
    var.name = e.key;
    var.loc = {e.line, vp};
    const KnownVariable* known = FindKnownVariable(e.key);
    std::optional<uint64_t> size;
    int size_line = e.line;
    std::optional<std::vector<uint8_t>> data;
    bool have_guid = false;
    const YamlNode* bytes = nullptr;
    int bytes_line = e.line;
    const std::vector<Entry> fields =
        Fields(e.value, vp, e.line, {"guid", "size", "data", "bytes"});
    for (const Entry& f : fields) {
      const Path fp = Join(vp, f.key);
      if (f.key == "guid") {
        var.vendor = GuidNode(f.value, fp, f.line);
        have_guid = true;
      } else if (f.key == "size") {
        size = Int(f.value, fp, f.line, kMaxVariableSize);
        size_line = f.line;
      } else if (f.key == "data") {
        data = Blob(f.value, fp, f.line, kMaxVariableSize);
      } else {
        bytes = &f.value;
        bytes_line = f.line;
      }
    }
    if (!have_guid) {
      if (known == nullptr) {
        Fail(e.line, vp,
             "expected a setup variable name (Setup, SaSetup, PchSetup, CpuSetup, SiSetup, "
             "MeSetup, MeBiosExtensionSetup, TraceHubData, VexarVmdOsVariable) or a guid key");
      }
      GuidOf(known->vendor, vp, e.line);
      ParseGuid(known->vendor, &var.vendor);
    }
    if (!size) {
      if (data) {
        size = data->size();
      } else if (known != nullptr && known->size != 0) {
        size = known->size;
      } else {
        Fail(e.line, vp, "expected a size or data key (this variable has no fixed size)");
      }
    }
    if (data && data->size() > *size) {
      Fail(size_line, Join(vp, "data"),
           "expected at most size (" + HexText(*size) + ") bytes, got " + HexText(data->size()));
    }
    limits_.Charge(ScenarioLimit::kVariableBytes, *size, e.line, vp);
    var.data = data ? *data : std::vector<uint8_t>();
    var.data.resize(*size, 0);
    if (bytes != nullptr) {
      const Path bp = Join(vp, "bytes");
      std::set<uint64_t> offsets;
      for (const Entry& b : Entries(*bytes, bp, bytes_line)) {
        const uint64_t off = IntKey(b, bp, kMaxVariableSize, "a byte offset");
        const Path op = Join(bp, b.key);
        if (!offsets.insert(off).second) Fail(b.line, op, "expected each offset once");
        const std::vector<uint8_t> patch = PatchBytes(b.value, op, b.line);
        if (off + patch.size() > var.data.size()) {
          Fail(b.line, op,
               "expected an offset within the variable's size " + HexText(var.data.size()) + " (" +
                   HexText(patch.size()) + " byte(s) at " + HexText(off) + ")");
        }
        std::copy(patch.begin(), patch.end(), var.data.begin() + static_cast<std::ptrdiff_t>(off));
      }
    }
    sc_.variables.push_back(std::move(var));
  }
}

template <typename Setting>
void Loader::ParsePcdTokens(const YamlNode& n, const Path& path, int line, const Setting& base,
                            std::vector<Setting>* out) {
  std::set<uint32_t> tokens;
  for (const Entry& e : Entries(n, path, line)) {
    const uint32_t token = static_cast<uint32_t>(IntKey(e, path, 0xFFFFFFFF, "a PCD token number"));
    const Path p = Join(path, e.key);
    if (!tokens.insert(token).second) Fail(e.line, p, "expected each token once");
    Setting s = base;
    s.token = token;
    s.loc = {e.line, p};
    bool b = false;
    if (IsBool(e.value, &b)) {
      s.value = b;
      s.is_bool = true;
    } else {
      s.value = Int(e.value, p, e.line, UINT64_MAX);
    }
    out->push_back(s);
  }
}

void Loader::ParsePcd(const YamlNode& n, const Path& path, int line) {
  ParsePcdTokens(n, path, line, PcdSetting{}, &sc_.pcd);
}

void Loader::ParsePcdEx(const YamlNode& n, const Path& path, int line) {
  std::set<std::string> spaces;
  for (const Entry& e : Entries(n, path, line)) {
    const Path sp = Join(path, e.key);
    PcdExSetting base;
    base.space = GuidOf(e.key, sp, e.line);
    if (!spaces.insert(GuidText(base.space)).second) {
      Fail(e.line, sp, "expected each token space once");
    }
    ParsePcdTokens(e.value, sp, e.line, base, &sc_.pcd_ex);
  }
}

void Loader::ParseHobs(const YamlNode& n, const Path& path, int line) {
  const YamlNode& list = Seq(n, path, line);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path hp = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    Scenario::Hob hob;
    hob.loc = {item_line, hp};
    bool have_guid = false;
    for (const Entry& f : Fields(item, hp, item_line, {"guid", "data"})) {
      const Path fp = Join(hp, f.key);
      if (f.key == "guid") {
        hob.name = GuidNode(f.value, fp, f.line);
        have_guid = true;
      } else {
        hob.data = Blob(f.value, fp, f.line, kMaxHobData);
      }
    }
    if (!have_guid) Fail(item_line, hp, "expected a guid key");
    limits_.Charge(ScenarioLimit::kMemoryBytes, hob.data.size(), item_line, hp);
    sc_.hobs.push_back(std::move(hob));
  }
}

void Loader::ParsePolicyTable(const YamlNode& n, const Path& path, int line,
                              Scenario::PolicyTable* t) {
  t->loc = {LineOf(n, line), path};
  if (n.IsNull()) {
    t->source = Scenario::PolicyTable::Source::kNotInstalled;
    return;
  }
  t->source = Scenario::PolicyTable::Source::kGiven;
  const YamlNode& list = Seq(n, path, line);
  uint64_t total = kConfigBlockTableHeaderSize;
  for (size_t i = 0; i < list.size(); ++i) {
    const Path bp = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    Scenario::ConfigBlock block;
    block.loc = {item_line, bp};
    bool have_guid = false, have_size = false;
    int data_line = item_line;
    for (const Entry& f : Fields(item, bp, item_line, {"guid", "size", "data"})) {
      const Path fp = Join(bp, f.key);
      if (f.key == "guid") {
        block.guid = GuidNode(f.value, fp, f.line);
        have_guid = true;
      } else if (f.key == "size") {
        const uint64_t size = Int(f.value, fp, f.line, 0xFFFF);
        if (size < kConfigBlockHeaderSize) {
          Fail(LineOf(f.value, f.line), fp,
               "expected a block size from 0x1C (the block header) to 0xFFFF");
        }
        block.size = static_cast<uint32_t>(size);
        have_size = true;
      } else {
        block.data = Blob(f.value, fp, f.line, 0xFFFF);
        data_line = f.line;
      }
    }
    if (!have_guid) Fail(item_line, bp, "expected a guid key");
    if (!have_size) Fail(item_line, bp, "expected a size key");
    if (block.data.size() > block.size) {
      Fail(data_line, Join(bp, "data"),
           "expected at most size (" + HexText(block.size) + ") bytes, got " +
               HexText(block.data.size()));
    }
    total += block.size;
    if (total > 0xFFFF) {
      Fail(item_line, Join(bp, "size"),
           "expected blocks that fit the table's 16-bit length with its 36-byte header "
           "(total " +
               HexText(total) + ")");
    }
    t->blocks.push_back(std::move(block));
  }
}

void Loader::ParsePolicies(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e : Fields(n, path, line, {"SiliconPolicy", "PreMemoryPolicy"})) {
    ParsePolicyTable(e.value, Join(path, e.key), e.line,
                     e.key == "SiliconPolicy" ? &sc_.silicon_policy : &sc_.pre_memory_policy);
  }
}

void Loader::ParsePolicyService(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e : Fields(n, path, line, {"status"})) {
    sc_.policy_service_status =
        static_cast<uint32_t>(Int(e.value, Join(path, e.key), e.line, 0xFFFFFFFF));
  }
}

// The lspci form of a PCI address: four hex digits of domain, two of bus, two of
// device, one digit of function ("0000:00:14.2").
bool LspciAddress(const std::string& key) {
  auto hex = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(key[i]))) return false;
    }
    return true;
  };
  return key.size() == 12 && hex(0, 4) && key[4] == ':' && hex(5, 2) && key[7] == ':' &&
         hex(8, 2) && key[10] == '.' && key[11] >= '0' && key[11] <= '7';
}

void Loader::ParsePci(const YamlNode& n, const Path& path, int line) {
  std::set<uint32_t> seen;
  for (const Entry& e : Entries(n, path, line)) {
    const Path dp = Join(path, e.key);
    unsigned bus = 0, dev = 0, fn = 0;
    if (LspciAddress(e.key)) {
      // domain:bus:device.function in hex, as lspci writes it ("0000:00:14.2").
      const unsigned domain = static_cast<unsigned>(std::stoul(e.key.substr(0, 4), nullptr, 16));
      bus = static_cast<unsigned>(std::stoul(e.key.substr(5, 2), nullptr, 16));
      dev = static_cast<unsigned>(std::stoul(e.key.substr(8, 2), nullptr, 16));
      fn = static_cast<unsigned>(e.key[11] - '0');
      if (domain != 0) {
        Fail(e.line, dp, "expected domain 0000 (the platform's PCI devices are in segment 0)");
      }
    } else {
      char tail = 0;
      int used = 0;
      bool digits_only = !e.key.empty();
      for (char c : e.key)
        digits_only =
            digits_only && (std::isdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.');
      if (!digits_only || e.key.size() > 12 ||
          std::sscanf(e.key.c_str(), "%u:%u.%u%n%c", &bus, &dev, &fn, &used, &tail) != 3 ||
          used != static_cast<int>(e.key.size())) {
        Fail(e.line, dp,
             "expected a PCI address bus:device.function in decimal, such as 0:31.1, or "
             "domain:bus:device.function in hex as lspci writes it, such as 0000:00:1f.1");
      }
    }
    if (bus > 255 || dev > 31 || fn > 7) {
      Fail(e.line, dp, "expected a PCI address in range (bus 0-255, device 0-31, function 0-7)");
    }
    const uint32_t bdf = bus << 8 | dev << 3 | fn;
    if (!seen.insert(bdf).second) Fail(e.line, dp, "expected each PCI device once");
    limits_.Charge(ScenarioLimit::kMemoryBytes, kPciConfigSize, e.line, dp);
    Scenario::PciDevice d;
    d.bus = static_cast<uint8_t>(bus);
    d.device = static_cast<uint8_t>(dev);
    d.function = static_cast<uint8_t>(fn);
    d.loc = {e.line, dp};
    for (const Entry& f : Fields(e.value, dp, e.line, {"config"})) {
      const Path cp = Join(dp, f.key);
      std::set<uint64_t> offsets;
      for (const Entry& b : Entries(f.value, cp, f.line)) {
        const uint64_t off = IntKey(b, cp, kPciConfigSize - 1, "a configuration register offset");
        const Path op = Join(cp, b.key);
        if (!offsets.insert(off).second) Fail(b.line, op, "expected each offset once");
        std::vector<uint8_t> bytes = PatchBytes(b.value, op, b.line);
        if (off + bytes.size() > kPciConfigSize) {
          Fail(b.line, op, "expected bytes within the 4 KiB configuration space");
        }
        d.config.push_back({static_cast<uint32_t>(off), std::move(bytes), {b.line, op}});
      }
    }
    sc_.pci.push_back(std::move(d));
  }
}

void Loader::ParseSideband(const YamlNode& n, const Path& path, int line) {
  sc_.sideband.loc = {LineOf(n, line), path};
  for (const Entry& e : Fields(n, path, line, {"busy_polls", "response"})) {
    const Path p = Join(path, e.key);
    if (e.key == "busy_polls") {
      sc_.sideband.busy_polls = static_cast<uint32_t>(Int(e.value, p, e.line, 0xFFFFFFFF));
    } else {
      for (const Entry& r : Entries(e.value, p, e.line)) {
        const uint8_t port = static_cast<uint8_t>(IntKey(r, p, 0xFF, "a sideband port id"));
        const Path rp = Join(p, r.key);
        if (sc_.sideband.response.count(port)) Fail(r.line, rp, "expected each port once");
        sc_.sideband.response[port] = static_cast<uint8_t>(Int(r.value, rp, r.line, 3));
        sc_.sideband.response_loc[port] = {r.line, rp};
      }
    }
  }
}

void Loader::ParseMmio(const YamlNode& n, const Path& path, int line) {
  std::set<uint32_t> seen;
  for (const Entry& e : Entries(n, path, line)) {
    const uint32_t address = static_cast<uint32_t>(IntKey(e, path, 0xFFFFFFFC, "an address"));
    const Path p = Join(path, e.key);
    if (address % 4 != 0) Fail(e.line, p, "expected a 4-byte aligned address");
    if (!seen.insert(address).second) Fail(e.line, p, "expected each address once");
    sc_.mmio.push_back(
        {address, static_cast<uint32_t>(Int(e.value, p, e.line, 0xFFFFFFFF)), {e.line, p}});
  }
}

void Loader::ParseMemory(const YamlNode& n, const Path& path, int line) {
  const YamlNode& list = Seq(n, path, line);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path mp = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    MemoryBlob blob;
    blob.loc = {item_line, mp};
    bool have_address = false;
    for (const Entry& f : Fields(item, mp, item_line, {"address", "data"})) {
      const Path fp = Join(mp, f.key);
      if (f.key == "address") {
        blob.address = static_cast<uint32_t>(Int(f.value, fp, f.line, 0xFFFFFFFF));
        have_address = true;
      } else {
        blob.data = Blob(f.value, fp, f.line, kMaxVariableSize);
      }
    }
    if (!have_address) Fail(item_line, mp, "expected an address key");
    limits_.Charge(ScenarioLimit::kMemoryBytes, blob.data.size(), item_line, mp);
    if (static_cast<uint64_t>(blob.address) + blob.data.size() > 0x100000000ull) {
      Fail(item_line, Join(mp, "data"), "expected bytes that end below 4 GiB");
    }
    sc_.memory.push_back(std::move(blob));
  }
}

void Loader::ParseMemoryMap(const YamlNode& n, const Path& path, int line) {
  Scenario::MemoryMapSettings m;
  m.loc = {LineOf(n, line), path};
  for (const Entry& e : Fields(n, path, line, {"pei_base", "pei_size"})) {
    const Path p = Join(path, e.key);
    const auto v = static_cast<uint32_t>(Int(e.value, p, e.line, 0xFFF00000));
    if (v % 0x100000 != 0) Fail(LineOf(e.value, e.line), p, "expected a multiple of 0x100000");
    if (e.key == "pei_base") {
      m.pei_base = v;
    } else {
      if (v == 0) Fail(LineOf(e.value, e.line), p, "expected a size from 0x100000");
      m.pei_size = v;
    }
  }
  sc_.memory_map = m;
}

void Loader::ParsePool(const YamlNode& n, const Path& path, int line) {
  sc_.pool.loc = {LineOf(n, line), path};
  for (const Entry& e : Fields(n, path, line, {"hob_limit"})) {
    sc_.pool.hob_limit = Bool(e.value, Join(path, e.key), e.line);
  }
}

void Loader::ParseCmos(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e : Entries(n, path, line)) {
    const uint8_t index = static_cast<uint8_t>(IntKey(e, path, 0xFF, "a CMOS index"));
    const Path p = Join(path, e.key);
    if (sc_.cmos.count(index)) Fail(e.line, p, "expected each CMOS index once");
    sc_.cmos[index] = static_cast<uint8_t>(Int(e.value, p, e.line, 0xFF));
  }
}

void Loader::ParseCallFault(const YamlNode& n, const Path& path, int line, CallFault* f) {
  f->loc = {LineOf(n, line), path};
  const std::vector<Entry> fields = Fields(n, path, line, {"fail_nth", "fail_from"});
  if (fields.size() != 1)
    Fail(LineOf(n, line), path, "expected exactly one of fail_nth, fail_from");
  const Entry& e = fields.front();
  const uint32_t v = static_cast<uint32_t>(Int(e.value, Join(path, e.key), e.line, 0xFFFFFFFF));
  if (v == 0) Fail(LineOf(e.value, e.line), Join(path, e.key), "expected a call number from 1");
  (e.key == "fail_nth" ? f->fail_nth : f->fail_from) = v;
}

void Loader::ParseFaults(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e : Fields(n, path, line, {"pool", "pages", "hob", "notify", "variables"})) {
    const Path p = Join(path, e.key);
    if (e.key == "pool") {
      ParseCallFault(e.value, p, e.line, &sc_.faults.pool);
    } else if (e.key == "pages") {
      ParseCallFault(e.value, p, e.line, &sc_.faults.pages);
    } else if (e.key == "hob") {
      ParseCallFault(e.value, p, e.line, &sc_.faults.hob);
    } else if (e.key == "notify") {
      ParseCallFault(e.value, p, e.line, &sc_.faults.notify);
    } else {
      for (const Entry& v : Entries(e.value, p, e.line)) {
        const Path vp = Join(p, v.key);
        VariableFault f;
        f.name = v.key;
        f.loc = {v.line, vp};
        if (v.value.IsMap()) {
          bool have_status = false;
          for (const Entry& k : Fields(v.value, vp, v.line, {"status", "nth"})) {
            const Path kp = Join(vp, k.key);
            if (k.key == "status") {
              f.status = static_cast<uint32_t>(Int(k.value, kp, k.line, 0xFFFFFFFF));
              have_status = true;
            } else {
              f.nth = static_cast<uint32_t>(Int(k.value, kp, k.line, 0xFFFFFFFF));
              if (f.nth == 0) Fail(LineOf(k.value, k.line), kp, "expected a read number from 1");
            }
          }
          if (!have_status) Fail(v.line, vp, "expected a status key");
        } else {
          f.status = static_cast<uint32_t>(Int(v.value, vp, v.line, 0xFFFFFFFF));
        }
        sc_.faults.variables.push_back(std::move(f));
      }
    }
  }
}

void Loader::ParseEvents(const YamlNode& n, const Path& path, int line) {
  const YamlNode& list = Seq(n, path, line);
  sc_.events.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    const Path ep = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    limits_.Charge(ScenarioLimit::kEvents, 1, item_line, ep);
    const std::string name = item.IsScalar() ? item.Scalar() : std::string();
    Scenario::Event ev;
    ev.loc = {item_line, ep};
    bool found = false;
    for (EventKind k : {EventKind::kDispatch, EventKind::kPolicyService, EventKind::kPatchTarget,
                        EventKind::kDispatchSignal, EventKind::kEndOfPei}) {
      if (name == EventName(k)) ev.kind = k, found = true;
    }
    if (!found) {
      Fail(item_line, ep,
           "expected an event: dispatch, policy-service, patch-target, dispatch-signal or "
           "end-of-pei");
    }
    sc_.events.push_back(ev);
  }
}

void Loader::ParseTpm(const YamlNode& n, const Path& path, int line) {
  Scenario::Tpm tpm;
  tpm.loc = {LineOf(n, line), path};
  if (!(n.IsNull() || (n.IsMap() && n.size() == 0))) {
    for (const Entry& e : Fields(n, path, line, {"access", "interface_id", "capability"})) {
      const Path key = Join(path, e.key);
      if (e.key == "access") {
        tpm.access = static_cast<uint8_t>(Int(e.value, key, e.line, 0xFF));
      } else if (e.key == "interface_id") {
        tpm.interface_id = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFFFFFF));
      } else {
        tpm.capability = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFFFFFF));
      }
    }
  }
  sc_.tpm = tpm;
}

// A list of crash-log memory blocks, each inside the window; `max_offset` bounds the
// offsets a descriptor or region-table row can state.
std::vector<Scenario::CrashLogBlock> Loader::CrashLogBlocks(const YamlNode& n, const Path& path,
                                                            int line, uint32_t max_offset) {
  std::vector<Scenario::CrashLogBlock> out;
  uint64_t total = 0;
  const YamlNode& list = Seq(n, path, line);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path ip = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    Scenario::CrashLogBlock block;
    block.loc = {item_line, ip};
    bool has_offset = false, has_data = false, has_size = false;
    for (const Entry& e : Fields(item, ip, item_line, {"offset", "data", "size", "dwords"})) {
      const Path key = Join(ip, e.key);
      if (e.key == "offset") {
        block.offset = static_cast<uint32_t>(Int(e.value, key, e.line, max_offset));
        has_offset = true;
      } else if (e.key == "data") {
        block.data = Blob(e.value, key, e.line, kCrashLogMemoryLimit);
        limits_.Charge(ScenarioLimit::kMemoryBytes, block.data.size(), e.line, key);
        has_data = true;
      } else if (e.key == "size") {
        const uint32_t size =
            static_cast<uint32_t>(Int(e.value, key, e.line, kCrashLogMemoryLimit));
        limits_.Charge(ScenarioLimit::kMemoryBytes, size, e.line, key);
        block.data.assign(size, 0);
        for (uint32_t b = 0; b < size; ++b) {
          const uint32_t dword = static_cast<uint32_t>(out.size() + 1) << 24 | (b / 4 + 1);
          block.data[b] = static_cast<uint8_t>(dword >> (8 * (b % 4)));
        }
        has_size = true;
      } else {
        block.dwords = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFFFFFF));
      }
    }
    if (!has_offset) Fail(item_line, Join(ip, "offset"), "expected an offset in the window");
    if (has_data == has_size) Fail(item_line, ip, "expected exactly one of data and size");
    if (uint64_t{block.offset} + block.data.size() > kCrashLogMemoryLimit) {
      Fail(item_line, ip,
           "expected a block inside the window's " + HexText(kCrashLogMemoryLimit) + " bytes");
    }
    total += block.data.size();
    if (total > 4 * uint64_t{kCrashLogMemoryLimit}) {
      Fail(item_line, ip,
           "expected at most " + HexText(4 * uint64_t{kCrashLogMemoryLimit}) +
               " bytes in all the blocks of the list");
    }
    out.push_back(std::move(block));
  }
  return out;
}

void Loader::ParseMailbox(const YamlNode& n, const Path& path, int line) {
  Scenario::Mailbox mb;
  mb.loc = {LineOf(n, line), path};
  if (!(n.IsNull() || (n.IsMap() && n.size() == 0))) {
    const std::vector<Entry> entries = Fields(n, path, line,
                                              {"discovery", "busy_polls", "busy_us", "stuck",
                                               "error", "device", "table", "records", "memory"});
    for (const Entry& e : entries) {
      const Path key = Join(path, e.key);
      if (e.key == "discovery") {
        mb.discovery = Int(e.value, key, e.line, UINT64_MAX);
      } else if (e.key == "busy_polls") {
        mb.busy_polls = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFFFFFF));
      } else if (e.key == "busy_us") {
        mb.busy_us = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFFFFFF));
      } else if (e.key == "stuck") {
        mb.stuck = Bool(e.value, key, e.line);
      } else if (e.key == "error") {
        mb.error = Bool(e.value, key, e.line);
      } else if (e.key == "device") {
        mb.device = Bool(e.value, key, e.line);
      } else if (e.key == "table") {
        mb.table = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFF));
      } else if (e.key == "records") {
        mb.records = CrashLogBlocks(e.value, key, e.line, 0xFFFF);
      } else {
        mb.memory = CrashLogBlocks(e.value, key, e.line, kCrashLogMemoryLimit - 1);
      }
    }
    for (const Entry& e : entries) {
      if (e.key == "busy_us" && mb.busy_polls != 0) {
        Fail(e.line, Join(path, e.key), "expected busy_polls or busy_us, not both");
      }
    }
    if (mb.table && uint64_t{*mb.table} + 4 * (mb.records.size() + 1) > kCrashLogMemoryLimit) {
      Fail(mb.loc.line, Join(path, "table"), "expected a record table inside the window");
    }
  }
  sc_.mailbox = std::move(mb);
}

void Loader::ParseCrashLog(const YamlNode& n, const Path& path, int line) {
  Scenario::CrashLog cl;
  cl.loc = {LineOf(n, line), path};
  if (!(n.IsNull() || (n.IsMap() && n.size() == 0))) {
    for (const Entry& e :
         Fields(n, path, line, {"bar", "clear_us", "capabilities", "regions", "memory"})) {
      const Path key = Join(path, e.key);
      if (e.key == "bar") {
        cl.bar = static_cast<uint32_t>(Int(e.value, key, e.line, 7));
      } else if (e.key == "clear_us") {
        cl.clear_us = static_cast<uint32_t>(Int(e.value, key, e.line, 0xFFFFFFFF));
      } else if (e.key == "capabilities") {
        const YamlNode& list = Seq(e.value, key, e.line);
        std::set<uint32_t> offsets;
        for (size_t i = 0; i < list.size(); ++i) {
          const Path ip = Index(key, i);
          const YamlNode item = list[i];
          const int item_line = LineOf(item, e.line);
          Scenario::Dvsec cap;
          cap.loc = {item_line, ip};
          SourceLoc offset_loc = cap.loc;  // the item itself when it takes the default
          for (const Entry& f :
               Fields(item, ip, item_line, {"offset", "id", "next", "dvsec_id", "discovery"})) {
            const Path fk = Join(ip, f.key);
            if (f.key == "offset") {
              offset_loc = {f.line, fk};
              cap.offset = static_cast<uint32_t>(Int(f.value, fk, f.line, 0xFF0));
              if (cap.offset < 0x100 || cap.offset % 4 != 0) {
                Fail(f.line, fk, "expected a dword offset from 0x100 to 0xFF0");
              }
            } else if (f.key == "id") {
              cap.id = static_cast<uint32_t>(Int(f.value, fk, f.line, 0xFFFF));
            } else if (f.key == "next") {
              cap.next = static_cast<uint32_t>(Int(f.value, fk, f.line, 0xFFF));
            } else if (f.key == "dvsec_id") {
              cap.dvsec_id = static_cast<uint32_t>(Int(f.value, fk, f.line, 0xFFFF));
            } else {
              cap.discovery = static_cast<uint32_t>(Int(f.value, fk, f.line, 0xFFFFFFFF));
            }
          }
          if (!offsets.insert(cap.offset).second) {
            Fail(offset_loc.line, offset_loc.key, "expected each offset once");
          }
          cl.capabilities.push_back(cap);
        }
      } else if (e.key == "regions") {
        cl.regions = CrashLogBlocks(e.value, key, e.line, kCrashLogMemoryLimit - 1);
        if (cl.regions.size() > 3)
          Fail(cl.regions[3].loc.line, cl.regions[3].loc.key, "expected at most three regions");
      } else {
        cl.memory = CrashLogBlocks(e.value, key, e.line, kCrashLogMemoryLimit - 1);
      }
    }
  }
  sc_.crashlog = std::move(cl);
}

bool Loader::Bool(const YamlNode& n, const Path& path, int line) const {
  bool v = false;
  if (!IsBool(n, &v)) Fail(LineOf(n, line), path, "expected true or false");
  return v;
}

void Loader::ParseGpio(const YamlNode& n, const Path& path, int line) {
  const YamlNode& list = Seq(n, path, line);
  for (size_t i = 0; i < list.size(); ++i) {
    const Path ip = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    Scenario::GpioPad entry;
    entry.loc = {item_line, ip};
    bool named = false;
    for (const Entry& f :
         Fields(item, ip, item_line,
                {"pad", "group", "config", "ownership", "host_sw_own", "config_lock", "tx_lock"})) {
      const Path fp = Join(ip, f.key);
      if (f.key == "pad" || f.key == "group") {
        if (named) Fail(f.line, fp, "expected either pad or group, not both");
        named = true;
        entry.whole_group = f.key == "group";
        const uint32_t v =
            static_cast<uint32_t>(Int(f.value, fp, f.line, entry.whole_group ? 0x1F : 0xFFFFFFFF));
        (entry.whole_group ? entry.group : entry.pad) = v;
      } else if (f.key == "config") {
        const YamlNode& dwords = Seq(f.value, fp, f.line);
        if (dwords.size() == 0 || dwords.size() > 4) {
          Fail(LineOf(f.value, f.line), fp, "expected 1 to 4 configuration dwords");
        }
        for (size_t d = 0; d < dwords.size(); ++d) {
          entry.config.push_back(
              static_cast<uint32_t>(Int(dwords[d], Index(fp, d), f.line, 0xFFFFFFFF)));
        }
      } else if (f.key == "ownership") {
        entry.ownership = static_cast<uint8_t>(Int(f.value, fp, f.line, 3));
      } else if (f.key == "host_sw_own") {
        entry.host_sw_own = Bool(f.value, fp, f.line);
      } else if (f.key == "config_lock") {
        entry.config_lock = Bool(f.value, fp, f.line);
      } else {
        entry.tx_lock = Bool(f.value, fp, f.line);
      }
    }
    if (!named) Fail(item_line, ip, "expected a pad or a group key");
    sc_.gpio.push_back(std::move(entry));
  }
}

void Loader::ParseGpioTables(const YamlNode& n, const Path& path, int line) {
  const YamlNode& list = Seq(n, path, line);
  uint64_t next_free = kGpioTableBase;
  std::map<uint32_t, int> pcds;
  for (size_t i = 0; i < list.size(); ++i) {
    const Path ip = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    Scenario::GpioTable table;
    table.loc = {item_line, ip};
    bool have_pcd = false, have_address = false, have_count = false;
    for (const Entry& f : Fields(item, ip, item_line, {"pcd", "address", "count", "entries"})) {
      const Path fp = Join(ip, f.key);
      if (f.key == "pcd") {
        table.pcd = static_cast<uint32_t>(Int(f.value, fp, f.line, 0xFF));
        if (table.pcd != 0x0B && table.pcd != 0x0F && table.pcd != 0x11) {
          Fail(LineOf(f.value, f.line), fp,
               "expected a board-table address PCD: 0x0B, 0x0F or 0x11");
        }
        auto [pos, fresh] = pcds.emplace(table.pcd, f.line);
        if (!fresh) {
          Fail(f.line, fp,
               "expected each PCD once (first given at line " + std::to_string(pos->second) + ")");
        }
        have_pcd = true;
      } else if (f.key == "address") {
        table.address = static_cast<uint32_t>(Int(f.value, fp, f.line, 0xFFFFFFFF));
        table.address_loc = {f.line, fp};
        have_address = true;
      } else if (f.key == "count") {
        table.count = static_cast<uint16_t>(Int(f.value, fp, f.line, 0xFFFF));
        have_count = true;
      } else {
        const YamlNode& entries = Seq(f.value, fp, f.line);
        if (entries.size() > 0xFFFF)
          Fail(LineOf(f.value, f.line), fp, "expected at most 65535 entries");
        limits_.Charge(ScenarioLimit::kMemoryBytes, 12ull * entries.size(), f.line, fp);
        for (size_t e = 0; e < entries.size(); ++e) {
          const Path ep = Index(fp, e);
          const int entry_line = LineOf(entries[e], f.line);
          Scenario::GpioTable::Entry entry;
          bool have_pad = false, have_config = false;
          for (const Entry& g : Fields(entries[e], ep, entry_line, {"pad", "config"})) {
            const Path gp = Join(ep, g.key);
            if (g.key == "pad") {
              entry.pad = static_cast<uint32_t>(Int(g.value, gp, g.line, 0xFFFFFFFF));
              have_pad = true;
            } else {
              const YamlNode& dwords = Seq(g.value, gp, g.line);
              if (dwords.size() != 2)
                Fail(LineOf(g.value, g.line), gp, "expected two configuration dwords");
              for (size_t d = 0; d < 2; ++d) {
                entry.config[d] =
                    static_cast<uint32_t>(Int(dwords[d], Index(gp, d), g.line, 0xFFFFFFFF));
              }
              have_config = true;
            }
          }
          if (!have_pad || !have_config) Fail(entry_line, ep, "expected pad and config keys");
          table.entries.push_back(entry);
        }
      }
    }
    if (!have_pcd) Fail(item_line, ip, "expected a pcd key");
    if (!have_count) table.count = static_cast<uint16_t>(table.entries.size());
    const uint64_t size = 12ull * table.entries.size();
    if (!have_address) {
      if (next_free + size > kGpioTableLimit) {
        Fail(item_line, ip,
             "expected an address key: the tables do not fit below " + HexText(kGpioTableLimit));
      }
      table.address = static_cast<uint32_t>(next_free);
      next_free = (next_free + size + 15) & ~15ull;
    } else if (table.address + size > 0x100000000ull) {
      Fail(item_line, Join(ip, "address"), "expected a table that ends below 4 GiB");
    }
    sc_.gpio_tables.push_back(std::move(table));
  }
}

// firmware_files: a list of {guid, sections}; each section {type, data | file, extended}.
void Loader::ParseFirmwareFiles(const YamlNode& n, const Path& path, int line) {
  const YamlNode& list = Seq(n, path, line);
  sc_.firmware_files_loc = {line, path};
  for (size_t i = 0; i < list.size(); ++i) {
    const Path fp = Index(path, i);
    const YamlNode item = list[i];
    const int item_line = LineOf(item, line);
    Scenario::FirmwareFile file;
    file.loc = {item_line, fp};
    bool have_guid = false;
    for (const Entry& e : Fields(item, fp, item_line, {"guid", "sections"})) {
      const Path ep = Join(fp, e.key);
      if (e.key == "guid") {
        file.guid = GuidNode(e.value, ep, e.line);
        have_guid = true;
      } else {
        const YamlNode& sections = Seq(e.value, ep, e.line);
        for (size_t j = 0; j < sections.size(); ++j) {
          file.sections.push_back(
              FirmwareSection(sections[j], Index(ep, j), LineOf(sections[j], e.line)));
        }
      }
    }
    if (!have_guid) Fail(item_line, fp, "expected a guid key");
    sc_.firmware_files.push_back(std::move(file));
  }
}

Scenario::FirmwareSection Loader::FirmwareSection(const YamlNode& n, const Path& path,
                                                  int line) const {
  Scenario::FirmwareSection section;
  section.loc = {line, path};
  bool have_type = false, have_bytes = false;
  for (const Entry& e : Fields(n, path, line, {"type", "data", "file", "extended"})) {
    const Path ep = Join(path, e.key);
    if (e.key == "type") {
      section.type = static_cast<uint8_t>(Int(e.value, ep, e.line, 0xFF));
      have_type = true;
    } else if (e.key == "extended") {
      section.extended = Bool(e.value, ep, e.line);
    } else {
      if (have_bytes) Fail(e.line, ep, "expected either data or file, not both");
      have_bytes = true;
      section.data = e.key == "data" ? Blob(e.value, ep, e.line, kMaxFirmwareSectionData)
                                     : FileBytes(e.value, ep, e.line, kMaxFirmwareSectionData,
                                                 "a section of at most 16 MiB");
      limits_.Charge(ScenarioLimit::kMemoryBytes, section.data.size(), e.line, ep);
    }
  }
  if (!have_type) Fail(line, path, "expected a type key (the section type, 0 to 0xFF)");
  if (!have_bytes) Fail(line, path, "expected a data or file key (the section's bytes)");
  return section;
}

std::vector<uint8_t> Loader::FileBytes(const YamlNode& n, const Path& path, int line,
                                       uint64_t max_size, const std::string& too_large) const {
  const int at = LineOf(n, line);
  if (!n.IsScalar() || n.Scalar().empty()) Fail(at, path, "expected a file name");
  std::filesystem::path name(n.Scalar());
  if (name.is_relative()) name = std::filesystem::path(file_).parent_path() / name;
  const std::string shown = name.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) {
    Fail(at, path, "expected a readable file (" + shown + " is not a regular file)");
  }
  const uintmax_t size = std::filesystem::file_size(name, ec);
  if (ec) Fail(at, path, "expected a readable file (" + shown + ": " + ec.message() + ")");
  if (size > max_size) {
    Fail(at, path, "expected " + too_large + " (" + shown + " holds " + HexText(size) + " bytes)");
  }
  std::ifstream in(name, std::ios::binary);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    Fail(at, path, "expected a readable file (" + shown + ": " + std::strerror(errno) + ")");
  }
  return bytes;
}

// firmware_volume: {base}, the base of the module's volume region (4 KiB aligned).
void Loader::ParseFirmwareVolume(const YamlNode& n, const Path& path, int line) {
  Scenario::FirmwareVolume volume;
  volume.loc = {LineOf(n, line), path};
  bool have_base = false;
  for (const Entry& e : Fields(n, path, line, {"base"})) {
    const Path ep = Join(path, e.key);
    volume.base = static_cast<uint32_t>(Int(e.value, ep, e.line, 0xFFFFFFFF));
    volume.loc = {e.line, ep};
    have_base = true;
  }
  if (!have_base) Fail(volume.loc.line, path, "expected a base key");
  sc_.firmware_volume = volume;
}

// microcode: {fv_header_length, patches}; each patch a hex string, {data} or {file}.
// The patches must fit the area one after another from the header length + 0x18.
void Loader::ParseMicrocode(const YamlNode& n, const Path& path, int line) {
  Scenario::Microcode mc;
  mc.loc = {LineOf(n, line), path};
  if (!(n.IsNull() || (n.IsMap() && n.size() == 0))) {
    const YamlNode* patches = nullptr;
    Path patches_path;
    int patches_line = line;
    const std::vector<Entry> fields = Fields(n, path, line, {"fv_header_length", "patches"});
    for (const Entry& e : fields) {
      const Path ep = Join(path, e.key);
      if (e.key == "fv_header_length") {
        mc.fv_header_length = static_cast<uint16_t>(Int(e.value, ep, e.line, 0xFFFF));
        if (mc.fv_header_length < kMicrocodeMinHeaderLength) {
          Fail(LineOf(e.value, e.line), ep,
               "expected a header length from " + HexText(kMicrocodeMinHeaderLength) +
                   " to 0xFFFF (the patches start at the header length + 0x18, after the "
                   "header length word at 0x30)");
        }
      } else {
        patches = &e.value;
        patches_path = ep;
        patches_line = e.line;
      }
    }
    if (patches != nullptr) {
      const YamlNode& list = Seq(*patches, patches_path, patches_line);
      const uint64_t first = uint64_t{mc.fv_header_length} + kMicrocodeFileHeaderSize;
      uint64_t offset = first;
      for (size_t i = 0; i < list.size(); ++i) {
        const Path ip = Index(patches_path, i);
        const YamlNode item = list[i];
        const int item_line = LineOf(item, patches_line);
        Scenario::MicrocodePatch patch;
        patch.loc = {item_line, ip};
        if (item.IsScalar()) {
          patch.bytes = Blob(item, ip, item_line, kMicrocodeAreaSize);
        } else {
          bool have_bytes = false;
          for (const Entry& f : Fields(item, ip, item_line, {"data", "file"})) {
            const Path fp = Join(ip, f.key);
            if (have_bytes) Fail(f.line, fp, "expected either data or file, not both");
            have_bytes = true;
            patch.bytes = f.key == "data" ? Blob(f.value, fp, f.line, kMicrocodeAreaSize)
                                          : FileBytes(f.value, fp, f.line, kMicrocodeAreaSize,
                                                      "a patch no larger than the microcode area");
          }
          if (!have_bytes) {
            Fail(item_line, ip, "expected a hex byte string, or a data or file key");
          }
        }
        limits_.Charge(ScenarioLimit::kMemoryBytes, patch.bytes.size(), item_line, ip);
        if (patch.bytes.size() > kMicrocodeAreaSize - offset) {
          Fail(item_line, ip,
               "expected patches that fit the microcode area (" + HexText(kMicrocodeAreaSize) +
                   " bytes at " + HexText(kMicrocodeAreaBase) + ", patches from offset " +
                   HexText(first) + "): this one's " + HexText(patch.bytes.size()) +
                   " bytes at offset " + HexText(offset) + " end at " +
                   HexText(offset + patch.bytes.size()));
        }
        patch.offset = static_cast<uint32_t>(offset);
        offset += patch.bytes.size();
        mc.patches.push_back(std::move(patch));
      }
    }
  }
  sc_.microcode = std::move(mc);
}

// trace_hubs: {cpu, pch}, each a trace hub device (an empty map takes every default).
void Loader::ParseTraceHubs(const YamlNode& n, const Path& path, int line) {
  for (const Entry& e : Fields(n, path, line, {"cpu", "pch"})) {
    (e.key == "cpu" ? sc_.cpu_trace_hub : sc_.pch_trace_hub) =
        TraceHub(e.value, Join(path, e.key), e.line);
  }
}

Scenario::TraceHub Loader::TraceHub(const YamlNode& n, const Path& path, int line) const {
  Scenario::TraceHub hub;
  hub.loc = {LineOf(n, line), path};
  hub.bar_loc = hub.loc;
  if (n.IsNull() || (n.IsMap() && n.size() == 0)) return hub;
  for (const Entry& e :
       Fields(n, path, line, {"vendor_id", "device_id", "command", "bar", "in_use", "window"})) {
    const Path ep = Join(path, e.key);
    const int at = LineOf(e.value, e.line);
    if (e.key == "vendor_id") {
      hub.vendor_id = static_cast<uint16_t>(Int(e.value, ep, e.line, 0xFFFF));
      if (*hub.vendor_id == 0xFFFF) {
        Fail(at, ep,
             "expected a vendor id other than 0xFFFF (a hidden trace hub is no device: leave "
             "it out and give its fixed window as mmio words)");
      }
    } else if (e.key == "device_id") {
      hub.device_id = static_cast<uint16_t>(Int(e.value, ep, e.line, 0xFFFF));
    } else if (e.key == "command") {
      hub.command = static_cast<uint16_t>(Int(e.value, ep, e.line, 0xFFFF));
      if ((hub.command & ~0x6u) != 0) {
        Fail(at, ep,
             "expected a command value of bit 1 (memory decode) and bit 2 (bus master) only, "
             "0 to 0x6");
      }
    } else if (e.key == "bar") {
      hub.bar = Int(e.value, ep, e.line, UINT64_MAX);
      hub.bar_loc = {e.line, ep};
      if (hub.bar % 0x100000 != 0) {
        Fail(at, ep, "expected a BAR address aligned to 1 MiB (the window's size)");
      }
    } else if (e.key == "in_use") {
      hub.in_use = Bool(e.value, ep, e.line);
    } else {
      for (const Entry& word : Entries(e.value, ep, e.line)) {
        const uint32_t offset =
            static_cast<uint32_t>(IntKey(word, ep, 0xFFC, "a window register offset"));
        const Path wp = Join(ep, word.key);
        if (offset % 4 != 0) Fail(word.line, wp, "expected a dword offset (a multiple of 4)");
        if (hub.window.count(offset)) Fail(word.line, wp, "expected each offset once");
        hub.window[offset] = static_cast<uint32_t>(Int(word.value, wp, word.line, 0xFFFFFFFF));
      }
    }
  }
  return hub;
}

void Loader::CheckCrossReferences() {
  if (sc_.cpu.signature) {
    if (leaf1_eax_loc_) {
      Fail(leaf1_eax_loc_->line, leaf1_eax_loc_->key,
           "expected either cpu.signature (line " + std::to_string(sc_.cpu.signature_loc.line) +
               ") or cpuid leaf 1 eax, not both");
    }
    CpuidLeaf& leaf1 = sc_.cpu.cpuid[1];
    leaf1.leaf = 1;
    leaf1.eax = *sc_.cpu.signature;
    if (leaf1.loc.line == 0) leaf1.loc = sc_.cpu.signature_loc;
  }
  for (const Scenario::GpioTable& t : sc_.gpio_tables) {
    for (const PcdSetting& p : sc_.pcd) {
      if (p.token == t.pcd || p.token == t.pcd + 1) {
        Fail(p.loc.line, p.loc.key,
             "expected PCD " + HexText(p.token) + " once; gpio_tables sets it (line " +
                 std::to_string(t.loc.line) + ")");
      }
    }
  }
  if (sc_.microcode) {
    // With the area laid, a board table placed inside it would overwrite patches.
    for (const Scenario::GpioTable& t : sc_.gpio_tables) {
      const uint64_t size = 12ull * t.entries.size();
      if (t.address_loc.line != 0 && size != 0 &&
          t.address < kMicrocodeAreaBase + kMicrocodeAreaSize &&
          kMicrocodeAreaBase < t.address + size) {
        Fail(t.address_loc.line, t.address_loc.key,
             "expected a table outside the microcode area (" + HexText(kMicrocodeAreaBase) + "-" +
                 HexText(kMicrocodeAreaBase + kMicrocodeAreaSize - 1) +
                 "), which microcode (line " + std::to_string(sc_.microcode->loc.line) + ") lays");
      }
    }
  }
  // A modelled trace hub's configuration space is its model's; `pci` would only patch
  // around the window's claims.
  for (const Scenario::PciDevice& d : sc_.pci) {
    const bool cpu = d.bus == 0 && d.device == 9 && d.function == 0 && sc_.cpu_trace_hub;
    const bool pch = d.bus == 0 && d.device == 31 && d.function == 7 && sc_.pch_trace_hub;
    if (cpu || pch) {
      Fail(d.loc.line, d.loc.key,
           std::string("expected no pci entry for a trace hub that trace_hubs.") +
               (cpu ? "cpu" : "pch") + " models (give its registers there)");
    }
  }
  std::set<std::string> names;
  for (const auto& k : kKnownVariables) names.insert(k.name);
  for (const auto& v : sc_.variables) names.insert(v.name);
  for (const VariableFault& f : sc_.faults.variables) {
    if (!names.count(f.name)) {
      Fail(f.loc.line, f.loc.key,
           "expected a setup variable name or a variable listed under variables");
    }
  }
}

}  // namespace

Scenario ParseScenario(std::string_view text, const std::string& file,
                       const ScenarioLimits& limits) {
  Scenario sc;
  sc.file = file;
  sc.limits = limits;
  LimitCounter counter(sc.limits, sc.file);
  if (text.size() > sc.limits.file_bytes) {
    counter.Refuse(ScenarioLimit::kFileBytes, 1, "<document>", "the file holds more");
  }
  const YamlDocument document = LoadSingleDocument(text, file, &counter);
  Loader(file, sc, counter).Load(document.root());
  return sc;
}

}  // namespace sim
