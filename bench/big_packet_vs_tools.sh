#!/usr/bin/env bash
# A first release whose whole tree goes into one patch packet, published with
# `updater-publish release` and installed fresh by the updater from a local lighttpd, beside
# `bzip2 -9` and `bunzip2` of the same tree (as one tar) on one core. Prints the four times, the
# two ratios and how busy the machine was.
#   bench/big_packet_vs_tools.sh [tree-size-in-MiB]     (BUILD_DIR: a Release build folder)
# BIG_PACKET_SUMMARY_JSON=FILE also writes the two ratios as a small benchmark report;
# BIG_PACKET_LOG=FILE keeps the updater's log of the install.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench-release}
size_mib=${1:-1024}

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALUME_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target updater updater-publish korvalume-demo-game >/dev/null
updater=$build/bin/updater
publish=$build/bin/updater-publish

. "$root/bench/static_server.sh"
cd "$work"
seconds() { python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.3f}")' "$1"; }
now() { python3 -c 'import time; print(time.time())'; }

python3 "$root/bench/bench_tools.py" tree tree "$size_mib"
mkdir -p tree/bin && cp "$build/bin/korvalume-demo-game" tree/bin/demo-game
find tree -type f -exec cat {} + >/dev/null  # every program reads from the page cache

# The tools on one core.
tar -C tree -cf tree.tar .
start=$(now)
taskset -c 0 bzip2 -9 -k tree.tar
bzip2_s=$(seconds "$start")
mkdir -p unpacked
start=$(now)
taskset -c 0 bunzip2 -c tree.tar.bz2 | tar -C unpacked -xf -
bunzip2_s=$(seconds "$start")
rm -rf unpacked tree.tar tree.tar.bz2

port=$(free_port)
address=127.0.0.1:$port
"$publish" keygen key >/dev/null
mkdir -p gamedir
cp "$updater" gamedir/updater
printf -- '-language en\n-edition e\n-game g\n-execute bin/demo-game\n-demo_exit 0\n' >config.txt
"$publish" scramble config.bin config.txt gamedir/config.bin

start=$(now)
"$publish" release key tree - site --url "$address/packets/r1" --updater gamedir/updater "$address/updater/updater" \
  --game g --edition e --platform linux >release.log
release_s=$(seconds "$start")
packets=$(find site/packets -name '*.gar' | wc -l)
packet_bytes=$(find site/packets -name '*.gar' -exec stat -c %s {} + | awk '{ s += $1 } END { print s }')

cat >lighttpd.conf <<EOF
server.document-root = "$work/site"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.err"
EOF
lighttpd -D -f lighttpd.conf &
server_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://$address/" && break; sleep 0.1; done
find site -type f -exec cat {} + >/dev/null

start=$(now)
(cd gamedir && KORVALUME_UI=console KORVALUME_UPDATE_SERVER="$address" KORVALUME_PUBLIC_KEY="$(cat ../key.pub)" \
  KORVALUME_SCENE_SERVICE= KORVALUME_BUGREPORT=127.0.0.1:9 timeout 600 ./updater >../updater.out 2>&1)
install_s=$(seconds "$start")
[ -z "${BIG_PACKET_LOG:-}" ] || cp gamedir/updater.log "$BIG_PACKET_LOG"
# The tree as installed: every file of the release, byte for byte once the ones kept scrambled
# on disk (their own name is the key) are descrambled.
(cd tree && find . -type f -print0 | sort -z | xargs -0 sha256sum) >want.sums
mkdir -p check/bin && cp gamedir/bin/demo-game check/bin/
(cd gamedir && find data* -name '*.pak') | while read -r name; do
  mkdir -p "check/$(dirname "$name")"
  "$publish" scramble "$name" "gamedir/$name" "check/$name" >/dev/null
done
(cd check && sha256sum -c --quiet ../want.sums) || { echo "the installed tree differs" >&2; exit 1; }

python3 - "$size_mib" "$packets" "$packet_bytes" "$bzip2_s" "$bunzip2_s" "$release_s" "$install_s" \
  "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "${BIG_PACKET_SUMMARY_JSON:-}" <<'PY'
import json, sys
size, packets, packet_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
bzip2_s, bunzip2_s, release_s, install_s = map(float, sys.argv[4:8])
cores, load, summary = sys.argv[8], sys.argv[9], sys.argv[10]
print(f"one-packet release of {size} MiB ({packets} packet, {packet_bytes} bytes; {cores} cores, load average {load}):")
print(f"  bzip2 -9 of the tree on one core          {bzip2_s:8.2f} s")
print(f"  updater-publish release                   {release_s:8.2f} s   {release_s / bzip2_s:5.2f}x  (target <= 0.25x)")
print(f"  bunzip2 | tar x on one core               {bunzip2_s:8.2f} s")
print(f"  updater, fresh install from lighttpd      {install_s:8.2f} s   {install_s / bunzip2_s:5.2f}x  (target <= 0.25x)")
if summary:
    json.dump({"benchmarks": [
        {"name": "BigPacket/release", "real_time": release_s, "time_unit": "s", "ratio_vs_tools": release_s / bzip2_s},
        {"name": "BigPacket/install", "real_time": install_s, "time_unit": "s", "ratio_vs_tools": install_s / bunzip2_s},
    ]}, open(summary, "w"))
PY
