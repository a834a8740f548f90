#!/usr/bin/env bash
# Installs, only when missing, the Debian packages the build, tests, benchmarks and demo need.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git python3 curl
  libbz2-dev libssl-dev libtinyxml2-dev libfltk1.3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-format hyperfine xvfb
  g++-mingw-w64-x86-64 wine64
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
