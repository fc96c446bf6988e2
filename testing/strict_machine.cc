/*
 * Fakes the processor, its ports and registers, and the firmware services for code under test. The
 * Expect methods queue the accesses a test foresees; the Do methods describe what the code really
 * does, check that against the head of the queue through Match, and hand back the scripted value.
 * Order therefore matters across all kinds of access. Memory inside a region added with AddRam
 * bypasses the queue and behaves as plain storage, which the test reaches with Poke and Peek.
 * Verify, also run by the destructor, fails the test for expectations left over.
 */
#include "testing/strict_machine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/format.h"

namespace pei::testing {
namespace {

constexpr int kMaxReportedFailures = 20;

StrictMachine::Expectation Of(StrictMachine::Kind k) {
  StrictMachine::Expectation e;
  e.kind = k;
  return e;
}

// Width's values are byte counts, which DoMemRead and DoMemWrite also rely on when they use one as
// a copy length.
int Bits(Width w) { return 8 * static_cast<int>(w); }

uint64_t WidthMask(Width w) {
  // A shift by 64 is undefined, so k64 is handled apart. For k16 the result is (1 << 16) - 1 =
  // 0xFFFF.
  return w == Width::k64 ? ~0ull : (1ull << Bits(w)) - 1;
}

}  // namespace

// Match renders both the expectation and the actual access with this. The Do methods leave the
// value of an actual read unset, so the part after the arrow means something only on the expected
// side.
std::string StrictMachine::Expectation::Describe() const {
  std::string w = std::to_string(Bits(width));
  std::string s;
  switch (kind) {
    case Kind::kMemRead:
      s = "Read" + w + "(" + sim::HexText(address) + ") -> " + sim::HexText(value);
      break;
    case Kind::kMemWrite:
      s = "Write" + w + "(" + sim::HexText(address) + ", " + sim::HexText(value) + ")";
      break;
    case Kind::kMemMaskedWrite:
      s = "Write" + w + "(" + sim::HexText(address) + ", " + sim::HexText(value) + " under mask " +
          sim::HexText(mask) + ")";
      break;
    case Kind::kIoRead:
      s = "IoRead" + w + "(" + sim::HexText(address) + ") -> " + sim::HexText(value);
      break;
    case Kind::kIoWrite:
      s = "IoWrite" + w + "(" + sim::HexText(address) + ", " + sim::HexText(value) + ")";
      break;
    case Kind::kReadMsr:
      s = "ReadMsr(" + sim::HexText(address) + ") -> " + sim::HexText(value);
      break;
    case Kind::kWriteMsr:
      s = "WriteMsr(" + sim::HexText(address) + ", " + sim::HexText(value) + ")";
      break;
    case Kind::kCpuid:
      s = "Cpuid(" + sim::HexText(address) + ", " + sim::HexText(subleaf) + ")";
      break;
    case Kind::kReadCr:
      s = "ReadCr" + std::to_string(address) + " -> " + sim::HexText(value);
      break;
    case Kind::kWriteCr:
      s = "WriteCr" + std::to_string(address) + "(" + sim::HexText(value) + ")";
      break;
    case Kind::kGetInterruptFlag: s = "InterruptsEnabled() -> " + std::to_string(value); break;
    case Kind::kSetInterruptFlag: s = value ? "EnableInterrupts()" : "DisableInterrupts()"; break;
    case Kind::kWbinvd: s = "Wbinvd()"; break;
    case Kind::kPause: s = "Pause()"; break;
    case Kind::kCall: {
      s = "Call(" + sim::HexText(address) + ", {";
      for (size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += args[i].any ? "any" : sim::HexText(args[i].value);
      }
      s += "}) -> " + sim::HexText(value);
      break;
    }
  }
  // The count shown is what is still outstanding, not what was first asked for.
  if (remaining > 1) s += " x" + std::to_string(remaining);
  return s;
}

StrictMachine::StrictMachine() {
  AddRam(kStackBase, kStackSize);
  AddRam(kImageBase, kImageSize);
  AddRam(kFunctionBase, 0x10000);
  // IDT base, the services pointer below it, and the services table.
  AddRam(kIdtBase - 0x100, 0x400);
  // IA-32 PEI code finds the services pointer in the four bytes just below the IDT base, so the
  // region starts 0x100 below it. The chain has two steps: that word leads to kServicesPointer,
  // and the word there leads to the table.
  Poke32(kIdtBase - 4, kServicesPointer);
  Poke32(kServicesPointer, kServicesTable);
  // Each slot holds the address ServiceAddress gives for it, the same one ExpectService queues, so
  // a call made through the table meets its expectation.
  for (uint32_t slot = 0; slot < 48; ++slot) {
    Poke32(kServicesTable + 4 * slot, ServiceAddress(slot).value);
  }
}

StrictMachine::~StrictMachine() { Verify(); }

void StrictMachine::Verify() {
  for (const Expectation& e : queue_) {
    ADD_FAILURE() << "expected access never happened: " << e.Describe();
  }
  // Emptying the queue keeps the destructor from reporting the same entries again after a test has
  // called Verify itself.
  queue_.clear();
}

size_t StrictMachine::PendingExpectations() const { return queue_.size(); }

void StrictMachine::Fail(const std::string& message) {
  // Failures 1 to 20 are reported in full, number 21 produces the closing notice, and later ones
  // are only counted. A polling loop gone wrong would otherwise flood the test log.
  if (++failures_ <= kMaxReportedFailures) {
    ADD_FAILURE() << message;
  } else if (failures_ == kMaxReportedFailures + 1) {
    ADD_FAILURE() << "further unexpected accesses are not reported";
  }
}

// The reference is to the queued entry itself, so a caller can still adjust it after the push, as
// the masked writes do with `mask`.
StrictMachine::Expectation& StrictMachine::Push(Expectation e) {
  queue_.push_back(std::move(e));
  return queue_.back();
}

StrictMachine::Expectation& StrictMachine::ExpectMem(Kind k, Width w, uint32_t a, uint64_t v) {
  Expectation e = Of(k);
  e.width = w;
  e.address = a;
  // Trimmed to the access width just as DoMemWrite trims the actual value, so that Same compares
  // like with like.
  e.value = v & WidthMask(w);
  return Push(std::move(e));
}

StrictMachine::Expectation& StrictMachine::ExpectIo(Kind k, Width w, uint16_t p, uint32_t v) {
  Expectation e = Of(k);
  e.width = w;
  e.address = p;
  e.value = v & WidthMask(w);
  return Push(std::move(e));
}

StrictMachine::Expectation& StrictMachine::ExpectMaskedWrite8(uint32_t a, uint8_t mask, uint8_t v) {
  // The value is stored already masked, because Same masks only the actual one. With mask 0x0F and
  // v 0xA5 the entry holds 0x05, and a write of 0x35 matches it.
  Expectation& e = ExpectMem(Kind::kMemMaskedWrite, Width::k8, a, v & mask);
  e.mask = mask;
  return e;
}
StrictMachine::Expectation& StrictMachine::ExpectMaskedWrite16(uint32_t a, uint16_t mask,
                                                               uint16_t v) {
  Expectation& e = ExpectMem(Kind::kMemMaskedWrite, Width::k16, a, v & mask);
  e.mask = mask;
  return e;
}
StrictMachine::Expectation& StrictMachine::ExpectMaskedWrite32(uint32_t a, uint32_t mask,
                                                               uint32_t v) {
  Expectation& e = ExpectMem(Kind::kMemMaskedWrite, Width::k32, a, v & mask);
  e.mask = mask;
  return e;
}

// Queues a read that returns `bg` and then one exact write. With bg 0xF0, mask 0x0C and v 0x04 the
// write must be 0xF4. A change to a bit outside the mask fails here, whereas ExpectMaskedWrite8
// would let it pass.
void StrictMachine::ExpectReadModifyWrite8(uint32_t a, uint8_t bg, uint8_t mask, uint8_t v) {
  ExpectRead8(a, bg);
  ExpectWrite8(a, static_cast<uint8_t>((bg & ~mask) | (v & mask)));
}
void StrictMachine::ExpectReadModifyWrite16(uint32_t a, uint16_t bg, uint16_t mask, uint16_t v) {
  ExpectRead16(a, bg);
  ExpectWrite16(a, static_cast<uint16_t>((bg & ~mask) | (v & mask)));
}
void StrictMachine::ExpectReadModifyWrite32(uint32_t a, uint32_t bg, uint32_t mask, uint32_t v) {
  ExpectRead32(a, bg);
  ExpectWrite32(a, (bg & ~mask) | (v & mask));
}

StrictMachine::Expectation& StrictMachine::ExpectReadMsr(uint32_t index, uint64_t v) {
  Expectation e = Of(Kind::kReadMsr);
  // Kinds other than memory reuse `address` for their target: an MSR index here, elsewhere a CPUID
  // leaf, a control register number or a port. That lets Same compare the target in one place.
  e.address = index;
  e.value = v;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectWriteMsr(uint32_t index, uint64_t v) {
  Expectation e = Of(Kind::kWriteMsr);
  e.address = index;
  e.value = v;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectCpuid(uint32_t leaf, uint32_t subleaf,
                                                       CpuidRegs regs) {
  Expectation e = Of(Kind::kCpuid);
  e.address = leaf;
  e.subleaf = subleaf;
  e.regs = regs;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectReadCr(ControlRegister r, uint32_t v) {
  Expectation e = Of(Kind::kReadCr);
  e.address = static_cast<uint32_t>(r);
  e.value = v;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectWriteCr(ControlRegister r, uint32_t v) {
  Expectation e = Of(Kind::kWriteCr);
  e.address = static_cast<uint32_t>(r);
  e.value = v;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectInterruptsEnabled(bool enabled) {
  Expectation e = Of(Kind::kGetInterruptFlag);
  e.value = enabled;
  return Push(std::move(e));
}
// Enabling and disabling share one kind, and the value, 1 or 0, tells them apart in Same.
StrictMachine::Expectation& StrictMachine::ExpectEnableInterrupts() {
  Expectation e = Of(Kind::kSetInterruptFlag);
  e.value = 1;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectDisableInterrupts() {
  Expectation e = Of(Kind::kSetInterruptFlag);
  e.value = 0;
  return Push(std::move(e));
}
StrictMachine::Expectation& StrictMachine::ExpectWbinvd() { return Push(Of(Kind::kWbinvd)); }
StrictMachine::Expectation& StrictMachine::ExpectPause() { return Push(Of(Kind::kPause)); }

StrictMachine::Expectation& StrictMachine::ExpectCall(PhysAddr fn, std::vector<Arg> args,
                                                      uint64_t result, CallCallback callback) {
  Expectation e = Of(Kind::kCall);
  e.address = fn.value;
  e.args = std::move(args);
  e.value = result;
  e.callback = std::move(callback);
  return Push(std::move(e));
}

StrictMachine::Expectation& StrictMachine::ExpectService(PeiServiceSlot slot, std::vector<Arg> args,
                                                         uint64_t result, CallCallback callback) {
  // PEI services take the services pointer as their first argument, so it is added here and tests
  // list only the rest. Callbacks see it too, which puts the first listed argument at index 1.
  // ResetSystem2 is declared without that parameter.
  if (slot != PeiServiceSlot::kResetSystem2) args.insert(args.begin(), Arg(kServicesPointer));
  return ExpectCall(ServiceAddress(slot), std::move(args), result, std::move(callback));
}

// `x` is the expectation and `a` the actual access. The two are not interchangeable, since masks
// and `any` arguments are honoured only on `x`.
bool StrictMachine::Same(const Expectation& x, const Expectation& a) const {
  // Must come before the comparison of kinds, which would reject the plain write that a masked
  // expectation is meant to accept.
  if (x.kind == Kind::kMemMaskedWrite) {
    return a.kind == Kind::kMemWrite && a.width == x.width && a.address == x.address &&
           (a.value & x.mask) == x.value;
  }
  if (x.kind != a.kind || x.address != a.address) return false;
  switch (x.kind) {
    case Kind::kMemRead:
    case Kind::kIoRead:
      // The value is left out, because for a read it is the answer to give and not something the
      // code supplied.
      return x.width == a.width;
    case Kind::kMemWrite:
    case Kind::kIoWrite:
      return x.width == a.width && x.value == a.value;
    case Kind::kWriteMsr:
    case Kind::kWriteCr:
    case Kind::kSetInterruptFlag:
      return x.value == a.value;
    case Kind::kCpuid:
      return x.subleaf == a.subleaf;
    case Kind::kCall:
      // Equal counts are needed before the loop, which indexes both lists by the length of the
      // expected one.
      if (x.args.size() != a.args.size()) return false;
      for (size_t i = 0; i < x.args.size(); ++i) {
        if (!x.args[i].any && x.args[i].value != a.args[i].value) return false;
      }
      return true;
    default:
      // For the remaining kinds, such as MSR and control register reads, equal kind and target are
      // enough.
      return true;
  }
}

// On a match, returns the front entry with its repeat count untouched: the caller reads what it
// needs, then lowers `remaining` and pops the entry at 0. Null means the failure is already
// recorded and the caller should return its fallback value.
StrictMachine::Expectation* StrictMachine::Match(const Expectation& actual) {
  if (queue_.empty()) {
    Fail("unexpected access (nothing expected): " + actual.Describe() + " after " +
         std::to_string(consumed_) + " matched accesses");
    return nullptr;
  }
  Expectation& front = queue_.front();
  if (!Same(front, actual)) {
    Fail("access #" + std::to_string(consumed_ + 1) + " does not match.\n  expected: " +
         front.Describe() + "\n  actual:   " + actual.Describe());
    // Count the expectation as used, so that one wrong access reports once.
    ++consumed_;
    // One mismatch uses up one repetition, so an entry with 3 remaining stays at the front with 2.
    if (--front.remaining == 0) queue_.pop_front();
    return nullptr;
  }
  ++consumed_;
  return &front;
}

uint64_t StrictMachine::DoMemRead(PhysAddr a, Width w) {
  uint32_t n = static_cast<uint32_t>(w);
  // RAM is looked up before the queue, so an expectation for an address inside a RAM region is
  // never met and ends up reported by Verify.
  if (const Ram* r = FindRam(a.value, n)) {
    // Starting from zero leaves the upper bytes clear when fewer than eight are copied in.
    uint64_t v = 0;
    std::memcpy(&v, &r->bytes[a.value - r->base], n);
    return v;
  }
  // Fast path for counted polls: no allocation per access.
  if (!queue_.empty()) {
    Expectation& f = queue_.front();
    // These are the conditions Same applies to a memory read and have to stay in step with it.
    if (f.kind == Kind::kMemRead && f.width == w && f.address == a.value) {
      uint64_t v = f.value;
      ++consumed_;
      if (--f.remaining == 0) queue_.pop_front();
      return v;
    }
  }
  Expectation actual = Of(Kind::kMemRead);
  actual.width = w;
  actual.address = a.value;
  // Every matching read has returned by now, so this call serves to record the failure.
  Match(actual);
  return 0;
}

void StrictMachine::DoMemWrite(PhysAddr a, Width w, uint64_t v) {
  uint32_t n = static_cast<uint32_t>(w);
  if (Ram* r = FindRam(a.value, n)) {
    // Copies the low `n` bytes of `v`, which relies on a little-endian host, as DoMemRead does.
    std::memcpy(&r->bytes[a.value - r->base], &v, n);
    return;
  }
  Expectation actual = Of(Kind::kMemWrite);
  actual.width = w;
  actual.address = a.value;
  actual.value = v & WidthMask(w);
  if (Expectation* e = Match(actual)) {
    // `e` points into the queue, so it must not be used once the entry is popped.
    if (--e->remaining == 0) queue_.pop_front();
  }
}

uint32_t StrictMachine::DoIoRead(IoPort p, Width w) {
  Expectation actual = Of(Kind::kIoRead);
  actual.width = w;
  actual.address = p.value;
  Expectation* e = Match(actual);
  if (!e) return 0;
  // Copied out first, because popping the entry destroys it.
  uint32_t v = static_cast<uint32_t>(e->value);
  if (--e->remaining == 0) queue_.pop_front();
  return v;
}

void StrictMachine::DoIoWrite(IoPort p, Width w, uint32_t v) {
  Expectation actual = Of(Kind::kIoWrite);
  actual.width = w;
  actual.address = p.value;
  actual.value = v & WidthMask(w);
  if (Expectation* e = Match(actual)) {
    if (--e->remaining == 0) queue_.pop_front();
  }
}

uint64_t StrictMachine::DoReadMsr(MsrIndex i) {
  Expectation actual = Of(Kind::kReadMsr);
  actual.address = i.value;
  Expectation* e = Match(actual);
  if (!e) return 0;
  uint64_t v = e->value;
  if (--e->remaining == 0) queue_.pop_front();
  return v;
}

void StrictMachine::DoWriteMsr(MsrIndex i, uint64_t v) {
  Expectation actual = Of(Kind::kWriteMsr);
  actual.address = i.value;
  actual.value = v;
  if (Expectation* e = Match(actual)) {
    if (--e->remaining == 0) queue_.pop_front();
  }
}

CpuidRegs StrictMachine::DoCpuid(uint32_t leaf, uint32_t subleaf) {
  Expectation actual = Of(Kind::kCpuid);
  actual.address = leaf;
  actual.subleaf = subleaf;
  Expectation* e = Match(actual);
  // After a mismatch the code under test sees all registers as zero and carries on.
  if (!e) return {};
  CpuidRegs r = e->regs;
  if (--e->remaining == 0) queue_.pop_front();
  return r;
}

uint32_t StrictMachine::DoReadCr(ControlRegister r) {
  Expectation actual = Of(Kind::kReadCr);
  actual.address = static_cast<uint32_t>(r);
  Expectation* e = Match(actual);
  if (!e) return 0;
  uint32_t v = static_cast<uint32_t>(e->value);
  if (--e->remaining == 0) queue_.pop_front();
  return v;
}

void StrictMachine::DoWriteCr(ControlRegister r, uint32_t v) {
  Expectation actual = Of(Kind::kWriteCr);
  actual.address = static_cast<uint32_t>(r);
  actual.value = v;
  if (Expectation* e = Match(actual)) {
    if (--e->remaining == 0) queue_.pop_front();
  }
}

bool StrictMachine::DoGetInterruptFlag() {
  Expectation* e = Match(Of(Kind::kGetInterruptFlag));
  if (!e) return false;
  bool v = e->value != 0;
  if (--e->remaining == 0) queue_.pop_front();
  return v;
}

void StrictMachine::DoSetInterruptFlag(bool enabled) {
  Expectation actual = Of(Kind::kSetInterruptFlag);
  actual.value = enabled;
  if (Expectation* e = Match(actual)) {
    if (--e->remaining == 0) queue_.pop_front();
  }
}

void StrictMachine::DoWbinvd() {
  if (Expectation* e = Match(Of(Kind::kWbinvd))) {
    if (--e->remaining == 0) queue_.pop_front();
  }
}

void StrictMachine::DoPause() {
  // Takes expected pauses without building an Expectation for each, which keeps long counted polls
  // cheap.
  if (!queue_.empty() && queue_.front().kind == Kind::kPause) {
    ++consumed_;
    if (--queue_.front().remaining == 0) queue_.pop_front();
    return;
  }
  Match(Of(Kind::kPause));
}

uint64_t StrictMachine::DoCall(PhysAddr fn, const uint32_t* args, uint32_t count) {
  Expectation actual = Of(Kind::kCall);
  actual.address = fn.value;
  std::vector<uint32_t> words(args, args + count);
  for (uint32_t w : words) actual.args.emplace_back(w);
  Expectation* e = Match(actual);
  // A call that was not foreseen looks like a failed service to the code under test, so it takes
  // its error path.
  if (!e) return StatusWord(EFI_DEVICE_ERROR);
  // Take what is needed before the callback, which may queue further expectations.
  uint64_t result = e->value;
  CallCallback callback = e->callback;
  // The entry is gone before the callback runs, so accesses the callback makes itself are checked
  // against the next expectation.
  if (--e->remaining == 0) queue_.pop_front();
  if (callback) callback(*this, words);
  return result;
}

PhysAddr StrictMachine::DoPushStack(uint32_t bytes) {
  // Rounds up to a multiple of 4, so a frame of 5 bytes takes 8.
  uint32_t rounded = (bytes + 3) & ~3u;
  // The fake stack grows upwards from its base, and the check runs before any state changes, so a
  // refused frame leaves nothing to pop.
  if (stack_top_ + rounded > kStackBase + kStackSize) {
    Fail("stack region exhausted by a frame of " + std::to_string(bytes) + " bytes");
    return kNullAddr;
  }
  uint32_t frame = stack_top_;
  stack_top_ += rounded;
  frames_.push_back(frame);
  // Stack contents are undefined: make reliance on them visible.
  Ram* r = FindRam(frame, 0);
  std::memset(&r->bytes[frame - r->base], 0xCC, rounded);
  return PhysAddr(frame);
}

void StrictMachine::DoPopStack(PhysAddr frame) {
  // Frames must be released newest first. A wrong release is reported and leaves the stack as it
  // was.
  if (frames_.empty() || frames_.back() != frame.value) {
    Fail("stack frame " + sim::HexText(frame.value) + " released out of order");
    return;
  }
  frames_.pop_back();
  // Going back to the frame's start also gives back the bytes added by rounding.
  stack_top_ = frame.value;
}

PhysAddr StrictMachine::ImageAlloc(uint32_t size) {
  // Rounds up to a multiple of 16, so 20 bytes take 32. Image space is handed out in rising order
  // and is not given back.
  uint32_t rounded = (size + 15) & ~15u;
  if (image_top_ + rounded > kImageBase + kImageSize) {
    Fail("image region exhausted");
    return kNullAddr;
  }
  uint32_t a = image_top_;
  image_top_ += rounded;
  return PhysAddr(a);
}

PhysAddr StrictMachine::DoImageData(const void* object, uint32_t size) {
  // Keyed by the object's host address, so repeated requests yield one fake address. The bytes are
  // copied on the first request only; later changes to the host object do not show in fake RAM.
  auto it = image_data_.find(object);
  if (it != image_data_.end()) return PhysAddr(it->second);
  PhysAddr a = ImageAlloc(size);
  if (a.IsNull()) return a;
  Poke(a.value, object, size);
  image_data_[object] = a.value;
  return a;
}

// A function's address is kFunctionBase plus its index times the stride, and FunctionAt reverses
// that. Asking again for the same function returns the same address and keeps the name it was
// first given.
PhysAddr StrictMachine::DoImageFunction(ModuleFunction fn, const char* name) {
  for (size_t i = 0; i < functions_.size(); ++i) {
    if (functions_[i].fn == fn) return PhysAddr(kFunctionBase + kFunctionStride * i);
  }
  functions_.push_back({fn, name ? name : ""});
  return PhysAddr(kFunctionBase + kFunctionStride * (functions_.size() - 1));
}

PhysAddr StrictMachine::DoImageTable(const ImageWord* words, uint32_t count) {
  auto it = image_tables_.find(words);
  if (it != image_tables_.end()) return PhysAddr(it->second);
  // The table's space is reserved before its words are resolved, so data objects placed for the
  // first time by the loop land after it.
  PhysAddr a = ImageAlloc(4 * count);
  if (a.IsNull()) return a;
  for (uint32_t i = 0; i < count; ++i) {
    const ImageWord& w = words[i];
    uint32_t v = w.literal;
    // Data and function words are replaced by the fake addresses of what they refer to, while
    // other words keep their literal value.
    if (w.kind == ImageWord::Kind::kData) v = DoImageData(w.object, w.size).value;
    if (w.kind == ImageWord::Kind::kFunction) v = DoImageFunction(w.function, w.name).value;
    Poke32(a.value + 4 * i, v);
  }
  image_tables_[words] = a.value;
  return a;
}

// No expectation exists for this operation, so any use of it fails the test.
void StrictMachine::DoRecordMtrrSettings(const void*, uint32_t size) {
  Fail("unexpected MTRR settings record of " + std::to_string(size) + " bytes");
}

ModuleFunction StrictMachine::FunctionAt(PhysAddr a) const {
  uint32_t off = a.value - kFunctionBase;
  // Below the base the subtraction above wraps around, which the first test catches. The remainder
  // test rejects addresses inside a stride, such as the base plus 1 when the stride is larger than
  // 1, and the last one rejects indexes not yet registered.
  if (a.value < kFunctionBase || off % kFunctionStride || off / kFunctionStride >= functions_.size())
    return nullptr;
  return functions_[off / kFunctionStride].fn;
}

std::string StrictMachine::FunctionNameAt(PhysAddr a) const {
  if (!FunctionAt(a)) return "";
  return functions_[(a.value - kFunctionBase) / kFunctionStride].name;
}

uint64_t StrictMachine::CallModule(PhysAddr a, std::vector<uint32_t> args) {
  ModuleFunction fn = FunctionAt(a);
  if (!fn) {
    Fail("no module function at " + sim::HexText(a.value));
    return StatusWord(EFI_DEVICE_ERROR);
  }
  // The arguments live in this call's own vector, so the function must not keep the pointer after
  // it returns.
  return fn(*this, args.data(), static_cast<uint32_t>(args.size()));
}

// New regions read as zero until poked. Where regions overlap, FindRam settles on the one it meets
// first.
void StrictMachine::AddRam(uint32_t base, uint32_t size) {
  ram_.push_back({base, std::vector<uint8_t>(size, 0)});
}

StrictMachine::Ram* StrictMachine::FindRam(uint32_t a, uint32_t n) {
  for (Ram& r : ram_) {
    // The sums are 64-bit so that a range near 4 GiB does not wrap: 0xFFFFFFFC + 8 gives
    // 0x100000004, not 4. The range must fit in one region; one that straddles two neighbours is
    // not found.
    if (a >= r.base && uint64_t{a} + n <= uint64_t{r.base} + r.bytes.size()) return &r;
  }
  return nullptr;
}

const StrictMachine::Ram* StrictMachine::FindRam(uint32_t a, uint32_t n) const {
  // The cast is sound because the non-const overload only searches and changes nothing.
  return const_cast<StrictMachine*>(this)->FindRam(a, n);
}

// Test-side access that uses up no expectation. A bad range is reported directly, outside the
// limit that Fail keeps.
void StrictMachine::Poke(uint32_t a, const void* src, uint32_t n) {
  Ram* r = FindRam(a, n);
  if (!r) {
    ADD_FAILURE() << "Poke outside fake RAM: " << sim::HexText(a) << " + " << n;
    return;
  }
  std::memcpy(&r->bytes[a - r->base], src, n);
}

void StrictMachine::Peek(uint32_t a, void* dst, uint32_t n) const {
  const Ram* r = FindRam(a, n);
  if (!r) {
    ADD_FAILURE() << "Peek outside fake RAM: " << sim::HexText(a) << " + " << n;
    // Cleared so that Peek8 and its siblings, whose locals start uninitialised, return 0 after a
    // failure.
    std::memset(dst, 0, n);
    return;
  }
  std::memcpy(dst, &r->bytes[a - r->base], n);
}

// The multi-byte helpers copy integers in host byte order, so fake RAM holds them little-endian
// only on a little-endian host.
void StrictMachine::Poke16(uint32_t a, uint16_t v) { Poke(a, &v, 2); }
void StrictMachine::Poke32(uint32_t a, uint32_t v) { Poke(a, &v, 4); }
void StrictMachine::Poke64(uint32_t a, uint64_t v) { Poke(a, &v, 8); }
void StrictMachine::PokeGuid(uint32_t a, const Guid& g) {
  uint8_t b[16];
  for (unsigned i = 0; i < 16; ++i) b[i] = g.Byte(i);
  Poke(a, b, 16);
}
uint8_t StrictMachine::Peek8(uint32_t a) const {
  uint8_t v;
  Peek(a, &v, 1);
  return v;
}
uint16_t StrictMachine::Peek16(uint32_t a) const {
  uint16_t v;
  Peek(a, &v, 2);
  return v;
}
uint32_t StrictMachine::Peek32(uint32_t a) const {
  uint32_t v;
  Peek(a, &v, 4);
  return v;
}
uint64_t StrictMachine::Peek64(uint32_t a) const {
  uint64_t v;
  Peek(a, &v, 8);
  return v;
}
Guid StrictMachine::PeekGuid(uint32_t a) const {
  uint8_t b[16];
  Peek(a, b, 16);
  Guid g{};
  // Undoes PokeGuid by splitting the 16 bytes into fields of 4, 2, 2 and 8 bytes.
  std::memcpy(&g.data1, b, 4);
  std::memcpy(&g.data2, b + 4, 2);
  std::memcpy(&g.data3, b + 6, 2);
  std::memcpy(g.data4, b + 8, 8);
  return g;
}

}  // namespace pei::testing
