// Memory while a few kilobytes of packet expand towards the 4 GiB they declare: the peak
// resident size must stay near what the process needed before, whatever the stream holds.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "updatedata/packet_archive.h"
#include "updatedata/version_file.h"

namespace {

// One file "bomb.exe" of `zeros` zero bytes, declaring 4 GiB - 1, compressed piece by piece.
std::vector<uint8_t> ZeroArchive(uint64_t zeros) {
  // The table: offset 18, "bomb.exe", no next offset (the file runs to the end), end mark.
  static const uint8_t table[] = {18, 0, 0, 0, 'b', 'o', 'm', 'b', '.', 'e', 'x', 'e', 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> out = {0xFF, 0xFF, 0xFF, 0xFF};
  bz_stream stream{};
  BZ2_bzCompressInit(&stream, 9, 0, 30);
  std::vector<char> none(1 << 20, 0);
  std::vector<char> piece(1 << 16);
  auto pump = [&](const char* data, unsigned size, int action) {
    stream.next_in = const_cast<char*>(data);
    stream.avail_in = size;
    int code = BZ_RUN_OK;
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<unsigned>(piece.size());
      code = BZ2_bzCompress(&stream, action);
      out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
    } while (action == BZ_FINISH ? code != BZ_STREAM_END : stream.avail_in > 0);
  };
  pump(reinterpret_cast<const char*>(table), sizeof table, BZ_RUN);
  for (uint64_t left = zeros; left > 0;) {
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, none.size()));
    pump(none.data(), n, BZ_RUN);
    left -= n;
  }
  pump(nullptr, 0, BZ_FINISH);
  BZ2_bzCompressEnd(&stream);
  return out;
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
