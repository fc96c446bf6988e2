// The PCH block update on arbitrary config-block tables, setup variables, PCD values
// (board tables anywhere, with any count byte) and PCH register values. The platform
// is a flat RAM machine that aborts on a write to a policy table outside the data of
// its blocks, on any write outside RAM, and on anything the update has no business
// doing (I/O, MSRs, unplanned calls), so a field written past its block or a loop
// that trusts a count shows as a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/policy_ram_machine.h"
#include "module/policy/config_block.h"
#include "module/policy/pch_blocks.h"

namespace {

using pei::PhysAddr;

// The regions are disjoint: board tables end at 0x30FFF, the pool at 0x4FFFF and the stack at
// 0x7FFFF, and image copies start at 0x80000. kStack + kStackRoom equals kImage, so giving the
// stack more room means moving kImage too.
constexpr uint32_t kBoardTables = 0x30000;
constexpr uint32_t kBoardTableRoom = 0x1000;
constexpr uint32_t kPool = 0x40000;
constexpr uint32_t kPoolRoom = 0x10000;
constexpr uint32_t kStack = 0x60000;
constexpr uint32_t kStackRoom = 0x20000;
constexpr uint32_t kImage = 0x80000;

[[noreturn]] void Trap() { std::abort(); }

// The setup methods draw everything from the input and the overrides only replay it, so a PCD or
// variable read twice gives the same answer. BuildTable records in writable_ what may be written
// and DoMemWrite holds the update to it, so the tables have to be built before an update runs.
class FuzzMachine : public fuzzing::PolicyRamMachine {
 public:
  explicit FuzzMachine(FuzzedDataProvider& in) : in_(in) {}

  // A policy table at `base` holding each of `names` or not, with input sizes and
  // contents, and a length and count word that may disagree with the blocks.
  void BuildTable(uint32_t base, const std::vector<pei::Guid>& names) {
    uint32_t offset = pei::kConfigBlockTableHeaderSize;
    uint16_t count = 0;
    for (const pei::Guid& g : names) {
      if (!in_.ConsumeBool()) continue;
      const uint16_t size = in_.ConsumeIntegralInRange<uint16_t>(0, 0x600);
      if (offset + 28 + size > kTableRoom) break;
      const uint32_t a = base + offset;
      // ConsumeBytes returns fewer bytes than asked once the input runs short, and a size under 28
      // would not hold a header. The resize covers both: size 10 becomes 28 bytes, and size 0x100
      // with 5 bytes of input left becomes those 5 and 251 zeros.
      std::vector<uint8_t> fill = in_.ConsumeBytes<uint8_t>(size);
      fill.resize(size < 28 ? 28 : size, 0);
      std::memcpy(&ram_[a], fill.data(), fill.size());
      // Size and GUID go in after the contents, which would otherwise overwrite them. The size
      // word keeps the drawn value, even 0, although the block takes up at least 28 bytes.
      Put16(a + pei::kConfigBlockSizeOffset, size);
      PutGuid(a + pei::kConfigBlockGuidOffset, g);
      // The update may write a block's fields, never its header, never past its size.
      if (size > pei::kConfigBlockFirstField) writable_.push_back({a + 0x18, a + size});
      offset += size < 28 ? 28 : size;
      ++count;
    }
    // With the input used up, ConsumeBool gives false and ConsumeIntegral gives 0, so the length
    // and count words are then 0 and the loop below closes the whole table to writes.
    const uint16_t length =
        in_.ConsumeBool() ? static_cast<uint16_t>(offset) : in_.ConsumeIntegral<uint16_t>();
    Put16(base + pei::kConfigBlockTableLengthOffset, length);
    // Nothing of a block beyond the table's length may be written either.
    for (auto& r : writable_) {
      // writable_ holds the extents of the tables built so far, so `base` picks out this table's.
      // With length 0x100, an extent from 0xD8 to 0x140 past the base is cut at 0x100, and one
      // that starts at 0x138 becomes empty. The count word trims nothing.
      if (r.first >= base && r.first < base + kTableRoom && r.second > base + length) {
        r.second = r.first > base + length ? r.first : base + length;
      }
    }
    Put16(base + pei::kConfigBlockTableCountOffset,
          in_.ConsumeBool() ? count : in_.ConsumeIntegral<uint16_t>());
  }

  void SetVariable(const char* name, uint32_t max) {
    if (!in_.ConsumeBool()) return;
    variables_[name] = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<uint32_t>(0, max));
  }

  // Board tables in RAM at kBoardTables, or anywhere.
  void SetPcds() {
    std::vector<uint8_t> tables =
        in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<uint32_t>(0, kBoardTableRoom));
    if (!tables.empty()) std::memcpy(&ram_[kBoardTables], tables.data(), tables.size());
    // The offset reaches 0xFFF, so a table may begin at the region's last byte and run on past it.
    for (uint32_t token : {0x10C, 0x10D, 0x10E}) {
      const uint32_t choice = in_.ConsumeIntegralInRange<uint32_t>(0, 2);
      pcd_[token] = choice == 0   ? 0
                    : choice == 1 ? kBoardTables + in_.ConsumeIntegralInRange<uint32_t>(0, 0xFFF)
                                  : in_.ConsumeIntegral<uint32_t>();
    }
    for (uint32_t token : {0x114, 0x116, 0x118, 0x11A, 0x11B, 0x11C, 0x11D, 0xF3, 0x123, 0x49, 0x4A,
                           0x8F, 0x2E, 0x45, 0x46, 0x1E, 0x1F, 0x20}) {
      pcd_[token] = in_.ConsumeIntegral<uint32_t>();
    }
    for (uint32_t token = 0x7F; token <= 0x86; ++token)
      pcd_[token] = in_.ConsumeIntegral<uint8_t>();
  }

  // Registers outside RAM read as the input says (the PCH device id above all).
  void SetRegisters() {
    // The third id is drawn whichever one is picked, so the choice does not shift the input for
    // the registers that follow.
    const uint16_t ids[] = {0x4380, 0xA080, in_.ConsumeIntegral<uint16_t>()};
    registers_[0xC00F8002] = ids[in_.ConsumeIntegralInRange<uint32_t>(0, 2)];
    for (uint32_t a : {0xC00A3000u, 0xC00000FCu, 0xC00FD010u, 0xFE001E44u}) {
      registers_[a] = in_.ConsumeIntegral<uint32_t>();
    }
    window_value_ = in_.ConsumeIntegral<uint32_t>();
  }

 protected:
  uint64_t DoMemRead(PhysAddr a, pei::Width w) override {
    const uint32_t n = static_cast<uint32_t>(w);
    // The sum is taken in 64 bits: a 4-byte read at 0xFFFFFFFE would wrap to 2 in 32 bits and pass
    // for RAM.
    if (uint64_t{a.value} + n <= kRamSize) {
      uint64_t v = 0;
      std::memcpy(&v, &ram_[a.value], n);
      return v;
    }
    auto it = registers_.find(a.value);
    if (it != registers_.end()) return it->second;
    // The window of 0:31.5 wherever its BAR points.
    if ((a.value & 0xFFF) == 0x60) return window_value_;
    // All ones cut to the access width: a 2-byte read shifts by 48 and gives 0xFFFF, an 8-byte
    // read shifts by 0.
    return ~uint64_t{0} >> (64 - 8 * n);
  }
  void DoMemWrite(PhysAddr a, pei::Width w, uint64_t v) override {
    const uint32_t n = static_cast<uint32_t>(w);
    if (uint64_t{a.value} + n > kRamSize) Trap();
    const bool table = (a.value >= kSiliconTable && a.value < kSiliconTable + kTableRoom) ||
                       (a.value >= kPreMemoryTable && a.value < kPreMemoryTable + kTableRoom);
    if (table) {
      bool inside = false;
      for (const auto& r : writable_) inside |= a.value >= r.first && a.value + n <= r.second;
      if (!inside) Trap();
    }
    std::memcpy(&ram_[a.value], &v, n);
  }
  // Bulk copies (variable buffers, GUIDs) at once when they stay in RAM and off the
  // policy tables; otherwise byte by byte through the checks above.
  void DoReadBytes(PhysAddr src, void* dst, uint32_t n) override {
    if (uint64_t{src.value} + n > kRamSize) return Machine::DoReadBytes(src, dst, n);
    // A zero-length copy may have src equal to kRamSize, which the bound above lets through but
    // which has no element to index.
    if (n != 0) std::memcpy(dst, &ram_[src.value], n);
  }
  void DoWriteBytes(PhysAddr dst, const void* src, uint32_t n) override {
    const uint64_t end = uint64_t{dst.value} + n;
    // Tests for overlap and not just the start address: a 16-byte copy that begins 8 bytes before
    // a table ends 8 bytes into it and has to take the checked path.
    const bool tables = (dst.value < kSiliconTable + kTableRoom && end > kSiliconTable) ||
                        (dst.value < kPreMemoryTable + kTableRoom && end > kPreMemoryTable);
    if (end > kRamSize || tables) return Machine::DoWriteBytes(dst, src, n);
    if (n != 0) std::memcpy(&ram_[dst.value], src, n);
  }
  uint32_t DoIoRead(pei::IoPort, pei::Width) override { Trap(); }
  void DoIoWrite(pei::IoPort, pei::Width, uint32_t) override { Trap(); }
  uint64_t DoReadMsr(pei::MsrIndex) override { Trap(); }
  void DoWriteMsr(pei::MsrIndex, uint64_t) override { Trap(); }
  pei::CpuidRegs DoCpuid(uint32_t, uint32_t) override { Trap(); }
  uint32_t DoReadCr(pei::ControlRegister) override { Trap(); }
  void DoWriteCr(pei::ControlRegister, uint32_t) override { Trap(); }
  bool DoGetInterruptFlag() override { Trap(); }
  void DoSetInterruptFlag(bool) override { Trap(); }
  void DoWbinvd() override { Trap(); }
  void DoPause() override {}
  uint64_t DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) override {
    auto arg = [&](uint32_t i) { return i < count ? args[i] : 0u; };
    if (fn.value == kServiceFn + 16 * static_cast<uint32_t>(pei::PeiServiceSlot::kLocatePpi)) {
      pei::Guid g;
      std::memcpy(&g, &ram_.at(arg(1)), 16);
      uint32_t found = 0;
      if (g == pei::kSiliconPolicyGuid) found = kSiliconTable;
      if (g == pei::kPreMemoryPolicyGuid) found = kPreMemoryTable;
      if (g == pei::kReadOnlyVariable2PpiGuid) found = kVariablePpi;
      if (g == pei::kPcdPpiGuid) found = kPcdPpi;
      if (found == 0) return pei::StatusWord(pei::EFI_NOT_FOUND);
      Put32(arg(4), found);
      return pei::StatusWord(pei::EFI_SUCCESS);
    }
    if (fn.value == kServiceFn + 16 * static_cast<uint32_t>(pei::PeiServiceSlot::kAllocatePool)) {
      // Allocation only moves pool_top_ up, in steps of 8 bytes: a request for 0x15 takes 0x18. A
      // request that does not fit leaves both the pool and the caller's pointer word as they were.
      const uint32_t size = (arg(1) + 7) & ~7u;
      if (pool_top_ + size > kPool + kPoolRoom) return pei::StatusWord(pei::EFI_OUT_OF_RESOURCES);
      Put32(arg(2), pool_top_);
      pool_top_ += size;
      return pei::StatusWord(pei::EFI_SUCCESS);
    }
    if (fn.value == kGetVariableFn) {
      std::string name;
      // Keeps the low byte of each 16-bit character, for at most 32 characters, and stops at a
      // zero low byte. The GUID argument is not looked at, so the name alone selects the variable.
      for (uint32_t i = 0; i < 32 && ram_.at(arg(1) + 2 * i) != 0; ++i) {
        name.push_back(static_cast<char>(ram_.at(arg(1) + 2 * i)));
      }
      auto it = variables_.find(name);
      if (it == variables_.end()) return pei::StatusWord(pei::EFI_NOT_FOUND);
      // The room has to be read before Put32 replaces it, as both use the same word. With room
      // 0x100 and a 0x300-byte variable the word becomes 0x300, the status is EFI_BUFFER_TOO_SMALL
      // and no data is copied.
      const uint32_t room = Get32(arg(4));
      const uint32_t size = static_cast<uint32_t>(it->second.size());
      Put32(arg(4), size);
      if (room < size) return pei::StatusWord(pei::EFI_BUFFER_TOO_SMALL);
      if (uint64_t{arg(5)} + size > kRamSize) Trap();
      if (size != 0) std::memcpy(&ram_[arg(5)], it->second.data(), size);
      return pei::StatusWord(pei::EFI_SUCCESS);
    }
    if (fn.value >= kPcdFn && fn.value < kPcdFn + 16 * 24) {
      auto it = pcd_.find(arg(0));
      return it == pcd_.end() ? 0 : it->second;
    }
    Trap();
  }

  PhysAddr DoPushStack(uint32_t bytes) override {
    const uint32_t frame = stack_top_;
    stack_top_ += (bytes + 3) & ~3u;
    if (stack_top_ > kStack + kStackRoom) Trap();
    return PhysAddr(frame);
  }
  // The stack grows upward and a pop returns to the frame's start, so frames are released in
  // reverse order; popping an older one releases those above it as well.
  void DoPopStack(PhysAddr frame) override { stack_top_ = frame.value; }
  PhysAddr DoImageData(const void* object, uint32_t size) override {
    // Host objects are copied into RAM on first use and found again by host address, so a later
    // change to the object is not seen and a repeated request takes no further room.
    auto it = image_.find(object);
    if (it != image_.end()) return PhysAddr(it->second);
    const uint32_t at = image_top_;
    std::memcpy(&ram_.at(at), object, size);
    image_top_ += (size + 7) & ~7u;
    image_[object] = at;
    return PhysAddr(at);
  }

 private:
  FuzzedDataProvider& in_;
  std::vector<std::pair<uint32_t, uint32_t>> writable_;
  std::map<std::string, std::vector<uint8_t>> variables_;
  std::map<uint32_t, uint64_t> pcd_;
  std::map<uint32_t, uint32_t> registers_;
  uint32_t window_value_ = 0;
  std::map<const void*, uint32_t> image_;
  uint32_t image_top_ = kImage;
  uint32_t pool_top_ = kPool;
  uint32_t stack_top_ = kStack;
};

const std::vector<pei::Guid>& SiliconBlocks() {
  using namespace pei::pch;
  static const std::vector<pei::Guid> blocks = {
      kBlock6ED94C8CGuid,
      kBlock4B2DE99EGuid,
      kSataBlockGuid,
      kSataRootPortAssignmentBlockGuid,
      kBlock1B318AD1Guid,
      kBlockB3A61210Guid,
      kRootPortBlockGuid,
      kBlock7EB3CE7EGuid,
      kBlock8A838E0AGuid,
      kBlock0E9259B8Guid,
      kBlock68EE8BD4Guid,
      kBlock42C4D7F3Guid,
      kBlock2873D0F1Guid,
      kBlock09A2B815Guid,
      kControllerInterfaceBlockGuid,
      kBlock93826157Guid,
      kBlock4416506DGuid,
      kUsbBlockGuid,
      kUsb2PortParameterBlockGuid,
      kAuxiliaryInterfaceBlockGuid,
      kBlockE53EBEF7Guid,
      kBlock60FBF3B8Guid,
      kBlock265CE069Guid,
      kBlockD61A6A07Guid,
  };
  return blocks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzMachine m(in);
  // These calls draw on one provider in turn, so reordering them, or adding a block to the middle
  // of a list, changes what saved inputs mean.
  m.BuildTable(FuzzMachine::kPreMemoryTable,
               {pei::pch::kGateBlockGuid, pei::pch::kValueListGateBlockGuid});
  m.BuildTable(FuzzMachine::kSiliconTable, SiliconBlocks());
  m.SetRegisters();
  m.SetVariable("PchSetup", 0x700);
  m.SetVariable("SaSetup", 0x500);
  m.SetVariable("Setup", 0xA00);
  m.SetPcds();
  pei::IgnoreStatus(pei::UpdatePchBlocks(m));  // any status is an answer; no crash is the check
  // The two calls below get a zeroed setup buffer and the table's address directly, so they run
  // whatever status UpdatePchBlocks ended with, on the table as it left it.
  pei::PchSetupBuffer pch{};
  pei::UpdatePchRootPortValues(m, PhysAddr(FuzzMachine::kSiliconTable), pch);
  pei::UpdatePchBlock93826157Full(m, PhysAddr(FuzzMachine::kSiliconTable), pch);
  return 0;
}
