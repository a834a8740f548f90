// Scrambling throughput: whole buffers, the 1 MiB pieces the packet path feeds, the simple
// form of one draw after another, and a fixed-word XOR over the same bytes as the ceiling that
// memory sets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "updatedata/scramble.h"

namespace {

constexpr const char* kKey = "data/level01.pak";

void BM_ScrambleInPlace(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    korvalume::Scramble(kKey, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrambleInPlace)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);

// Out of place in 1 MiB pieces of one stream, as a packet is descrambled on its way in.
void BM_ScrambleStreamPieces(benchmark::State& state) {
  const size_t size = size_t{64} << 20;
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in(size, 0x5a), out(size);
  for (auto _ : state) {
    korvalume::ScrambleStream stream(kKey);
    for (size_t done = 0; done < size; done += piece)
      stream.Apply(in.data() + done, out.data() + done, piece);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ScrambleStreamPieces)->Arg(1 << 20);

// The simple form, one draw per four bytes in order: what the lanes replace.
void BM_ScrambleOneDrawPerWord(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    korvalume::ScrambleStream stream(kKey);
    for (size_t i = 0; i < data.size(); i += 4) {
      uint32_t word;
      std::memcpy(&word, data.data() + i, 4);
      word ^= stream.Next();
      std::memcpy(data.data() + i, &word, 4);
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScrambleOneDrawPerWord)->Arg(64 << 20);

// Reading and writing every byte once with no generator at all.
void BM_XorFixedWord(benchmark::State& state) {
  std::vector<uint64_t> data(static_cast<size_t>(state.range(0)) / 8, 0x5a5a5a5a5a5a5a5aull);
  for (auto _ : state) {
    for (uint64_t& w : data) w ^= 0x0123456789abcdefull;
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XorFixedWord)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
