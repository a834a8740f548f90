#!/usr/bin/env bash
# Downloads a 200 MB file from a local static server with the updater's HTTP client (driven as
# the update job polls it) and with curl, and compares the transfer times (request sent to body
# complete). Exits non-zero when the updater takes more than 1.1x curl's time with its steps back to
# back, or more than 1.2x with one step per 100 ms tick as the updater really runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench-release}
size=${BENCH_SIZE:-209715200}
runs=${BENCH_RUNS:-5}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALUME_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_download >/dev/null

. "$root/bench/static_server.sh"
head -c "$size" /dev/urandom >"$work/big.bin"
port=$(free_port)
start_static_server "$work"

# curl: time from the request leaving (pretransfer) to the last byte, best of the runs.
curl_best=""
for _ in $(seq "$runs"); do
  t=$(curl -s -o /dev/null -w '%{time_pretransfer} %{time_total}\n' "http://127.0.0.1:$port/big.bin" |
    awk '{ printf "%.6f", $2 - $1 }')
  if [ -z "$curl_best" ] || awk -v a="$t" -v b="$curl_best" 'BEGIN { exit !(a < b) }'; then curl_best=$t; fi
done

KORVALUME_BENCH_URL="127.0.0.1:$port/big.bin" KORVALUME_BENCH_SIZE="$size" \
  "$build/bin/bench_download" --benchmark_format=json --benchmark_out="$work/result.json" \
  --benchmark_out_format=json >/dev/null

python3 - "$work/result.json" "$curl_best" <<'PY'
import json, sys
result = json.load(open(sys.argv[1]))
curl_ms = float(sys.argv[2]) * 1000
times = {}
for b in result["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit("bench_download: " + b["name"] + ": " + b.get("error_message", "failed"))
    times[b["name"].split("/")[0]] = (b["best_ms"], b["real_time"])
print("curl, best of the runs          %8.1f ms" % curl_ms)
for name, (best, mean) in times.items():
    print("%-31s %8.1f ms best (%.2fx curl), %.1f ms mean" % (name.replace("BM_", ""), best, best / curl_ms, mean))
met = True
for name, limit in (("BM_DownloadBackToBackSteps", 1.1), ("BM_DownloadOneStepPerTick", 1.2)):
    ratio = times[name][0] / curl_ms
    ok = ratio <= limit
    met = met and ok
    print("target: %s within %.1fx curl: %s (%.2fx)" % (name.replace("BM_", ""), limit, "met" if ok else "NOT met", ratio))
sys.exit(0 if met else 1)
PY
