// The report's `gpio` section and the summary's GPIO lines: the pads of the PCH's GPIO
// communities whose state differs from reset, decoded field by field (docs/report.md,
// "The gpio section"). Written from the model's pad states when the report is written.
#pragma once

#include <cstdint>
#include <string>

#include "sim/gpio_community.h"
#include "sim/json_writer.h"

namespace sim {

class Platform;

// A pad's configuration as the report shows it.
struct DecodedPad {
  uint32_t mode = 0;           // 0-7
  const char* direction = "";  // "in-out", "input", "output", "none"
  uint32_t output = 0;         // the transmit state
  bool inverted = false;
  uint32_t reset = 0;  // the two pad-reset bits
  uint32_t trigger = 0;
  bool rx_raw_override = false;
  uint32_t termination = 0;    // 0-15
  const char* routes[4] = {};  // "nmi", "smi", "sci", "apic", in that order
  uint32_t route_count = 0;
};
DecodedPad DecodePad(const GpioPadState& state);

// One pad of the section: its id, group and number, then its decoded state.
void WritePad(JsonWriter& w, uint32_t pad, uint32_t group, uint32_t number,
              const GpioPadState& state);
// {"series", "pads": [...]}; null when the platform has no GPIO model.
void WriteGpioSection(JsonWriter& w, const Platform& platform);
// The number of fully locked pads and one line per pad whose configuration or
// ownership differs from reset; nothing without a GPIO model.
void AppendGpioSummary(const Platform& platform, std::string& out);

}  // namespace sim
