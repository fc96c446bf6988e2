// The GPIO library on the simulated PCH: the lock pass over every pad of a series, and
// a board table of one entry per pad of the first groups, each pass through the
// sideband bridge and the community models. The platform boots once, outside the
// measured loop; the figures are passes and pads per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "module/hw/gpio.h"
#include "module/hw/gpio_config.h"
#include "sim/gpio_community.h"
#include "sim/platform.h"

namespace {

constexpr uint32_t kTable = 0x60000000;

sim::PchKind KindOf(const benchmark::State& state) {
  return state.range(0) == 0 ? sim::PchKind::kSeriesA : sim::PchKind::kSeriesB;
}

void BM_LockAllPads(benchmark::State& state) {
  sim::Platform p;
  p.SetPch(KindOf(state));
  sim::InstallGpio(p, KindOf(state));
  p.Boot();
  for (auto _ : state) benchmark::DoNotOptimize(pei::LockAllPads(p.machine()));
  state.counters["passes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LockAllPads)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ProgramPadTable(benchmark::State& state) {
  sim::Platform p;
  p.SetPch(KindOf(state));
  sim::GpioModel& gpio = sim::InstallGpio(p, KindOf(state));
  const sim::GpioSeries& t = gpio.table();
  std::vector<uint8_t> bytes;
  uint32_t entries = 0;
  for (uint32_t g = 0; g < 4; ++g) {
    for (uint32_t n = 0; n < t.rows[g].pad_count; ++n, ++entries) {
      const uint32_t words[3] = {pei::PadId::Make(t.chip, g, n).value, 0x050082E1, 0x00000001};
      for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
      }
    }
  }
  p.PlaceBytes(kTable, bytes);
  p.Boot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pei::ProgramPadTable(p.machine(), static_cast<uint16_t>(entries), pei::PhysAddr(kTable)));
  }
  state.counters["pads_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * entries, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProgramPadTable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
