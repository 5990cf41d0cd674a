#!/usr/bin/env bash
# Helpers shared by run.sh and test-all.sh (sourced, not run). Expects ROOT and JOBS.

GENERATOR=()
if command -v ninja >/dev/null 2>&1; then
  GENERATOR=(-G Ninja)
fi

# configure <build dir> <cmake args...>: configures only when the cache is missing or args changed.
configure() {
  local dir=$1
  shift
  local stamp="$dir/.quillop-configure-args"
  local args="${GENERATOR[*]} $*"
  if [[ -f $dir/CMakeCache.txt && -f $stamp && $(cat "$stamp") == "$args" ]]; then
    cmake "$dir" >/dev/null || return 1
  else
    rm -f "$stamp"
    cmake -S "$ROOT" -B "$dir" "${GENERATOR[@]}" "$@" || return 1
    printf '%s' "$args" >"$stamp"
  fi
}

build() { cmake --build "$1" -j "$JOBS"; }

# windows_configure <build dir> <toolchain>: the Windows builds as they ship, optimised without
# debug information (which costs a third of the compile time and is of no use under Wine).
# run.sh and test-all.sh share build/win64 through it.
windows_configure() {
  configure "$ROOT/$1" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$2" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${@:3}"
}
win64_configure() { windows_configure build/win64 toolchain-mingw-x86_64.cmake; }

XVFB_PID=
WINE_PREFIX_USED=

cleanup() {
  if [[ -n $WINE_PREFIX_USED ]]; then
    WINEPREFIX=$WINE_PREFIX_USED /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  fi
  if [[ -n $XVFB_PID ]]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_xvfb() {
  local n
  for n in $(seq 97 140); do
    [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    XVFB_PID=$!
    local i
    for i in $(seq 1 50); do
      if [[ -e /tmp/.X11-unix/X$n ]] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
        export DISPLAY=:$n
        echo "Xvfb started on DISPLAY=$DISPLAY"
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.2
    done
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  done
  echo "could not start Xvfb" >&2
  return 1
}

# Builds the Wine prefix once and keeps one Wine server with its services running for the whole
# test run: each test program then starts in well under a second instead of several.
start_wine() {
  local prefix=$1
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  WINE_PREFIX_USED=$prefix
  # With wine32 installed the prefix gets a 32-bit half, made by 32-bit programs: under
  # qemu-user these start in seconds only with a smaller reserved address space (wine-run.sh).
  if [[ $(thirty_two_bit_mode) == emulated ]]; then
    export QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-0x84000000}
  fi
  mkdir -p "$(dirname "$prefix")"
  # All output goes away so no Wine process keeps CTest's or tee's pipes open.
  timeout 300 /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
  timeout 300 /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
  local rc=$?
  "$ROOT/cmake/wine-fonts.sh" "$prefix"
  unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH QEMU_RESERVED_VA
  return $rc
}

# How 32-bit programs run on this machine (install-deps.sh --32bit sets that up): "emulated"
# when binfmt_misc hands them to qemu-user, "native" otherwise.
thirty_two_bit_mode() {
  if grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-i386; then
    echo emulated
  else
    echo native
  fi
}
