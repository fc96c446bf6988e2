/*
 * Hands out 32-bit image addresses for host constants, word tables and functions, and remembers
 * each one in state_ so that a repeated request gets the same answer. Data and Table take space
 * through Append, which copies bytes into the store and advances data_size. Function derives its
 * address from the entry's index in function_list, and FunctionAt reverses that arithmetic. Table
 * resolves its words through Data and Function before it appends itself, so the objects it names
 * come first in the image.
 */
#include "sim/module_image.h"

#include "sim/memory_map.h"

namespace sim {

uint32_t ModuleImage::Append(const uint8_t* bytes, uint32_t n) {
  const uint32_t offset = (state_.data_size + 15) & ~15u;
  // An empty object still takes one byte, so the next append gets a different address.
  const uint32_t stored = n == 0 ? 1 : n;
  // Testing the offset first keeps the subtraction from wrapping below zero.
  if (offset > kImageDataSize || stored > kImageDataSize - offset) {
    state_.data_size = offset;
    return 0;
  }
  if (n != 0) store_->Write(kImageDataBase + offset, bytes, n);
  state_.data_size = offset + stored;
  return kImageDataBase + offset;
}

uint32_t ModuleImage::Data(const void* object, uint32_t size) {
  const auto* host = static_cast<const uint8_t*>(object);
  if (host == nullptr) return 0;
  auto exact = state_.exact.find({host, size});
  if (exact != state_.exact.end()) return exact->second;
  // An object inside one already laid out shares its bytes.
  auto it = state_.objects.upper_bound(host);
  // upper_bound gives the first start above host, so one step back is the nearest start at or
  // below it.
  if (it != state_.objects.begin()) {
    --it;
    const State::Object& o = it->second;
    if (host >= o.host && static_cast<uint64_t>(host - o.host) + size <= o.size) {
      const uint32_t address = o.address + static_cast<uint32_t>(host - o.host);
      state_.exact[{host, size}] = address;
      return address;
    }
  }
  const uint32_t address = Append(host, size);
  if (address == 0) return 0;
  auto& known = state_.objects[host];
  // A larger object at the same start replaces the smaller one for sharing; exact still holds the
  // smaller one's first address.
  if (known.host == nullptr || known.size < size) known = State::Object{host, size, address};
  state_.exact[{host, size}] = address;
  return address;
}

uint32_t ModuleImage::Function(pei::ModuleFunction fn, const char* name) {
  if (fn == nullptr) return 0;
  const auto key = reinterpret_cast<uintptr_t>(fn);
  auto it = state_.functions.find(key);
  if (it != state_.functions.end()) return it->second;
  const auto index = static_cast<uint32_t>(state_.function_list.size());
  if (index >= kImageFunctionSize / kCodeStride) return 0;
  const uint32_t address = kImageFunctionBase + index * kCodeStride;
  state_.function_list.push_back({fn, name != nullptr ? name : ""});
  state_.functions[key] = address;
  return address;
}

uint32_t ModuleImage::Table(const pei::ImageWord* words, uint32_t count) {
  if (words == nullptr || count == 0) return 0;
  auto it = state_.tables.find(words);
  if (it != state_.tables.end()) return it->second;
  std::vector<uint8_t> bytes(4 * static_cast<size_t>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const pei::ImageWord& w = words[i];
    uint32_t v = w.literal;
    if (w.kind == pei::ImageWord::Kind::kData) v = Data(w.object, w.size);
    if (w.kind == pei::ImageWord::Kind::kFunction) v = Function(w.function, w.name);
    // Low byte first: 0xAABBCCDD is stored as DD CC BB AA.
    for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  // The table is an image object of its own, keyed by the word array.
  const uint32_t address = Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (address != 0) state_.tables[words] = address;
  return address;
}

const ModuleImage::FunctionEntry* ModuleImage::FunctionAt(uint32_t address) const {
  // An address below the base wraps to a large offset and fails the range check.
  const uint32_t off = address - kImageFunctionBase;
  if (off >= kImageFunctionSize || off % kCodeStride != 0) return nullptr;
  const uint32_t index = off / kCodeStride;
  return index < state_.function_list.size() ? &state_.function_list[index] : nullptr;
}

}  // namespace sim
