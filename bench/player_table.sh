#!/usr/bin/env bash
# Prints the player's table: starts, installs and updates timed with the real programs, the
# releases made with `updater-publish release` and served by lighttpd, on loopback and behind
# bench/link_sim.py, each figure beside the one before the speed work and its target.
#   bench/player_table.sh [--quick] [--build DIR] [--rows start,packets,link,update,choice,packet]
#                         [--runs N] [--big [--big-gib N]] [--rtt-ms MS] [--mbit RATE] [--keep]
#                         [--start-mib N] [--start-files N] [--packets-mib N] [--link-mib N]
#                         [--update-mib N] [--choice-mib N] [--packet-mib N]
# DIR (default build/release) must be a configured Release tree; the updater, the release tool
# and the benchmark's game in it are brought up to date with `cmake --build` and nothing else
# is built. --quick runs every row at small sizes and once, to check that each one runs; its
# figures are not the table's. --big adds the up-to-date start over 16 GiB (about 40 GiB of
# disk while it runs). The full table needs about 10 GiB of free disk in the temporary folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

build=$root/build/release
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift ;;
    --quick | --big | --keep) args+=("$1") ;;
    --rows | --runs | --big-gib | --rtt-ms | --mbit | --start-mib | --start-files | --packets-mib | \
      --link-mib | --update-mib | --choice-mib | --packet-mib)
      [ $# -ge 2 ] || { echo "player_table: $1 needs a value" >&2; exit 2; }
      args+=("$1" "$2"); shift ;;
    *) sed -n '5,9p' "$0" >&2; exit 2 ;;
  esac
  shift
done

for tool in python3 curl tar bzip2 bunzip2 sha256sum taskset cmake lighttpd; do
  command -v "$tool" >/dev/null || {
    echo "player_table: $tool is needed (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
done
command -v strace >/dev/null || echo "player_table: strace is missing; the silent scene row is left out" >&2
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "player_table: configure $build first (cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release)" >&2; exit 1; }
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || { echo "player_table: $build is not a Release tree" >&2; exit 1; }
grep -qx 'KORVALUME_BUILD_BENCH:BOOL=ON' "$cache" || { echo "player_table: $build was configured without the benchmarks" >&2; exit 1; }
cmake --build "$build" -j4 --target updater updater-publish first_instruction_game >/dev/null

exec python3 "$here/player_table.py" --build "$build" "${args[@]}"
