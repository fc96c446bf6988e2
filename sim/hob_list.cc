/*
 * Lays out a HOB list in emulated memory, extends it and reads it back. Presets are checked and
 * counted as they are added; Build then copies them behind the PHIT HOB and sets the base, limit
 * and end that the other calls work from, so a preset added after Build does not reach memory.
 * Create puts a new header over the old end-of-list HOB and writes the end again further on. Walk
 * takes only the bounds from the object and rereads each header from memory.
 */
#include "sim/hob_list.h"

#include <algorithm>

#include "sim/event_log.h"
#include "sim/format.h"
#include "sim/platform_error.h"

namespace sim {
namespace {

constexpr uint16_t kHobTypeHandoff = 0x0001;
constexpr uint32_t kPhitLength = 56;
constexpr uint32_t kPhitEndOfHobListOffset = 0x30;
constexpr uint32_t kLargestLength = 0xFFF8;  // the largest 8-byte multiple of 16 bits

// Stores the low n bytes of value, least significant first; v must already reach at + n. A value
// of 56 with n = 2 becomes 38 00.
void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

pei::Guid GuidAt(const std::vector<uint8_t>& b) {
  pei::Guid g{};
  // The top byte is widened before its shift because b[3] << 24 would be done in int, where 0x80
  // and above reach the sign bit.
  g.data1 = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  g.data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (unsigned i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

}  // namespace

void HobList::AddGuidHob(const pei::Guid& name, const std::vector<uint8_t>& data) {
  if (data.size() > 0xFFFF - pei::kGuidHobHeaderSize) {
    throw PlatformError("GUID HOB " + GuidText(name) + ": " + std::to_string(data.size()) +
                        " data bytes do not fit the 16-bit HOB length");
  }
  std::vector<uint8_t> body(16 + data.size());
  for (unsigned i = 0; i < 16; ++i) body[i] = name.Byte(i);
  std::copy(data.begin(), data.end(), body.begin() + 16);
  // Runs before the push, so a HOB that does not fit throws and leaves presets_ as it was.
  Reserve(static_cast<uint32_t>(8 + body.size()));
  presets_.push_back({pei::kHobTypeGuidExtension, std::move(body)});
}

void HobList::AddHob(uint16_t type, const std::vector<uint8_t>& body) {
  if (body.size() > 0xFFFF - 8) {
    throw PlatformError("HOB of type " + HexText(type) + ": " + std::to_string(body.size()) +
                        " bytes do not fit the 16-bit HOB length");
  }
  if (type == pei::kHobTypeEndOfList || type == kHobTypeHandoff) {
    throw PlatformError("HOB of type " + HexText(type) + ": the platform lays out that one itself");
  }
  Reserve(static_cast<uint32_t>(8 + body.size()));
  presets_.push_back({type, body});
}

void HobList::Reserve(uint32_t length) {
  const uint64_t room = kHobSize - kPhitLength - 8;  // less the PHIT and the end of the list
  // preset_bytes_ stays at or below room, so this subtraction cannot wrap; adding length first and
  // comparing would need its own overflow check.
  if (length > room - preset_bytes_) throw PlatformError("HOB list region full");
  preset_bytes_ += length;
}

// The end-of-list HOB at end_, and its address in the PHIT HOB (the low word: the
// high one was written 0 at boot).
void HobList::WriteEnd() {
  // Type 0xFFFF, length 8, both little-endian. Callers set end_ first, since it is both the place
  // written and the value stored in the PHIT.
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  memory_.Poke(end_, end, 8);
  memory_.PokeWord(base_ + kPhitEndOfHobListOffset, end_);
}

void HobList::Build(const PeiMemory& pei, uint32_t boot_mode) {
  base_ = pei.hob_list();
  limit_ = base_ + kHobSize;
  std::vector<uint8_t> phit(kPhitLength, 0);
  PutLe(phit, 0, kHobTypeHandoff, 2);
  PutLe(phit, 2, kPhitLength, 2);
  PutLe(phit, 8, 9, 4);  // EFI_HOB_HANDOFF_TABLE_VERSION
  PutLe(phit, 12, boot_mode, 4);
  PutLe(phit, 16, pei.top(), 8);   // EfiMemoryTop
  PutLe(phit, 24, pei.base, 8);    // EfiMemoryBottom
  PutLe(phit, 32, pei.top(), 8);   // EfiFreeMemoryTop
  PutLe(phit, 40, pei.pool(), 8);  // EfiFreeMemoryBottom
  // The end-of-list field is still zero here; WriteEnd fills it in once the presets have fixed
  // end_.
  memory_.Poke(base_, phit.data(), kPhitLength);
  uint32_t at = base_ + kPhitLength;
  for (const Preset& h : presets_) {
    const uint32_t length = 8 + static_cast<uint32_t>(h.body.size());
    // Summed in 64 bits so an address near 4 GiB cannot wrap; the extra 8 keeps room for the
    // end-of-list HOB.
    if (uint64_t{at} + length + 8 > limit_) throw PlatformError("HOB list region full");
    std::vector<uint8_t> hob(length, 0);
    PutLe(hob, 0, h.type, 2);
    PutLe(hob, 2, length, 2);
    std::copy(h.body.begin(), h.body.end(), hob.begin() + 8);
    memory_.Poke(at, hob.data(), length);
    at += length;
  }
  end_ = at;
  WriteEnd();
}

HobList::Created HobList::Create(uint32_t type, uint32_t length) {
  // A length below the header or one that rounds past the 16-bit field cannot be
  // described.
  const uint64_t rounded = (uint64_t{length} + 7) & ~uint64_t{7};
  // The 64-bit rounding turns 9 into 16 and 0xFFFFFFFF into 0x100000000, which is refused; in 32
  // bits the latter would wrap to 0 and pass the upper bound.
  if (length < pei::kHobMinimumLength || rounded > kLargestLength) {
    return {pei::EFI_INVALID_PARAMETER, 0};
  }
  // Nothing has been written yet, so either failure leaves the list and end_ unchanged.
  if (uint64_t{end_} + rounded + 8 > limit_) return {pei::EFI_OUT_OF_RESOURCES, 0};
  const uint32_t hob = end_;
  const uint8_t header[8] = {static_cast<uint8_t>(type),
                             static_cast<uint8_t>(type >> 8),
                             static_cast<uint8_t>(rounded),
                             static_cast<uint8_t>(rounded >> 8),
                             0,
                             0,
                             0,
                             0};
  memory_.Poke(hob, header, 8);
  end_ = hob + static_cast<uint32_t>(rounded);
  WriteEnd();
  return {pei::EFI_SUCCESS, hob};
}

std::vector<HobView> HobList::Walk() const {
  std::vector<HobView> out;
  if (base_ == 0) return out;
  uint32_t at = base_;
  // Leaves at least 8 bytes before the limit, enough to read a header.
  while (at <= limit_ - 8) {
    HobView h;
    h.address = at;
    const uint32_t w = memory_.PeekWord(at);
    h.type = static_cast<uint16_t>(w);
    h.length = static_cast<uint16_t>(w >> 16);
    const uint32_t length = h.length;
    // A GUID HOB shorter than 24 bytes is read with the plain 8-byte header and gets no guid,
    // which keeps length - header from wrapping.
    const uint32_t header = h.type == pei::kHobTypeGuidExtension && length >= 24 ? 24 : 8;
    const bool whole = length >= 8 && length <= limit_ - at;
    if (whole) {
      if (header == 24) h.guid = GuidAt(memory_.PeekVector(at + 8, 16));
      h.data = memory_.PeekVector(at + header, length - header);
    }
    // A HOB with an impossible length is still reported, with empty data, so the caller sees where
    // the walk stopped. h is moved from here, hence the type is read from out.back().
    out.push_back(std::move(h));
    if (out.back().type == pei::kHobTypeEndOfList || !whole) break;
    at += length;
  }
  return out;
}

}  // namespace sim
