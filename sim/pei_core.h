// The PEI core of the simulated platform.
//
// At boot it lays out its data in the PEI memory: the private data behind the services
// pointer (word 0 the services table, +0x38 the firmware-volume records, +0x50 the
// index of the volume being dispatched), the services table, the IDT with the services
// pointer in the word below it, the HOB list, the policy tables of the silicon code, and
// the PPIs it installs for the module: both PCD PPIs, the read-only variable PPI and the
// firmware-volume PPI.
//
// It keeps the PPI database and the notifications: a callback notification runs when
// its PPI is installed (at once for one installed already, once per instance); a
// dispatch notification runs at the next dispatch point, for every pair of notification
// and PPI not seen at an earlier one.
//
// The services and the members of the platform's PPIs are platform functions: each has
// an address in the platform code (kPlatformCodeBase + kCodeStride * index), and the
// machine calls the core to serve a call to one. Their table is built once and shared by
// every platform; serving a call is an index and a plain function pointer.
//
// The services keep their data in the other parts of the platform: the HOB list, the
// allocator, the PCD database, the variable store, the fault plan (each in its own files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"
#include "sim/allocator.h"
#include "sim/event_log.h"
#include "sim/fault_plan.h"
#include "sim/hob_list.h"
#include "sim/memory_map.h"
#include "sim/pcd_database.h"
#include "sim/policy_tables.h"
#include "sim/sim_machine.h"
#include "sim/variable_store.h"

namespace sim {

struct PpiView {
  pei::Guid guid{};
  uint32_t interface = 0;
  uint32_t descriptor = 0;
  bool by_module = false;
};

class PeiCore : public PlatformCode {
 public:
  struct Parts {
    MemoryMap& memory;
    SimMachine& machine;
    EventLog& log;
    FaultPlan& faults;
    PcdDatabase& pcds;
    VariableStore& variables;
    HobList& hobs;
    Allocator& allocator;
    PolicyTables& policies;
  };
  explicit PeiCore(const Parts& parts);

  // --- Set-up ----------------------------------------------------------------------
  void set_boot_mode(uint32_t mode) { boot_mode_ = mode; }
  void set_firmware_volume(uint32_t base) { firmware_volume_ = base; }
  void set_policy_service_status(uint32_t status) { policy_service_status_ = status; }

  // --- Boot and dispatch ----------------------------------------------------------------
  void Boot();
  bool booted() const { return state_.booted; }
  // Bump allocation in the core data region (throws PlatformError when it is full).
  uint32_t CoreAlloc(uint32_t size, uint32_t align);
  // Installs a PPI on behalf of another module and runs its callbacks.
  void InstallPlatformPpi(const pei::Guid& guid, uint32_t interface);
  // Runs the dispatch notifications that are due.
  void DispatchPoint();

  // Addresses the event loop needs.
  uint32_t services_pointer() const { return state_.services_pointer; }
  uint32_t file_handle() const { return state_.file_handle; }
  uint32_t policy_service_function() const;
  uint32_t patch_service_function() const;

  std::vector<PpiView> Ppis(bool by_module_only) const;
  // The interface of the first installed instance of `guid`, or 0.
  uint32_t FirstInterface(const pei::Guid& guid) const;

  // --- Platform functions (the machine's calls into platform code) ---------------------
  uint32_t platform_function_count() const override;
  uint64_t CallPlatformFunction(uint32_t index, const uint32_t* args, uint32_t count) override;

  // --- Services, with their arguments as the module passes them ------------------------
  uint64_t InstallPpi(const uint32_t* a, uint32_t n);
  uint64_t LocatePpi(const uint32_t* a, uint32_t n);
  uint64_t NotifyPpi(const uint32_t* a, uint32_t n);
  uint64_t GetBootMode(const uint32_t* a, uint32_t n);
  uint64_t GetHobList(const uint32_t* a, uint32_t n);
  uint64_t CreateHob(const uint32_t* a, uint32_t n);
  uint64_t AllocatePages(const uint32_t* a, uint32_t n);
  uint64_t AllocatePool(const uint32_t* a, uint32_t n);
  uint64_t ResetSystem2(const uint32_t* a, uint32_t n);
  uint64_t FreePages(const uint32_t* a, uint32_t n);
  // Members of the platform's PPIs (pei_core_ppis.cc).
  uint64_t GetVariable(const uint32_t* a, uint32_t n);
  uint64_t PcdGet(uint32_t token, unsigned bytes, bool is_bool);
  uint64_t PcdSet(uint32_t token, unsigned bytes, bool is_bool, uint64_t value);
  uint64_t PcdExGet(uint32_t guid_address, uint32_t token, unsigned bytes, bool is_bool);
  uint64_t PcdExSet(uint32_t guid_address, uint32_t token, unsigned bytes, bool is_bool,
                    uint64_t value);
  uint64_t FvFindFileByName(const uint32_t* a, uint32_t n);
  uint64_t FvFindSectionByType(const uint32_t* a, uint32_t n);
  uint64_t FvGetFileInfo(const uint32_t* a, uint32_t n);
  uint64_t PolicyService();
  uint64_t PatchTargetService();
  uint64_t Unsupported(const char* name);

  // What a run changes in the core, for snapshots.
  struct State {
    struct Ppi {
      pei::Guid guid;
      uint32_t interface;
      uint32_t descriptor;
      bool by_module;
    };
    struct Notify {
      pei::Guid guid;
      uint32_t flags;
      uint32_t function;
      uint32_t descriptor;
    };
    bool booted = false;
    uint32_t core_next = 0;
    uint32_t services_pointer = 0, services_table = 0;
    uint32_t volume_records = 0, file_handle = 0;
    std::vector<Ppi> ppis;
    std::vector<Notify> callbacks;
    std::vector<Notify> dispatch_notifies;
    size_t dispatch_seen_notifies = 0;  // dispatch notifications already matched
    size_t dispatch_seen_ppis = 0;      // PPIs installed before the last dispatch point
  };
  const State& state() const { return state_; }
  void set_state(const State& s) { state_ = s; }

 private:
  uint32_t PlaceGuid(const pei::Guid& g);
  uint32_t InstallPpiRecord(const pei::Guid& guid, uint32_t interface, uint32_t descriptor,
                            bool by_module);
  void RunCallbacksFor(size_t ppi_index);
  void RunNotification(const State::Notify& n, uint32_t interface);
  // Writes a service's out-parameter into plain memory; false (and a fault) elsewhere.
  bool StoreOut(uint32_t address, const uint8_t* bytes, uint32_t n);
  bool StoreWord(uint32_t address, uint32_t v);
  pei::Guid ReadGuid(uint32_t address) const;

  MemoryMap& memory_;
  SimMachine& machine_;
  EventLog& log_;
  FaultPlan& faults_;
  PcdDatabase& pcds_;
  VariableStore& variables_;
  HobList& hobs_;
  Allocator& allocator_;
  PolicyTables& policies_;

  uint32_t boot_mode_ = 0;
  uint32_t firmware_volume_ = 0;
  uint32_t policy_service_status_ = 0;
  State state_;
};

}  // namespace sim
