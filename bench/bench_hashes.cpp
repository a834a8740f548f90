// Throughput of scrambling, file digests and the combined hash of many small files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own below the system's temporary folder, removed at exit.
const fs::path& BenchFolder() {
  // The lambda runs once, on the first call, so every benchmark in the process shares one folder;
  // the random number in its name keeps runs side by side apart.
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / ("korvalume-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(BenchFolder(), ec);
    });
    return p;
  }();
  return folder;
}

void WriteRandomFile(const fs::path& path, size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  // The extra word covers sizes that are not a multiple of four: 703 bytes need 703 / 4 + 1 = 176
  // words, 704 bytes, and the write below cuts them to 703.
  std::vector<uint32_t> words(size / 4 + 1);
  for (uint32_t& w : words) w = random();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

void BM_Scramble(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    korvalume::Scramble("data/level01.pak", data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the buffer as
    // read, so it cannot drop the writes.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Scramble)->Arg(4 << 10)->Arg(64 << 20);

// KORVALUME_BENCH_FILE names the file to hash (bench/speed_table.sh hashes the same file with
// other tools); otherwise a 256 MiB file of random bytes is made.
void BM_FileSha256(benchmark::State& state) {
  std::string path;
  if (const char* given = std::getenv("KORVALUME_BENCH_FILE")) {
    path = given;
  } else {
    const fs::path made = BenchFolder() / "large.bin";
    // The library may call this function several times while it settles the iteration count; the
    // check makes the file only once, outside the timed loop.
    if (!fs::exists(made)) WriteRandomFile(made, size_t{256} << 20, 1);
    path = made.string();
  }
  const auto size = static_cast<int64_t>(fs::file_size(path));
  for (auto _ : state) {
    auto digest = korvalume::FileSha256(path);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CombinedHash(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const fs::path root = BenchFolder() / ("tree" + std::to_string(count));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    // The index modulo 32 spreads the files over folders: number 33 becomes dir1/file33.dat, and
    // 5000 files put 156 or 157 in each folder.
    names.push_back("dir" + std::to_string(i % 32) + "/file" + std::to_string(i) + ".dat");
    if (!fs::exists(root / names.back())) {
      fs::create_directories((root / names.back()).parent_path());
      // Sizes run from 700 to 2699 bytes. The index is also the seed, so files 0 and 2000 have
      // equal sizes but different bytes.
      WriteRandomFile(root / names.back(), 700 + i % 2000, static_cast<uint32_t>(i));
    }
  }
  for (auto _ : state) {
    auto accumulator = korvalume::CombinedHash(root.string(), names);
    benchmark::DoNotOptimize(accumulator);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_CombinedHash)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
