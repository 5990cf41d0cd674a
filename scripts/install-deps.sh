#!/usr/bin/env bash
# Installs every Debian package Quillop's builds, tests, packages and tools need
# (dpkg-dev and file: CPack's Debian package looks up the libraries the tool needs;
# man-db and groff-base: the manual page is rendered in a test and found after install;
# nsis: CPack makes the Windows setup program with it).
# Skips apt entirely when all of them are present, so repeated local runs stay fast.
#
# --32bit also makes the machine run 32-bit programs, for the -m32 Linux build's tests and
# the i686 Windows programs under 32-bit Wine: it adds the i386 architecture and installs
# g++-multilib, lib32z1-dev and wine32, then tries a tiny 32-bit program. Only where that
# fails (a kernel without IA-32 emulation) does it install qemu-user-static and register it
# with binfmt_misc for i386 programs; QUILLOP_EMULATE_32BIT=1 registers it even where 32-bit
# programs would run by themselves, to try the emulated case. It says what it did.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  gcc-mingw-w64-x86-64-posix gcc-mingw-w64-i686-posix
  binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 fonts-wine libxrender1 libxrandr2 libxcursor1 libxi6 libxinerama1 libxcomposite1
  libxfixes3 xvfb xauth x11-utils xdotool util-linux
  hyperfine time lame sox mpg123 ffmpeg python3 python3-mutagen python3-matplotlib imagemagick
  python3-numpy cuetools
  mpv gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  clang-format clang libclang-rt-14-dev strace e2fsprogs
  dpkg-dev file man-db groff-base nsis
)
want_32bit=0
if [[ ${1:-} == --32bit ]]; then
  want_32bit=1
  packages+=(g++-multilib lib32z1-dev wine32:i386)
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
apt_updated=0

install_missing() {  # install_missing <package>...
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  if [[ ${#missing[@]} -eq 0 ]]; then
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  if [[ $apt_updated -eq 0 ]]; then
    "${SUDO[@]}" apt-get update
    apt_updated=1
  fi
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}

# wine32 comes from the i386 architecture, which apt must know before its update.
if [[ $want_32bit -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: adding the i386 architecture (for wine32)"
  "${SUDO[@]}" dpkg --add-architecture i386
fi
install_missing "${packages[@]}"
echo "install-deps: all ${#packages[@]} packages present"
[[ $want_32bit -eq 1 ]] || exit 0

# --- running 32-bit programs ---------------------------------------------------------------
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-i386
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void) { return 42; }\n' >"$probe_dir/probe.c"
gcc -m32 "$probe_dir/probe.c" -o "$probe_dir/probe"
runs_32bit() { "$probe_dir/probe" 2>/dev/null; [[ $? -eq 42 ]]; }

if [[ -f $entry ]] && grep -qx enabled "$entry"; then
  echo "install-deps: 32-bit programs run under qemu-user (binfmt_misc entry qemu-i386, set up before)"
elif runs_32bit && [[ ${QUILLOP_EMULATE_32BIT:-0} != 1 ]]; then
  echo "install-deps: 32-bit programs run natively"
  exit 0
else
  if runs_32bit; then
    echo "install-deps: 32-bit programs would run natively; QUILLOP_EMULATE_32BIT=1 asks for qemu-user"
  else
    echo "install-deps: this machine cannot run 32-bit programs by itself; setting up qemu-user"
  fi
  install_missing qemu-user-static
  if [[ ! -f $binfmt/register ]]; then
    echo "install-deps: mounting binfmt_misc on $binfmt"
    "${SUDO[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  if [[ -f $entry ]]; then
    echo "install-deps: enabling the binfmt_misc entry qemu-i386 again"
    echo 1 | "${SUDO[@]}" tee "$entry" >/dev/null
  else
    # Debian registers no i386 entry on amd64. Magic and mask match i386 ELF executables and
    # shared objects; F opens the interpreter now, so it also serves other mount namespaces.
    echo "install-deps: registering /usr/bin/qemu-i386-static for i386 programs (binfmt_misc entry qemu-i386)"
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' |
      "${SUDO[@]}" tee "$binfmt/register" >/dev/null
  fi
fi
if ! runs_32bit; then
  echo "install-deps: a 32-bit program still does not run" >&2
  exit 1
fi
echo "install-deps: a 32-bit program runs under qemu-user"
