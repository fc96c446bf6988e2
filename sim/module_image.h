// The module image: the addresses the platform gives the module's constants, tables
// and functions (Machine::ImageData / ImageTable / ImageFunction).
//
// Constants are laid out from kImageDataBase, 16-byte aligned, in the order first asked
// for; their bytes go into the memory store, where the module (and the platform) read
// them as read-only memory. The same object always keeps its address, and an object
// inside one already laid out shares its bytes. Functions get kCodeStride-spaced
// addresses from kImageFunctionBase; calling such an address runs the C++ function.
// A full image answers 0 (the machine reports the fault).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/platform/machine.h"
#include "sim/sparse_memory.h"

namespace sim {

inline constexpr uint32_t kCodeStride = 16;

class ModuleImage {
 public:
  explicit ModuleImage(SparseMemory& store) : store_(&store) {}

  // The address of `size` bytes at `host`; 0 for a null object or a full image.
  uint32_t Data(const void* host, uint32_t size);
  // The address through which the platform calls `fn`; 0 for null or a full image.
  uint32_t Function(pei::ModuleFunction fn, const char* name);
  // The address of a table laid out from `words`; 0 for none or a full image.
  uint32_t Table(const pei::ImageWord* words, uint32_t count);

  struct FunctionEntry {
    pei::ModuleFunction fn = nullptr;
    std::string name;
  };
  // The function at an image address, or null.
  const FunctionEntry* FunctionAt(uint32_t address) const;
  // The next free offset of the constants (where a full image failed).
  uint32_t data_end() const { return state_.data_size; }

  // Everything the image holds besides the store's bytes; copied for snapshots.
  struct State {
    struct Object {
      const uint8_t* host = nullptr;
      uint32_t size = 0;
      uint32_t address = 0;
    };
    struct ExactHash {
      size_t operator()(const std::pair<const uint8_t*, uint32_t>& k) const {
        return std::hash<const void*>()(k.first) ^ (size_t{k.second} << 1);
      }
    };
    std::map<const uint8_t*, Object> objects;  // by host start
    // Every (object, size) asked for keeps the address it got first.
    std::unordered_map<std::pair<const uint8_t*, uint32_t>, uint32_t, ExactHash> exact;
    std::unordered_map<uintptr_t, uint32_t> functions;
    std::vector<FunctionEntry> function_list;
    std::unordered_map<const pei::ImageWord*, uint32_t> tables;
    uint32_t data_size = 0;
  };
  const State& state() const { return state_; }
  void set_state(const State& s) { state_ = s; }

 private:
  uint32_t Append(const uint8_t* bytes, uint32_t n);

  SparseMemory* store_;
  State state_;
};

}  // namespace sim
