// Unpacking a 50 MB packet archive, beside bzip2's own decompression of the same stream.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "updatedata/packet_archive.h"

namespace {

namespace fs = std::filesystem;

// Times two ways of unpacking one generated archive: bzip2's own one-call decompression into
// memory, and UnpackArchive, which gets a target folder. Both benchmarks take their input from
// MakeFixture, which builds names, offsets and file bytes into one content block, compresses it
// and puts the uncompressed length in front. The first call pays for that work and later calls
// share the result. Both rates count uncompressed bytes, so they can be compared directly.
struct Fixture {
  std::vector<uint8_t> archive;  // descrambled: T, then the bzip2 stream
  size_t contentSize = 0;
  fs::path target;
};

// Little-endian, lowest byte first; the four bytes from `at` must already exist, as nothing here
// grows the vector.
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 50 files of 1 MiB: text-like runs mixed with noise, so bzip2 has real work to do.
const Fixture& MakeFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    constexpr size_t kFiles = 50, kFileSize = size_t{1} << 20;
    std::vector<std::string> names;
    // The table takes 4 offset bytes, the name and a NUL per file, plus five closing bytes that
    // stay zero. The 50 names here hold 740 characters, so it is 740 + 250 + 5 = 995 bytes long.
    size_t table = 5;
    for (size_t i = 0; i < kFiles; ++i) {
      names.push_back("data/part" + std::to_string(i) + (i % 5 == 0 ? ".exe" : ".pak"));
      table += names.back().size() + 5;
    }
    std::vector<uint8_t> content(table + kFiles * kFileSize);
    size_t pos = 0;
    for (size_t i = 0; i < kFiles; ++i) {
      // Offsets count from the start of the content: file 0 begins at 995, file 1 at 995 + 1048576
      // = 1049571.
      PutU32(content, pos, static_cast<uint32_t>(table + i * kFileSize));
      std::copy(names[i].begin(), names[i].end(), content.begin() + static_cast<ptrdiff_t>(pos + 4));
      pos += names[i].size() + 5;
    }
    std::mt19937 random(7);
    const std::string words[] = {"texture ", "vertex ", "shader ", "level ", "sound ", "model "};
    for (size_t at = table; at < content.size();) {
      if (random() % 4 == 0) {
        content[at++] = static_cast<uint8_t>(random());
      } else {
        for (char c : words[random() % 6]) {
          // The check cuts the last word off at the end of the content.
          if (at < content.size()) content[at++] = static_cast<uint8_t>(c);
        }
      }
    }
    f.contentSize = content.size();
    // Room for the length prefix and for bzip2's worst case, in which the output grows a little
    // beyond its input.
    f.archive.resize(4 + content.size() + content.size() / 100 + 600);
    PutU32(f.archive, 0, static_cast<uint32_t>(content.size()));
    unsigned int length = static_cast<unsigned int>(f.archive.size() - 4);
    BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(f.archive.data() + 4), &length,
                             reinterpret_cast<char*>(content.data()),
                             static_cast<unsigned int>(content.size()), 9, 0, 30);
    f.archive.resize(4 + length);
    f.target =
        fs::temp_directory_path() / ("korvalume-bench-unpack-" + std::to_string(std::random_device{}()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(MakeFixture().target, ec);
    });
    return f;
  }();
  return fixture;
}

void BM_Bzip2Decompress(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  std::vector<char> out(f.contentSize);
  std::vector<uint8_t> in = f.archive;
  for (auto _ : state) {
    // Set anew for each pass, because the call takes the capacity here and overwrites it with the
    // length produced.
    unsigned int length = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffDecompress(out.data(), &length, reinterpret_cast<char*>(in.data() + 4),
                               static_cast<unsigned int>(in.size() - 4), 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.contentSize));
}
BENCHMARK(BM_Bzip2Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnpackArchive(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  for (auto _ : state) {
    // The whole archive goes in, length prefix included, and every pass unpacks to the same
    // target.
    if (korvalume::UnpackArchive(f.archive.data(), f.archive.size(), nullptr, f.target.string()).Failed()) {
      state.SkipWithError("unpack failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.contentSize));
}
BENCHMARK(BM_UnpackArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
