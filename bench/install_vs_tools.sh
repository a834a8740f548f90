#!/usr/bin/env bash
# A fresh install of a version made of 48 install packets of 3 MiB (half incompressible) from a
# local static server: the update job, one packet at a time and with packets checked ahead on
# the workers, beside curl | bunzip2 | tar x of the same packets one after another and then
# sha256sum of every file. Prints both times, their ratio, and how busy the machine was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench-release}
runs=${BENCH_RUNS:-3}
# INSTALL_SUMMARY_JSON=FILE also writes the figure as a small benchmark report, for the speed table.

# An existing build folder keeps its settings; a new one is made without the tests.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALUME_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_install >/dev/null

. "$root/bench/static_server.sh"
port=$(free_port)
served="$work/srv"
mkdir -p "$served"
KORVALUME_BENCH_PREPARE=1 KORVALUME_BENCH_SERVED="$served" KORVALUME_BENCH_SERVER="127.0.0.1:$port" \
  "$build/bin/bench_install"
# The tools get the same files, one bzip2 -9 tarball per packet.
mkdir -p "$served/tools"
for tree in "$served"/plain/*; do
  name=$(basename "$tree")
  tar -C "$tree" -cf - . | bzip2 -9 >"$served/tools/$name.tar.bz2"
done
start_static_server "$served"

# The baseline: each packet fetched and unpacked in turn, then every file hashed.
baseline_best=""
for _ in $(seq "$runs"); do
  out="$work/out"
  rm -rf "$out" && mkdir -p "$out"
  start=$(date +%s.%N)
  for tarball in "$served"/tools/*.tar.bz2; do
    curl -s "http://127.0.0.1:$port/tools/$(basename "$tarball")" | bunzip2 | tar -C "$out" -xf -
  done
  find "$out" -type f -print0 | xargs -0 sha256sum >/dev/null
  end=$(date +%s.%N)
  t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  if [ -z "$baseline_best" ] || awk -v a="$t" -v b="$baseline_best" 'BEGIN { exit !(a < b) }'; then baseline_best=$t; fi
done

KORVALUME_BENCH_SERVED="$served" KORVALUME_BENCH_SERVER="127.0.0.1:$port" \
  "$build/bin/bench_install" --benchmark_format=json --benchmark_out="$work/result.json" >/dev/null

python3 - "$work/result.json" "$baseline_best" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "${INSTALL_SUMMARY_JSON:-}" <<'PY'
import json, sys
report, baseline, cores, load, summary = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
times = {}
for b in json.load(open(report))["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit("bench failed: " + b.get("error_message", ""))
    times[b["name"].split("/")[1]] = b["real_time"] / 1000
print(f"fresh install of 48 packets ({cores} cores, load average {load}):")
print(f"  curl | bunzip2 | tar x, then sha256sum  {baseline:7.3f} s")
print(f"  update job, one packet at a time         {times['0']:7.3f} s   {times['0'] / baseline:5.2f}x")
print(f"  update job, packets ahead on workers     {times['7']:7.3f} s   {times['7'] / baseline:5.2f}x  (target <= 0.30x)")
if summary:
    # The speed table reads the figure as it reads a benchmark's report: a ratio counter.
    json.dump({"benchmarks": [{"name": "FreshInstall/ahead", "real_time": times["7"], "time_unit": "s",
                               "ratio_vs_tools": times["7"] / baseline}]}, open(summary, "w"))
PY
