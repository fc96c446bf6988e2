/*
 * Scripts PEI service and PPI member calls as queued expectations whose callbacks write the
 * answers into fake RAM when the module makes the call. The PCD and variable helpers queue a
 * LocatePpi through Locate and then the member call, so one helper stands for two calls in a fixed
 * order. The cursors for the HOB list and the pool move while the script is being queued, not when
 * the calls run, so each helper knows its addresses in advance. AddGuidHob writes its HOB at once,
 * whereas CreateHob writes only when its call arrives.
 */
#include "testing/pei_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace pei::testing {
namespace {

std::string GuidBytes(const Guid& g) {
  std::string s;
  for (unsigned i = 0; i < 16; ++i) s += std::to_string(g.Byte(i)) + " ";
  return s;
}

void ExpectGuidAt(StrictMachine& m, uint32_t address, const Guid& expected, const char* what) {
  const Guid actual = m.PeekGuid(address);
  EXPECT_TRUE(actual == expected) << what << ": GUID " << GuidBytes(actual) << "instead of "
                                  << GuidBytes(expected);
}

}  // namespace

PeiScript::PeiScript(StrictMachine& m) : m_(m) {
  m_.AddRam(kPpiRam, 0x1000);
  m_.AddRam(kHobRam, kHobRamSize);
  m_.AddRam(kPoolRam, kPoolRamSize);
  // Each table entry is a 4-byte pointer to its own fake function: entry 3 at kPcdPpi + 12 holds
  // 0xFEE00030. The address called therefore tells which member the module used.
  for (uint32_t slot = 0; slot < 32; ++slot) {
    m_.Poke32(kPcdPpi + 4 * slot, kPcdFunctions + 0x10 * slot);
    m_.Poke32(kPcdExPpi + 4 * slot, kPcdExFunctions + 0x10 * slot);
  }
  m_.Poke32(kVariablePpi, kVariableFunction);
  // The list starts out empty but terminated, so it can be walked even if no HOB is ever added.
  m_.Poke16(hob_end_ + kHobTypeOffset, kHobTypeEndOfList);
  m_.Poke16(hob_end_ + kHobLengthOffset, 8);
}

void PeiScript::Locate(const Guid& guid, uint32_t interface, EfiStatus status) {
  // The expected list omits the leading PEI services pointer, but the callback's vector includes
  // it, so the GUID pointer is a[1] and the output pointer a[4]. The GUID arrives by address,
  // hence kAnyArg here and a comparison of the bytes in the callback.
  m_.ExpectService(PeiServiceSlot::kLocatePpi, {kAnyArg, 0u, 0u, kAnyArg}, status,
                   [guid, interface, status](StrictMachine& fake, const std::vector<uint32_t>& a) {
                     ExpectGuidAt(fake, a[1], guid, "LocatePpi");
                     // On failure the caller's output stays untouched.
                     if (status == EFI_SUCCESS) fake.Poke32(a[4], interface);
                   });
}

void PeiScript::PcdGet(PcdSlot slot, uint32_t token, uint64_t value) {
  Locate(kPcdPpiGuid, kPcdPpi);
  m_.ExpectCall(PhysAddr(kPcdFunctions + 0x10 * static_cast<uint32_t>(slot)), {token}, value);
}

void PeiScript::PcdSet(PcdSlot slot, uint32_t token, uint64_t value) {
  Locate(kPcdPpiGuid, kPcdPpi);
  std::vector<Arg> args = {token, static_cast<uint32_t>(value)};
  // A 64-bit value takes two 32-bit argument words, low word first: 0x1122334455667788 is expected
  // as 0x55667788, then 0x11223344.
  if (slot == PcdSlot::kSet64) args.push_back(static_cast<uint32_t>(value >> 32));
  m_.ExpectCall(PhysAddr(kPcdFunctions + 0x10 * static_cast<uint32_t>(slot)), args, EFI_SUCCESS);
}

void PeiScript::PcdExGet8(const Guid& space, uint32_t token, uint8_t value) {
  Locate(kEfiPeiPcdPpiGuid, kPcdExPpi);
  m_.ExpectCall(PhysAddr(kPcdExFunctions + 0x10 * static_cast<uint32_t>(PcdExSlot::kGet8)),
                {kAnyArg, token}, value,
                [space](StrictMachine& fake, const std::vector<uint32_t>& a) {
                  ExpectGuidAt(fake, a[0], space, "PcdEx Get8 token space");
                });
}

void PeiScript::PcdExSet8(const Guid& space, uint32_t token, uint8_t value) {
  Locate(kEfiPeiPcdPpiGuid, kPcdExPpi);
  m_.ExpectCall(PhysAddr(kPcdExFunctions + 0x10 * static_cast<uint32_t>(PcdExSlot::kSet8)),
                {kAnyArg, token, uint32_t{value}}, EFI_SUCCESS,
                [space](StrictMachine& fake, const std::vector<uint32_t>& a) {
                  ExpectGuidAt(fake, a[0], space, "PcdEx Set8 token space");
                });
}

uint32_t PeiScript::AddGuidHob(const Guid& name, const std::vector<uint8_t>& data) {
  // The length is exact (not rounded to 8), so a HOB can be as short as a test needs.
  const uint32_t hob = hob_end_;
  const uint32_t length = kGuidHobHeaderSize + static_cast<uint32_t>(data.size());
  m_.Poke16(hob + kHobTypeOffset, kHobTypeGuidExtension);
  m_.Poke16(hob + kHobLengthOffset, static_cast<uint16_t>(length));
  m_.PokeGuid(hob + kHobNameOffset, name);
  if (!data.empty()) {
    m_.Poke(hob + kGuidHobHeaderSize, data.data(), static_cast<uint32_t>(data.size()));
  }
  // The new HOB has overwritten the old terminator, so a new one goes exactly where its length
  // leads a walker.
  hob_end_ = hob + length;
  m_.Poke16(hob_end_ + kHobTypeOffset, kHobTypeEndOfList);
  m_.Poke16(hob_end_ + kHobLengthOffset, 8);
  return hob;
}

void PeiScript::GetHobList() {
  m_.ExpectService(
      PeiServiceSlot::kGetHobList, {kAnyArg}, EFI_SUCCESS,
      [](StrictMachine& fake, const std::vector<uint32_t>& a) { fake.Poke32(a[1], kHobRam); });
}

void PeiScript::CreateHob(uint16_t type, uint16_t length, bool succeed) {
  if (!succeed) {
    m_.ExpectService(PeiServiceSlot::kCreateHob, {uint32_t{type}, uint32_t{length}, kAnyArg},
                     EFI_OUT_OF_RESOURCES);
    // The cursor has not moved, so the next HOB takes the place this one would have had.
    return;
  }
  const uint32_t hob = hob_end_;
  hob_end_ += (length + 7u) & ~7u;
  m_.ExpectService(
      PeiServiceSlot::kCreateHob, {uint32_t{type}, uint32_t{length}, kAnyArg}, EFI_SUCCESS,
      [hob, type, length, end = hob_end_](StrictMachine& fake, const std::vector<uint32_t>& a) {
        fake.Poke16(hob + kHobTypeOffset, type);
        fake.Poke16(hob + kHobLengthOffset, length);
        fake.Poke16(end + kHobTypeOffset, kHobTypeEndOfList);
        fake.Poke16(end + kHobLengthOffset, 8);
        fake.Poke32(a[3], hob);
      });
}

uint32_t PeiScript::AllocatePool(uint32_t size, bool succeed) {
  if (!succeed) {
    m_.ExpectService(PeiServiceSlot::kAllocatePool, {size, kAnyArg}, EFI_OUT_OF_RESOURCES);
    return 0;
  }
  const uint32_t pool = pool_top_;
  // Addresses stay 8-byte aligned: a request for 13 bytes moves the next one on by 16.
  pool_top_ += (size + 7u) & ~7u;
  m_.ExpectService(PeiServiceSlot::kAllocatePool, {size, kAnyArg}, EFI_SUCCESS,
                   [pool, size](StrictMachine& fake, const std::vector<uint32_t>& a) {
                     // Fresh pool is not zeroed.
                     std::vector<uint8_t> junk(size, 0xAF);
                     fake.Poke(pool, junk.data(), size);
                     fake.Poke32(a[2], pool);
                   });
  return pool;
}

void PeiScript::GetVariable(const char16_t* name, EfiStatus status,
                            const std::vector<uint8_t>& data) {
  Locate(kReadOnlyVariable2PpiGuid, kVariablePpi);
  // The callback runs after this function has returned, so it keeps its own copy of the name.
  std::u16string expected(name);
  // A PPI member gets the PPI itself as first argument instead of the services pointer. The
  // attributes pointer must be null.
  m_.ExpectCall(PhysAddr(kVariableFunction), {kVariablePpi, kAnyArg, kAnyArg, 0u, kAnyArg, kAnyArg},
                status, [expected, data](StrictMachine& fake, const std::vector<uint32_t>& a) {
                  std::u16string actual;
                  // The limit of 64 characters ends the loop on a name without a terminator.
                  for (uint32_t p = a[1]; actual.size() < 64; p += 2) {
                    const char16_t c = fake.Peek16(p);
                    if (c == 0) break;
                    actual += c;
                  }
                  EXPECT_TRUE(actual == expected) << "GetVariable of another variable";
                  const uint32_t size = fake.Peek32(a[4]);
                  // With an 8-byte buffer and 12 bytes of data, 8 bytes are copied. The copy
                  // happens whatever status is answered.
                  const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(data.size()));
                  if (n != 0) fake.Poke(a[5], data.data(), n);
                });
}

}  // namespace pei::testing
