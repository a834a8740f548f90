#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in build/fuzz) and runs each for SECONDS (default 60) on a
# copy of its seed corpus, so what a run finds does not change the committed seeds.
#   scripts/fuzz.sh [--side-by-side] [--grow] [SECONDS] [TARGET...]
# targets: the names under fuzz/corpus (all by default). --side-by-side runs every target at once,
# one process each (a long round on a machine with a core per target); --grow merges what a run
# found into fuzz/corpus/TARGET afterwards, keeping only inputs that add coverage (libFuzzer's
# merge), so the committed seeds grow by what they reach, not by count.
# A crash, a sanitizer report, a leak, a time-out or running out of memory fails the script; the
# input that caused it stays in build/fuzz/crashes/TARGET/. Each target's executions are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

side_by_side=""
grow=""
while [ $# -gt 0 ]; do
  case $1 in
    --side-by-side) side_by_side=1 ;;
    --grow) grow=1 ;;
    *) break ;;
  esac
  shift
done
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

for target in "${targets[@]}"; do
  if [ ! -x "$build/bin/fuzz_$target" ]; then
    echo "fuzz.sh: no target named $target" >&2
    exit 2
  fi
done

# One target's run; its outcome goes to a file, so runs side by side report like runs in turn.
run_target() {
  local target=$1 binary=$build/bin/fuzz_$1 corpus=$build/corpus/$1 crashes=$build/crashes/$1
  local log=$build/crashes/$1.log
  rm -rf "$corpus"
  mkdir -p "$corpus" "$crashes"
  cp fuzz/corpus/"$target"/* "$corpus"/
  # Absolute paths throughout: the targets work in a scratch folder of their own.
  if "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes"/ "$corpus" >"$log" 2>&1; then
    echo ok >"$build/crashes/$target.result"
  else
    echo FAILED >"$build/crashes/$target.result"
  fi
}

if [ -n "$side_by_side" ]; then
  for target in "${targets[@]}"; do run_target "$target" & done
  wait
else
  for target in "${targets[@]}"; do run_target "$target"; done
fi

failed=()
for target in "${targets[@]}"; do
  log=$build/crashes/$target.log
  result=$(cat "$build/crashes/$target.result")
  [ "$result" = ok ] || failed+=("$target")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz.sh: $target: $result, ${runs:-?} executions in ${seconds} s"
  if [ "$result" = FAILED ]; then
    grep -m 3 -E "^==[0-9]+==ERROR|SUMMARY|fuzz check failed|runtime error" "$log" || true
    echo "fuzz.sh: log $log, inputs in $build/crashes/$target"
  elif [ -n "$grow" ]; then
    before=$(ls fuzz/corpus/"$target" | wc -l)
    "$build/bin/fuzz_$target" -merge=1 -timeout=20 -rss_limit_mb=2048 fuzz/corpus/"$target" \
      "$build/corpus/$target" >"$build/crashes/$target.merge.log" 2>&1
    echo "fuzz.sh: $target: seeds $before -> $(ls fuzz/corpus/"$target" | wc -l)"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: every target ran clean"
