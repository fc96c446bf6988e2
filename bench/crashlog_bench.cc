// Crash-log hardware access on the simulated platform.
//
// BM_CapabilityWalkLongestChain: FindCrashLogCapability over the longest dword-aligned
// chain 0:10.0's configuration space holds (0x100 to 0xFF0, no crash-log DVSEC), the
// walk's worst case before it gives up.
// BM_MailboxDiscovery: one discovery command with the mailbox busy for three polls, so
// each iteration includes three 10 us waits on the PM timer.
#include <benchmark/benchmark.h>

#include "module/crashlog/crash_log.h"
#include "sim/crashlog.h"
#include "sim/platform.h"
#include "sim/scenario.h"

namespace {

void BM_CapabilityWalkLongestChain(benchmark::State& state) {
  const sim::Scenario sc = sim::ParseScenario("crashlog: {}\n", "bench.yaml");
  sim::Platform p;
  sim::InstallCrashLog(sc, p);
  sim::RegisterBank& config = sim::FindCrashLog(p).capability_device->config();
  for (uint32_t offset = 0x100; offset <= 0xFF0; offset += 4) {
    const uint32_t next = offset == 0xFF0 ? 0 : offset + 4;
    config.Poke(offset, pei::Width::k32, next << 20 | 1u << 16 | 0x23);
  }
  p.Boot();
  uint32_t n = 0;
  for (auto _ : state) {
    pei::CrashLogCapability found;
    benchmark::DoNotOptimize(pei::FindCrashLogCapability(p.machine(), &found));
    if (++n % 16 == 0) {
      state.PauseTiming();
      p.log().Clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapabilityWalkLongestChain);

void BM_MailboxDiscovery(benchmark::State& state) {
  sim::Scenario sc;
  sim::Scenario::Mailbox mailbox;
  mailbox.discovery = 0x01000011;
  mailbox.busy_polls = 3;
  sc.mailbox = mailbox;
  sim::Platform p;
  sim::InstallCrashLog(sc, p);
  p.Boot();
  uint32_t n = 0;
  for (auto _ : state) {
    uint64_t value = 0;
    benchmark::DoNotOptimize(pei::ReadMailboxDiscovery(p.machine(), &value));
    if (++n % 256 == 0) {
      state.PauseTiming();
      p.log().Clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailboxDiscovery);

}  // namespace
