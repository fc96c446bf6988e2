// Large buffers of fuzz machines that outlive each input: a machine of which one exists
// at a time takes its memory from here, refilled for each new machine, instead of
// allocating it afresh. A fresh megabyte costs a mapping, a page fault per page touched
// and an unmapping per input (the sanitizer's allocator maps large blocks), several
// times the work of most inputs; refilling it costs a few microseconds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzing {

// The buffer of tag `Tag` (any type naming its owner), `size` bytes of `fill`; each call
// refills it, so the previous holder must no longer use it.
template <typename Tag>
std::vector<uint8_t>& RefilledBuffer(size_t size, uint8_t fill) {
  static std::vector<uint8_t> buffer;
  buffer.resize(size);
  std::fill(buffer.begin(), buffer.end(), fill);
  return buffer;
}

}  // namespace fuzzing
