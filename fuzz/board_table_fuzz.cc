// The board-table reader on arbitrary bytes: `ApplyBoardGpioTable` programs a table
// whose entries (pad ids of any chip, group and pad number, any configuration) come
// from the input, on a simulated PCH of either series, with an entry count that may
// run past the table and an unlock HOB that may be shorter than the series needs.
// It must end, touch only the GPIO communities' registers, and record exactly the
// entries that set a pad mode.
//
// Input: byte 0 selects the series (bits 0-1) and a pre-existing unlock HOB of
// (bits 2-7) entries when bit 2 is set; bytes 1-2 are the entry count (bounded by the
// entries given plus four); the rest is the table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "module/board/board_actions.h"
#include "module/hw/gpio.h"
#include "sim/gpio_community.h"
#include "sim/platform.h"

namespace {

constexpr uint32_t kTable = 0x60000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return 0;
  const sim::PchKind kinds[] = {sim::PchKind::kSeriesA, sim::PchKind::kSeriesB, sim::PchKind::kNone,
                                sim::PchKind::kSeriesB};
  const sim::PchKind kind = kinds[data[0] & 3];
  const std::vector<uint8_t> table(data + 3, data + size);
  const uint32_t given = static_cast<uint32_t>(table.size() / 12);
  uint32_t count = static_cast<uint32_t>(data[1] | data[2] << 8);
  if (count > given + 4) count = given + 4;

  sim::Platform p;
  p.SetPch(kind);
  sim::InstallGpio(p, kind);
  if (!table.empty()) p.PlaceBytes(kTable, table);
  if (data[0] & 4)
    p.AddGuidHob(pei::kPadUnlockHobGuid, std::vector<uint8_t>(8u * (data[0] >> 3), 0));
  p.Boot();
  pei::ApplyBoardGpioTable(p.machine(), pei::PhysAddr(kTable), static_cast<uint16_t>(count));

  // The entries as the module saw them, the count's overrun included.
  const std::vector<uint8_t> seen = p.Peek(kTable, 12 * count);
  uint32_t with_mode = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if ((seen[12 * i + 4] & pei::kPadModeField) != 0) ++with_mode;
  }
  size_t mode_hobs = 0;
  for (const sim::HobView& h : p.Hobs()) {
    if (!h.guid || !(*h.guid == pei::kPadModeHobGuid)) continue;
    ++mode_hobs;
    if (h.data.size() != 8u * with_mode) __builtin_trap();
  }
  if (mode_hobs != 1) __builtin_trap();  // at most 4100 entries always fit one HOB
  // Nothing outside the communities and the table was written.
  for (const sim::LogEntry& e : p.log().entries()) {
    if (std::string(e.type) == "unmapped_write") __builtin_trap();
  }
  return 0;
}
