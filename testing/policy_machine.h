// A strict machine with a small platform behind it, for unit tests of the policy
// block updates: the two policy tables in RAM (blocks filled with random background
// bytes), the setup variables, PCDs by token number and pool memory, plus the PCH
// configuration spaces and registers the updates read. Everything else stays strict
// (an access nobody expected fails the test).
//
// `BlockCheck` snapshots a block and, after the update, compares the WHOLE block with
// the snapshot and the fields the test expects to change, so a write to a wrong bit
// or to a neighbouring field shows.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "module/platform/efi_types.h"
#include "testing/strict_machine.h"

namespace pei::testing {

class PolicyMachine : public StrictMachine {
 public:
  static constexpr uint32_t kSiliconTable = 0x00200000;
  static constexpr uint32_t kPreMemoryTable = 0x00220000;
  static constexpr uint32_t kTableRoom = 0x00020000;
  static constexpr uint32_t kPoolBase = 0x00300000;
  static constexpr uint32_t kPoolSize = 0x00010000;
  static constexpr uint32_t kBoardTables = 0x00310000;  // free RAM for PCD-addressed tables
  static constexpr uint32_t kBoardTablesSize = 0x1000;
  static constexpr uint32_t kPpiArea = 0x00E20000;
  static constexpr uint32_t kPcdFunctionBase = 0xFEE10000;
  static constexpr uint32_t kGetVariableFunction = 0xFEE20000;
  static constexpr uint32_t kPcdExFunctionBase = 0xFEE30000;  // EFI_PEI_PCD_PPI slot n at +0x10 n
  // PCH registers and configuration spaces backed by RAM.
  static constexpr uint32_t kDeviceIdRegister = 0xC00F8002;        // 0:31.0 register 2
  static constexpr uint32_t kHostBridgeTypeRegister = 0xC00000FC;  // 0:0.0 register 0xFC
  static constexpr uint32_t kDevice20_3 = 0xC00A3000;
  static constexpr uint32_t kDevice31_5 = 0xC00FD000;
  static constexpr uint32_t kMmioPage = 0xFE001000;    // holds the register at 0xFE001E44
  static constexpr uint32_t kWindowBase = 0xFE010000;  // memory window of 0:31.5 by default

  struct BlockSpec {
    Guid guid;
    uint16_t size;
  };

  explicit PolicyMachine(uint32_t seed = 1);

  // Lays out a policy table at `table` (kSiliconTable or kPreMemoryTable) holding
  // `blocks` in order, each filled with random bytes after its header, and makes
  // LocatePpi of `ppi` return it. An empty list installs a table with no blocks.
  void InstallPolicy(const Guid& ppi, uint32_t table, const std::vector<BlockSpec>& blocks);
  // Makes LocatePpi of `ppi` fail.
  void RemovePpi(const Guid& ppi);
  // Address of the first block named `guid` laid out by InstallPolicy (0 if none).
  uint32_t BlockAddress(const Guid& guid) const;
  uint16_t BlockSize(const Guid& guid) const;

  // Setup variables by name; a variable not set makes GetVariable return
  // EFI_NOT_FOUND. RandomBytes gives `n` random bytes from the machine's generator.
  void SetVariable(const std::u16string& name, std::vector<uint8_t> bytes);
  std::vector<uint8_t> RandomBytes(uint32_t n);
  const std::vector<std::u16string>& variable_reads() const { return variable_reads_; }

  // PCDs by token number (unset tokens read 0).
  std::map<uint32_t, uint64_t> pcd;

  // EFI_PEI_PCD_PPI (token space and token number). Not installed unless asked for;
  // its members are strict calls: each set must be expected, in order, with the token
  // space checked.
  void InstallPcdExPpi();
  static constexpr PhysAddr PcdExFunction(PcdExSlot slot) {
    return PhysAddr(kPcdExFunctionBase + 0x10 * static_cast<uint32_t>(slot));
  }
  // A Set8 or Set64 of `token` in `space` to `value`, answered with EFI_SUCCESS.
  Expectation& ExpectPcdExSet8(const Guid& space, uint32_t token, uint8_t value);
  Expectation& ExpectPcdExSet64(const Guid& space, uint32_t token, uint64_t value);

  // PCH identification: the device id of 0:31.0.
  void SetPchSeries(char series);  // 'A', 'B' or any other for neither
  void SetDeviceId(uint16_t id) { Poke16(kDeviceIdRegister, id); }

  // Pool: every AllocatePool size, in order; `fail_pool` makes them fail.
  bool fail_pool = false;
  std::vector<uint32_t> pool_requests;

  std::mt19937& rng() { return rng_; }

 protected:
  uint64_t DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) override;

 private:
  struct Block {
    Guid guid;
    uint32_t address;
    uint16_t size;
  };
  std::u16string ReadName(uint32_t a) const;

  std::mt19937 rng_;
  std::map<std::vector<uint8_t>, uint32_t> ppis_;
  std::vector<Block> blocks_;
  std::map<std::u16string, std::vector<uint8_t>> variables_;
  std::vector<std::u16string> variable_reads_;
  uint32_t pool_top_ = kPoolBase;
};

// One field a test expects to change: the bits of `mask` of the little-endian value
// of `width` bytes at `offset` take the bits of `value`.
struct FieldChange {
  uint32_t offset;
  uint32_t width;
  uint32_t mask;
  uint32_t value;
};
// Bit n / bits hi:lo of the 32-bit word at `offset`.
FieldChange BitIs(uint32_t offset, unsigned n, uint32_t v);
FieldChange BitsAre(uint32_t offset, unsigned hi, unsigned lo, uint32_t v);
FieldChange ByteIs(uint32_t offset, uint8_t v);
FieldChange WordIs(uint32_t offset, uint16_t v);
FieldChange DwordIs(uint32_t offset, uint32_t v);

// The contents of one block before an update.
class BlockCheck {
 public:
  BlockCheck(const PolicyMachine& m, const Guid& guid, std::string name);
  // Expects every byte of the block to equal the snapshot, except the changes (applied
  // in order, so a later change to the same bits wins). Reports each wrong byte.
  void Expect(const std::vector<FieldChange>& changes) const;
  void ExpectUnchanged() const { Expect({}); }
  const std::vector<uint8_t>& before() const { return before_; }

 private:
  const PolicyMachine& m_;
  uint32_t address_;
  std::string name_;
  std::vector<uint8_t> before_;
};

}  // namespace pei::testing
