// A scenario: everything the simulated platform holds before the module is dispatched,
// and the events that drive the run. Scenarios are YAML files (JSON is accepted too);
// docs/scenario.md describes every key.
//
// `ParseScenario` turns a document into a `Scenario`, resolving every convenience form
// (integers as "0x…" strings, hex blobs, registry-form GUIDs, zero-filled-then-patched
// variables) into plain values, so that whoever builds a platform from it (see
// sim/configure.h) reads final bytes and numbers only. Entries keep the line they came
// from, so that checks made later (a `mmio` word inside a device model's range, say)
// can still name the place in the file: throw `ScenarioError` with that location.
//
// Bad input never yields a partial scenario: the first problem found is thrown as a
// `ScenarioError` naming the file, line, key and what was expected.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/scenario_limits.h"

namespace sim {

// Where an entry was written: a 1-based line (0 when the entry did not come from a
// file, e.g. a default) and the dotted key path ("variables.Setup.bytes.0x0A").
struct SourceLoc {
  int line = 0;
  std::string key;
};

// A bad scenario. `what()` is the whole one-line message:
//   "<file>:<line>: <key>: expected <what was expected>"
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string file, int line, std::string key, std::string expected);
  ScenarioError(const std::string& file, const SourceLoc& loc, std::string expected)
      : ScenarioError(file, loc.line, loc.key, std::move(expected)) {}

  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& key() const { return key_; }
  const std::string& expected() const { return expected_; }

 private:
  std::string file_;
  int line_;
  std::string key_;
  std::string expected_;
};

enum class PchKind {
  kAbsent,  // key omitted: neither 0:31.0 nor the sideband bridge 0:31.1 exists
  kSeriesA,  // device id 0x4380
  kSeriesB,  // device id 0xA080
  kNone,     // device id 0x0000: present, no known series
};

struct CpuidLeaf {
  uint32_t leaf = 0;
  // Registers not given read 0.
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  SourceLoc loc;
};

struct MsrSetting {
  uint32_t index = 0;
  uint64_t value = 0;
  SourceLoc loc;  // the key that set it (cpu.msr or a later MSR-setting key)
};

struct PcdSetting {
  uint32_t token = 0;
  uint64_t value = 0;
  bool is_bool = false;  // given as true/false
  SourceLoc loc;
};

struct PcdExSetting {
  pei::Guid space{};
  uint32_t token = 0;
  uint64_t value = 0;
  bool is_bool = false;
  SourceLoc loc;
};

struct PciConfigPatch {
  uint32_t offset = 0;         // in the 4 KiB configuration space
  std::vector<uint8_t> bytes;  // offset + size <= 0x1000
  SourceLoc loc;
};

struct MmioWord {
  uint32_t address = 0;  // 4-byte aligned
  uint32_t value = 0;
  SourceLoc loc;
};

struct MemoryBlob {
  uint32_t address = 0;
  std::vector<uint8_t> data;  // address + size <= 4 GiB
  SourceLoc loc;
};

// Fails calls of one kind: only the `fail_nth`-th (from 1), or every call from the
// `fail_from`-th on. 0 = not set; at most one of the two is set.
struct CallFault {
  uint32_t fail_nth = 0;
  uint32_t fail_from = 0;
  SourceLoc loc;
  bool Active() const { return fail_nth != 0 || fail_from != 0; }
  // Whether call number `n` (from 1) fails.
  bool Fails(uint32_t n) const {
    return (fail_nth != 0 && n == fail_nth) || (fail_from != 0 && n >= fail_from);
  }
};

struct VariableFault {
  std::string name;
  uint32_t status = 0;  // returned by GetVariable for this variable
  uint32_t nth = 0;     // 0: every read; N: only the Nth read (from 1)
  SourceLoc loc;
};

enum class EventKind {
  kDispatch,        // run the module's entry point
  kPolicyService,   // install PolicyServicePpi
  kPatchTarget,     // install one more instance of the patch-target PPI
  kDispatchSignal,  // install the dispatch-signal PPI, then reach a dispatch point
  kEndOfPei,        // install the end-of-PEI PPI
};

// The scenario spelling of an event ("dispatch", "policy-service", …).
const char* EventName(EventKind kind);

// The microcode area in flash: a firmware volume whose 16-bit header length H is at
// offset 0x30, its first file's patches laid one after another from H + 0x18.
inline constexpr uint32_t kMicrocodeAreaBase = 0xFFC8F000;
inline constexpr uint32_t kMicrocodeAreaSize = 0x90000;
inline constexpr uint32_t kMicrocodeHeaderLengthOffset = 0x30;
inline constexpr uint32_t kMicrocodeFileHeaderSize = 0x18;
// The smallest header length whose patches start after the header length word.
inline constexpr uint32_t kMicrocodeMinHeaderLength =
    kMicrocodeHeaderLengthOffset + 2 - kMicrocodeFileHeaderSize;

// Board GPIO tables without an address go one after another from here, above the
// microcode area.
inline constexpr uint32_t kGpioTableBase = 0xFFD20000;
inline constexpr uint32_t kGpioTableLimit = 0xFFF00000;

inline constexpr uint32_t kCrashLogMemoryLimit = 0x00100000;  // the window's size

inline constexpr uint32_t kMaxFirmwareSectionData = 0x01000000;  // 16 MiB

struct Scenario {
  // The parts of a scenario, one type per key.
  struct Cpu {
    std::optional<uint32_t> signature;  // CPUID leaf 1 EAX
    SourceLoc signature_loc;
    std::map<uint32_t, CpuidLeaf> cpuid;  // by leaf; leaf 1 EAX = signature when given
    std::map<uint32_t, MsrSetting> msrs;  // every MSR set by any key, by index
    // The loaded microcode revision MSR 0x8B reports (bits 63:32) after a write of 0
    // and CPUID leaf 1; default: bits 63:32 of msrs[0x8B].
    std::optional<uint32_t> microcode_revision;
  };

  struct Variable {
    std::string name;            // ASCII form of the UTF-16 name
    pei::Guid vendor{};          // from the variable table, or the entry's `guid`
    std::vector<uint8_t> data;   // the stored content, final
    SourceLoc loc;
  };

  struct Hob {
    pei::Guid name{};
    std::vector<uint8_t> data;  // data + 24-byte header fits the 16-bit HOB length
    SourceLoc loc;
  };

  // One config block as it is placed in the table: `data` from the block's first header
  // byte, padded with zeros to `size`, then `size` (offset 0x02) and `guid` (0x08) written
  // over the header.
  struct ConfigBlock {
    pei::Guid guid{};
    uint32_t size = 0;           // 28..0xFFFF
    std::vector<uint8_t> data;   // at most `size` bytes as given
    SourceLoc loc;
  };

  struct PolicyTable {
    enum class Source {
      kCatalog,       // key omitted: the built-in catalog, zero-filled
      kNotInstalled,  // given as null
      kGiven,         // the blocks below, in table order
    };
    Source source = Source::kCatalog;
    std::vector<ConfigBlock> blocks;
    SourceLoc loc;
  };

  struct PciDevice {
    uint8_t bus = 0, device = 0, function = 0;
    std::vector<PciConfigPatch> config;  // over a zero-filled space, in file order
    SourceLoc loc;
  };

  struct Sideband {
    uint32_t busy_polls = 0;                  // reads of the busy bit before it clears
    std::map<uint8_t, uint8_t> response;      // port id -> response status (0..3)
    std::map<uint8_t, SourceLoc> response_loc;
    SourceLoc loc;
  };

  struct Faults {
    CallFault pool;    // AllocatePool
    CallFault pages;   // AllocatePages
    CallFault hob;     // CreateHob
    CallFault notify;  // NotifyPpi
    std::vector<VariableFault> variables;
  };

  struct Event {
    EventKind kind = EventKind::kDispatch;
    SourceLoc loc;
  };

  // tpm: the TPM's locality-0 registers. Registers not given keep the model's defaults
  // (sim/tpm.h); without the key no TPM answers and its registers read all ones.
  struct Tpm {
    std::optional<uint8_t> access;         // TPM_ACCESS_0
    std::optional<uint32_t> interface_id;  // TPM_INTERFACE_ID_0
    std::optional<uint32_t> capability;    // TPM_INTF_CAPABILITY_0
    SourceLoc loc;
  };

  // gpio: the initial state of one pad (`pad`, a pad id of the scenario's series) or of
  // every pad of one group (`group`, a group index); the fields given replace those of
  // the reset state. Entries apply in file order. Checked against the series when the
  // platform is configured.
  struct GpioPad {
    bool whole_group = false;
    uint32_t pad = 0;                  // pad id (pad entries)
    uint32_t group = 0;                // group index (group entries)
    std::vector<uint32_t> config;      // configuration dwords from dword 0, at most 4
    std::optional<uint8_t> ownership;  // 0-3; 0 = host
    std::optional<bool> host_sw_own;
    std::optional<bool> config_lock;
    std::optional<bool> tx_lock;
    SourceLoc loc;
  };

  // gpio_tables: a board GPIO table of 12-byte entries (pad id, two configuration
  // dwords) placed in memory, with its address PCD (0x0B, 0x0F or 0x11) and the count
  // PCD after it (0x0C, 0x10, 0x12) set.
  struct GpioTable {
    struct Entry {
      uint32_t pad = 0;
      uint32_t config[2] = {0, 0};
    };
    uint32_t pcd = 0;
    uint32_t address = 0;  // given, or the next free place from kGpioTableBase
    SourceLoc address_loc;  // of the `address` key; unset when the address is the default
    uint16_t count = 0;    // given, or the number of entries
    std::vector<Entry> entries;
    SourceLoc loc;
  };

  // A block of crash-log device memory (`mailbox.records`, `crashlog.regions`, the
  // `memory` lists of both keys): bytes at an offset of the window, given as `data` or as
  // `size` bytes of a counting pattern (dword i of block k is (k + 1) << 24 | (i + 1)).
  // `dwords` overrides the size that a record descriptor or region-table row states.
  struct CrashLogBlock {
    uint32_t offset = 0;
    std::vector<uint8_t> data;
    std::optional<uint32_t> dwords;
    SourceLoc loc;
    uint32_t Dwords() const { return dwords ? *dwords : static_cast<uint32_t>(data.size() / 4); }
  };

  // mailbox: the controller mailbox (always modelled; without the key its discovery value
  // is 0) and the record memory of device 0:20.2, which exists with the key unless
  // `device: false`. With `table`, the record table (count, then one descriptor of offset
  // and size in dwords per record) is written there from `records`.
  struct Mailbox {
    uint64_t discovery = 0;  // output dword 0 | output dword 1 << 32
    uint32_t busy_polls = 0;
    uint32_t busy_us = 0;
    bool stuck = false;
    bool error = false;
    bool device = true;
    std::optional<uint32_t> table;
    std::vector<CrashLogBlock> records;
    std::vector<CrashLogBlock> memory;
    SourceLoc loc;
  };

  // One extended capability of 0:10.0: header (id, version 1, next) at `offset`, the
  // DVSEC header dword at +8 and the discovery dword at +0x0C.
  struct Dvsec {
    uint32_t offset = 0x100;
    uint32_t id = 0x0023;
    uint32_t next = 0;
    uint32_t dvsec_id = 4;
    std::optional<uint32_t> discovery;  // default: the `bar` selector
    SourceLoc loc;
  };

  // crashlog: device 0:10.0. `bar` is the discovery selector (0: BAR 0x10, 1: 0x14,
  // others none); the device decodes through BAR 0x14 for selector 1, else 0x10. Without
  // `capabilities` the chain is one crash-log DVSEC at 0x100. `regions` (at most three)
  // fill the region table at 0x6040; the control dword clears bit 31 `clear_us`
  // microseconds after it is written.
  struct CrashLog {
    uint32_t bar = 0;
    uint32_t clear_us = 0;
    std::vector<Dvsec> capabilities;
    std::vector<CrashLogBlock> regions;
    std::vector<CrashLogBlock> memory;
    SourceLoc loc;
  };

  // memory_map: where the PEI memory lies (sim/pei_memory.h); a key not given keeps
  // its default. Base and size are multiples of 1 MiB.
  struct MemoryMapSettings {
    std::optional<uint32_t> pei_base;
    std::optional<uint32_t> pei_size;
    SourceLoc loc;
  };

  // pool: how the PEI core serves AllocatePool. With `hob_limit` (the default) a request
  // above 0xFFF0 bytes, more than one memory-pool HOB holds, fails.
  struct PoolSettings {
    bool hob_limit = true;
    SourceLoc loc;
  };

  // firmware_files: one file of the module's own firmware volume, laid out in order.
  // Each section's data is final: read from `file:` (relative to the scenario) or
  // given as `data`.
  struct FirmwareSection {
    uint8_t type = 0;
    std::vector<uint8_t> data;  // at most kMaxFirmwareSectionData bytes
    bool extended = false;      // the extended-size header even when 24 bits would do
    SourceLoc loc;
  };
  struct FirmwareFile {
    pei::Guid guid{};
    std::vector<FirmwareSection> sections;
    SourceLoc loc;
  };
  // microcode: the flash microcode area, 0xFF but for the header length word and the
  // patches, each placed at `offset` from the area's base (final bytes: `file:` read).
  struct MicrocodePatch {
    std::vector<uint8_t> bytes;
    uint32_t offset = 0;  // offset + size <= kMicrocodeAreaSize
    SourceLoc loc;
  };
  struct Microcode {
    uint16_t fv_header_length = 0x48;  // at least kMicrocodeMinHeaderLength
    std::vector<MicrocodePatch> patches;
    SourceLoc loc;
  };
  // firmware_volume: where the module's volume lives (its flash region's base).
  struct FirmwareVolume {
    uint32_t base = 0;
    SourceLoc loc;
  };

  // trace_hubs.cpu / trace_hubs.pch: a trace hub as a PCI device (0:9.0, 0:31.7) with its
  // register window (sim/trace_hub_device.h). `in_use`, when given, sets or clears bit
  // 24 of the window word at 0xE0 after `window`.
  struct TraceHub {
    std::optional<uint16_t> vendor_id;  // never 0xFFFF: that is a hidden trace hub
    std::optional<uint16_t> device_id;
    uint16_t command = 0;  // bits 1 (memory decode) and 2 (bus master) only
    uint64_t bar = 0;      // 1 MiB aligned
    std::optional<bool> in_use;
    std::map<uint32_t, uint32_t> window;  // dword offset below 0x1000 -> value
    SourceLoc loc;
    SourceLoc bar_loc;  // the bar key, or the entry when it takes the default
  };

  std::string file;  // as named in messages ("<reference>" for the embedded one)

  PchKind pch = PchKind::kAbsent;
  SourceLoc pch_loc;
  uint32_t boot_mode = 0;
  Cpu cpu;
  std::vector<Variable> variables;  // in file order; names unique
  std::vector<PcdSetting> pcd;          // in file order; tokens unique
  std::vector<PcdExSetting> pcd_ex;     // in file order; (space, token) unique
  std::vector<Hob> hobs;            // in order, before dispatch
  PolicyTable silicon_policy;       // policies.SiliconPolicy
  PolicyTable pre_memory_policy;    // policies.PreMemoryPolicy
  uint32_t policy_service_status = 0;   // policy_service.status
  std::vector<PciDevice> pci;       // in file order; addresses unique
  Sideband sideband;
  std::vector<MmioWord> mmio;           // in file order; addresses unique
  std::vector<MemoryBlob> memory;       // in file order
  std::map<uint8_t, uint8_t> cmos;      // index -> initial byte
  Faults faults;
  std::vector<Event> events;        // the default order when the key is omitted

  // Keys that later capabilities add (gpio, tpm, mailbox, crashlog, cpu.mtrr, …) go
  // below, each as its own member parsed by its own function in sim/scenario.cc.
  std::vector<GpioPad> gpio;           // gpio, in file order
  std::vector<GpioTable> gpio_tables;  // gpio_tables, in file order; PCDs unique
  std::optional<Tpm> tpm;
  std::optional<Mailbox> mailbox;
  std::optional<CrashLog> crashlog;
  std::vector<FirmwareFile> firmware_files;  // firmware_files, in volume order
  SourceLoc firmware_files_loc;
  std::optional<FirmwareVolume> firmware_volume;
  std::optional<MemoryMapSettings> memory_map;
  PoolSettings pool;
  std::optional<TraceHub> cpu_trace_hub;  // trace_hubs.cpu
  std::optional<TraceHub> pch_trace_hub;  // trace_hubs.pch
  std::optional<Microcode> microcode;

  // The limits the scenario was read under; the run keeps its event log within them.
  ScenarioLimits limits;

  // Raises a ScenarioError for this scenario's file.
  [[noreturn]] void Fail(const SourceLoc& loc, const std::string& expected) const;
};

// Parses a scenario document. `file` names it in error messages. Throws ScenarioError,
// also for a document that asks for more than `limits` allow.
Scenario ParseScenario(std::string_view text, const std::string& file,
                       const ScenarioLimits& limits = {});

// The reference scenario bundled with peisim (examples/reference.yaml).
std::string_view ReferenceScenarioText();
inline constexpr const char* kReferenceScenarioName = "examples/reference.yaml";

// Parses the registry form with braces (either case); false when malformed.
bool ParseGuid(std::string_view text, pei::Guid* out);

// Whether `name` is one of the setup variables the module reads (Setup, PchSetup, …).
bool IsSetupVariable(const std::string& name);

}  // namespace sim
