// The check of a sweep file given to `peisim run --html --sweep` on arbitrary bytes:
// every input is either kept (and then reads back as JSON with the keys the page reads)
// or refused with a SweepFileError naming the file. Any other exception, a crash or a
// hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/report_html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string kept = sim::CheckedSweepFile(text, "fuzz.json");
    const sim::Json again = sim::Json::parse(kept);
    if (!again["runs"].is_array()) __builtin_trap();
  } catch (const sim::SweepFileError& e) {
    if (std::string_view(e.what()).rfind("fuzz.json: ", 0) != 0) __builtin_trap();
  }
  return 0;
}
