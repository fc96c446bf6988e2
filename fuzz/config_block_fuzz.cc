// Config-block lookup and bounded field access over arbitrary bytes: the input is a
// config-block table (memory beyond it reads all ones), its last 16 bytes name the
// block sought. The lookup must read nothing beyond the table's total length (its
// header aside), return only a block whose 28-byte header lies inside the table, and
// field writes through the block view must stay inside the block and the table.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/buffer_machine.h"
#include "module/platform/pei_access.h"
#include "module/policy/config_block.h"

using fuzzing::BufferMachine;

namespace {

uint8_t ByteAt(const uint8_t* data, size_t size, size_t i) { return i < size ? data[i] : 0xFF; }

// Checks every recorded access against [base, base + limit).
void CheckInside(const BufferMachine& m, uint32_t base, uint64_t limit, bool writes_allowed) {
  for (const BufferMachine::Access& a : m.accesses()) {
    if (a.write && !writes_allowed) std::abort();
    if (a.address < base || uint64_t{a.address} + a.size > uint64_t{base} + limit) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  BufferMachine m(data, size);
  const uint32_t table = BufferMachine::kBufferBase;
  m.on_call = [](BufferMachine& f, pei::PhysAddr fn, const uint32_t* args,
                 uint32_t count) -> uint64_t {
    if (fn == BufferMachine::Service(pei::PeiServiceSlot::kLocatePpi) && count == 5) {
      f.WriteOut32(args[4], BufferMachine::kBufferBase);
      return pei::StatusWord(pei::EFI_SUCCESS);
    }
    std::abort();
  };

  pei::Guid wanted{};
  if (size >= 16) {
    const uint8_t* g = data + size - 16;
    std::memcpy(&wanted.data1, g, 4);
    std::memcpy(&wanted.data2, g + 4, 2);
    std::memcpy(&wanted.data3, g + 6, 2);
    std::memcpy(wanted.data4, g + 8, 8);
  }
  const uint32_t length = ByteAt(data, size, 2) | ByteAt(data, size, 3) << 8;
  const uint64_t read_limit =
      length > pei::kConfigBlockTableHeaderSize ? length : pei::kConfigBlockTableHeaderSize;

  pei::PhysAddr found(0xDEADBEEF);
  const pei::EfiStatus status = pei::FindConfigBlock(m, pei::PhysAddr(table), wanted, &found);
  CheckInside(m, table, read_limit, false);
  if (status == pei::EFI_SUCCESS) {
    const uint32_t start = found.value - table;
    if (start < pei::kConfigBlockTableHeaderSize || start + pei::kConfigBlockHeaderSize > length)
      std::abort();
  } else if (status != pei::EFI_NOT_FOUND || found.value != 0xDEADBEEF) {
    std::abort();
  }
  m.ClearAccesses();

  pei::ConfigBlock block;
  if (pei::LocateConfigBlock(m, pei::kSiliconPolicyGuid, wanted, &block) != pei::EFI_SUCCESS)
    return 0;
  if (block.base != found) std::abort();
  const uint32_t start = block.base.value - table;
  if (uint64_t{start} + block.size > length) std::abort();
  m.ClearAccesses();

  // Field accesses driven by the input's first bytes: offset, kind, value.
  for (size_t i = 0; i + 3 < size && i < 64; i += 4) {
    const uint32_t offset = data[i] | (data[i + 1] & 0x0F) << 8;
    const uint32_t value = data[i + 3] * 0x01010101u;
    switch (data[i + 2] & 7) {
      case 0:
        block.Write8(m, offset, static_cast<uint8_t>(value));
        break;
      case 1:
        block.Write16(m, offset, static_cast<uint16_t>(value));
        break;
      case 2:
        block.Write32(m, offset, value);
        break;
      case 3:
        block.SetBits(m, offset, data[i + 3] & 31, data[i + 2] >> 3, value);
        break;
      case 4:
        block.SetBits8(m, offset, data[i + 3] & 7, data[i + 2] >> 5, value);
        break;
      case 5:
        block.SetBits16(m, offset, data[i + 3] & 15, data[i + 2] >> 4, value);
        break;
      case 6:
        (void)block.Read32(m, offset);
        break;
      default:
        (void)block.Read16(m, offset);
        break;
    }
  }
  CheckInside(m, block.base.value, block.size, true);
  return 0;
}
