#!/usr/bin/env bash
# Prints the speed table: every figure measured in the Release build, side by side in one run
# with the tool a player or publisher would use instead, beside the figure before the speed
# work and the target.
#   bench/speed_table.sh [--quick] [--build DIR] [--download-mib N] [--tree-mib N]
#                        [--hash-mib N] [--runs N] [--jobs N]
# DIR (default build/release) must be a configured Release tree; the benchmarks in it are
# brought up to date with `cmake --build` and nothing else is built. --quick measures smaller
# sizes, one run of each tool and one repetition of each bench, to check that every figure
# runs; its figures are not the table's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

build=$root/build/release
download_mib=200
tree_mib=204
hash_mib=256
runs=3
jobs=4
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 download_mib=32 tree_mib=24 hash_mib=64 runs=1 ;;
    --build) build=$2; shift ;;
    --download-mib) download_mib=$2; shift ;;
    --tree-mib) tree_mib=$2; shift ;;
    --hash-mib) hash_mib=$2; shift ;;
    --runs) runs=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    *) sed -n '5,6p' "$0" >&2; exit 2 ;;
  esac
  shift
done

for tool in python3 curl tar bzip2 sha256sum openssl taskset cmake; do
  command -v "$tool" >/dev/null || { echo "speed_table: $tool is needed" >&2; exit 1; }
done
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "speed_table: configure $build first (cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || { echo "speed_table: $build is not a Release tree" >&2; exit 1; }
benches="bench_download bench_release bench_scramble bench_decode bench_version_check bench_hashes bench_archive"
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $benches >/dev/null
bin=$build/bin
tools() { python3 "$here/bench_tools.py" "$@"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
load_before=$(cut -d' ' -f1 /proc/loadavg)
step() { echo "speed_table: $*" >&2; }

# Runs one bench into work/NAME.json; a bench that cannot run ends the table with its messages.
run_bench() {
  local out=$1
  shift
  "$@" --benchmark_format=json >"$work/$out.json" 2>"$work/$out.log" || {
    cat "$work/$out.log" >&2
    echo "speed_table: $* failed" >&2
    exit 1
  }
}

step "download of $download_mib MiB from a local static server"
download_bytes=$((download_mib * 1024 * 1024))
head -c "$download_bytes" /dev/urandom >"$work/big.bin"
curl_s=$(tools download "$bin/bench_download" "$work/big.bin" "$runs" "$work/download.json")
rm -f "$work/big.bin"

step "release build and up-to-date check of a $tree_mib MiB tree"
tools tree "$work/tree" "$tree_mib"
find "$work/tree" -type f -exec cat {} + >/dev/null # every tool reads from the page cache
# One thread and the most the bench offers: the figures in between cost minutes and decide nothing.
most=$("$bin/bench_release" --benchmark_list_tests | sed -n 's|^BM_BuildRelease/\([0-9]*\).*|\1|p' | sort -n | tail -1)
KORVALUME_BENCH_TREE="$work/tree" run_bench release "$bin/bench_release" \
  --benchmark_filter="^BM_(BuildRelease|UpToDateCheck)/(1|$most)/"
tar_s=$(tools best "$runs" "cd '$work' && taskset -c 0 sh -c 'tar cf - tree | bzip2 -9 >/dev/null'")
tree_sha_s=$(tools best "$runs" "cd '$work' && find tree -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null")

fresh=bench_install
step "fresh install of 48 install packets (bench/install_vs_tools.sh)"
BUILD_DIR=$build BENCH_RUNS=$runs INSTALL_SUMMARY_JSON=$work/fresh.json bash "$root/bench/install_vs_tools.sh" \
  >"$work/fresh.log" 2>&1 || {
  cat "$work/fresh.log" >&2
  echo "speed_table: bench/install_vs_tools.sh failed" >&2
  exit 1
}
rm -rf "$work/tree"

step "scrambling, decoding, the version check of 300 000 lines"
run_bench scramble "$bin/bench_scramble" --benchmark_filter='^BM_(ScrambleInPlace/67108864|XorFixedWord)' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true
run_bench decode "$bin/bench_decode" --benchmark_filter='^BM_(Decode|DecodeVsOpenSsl)$' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true
run_bench version "$bin/bench_version_check"

step "SHA-256 of $hash_mib MiB and unpacking"
head -c "$((hash_mib * 1024 * 1024))" /dev/urandom >"$work/large.bin"
cat "$work/large.bin" >/dev/null
KORVALUME_BENCH_FILE="$work/large.bin" run_bench hashes "$bin/bench_hashes" \
  --benchmark_filter='^BM_(FileSha256|CombinedHash)' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true
openssl_s=$(tools best "$runs" "openssl dgst -sha256 '$work/large.bin'")
file_sha_s=$(tools best "$runs" "sha256sum '$work/large.bin'")
rm -f "$work/large.bin"
run_bench archive "$bin/bench_archive" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true

load_after=$(cut -d' ' -f1 /proc/loadavg)
python3 - "$work" "$quick" "$download_mib" "$tree_mib" "$hash_mib" "$curl_s" "$tar_s" "$tree_sha_s" \
  "$openssl_s" "$file_sha_s" "$load_before" "$load_after" "$most" "$(basename "${fresh:-none}")" <<'PY'
import json, os, sys

(work, quick, download_mib, tree_mib, hash_mib, curl_s, tar_s, tree_sha_s, openssl_s, file_sha_s,
 load_before, load_after, most, fresh) = sys.argv[1:]
quick = quick == "1"
cores = os.cpu_count()
many_cores = cores >= 8
failed = []


def load(name):
    """The runs of one report by name; of repeated runs only the median."""
    path = os.path.join(work, name + ".json")
    if not os.path.exists(path):
        return None
    runs = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            failed.append(b["name"] + ": " + b.get("error_message", "failed"))
            continue
        if b.get("aggregate_name", "median") != "median":
            continue
        runs[b.get("run_name", b["name"])] = b
    return runs


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def find(runs, name):
    """The run of that benchmark, whatever Google Benchmark appends to its name."""
    for run, b in (runs or {}).items():
        if run == name or run.startswith(name + "/"):
            return b
    return None


def verdict(ok, needs_cores=False):
    if needs_cores and not many_cores:
        return "n/a (%d cores)" % cores
    return "yes" if ok else "no"


rows = []
download = load("download")
curl = float(curl_s)
for name, today, limit in (("BM_DownloadBackToBackSteps", "1.97x curl's time", 1.1),
                           ("BM_DownloadOneStepPerTick", "6.7x curl's time", 1.2)):
    b = find(download, name)
    figure = ("%d MiB loopback download, `%s` vs `curl`" % (int(download_mib), name[3:]) if name.endswith("Steps")
              else "the same, `%s` (one job step per 100 ms tick, 50 ms budget)" % name[3:])
    if b is None:
        rows.append((figure, today, "failed", "<= %.1fx" % limit, "no"))
        continue
    ratio = b["best_ms"] / 1000 / curl
    rows.append((figure, today, "%.2fx (%.0f ms vs %.0f ms)" % (ratio, b["best_ms"], curl * 1000),
                 "<= %.1fx" % limit, verdict(ratio <= limit)))

release = load("release")
tar, tree_sha = float(tar_s), float(tree_sha_s)
for kind, base, label, today, limit, figure in (
        ("BM_BuildRelease", tar, "tar|bzip2", "1.16x", 0.2,
         "release build of a %s MiB tree (half incompressible) vs `tar \\| bzip2 -9` on one core" % tree_mib),
        (None, None, None, "1.00x", 0.3,
         "fresh install of 48 install packets (3 MiB, half incompressible) vs `curl` of its packets + `bunzip2 \\| tar x` + `sha256sum`"),
        ("BM_UpToDateCheck", tree_sha, "sha256sum", "0.74x (one core)", 0.25,
         "up-to-date run (every installed file hashed) vs `sha256sum` of the tree")):
    target = "<= %.2fx on 8+ cores" % limit
    if kind is None:
        fresh_runs = load("fresh")
        if fresh_runs is None:
            rows.append((figure, today, "not measured", target, "-"))
            continue
        # The fresh-install bench names its own comparison: its counters that hold a ratio.
        ratios = [v for b in fresh_runs.values() for k, v in b.items() if "ratio" in k and isinstance(v, (int, float))]
        if ratios:
            rows.append((figure, today, "%.2fx (%s)" % (min(ratios), fresh), target,
                         verdict(min(ratios) <= limit, True)))
        else:
            times = ", ".join("%s %.2f s" % (n, seconds(b)) for n, b in fresh_runs.items())
            rows.append((figure, today, "%s: %s (no ratio reported)" % (fresh, times), target, "-"))
        continue
    one, all_ = find(release, kind + "/1"), find(release, "%s/%s" % (kind, most))
    if one is None or all_ is None:
        rows.append((figure, today, "failed", target, "no"))
        continue
    ratio = seconds(all_) / base
    rows.append((figure, today, "%.2fx on %s threads (%.3g s vs %.3g s; one thread %.2fx)"
                 % (ratio, most, seconds(all_), base, seconds(one) / base),
                 target, verdict(ratio <= limit, True)))

scramble = load("scramble")
b, ceiling = find(scramble, "BM_ScrambleInPlace/67108864"), find(scramble, "BM_XorFixedWord")
if b is None:
    rows.append(("scrambling", "1.0 GB/s", "failed", ">= 3 GB/s on one core", "no"))
else:
    rate = b["bytes_per_second"] / 1e9
    rows.append(("scrambling (64 MiB in place)", "1.0 GB/s",
                 "%.1f GB/s (a fixed-word XOR: %.1f GB/s)" % (rate, ceiling["bytes_per_second"] / 1e9 if ceiling else 0),
                 ">= 3 GB/s on one core", verdict(rate >= 3)))

decode = load("decode")
b, vs = find(decode, "BM_Decode"), find(decode, "BM_DecodeVsOpenSsl")
figure = "decoding a signed version file (own big-number arithmetic, one RSA-1024 public operation per 128-byte block)"
today = "`BM_Decode` 850 ms for a 1.09 MB document, about 100 µs per block, where `openssl speed rsa1024` verifies in 18 µs"
if b is None or vs is None:
    rows.append((figure, today, "failed", "<= 1.5x OpenSSL's raw public operation per block", "no"))
else:
    rows.append((figure, today, "`BM_Decode` %.0f ms, %.1f µs per block vs OpenSSL's %.1f µs: %.2fx"
                 % (seconds(b) * 1000, vs["ours_us_per_block"], vs["openssl_us_per_block"], vs["ratio"]),
                 "<= 1.5x OpenSSL's raw public operation per block", verdict(vs["ratio"] <= 1.5)))

version = load("version")
b = find(version, "BM_VersionCheck300kLines")
figure = "a signed version file of 300 000 lines (a large game) from its receipt to the end of the version check"
if b is None:
    rows.append((figure, "65 s", "failed", "< 2 s to the first packet request", "no"))
else:
    # The bench runs the steps back to back, which no tick loop beats; its parsing steps are
    # also counted at one per 100 ms tick, as the window runs them.
    took = seconds(b)
    rows.append((figure, "65 s", "%.2f s steps back to back (parsing at 100 ms ticks: %.1f s in %d steps)"
                 % (took, b["parse_at_ticks_s"], b["parse_steps"]),
                 "< 2 s to the first packet request", verdict(took < 2)))

print("%d hardware threads, load average %s before and %s after%s" %
      (cores, load_before, load_after, "; --quick sizes, not the table's" if quick else ""))
print()
print("| figure | today | now | target | met? |")
print("|---|---|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")

hashes, archive = load("hashes"), load("archive")
mib = 1024 * 1024
size = int(hash_mib) * mib
print()
print("Further figures:")
b = find(hashes, "BM_FileSha256")
if b:
    ours = b["bytes_per_second"]
    openssl, sha256sum = size / float(openssl_s), size / float(file_sha_s)
    print("  SHA-256 of %s MiB (page cache): %.0f MiB/s, `openssl dgst` %.0f MiB/s (%.2fx, target >= 0.90x),"
          " `sha256sum` %.0f MiB/s (%.2fx)" % (hash_mib, ours / mib, openssl / mib, ours / openssl,
                                               sha256sum / mib, ours / sha256sum))
b = find(hashes, "BM_CombinedHash")
if b:
    print("  combined hash of 5000 small files: %.0f files/s" % b["items_per_second"])
bz, unpack = find(archive, "BM_Bzip2Decompress"), find(archive, "BM_UnpackArchive")
if bz and unpack:
    print("  unpacking a 50 MiB archive: %.0f MiB/s, bzip2 alone %.0f MiB/s (%.2fx)"
          % (unpack["bytes_per_second"] / mib, bz["bytes_per_second"] / mib,
             unpack["bytes_per_second"] / bz["bytes_per_second"]))
for line in failed:
    print("failed: " + line)
sys.exit(1 if failed or any(r[2] == "failed" for r in rows) else 0)
PY
