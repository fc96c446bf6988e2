// The flat RAM platform the policy-update fuzz targets share: 1 MiB of RAM holding the
// services pointer and table, the read-only variable PPI and the PCD PPI (each slot a
// distinct function address), and room for the silicon and pre-memory policy tables.
// A target derives from it and answers memory, calls and the rest as it needs; one
// machine exists at a time (they share their RAM).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/refilled_buffer.h"
#include "module/platform/machine.h"
#include "module/platform/pei_access.h"

namespace fuzzing {

class PolicyRamMachine : public pei::Machine {
 public:
  static constexpr uint32_t kRamSize = 0x00100000;
  static constexpr uint32_t kIdtBase = 0x1000;
  static constexpr uint32_t kServicesTable = 0x2000;
  static constexpr uint32_t kVariablePpi = 0x3000;
  static constexpr uint32_t kPcdPpi = 0x3100;
  static constexpr uint32_t kSiliconTable = 0x10000;
  static constexpr uint32_t kPreMemoryTable = 0x20000;
  static constexpr uint32_t kTableRoom = 0x10000;
  static constexpr uint32_t kServiceFn = 0xF0000000;  // services slot k at kServiceFn + 16 k
  static constexpr uint32_t kGetVariableFn = 0xF1000000;
  static constexpr uint32_t kPcdFn = 0xF2000000;  // PCD slot k at kPcdFn + 16 k
  static constexpr uint32_t kModuleFn = 0xE0000000;

  PolicyRamMachine() : ram_(RefilledBuffer<PolicyRamMachine>(kRamSize, 0)) {
    Put32(kIdtBase - 4, kServicesTable);
    Put32(kServicesTable, kServicesTable + 0x100);  // the services pointer's table
    for (uint32_t slot = 0; slot < 40; ++slot)
      Put32(kServicesTable + 0x100 + 4 * slot, kServiceFn + 16 * slot);
    Put32(kVariablePpi, kGetVariableFn);
    for (uint32_t slot = 0; slot < 24; ++slot) Put32(kPcdPpi + 4 * slot, kPcdFn + 16 * slot);
  }

 protected:
  pei::PhysAddr DoIdtBase() override { return pei::PhysAddr(kIdtBase); }
  pei::PhysAddr DoImageFunction(pei::ModuleFunction, const char*) override {
    return pei::PhysAddr(kModuleFn);
  }
  // Lays out no tables (the null address), and keeps no MTRR settings record.
  pei::PhysAddr DoImageTable(const pei::ImageWord*, uint32_t) override { return pei::kNullAddr; }
  void DoRecordMtrrSettings(const void*, uint32_t) override {}

  void Put16(uint32_t a, uint16_t v) { std::memcpy(&ram_.at(a), &v, 2); }
  void Put32(uint32_t a, uint32_t v) { std::memcpy(&ram_.at(a), &v, 4); }
  uint32_t Get32(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, &ram_.at(a), 4);
    return v;
  }
  void PutGuid(uint32_t a, const pei::Guid& g) {
    for (unsigned i = 0; i < 16; ++i) ram_.at(a + i) = g.Byte(i);
  }

  std::vector<uint8_t>& ram_;  // shared by the machines, one at a time
};

}  // namespace fuzzing
