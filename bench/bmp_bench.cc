// The boot-logo conversion of a 1920 × 1080 24-bit BMP beside stb_image on the same
// bytes (stb_image decodes into four bytes per pixel, as the converter writes).
//
// BM_ConvertBmpFlatMemory: the converter on a machine whose bulk copies are plain
// memory copies, as in a firmware build, into a caller's buffer.
// BM_ConvertBmpSimulator: the same on the simulated platform, the image and the buffer
// in PEI memory.
// BM_ConvertBmpSimulatorFlash: the same with the image in flash, where the module's
// firmware volume holds the logo.
// BM_StbImageBmp: stbi_load_from_memory with four channels (its allocation included,
// as the converter's own is not: a caller's buffer is given to it).
#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "module/platform/machine.h"
#include "module/policy/bmp_image.h"
#include "sim/platform.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

const std::vector<uint8_t>& Logo() {
  static const std::vector<uint8_t> bmp = [] {
    const uint32_t row = 4 * ((kWidth * 24 + 31) / 32);
    std::vector<uint8_t> v(54 + size_t{row} * kHeight);
    auto put = [&v](size_t at, uint32_t value, unsigned n) {
      for (unsigned i = 0; i < n; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    v[0] = 'B';
    v[1] = 'M';
    put(0x02, static_cast<uint32_t>(v.size()), 4);
    put(0x0A, 54, 4);
    put(0x0E, 40, 4);
    put(0x12, kWidth, 4);
    put(0x16, kHeight, 4);
    put(0x1A, 1, 2);
    put(0x1C, 24, 2);
    std::mt19937 rng(1);
    for (size_t i = 54; i < v.size(); ++i) v[i] = static_cast<uint8_t>(rng());
    return v;
  }();
  return bmp;
}

// Flat memory from address 0: the image at kImage, the buffer at kBuffer, the stack
// above. Only what the converter uses with a caller's buffer is served.
class FlatMachine : public pei::Machine {
 public:
  static constexpr uint32_t kImage = 0x1000;
  static constexpr uint32_t kBuffer = 0x00800000;
  static constexpr uint32_t kStack = 0x01000000;
  FlatMachine() : memory_(kStack + 0x10000) {}
  uint8_t* at(uint32_t a) { return &memory_[a]; }

 protected:
  uint64_t DoMemRead(pei::PhysAddr a, pei::Width w) override {
    uint64_t v = 0;
    std::memcpy(&v, at(a.value), static_cast<size_t>(w));
    return v;
  }
  void DoMemWrite(pei::PhysAddr a, pei::Width w, uint64_t v) override {
    std::memcpy(at(a.value), &v, static_cast<size_t>(w));
  }
  void DoReadBytes(pei::PhysAddr src, void* dst, uint32_t n) override {
    std::memcpy(dst, at(src.value), n);
  }
  void DoWriteBytes(pei::PhysAddr dst, const void* src, uint32_t n) override {
    std::memcpy(at(dst.value), src, n);
  }
  uint32_t DoIoRead(pei::IoPort, pei::Width) override { std::abort(); }
  void DoIoWrite(pei::IoPort, pei::Width, uint32_t) override { std::abort(); }
  uint64_t DoReadMsr(pei::MsrIndex) override { std::abort(); }
  void DoWriteMsr(pei::MsrIndex, uint64_t) override { std::abort(); }
  pei::CpuidRegs DoCpuid(uint32_t, uint32_t) override { std::abort(); }
  uint32_t DoReadCr(pei::ControlRegister) override { std::abort(); }
  void DoWriteCr(pei::ControlRegister, uint32_t) override { std::abort(); }
  bool DoGetInterruptFlag() override { std::abort(); }
  void DoSetInterruptFlag(bool) override { std::abort(); }
  void DoWbinvd() override { std::abort(); }
  void DoPause() override { std::abort(); }
  pei::PhysAddr DoIdtBase() override { std::abort(); }
  uint64_t DoCall(pei::PhysAddr, const uint32_t*, uint32_t) override { std::abort(); }
  pei::PhysAddr DoPushStack(uint32_t bytes) override { return pei::PhysAddr(kStack); }
  void DoPopStack(pei::PhysAddr) override {}
  pei::PhysAddr DoImageData(const void*, uint32_t) override { std::abort(); }
  pei::PhysAddr DoImageFunction(pei::ModuleFunction, const char*) override { std::abort(); }
  pei::PhysAddr DoImageTable(const pei::ImageWord*, uint32_t) override { std::abort(); }
  void DoRecordMtrrSettings(const void*, uint32_t) override { std::abort(); }

 private:
  std::vector<uint8_t> memory_;
};

void Convert(benchmark::State& state, pei::Machine& m, uint32_t image, uint32_t buffer) {
  const uint32_t size = static_cast<uint32_t>(Logo().size());
  for (auto _ : state) {
    pei::PhysAddr out(buffer);
    uint32_t out_size = kWidth * kHeight * 4, h = 0, w = 0;
    if (pei::ConvertBmpToPixels(m, pei::PhysAddr(image), size, &out, &out_size, &h, &w) !=
        pei::EFI_SUCCESS) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ConvertBmpFlatMemory(benchmark::State& state) {
  static FlatMachine m;
  std::memcpy(m.at(FlatMachine::kImage), Logo().data(), Logo().size());
  Convert(state, m, FlatMachine::kImage, FlatMachine::kBuffer);
}
BENCHMARK(BM_ConvertBmpFlatMemory)->Unit(benchmark::kMillisecond);

void BM_ConvertBmpSimulator(benchmark::State& state) {
  sim::Platform p;
  p.Boot();
  p.Poke(sim::kPagesBase, Logo());  // PEI memory the allocator has not handed out
  Convert(state, p.machine(), sim::kPagesBase, sim::kPoolBase);
}
BENCHMARK(BM_ConvertBmpSimulator)->Unit(benchmark::kMillisecond);

// The logo where the module finds it: in flash (placed memory), pixels into PEI memory.
void BM_ConvertBmpSimulatorFlash(benchmark::State& state) {
  sim::Platform p;
  p.PlaceBytes(0xFF000000, Logo());
  p.Boot();
  Convert(state, p.machine(), 0xFF000000, sim::kPoolBase);
}
BENCHMARK(BM_ConvertBmpSimulatorFlash)->Unit(benchmark::kMillisecond);

void BM_StbImageBmp(benchmark::State& state) {
  const std::vector<uint8_t>& bmp = Logo();
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(bmp.data(), static_cast<int>(bmp.size()), &w, &h, &n, 4);
    if (pixels == nullptr) {
      state.SkipWithError("stb_image failed");
      return;
    }
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bmp.size());
}
BENCHMARK(BM_StbImageBmp)->Unit(benchmark::kMillisecond);

}  // namespace
