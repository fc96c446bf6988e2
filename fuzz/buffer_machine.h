// A small machine for fuzz targets: the fuzz input is plain memory at `kBufferBase`,
// every other address reads all ones (as unmapped memory does) and is recorded, and
// the PEI services pointer, services table and a stack live in a private region.
// Service calls that a target answers go through `on_call`; anything the module does
// that a target did not plan for (I/O, MSRs, unplanned calls) aborts the run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "module/platform/machine.h"
#include "module/platform/pei_access.h"

namespace fuzzing {

class BufferMachine : public pei::Machine {
 public:
  static constexpr uint32_t kBufferBase = 0x10000000;
  static constexpr uint32_t kCoreBase = 0x00001000;           // IDT base; services pointer below
  static constexpr uint32_t kCoreOrigin = kCoreBase - 0x100;  // private region start
  static constexpr uint32_t kCoreSize = 0x1000;
  static constexpr uint32_t kServicesPointer = kCoreBase + 0x100;
  static constexpr uint32_t kServicesTable = kCoreBase + 0x200;
  static constexpr uint32_t kStackBase = 0x00008000;
  static constexpr uint32_t kStackSize = 0x2000;
  static constexpr uint32_t kServiceBase = 0xF0000000;

  struct Access {
    uint32_t address;
    uint32_t size;
    bool write;
  };

  BufferMachine(const uint8_t* data, size_t size)
      : buffer_(data, data + size), core_(kCoreSize), stack_(kStackSize) {
    Put32(kCoreBase - 4, kServicesPointer);
    Put32(kServicesPointer, kServicesTable);
    for (uint32_t slot = 0; slot < 48; ++slot)
      Put32(kServicesTable + 4 * slot, kServiceBase + 0x10 * slot);
  }

  static constexpr pei::PhysAddr Service(pei::PeiServiceSlot slot) {
    return pei::PhysAddr(kServiceBase + 0x10 * static_cast<uint32_t>(slot));
  }

  // Answers a call to a platform function; returns EDX:EAX.
  std::function<uint64_t(BufferMachine&, pei::PhysAddr, const uint32_t*, uint32_t)> on_call;

  // More accesses than this to the buffer and beyond abort the run: a walk that does
  // not end.
  size_t max_accesses = 1u << 20;

  // Accesses to the buffer's address range and beyond (not the private regions).
  const std::vector<Access>& accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }
  uint32_t buffer_size() const { return static_cast<uint32_t>(buffer_.size()); }
  // Fills an out-parameter the module handed to a service (a stack address).
  void WriteOut32(uint32_t address, uint32_t value) {
    if (uint8_t* p = Private(address, 4)) std::memcpy(p, &value, 4);
  }

 protected:
  uint64_t DoMemRead(pei::PhysAddr a, pei::Width w) override {
    const uint32_t n = static_cast<uint32_t>(w);
    if (uint8_t* p = Private(a.value, n)) return Load(p, n);
    Record({a.value, n, false});
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t off = uint64_t{a.value} + i - kBufferBase;
      const uint8_t b = a.value + i >= kBufferBase && off < buffer_.size() ? buffer_[off] : 0xFF;
      v |= uint64_t{b} << (8 * i);
    }
    return v;
  }
  void DoMemWrite(pei::PhysAddr a, pei::Width w, uint64_t v) override {
    const uint32_t n = static_cast<uint32_t>(w);
    if (uint8_t* p = Private(a.value, n)) {
      std::memcpy(p, &v, n);
      return;
    }
    Record({a.value, n, true});
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t off = uint64_t{a.value} + i - kBufferBase;
      if (a.value + i >= kBufferBase && off < buffer_.size())
        buffer_[off] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  uint32_t DoIoRead(pei::IoPort, pei::Width) override { std::abort(); }
  void DoIoWrite(pei::IoPort, pei::Width, uint32_t) override { std::abort(); }
  uint64_t DoReadMsr(pei::MsrIndex) override { std::abort(); }
  void DoWriteMsr(pei::MsrIndex, uint64_t) override { std::abort(); }
  pei::CpuidRegs DoCpuid(uint32_t, uint32_t) override { std::abort(); }
  uint32_t DoReadCr(pei::ControlRegister) override { std::abort(); }
  void DoWriteCr(pei::ControlRegister, uint32_t) override { std::abort(); }
  bool DoGetInterruptFlag() override { std::abort(); }
  void DoSetInterruptFlag(bool) override { std::abort(); }
  void DoWbinvd() override { std::abort(); }
  void DoPause() override { std::abort(); }
  pei::PhysAddr DoIdtBase() override { return pei::PhysAddr(kCoreBase); }
  uint64_t DoCall(pei::PhysAddr fn, const uint32_t* args, uint32_t count) override {
    if (!on_call) std::abort();
    return on_call(*this, fn, args, count);
  }
  pei::PhysAddr DoPushStack(uint32_t bytes) override {
    const uint32_t rounded = (bytes + 3) & ~3u;
    if (stack_top_ + rounded > kStackSize) std::abort();
    const uint32_t frame = kStackBase + stack_top_;
    stack_top_ += rounded;
    return pei::PhysAddr(frame);
  }
  void DoPopStack(pei::PhysAddr frame) override { stack_top_ = frame.value - kStackBase; }
  pei::PhysAddr DoImageData(const void*, uint32_t) override { std::abort(); }
  pei::PhysAddr DoImageFunction(pei::ModuleFunction, const char*) override { std::abort(); }
  // Lays out no tables (the null address), and keeps no MTRR settings record.
  pei::PhysAddr DoImageTable(const pei::ImageWord*, uint32_t) override { return pei::kNullAddr; }
  void DoRecordMtrrSettings(const void*, uint32_t) override {}

 private:
  void Put32(uint32_t address, uint32_t value) {
    std::memcpy(&core_[address - kCoreOrigin], &value, 4);
  }
  void Record(const Access& a) {
    if (accesses_.size() >= max_accesses) std::abort();
    accesses_.push_back(a);
  }
  static uint64_t Load(const uint8_t* p, uint32_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }
  uint8_t* Private(uint32_t a, uint32_t n) {
    if (a >= kCoreOrigin && uint64_t{a} + n <= kCoreOrigin + kCoreSize)
      return &core_[a - kCoreOrigin];
    if (a >= kStackBase && uint64_t{a} + n <= kStackBase + kStackSize)
      return &stack_[a - kStackBase];
    return nullptr;
  }

  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> core_;  // from kCoreOrigin
  std::vector<uint8_t> stack_;
  uint32_t stack_top_ = 0;
  std::vector<Access> accesses_;
};

}  // namespace fuzzing
