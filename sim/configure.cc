/*
 * Carries a parsed scenario over to a platform and then drives the run. The setter calls of the
 * helpers here go through `Apply`, which turns a `PlatformError` into a failure at the scenario
 * entry concerned. `Configure` calls the helpers in a fixed order, because later settings are
 * checked against, or written over, what earlier ones claimed. `RunConfigured` boots the platform,
 * keeps the policy tables and HOBs as they are then, and runs the events until the list is done,
 * the platform has ended or the log has overflowed.
 */
#include "sim/configure.h"

#include <memory>
#include <utility>

#include "sim/crashlog.h"
#include "sim/gpio_community.h"
#include "sim/microcode_area.h"
#include "sim/module_volume.h"
#include "sim/tpm.h"
#include "sim/trace_hub.h"
#include "sim/trace_hub_device.h"

namespace sim {

namespace {

// Runs one set-up step; a refusal by the platform is reported at the scenario entry.
template <typename Step>
void Apply(const Scenario& sc, const SourceLoc& loc, Step&& step) {
  // The step runs at once, so lambdas may capture the caller's locals and loop variables by
  // reference. Only `PlatformError` is caught; other exceptions pass through unchanged.
  try {
    step();
  } catch (const PlatformError& e) {
    sc.Fail(loc, std::string("expected a setting the platform accepts (") + e.what() + ")");
  }
}

// A location without a key takes `key` and keeps its line, so the message still names a setting
// when the scenario did not spell it out.
SourceLoc KeyLoc(const SourceLoc& loc, const char* key) {
  return loc.key.empty() ? SourceLoc{loc.line, key} : loc;
}

// Drops the scenario location, which the caller hands to `Apply` separately.
CallFaultRule Rule(const CallFault& f) { return CallFaultRule{f.fail_nth, f.fail_from}; }

// Keeps the order of the scenario's blocks and passes the stated size beside the data, as two
// separate values.
std::vector<ConfigBlockInit> Blocks(const Scenario::PolicyTable& t) {
  std::vector<ConfigBlockInit> out;
  out.reserve(t.blocks.size());
  for (const Scenario::ConfigBlock& b : t.blocks) out.push_back({b.guid, b.size, b.data});
  return out;
}

void ConfigurePolicy(const Scenario& sc, Platform& p, PolicyKind kind, const Scenario::PolicyTable& t) {
  Apply(sc,
        KeyLoc(t.loc, kind == PolicyKind::kSiliconPolicy ? "policies.SiliconPolicy"
                                                         : "policies.PreMemoryPolicy"),
        [&] {
          // There is no default branch: each source maps to one setter, and a new enumerator
          // without a case would leave the platform's table as it was.
          switch (t.source) {
            case Scenario::PolicyTable::Source::kCatalog:
              p.SetPolicyFromCatalog(kind);
              break;
            case Scenario::PolicyTable::Source::kNotInstalled:
              p.SetPolicyNotInstalled(kind);
              break;
            case Scenario::PolicyTable::Source::kGiven:
              p.SetPolicyBlocks(kind, Blocks(t));
              break;
          }
        });
}

// The PCH and its sideband bridge come first, so that `pci` entries may patch the
// configuration space of 0:31.0 and `mmio` words are checked against every claim.
void ConfigureDevices(const Scenario& sc, Platform& p) {
  Apply(sc, KeyLoc(sc.pch_loc, "pch"), [&] { p.SetPch(sc.pch); });
  if (sc.sideband.loc.line != 0) {
    SidebandBridge* bridge = p.sideband();
    // The bridge is looked up after `SetPch`, since it belongs to the PCH. The step below
    // dereferences the pointer, so it relies on `Fail` not returning.
    if (bridge == nullptr) {
      sc.Fail(sc.sideband.loc,
              "expected a pch key (A, B or none): the sideband bridge is part of the PCH");
    }
    Apply(sc, sc.sideband.loc, [&] {
      // Starts from the bridge's present configuration, so responses the scenario does not list
      // stay as they are. `busy_polls` is overwritten in any case.
      SidebandConfig config = bridge->config();
      config.busy_polls = sc.sideband.busy_polls;
      for (const auto& response : sc.sideband.response) {
        config.response[response.first] = response.second;
      }
      bridge->Configure(config);
    });
  }
  for (const Scenario::PciDevice& d : sc.pci) {
    const PciLocation location{0, d.bus, d.device, d.function};
    // An entry without `config` would do nothing in the loop below, so it is passed on as a write
    // of no bytes at offset 0.
    if (d.config.empty()) {
      Apply(sc, d.loc, [&] { p.SetPciConfig(location, 0, {}); });
    }
    // Each patch runs as its own step, so a refusal points at that patch and not at the whole
    // device.
    for (const PciConfigPatch& patch : d.config) {
      Apply(sc, patch.loc, [&] { p.SetPciConfig(location, patch.offset, patch.bytes); });
    }
  }
  for (const MmioWord& w : sc.mmio) {
    Apply(sc, w.loc, [&] { p.SetMmioWord(w.address, w.value); });
  }
}

void ConfigureMemory(const Scenario& sc, Platform& p) {
  for (const MemoryBlob& blob : sc.memory) {
    Apply(sc, blob.loc, [&] { p.PlaceBytes(blob.address, blob.data); });
  }
  // The entries share one location without a line, so a refusal names `cmos` but not the index.
  for (const auto& entry : sc.cmos) {
    Apply(sc, SourceLoc{0, "cmos"}, [&] { p.SetCmos(entry.first, entry.second); });
  }
}

void ConfigureCpu(const Scenario& sc, Platform& p) {
  for (const auto& entry : sc.cpu.cpuid) {
    const CpuidLeaf& regs = entry.second;
    Apply(sc, regs.loc, [&] {
      p.SetCpuid(entry.first, pei::CpuidRegs{regs.eax, regs.ebx, regs.ecx, regs.edx});
    });
  }
  for (const auto& entry : sc.cpu.msrs) {
    const MsrSetting& msr = entry.second;
    Apply(sc, msr.loc, [&] { p.SetMsr(entry.first, msr.value); });
  }
  // Applied only when the scenario gives a revision; otherwise the setter is not called.
  if (sc.cpu.microcode_revision) {
    Apply(sc, SourceLoc{0, "cpu.microcode_revision"},
          [&] { p.SetMicrocodeRevision(*sc.cpu.microcode_revision); });
  }
}

void ConfigureFirmwareState(const Scenario& sc, Platform& p) {
  // Not conditional: the scenario's value is set in each configuration, and so is the policy
  // service's status at the end of this function.
  Apply(sc, SourceLoc{0, "boot_mode"}, [&] { p.SetBootMode(sc.boot_mode); });
  for (const Scenario::Variable& v : sc.variables) {
    Apply(sc, v.loc, [&] { p.SetVariable(v.name, v.vendor, v.data); });
  }
  for (const PcdSetting& s : sc.pcd) {
    Apply(sc, s.loc, [&] { p.SetPcd(s.token, s.value, s.is_bool); });
  }
  for (const PcdExSetting& s : sc.pcd_ex) {
    Apply(sc, s.loc, [&] { p.SetPcdEx(s.space, s.token, s.value, s.is_bool); });
  }
  for (const Scenario::Hob& h : sc.hobs) {
    Apply(sc, h.loc, [&] { p.AddGuidHob(h.name, h.data); });
  }
  ConfigurePolicy(sc, p, PolicyKind::kSiliconPolicy, sc.silicon_policy);
  ConfigurePolicy(sc, p, PolicyKind::kPreMemoryPolicy, sc.pre_memory_policy);
  Apply(sc, SourceLoc{0, "policy_service.status"},
        [&] { p.SetPolicyServiceStatus(sc.policy_service_status); });
}

void ConfigureFaults(const Scenario& sc, Platform& p) {
  const Scenario::Faults& f = sc.faults;
  // An inactive rule is not passed on at all, which leaves the platform's own fault state for that
  // service untouched.
  if (f.pool.Active()) Apply(sc, f.pool.loc, [&] { p.SetPoolFault(Rule(f.pool)); });
  if (f.pages.Active()) Apply(sc, f.pages.loc, [&] { p.SetPagesFault(Rule(f.pages)); });
  if (f.hob.Active()) Apply(sc, f.hob.loc, [&] { p.SetHobFault(Rule(f.hob)); });
  if (f.notify.Active()) Apply(sc, f.notify.loc, [&] { p.SetNotifyFault(Rule(f.notify)); });
  for (const VariableFault& v : f.variables) {
    Apply(sc, v.loc, [&] { p.SetVariableFault(v.name, VariableFaultRule{v.status, v.nth}); });
  }
}

// Device models that keys bring, added before the `mmio` words so that a word inside
// a model's range is refused. The trace hub's channel window is always there: whether
// the module writes to it is decided by the gate registers, which are `mmio` words.
void ConfigureDeviceModels(const Scenario& sc, Platform& p) {
  Apply(sc, SourceLoc{0, "trace hub channel window"},
        [&] { p.AddDevice(std::make_unique<TraceHubWindow>()); });
  if (sc.tpm) {
    // Registers the scenario leaves out keep the defaults of `TpmRegisters`; giving only `access`
    // changes that one alone.
    TpmRegisters registers;
    if (sc.tpm->access) registers.access = *sc.tpm->access;
    if (sc.tpm->interface_id) registers.interface_id = *sc.tpm->interface_id;
    if (sc.tpm->capability) registers.capability = *sc.tpm->capability;
    Apply(sc, sc.tpm->loc, [&] { p.AddDevice(std::make_unique<TpmModel>(registers)); });
  }
  InstallCrashLog(sc, p);  // the mailbox always; 0:20.2 and 0:10.0 with their keys
  InstallTraceHubs(sc, p);  // 0:9.0 and 0:31.7 with their windows, as trace_hubs lists them
}

// The PEI memory first: every other claim is checked against it.
void ConfigureMemoryMap(const Scenario& sc, Platform& p) {
  // Base and size default separately: a `memory_map` with only `pei_base` moves the memory and
  // keeps `kDefaultPeiMemorySize`. Without the key, `SetPeiMemory` is not called.
  if (sc.memory_map) {
    const Scenario::MemoryMapSettings& m = *sc.memory_map;
    Apply(sc, m.loc, [&] {
      p.SetPeiMemory(m.pei_base.value_or(kDefaultPeiMemoryBase),
                     m.pei_size.value_or(kDefaultPeiMemorySize));
    });
  }
  Apply(sc, KeyLoc(sc.pool.loc, "pool"), [&] { p.SetPoolHobLimit(sc.pool.hob_limit); });
}

}  // namespace

// Nothing is rolled back: when a step throws, the settings made before it stay on the platform.
void Configure(const Scenario& scenario, Platform& platform) {
  // Keys that later capabilities add (gpio, tpm, cpu.mtrr, …) get their own
  // Configure<Key> function, called from this list.
  platform.log().SetLimit(static_cast<size_t>(scenario.limits.log_entries));
  ConfigureMemoryMap(scenario, platform);
  ConfigureDeviceModels(scenario, platform);
  ConfigureDevices(scenario, platform);
  ConfigureGpio(scenario, platform);  // after the PCH, whose bridge carries the lock messages
  ConfigureModuleVolume(scenario, platform);  // before `memory`, whose blobs may patch it
  ConfigureMicrocodeArea(scenario, platform);  // the same
  ConfigureMemory(scenario, platform);
  ConfigureCpu(scenario, platform);
  ConfigureFirmwareState(scenario, platform);
  ConfigureFaults(scenario, platform);
}

RunOutcome RunScenario(const Scenario& scenario, Platform& platform) {
  Configure(scenario, platform);
  return RunConfigured(scenario, platform);
}

// `scenario` supplies only the list of events here; all other settings must be on the platform
// already.
RunOutcome RunConfigured(const Scenario& scenario, Platform& platform) {
  platform.Boot();
  RunOutcome out;
  // These must be read between the boot and the first event, because events can change the tables
  // and the HOB list and the report needs the state before them.
  out.initial_silicon_policy = platform.PolicyTable(PolicyKind::kSiliconPolicy);
  out.initial_pre_memory_policy = platform.PolicyTable(PolicyKind::kPreMemoryPolicy);
  out.initial_hobs = platform.Hobs();
  for (const Scenario::Event& event : scenario.events) {
    // Testing before each event keeps the result of the one that overflowed the log. If `dispatch`
    // fills it, `dispatch` stays in `results` and a following `policy-service` goes to `skipped`.
    if (platform.log().overflowed()) out.log_full = true;
    if (platform.ended() || out.log_full) {
      out.skipped.push_back(event.kind);
      continue;
    }
    EventResult result = platform.RunEvent(event.kind);
    // An event the platform declined to run counts as skipped too, so each scenario event ends up
    // in exactly one of the two lists.
    if (result.ran) {
      out.results.push_back(std::move(result));
    } else {
      out.skipped.push_back(event.kind);
    }
  }
  // The check in the loop comes before an event, so an overflow during the last one is seen only
  // here. The entries past the limit are dropped once, after the loop.
  if (platform.log().overflowed()) {
    out.log_full = true;
    platform.log().DropPastLimit();
  }
  return out;
}

}  // namespace sim
