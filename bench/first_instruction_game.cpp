// A game for the benchmark table that only notes when it began: the wall-clock time at its first
// instruction, written to the file KORVALUME_BENCH_STARTED names (else "started.txt" in its
// working folder), so a script can time an updater start up to the moment its game runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main() {
  // Taken before anything else so the figure ends where the game's own code begins.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const char* path = std::getenv("KORVALUME_BENCH_STARTED");
  std::FILE* file = std::fopen(path != nullptr && *path != '\0' ? path : "started.txt", "wb");
  if (file == nullptr) return 1;
  std::fprintf(file, "%lld.%09lld\n", ns / 1000000000, ns % 1000000000);
  return std::fclose(file) == 0 ? 0 : 1;
}
