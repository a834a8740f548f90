#!/usr/bin/env bash
# Installs, only when missing, the Debian packages the build, tests, benchmarks and demo need.
set -euo pipefail

# Installed without recommended packages, so each one a step needs is named here.
packages=(
  # the build itself
  g++ cmake make pkg-config git
  # the libraries the programs link: bzip2 buffers, digests and publisher signing,
  # the profile XML reader, the window (FLTK is found by header and library, so its
  # package configuration's reference to the separate fluid binary does not matter)
  libbz2-dev libssl-dev libtinyxml2-dev libfltk1.3-dev
  # tests and benchmarks; googletest brings the sources the Windows build compiles
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # python3: the demo's and one end-to-end test's stock web server; curl: the download
  # benchmark's reference; hyperfine: whole-command benchmarks; time: the peak memory of the
  # updater installing a packet above 2 GiB
  python3 curl hyperfine time
  # the player's table (bench/player_table.sh): its web server, and the trace of the updater's
  # ticks during a silent scene fetch
  lighttpd strace
  # formatting check, and the display the window tests start
  clang-format xvfb
  # the fuzz targets: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # the window tests' clicks and keys (XTEST) and their PNG screenshots; the window's font
  libxtst-dev zlib1g-dev fonts-liberation2
  # the Windows cross build and the runner of its tests
  g++-mingw-w64-x86-64 wine64
  # the Windows build's bzip2 and tinyxml2, unpacked from Debian's source packages
  dpkg-dev xz-utils bzip2 debian-archive-keyring
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
