#!/usr/bin/env bash
# Installs every Debian package Quillop's builds, tests, packages and tools need
# (dpkg-dev and file: CPack's Debian package looks up the libraries the tool needs;
# man-db and groff-base: the manual page is rendered in a test and found after install).
# Skips apt entirely when all of them are present, so repeated local runs stay fast.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev libisal-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  gcc-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 fonts-wine libxrender1 libxrandr2 libxcursor1 libxi6 libxinerama1 libxcomposite1
  libxfixes3 xvfb xauth x11-utils util-linux
  hyperfine time lame sox mpg123 python3 python3-mutagen python3-matplotlib imagemagick
  clang-format clang libclang-rt-14-dev strace e2fsprogs
  dpkg-dev file man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
