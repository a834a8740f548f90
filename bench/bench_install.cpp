// A fresh install of a version made of many install packets, through the update job's steps,
// from a local static server; bench/install_vs_tools.sh sets it beside curl, bunzip2 and
// sha256sum doing the same work one packet after another.
//
//   KORVALUME_BENCH_SERVER  scheme-less address of the server, e.g. 127.0.0.1:8000
//   KORVALUME_BENCH_SERVED  the folder it serves; KORVALUME_BENCH_PREPARE=1 fills it (the
//                           packets, the signed version file, the key and the plain trees under
//                           "plain/<packet>/" for the tools) and exits
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_signing.h"
#include "net/download.h"
#include "net/update_job.h"
#include "platform/environment.h"
#include "updatedata/hashes.h"
#include "updatedata/packed_blob.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPackets = 48;
constexpr int kFilesPerPacket = 4;
constexpr size_t kFileSize = size_t{768} << 10;  // four make a packet of 3 MiB
constexpr const char* kVersionPath = "/game/pc/live/ed/_main.txt.bin";

std::string Env(const char* name) { return korvalume::platform::GetEnvironment(name).value_or(""); }

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Half of the files do not compress, half are text that does, as game data mixes both.
std::string Content(int packet, int file) {
  std::mt19937 rng(static_cast<unsigned>(packet * 131 + file));
  std::string bytes(kFileSize, '\0');
  if (file % 2 == 0) {
    for (char& c : bytes) c = static_cast<char>(rng());
  } else {
    static const char* const kWords[] = {"meadow ", "castle ", "river ", "stone ", "ember ", "lantern "};
    for (size_t at = 0; at < bytes.size();) {
      for (const char* w = kWords[rng() % 6]; *w != 0 && at < bytes.size(); ++w) bytes[at++] = *w;
    }
  }
  return bytes;
}

int Prepare(const fs::path& served, const std::string& server) {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  WriteFile(served / "key.pub", bench::PublicText(key));
  std::string text =
      "MagicVersionFile\r\n" + std::string(64, '0') + " 127.0.0.1:1/bin/updater\r\n1\r\n\r\n\r\n";
  for (int packet = 0; packet < kPackets; ++packet) {
    const std::string name = "install_" + std::to_string(packet) + ".gar";
    const fs::path plain = served / "plain" / ("install_" + std::to_string(packet));
    std::vector<korvalume::ArchiveFile> files;
    korvalume::DigestAccumulator sum{};
    std::string listed;
    for (int file = 0; file < kFilesPerPacket; ++file) {
      const std::string fileName =
          "data/area" + std::to_string(packet) + "/asset" + std::to_string(file) + ".dat";
      const std::string content = Content(packet, file);
      WriteFile(plain / fileName, content);
      files.push_back({fileName, content.size()});
      std::vector<uint8_t> installed(content.begin(), content.end());
      if (korvalume::IsScrambledName(fileName)) korvalume::Scramble(fileName, installed);
      korvalume::AddHexDigest(
          sum, korvalume::Sha256Text(korvalume::BufferSha256(installed.data(), installed.size())));
      listed += fileName + "\r\n";
    }
    std::u16string error;
    const fs::path archive = served / "p" / name;
    fs::create_directories(archive.parent_path());
    const uint64_t size =
        korvalume::WriteArchive(files, plain.string() + "/", name, archive.string(), name, error);
    if (size == 0) return 1;
    text += korvalume::Sha256Text(sum) + " " + server + "/p/" + name + " " + std::to_string(size) +
            " install\r\n" + listed + "\r\n";
  }
  const std::vector<uint8_t> document = bench::Sign(key, korvalume::PackBlob(text));
  WriteFile(served.string() + kVersionPath, std::string(document.begin(), document.end()));
  EVP_PKEY_free(key);
  return 0;
}

// One fresh install per iteration into an empty folder, the job stepped back to back; the
// argument is how many packets may run ahead of the head.
void BM_FreshInstall(benchmark::State& state) {
  const fs::path served = Env("KORVALUME_BENCH_SERVED");
  const std::string server = Env("KORVALUME_BENCH_SERVER");
  if (served.empty() || server.empty()) {
    state.SkipWithError("KORVALUME_BENCH_SERVER is not set (run bench/install_vs_tools.sh)");
    return;
  }
  if (korvalume::LoadPublicKey(ReadFile(served / "key.pub")) != 0) {
    state.SkipWithError("the key does not load");
    return;
  }
  korvalume::UpdateJobSettings settings;
  settings.gameName = "game";
  settings.edition = "ed";
  settings.noHash = true;
  const fs::path before = fs::current_path();
  const fs::path folder = fs::temp_directory_path() / "korvalume_bench_install";
  for (auto _ : state) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::current_path(folder);
    korvalume::ProcessRetryBudget().count = 0;
    const auto begin = std::chrono::steady_clock::now();
    korvalume::UpdateJob job(korvalume::ParseServerSetting(server), "updater",
                             korvalume::FrameworkString(kVersionPath), settings);
    job.SetPacketsAhead(static_cast<unsigned>(state.range(0)));
    while (!job.Step() && job.State() != korvalume::JobState::AllInstalled) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
    fs::current_path(before);
    if (job.State() != korvalume::JobState::AllInstalled || job.PacketCount() != kPackets) {
      state.SkipWithError("the install did not complete");
      break;
    }
  }
  fs::remove_all(folder);
  state.SetBytesProcessed(state.iterations() * kPackets * kFilesPerPacket * static_cast<int64_t>(kFileSize));
}

BENCHMARK(BM_FreshInstall)->Arg(0)->Arg(7)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (Env("KORVALUME_BENCH_PREPARE") == "1") {
    return Prepare(Env("KORVALUME_BENCH_SERVED"), Env("KORVALUME_BENCH_SERVER"));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
