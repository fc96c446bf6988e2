// Throughput of the module's SHA-256 against OpenSSL's on 64 KiB messages.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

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

}  // namespace
