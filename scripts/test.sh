#!/usr/bin/env bash
# Installs what is missing, builds a Release and a sanitizer build, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/install-deps.sh

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

build_and_test build/release
build_and_test build/sanitize -DKORVALUME_SANITIZE=ON -DKORVALUME_BUILD_BENCH=OFF
# The worker threads and the receiving thread of downloads, under ThreadSanitizer.
build_and_test build/tsan -DKORVALUME_TSAN=ON -DKORVALUME_BUILD_BENCH=OFF
# Every fuzz target briefly on its seeds; scripts/fuzz.sh with a longer time digs deeper.
FUZZ_JOBS=$jobs bash scripts/fuzz.sh 8
if [ -x scripts/test-windows.sh ] || [ -f scripts/test-windows.sh ]; then
  bash scripts/test-windows.sh
fi
echo "test.sh: all builds and tests passed"
