#!/usr/bin/env bash
# The demo: builds the updater if needed and publishes four releases of a small sample game with
# `updater-publish release`, as a publisher would: the game program (the demo game) ships inside
# every release's tree, the fourth release names a new updater. They are served by a local web
# server and checked with `updater-publish verify`; the oldest is installed into a fresh game
# folder, and the updater renews itself, brings the game to the newest release and then starts
# the installed game program under its supervision. Everything runs on 127.0.0.1 and in a
# temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

build=${DEMO_BUILD_DIR:-$root/build/demo}
echo "== building the updater and the publishing tool in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVALUME_BUILD_TESTS=OFF -DKORVALUME_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target updater updater-publish korvalume-demo-game >/dev/null
updater=$build/bin/updater
publish=$build/bin/updater-publish
demo_game=$build/bin/korvalume-demo-game

work=$(mktemp -d "${TMPDIR:-/tmp}/korvalume-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -z "${DEMO_KEEP:-}" ]; then rm -rf "$work"; else echo "== kept $work"; fi
}
trap cleanup EXIT
cd "$work"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
address=127.0.0.1:$port
game=demo
edition=demo
# The Linux updater reads its version files below <game>/linux/live/<edition>/ (its
# KORVALUME_PLATFORM setting; a Windows updater reads <game>/pc/...), so one server carries both.
platform=linux
site=site

echo "== making a signing key"
"$publish" keygen key >/dev/null
public_key=$(cat key.pub)

echo "== preparing a fresh game folder"
mkdir -p gamedir
cp "$updater" gamedir/updater
# The game program is a file of the releases, started by the updater from the game folder once
# the update is done; -demo_exit is one of the options it receives (a non-zero value would make
# the updater open a crash report).
printf -- '-language en\n-edition %s\n-game %s\n-execute bin/demo-game\n-demo_exit 0\n' "$edition" "$game" >config.txt
"$publish" scramble config.bin config.txt gamedir/config.bin

echo "== the release trees: demo/releases/k and the game program as bin/demo-game"
for k in 1 2 3; do
  mkdir -p "tree$k/bin"
  cp -R "$root/demo/releases/$k/." "tree$k/"
  cp "$demo_game" "tree$k/bin/demo-game"
done

# Each release goes into the same folder, which is laid out as the server serves it; the command
# prints what to upload in which order (a real publisher uploads those files, the demo serves the
# folder itself). Its packets go where --url says, a folder per release.
release() {
  "$publish" release key "$@" --game "$game" --edition "$edition" --platform "$platform" | sed 's/^/   /'
}
echo "== release 1 (version 0 before it names the updater the game folder has)"
release tree1 - "$site" --url "$address/packets/r1" --updater gamedir/updater "$address/updater/updater"
for k in 2 3; do
  echo "== release $k"
  release "tree$k" "$site" "$site" --url "$address/packets/r$k"
done
echo "== release 4: the same game files, and a new updater"
# The new updater is the same program with a marker appended: different bytes, so a different
# hash, which is all that tells an updater that it is to be renewed. A new program gets an
# address of its own, so version files already served keep naming what lies at theirs.
cp "$updater" new-updater
printf '\nkorvalume demo: release 4 updater\n' >>new-updater
release tree3 "$site" "$site" --url "$address/packets/r4" --updater new-updater "$address/updater/r4/updater"
echo "   release 4 names the updater $(sha256sum new-updater | cut -c1-16)..."

echo "== installing release 1 into the game folder (the updater's installation mode)"
cp "$site/packets/r1/${game}_patch_$platform.gar" gamedir/
printf -- '-language en\n-edition %s\n-game %s\n-install %s_patch_%s.gar\n' "$edition" "$game" "$game" "$platform" >install.txt
"$publish" scramble install.cfg install.txt gamedir/install.cfg
(cd gamedir && KORVALUME_UI=console KORVALUME_UPDATE_SERVER=127.0.0.1:9 ./updater -config install.cfg >/dev/null)
rm -f "gamedir/${game}_patch_$platform.gar" gamedir/install.cfg
echo "   installed release $(cat gamedir/VERSION)"

echo "== serving $site on http://$address/"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >server.log 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break
  sleep 0.1
done

echo "== checking the server as a fresh player's updater meets it (updater-publish verify)"
set +e
"$publish" verify key.pub "http://$address" --game "$game" --edition "$edition" --platform "$platform" | sed 's/^/   /'
verified=${PIPESTATUS[0]}
set -e

echo "== running the updater in the game folder"
echo "   installed updater $(sha256sum gamedir/updater | cut -c1-16)..."
set +e
# The demo has no scene service (an empty address turns the scene update off) and no crash-report
# endpoint (its address points at a closed loopback port), so nothing leaves the machine. With a
# display the updater shows its window (it closes by itself when the update is done); without one
# it reports here.
export KORVALUME_UPDATE_SERVER="$address" KORVALUME_PUBLIC_KEY="$public_key" \
  KORVALUME_SCENE_SERVICE= KORVALUME_BUGREPORT=127.0.0.1:9
(cd gamedir && timeout 120 ./updater)
status=$?
set -e
echo "== the first updater ended with exit code $status after starting the new one"
# The new updater replaces the old one and starts it; that run updates the game and launches it.
# Each of them writes updater.log afresh: the renewed run is done once its log says so.
for _ in $(seq 600); do
  grep -q '|deletefile ' gamedir/updater.log 2>/dev/null && grep -q '|return ' gamedir/updater.log && break
  sleep 0.2
done
for _ in $(seq 100); do [ -f gamedir/game.log ] && break; sleep 0.2; done
sleep 1
echo "   updater now $(sha256sum gamedir/updater | cut -c1-16)... ($(ls gamedir | grep -c '_updater$') downloaded copies left)"
echo "== what it fetched:"
sed -n 's/.*"GET \([^? "]*\).*" \([0-9]*\) .*/   \2 \1/p' server.log
echo "== updater.log:"
sed 's/^/   /' gamedir/updater.log | grep -v '|download ' || true
echo "== the game folder now holds release $(cat gamedir/VERSION), its game program as installed:"
ls -l gamedir/bin/demo-game | sed 's/^/   /'
(cd gamedir && find . -type f ! -name 'updater*' ! -name '*.log' ! -name config.bin | sort | sed 's/^/   /')
echo "== what the game received and logged (game.log, UTF-16LE):"
game_log=$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().decode("utf-16-le"), end="")' gamedir/game.log)
printf '%s\n' "$game_log" | sed 's/^/   /'
[ "$verified" -eq 0 ] && [ "$status" -eq 0 ] && [ "$(cat gamedir/VERSION)" = "1.2" ] &&
  [[ "$game_log" == *"-versionhash 4.demo"* ]] && cmp -s gamedir/updater "$site/updater/r4/updater" &&
  cmp -s gamedir/bin/demo-game "$demo_game"
