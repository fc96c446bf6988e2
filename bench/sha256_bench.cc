// Throughput of the module's SHA-256 against OpenSSL's on 64 KiB messages.
//
// BM_ModuleSha256 and BM_OpenSslSha256 time each on its own. BM_Sha256SideBySide hashes
// the message with both in every iteration, one after the other, so that a busy machine
// slows both alike; its counters give each one's throughput in its fastest iteration,
// `ratio`, the module's throughput over OpenSSL's from those, and `ratio_mean`, the
// same over all iterations. OpenSSL takes the processor's SHA extensions when it has
// them; to compare with its path without them, mask the SHA bit (CPUID 7 EBX bit 29,
// in the second word of OPENSSL_ia32cap):
//   OPENSSL_ia32cap=":~0x20000000" build/peisim_bench --benchmark_filter=Sha256
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "module/crypto/sha256.h"

namespace {

constexpr size_t kMessageBytes = 64 * 1024;

const std::vector<uint8_t>& Message() {
  static const std::vector<uint8_t> msg = [] {
    std::vector<uint8_t> v(kMessageBytes);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return msg;
}

void BM_ModuleSha256(benchmark::State& state) {
  const auto& msg = Message();
  uint8_t digest[32];
  for (auto _ : state) {
    pei::Sha256Context ctx;
    pei::Sha256Init(&ctx);
    pei::Sha256Update(&ctx, msg.data(), msg.size());
    pei::Sha256Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageBytes);
}
BENCHMARK(BM_ModuleSha256);

void BM_OpenSslSha256(benchmark::State& state) {
  const auto& msg = Message();
  uint8_t digest[32];
  for (auto _ : state) {
    SHA256(msg.data(), msg.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessageBytes);
}
BENCHMARK(BM_OpenSslSha256);

void BM_Sha256SideBySide(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& msg = Message();
  uint8_t module_digest[32];
  uint8_t openssl_digest[32];
  Clock::duration module_total{}, openssl_total{};
  Clock::duration module_best = Clock::duration::max(), openssl_best = Clock::duration::max();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    pei::Sha256Context ctx;
    pei::Sha256Init(&ctx);
    pei::Sha256Update(&ctx, msg.data(), msg.size());
    pei::Sha256Final(module_digest, &ctx);
    benchmark::DoNotOptimize(module_digest);
    const Clock::time_point middle = Clock::now();
    SHA256(msg.data(), msg.size(), openssl_digest);
    benchmark::DoNotOptimize(openssl_digest);
    const Clock::time_point end = Clock::now();
    module_total += middle - start;
    openssl_total += end - middle;
    if (middle - start < module_best) module_best = middle - start;
    if (end - middle < openssl_best) openssl_best = end - middle;
  }
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // Throughput of the fastest hash of each: what the code does when the processor is
  // not shared; the mean ratio shows what a busy machine made of it.
  state.counters["module_MBps"] = kMessageBytes / seconds(module_best) / 1e6;
  state.counters["openssl_MBps"] = kMessageBytes / seconds(openssl_best) / 1e6;
  state.counters["ratio"] = seconds(openssl_best) / seconds(module_best);
  state.counters["ratio_mean"] = seconds(openssl_total) / seconds(module_total);
}
BENCHMARK(BM_Sha256SideBySide)->MinTime(1.0);

}  // namespace
