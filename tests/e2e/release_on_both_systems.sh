#!/usr/bin/env bash
# Builds one release from the same game tree with the Linux updater and with updater.exe under
# Wine and compares everything the release mode writes byte for byte: the version file, its
# manifest, the hash list and every packet. Folder listings come back in different orders on the two systems
# (and Wine marks dot files hidden), so any walk that followed the listing, or skipped hidden
# entries on one side only, gives two releases here.
#
# Usage: release_on_both_systems.sh LINUX_UPDATER WINE UPDATER_EXE
# Wine's environment (WINEPREFIX and the rest) comes from the caller. Exits non-zero with the
# first difference when the releases differ or either run fails.
set -euo pipefail
linux_updater=$(realpath "$1")
wine=$2
windows_updater=$(realpath "$3")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "release on both systems: $*" >&2
  exit 1
}

# The previous release's header lines, as the release mode needs them.
old_version() { printf 'MagicVersionFile\r\n%s h/p/updater\r\n6\r\n' "$(printf 'a%.0s' $(seq 64))"; }

# Names whose byte order differs from a case-blind or listing order ("B" < "_" < "a"), a file
# beside a folder of the same stem ("alpha.txt" sorts before "alpha/..."), a dot file, names
# with a blank and outside ASCII, an empty file, unscrambled names (no or an executable
# extension) and one packet large enough to compress in several blocks.
make_tree() {
  local root=$1
  mkdir -p "$root/alpha/sub" "$root/Zeta" "$root/_under" "$root/ünï"
  printf 'lower a' >"$root/a.txt"
  printf 'upper B' >"$root/B.txt"
  printf 'under' >"$root/_under/x.dat"
  printf 'stem file' >"$root/alpha.txt"
  printf 'in alpha' >"$root/alpha/b.dat"
  printf 'upper in alpha' >"$root/alpha/C.dat"
  printf 'deep' >"$root/alpha/sub/deep.bin"
  printf 'zeta' >"$root/Zeta/one.txt"
  printf 'hidden' >"$root/.hidden.txt"
  printf 'blank' >"$root/a b.txt"
  printf 'accented' >"$root/ünï/é.txt"
  : >"$root/empty.txt"
  printf 'MZ tool' >"$root/tool.exe"
  printf 'read me' >"$root/README"
  # The same poorly compressible bytes on every call.
  awk 'BEGIN { srand(7); for (i = 0; i < 300000; i++) printf "%c", 33 + int(rand() * 94) }' >"$root/big.dat"
}

# One publisher folder: release 1 of a smaller tree (its hash list is the old one of release 2,
# so release 2 holds a patch against files that did not change), then the tree of release 2.
make_publisher() {
  local dir=$1
  mkdir -p "$dir/out"
  old_version >"$dir/old.txt"
  make_tree "$dir/src"
}

release_args=(-language en -edition e -game g -release 1 -old_version old.txt -old_hashes old_hashes.txt
  -new_version new.txt -new_hashes new_hashes.txt -source src -target out -tag v7 -url http://h/p -platform pc)

# The previous hash list comes from a Linux release of an older tree, the same for both runs.
mkdir -p "$work/first"
make_publisher "$work/first"
rm "$work/first/src/a.txt" "$work/first/src/alpha/sub/deep.bin"
printf 'changed later' >"$work/first/src/B.txt"
(cd "$work/first" && "$linux_updater" "${release_args[@]}" -old_hashes none.txt >/dev/null 2>&1) ||
  fail "the Linux release of the first tree failed: $(cat "$work/first/updater.log" 2>/dev/null)"

for side in linux windows; do
  make_publisher "$work/$side"
  cp "$work/first/new_hashes.txt" "$work/$side/old_hashes.txt"
done
# Hidden and system entries are walked like any other; Wine keeps the attributes where the file
# system takes extended attributes.
(cd "$work/windows/src" && "$wine" cmd /c attrib +h +s B.txt >/dev/null 2>&1) || true

status=0
(cd "$work/linux" && "$linux_updater" "${release_args[@]}" >/dev/null 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the Linux release failed (exit status $status): $(cat "$work/linux/updater.log" 2>/dev/null)"
(cd "$work/windows" && "$wine" "$windows_updater" "${release_args[@]}" </dev/null >/dev/null 2>&1) || status=$?
[ "$status" -eq 0 ] ||
  fail "the release of updater.exe under Wine failed (exit status $status): $(cat "$work/windows/updater.log" 2>/dev/null)"

# The runs' own logs carry times; everything else either side wrote must match.
for side in linux windows; do rm -f "$work/$side"/*.log "$work/$side"/watchdog*; done
packets=$(find "$work/linux/out" -type f | wc -l)
[ "$packets" -gt 0 ] || fail "the Linux release wrote no packet"
for written in new.txt new.txt.manifest new_hashes.txt; do
  [ -s "$work/linux/$written" ] || fail "the Linux release wrote no $written"
done
if ! differences=$(diff -r "$work/linux" "$work/windows" 2>&1); then
  fail "Linux and Windows built different releases from the same tree:
$differences
--- version file (Linux)
$(cat "$work/linux/new.txt")
--- version file (Windows)
$(cat "$work/windows/new.txt")
--- hash list (Linux)
$(cat "$work/linux/new_hashes.txt")
--- hash list (Windows)
$(cat "$work/windows/new_hashes.txt")"
fi
echo "release on both systems: identical releases ($packets packets, version file, manifest and hash list)"
