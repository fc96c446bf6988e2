// The machine: the module's one window onto the hardware and the platform.
//
// Every access the module makes outside its own locals goes through a `Machine`:
// physical memory and MMIO, I/O ports, MSRs, CPUID, control registers, the interrupt
// flag, WBINVD and pause, the IDT base (below which the PEI services pointer lives),
// calls to platform functions whose address the module holds (PEI services, PPI
// members), stack memory that the platform may address (out-parameters and buffers
// handed to services), the addresses of the module's own constants, functions and
// read-only tables (the notification descriptors the PEI core keeps), and the hand-over
// of the MTRR settings the caching plan produces.
//
// The public helpers are inline and funnel into one virtual per access kind, so a
// simulator, a strict test fake or a firmware build implements about twenty functions;
// all are pure but the bulk copies, so a machine that leaves one out does not build.
// In a firmware build the image and stack operations are the identity on real
// addresses; in the simulator they map onto regions of the simulated address space.
#pragma once

#include <cstdint>

#include "module/platform/efi_types.h"

namespace pei {

enum class Width : uint8_t { k8 = 1, k16 = 2, k32 = 4, k64 = 8 };

struct IoPort {
  uint16_t value;
  friend constexpr bool operator==(IoPort a, IoPort b) { return a.value == b.value; }
};

struct MsrIndex {
  uint32_t value;
  friend constexpr bool operator==(MsrIndex a, MsrIndex b) { return a.value == b.value; }
};

struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

enum class ControlRegister : uint8_t { kCr0 = 0, kCr3 = 3, kCr4 = 4 };

// A 64-bit argument of a platform call: two stack words, low first.
struct Word64 {
  uint64_t value;
  constexpr explicit Word64(uint64_t v) : value(v) {}
};

class Machine;

// A module function whose address the platform may hold and call (notification
// callbacks, the entry point, services the module publishes). Arguments arrive as
// IA-32 stack words (a 64-bit argument takes two words, low first); the result is
// EDX:EAX.
using ModuleFunction = uint64_t (*)(Machine& m, const uint32_t* args, uint32_t count);

// One 32-bit word of a read-only module table that the platform reads and keeps (the
// notification descriptors): a literal, or the image address of a module constant or
// module function, resolved when the table is laid out. Declared `constexpr`, so the
// table mirrors the record layout word by word.
struct ImageWord {
  enum class Kind : uint8_t { kLiteral, kData, kFunction };
  Kind kind = Kind::kLiteral;
  uint32_t literal = 0;
  const void* object = nullptr;  // kData: a constant with static storage
  uint32_t size = 0;             // kData: its size in bytes
  ModuleFunction function = nullptr;
  const char* name = nullptr;  // kFunction: handler name, as for ImageFunction

  static constexpr ImageWord Literal(uint32_t v) {
    ImageWord w;
    w.literal = v;
    return w;
  }
  template <typename T>
  static constexpr ImageWord AddressOf(const T& object) {
    ImageWord w;
    w.kind = Kind::kData;
    w.object = &object;
    w.size = sizeof(T);
    return w;
  }
  static constexpr ImageWord Function(ModuleFunction fn, const char* name) {
    ImageWord w;
    w.kind = Kind::kFunction;
    w.function = fn;
    w.name = name;
    return w;
  }
};

class Machine {
 public:
  virtual ~Machine() = default;

  // --- Memory and MMIO (plain accesses of exactly the given width) ---------
  uint8_t Read8(PhysAddr a) { return static_cast<uint8_t>(DoMemRead(a, Width::k8)); }
  uint16_t Read16(PhysAddr a) { return static_cast<uint16_t>(DoMemRead(a, Width::k16)); }
  uint32_t Read32(PhysAddr a) { return static_cast<uint32_t>(DoMemRead(a, Width::k32)); }
  uint64_t Read64(PhysAddr a) { return DoMemRead(a, Width::k64); }
  void Write8(PhysAddr a, uint8_t v) { DoMemWrite(a, Width::k8, v); }
  void Write16(PhysAddr a, uint16_t v) { DoMemWrite(a, Width::k16, v); }
  void Write32(PhysAddr a, uint32_t v) { DoMemWrite(a, Width::k32, v); }
  void Write64(PhysAddr a, uint64_t v) { DoMemWrite(a, Width::k64, v); }

  // Read-modify-write with a visible name; each returns the value written.
  uint32_t Or32(PhysAddr a, uint32_t mask) {
    uint32_t v = Read32(a) | mask;
    Write32(a, v);
    return v;
  }
  uint32_t And32(PhysAddr a, uint32_t mask) {
    uint32_t v = Read32(a) & mask;
    Write32(a, v);
    return v;
  }
  uint32_t AndThenOr32(PhysAddr a, uint32_t and_mask, uint32_t or_mask) {
    uint32_t v = (Read32(a) & and_mask) | or_mask;
    Write32(a, v);
    return v;
  }

  // Bulk copies between platform memory and the module's own locals (byte order
  // as in memory). Used for buffers the module reads or fills as a whole.
  void ReadBytes(PhysAddr src, void* dst, uint32_t n) { DoReadBytes(src, dst, n); }
  void WriteBytes(PhysAddr dst, const void* src, uint32_t n) { DoWriteBytes(dst, src, n); }

  // --- I/O ports ------------------------------------------------------------
  uint8_t IoRead8(IoPort p) { return static_cast<uint8_t>(DoIoRead(p, Width::k8)); }
  uint16_t IoRead16(IoPort p) { return static_cast<uint16_t>(DoIoRead(p, Width::k16)); }
  uint32_t IoRead32(IoPort p) { return DoIoRead(p, Width::k32); }
  void IoWrite8(IoPort p, uint8_t v) { DoIoWrite(p, Width::k8, v); }
  void IoWrite16(IoPort p, uint16_t v) { DoIoWrite(p, Width::k16, v); }
  void IoWrite32(IoPort p, uint32_t v) { DoIoWrite(p, Width::k32, v); }

  // --- Processor ------------------------------------------------------------
  uint64_t ReadMsr(MsrIndex i) { return DoReadMsr(i); }
  void WriteMsr(MsrIndex i, uint64_t v) { DoWriteMsr(i, v); }
  CpuidRegs Cpuid(uint32_t leaf, uint32_t subleaf = 0) { return DoCpuid(leaf, subleaf); }
  uint32_t ReadCr(ControlRegister r) { return DoReadCr(r); }
  void WriteCr(ControlRegister r, uint32_t v) { DoWriteCr(r, v); }
  bool InterruptsEnabled() { return DoGetInterruptFlag(); }
  void EnableInterrupts() { DoSetInterruptFlag(true); }
  void DisableInterrupts() { DoSetInterruptFlag(false); }
  void Wbinvd() { DoWbinvd(); }
  void Pause() { DoPause(); }
  PhysAddr IdtBase() { return DoIdtBase(); }

  // --- Calls into platform code --------------------------------------------
  // Calls the platform function at `fn` with IA-32 stack words; returns EDX:EAX.
  uint64_t Call(PhysAddr fn, const uint32_t* args, uint32_t count) {
    return DoCall(fn, args, count);
  }
  // The same with the words as arguments: each is exactly a `uint32_t` or a `PhysAddr`
  // (one word) or a `Word64` (two words, low first). Anything else, a narrower or
  // wider integer, a bool or a status, does not build: convert it where it is passed.
  template <typename... Args>
  uint64_t CallWith(PhysAddr fn, Args... args) {
    static_assert((IsStackArgument<Args>::value && ... && true),
                  "CallWith takes uint32_t, PhysAddr or Word64 arguments only");
    constexpr uint32_t kCount = (StackWords<Args>::value + ... + 0);
    uint32_t words[kCount + 1] = {};
    [[maybe_unused]] uint32_t n = 0;  // unused by a call without arguments
    (PutWords(words, n, args), ...);
    return DoCall(fn, words, kCount);
  }

  // --- Stack memory the platform can address --------------------------------
  // Reserves `bytes` (rounded up to 4) on the module's stack; contents undefined.
  // Frames are released in reverse order; use `StackFrame`.
  PhysAddr PushStack(uint32_t bytes) { return DoPushStack(bytes); }
  void PopStack(PhysAddr frame) { DoPopStack(frame); }

  // --- The module image -----------------------------------------------------
  // Address of a module constant (a GUID, a UTF-16 name, a read-only table). The
  // object must have static storage; the same object always has the same address.
  PhysAddr ImageData(const void* object, uint32_t size) { return DoImageData(object, size); }
  template <typename T>
  PhysAddr ImageAddressOf(const T& object) {
    return DoImageData(&object, sizeof(T));
  }
  // Address through which the platform calls `fn`; `name` identifies it in reports.
  PhysAddr ImageFunction(ModuleFunction fn, const char* name) { return DoImageFunction(fn, name); }
  // Address of a read-only table of `count` 32-bit words laid out from `words` (an
  // array with static storage): word i holds words[i].literal, or the address that
  // ImageData / ImageFunction gives for words[i]'s object or function. The table is
  // laid out once, on the first call for this array, and kept for the whole boot: the
  // same array always gives the same address, and the platform may keep pointers into
  // it. Null when the machine cannot lay out tables. In a firmware build it is the
  // table's own address (the linker resolves the words).
  PhysAddr ImageTable(const ImageWord* words, uint32_t count) { return DoImageTable(words, count); }
  template <size_t N>
  PhysAddr ImageTable(const ImageWord (&words)[N]) {
    return DoImageTable(words, static_cast<uint32_t>(N));
  }

  // --- Caching -------------------------------------------------------------
  // Hands over the MTRR settings record that the caching plan produced at the end of
  // PEI (`size` bytes, laid out as module/caching/mtrr.h describes). The platform
  // decides whether and how it is applied: a firmware build may program the
  // registers with the calculator's direct mode, the simulator records it.
  void RecordMtrrSettings(const void* record, uint32_t size) { DoRecordMtrrSettings(record, size); }

 protected:
  virtual uint64_t DoMemRead(PhysAddr a, Width w) = 0;
  virtual void DoMemWrite(PhysAddr a, Width w, uint64_t v) = 0;
  virtual void DoReadBytes(PhysAddr src, void* dst, uint32_t n);
  virtual void DoWriteBytes(PhysAddr dst, const void* src, uint32_t n);
  virtual uint32_t DoIoRead(IoPort p, Width w) = 0;
  virtual void DoIoWrite(IoPort p, Width w, uint32_t v) = 0;
  virtual uint64_t DoReadMsr(MsrIndex i) = 0;
  virtual void DoWriteMsr(MsrIndex i, uint64_t v) = 0;
  virtual CpuidRegs DoCpuid(uint32_t leaf, uint32_t subleaf) = 0;
  virtual uint32_t DoReadCr(ControlRegister r) = 0;
  virtual void DoWriteCr(ControlRegister r, uint32_t v) = 0;
  virtual bool DoGetInterruptFlag() = 0;
  virtual void DoSetInterruptFlag(bool enabled) = 0;
  virtual void DoWbinvd() = 0;
  virtual void DoPause() = 0;
  virtual PhysAddr DoIdtBase() = 0;
  virtual uint64_t DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) = 0;
  virtual PhysAddr DoPushStack(uint32_t bytes) = 0;
  virtual void DoPopStack(PhysAddr frame) = 0;
  virtual PhysAddr DoImageData(const void* object, uint32_t size) = 0;
  virtual PhysAddr DoImageFunction(ModuleFunction fn, const char* name) = 0;
  virtual PhysAddr DoImageTable(const ImageWord* words, uint32_t count) = 0;
  virtual void DoRecordMtrrSettings(const void* record, uint32_t size) = 0;

 private:
  template <typename T>
  struct IsStackArgument {
    static constexpr bool value = false;
  };
  template <typename T>
  struct StackWords {
    static constexpr uint32_t value = 1;
  };
  static void PutWords(uint32_t* words, uint32_t& n, uint32_t v) { words[n++] = v; }
  static void PutWords(uint32_t* words, uint32_t& n, PhysAddr a) { words[n++] = a.value; }
  static void PutWords(uint32_t* words, uint32_t& n, Word64 v) {
    words[n++] = static_cast<uint32_t>(v.value);
    words[n++] = static_cast<uint32_t>(v.value >> 32);
  }
};

template <>
struct Machine::IsStackArgument<uint32_t> {
  static constexpr bool value = true;
};
template <>
struct Machine::IsStackArgument<PhysAddr> {
  static constexpr bool value = true;
};
template <>
struct Machine::IsStackArgument<Word64> {
  static constexpr bool value = true;
};
template <>
struct Machine::StackWords<Word64> {
  static constexpr uint32_t value = 2;
};

// Default bulk copies: byte by byte through the width-8 accessors.
inline void Machine::DoReadBytes(PhysAddr src, void* dst, uint32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  for (uint32_t i = 0; i < n; ++i) out[i] = Read8(src + i);
}
inline void Machine::DoWriteBytes(PhysAddr dst, const void* src, uint32_t n) {
  const auto* in = static_cast<const uint8_t*>(src);
  for (uint32_t i = 0; i < n; ++i) Write8(dst + i, in[i]);
}

// A stack frame the platform can address, released when it goes out of scope.
class StackFrame {
 public:
  StackFrame(Machine& m, uint32_t bytes) : m_(m), addr_(m.PushStack(bytes)) {}
  ~StackFrame() { m_.PopStack(addr_); }
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;

  PhysAddr addr() const { return addr_; }
  PhysAddr operator+(uint32_t offset) const { return addr_ + offset; }

 private:
  Machine& m_;
  PhysAddr addr_;
};

// Helpers for reading the arguments of a ModuleFunction.
inline uint32_t ArgWord(const uint32_t* args, uint32_t count, uint32_t i) {
  return i < count ? args[i] : 0;
}

}  // namespace pei
