// The microcode scan over arbitrary flash contents. The input's first 16 bytes are the
// processor: CPUID leaf 1 EAX (4 bytes), the loaded revision that MSR 0x8B reports
// (4 bytes) and MSR 0x17 (8 bytes, platform id in bits 52:50); the rest is the
// microcode area from 0xFFC8F000 (its header length word at 0x30 included), every
// byte past the input reading 0xFF as erased flash does.
//
// The scan must end, read nothing outside the area (the machine has no memory there
// and aborts), never write the area, and copy only a whole patch that lies inside it:
// the copy's size is the total size in that patch's header, at most 128 KiB, and its
// bytes are the area's bytes of that patch.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/refilled_buffer.h"
#include "module/platform/machine.h"
#include "module/platform/pei_access.h"
#include "module/policy/cpu_block.h"

namespace {

constexpr uint32_t kIdtBase = 0x00001000;
constexpr uint32_t kPrivateBase = 0x00000800;  // services pointer below the IDT base
constexpr uint32_t kPrivateSize = 0x1000;
constexpr uint32_t kServicesTable = 0x00001100;
constexpr uint32_t kStackBase = 0x00008000;
constexpr uint32_t kStackSize = 0x2000;
constexpr uint32_t kSizeOut = 0x00008FF0;  // inside the stack region, above every frame
constexpr uint32_t kPagesBase = 0x10000000;
constexpr uint32_t kPagesSize = pei::kMicrocodeCopyLimit;
constexpr uint32_t kServiceBase = 0xF0000000;
constexpr uint64_t kMaxAccesses = 1u << 22;

class MicrocodeMachine : public pei::Machine {
 public:
  MicrocodeMachine(const uint8_t* data, size_t size)
      : area_(fuzzing::RefilledBuffer<struct Area>(pei::kMicrocodeAreaSize, 0xFF)),
        private_(kPrivateSize),
        stack_(kStackSize),
        pages_(fuzzing::RefilledBuffer<struct Pages>(kPagesSize, 0)) {
    auto word = [&](size_t i) {
      uint32_t v = 0;
      for (size_t b = 0; b < 4; ++b)
        v |= uint32_t{i + b < size ? data[i + b] : uint8_t{0}} << (8 * b);
      return v;
    };
    signature_ = word(0);
    revision_ = word(4);
    platform_id_ = word(8) | uint64_t{word(12)} << 32;
    if (size > 16)
      std::memcpy(area_.data(), data + 16, size - 16 < area_.size() ? size - 16 : area_.size());
    Put32(kIdtBase - 4, kServicesTable);
    Put32(kServicesTable, kServicesTable + 0x10);
    for (uint32_t slot = 0; slot < 40; ++slot)
      Put32(kServicesTable + 0x10 + 4 * slot, kServiceBase + 0x10 * slot);
  }

  const std::vector<uint8_t>& area() const { return area_; }
  const std::vector<uint8_t>& pages() const { return pages_; }
  uint32_t pages_requested() const { return pages_requested_; }
  uint32_t copy_source() const { return copy_source_; }
  uint32_t SizeOut() const {
    uint32_t v;
    std::memcpy(&v, &stack_[kSizeOut - kStackBase], 4);
    return v;
  }
  void SetSizeOut(uint32_t v) { std::memcpy(&stack_[kSizeOut - kStackBase], &v, 4); }

 protected:
  uint64_t DoMemRead(pei::PhysAddr a, pei::Width w) override {
    const uint32_t n = static_cast<uint32_t>(w);
    uint64_t v = 0;
    std::memcpy(&v, At(a.value, n, false), n);
    return v;
  }
  void DoMemWrite(pei::PhysAddr a, pei::Width w, uint64_t v) override {
    std::memcpy(At(a.value, static_cast<uint32_t>(w), true), &v, static_cast<uint32_t>(w));
  }
  void DoReadBytes(pei::PhysAddr src, void* dst, uint32_t n) override {
    if (InArea(src.value, n) && (copy_source_ == 0 || src.value < copy_source_)) {
      copy_source_ = src.value;
    }
    if (n != 0) std::memcpy(dst, At(src.value, n, false), n);
  }
  void DoWriteBytes(pei::PhysAddr dst, const void* src, uint32_t n) override {
    if (n != 0) std::memcpy(At(dst.value, n, true), src, n);
  }
  uint32_t DoIoRead(pei::IoPort, pei::Width) override { std::abort(); }
  void DoIoWrite(pei::IoPort, pei::Width, uint32_t) override { std::abort(); }
  uint64_t DoReadMsr(pei::MsrIndex i) override {
    Count();
    if (i == pei::kMsrBiosSignId) return uint64_t{revision_} << 32;
    if (i == pei::kMsrPlatformId) return platform_id_;
    std::abort();
  }
  void DoWriteMsr(pei::MsrIndex i, uint64_t v) override {
    if (!(i == pei::kMsrBiosSignId) || v != 0) std::abort();
  }
  pei::CpuidRegs DoCpuid(uint32_t leaf, uint32_t) override {
    if (leaf != 1) std::abort();
    return pei::CpuidRegs{signature_, 0, 0, 0};
  }
  uint32_t DoReadCr(pei::ControlRegister) override { std::abort(); }
  void DoWriteCr(pei::ControlRegister, uint32_t) override { std::abort(); }
  bool DoGetInterruptFlag() override { std::abort(); }
  void DoSetInterruptFlag(bool) override { std::abort(); }
  void DoWbinvd() override { std::abort(); }
  void DoPause() override { std::abort(); }
  pei::PhysAddr DoIdtBase() override { return pei::PhysAddr(kIdtBase); }
  uint64_t DoCall(pei::PhysAddr fn, const uint32_t* args, uint32_t count) override {
    // Only AllocatePages of boot-services pages, once.
    const uint32_t slot = (fn.value - kServiceBase) / 0x10;
    if (fn.value < kServiceBase ||
        slot != static_cast<uint32_t>(pei::PeiServiceSlot::kAllocatePages) || count != 4 ||
        args[1] != pei::kEfiBootServicesData || pages_requested_ != 0) {
      std::abort();
    }
    pages_requested_ = args[2];
    if (pages_requested_ == 0 || uint64_t{pages_requested_} * pei::kPageSize > kPagesSize)
      std::abort();
    const uint64_t address = kPagesBase;
    std::memcpy(At(args[3], 8, true), &address, 8);
    return pei::StatusWord(pei::EFI_SUCCESS);
  }
  pei::PhysAddr DoPushStack(uint32_t bytes) override {
    const uint32_t rounded = (bytes + 3) & ~3u;
    if (stack_top_ + rounded > kSizeOut - kStackBase) std::abort();
    const uint32_t frame = kStackBase + stack_top_;
    stack_top_ += rounded;
    return pei::PhysAddr(frame);
  }
  void DoPopStack(pei::PhysAddr frame) override { stack_top_ = frame.value - kStackBase; }
  pei::PhysAddr DoImageData(const void*, uint32_t) override { std::abort(); }
  pei::PhysAddr DoImageFunction(pei::ModuleFunction, const char*) override { std::abort(); }
  pei::PhysAddr DoImageTable(const pei::ImageWord*, uint32_t) override { std::abort(); }
  void DoRecordMtrrSettings(const void*, uint32_t) override { std::abort(); }

 private:
  static bool InArea(uint32_t a, uint32_t n) {
    return a >= pei::kMicrocodeAreaBase && uint64_t{a} + n <= pei::kMicrocodeAreaEnd;
  }
  void Count() {
    if (++accesses_ > kMaxAccesses) std::abort();  // a scan that does not end
  }
  // The bytes behind [a, a + n); aborts for anything outside the machine's memory and
  // for a write to the area.
  uint8_t* At(uint32_t a, uint32_t n, bool write) {
    Count();
    if (InArea(a, n)) {
      if (write) std::abort();
      return &area_[a - pei::kMicrocodeAreaBase];
    }
    if (a >= kPrivateBase && uint64_t{a} + n <= kPrivateBase + kPrivateSize)
      return &private_[a - kPrivateBase];
    if (a >= kStackBase && uint64_t{a} + n <= kStackBase + kStackSize)
      return &stack_[a - kStackBase];
    if (a >= kPagesBase &&
        uint64_t{a} + n <= kPagesBase + uint64_t{pages_requested_} * pei::kPageSize) {
      return &pages_[a - kPagesBase];
    }
    std::abort();
  }
  void Put32(uint32_t a, uint32_t v) { std::memcpy(At(a, 4, true), &v, 4); }

  std::vector<uint8_t>& area_;  // shared by the machines, one at a time
  std::vector<uint8_t> private_;
  std::vector<uint8_t> stack_;
  std::vector<uint8_t>& pages_;
  uint32_t stack_top_ = 0;
  uint32_t signature_ = 0;
  uint32_t revision_ = 0;
  uint64_t platform_id_ = 0;
  uint32_t pages_requested_ = 0;
  uint32_t copy_source_ = 0;
  uint64_t accesses_ = 0;
};

uint32_t AreaWord(const std::vector<uint8_t>& area, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, &area.at(offset), 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 + pei::kMicrocodeAreaSize) return 0;
  MicrocodeMachine m(data, size);
  m.SetSizeOut(0xA5A5A5A5);
  const uint64_t copy = pei::FindMicrocodePatch(m, pei::PhysAddr(kSizeOut));
  if (copy == 0) {
    // No copy: at most a size, and then one that no copy could be made of (above
    // 128 KiB or 0), unless the pages failed, which this machine never does.
    const uint32_t size_out = m.SizeOut();
    if (m.pages_requested() != 0) std::abort();
    if (size_out != 0xA5A5A5A5 && size_out != 0 && size_out <= pei::kMicrocodeCopyLimit)
      std::abort();
    return 0;
  }
  if (copy != kPagesBase) std::abort();
  // The copy is one whole patch inside the area, at most 128 KiB, made of its bytes.
  const uint32_t total = m.SizeOut();
  const uint32_t source = m.copy_source();
  if (total == 0 || total > pei::kMicrocodeCopyLimit) std::abort();
  if (m.pages_requested() != (total + pei::kPageSize - 1) / pei::kPageSize) std::abort();
  if (source < pei::kMicrocodeAreaBase || uint64_t{source} + total > pei::kMicrocodeAreaEnd)
    std::abort();
  const uint32_t offset = source - pei::kMicrocodeAreaBase;
  if (AreaWord(m.area(), offset + pei::MicrocodeHeader::kTotalSizeOffset) != total) std::abort();
  if (AreaWord(m.area(), offset + pei::MicrocodeHeader::kHeaderVersionOffset) != 1) std::abort();
  if (std::memcmp(m.pages().data(), m.area().data() + offset, total) != 0) std::abort();
  return 0;
}
