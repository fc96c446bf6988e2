/*
 * Turns the pad states held by a platform's GPIO model into two outputs: a JSON object through
 * JsonWriter and text lines for the summary. Both walk the series table group by group and pad by
 * pad, compare each state with GpioResetPad, and pass what differs through DecodePad, so the two
 * show the same decoded values. They differ in how they treat the lock flags and in what they do
 * without a model: the JSON gets a null, the text stays as it was.
 */
#include "sim/report_gpio.h"

#include <iterator>

#include "sim/format.h"
#include "sim/platform.h"

namespace sim {

namespace {

// Pad ids: pad number in bits 0-8, group index in bits 16-20, chip nibble in 24-27.
uint32_t PadIdOf(const GpioSeries& t, uint32_t g, uint32_t pad) {
  // The parts are joined without masks, so a pad number of 0x200 or more or a group above 31 would
  // spill out of its field. Chip 9, group 3, pad 2 give 0x09030002.
  return uint32_t{t.chip} << 24 | g << 16 | pad;
}

}  // namespace

DecodedPad DecodePad(const GpioPadState& s) {
  // Bits 8 and 9 each switch a direction off: 0 leaves both, bit 8 alone leaves input, bit 9 alone
  // leaves output, and both set, as in 0x300, give none.
  static const char* const kDirection[] = {"in-out", "input", "output", "none"};
  static const char* const kRoutes[] = {"nmi", "smi", "sci", "apic"};  // bits 17-20
  const uint32_t d0 = s.config[0];
  const uint32_t d1 = s.config[1];
  DecodedPad p;
  p.mode = (d0 >> 10) & 7;
  p.direction = kDirection[(d0 >> 8) & 3];
  p.output = d0 & 1;
  p.inverted = ((d0 >> 23) & 1) != 0;
  p.reset = (d0 >> 30) & 3;
  p.trigger = (d0 >> 25) & 3;
  p.rx_raw_override = ((d0 >> 28) & 1) != 0;
  p.termination = (d1 >> 10) & 0xF;
  for (uint32_t r = 0; r < 4; ++r) {
    if (d0 & (1u << (17 + r))) p.routes[p.route_count++] = kRoutes[r];
  }
  return p;
}

void WritePad(JsonWriter& w, uint32_t pad, uint32_t group, uint32_t number, const GpioPadState& s) {
  const DecodedPad d = DecodePad(s);
  w.BeginObject();
  w.Key("pad").Hex(pad);
  w.Key("group").Uint(group);
  w.Key("number").Uint(number);
  w.Key("mode").Uint(d.mode);
  w.Key("direction").String(d.direction);
  w.Key("output").Uint(d.output);
  w.Key("inverted").Bool(d.inverted);
  w.Key("reset").Uint(d.reset);
  w.Key("trigger").Uint(d.trigger);
  w.Key("rx_raw_override").Bool(d.rx_raw_override);
  w.Key("termination").Uint(d.termination);
  w.Key("routes").BeginArray();
  for (uint32_t r = 0; r < d.route_count; ++r) w.String(d.routes[r]);
  w.EndArray();
  if (s.ownership == 0) {
    w.Key("ownership").String("host");
  } else {
    w.Key("ownership").String(fmt::format("agent {}", s.ownership));
  }
  w.Key("host_sw_own").String(s.host_sw_own ? "gpio-driver" : "acpi");
  w.Key("config_lock").Bool(s.config_lock);
  w.Key("tx_lock").Bool(s.tx_lock);
  w.Key("config").BeginArray();
  for (uint32_t v : s.config) w.Hex(v);
  w.EndArray();
  w.EndObject();
}

void WriteGpioSection(JsonWriter& w, const Platform& platform) {
  const GpioModel* model = FindGpio(platform);
  if (model == nullptr) {
    w.Null();
    return;
  }
  const GpioSeries& t = model->table();
  const GpioPadState reset = GpioResetPad();
  w.BeginObject();
  w.Key("series").String(t.name);
  w.Key("pads").BeginArray();
  for (uint32_t g = 0; g < t.count; ++g) {
    for (uint32_t n = 0; n < t.rows[g].pad_count; ++n) {
      const GpioPadState s = model->Pad(g, n);
      // The state is compared with its lock flags as they are, unlike in AppendGpioSummary.
      if (s == reset) continue;
      WritePad(w, PadIdOf(t, g, n), g, n, s);
    }
  }
  w.EndArray();
  w.EndObject();
}

void AppendGpioSummary(const Platform& platform, std::string& out) {
  const GpioModel* model = FindGpio(platform);
  if (model == nullptr) return;
  const GpioSeries& t = model->table();
  const GpioPadState reset = GpioResetPad();
  uint32_t locked = 0;
  uint32_t total = 0;
  std::string lines;
  // The pad lines are gathered apart because the totals, printed first, are known only after the
  // loop.
  auto line = std::back_inserter(lines);
  for (uint32_t g = 0; g < t.count; ++g) {
    for (uint32_t n = 0; n < t.rows[g].pad_count; ++n) {
      const GpioPadState s = model->Pad(g, n);
      ++total;
      if (s.config_lock && s.tx_lock) ++locked;
      // The locks are cleared in a copy so that a pad changed by its locks alone counts in the
      // totals but gets no line; s keeps them for the text.
      GpioPadState unlocked = s;
      unlocked.config_lock = unlocked.tx_lock = false;
      if (unlocked == reset) continue;
      const DecodedPad d = DecodePad(s);
      fmt::format_to(line, "  {}  mode {}, {}, output {}, reset {}, {}", AsHex{PadIdOf(t, g, n)},
                     d.mode, d.direction, d.output, d.reset,
                     s.host_sw_own ? "gpio-driver" : "acpi");
      for (uint32_t r = 0; r < d.route_count; ++r) fmt::format_to(line, ", {}", d.routes[r]);
      lines += s.config_lock ? ", locked" : ", unlocked";
      lines += s.tx_lock ? "" : " (tx unlocked)";
      fmt::format_to(line, "  [{} {}]\n", AsHex{s.config[0]}, AsHex{s.config[1]});
    }
  }
  fmt::format_to(std::back_inserter(out), "gpio: {} of {} pads fully locked; pads changed:\n",
                 locked, total);
  out += lines.empty() ? "  (none)\n" : lines;
}

}  // namespace sim
