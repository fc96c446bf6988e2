// Hex numbers in the platform's error messages.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace sim {

// "0x" and upper-case hex digits.
inline std::string HexText(uint64_t v) { return fmt::format("0x{:X}", v); }

}  // namespace sim
