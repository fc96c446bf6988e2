// Code the build refuses, one case per test (PEISIM_REFUSED_<case> defined), and the
// same calls written as they are accepted (nothing defined), which must build.
#include "module/platform/machine.h"

namespace {

// Gives Caller a status to drop or to mark as ignored; which status it is plays no part.
pei::EfiStatus Fails() { return pei::EFI_DEVICE_ERROR; }

// Every operation of the machine but the two named below.
class PartialMachine : public pei::Machine {
 protected:
  uint64_t DoMemRead(pei::PhysAddr, pei::Width) override { return 0; }
  void DoMemWrite(pei::PhysAddr, pei::Width, uint64_t) override {}
  uint32_t DoIoRead(pei::IoPort, pei::Width) override { return 0; }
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
  pei::PhysAddr DoIdtBase() override { return pei::kNullAddr; }
  uint64_t DoCall(pei::PhysAddr, const uint32_t*, uint32_t) override { return 0; }
  pei::PhysAddr DoPushStack(uint32_t) override { return pei::kNullAddr; }
  void DoPopStack(pei::PhysAddr) override {}
  pei::PhysAddr DoImageData(const void*, uint32_t) override { return pei::kNullAddr; }
  pei::PhysAddr DoImageFunction(pei::ModuleFunction, const char*) override {
    return pei::kNullAddr;
  }
#ifndef PEISIM_REFUSED_MACHINE_WITHOUT_IMAGE_TABLE
  // Without this override the class stays abstract, and the refusal comes where Run defines its
  // object, not here.
  pei::PhysAddr DoImageTable(const pei::ImageWord*, uint32_t) override { return pei::kNullAddr; }
#endif
#ifndef PEISIM_REFUSED_MACHINE_WITHOUT_MTRR_RECORD
  // The same check for the MTRR record; each macro takes out one override and leaves the other in
  // place.
  void DoRecordMtrrSettings(const void*, uint32_t) override {}
#endif
};

}  // namespace

uint64_t Caller(pei::Machine& m, uint64_t wide, uint16_t narrow, int number) {
  const pei::PhysAddr fn(0x1000);
#if defined(PEISIM_REFUSED_DROPPED_STATUS)
  // Chosen apart from the argument cases below: with only this case defined, the accepted CallWith
  // is still compiled, so the dropped status is all there is to refuse.
  Fails();
#else
  pei::IgnoreStatus(Fails());
#endif
#if defined(PEISIM_REFUSED_WIDE_ARGUMENT)
  // DoCall receives its arguments as 32-bit words, so a 64-bit value does not fit in one and has
  // to be marked with Word64.
  return m.CallWith(fn, wide);
#elif defined(PEISIM_REFUSED_NARROW_ARGUMENT)
  return m.CallWith(fn, narrow);
#elif defined(PEISIM_REFUSED_SIGNED_ARGUMENT)
  return m.CallWith(fn, number);
#elif defined(PEISIM_REFUSED_STATUS_ARGUMENT)
  return m.CallWith(fn, pei::EFI_SUCCESS);
#else
  // Each argument in its accepted form. Braces are enough for the uint16_t, which always fits in
  // 32 bits, but would reject the int as narrowing, hence the cast; the address passes as it is.
  return m.CallWith(fn, pei::Word64(wide), uint32_t{narrow}, static_cast<uint32_t>(number), fn);
#endif
}

uint64_t Run() {
  PartialMachine m;
  return Caller(m, 0, 0, 0);
}
