// Trace output: one post code through the module's emitter on the simulated platform,
// and the channel-window decoder on its own.
//
// BM_PostCodeOnPlatform: ReportPostCode with the trace gate open and TraceHandleHob
// already built, so each iteration is the steady state: port write, gate, HOB lookup,
// one 20-character SyS-T message (31 channel writes) decoded by the window model.
// BM_DecodeMessages: 100 module-style messages of 20 characters fed to a fresh decoder.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "module/trace/post_code.h"
#include "module/trace/trace_emitter.h"
#include "sim/platform.h"
#include "sim/trace_hub.h"

namespace {

void BM_PostCodeOnPlatform(benchmark::State& state) {
  sim::Platform p;
  p.SetMmioWord(0xFE100000, 0);
  p.SetMmioWord(0xFE1000E8, 0x05);
  p.AddDevice(std::make_unique<sim::TraceHubWindow>());
  p.Boot();
  pei::ReportPostCode(p.machine(), 0x9600);  // builds the HOB
  uint32_t n = 0;
  for (auto _ : state) {
    pei::ReportPostCode(p.machine(), 0x967F);
    if (++n % 256 == 0) {
      state.PauseTiming();
      p.log().Clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostCodeOnPlatform);

struct Write {
  uint32_t offset;
  pei::Width width;
  uint32_t value;
};

std::vector<Write> MessageWrites(const std::string& text) {
  const uint32_t ch = (0x48 * 128 + 0x0E) * 64;
  std::vector<Write> w = {{ch + 0x10, pei::Width::k32, 0x01FF0242}};
  for (unsigned i = 0; i < 4; ++i) w.push_back({ch, pei::Width::k32, pei::TraceOriginGuid.Word(i)});
  w.push_back({ch, pei::Width::k16, static_cast<uint32_t>(text.size())});
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t{static_cast<uint8_t>(text[i + k])} << (8 * k);
    w.push_back({ch, pei::Width::k32, v});
  }
  w.push_back({ch + 0x30, pei::Width::k32, 0});
  return w;
}

void BM_DecodeMessages(benchmark::State& state) {
  const std::vector<Write> writes = MessageWrites("POSTCODE=<0000967F>\n");
  for (auto _ : state) {
    sim::TraceDecoder decoder;
    for (int m = 0; m < 100; ++m) {
      for (const Write& w : writes) decoder.Write(w.offset, w.width, w.value, 0);
    }
    benchmark::DoNotOptimize(decoder.messages().data());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeMessages);

}  // namespace
