#!/usr/bin/env bash
# Builds the third-party libraries of the Windows programs (bzip2 and tinyxml2) as static
# mingw-w64 libraries from Debian's source packages, into one prefix:
#   <folder>/include, <folder>/lib/libbz2.a, <folder>/lib/libtinyxml2.a
# The source packages come through a private apt sources list and state folder, so the
# system's apt configuration is never changed. The versions are pinned: the same tree always
# links the same library code. A second run with a finished build does nothing.
#
# Usage: windows-deps.sh [folder] (default build/windows-deps); prints nothing on a cached run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$(realpath -m "${1:-build/windows-deps}")

# Debian bookworm's releases of the two libraries the Linux build links.
bzip2_version=1.0.8-5
tinyxml2_version=9.0.0+dfsg-3.1
triple=x86_64-w64-mingw32
cc=$(command -v $triple-gcc-posix || command -v $triple-gcc)
cxx=$(command -v $triple-g++-posix || command -v $triple-g++)
ar=$triple-ar

stamp="$out/built.stamp"
wanted="bzip2=$bzip2_version tinyxml2=$tinyxml2_version cc=$($cc -dumpversion)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

case "$out" in
  / | "$root" | "$root/build") echo "windows-deps: refusing to build into $out" >&2 && exit 1 ;;
esac
echo "windows-deps: building bzip2 $bzip2_version and tinyxml2 $tinyxml2_version for $triple"
rm -rf "$out"
apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" \
  "$apt_dir/preferences.d" "$out/src" "$out/include" "$out/lib"
cat >"$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
EOF
# Every path apt would read or write points into the private folder; the system's package
# status is only read.
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${apt_options[@]}" update -qq
(cd "$out/src" && apt-get "${apt_options[@]}" source -qq \
  "bzip2=$bzip2_version" "tinyxml2=$tinyxml2_version" >/dev/null)

flags=(-O2 -DNDEBUG)

# bzip2: the library part of the sources (the command-line programs are not needed).
bz="$out/src/bzip2-${bzip2_version%-*}"
objs=()
for f in blocksort huffman crctable randtable compress decompress bzlib; do
  "$cc" "${flags[@]}" -D_FILE_OFFSET_BITS=64 -c "$bz/$f.c" -o "$out/src/bz_$f.o"
  objs+=("$out/src/bz_$f.o")
done
"$ar" rcs "$out/lib/libbz2.a" "${objs[@]}"
cp "$bz/bzlib.h" "$out/include/"

# tinyxml2: one source file.
tx=$(echo "$out"/src/tinyxml2-*/)
"$cxx" "${flags[@]}" -std=c++17 -c "$tx/tinyxml2.cpp" -o "$out/src/tinyxml2.o"
"$ar" rcs "$out/lib/libtinyxml2.a" "$out/src/tinyxml2.o"
cp "$tx/tinyxml2.h" "$out/include/"

echo "$wanted" >"$stamp"
echo "windows-deps: done ($out)"
