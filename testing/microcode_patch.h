// Microcode patch images for tests (unit, scenario and fuzz seeds): the 48-byte header,
// update data of a recognisable pattern and an optional extended signature table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pei::testing {

struct MicrocodePatchRecipe {
  struct Entry {
    uint32_t signature = 0;
    uint32_t flags = 0;
  };
  uint32_t header_version = 1;
  uint32_t revision = 1;
  uint32_t signature = 0;
  uint32_t loader_revision = 1;
  uint32_t flags = 0;
  uint32_t data_size = 0x100;  // the header field, and the bytes of data laid out
  // The header's total size; by default 48 + data size + the extended table. A larger
  // value pads the image with data bytes up to it.
  std::optional<uint32_t> total_size;
  std::vector<Entry> extended;             // an extended table when not empty
  std::optional<uint32_t> extended_count;  // the table's count; default: its entries
  uint8_t seed = 1;                        // data bytes are seed, seed + 1, ...
};

std::vector<uint8_t> MicrocodePatchBytes(const MicrocodePatchRecipe& recipe);

}  // namespace pei::testing
