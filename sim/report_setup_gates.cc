/*
 * Adds two sections to a run's summary by setting the event log, which tells what the module did,
 * beside the setup bytes the scenario stores. For the board tables the log alone decides between
 * applied and skipped, and the stored bytes explain the outcome. The policy line needs both: a
 * successful read in the log and a stored mode of 0. Both functions append to the caller's string.
 */
#include "sim/report_setup_gates.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <optional>

#include "sim/format.h"

namespace sim {

namespace {

// A setup byte as the scenario stores it, as text: "Setup+0x8EE is 0x01", or why there
// is none.
std::string StoredByte(const Scenario& scenario, const char* variable, uint32_t offset,
                       std::optional<uint8_t>* value) {
  const std::string ref = SetupByteText(variable, offset);
  for (const Scenario::Variable& v : scenario.variables) {
    if (v.name != variable) continue;
    // An offset equal to the size is already outside. `*value` is left alone here and when the
    // variable is absent, so an empty optional means there is no byte to judge.
    if (offset >= v.data.size()) {
      return fmt::format("{} is beyond the variable's {} byte(s)", ref, v.data.size());
    }
    *value = v.data[offset];
    return fmt::format("{} is 0x{:02X}", ref, v.data[offset]);
  }
  return fmt::format("{}: {} is not stored", ref, variable);
}

// A board GPIO table of the entry point: its address PCD (the count PCD follows it) and
// the setup byte that gates it.
struct BoardTable {
  uint32_t address_pcd;
  const char* variable;
  uint32_t offset;
  bool applied_when_zero;  // else when nonzero (and PCD 0x4B true)
};
constexpr BoardTable kBoardTables[] = {
    {0x0B, "Setup", 0x8EE, false},
    {0x0F, "PchSetup", 0x46A, true},
    {0x11, "PchSetup", 0x46C, true},
};
constexpr uint32_t kSetupPadListGate = 0x4B;  // boolean PCD

// What the log shows of the entry point: whether it ran, and the PCDs it read.
struct EntryReads {
  bool ran = false;
  std::vector<std::pair<uint64_t, uint64_t>> pcds;  // token, value, in order
  std::vector<std::string> failed_reads;            // variables whose read failed

  // The first match wins if a token was read twice. No value means the PCD was never read during
  // dispatch, which differs from a read that gave 0.
  std::optional<uint64_t> Pcd(uint64_t token) const {
    for (const auto& [t, v] : pcds) {
      if (t == token) return v;
    }
    return std::nullopt;
  }
  bool ReadFailed(const char* variable) const {
    for (const std::string& v : failed_reads) {
      if (v == variable) return true;
    }
    return false;
  }
};

EntryReads ReadsOfDispatch(const EventLog& log) {
  EntryReads r;
  bool in_dispatch = false;
  for (const LogEntry& e : log.entries()) {
    if (std::strcmp(e.type, "event") == 0) {
      // Each `event` entry turns collecting on or off, so reads made during later events of
      // another kind do not count.
      in_dispatch = e.Text("event") == EventName(EventKind::kDispatch);
    } else if (!in_dispatch) {
      continue;
    } else if (std::strcmp(e.type, "handler_start") == 0) {
      r.ran = true;
    } else if (std::strcmp(e.type, "pcd_get") == 0) {
      r.pcds.emplace_back(e.Number("token"), e.Number("value"));
    } else if (std::strcmp(e.type, "variable_get") == 0 && (e.Number("status") >> 31) != 0) {
      // Bit 31 marks an error: 0x80000007 >> 31 is 1, while a status of 0 gives 0.
      r.failed_reads.push_back(e.Text("name"));
    }
  }
  return r;
}

// Takes the value from the platform's PCD list, not from the log; a PCD missing from the list
// counts as false.
bool PcdGivenTrue(const ReportContext& c, uint32_t token) {
  for (const PcdView& p : c.platform.Pcds()) {
    if (p.token == token) return p.value != 0;
  }
  return false;
}

}  // namespace

void AppendBoardTablesSummary(const ReportContext& c, std::string& out) {
  const EntryReads reads = ReadsOfDispatch(c.platform.log());
  if (!reads.ran) return;
  auto line = std::back_inserter(out);
  out += "board GPIO tables:\n";
  for (const BoardTable& t : kBoardTables) {
    const std::optional<uint64_t> address = reads.Pcd(t.address_pcd);
    // The read itself is the evidence, whatever its value: an address of 0 still shows as applied.
    const bool applied = address.has_value();
    std::optional<uint8_t> byte;
    const std::string stored = StoredByte(c.scenario, t.variable, t.offset, &byte);
    fmt::format_to(line, "  PCD 0x{:02X}  {}  ", t.address_pcd, applied ? "applied" : "skipped");
    // What the stored bytes alone would decide. A missing byte leaves the gate closed, so no
    // failed read is blamed for it.
    bool gate_open;
    if (t.applied_when_zero) {
      fmt::format_to(line, "{} (applied when 0)", stored);
      gate_open = byte && *byte == 0;
    } else {
      const bool pads = PcdGivenTrue(c, kSetupPadListGate);
      fmt::format_to(line, "PCD {} is {}, {} (applied when true and nonzero)",
                     AsHex{kSetupPadListGate}, pads ? "true" : "false", stored);
      gate_open = pads && byte && *byte != 0;
    }
    if (applied) {
      const std::optional<uint64_t> count = reads.Pcd(t.address_pcd + 1);
      const uint64_t entries = count.value_or(0);
      fmt::format_to(line, ": {} {} at {}", entries, entries == 1 ? "entry" : "entries",
                     AsHex{*address});
    } else if (gate_open && reads.ReadFailed(t.variable)) {
      // The stored byte would have let the table through, yet it was skipped.
      fmt::format_to(line, "; the {} read failed", t.variable);
    }
    out += '\n';
  }
}

void AppendPolicyModeSummary(const ReportContext& c, std::string& out) {
  // The `Setup` read of OnPolicyServiceReady itself, the first one inside it.
  bool read_ok = false;
  int depth = 0;  // handlers inside OnPolicyServiceReady
  bool inside = false, seen_read = false;
  for (const LogEntry& e : c.platform.log().entries()) {
    if (std::strcmp(e.type, "handler_start") == 0) {
      if (inside) {
        // Nested handlers raise the depth, so their own `Setup` reads are passed over until the
        // matching ends lower it again.
        ++depth;
      } else if (e.Text("handler") == "OnPolicyServiceReady") {
        inside = true;
        seen_read = false;
      }
    } else if (std::strcmp(e.type, "handler_end") == 0 && inside) {
      if (depth == 0) {
        inside = false;
      } else {
        --depth;
      }
    } else if (inside && depth == 0 && !seen_read && std::strcmp(e.type, "variable_get") == 0 &&
               e.Text("name") == "Setup") {
      // Set even when the read failed, so a later `Setup` read in the same handler cannot stand in
      // for it.
      seen_read = true;
      read_ok = read_ok || e.Number("status") == 0;
    }
  }
  if (!read_ok) return;
  std::optional<uint8_t> mode;
  StoredByte(c.scenario, "Setup", 0x0A, &mode);
  // The mode is empty when `Setup` is not stored or has fewer than 11 bytes.
  if (!mode || *mode != 0) return;
  out +=
      "policy update: PolicyUpdateMode (Setup+0x0A) is 0x00: the block updates that need a "
      "nonzero mode did not run (only the board and digest block updates run in mode 0)\n";
}

}  // namespace sim
