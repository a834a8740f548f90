#!/usr/bin/env bash
# Installs what is missing, builds a Release and a sanitizer build, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

# Each part's time goes into one summary at the end, so a slow part shows in every CI log.
timings=()
timed() {
  local what=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-22s %4d s' "$what" $((SECONDS - start)))")
}

timed "dependencies" bash scripts/install-deps.sh

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

timed "Release" build_and_test build/release
timed "ASan+UBSan" build_and_test build/sanitize -DKORVALUME_SANITIZE=ON -DKORVALUME_BUILD_BENCH=OFF
# The worker threads and the receiving thread of downloads, under ThreadSanitizer.
timed "ThreadSanitizer" build_and_test build/tsan -DKORVALUME_TSAN=ON -DKORVALUME_BUILD_BENCH=OFF
# Every fuzz target briefly on its seeds; scripts/fuzz.sh with a longer time digs deeper.
timed "fuzz targets" env FUZZ_JOBS="$jobs" bash scripts/fuzz.sh 8
timed "Windows under Wine" bash scripts/test-windows.sh
echo "test.sh: time of each part"
printf '  %s\n' "${timings[@]}"
echo "test.sh: all builds and tests passed"
