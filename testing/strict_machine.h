// A strict fake of `pei::Machine` for unit tests of module code.
//
// Every hardware-like access (memory and MMIO outside the fake's RAM regions, I/O
// ports, MSRs, CPUID, control registers, the interrupt flag, WBINVD, pause and calls
// into platform functions) must match the next queued expectation, in order. A
// mismatch or an access with nothing queued fails the test (ADD_FAILURE naming the
// expected and the actual access); expectations still queued at `Verify()` or at
// destruction fail it too. A counted expectation (`.Times(n)`) stands for n equal
// accesses without storing n entries, for long polls.
//
// Not strict, because they are the module's own memory rather than hardware:
//  - stack frames (`PushStack`/`PopStack`), served from a RAM region at kStackBase;
//  - image data, tables and functions (`ImageData`, `ImageTable`, `ImageFunction`),
//    laid out in a RAM region at kImageBase the first time each object is named;
//  - plain RAM ranges registered with `AddRam` (HOB lists, config-block tables);
//  - the PEI services plumbing: the IDT base, the services pointer below it and the
//    services table, whose slot n holds `ServiceAddress(n)`. A PEI service call thus
//    shows up as one `Call` to `ServiceAddress(slot)`; `ExpectService` queues it.
// Accesses that lie wholly inside one of these regions go to its backing bytes.
//
// Test code reads and writes the regions with Poke*/Peek*, typically from the
// callback of an `ExpectCall` that fills an out-parameter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "module/platform/machine.h"
#include "module/platform/pei_access.h"
#include "testing/status_print.h"

namespace pei::testing {

// One expected call argument: a value, or `kAnyArg` (typically a stack address the
// module chooses, whose content a callback fills).
struct Arg {
  bool any = false;
  uint32_t value = 0;
  Arg(uint32_t v) : value(v) {}  // NOLINT: implicit by design
  Arg(PhysAddr a) : value(a.value) {}  // NOLINT
  static Arg Any() {
    Arg a(0u);
    a.any = true;
    return a;
  }
};
inline const Arg kAnyArg = Arg::Any();

class StrictMachine;
// Runs when an expected call happens, before its result is returned; `args` are the
// actual stack words.
using CallCallback = std::function<void(StrictMachine& m, const std::vector<uint32_t>& args)>;

class StrictMachine : public Machine {
 public:
  static constexpr uint32_t kStackBase = 0x00100000;
  static constexpr uint32_t kStackSize = 0x00040000;
  static constexpr uint32_t kImageBase = 0x00F00000;
  static constexpr uint32_t kImageSize = 0x00080000;
  static constexpr uint32_t kFunctionBase = 0x00FF0000;  // ImageFunction addresses
  static constexpr uint32_t kFunctionStride = 0x10;
  static constexpr uint32_t kIdtBase = 0x00E00100;
  static constexpr uint32_t kServicesPointer = 0x00E00200;  // EFI_PEI_SERVICES**
  static constexpr uint32_t kServicesTable = 0x00E00300;    // EFI_PEI_SERVICES
  static constexpr uint32_t kServiceFunctionBase = 0xFEED0000;

  // The services pointer holds kServicesTable; the table's slot n holds
  // ServiceAddress(n).
  static constexpr PhysAddr ServiceAddress(uint32_t slot) {
    return PhysAddr(kServiceFunctionBase + 0x10 * slot);
  }
  static constexpr PhysAddr ServiceAddress(PeiServiceSlot slot) {
    return ServiceAddress(static_cast<uint32_t>(slot));
  }

  enum class Kind : uint8_t {
    kMemRead, kMemWrite, kMemMaskedWrite, kIoRead, kIoWrite, kReadMsr, kWriteMsr,
    kCpuid, kReadCr, kWriteCr, kGetInterruptFlag, kSetInterruptFlag, kWbinvd, kPause,
    kCall,
  };

  struct Expectation {
    Kind kind = Kind::kMemRead;
    Width width = Width::k32;
    uint32_t address = 0;  // memory address, port, MSR index, leaf, CR number, fn
    uint32_t subleaf = 0;
    uint64_t value = 0;    // read result, write value, call result
    uint64_t mask = ~0ull;
    CpuidRegs regs;
    std::vector<Arg> args;
    CallCallback callback;
    uint64_t remaining = 1;
    std::string Describe() const;

    // This expectation stands for `n` equal accesses (n >= 1).
    Expectation& Times(uint64_t n) {
      remaining = n;
      return *this;
    }
  };

  StrictMachine();
  ~StrictMachine() override;

  // Fails the test for every expectation still queued, then clears the queue.
  void Verify();
  size_t PendingExpectations() const;

  // --- Memory and MMIO -------------------------------------------------------
  Expectation& ExpectRead8(uint32_t a, uint8_t v) { return ExpectMem(Kind::kMemRead, Width::k8, a, v); }
  Expectation& ExpectRead16(uint32_t a, uint16_t v) { return ExpectMem(Kind::kMemRead, Width::k16, a, v); }
  Expectation& ExpectRead32(uint32_t a, uint32_t v) { return ExpectMem(Kind::kMemRead, Width::k32, a, v); }
  Expectation& ExpectRead64(uint32_t a, uint64_t v) { return ExpectMem(Kind::kMemRead, Width::k64, a, v); }
  Expectation& ExpectWrite8(uint32_t a, uint8_t v) { return ExpectMem(Kind::kMemWrite, Width::k8, a, v); }
  Expectation& ExpectWrite16(uint32_t a, uint16_t v) { return ExpectMem(Kind::kMemWrite, Width::k16, a, v); }
  Expectation& ExpectWrite32(uint32_t a, uint32_t v) { return ExpectMem(Kind::kMemWrite, Width::k32, a, v); }
  Expectation& ExpectWrite64(uint32_t a, uint64_t v) { return ExpectMem(Kind::kMemWrite, Width::k64, a, v); }
  // A write whose bits inside `mask` must equal those of `value`; other bits are free.
  Expectation& ExpectMaskedWrite8(uint32_t a, uint8_t mask, uint8_t v);
  Expectation& ExpectMaskedWrite16(uint32_t a, uint16_t mask, uint16_t v);
  Expectation& ExpectMaskedWrite32(uint32_t a, uint32_t mask, uint32_t v);
  // A read returning `background` followed by a write of exactly
  // (background & ~mask) | (value & mask): proves that bits outside `mask` stay.
  void ExpectReadModifyWrite8(uint32_t a, uint8_t background, uint8_t mask, uint8_t v);
  void ExpectReadModifyWrite16(uint32_t a, uint16_t background, uint16_t mask, uint16_t v);
  void ExpectReadModifyWrite32(uint32_t a, uint32_t background, uint32_t mask, uint32_t v);

  // --- I/O ports ---------------------------------------------------------------
  Expectation& ExpectIoRead8(uint16_t p, uint8_t v) { return ExpectIo(Kind::kIoRead, Width::k8, p, v); }
  Expectation& ExpectIoRead16(uint16_t p, uint16_t v) { return ExpectIo(Kind::kIoRead, Width::k16, p, v); }
  Expectation& ExpectIoRead32(uint16_t p, uint32_t v) { return ExpectIo(Kind::kIoRead, Width::k32, p, v); }
  Expectation& ExpectIoWrite8(uint16_t p, uint8_t v) { return ExpectIo(Kind::kIoWrite, Width::k8, p, v); }
  Expectation& ExpectIoWrite16(uint16_t p, uint16_t v) { return ExpectIo(Kind::kIoWrite, Width::k16, p, v); }
  Expectation& ExpectIoWrite32(uint16_t p, uint32_t v) { return ExpectIo(Kind::kIoWrite, Width::k32, p, v); }

  // --- Processor ---------------------------------------------------------------
  Expectation& ExpectReadMsr(uint32_t index, uint64_t v);
  Expectation& ExpectWriteMsr(uint32_t index, uint64_t v);
  Expectation& ExpectCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegs regs);
  Expectation& ExpectReadCr(ControlRegister r, uint32_t v);
  Expectation& ExpectWriteCr(ControlRegister r, uint32_t v);
  Expectation& ExpectInterruptsEnabled(bool enabled);  // the query
  Expectation& ExpectEnableInterrupts();
  Expectation& ExpectDisableInterrupts();
  Expectation& ExpectWbinvd();
  Expectation& ExpectPause();

  // --- Calls ---------------------------------------------------------------------
  Expectation& ExpectCall(PhysAddr fn, std::vector<Arg> args, uint64_t result,
                          CallCallback callback = {});
  // A PEI service call: `args` without the services pointer, which is prepended
  // (except for ResetSystem2, which takes none).
  Expectation& ExpectService(PeiServiceSlot slot, std::vector<Arg> args, uint64_t result,
                             CallCallback callback = {});
  // The same with a status as the result (in EAX).
  Expectation& ExpectCall(PhysAddr fn, std::vector<Arg> args, EfiStatus result,
                          CallCallback callback = {}) {
    return ExpectCall(fn, std::move(args), uint64_t{StatusWord(result)}, std::move(callback));
  }
  Expectation& ExpectService(PeiServiceSlot slot, std::vector<Arg> args, EfiStatus result,
                             CallCallback callback = {}) {
    return ExpectService(slot, std::move(args), uint64_t{StatusWord(result)}, std::move(callback));
  }

  // --- Plain RAM -------------------------------------------------------------------
  // Registers [base, base + size) as zero-filled RAM accessed without expectations.
  void AddRam(uint32_t base, uint32_t size);
  void Poke(uint32_t a, const void* src, uint32_t n);
  void Peek(uint32_t a, void* dst, uint32_t n) const;
  void Poke8(uint32_t a, uint8_t v) { Poke(a, &v, 1); }
  void Poke16(uint32_t a, uint16_t v);
  void Poke32(uint32_t a, uint32_t v);
  void Poke64(uint32_t a, uint64_t v);
  void PokeGuid(uint32_t a, const Guid& g);
  uint8_t Peek8(uint32_t a) const;
  uint16_t Peek16(uint32_t a) const;
  uint32_t Peek32(uint32_t a) const;
  uint64_t Peek64(uint32_t a) const;
  Guid PeekGuid(uint32_t a) const;

  // --- The module image ----------------------------------------------------------
  // The module function and name behind an ImageFunction address (null if none).
  ModuleFunction FunctionAt(PhysAddr a) const;
  std::string FunctionNameAt(PhysAddr a) const;
  // Calls the module function registered at `a` as the platform would.
  uint64_t CallModule(PhysAddr a, std::vector<uint32_t> args);
  // Current stack depth (bytes in use); 0 when every frame was released.
  uint32_t StackInUse() const { return stack_top_ - kStackBase; }

 protected:
  uint64_t DoMemRead(PhysAddr a, Width w) override;
  void DoMemWrite(PhysAddr a, Width w, uint64_t v) override;
  uint32_t DoIoRead(IoPort p, Width w) override;
  void DoIoWrite(IoPort p, Width w, uint32_t v) override;
  uint64_t DoReadMsr(MsrIndex i) override;
  void DoWriteMsr(MsrIndex i, uint64_t v) override;
  CpuidRegs DoCpuid(uint32_t leaf, uint32_t subleaf) override;
  uint32_t DoReadCr(ControlRegister r) override;
  void DoWriteCr(ControlRegister r, uint32_t v) override;
  bool DoGetInterruptFlag() override;
  void DoSetInterruptFlag(bool enabled) override;
  void DoWbinvd() override;
  void DoPause() override;
  PhysAddr DoIdtBase() override { return PhysAddr(kIdtBase); }
  uint64_t DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) override;
  PhysAddr DoPushStack(uint32_t bytes) override;
  void DoPopStack(PhysAddr frame) override;
  PhysAddr DoImageData(const void* object, uint32_t size) override;
  PhysAddr DoImageFunction(ModuleFunction fn, const char* name) override;
  PhysAddr DoImageTable(const ImageWord* words, uint32_t count) override;
  // Handing over MTRR settings fails the test: a test that expects it overrides this.
  void DoRecordMtrrSettings(const void* record, uint32_t size) override;

 private:
  struct Ram {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };
  struct Function {
    ModuleFunction fn;
    std::string name;
  };

  Expectation& Push(Expectation e);
  Expectation& ExpectMem(Kind k, Width w, uint32_t a, uint64_t v);
  Expectation& ExpectIo(Kind k, Width w, uint16_t p, uint32_t v);
  // Matches `actual` against the queue front and consumes one repetition. Returns the
  // matched expectation, or null after reporting a failure.
  Expectation* Match(const Expectation& actual);
  bool Same(const Expectation& expected, const Expectation& actual) const;
  void Fail(const std::string& message);

  Ram* FindRam(uint32_t a, uint32_t n);
  const Ram* FindRam(uint32_t a, uint32_t n) const;
  PhysAddr ImageAlloc(uint32_t size);

  std::deque<Expectation> queue_;
  uint64_t consumed_ = 0;  // accesses matched so far, for messages
  int failures_ = 0;
  std::vector<Ram> ram_;
  uint32_t stack_top_ = kStackBase;
  std::vector<uint32_t> frames_;
  uint32_t image_top_ = kImageBase;
  std::map<const void*, uint32_t> image_data_;
  std::map<const void*, uint32_t> image_tables_;
  std::vector<Function> functions_;
};

}  // namespace pei::testing
