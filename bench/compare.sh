#!/bin/sh
# Runs the digest, scrambling and unpacking benchmarks and sets the SHA-256 of a large file
# beside `openssl dgst -sha256` and `sha256sum` on the same file.
#   bench/compare.sh [build-folder] [file-size-in-MiB]
# The build folder must hold bin/bench_hashes and bin/bench_archive (a Release build).
set -eu

build=${1:-build}
size_mib=${2:-512}
bin="$build/bin"
for tool in "$bin/bench_hashes" "$bin/bench_archive"; do
  [ -x "$tool" ] || { echo "missing $tool (build the benchmarks in $build first)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "python3 is needed to read the results" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
file="$work/large.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null  # every tool reads from the page cache

KORVALUME_BENCH_FILE="$file" "$bin/bench_hashes" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$work/hashes.json"
"$bin/bench_archive" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true >"$work/archive.json"

# Seconds of the fastest of five runs of a command.
best_seconds() {
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    start = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    took = time.perf_counter() - start
    best = took if best is None or took < best else best
print(best)
PY
}
openssl_s=$(best_seconds openssl dgst -sha256 "$file")
sha256sum_s=$(best_seconds sha256sum "$file")

python3 - "$work/hashes.json" "$work/archive.json" "$file" "$openssl_s" "$sha256sum_s" <<'PY'
import json, os, sys
hashes, archive, path, openssl_s, sha256sum_s = sys.argv[1:]
size = os.path.getsize(path)
def rates(report):
    out = {}
    for b in json.load(open(report))["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b.get("run_name", b["name"])
        out[name] = b
    return out
h, a = rates(hashes), rates(archive)
mib = 1024 * 1024
ours = h["BM_FileSha256/real_time"]["bytes_per_second"]
openssl = size / float(openssl_s)
sha256sum = size / float(sha256sum_s)
print(f"SHA-256 of {size // mib} MiB (page cache):")
print(f"  FileSha256          {ours / mib:9.1f} MiB/s")
print(f"  openssl dgst        {openssl / mib:9.1f} MiB/s   FileSha256 / openssl   = {ours / openssl:5.2f}  (target >= 0.90)")
print(f"  sha256sum           {sha256sum / mib:9.1f} MiB/s   FileSha256 / sha256sum = {ours / sha256sum:5.2f}")
scramble = h["BM_Scramble/67108864"]["bytes_per_second"]
print(f"Scramble 64 MiB       {scramble / mib:9.1f} MiB/s   (target >= 1 GB/s = {1e9 / mib:.0f} MiB/s)")
tree = h["BM_CombinedHash/5000/real_time"]
print(f"CombinedHash          {tree['items_per_second']:9.0f} files/s over 5000 small files")
bz = a["BM_Bzip2Decompress/real_time"]["bytes_per_second"]
unpack = a["BM_UnpackArchive/real_time"]["bytes_per_second"]
print(f"UnpackArchive 50 MiB  {unpack / mib:9.1f} MiB/s   bzip2 alone {bz / mib:.1f} MiB/s, ratio {unpack / bz:5.2f}")
PY
