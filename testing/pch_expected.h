// What the PCH block update is expected to write into each PCH block, built from the
// block tables of the PCH blocks (tests only). Unit tests of the sub-updates and the
// whole-run scenario tests both compare blocks against these lists, so a block's
// expectation is written once.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "module/platform/efi_types.h"
#include "testing/policy_machine.h"

namespace pei::testing {

// Everything outside the setup variables that decides what the update writes.
struct PchInputs {
  char series = 'A';  // 'A', 'B', or any other for a PCH of neither series
  std::vector<uint8_t> setup;
  std::vector<uint8_t> sa;
  std::vector<uint8_t> pch;
  std::map<uint32_t, uint64_t> pcd;  // token -> value; absent tokens read 0
  bool gate = false;                 // bit 0 of the pre-memory gate word
  bool value_list_gate = false;      // bit 0 of byte 0x20 of pre-memory block D38F1E2B
  bool device_20_3 = false;          // 0:20.3 present
  bool host_bridge_type4 = false;
  bool block_4b2de99e_disabled = false;  // either register disables the field
  // Board tables (count byte first) that PCDs 0x10C, 0x10E and 0x10D point to; empty
  // when the PCD is 0.
  std::vector<uint8_t> usb2_pins;
  std::vector<uint8_t> usb3_pins;
  std::vector<uint8_t> usb2_parameters;

  uint8_t P(uint32_t off) const { return pch.at(off); }
  uint16_t P16(uint32_t off) const {
    return static_cast<uint16_t>(pch.at(off) | pch.at(off + 1) << 8);
  }
  uint64_t Pcd(uint32_t token) const {
    auto it = pcd.find(token);
    return it == pcd.end() ? 0 : it->second;
  }
};

uint32_t ExpectedSataPorts(char series);
uint32_t ExpectedRootPorts(char series);
uint32_t ExpectedUsb2Ports(char series);
uint32_t ExpectedUsb3Ports(char series);

// The changes `UpdatePchBlocks` makes to block `guid` (for blocks with a list of
// values, such as 7EB3CE7E's pool address, only what the inputs decide). Empty for a
// block the update does not write.
std::vector<FieldChange> ExpectedPchChanges(const Guid& guid, const PchInputs& in);

// The changes of the per-port values of the full update to the root port block.
std::vector<FieldChange> ExpectedRootPortValueChanges(const PchInputs& in);

// The blocks `UpdatePchBlocks` writes, in its step order, with their short names.
struct PchBlockName {
  Guid guid;
  const char* name;
};
const std::vector<PchBlockName>& PchBlocksInStepOrder();

// `before` with `changes` applied in order.
std::vector<uint8_t> ApplyChanges(std::vector<uint8_t> before,
                                  const std::vector<FieldChange>& changes);

}  // namespace pei::testing
