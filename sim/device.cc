#include "sim/device.h"

#include <string>

#include "sim/format.h"

namespace sim {

RegisterBank::RegisterBank(uint32_t size, uint8_t fill) : bytes_(size, fill), masks_(size, 0xFF) {}

void RegisterBank::Define(uint32_t offset, pei::Width width, uint32_t reset, uint32_t write_mask,
                          WriteHook on_write, ReadHook on_read) {
  const uint32_t n = static_cast<uint32_t>(width);
  if (n > 4 || offset >= size() || n > size() - offset) return;  // a model's own mistake
  for (uint32_t i = 0; i < n; ++i) {
    bytes_[offset + i] = static_cast<uint8_t>(reset >> (8 * i));
    masks_[offset + i] = static_cast<uint8_t>(write_mask >> (8 * i));
  }
  registers_[offset] = Register{width, std::move(on_write), std::move(on_read)};
}

uint32_t RegisterBank::Peek(uint32_t offset, pei::Width w) const {
  uint32_t v = 0;
  const uint32_t n = static_cast<uint32_t>(w) > 4 ? 4 : static_cast<uint32_t>(w);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    const uint8_t b = at < bytes_.size() ? bytes_[at] : 0xFF;
    v |= static_cast<uint32_t>(b) << (8 * i);
  }
  return v;
}

void RegisterBank::Poke(uint32_t offset, pei::Width w, uint32_t value) {
  const uint32_t n = static_cast<uint32_t>(w) > 4 ? 4 : static_cast<uint32_t>(w);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at < bytes_.size()) bytes_[at] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void RegisterBank::PokeBytes(uint32_t offset, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at < bytes_.size()) bytes_[at] = bytes[i];
  }
}

uint64_t RegisterBank::Read(uint32_t offset, pei::Width w) {
  const uint32_t n = static_cast<uint32_t>(w);
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    const uint8_t b = at < bytes_.size() ? bytes_[at] : 0xFF;
    v |= static_cast<uint64_t>(b) << (8 * i);
  }
  if (registers_.empty()) return v;
  // Registers that start up to 3 bytes before the access can overlap it.
  auto it = registers_.lower_bound(offset >= 3 ? offset - 3 : 0);
  for (; it != registers_.end() && uint64_t{it->first} < uint64_t{offset} + n; ++it) {
    const uint32_t reg = it->first;
    const uint32_t reg_n = static_cast<uint32_t>(it->second.width);
    if (uint64_t{reg} + reg_n <= offset || !it->second.on_read) continue;
    const uint32_t seen = it->second.on_read(Peek(reg, it->second.width));
    for (uint32_t i = 0; i < reg_n; ++i) {
      const int64_t pos = int64_t{reg} + i - int64_t{offset};
      if (pos < 0 || pos >= n) continue;
      v &= ~(0xFFull << (8 * pos));
      v |= static_cast<uint64_t>((seen >> (8 * i)) & 0xFF) << (8 * pos);
    }
  }
  return v;
}

void RegisterBank::Write(uint32_t offset, pei::Width w, uint64_t value) {
  const uint32_t n = static_cast<uint32_t>(w);
  struct Pending {
    uint32_t offset;
    const Register* reg;
    uint32_t old_value;
  };
  Pending pending[8];
  uint32_t pending_count = 0;
  if (!registers_.empty()) {
    auto it = registers_.lower_bound(offset >= 3 ? offset - 3 : 0);
    for (; it != registers_.end() && uint64_t{it->first} < uint64_t{offset} + n; ++it) {
      const uint32_t reg_n = static_cast<uint32_t>(it->second.width);
      if (uint64_t{it->first} + reg_n <= offset || !it->second.on_write) continue;
      if (pending_count < 8) {
        pending[pending_count++] = {it->first, &it->second, Peek(it->first, it->second.width)};
      }
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    if (at >= bytes_.size()) continue;
    const uint8_t nb = static_cast<uint8_t>(value >> (8 * i));
    bytes_[at] = static_cast<uint8_t>((bytes_[at] & ~masks_[at]) | (nb & masks_[at]));
  }
  for (uint32_t k = 0; k < pending_count; ++k) {
    const Pending& p = pending[k];
    const uint32_t merged = Peek(p.offset, p.reg->width);
    Poke(p.offset, p.reg->width, p.reg->on_write(p.old_value, merged));
  }
}

std::string PciLocation::ToString() const { return PciText(segment, bus, device, function); }

}  // namespace sim
