// Inside `Platform`: its parts and the event loop that drives them. Each part lives in
// files of its own (see sim/platform.h); this class only holds them together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/platform.h"

namespace sim {

class Platform::Impl {
 public:
  Impl();

  void RequireSetUp(const char* what) const;
  void Boot();
  EventResult RunEvent(EventKind kind);

  // Declared in the order they are built: later parts refer to earlier ones.
  EventLog log;
  MemoryMap memory;
  SimMachine machine;
  FaultPlan faults;
  PcdDatabase pcds;
  VariableStore variables;
  HobList hobs;
  Allocator allocator;
  PolicyTables policies;
  PeiCore core;

  std::vector<std::unique_ptr<Device>> devices;
  SidebandBridge* sideband = nullptr;
  pei::ModuleFunction entry_point = nullptr;
  std::string entry_name;
  bool in_event = false;

  // What Snapshot saved (the memory store keeps its own pages).
  struct Saved {
    EventLog::Mark log;
    SimMachine::State machine;
    ModuleImage::State image;
    FaultPlan faults;
    PcdDatabase pcds;
    uint32_t hob_end = 0;
    Allocator::State allocator;
    PeiCore::State core;
    std::vector<std::unique_ptr<DeviceState>> devices;    // by index in `devices`
    std::vector<std::unique_ptr<DeviceState>> functions;  // by index in pci_functions()
  };
  std::unique_ptr<Saved> saved;
};

}  // namespace sim
