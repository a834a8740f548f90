#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build/fuzz) and runs each for SECONDS (default 60) on a
# copy of its seed corpus, so what a run finds does not change the committed seeds.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     targets: the names under fuzz/corpus (all by default)
# A crash, a sanitizer report, a leak, a time-out or running out of memory fails the script; the
# input that caused it stays in build/fuzz/crashes/TARGET/. Each target's executions are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=60
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

build=$root/build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALUME_BUILD_FUZZ=ON \
  -DKORVALUME_BUILD_TESTS=OFF -DKORVALUME_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-4}" --target fuzz

failed=()
for target in "${targets[@]}"; do
  binary=$build/bin/fuzz_$target
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: no target named $target" >&2
    exit 2
  fi
  corpus=$build/corpus/$target
  crashes=$build/crashes/$target
  rm -rf "$corpus"
  mkdir -p "$corpus" "$crashes"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log=$build/crashes/$target.log
  # Absolute paths throughout: the targets work in a scratch folder of their own.
  if "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes"/ "$corpus" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    failed+=("$target")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz.sh: $target: $result, ${runs:-?} executions in ${seconds} s"
  if [ "$result" = FAILED ]; then
    grep -m 3 -E "^==[0-9]+==ERROR|SUMMARY|fuzz check failed|runtime error" "$log" || true
    echo "fuzz.sh: log $log, inputs in $crashes"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: every target ran clean"
