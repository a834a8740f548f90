// Memory while a few kilobytes of packet expand towards the 4 GiB they declare: the peak
// resident size must stay near what the process needed before, whatever the stream holds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/zero_archive.h"
#include "updatedata/packet_archive.h"
#include "updatedata/version_file.h"

namespace {

// One file "bomb.exe" of `zeros` zero bytes, declaring 4 GiB - 1.
std::vector<uint8_t> ZeroArchive(uint64_t zeros) {
  // The table: offset 18, "bomb.exe", no next offset (the file runs to the end), end mark.
  const std::vector<uint8_t> table = {18, 0, 0, 0, 'b', 'o', 'm', 'b', '.', 'e', 'x', 'e', 0, 0, 0, 0, 0, 0};
  return korvalume::testing::ZeroArchive(table, zeros, 0xFFFFFFFFu);
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The packet does not list the file, so it is decoded and skipped - nothing reaches the disk -
// and the packet hash refuses it in the end.
void BM_ExpandingPacketMemory(benchmark::State& state) {
  const uint64_t zeros = 0xFFFFFFFFu - 64;
  const std::vector<uint8_t> archive = ZeroArchive(zeros);
  korvalume::PacketEntry packet;
  packet.files = {"other.exe"};
  packet.hash = "0";
  const double before = PeakRssMiB();
  for (auto _ : state) {
    const korvalume::ArchiveError error =
        korvalume::UnpackArchive(archive.data(), archive.size(), &packet, ".");
    if (error.failure != korvalume::ArchiveFailure::WrongHash) state.SkipWithError("not refused by its hash");
  }
  state.counters["archive_bytes"] = static_cast<double>(archive.size());
  state.counters["peak_rss_MiB_before"] = before;
  state.counters["peak_rss_MiB_after"] = PeakRssMiB();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * zeros));
}
BENCHMARK(BM_ExpandingPacketMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
