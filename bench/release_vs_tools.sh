#!/bin/sh
# Times the release build and the up-to-date check of one tree per thread count, beside what a
# publisher or player would run instead: `tar | bzip2 -9` on one core and one `sha256sum` over
# every file of the tree.
#   bench/release_vs_tools.sh [build-folder] [tree-size-in-MiB]
# The build folder must hold bin/bench_release (a Release build). The tree is made of 1 MiB
# files, every other one incompressible.
set -eu
here=$(dirname "$0")

build=${1:-build/release}
size_mib=${2:-204}
bench="$build/bin/bench_release"
[ -x "$bench" ] || { echo "missing $bench (build the benchmarks in $build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
python3 "$here/bench_tools.py" tree "$work/tree" "$size_mib"
find "$work/tree" -type f -exec cat {} + >/dev/null  # every tool reads from the page cache

KORVALUME_BENCH_TREE="$work/tree" "$bench" --benchmark_format=json >"$work/bench.json"

tar_s=$(python3 "$here/bench_tools.py" best 3 "cd '$work' && taskset -c 0 sh -c 'tar cf - tree | bzip2 -9 >/dev/null'")
sha_s=$(python3 "$here/bench_tools.py" best 3 "cd '$work' && find tree -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null")

python3 - "$work/bench.json" "$tar_s" "$sha_s" "$size_mib" <<'PY'
import json, os, sys
report, tar_s, sha_s, size = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
runs = {b["name"]: b["real_time"] / 1000.0 for b in json.load(open(report))["benchmarks"] if "real_time" in b}
print(f"tree of {size} MiB, {os.cpu_count()} hardware threads, load {os.getloadavg()[0]:.1f}")
print(f"  tar | bzip2 -9 (one core)   {tar_s:8.2f} s")
print(f"  sha256sum of every file     {sha_s:8.2f} s")
for name, seconds in sorted(runs.items(), key=lambda kv: (kv[0].split('/')[0], int(kv[0].split('/')[1]))):
    kind, threads = name.split("/")[0], name.split("/")[1]
    base, label = (tar_s, "tar|bzip2") if kind == "BM_BuildRelease" else (sha_s, "sha256sum")
    target = "0.20" if kind == "BM_BuildRelease" else "0.25"
    print(f"  {kind[3:]:15s} {threads:>3s} threads {seconds:8.3f} s = {seconds / base:5.2f}x {label} (target {target}x on 8+)")
PY
