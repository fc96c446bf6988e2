/*
 * Answers LocatePpi, AllocatePool, GetVariable and PCD reads from tables that a test fills in, and
 * hands other calls on to StrictMachine. InstallPolicy lays blocks out in fake RAM, registers the
 * table under its PPI GUID and records where each block sits. BlockCheck finds its block through
 * that record, so the policy has to be installed first. It copies the block when constructed;
 * Expect later applies the field changes to that copy and compares the result with RAM.
 */
#include "testing/policy_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "module/platform/pei_access.h"
#include "module/policy/config_block.h"

namespace pei::testing {
namespace {

// The bytes are in memory order, so a key built from a Guid equals the 16 raw bytes DoCall reads
// through the caller's GUID pointer.
std::vector<uint8_t> GuidKey(const Guid& g) {
  std::vector<uint8_t> key(16);
  for (unsigned i = 0; i < 16; ++i) key[i] = g.Byte(i);
  return key;
}

constexpr uint32_t kPcdPpiInterface = PolicyMachine::kPpiArea;
constexpr uint32_t kVariablePpiInterface = PolicyMachine::kPpiArea + 0x100;
// Bounds both the pointer table built in the constructor and the range of addresses DoCall treats
// as PCD members.
constexpr uint32_t kPcdSlots = 24;
constexpr uint32_t kPcdExPpiInterface = PolicyMachine::kPpiArea + 0x200;
constexpr uint32_t kPcdExSlots = 18;

// Fails the test unless the token-space GUID the call passes is `space`.
CallCallback CheckTokenSpace(const Guid& space) {
  return [space](StrictMachine& m, const std::vector<uint32_t>& args) {
    EXPECT_TRUE(!args.empty() && m.PeekGuid(args[0]) == space)
        << "PCD set in another token space";
  };
}

}  // namespace

PolicyMachine::PolicyMachine(uint32_t seed) : rng_(seed) {
  AddRam(kSiliconTable, kTableRoom);
  AddRam(kPreMemoryTable, kTableRoom);
  AddRam(kPoolBase, kPoolSize);
  AddRam(kBoardTables, kBoardTablesSize);
  AddRam(kPpiArea, 0x1000);
  // Each PCI function has a 4 KiB page at 0xC0000000 + device * 0x8000 + function * 0x1000, which
  // puts 0:31.0 at 0xC00F8000.
  AddRam(0xC0000000, 0x1000);  // 0:0.0
  AddRam(kDevice20_3, 0x1000);
  AddRam(0xC00F8000, 0x1000);  // 0:31.0
  AddRam(kDevice31_5, 0x1000);
  AddRam(kMmioPage, 0x1000);
  AddRam(kWindowBase, 0x1000);
  // A vendor ID of all ones is what a read of a missing PCI function returns.
  Poke16(kDevice20_3, 0xFFFF);  // absent
  // Offset 0x10 is the first base address register, through which the device's memory window is
  // found.
  Poke32(kDevice31_5 + 0x10, kWindowBase);
  SetPchSeries('A');

  for (uint32_t slot = 0; slot < kPcdSlots; ++slot) {
    Poke32(kPcdPpiInterface + 4 * slot, kPcdFunctionBase + 0x10 * slot);
  }
  Poke32(kVariablePpiInterface, kGetVariableFunction);
  ppis_[GuidKey(kPcdPpiGuid)] = kPcdPpiInterface;
  ppis_[GuidKey(kReadOnlyVariable2PpiGuid)] = kVariablePpiInterface;
}

void PolicyMachine::SetPchSeries(char series) {
  SetDeviceId(series == 'A' ? 0x4380 : series == 'B' ? 0xA080 : 0x1234);
}

void PolicyMachine::InstallPolicy(const Guid& ppi, uint32_t table,
                                  const std::vector<BlockSpec>& blocks) {
  // A table laid out again replaces the earlier one.
  blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(),
                               [&](const Block& b) {
                                 // Only records inside this table's room go; blocks of the other
                                 // policy table stay known.
                                 return b.address >= table && b.address < table + kTableRoom;
                               }),
                blocks_.end());
  // Blocks follow the table header without gaps. For sizes 0x30 and 0x60 the second block starts
  // 0x30 after the first, and the final offset is the header size plus 0x90, which becomes the
  // table length below.
  uint32_t offset = kConfigBlockTableHeaderSize;
  for (const BlockSpec& b : blocks) {
    const uint32_t a = table + offset;
    Poke16(a, kHobTypeGuidExtension);
    Poke16(a + kConfigBlockSizeOffset, b.size);
    Poke32(a + 4, 0);
    PokeGuid(a + kConfigBlockGuidOffset, b.guid);
    // The first 0x18 bytes are the block header, so a block's size must be at least 0x18.
    std::vector<uint8_t> background = RandomBytes(b.size - 0x18);
    Poke(a + 0x18, background.data(), static_cast<uint32_t>(background.size()));
    blocks_.push_back({b.guid, a, b.size});
    offset += b.size;
  }
  Poke16(table, kHobTypeGuidExtension);
  Poke16(table + kConfigBlockTableLengthOffset, static_cast<uint16_t>(offset));
  Poke16(table + kConfigBlockTableCountOffset, static_cast<uint16_t>(blocks.size()));
  ppis_[GuidKey(ppi)] = table;
}

void PolicyMachine::RemovePpi(const Guid& ppi) { ppis_.erase(GuidKey(ppi)); }

void PolicyMachine::InstallPcdExPpi() {
  for (uint32_t slot = 0; slot < kPcdExSlots; ++slot) {
    Poke32(kPcdExPpiInterface + 4 * slot, kPcdExFunctionBase + 0x10 * slot);
  }
  ppis_[GuidKey(kEfiPeiPcdPpiGuid)] = kPcdExPpiInterface;
}

StrictMachine::Expectation& PolicyMachine::ExpectPcdExSet8(const Guid& space, uint32_t token,
                                                           uint8_t value) {
  return ExpectCall(PcdExFunction(PcdExSlot::kSet8), {kAnyArg, token, uint32_t{value}},
                    EFI_SUCCESS, CheckTokenSpace(space));
}

StrictMachine::Expectation& PolicyMachine::ExpectPcdExSet64(const Guid& space, uint32_t token,
                                                            uint64_t value) {
  return ExpectCall(PcdExFunction(PcdExSlot::kSet64),
                    {kAnyArg, token, static_cast<uint32_t>(value),
                     static_cast<uint32_t>(value >> 32)},
                    EFI_SUCCESS, CheckTokenSpace(space));
}

uint32_t PolicyMachine::BlockAddress(const Guid& guid) const {
  // Both tables share this list, so a GUID present in both yields the block recorded earlier.
  for (const Block& b : blocks_) {
    if (b.guid == guid) return b.address;
  }
  return 0;
}

uint16_t PolicyMachine::BlockSize(const Guid& guid) const {
  for (const Block& b : blocks_) {
    if (b.guid == guid) return b.size;
  }
  return 0;
}

void PolicyMachine::SetVariable(const std::u16string& name, std::vector<uint8_t> bytes) {
  variables_[name] = std::move(bytes);
}

std::vector<uint8_t> PolicyMachine::RandomBytes(uint32_t n) {
  std::vector<uint8_t> bytes(n);
  // The sequence is fixed by the seed, so contents depend on how many bytes were drawn before; an
  // extra draw shifts all later ones.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng_());
  return bytes;
}

std::u16string PolicyMachine::ReadName(uint32_t a) const {
  std::u16string name;
  for (uint32_t i = 0; i < 64; ++i) {
    const char16_t c = Peek16(a + 2 * i);
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

uint64_t PolicyMachine::DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) {
  auto arg = [&](uint32_t i) { return ArgWord(args, count, i); };
  if (fn == ServiceAddress(PeiServiceSlot::kLocatePpi)) {
    std::vector<uint8_t> key(16);
    Peek(arg(1), key.data(), 16);
    auto it = ppis_.find(key);
    if (it == ppis_.end()) return StatusWord(EFI_NOT_FOUND);
    Poke32(arg(4), it->second);
    return StatusWord(EFI_SUCCESS);
  }
  if (fn == ServiceAddress(PeiServiceSlot::kAllocatePool)) {
    const uint32_t size = arg(1);
    // Recorded before the failure check, so refused requests are listed too.
    pool_requests.push_back(size);
    const uint32_t rounded = (size + 7) & ~7u;
    if (fail_pool || pool_top_ + rounded > kPoolBase + kPoolSize)
      return StatusWord(EFI_OUT_OF_RESOURCES);
    Poke32(arg(2), pool_top_);
    // A zero-size request still uses 8 bytes, so the next allocation gets a different address.
    pool_top_ += rounded == 0 ? 8 : rounded;
    return StatusWord(EFI_SUCCESS);
  }
  if (fn.value == kGetVariableFunction) {
    const std::u16string name = ReadName(arg(1));
    variable_reads_.push_back(name);
    auto it = variables_.find(name);
    if (it == variables_.end()) return StatusWord(EFI_NOT_FOUND);
    // The buffer size must be read before the same word is overwritten with the variable's size.
    // With room for 4 bytes and a 6-byte variable, the caller finds 6 there, gets
    // EFI_BUFFER_TOO_SMALL and receives no data.
    const uint32_t room = Peek32(arg(4));
    const uint32_t size = static_cast<uint32_t>(it->second.size());
    Poke32(arg(4), size);
    if (room < size) return StatusWord(EFI_BUFFER_TOO_SMALL);
    if (size != 0) Poke(arg(5), it->second.data(), size);
    return StatusWord(EFI_SUCCESS);
  }
  if (fn.value >= kPcdFunctionBase && fn.value < kPcdFunctionBase + 0x10 * kPcdSlots) {
    // Members are 0x10 apart, so a call to kPcdFunctionBase + 0x30 is slot 3.
    const auto slot = static_cast<PcdSlot>((fn.value - kPcdFunctionBase) / 0x10);
    // PCD members take no services pointer, so the token is argument 0.
    auto it = pcd.find(arg(0));
    const uint64_t v = it == pcd.end() ? 0 : it->second;
    switch (slot) {
      case PcdSlot::kGet8:
        // The stored value is cut to the width of the member: 0x1234 reads as 0x34 here, and as 1
        // through GetBool.
        return v & 0xFF;
      case PcdSlot::kGet16:
        return v & 0xFFFF;
      case PcdSlot::kGet32:
        return v & 0xFFFFFFFF;
      case PcdSlot::kGet64:
        return v;
      case PcdSlot::kGetBool:
        return v != 0 ? 1 : 0;
      // PCD writes through this PPI are not modelled and fail the test.
      default:
        ADD_FAILURE() << "unexpected PCD member " << static_cast<uint32_t>(slot);
        return 0;
    }
  }
  return StrictMachine::DoCall(fn, args, count);
}

FieldChange BitIs(uint32_t offset, unsigned n, uint32_t v) {
  return {offset, 4, 1u << n, (v & 1) << n};
}
FieldChange BitsAre(uint32_t offset, unsigned hi, unsigned lo, uint32_t v) {
  // The full-width case is separate because shifting a 32-bit value by 32 is undefined. For bits
  // 7:4 and v = 0x1A the mask is 0xF0 and the value 0xA0, as excess bits are dropped.
  const uint32_t mask = (hi - lo >= 31 ? 0xFFFFFFFFu : (1u << (hi - lo + 1)) - 1) << lo;
  return {offset, 4, mask, (v << lo) & mask};
}
FieldChange ByteIs(uint32_t offset, uint8_t v) { return {offset, 1, 0xFF, v}; }
FieldChange WordIs(uint32_t offset, uint16_t v) { return {offset, 2, 0xFFFF, v}; }
FieldChange DwordIs(uint32_t offset, uint32_t v) { return {offset, 4, 0xFFFFFFFF, v}; }

// Construct this after the test has prepared the block and before the update runs. It keeps a
// reference to the machine, which must outlive it.
BlockCheck::BlockCheck(const PolicyMachine& m, const Guid& guid, std::string name)
    : m_(m), address_(m.BlockAddress(guid)), name_(std::move(name)) {
  const uint16_t size = m.BlockSize(guid);
  EXPECT_NE(address_, 0u) << name_ << " is not in the fixture's tables";
  before_.resize(size);
  if (address_ != 0) m.Peek(address_, before_.data(), size);
}

void BlockCheck::Expect(const std::vector<FieldChange>& changes) const {
  std::vector<uint8_t> expected = before_;
  for (const FieldChange& c : changes) {
    for (uint32_t b = 0; b < c.width; ++b) {
      const uint32_t at = c.offset + b;
      const auto mask = static_cast<uint8_t>(c.mask >> (8 * b));
      // Skipping untouched bytes before the bounds check lets a 4-byte field start near the end of
      // a block: bit 3 at offset 0x2E of a 0x30-byte block touches only byte 0x2E.
      if (mask == 0) continue;
      if (at >= expected.size()) {
        ADD_FAILURE() << name_ << ": expected change at 0x" << std::hex << at
                      << " lies beyond the block";
        continue;
      }
      // Works on the result of earlier changes, keeping the bits outside the mask.
      expected[at] = static_cast<uint8_t>((expected[at] & ~mask) |
                                          (static_cast<uint8_t>(c.value >> (8 * b)) & mask));
    }
  }
  std::vector<uint8_t> after(before_.size());
  if (address_ != 0) m_.Peek(address_, after.data(), static_cast<uint32_t>(after.size()));
  int reported = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == expected[i]) continue;
    char line[96];
    std::snprintf(line, sizeof line, "%s byte 0x%03zX: 0x%02X, expected 0x%02X (was 0x%02X)",
                  name_.c_str(), i, after[i], expected[i], before_[i]);
    ADD_FAILURE() << line;
    // Stops after 16 differences so that a wholly wrong block does not flood the log.
    if (++reported == 16) {
      ADD_FAILURE() << name_ << ": further differences not shown";
      break;
    }
  }
}

}  // namespace pei::testing
