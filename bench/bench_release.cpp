// The release build and the up-to-date check of a whole tree, on one thread and on many.
//   KORVALUME_BENCH_TREE=<folder>   the tree (made here, 64 MiB, half incompressible, when unset)
// BM_BuildRelease/<threads>: a second release of the tree against its own hash list, so every
// file goes into install packets of 3 MiB. BM_UpToDateCheck/<threads>: parsing the version file
// of that release in the tree as its packets install it, every file hashed once, every packet
// satisfied.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/workers.h"
#include "updatedata/hash_list.h"
#include "updatedata/hashes.h"
#include "updatedata/packet_archive.h"
#include "updatedata/version_file.h"
#include "updater/release_tool.h"

namespace {

namespace fs = std::filesystem;
using korvalume::ReleaseOptions;

// Everything lies below `work` except `tree` when KORVALUME_BENCH_TREE names one. That folder is
// only read, and it stays outside what is removed at exit.
struct Fixture {
  fs::path work;  // everything the bench writes
  fs::path tree;
  fs::path installed;       // the release installed from its packets: files as a player has them
  std::string versionText;  // the release's version file
  size_t packets = 0;
};

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Even numbers get random bytes and odd ones words. As the folder is the number modulo 4, data0
// and data2 hold the incompressible files, data1 and data3 the compressible ones.
void MakeTree(const fs::path& tree) {
  std::mt19937 random(11);
  const std::string words[] = {"texture ", "vertex ", "shader ", "level ", "sound ", "model "};
  for (int i = 0; i < 64; ++i) {
    std::string content(size_t{1} << 20, '\0');
    for (size_t at = 0; at < content.size();) {
      if (i % 2 == 0) {
        content[at++] = static_cast<char>(random());
      } else {
        for (char c : words[random() % 6]) {
          // The last word may cross the 1 MiB end; its remaining letters are dropped so that the
          // size stays exact.
          if (at < content.size()) content[at++] = c;
        }
      }
    }
    WriteFile(tree / ("data" + std::to_string(i % 4)) / ("part" + std::to_string(i) + ".pak"), content);
  }
}

// Each release name gets a folder of its own below `work`, created here, while all of them share
// the same old version file and old hash list. Those two must be written before BuildRelease runs
// with these options.
ReleaseOptions Options(const Fixture& f, const std::string& release, unsigned threads) {
  ReleaseOptions o;
  o.oldVersion = (f.work / "old.txt").string();
  o.oldHashes = (f.work / "old.hashes").string();
  o.newVersion = (f.work / release / "main").string();
  o.newHashes = (f.work / release / "hashes").string();
  o.source = f.tree.string();
  o.target = (f.work / release).string();
  o.tag = "bench";
  o.url = "updates.example/pc";
  o.platform = "pc";
  o.threads = threads;
  fs::create_directories(o.target);
  return o;
}

const Fixture& MakeFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    f.work =
        fs::temp_directory_path() / ("korvalume-bench-release-" + std::to_string(std::random_device{}()));
    const char* given = std::getenv("KORVALUME_BENCH_TREE");
    f.tree = given != nullptr ? fs::path(given) : f.work / "tree";
    if (given == nullptr) MakeTree(f.tree);
    WriteFile(f.work / "old.txt",
              "MagicVersionFile\r\n" + std::string(64, 'a') + " updates.example/pc/updater\r\n1\r\n\r\n\r\n");
    // The old hash list is taken from the very tree that is released next, so no file differs from
    // it.
    korvalume::FileHashList list;
    korvalume::HashTree(f.tree.string() + "/", list);
    korvalume::WriteHashList((f.work / "old.hashes").string(), list);
    std::u16string error, report;
    // No benchmark state is at hand here to report an error through, so a failed setup ends the
    // process.
    if (!korvalume::BuildRelease(Options(f, "reference", 0), error, report)) std::abort();
    std::ifstream in(f.work / "reference" / "main", std::ios::binary);
    f.versionText.assign(std::istreambuf_iterator<char>(in), {});
    f.installed = f.work / "installed";
    for (const auto& entry : fs::directory_iterator(f.work / "reference")) {
      const std::string key = entry.path().filename().string();
      // The version file "main" and the list "hashes" lie in the same folder as the packets.
      // Searching backwards from position 0 can only match at the start, so this keeps just the
      // names beginning with the tag "bench" and an underscore.
      if (key.rfind("bench_", 0) != 0) continue;
      std::ifstream packet(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(packet)), {});
      if (korvalume::InstallPacket(bytes, key, nullptr, f.installed.string()).Failed()) std::abort();
      ++f.packets;
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(MakeFixture().work, ec);
    });
    return f;
  }();
  return fixture;
}

uint64_t TreeBytes(const fs::path& tree) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void BM_BuildRelease(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  const auto threads = static_cast<unsigned>(state.range(0));
  // Set up once, outside the timing: all iterations of one thread count build into the same
  // folder, such as "threads4", and other counts do not touch it.
  const ReleaseOptions o = Options(f, "threads" + std::to_string(threads), threads);
  for (auto _ : state) {
    std::u16string error, report;
    if (!korvalume::BuildRelease(o, error, report)) {
      state.SkipWithError("release failed");
      break;
    }
  }
  // Counted while the reference release was installed, not taken from the builds timed here.
  state.counters["packets"] = static_cast<double>(f.packets);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes(f.tree)));
}

void BM_UpToDateCheck(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  const auto threads = static_cast<unsigned>(state.range(0));
  const fs::path previous = fs::current_path();
  // The version file lists relative names, which are looked up in the current folder. That folder
  // belongs to the whole process, so it has to be put back below.
  fs::current_path(f.installed);
  for (auto _ : state) {
    // A new cache for each iteration, since a kept one would already hold the digests and leave
    // nothing to hash. It is declared before `file`, which points to it, and so is destroyed after
    // it.
    korvalume::FileDigestCache digests(threads);
    korvalume::VersionFile file{korvalume::FrameworkString(f.versionText)};
    file.digests = &digests;
    // As the update job does once the version file is in.
    digests.Prefetch(korvalume::ListedFilePaths(f.versionText));
    while (!file.ParseLine()) {
    }
    if (file.HasError() || !file.needed.empty()) {
      state.SkipWithError("the tree does not satisfy its own release");
      // Leaving by break rather than return still reaches the line that restores the current
      // folder, on which a relative KORVALUME_BENCH_TREE depends.
      break;
    }
  }
  fs::current_path(previous);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TreeBytes(f.installed)));
}

void ThreadCounts(benchmark::internal::Benchmark* bench) {
  bench->Arg(1);
  // Doubles while strictly below the hardware count, which is then added by itself: 8 threads give
  // 1, 2, 4, 8 and 6 give 1, 2, 4, 6.
  for (unsigned n = 2; n < korvalume::platform::HardwareThreads(); n *= 2) bench->Arg(n);
  bench->Arg(korvalume::platform::HardwareThreads());
}

// Wall time is the measure because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_BuildRelease)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpToDateCheck)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
