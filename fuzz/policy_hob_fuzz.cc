// The board, digest, enable-mask and PchSetup block updates on arbitrary HOB
// contents, variable contents and config-block tables. The platform is a flat RAM
// machine that traps on a read of the HOB list outside every HOB's own length, on a
// write to the HOB list, and on a write to a policy table outside its blocks, so an
// update that trusts a length it should not shows as a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/policy_ram_machine.h"
#include "module/policy/board_block.h"
#include "module/policy/config_block.h"
#include "module/policy/digest_block.h"
#include "module/policy/enable_mask_block.h"
#include "module/policy/pch_blocks.h"
#include "module/policy/pch_setup_block.h"
#include "module/policy/updates.h"

namespace {

using pei::PhysAddr;

// Each region is bounded by the start of the next: DoCall stops the pool at kStack, DoPushStack
// traps past kImage and DoImageData past kRamSize. The HOB room is far larger than four HOBs of at
// most 0x400 data bytes, so a read that runs on past the list still falls in the watched range.
constexpr uint32_t kHobList = 0x40000;
constexpr uint32_t kHobRoom = 0x30000;
constexpr uint32_t kPool = 0x80000;
constexpr uint32_t kStack = 0x90000;
constexpr uint32_t kImage = 0xA0000;

// Calls are answered from the input while the updates run: PCD values, variable contents and
// failures are drawn at each call, so asking twice can give two answers. hobs_ and tables_, filled
// by the Build methods, tell CheckRead and CheckWrite what may be touched.
class FuzzMachine : public fuzzing::PolicyRamMachine {
 public:
  explicit FuzzMachine(FuzzedDataProvider& in) : in_(in) {}

  // Lays out a policy table at `base`: each of `names` present or not, in order, with
  // an input size and a fill byte (the gate word's bit 0 lies in it), and a length
  // and count word that may disagree with the blocks.
  void BuildTable(uint32_t base, const std::vector<pei::Guid>& names) {
    uint32_t offset = pei::kConfigBlockTableHeaderSize;
    uint32_t count = 0;
    for (const pei::Guid& g : names) {
      if (!in_.ConsumeBool()) continue;
      const uint16_t size = in_.ConsumeIntegralInRange<uint16_t>(0, 0x5FF);
      const uint8_t fill = in_.ConsumeIntegral<uint8_t>();
      // At least a header is filled, even for size 0, and GUID and size are then written over the
      // fill. The loop does not check the room: eight names of at most 0x5FF bytes take up to
      // 0x2FF8 bytes after the table header, so a longer list has to be held against kTableRoom.
      std::memset(&ram_[base + offset], fill,
                  size < pei::kConfigBlockHeaderSize ? pei::kConfigBlockHeaderSize : size);
      PutGuid(base + offset + pei::kConfigBlockGuidOffset, g);
      Put16(base + offset + pei::kConfigBlockSizeOffset, size);
      offset += size < pei::kConfigBlockHeaderSize ? pei::kConfigBlockHeaderSize : size;
      ++count;
    }
    const uint16_t length =
        in_.ConsumeBool() ? in_.ConsumeIntegral<uint16_t>() : static_cast<uint16_t>(offset);
    Put16(base + pei::kConfigBlockTableLengthOffset, length);
    Put16(base + pei::kConfigBlockTableCountOffset,
          static_cast<uint16_t>(in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 12)
                                                  : count));
    // Records the length the table claims, not the room its blocks take, so a claimed length that
    // ends early closes the blocks behind it to writes.
    tables_.push_back({base, length});
  }

  // A well-formed HOB list: the digest source HOB, the platform-information HOB and
  // another GUID HOB, each present or not and in an input order, with input data of
  // input length (odd lengths included).
  void BuildHobs() {
    const pei::Guid names[] = {
        pei::kDigestSourceHobGuid, pei::kPlatformInfoHobGuid, {0x12345678, 1, 2, {3}}};
    uint32_t at = kHobList;
    for (uint32_t i = 0; i < 4; ++i) {
      // Each slot picks its name on its own, so a GUID can turn up more than once, and the list
      // can also be just the end HOB.
      const pei::Guid& name = names[in_.ConsumeIntegralInRange<size_t>(0, 2)];
      if (!in_.ConsumeBool()) continue;
      const uint32_t data = in_.ConsumeIntegralInRange<uint32_t>(0, 0x400);
      const uint32_t length = pei::kGuidHobHeaderSize + data;
      Put16(at + pei::kHobTypeOffset, pei::kHobTypeGuidExtension);
      Put16(at + pei::kHobLengthOffset, static_cast<uint16_t>(length));
      PutGuid(at + pei::kHobNameOffset, name);
      const std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(data);
      if (!bytes.empty())
        std::memcpy(&ram_[at + pei::kGuidHobHeaderSize], bytes.data(), bytes.size());
      hobs_.push_back({at, length});
      // The length is not rounded up, so a HOB with 5 data bytes has the next one starting 5 bytes
      // past its header.
      at += length;
    }
    Put16(at + pei::kHobTypeOffset, pei::kHobTypeEndOfList);
    Put16(at + pei::kHobLengthOffset, 8);
    hobs_.push_back({at, 8});
  }

 protected:
  uint64_t DoMemRead(PhysAddr a, pei::Width w) override {
    const uint32_t n = static_cast<uint32_t>(w);
    CheckRead(a.value, n);
    // Outside RAM a read gives all ones and a write is dropped; the checks that trap cover the HOB
    // list and the policy tables.
    if (!InRam(a.value, n)) return ~0ull;
    uint64_t v = 0;
    std::memcpy(&v, &ram_[a.value], n);
    return v;
  }
  void DoMemWrite(PhysAddr a, pei::Width w, uint64_t v) override {
    const uint32_t n = static_cast<uint32_t>(w);
    CheckWrite(a.value, n);
    if (InRam(a.value, n)) std::memcpy(&ram_[a.value], &v, n);
  }
  void DoReadBytes(PhysAddr src, void* dst, uint32_t n) override {
    CheckRead(src.value, n);
    if (InRam(src.value, n))
      std::memcpy(dst, &ram_[src.value], n);
    else
      std::memset(dst, 0xFF, n);
  }
  void DoWriteBytes(PhysAddr dst, const void* src, uint32_t n) override {
    CheckWrite(dst.value, n);
    if (InRam(dst.value, n)) std::memcpy(&ram_[dst.value], src, n);
  }
  uint32_t DoIoRead(pei::IoPort, pei::Width) override { return ~0u; }
  void DoIoWrite(pei::IoPort, pei::Width, uint32_t) override {}
  uint64_t DoReadMsr(pei::MsrIndex) override { return 0; }
  void DoWriteMsr(pei::MsrIndex, uint64_t) override {}
  pei::CpuidRegs DoCpuid(uint32_t, uint32_t) override { return {}; }
  uint32_t DoReadCr(pei::ControlRegister) override { return 0; }
  void DoWriteCr(pei::ControlRegister, uint32_t) override {}
  bool DoGetInterruptFlag() override { return false; }
  void DoSetInterruptFlag(bool) override {}
  void DoWbinvd() override {}
  void DoPause() override {}
  PhysAddr DoPushStack(uint32_t bytes) override {
    const uint32_t frame = stack_top_;
    stack_top_ += (bytes + 3) & ~3u;
    if (stack_top_ > kImage) __builtin_trap();
    return PhysAddr(frame);
  }
  void DoPopStack(PhysAddr frame) override { stack_top_ = frame.value; }
  PhysAddr DoImageData(const void* object, uint32_t size) override {
    for (const auto& [obj, addr] : image_) {
      if (obj == object) return PhysAddr(addr);
    }
    const uint32_t addr = image_top_;
    image_top_ += (size + 7) & ~7u;
    if (image_top_ > kRamSize) __builtin_trap();
    std::memcpy(&ram_[addr], object, size);
    image_.push_back({object, addr});
    return PhysAddr(addr);
  }
  uint64_t DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) override {
    auto arg = [&](uint32_t i) { return i < count ? args[i] : 0u; };
    if (fn.value == kGetVariableFn) return GetVariable(arg(4), arg(5));
    if (fn.value >= kPcdFn && fn.value < kPcdFn + 0x1000) return in_.ConsumeIntegral<uint32_t>();
    switch ((fn.value - kServiceFn) / 16) {
      case static_cast<uint32_t>(pei::PeiServiceSlot::kLocatePpi): {
        const pei::Guid g = pei::ReadGuid(*this, PhysAddr(arg(1)));
        uint32_t ppi = 0;
        if (g == pei::kSiliconPolicyGuid) ppi = kSiliconTable;
        if (g == pei::kPreMemoryPolicyGuid) ppi = kPreMemoryTable;
        if (g == pei::kReadOnlyVariable2PpiGuid) ppi = kVariablePpi;
        if (g == pei::kPcdPpiGuid) ppi = kPcdPpi;
        // One locate in 32 fails even for a known PPI. Once the input is used up
        // ConsumeIntegralInRange returns its lower bound, 0, so from then on each locate, pool
        // request and variable read fails. An unknown GUID draws nothing, as the test stops at ppi
        // == 0.
        if (ppi == 0 || in_.ConsumeIntegralInRange<int>(0, 31) == 0)
          return pei::StatusWord(pei::EFI_NOT_FOUND);
        Put32(arg(4), ppi);
        return pei::StatusWord(pei::EFI_SUCCESS);
      }
      case static_cast<uint32_t>(pei::PeiServiceSlot::kGetHobList):
        Put32(arg(1), kHobList);
        return pei::StatusWord(pei::EFI_SUCCESS);
      case static_cast<uint32_t>(pei::PeiServiceSlot::kAllocatePool): {
        if (in_.ConsumeIntegralInRange<int>(0, 7) == 0 || pool_top_ + arg(1) > kStack)
          return pei::StatusWord(pei::EFI_OUT_OF_RESOURCES);
        Put32(arg(2), pool_top_);
        pool_top_ += (arg(1) + 7) & ~7u;
        return pei::StatusWord(pei::EFI_SUCCESS);
      }
      default:
        return pei::StatusWord(pei::EFI_UNSUPPORTED);
    }
  }

 private:
  struct Extent {
    uint32_t base;
    uint32_t length;
  };

  // Tests `a` first, so that kRamSize - a cannot go below zero, and forms no sum that could wrap.
  static bool InRam(uint32_t a, uint32_t n) { return a < kRamSize && n <= kRamSize - a; }
  static bool Inside(uint32_t a, uint32_t n, uint32_t base, uint32_t length) {
    return a >= base && uint64_t{a} + n <= uint64_t{base} + length;
  }

  void CheckRead(uint32_t a, uint32_t n) {
    if (!Inside(a, n, kHobList, kHobRoom)) return;
    // One HOB has to cover the whole read: reading across the end of a HOB into the next traps,
    // although both are laid out.
    for (const Extent& h : hobs_) {
      if (Inside(a, n, h.base, h.length)) return;
    }
    __builtin_trap();  // a read that no HOB's length covers
  }
  void CheckWrite(uint32_t a, uint32_t n) {
    if (Inside(a, n, kHobList, kHobRoom)) __builtin_trap();
    // The writable span runs from the end of the table header to the claimed length: with length
    // 0x200, up to base + 0x1FF. Block headers in that span count as writable. A length no longer
    // than the table header leaves a span of 0, and then writing even one byte in the room traps.
    for (const Extent& t : tables_) {
      if (Inside(a, n, t.base, kTableRoom) &&
          !Inside(a, n, t.base + pei::kConfigBlockTableHeaderSize,
                  t.length > pei::kConfigBlockTableHeaderSize
                      ? t.length - pei::kConfigBlockTableHeaderSize
                      : 0)) {
        __builtin_trap();  // a write outside the table's blocks
      }
    }
  }

  uint64_t GetVariable(uint32_t size_addr, uint32_t data_addr) {
    const uint32_t capacity =
        static_cast<uint32_t>(DoMemRead(PhysAddr(size_addr), pei::Width::k32));
    // Drawn before the failure test, so a device error uses up this input too, and it leaves the
    // size word alone. Otherwise the word gets the stored size even when that is too large: with
    // capacity 0x200 and 0x300 stored, it becomes 0x300 and no data is written.
    const uint32_t stored = in_.ConsumeIntegralInRange<uint32_t>(0, 0x1000);
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) return pei::StatusWord(pei::EFI_DEVICE_ERROR);
    Put32(size_addr, stored);
    if (stored > capacity) return pei::StatusWord(pei::EFI_BUFFER_TOO_SMALL);
    // Goes through DoMemWrite so that the caller's buffer is held to the same checks as the
    // update's own writes. If the input ends midway, the remaining bytes are 0.
    for (uint32_t k = 0; k < stored; ++k)
      DoMemWrite(PhysAddr(data_addr + k), pei::Width::k8, in_.ConsumeIntegral<uint8_t>());
    return pei::StatusWord(pei::EFI_SUCCESS);
  }

  FuzzedDataProvider& in_;
  std::vector<Extent> hobs_;
  std::vector<Extent> tables_;
  std::vector<std::pair<const void*, uint32_t>> image_;
  uint32_t stack_top_ = kStack;
  uint32_t image_top_ = kImage;
  uint32_t pool_top_ = kPool;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzMachine m(in);
  const pei::Guid other = {0xABCDEF01, 2, 3, {4}};
  // One machine serves all four updates below: each works on the tables as the earlier ones left
  // them, and on the input that they did not draw.
  m.BuildHobs();
  m.BuildTable(FuzzMachine::kSiliconTable,
               {pei::kBoardBlockGuid, pei::kDigestBlockGuid, pei::kEnableMaskBlockGuid,
                pei::pch::kBlockB3A61210Guid, pei::pch::kSataBlockGuid, pei::pch::kUsbBlockGuid,
                pei::kBlock2474DCB8Guid, other});
  m.BuildTable(FuzzMachine::kPreMemoryTable, {pei::kPreMemoryGateBlockGuid, other});
  // Any status is an answer; the machine traps on a read or write out of bounds.
  pei::IgnoreStatus(pei::UpdateBoardBlock(m));
  pei::IgnoreStatus(pei::UpdateDigestBlock(m));
  pei::IgnoreStatus(pei::UpdateEnableMaskBlock(m));
  pei::IgnoreStatus(pei::UpdatePchSetupBlocks(m));
  return 0;
}
