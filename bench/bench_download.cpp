// Download throughput of HTTPRequest driven by the update job's polling, against a local server.
//
// The server and the file come from outside (bench/download_vs_curl.sh starts one):
//   KORVALUME_BENCH_URL   scheme-less URL of the file, e.g. 127.0.0.1:8000/big.bin
//   KORVALUME_BENCH_SIZE  its size in bytes, to check that the whole body arrived
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "net/download_url.h"
#include "net/update_job.h"
#include "platform/environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// The job's own poll budget per step and the window's tick.
constexpr uint32_t kPollBudgetMs = 50;
constexpr auto kTick = std::chrono::milliseconds(100);

struct Target {
  korvalume::DownloadUrl url;
  long long size = -1;
};

bool ReadTarget(Target& target) {
  const auto text = korvalume::platform::GetEnvironment("KORVALUME_BENCH_URL");
  if (!text) return false;
  std::optional<korvalume::DownloadUrl> url = korvalume::ParseDownloadUrl(*text);
  if (!url) return false;
  target.url = std::move(*url);
  if (const auto size = korvalume::platform::GetEnvironment("KORVALUME_BENCH_SIZE")) {
    target.size = std::atoll(size->c_str());
  }
  return true;
}

// One download per iteration, timed from sending the request to the complete body. With
// `ticked` the polling runs as the updater runs it: one job step per 100 ms tick, each step
// polling for the job's budget (a little longer when the answer's end is due within that, as
// the job's steps do); without it the steps follow each other directly.
void Download(benchmark::State& state, bool ticked) {
  Target target;
  if (!ReadTarget(target)) {
    state.SkipWithError("KORVALUME_BENCH_URL is not set (run bench/download_vs_curl.sh)");
    return;
  }
  long long bytes = 0;
  double best = 0;
  for (auto _ : state) {
    const auto begin = Clock::now();
    korvalume::HTTPRequest request(target.url.server.host, target.url.server.port, target.url.target, "", "",
                                   0);
    auto nextTick = begin + kTick;
    while (!korvalume::PollWhileReceiving(request, kPollBudgetMs)) {
      if (ticked) {
        std::this_thread::sleep_until(nextTick);
        nextTick += kTick;
      }
    }
    const auto end = Clock::now();
    const double seconds = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(seconds);
    if (best == 0 || seconds < best) best = seconds;
    if (request.Failed() || request.Size() <= 0 || (target.size >= 0 && request.Size() != target.size)) {
      state.SkipWithError("the download did not deliver the whole file");
      return;
    }
    bytes += request.Size();
  }
  state.SetBytesProcessed(bytes);
  state.counters["best_ms"] = best * 1000;
}

void BM_DownloadBackToBackSteps(benchmark::State& state) { Download(state, false); }
void BM_DownloadOneStepPerTick(benchmark::State& state) { Download(state, true); }

BENCHMARK(BM_DownloadBackToBackSteps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DownloadOneStepPerTick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
