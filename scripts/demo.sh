#!/usr/bin/env bash
# The demo: builds the updater if needed, publishes three releases of a small sample game on a
# local web server, installs the oldest into a fresh game folder and lets the updater bring it
# to the newest release, renewing itself on the way (release 4 names a new updater), and then
# launch the demo game under its supervision. Everything runs on 127.0.0.1 and in a temporary
# folder.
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
versions=srv/$game/pc/live/$edition

echo "== making a signing key"
"$publish" keygen key >/dev/null
public_key=$(cat key.pub)

echo "== preparing a fresh game folder"
mkdir -p gamedir "$versions"
cp "$updater" gamedir/updater
# The demo game, launched and supervised by the updater once the update is done; -demo_exit is
# one of the options it receives (a non-zero value would make the updater open a crash report).
printf -- '-language en\n-edition %s\n-game %s\n-execute %s\n-demo_exit 0\n' "$edition" "$game" "$demo_game" >config.txt
"$publish" scramble config.bin config.txt gamedir/config.bin

echo "== building and signing three releases of demo/releases"
"$publish" first-version gamedir/updater "$address/updater/updater" v0
for k in 1 2 3; do
  mkdir -p "srv/packets/r$k"
  "$updater" -release 1 -language en -edition "$edition" -game "$game" \
    -old_version "v$((k - 1))" -old_hashes "h$((k - 1))" -new_version "v$k" -new_hashes "h$k" \
    -source "$root/demo/releases/$k" -target "srv/packets/r$k" -tag "$game" \
    -url "$address/packets/r$k" -platform pc >/dev/null
  echo "   release $k: $(ls "srv/packets/r$k" | tr '\n' ' ')"
done
echo "== publishing release 4: the same game files, and a new updater"
# The new updater is the same program with a marker appended: different bytes, so a different
# hash, which is all that tells an updater that it is to be renewed.
mkdir -p srv/packets/r4 srv/updater
"$updater" -release 1 -language en -edition "$edition" -game "$game" \
  -old_version v3 -old_hashes h3 -new_version v4 -new_hashes h4 \
  -source "$root/demo/releases/3" -target srv/packets/r4 -tag "$game" \
  -url "$address/packets/r4" -platform pc >/dev/null
cp "$updater" srv/updater/updater
printf '\nkorvalume demo: release 4 updater\n' >>srv/updater/updater
"$publish" set-updater v4 srv/updater/updater "$address/updater/updater"
echo "   release 4 names the updater $(sha256sum srv/updater/updater | cut -c1-16)..."
for k in 0 1 2 3 4; do "$publish" sign key "v$k" "$versions/v$k.txt.bin"; done
# Each release's manifest, signed with the same key, lets the updater check every packet and file
# one by one; v0 comes from first-version and has none.
for k in 1 2 3 4; do "$publish" sign key "v$k.manifest" "$versions/v$k.manifest.bin"; done
cp "$versions/v4.manifest.bin" "$versions/_main.manifest.bin"
cp "$versions/v4.txt.bin" "$versions/_main.txt.bin"

echo "== installing release 1 into the game folder (the updater's installation mode)"
cp "srv/packets/r1/${game}_patch_pc.gar" gamedir/
printf -- '-language en\n-edition %s\n-game %s\n-install %s_patch_pc.gar\n' "$edition" "$game" "$game" >install.txt
"$publish" scramble install.cfg install.txt gamedir/install.cfg
(cd gamedir && KORVALUME_UI=console KORVALUME_UPDATE_SERVER=127.0.0.1:9 ./updater -config install.cfg >/dev/null)
rm -f "gamedir/${game}_patch_pc.gar" gamedir/install.cfg
echo "   installed release $(cat gamedir/VERSION)"

echo "== serving the releases on http://$address/"
python3 -m http.server "$port" --bind 127.0.0.1 --directory srv >server.log 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break
  sleep 0.1
done

echo "== running the updater in the game folder"
echo "   installed updater $(sha256sum gamedir/updater | cut -c1-16)..."
set +e
# The demo publishes no scene service and no crash-report endpoint: those addresses point at a
# closed loopback port so nothing leaves the machine. With a display the updater shows its
# window (it closes by itself when the update is done); without one it reports here.
export KORVALUME_UPDATE_SERVER="$address" KORVALUME_PUBLIC_KEY="$public_key" \
  KORVALUME_SCENE_SERVICE=127.0.0.1:9 KORVALUME_BUGREPORT=127.0.0.1:9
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
echo "== the game folder now holds release $(cat gamedir/VERSION):"
(cd gamedir && find . -type f ! -name 'updater*' ! -name '*.log' ! -name config.bin | sort | sed 's/^/   /')
echo "== what the game received and logged (game.log, UTF-16LE):"
game_log=$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().decode("utf-16-le"), end="")' gamedir/game.log)
printf '%s\n' "$game_log" | sed 's/^/   /'
[ "$status" -eq 0 ] && [ "$(cat gamedir/VERSION)" = "1.2" ] && [[ "$game_log" == *"-versionhash 4.demo"* ]] &&
  cmp -s gamedir/updater srv/updater/updater
