#!/usr/bin/env bash
# Installs what is missing (and sets up running 32-bit programs, with qemu-user where the
# machine cannot by itself: install-deps.sh --32bit), builds every target and runs every test:
#   1. native build (RelWithDebInfo) + all tests
#   2. 32-bit Linux build (-m32, no ISA-L) + all tests again
#   3. native ThreadSanitizer build + all tests
#   4. native AddressSanitizer/UBSan build + all tests, LeakSanitizer included
#   5. fuzz build (clang, libFuzzer): every kept finding replayed, then each target fuzzed
#   6. Windows x86_64 cross build + all tests under Wine (on a private Xvfb display)
#   7. Windows i686 cross build (beside step 6's tests) + check that its programs need only
#      Windows' own DLLs + its tests under 32-bit Wine, among them the i686 tool's round trip
#      against step 6's (under qemu-user, only the tests that keep no second thread alive)
#   8. packages of the builds of steps 1 and 7: a Debian package of the native build
#      (installed with apt, tried: quillop --version, man -w quillop; then removed), a
#      setup program of the i686 build (installed under Wine for all users and for one user,
#      tried, uninstalled: packaging/nsis/try-setup.sh) and a ZIP of it
#   9. benchmark smoke run (bench/smoke.sh, when present)
# Prints a summary and exits non-zero when any step fails.
# Environment: QUILLOP_JOBS (default 2), QUILLOP_STEPS (e.g. "native win64"; default all),
# QUILLOP_FUZZ_SECONDS (per fuzz target; default 60).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

JOBS=${QUILLOP_JOBS:-2}
STEPS=${QUILLOP_STEPS:-native m32 tsan asan fuzz win64 win32 package bench}
LOGDIR=$ROOT/build/logs

bash "$ROOT/scripts/install-deps.sh" --32bit </dev/null || {
  echo "test-all: installing dependencies failed" >&2
  exit 1
}
mkdir -p "$LOGDIR"
# shellcheck source=scripts/common.sh
source "$ROOT/scripts/common.sh"
# How the 32-bit steps' programs run here (native or emulated), for the steps and their tests.
QUILLOP_32BIT=$(thirty_two_bit_mode)
export QUILLOP_32BIT

# --- bookkeeping -------------------------------------------------------------------------------

declare -a SUMMARY=()
FAILED=0
TESTS_PASSED=0
TESTS_FAILED=0
TESTS_SKIPPED=0

want() { [[ " $STEPS " == *" $1 "* ]]; }

record() {  # record <PASS|FAIL|SKIP> <step> <seconds> [note]
  SUMMARY+=("$(printf '%-4s  %-34s %5ss  %s' "$1" "$2" "$3" "${4:-}")")
  [[ $1 == FAIL ]] && FAILED=1
  return 0
}

banner() { printf '\n==== %s ====\n' "$*"; }

CTEST_PREFIX=()  # command that CTest runs under, e.g. setarch

# run_ctest <build dir> <log name> [ctest args...]: runs CTest, adds its counts to the totals.
run_ctest() {
  local dir=$1 log=$LOGDIR/$2.log
  shift 2
  local rc=0
  # The outer timeout guards against a stray child process keeping CTest's pipes open.
  (cd "$dir" && timeout --kill-after=30 1500 "${CTEST_PREFIX[@]}" ctest --output-on-failure --timeout 300 "$@") \
    2>&1 | tee "$log" || rc=$?
  local line total failed skipped
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ -n $line ]]; then
    failed=$(sed -E 's/.*, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
    # CTest counts a skipped test among the passed ones.
    skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
    TESTS_FAILED=$((TESTS_FAILED + failed))
    TESTS_SKIPPED=$((TESTS_SKIPPED + skipped))
    TESTS_PASSED=$((TESTS_PASSED + total - failed - skipped))
  elif grep -q 'No tests were found' "$log"; then
    echo "test-all: no tests were found in $dir" >&2
    rc=1
  fi
  return $rc
}

# --- X display and Wine ------------------------------------------------------------------------

# --- checks ------------------------------------------------------------------------------------

# Windows' own DLLs, which every Windows installation has. Anything else (libstdc++-6.dll,
# libgcc_s_*.dll, libwinpthread-1.dll, ...) would have to ship beside the program.
SYSTEM_DLLS="kernel32 user32 gdi32 comctl32 comdlg32 shell32 advapi32 msvcrt ole32 oleaut32
  shlwapi uxtheme ws2_32 bcrypt version winmm dwmapi imm32 crypt32 rpcrt4 shcore ntdll winspool.drv
  secur32 userenv psapi dbghelp api-ms-win-core-synch-l1-2-0 powrprof setupapi"

check_system_dlls_only() {  # check_system_dlls_only <objdump> <dir>
  local objdump=$1 dir=$2 bad=0 count=0 exe dll
  while IFS= read -r -d '' exe; do
    count=$((count + 1))
    while IFS= read -r dll; do
      local name
      name=$(tr '[:upper:]' '[:lower:]' <<<"${dll%.[dD][lL][lL]}")
      if [[ " $(echo $SYSTEM_DLLS) " != *" $name "* ]]; then
        echo "  ${exe#"$dir"/} imports $dll, which is not part of Windows"
        bad=1
      fi
    done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  done < <(find "$dir" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/wineprefix/*' -print0)
  if [[ $count -eq 0 ]]; then
    echo "  no programs found in $dir"
    return 1
  fi
  echo "  checked $count programs"
  return $bad
}

# The Debian package installs as a user would install it, works, and leaves nothing behind
# when removed.
check_deb() {  # check_deb <package file>
  local deb=$1 sudo=() rc=0 path
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\): /  \1: /p'
  mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|')
  printf '  %s\n' "${files[@]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y "$deb" </dev/null || return 1
  local version page
  version=$(/usr/bin/quillop --version) || rc=1
  page=$(man -w quillop) || rc=1
  echo "  installed: $version; manual page: $page"
  [[ $page == /usr/share/man/man1/quillop.1* ]] || rc=1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y quillop </dev/null || rc=1
  if dpkg-query -W -f='${Status}' quillop 2>/dev/null | grep -q 'ok installed'; then
    echo "  quillop is still installed"
    rc=1
  fi
  for path in "${files[@]}"; do
    if [[ -e $path ]]; then
      echo "  left behind: $path"
      rc=1
    fi
  done
  return $rc
}

# The Windows ZIP holds exactly the two programs (32-bit ones), the README and the licence.
check_zip() {  # check_zip <zip file>
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted(n for n in z.namelist() if not n.endswith("/"))
    print("\n".join("  " + n for n in names))
    top = names[0].split("/")[0]
    expected = sorted(top + "/" + n for n in ("Quillop.exe", "cli/quillop.exe", "README.md", "LICENSE"))
    if names != expected:
        sys.exit("  expected " + ", ".join(expected))
    for name in names:
        if name.endswith(".exe"):
            data = z.read(name)
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 4)[0] != 0x14C:
                sys.exit("  %s is no 32-bit Windows program" % name)
PY
}

# --- steps -------------------------------------------------------------------------------------

step() {  # step <id> <title> <function>
  local id=$1 title=$2 fn=$3
  if ! want "$id"; then
    return 0
  fi
  banner "$title"
  local start=$SECONDS
  NOTE=
  if "$fn"; then
    record PASS "$title" $((SECONDS - start)) "$NOTE"
  else
    record FAIL "$title" $((SECONDS - start)) "$NOTE"
  fi
}

native_configure() { configure build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOP_BUILD_BENCH=ON; }

step_native() {
  native_configure || return 1
  build build/native || return 1
  run_ctest build/native native -j "$JOBS"
}

# The core, the engine and the tool as a 32-bit Linux program, with the whole native suite:
# offsets and sizes at 32 bits, and the CRC's portable kernels (no ISA-L).
step_m32() {
  configure build/m32 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/linux-m32.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 1
  build build/m32 || return 1
  NOTE="(32-bit programs run $QUILLOP_32BIT)"
  run_ctest build/m32 m32 -j "$JOBS"
}

step_tsan() {
  # -O1 keeps ThreadSanitizer's reports exact and compiles a third faster than -O2; line tables
  # (-g1) are all a report's stack needs.
  configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DQUILLOP_TSAN=ON || return 1
  build build/tsan || return 1
  # Address-space randomisation wider than ThreadSanitizer's layout expects makes it abort at
  # start on some kernels; without randomisation the layout is always the expected one.
  CTEST_PREFIX=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    CTEST_PREFIX=(setarch "$(uname -m)" -R)
  fi
  local rc=0
  # The whole-system tests trace and kill the tool from outside: nothing for a sanitizer to see.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    run_ctest build/tsan tsan -j "$JOBS" -LE system || rc=$?
  CTEST_PREFIX=()
  return $rc
}

step_asan() {
  configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DQUILLOP_ASAN=ON || return 1
  build build/asan || return 1
  ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 ${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}" \
    run_ctest build/asan asan -j "$JOBS" -LE system
}

step_fuzz() {
  if [[ ! -f $ROOT/tests/fuzz/run.sh ]]; then
    NOTE="(no fuzz targets yet: skipped)"
    return 0
  fi
  CXX=clang++ CC=clang configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOP_FUZZ=ON \
    || return 1
  build build/fuzz || return 1
  run_ctest build/fuzz fuzz -j "$JOBS" || return 1
  bash "$ROOT/tests/fuzz/run.sh" "$ROOT/build/fuzz" "${QUILLOP_FUZZ_SECONDS:-60}" </dev/null
}

# The 32-bit build: the shipped programs and their tests, which run under 32-bit Wine in the
# x86_64 build's prefix; its tool is the reference the i686 tool's round trip is compared with.
build_win32() {
  windows_configure build/win32 toolchain-mingw-i686.cmake -DQUILLOP_BUILD_TESTS=ON \
    -DQUILLOP_WINE_PREFIX="$ROOT/build/win64/wineprefix" \
    -DQUILLOP_ROUNDTRIP_REFERENCE="$ROOT/build/win64/cli/quillop.exe" &&
    JOBS=1 build build/win32
}
WIN32_BUILD_PID=

step_win64() {
  win64_configure || return 1
  build build/win64 || return 1
  # The Wine tests run one program at a time and leave a core mostly idle: the 32-bit build
  # takes it meanwhile, and its step below waits for it.
  if want win32; then
    build_win32 >"$LOGDIR/win32-build.log" 2>&1 &
    WIN32_BUILD_PID=$!
  fi
  start_xvfb || return 1
  start_wine "$ROOT/build/win64/wineprefix" || {
    echo "test-all: could not set up the Wine prefix" >&2
    return 1
  }
  # One test program at a time: they share the Wine server and the display.
  run_ctest build/win64 win64
}

step_win32() {
  if [[ -n $WIN32_BUILD_PID ]]; then
    echo "waiting for the build started beside the Wine tests (log: $LOGDIR/win32-build.log)"
    local rc=0
    wait "$WIN32_BUILD_PID" || rc=$?
    tail -n 5 "$LOGDIR/win32-build.log"
    [[ $rc -eq 0 ]] || return 1
  else
    build_win32 || return 1
  fi
  echo "Checking that every program imports only Windows' own DLLs:"
  check_system_dlls_only i686-w64-mingw32-objdump "$ROOT/build/win32" || return 1

  # The round trip's reference and the prefix come from the x86_64 build.
  if ! want win64; then
    { win64_configure && build build/win64; } || return 1
  fi
  [[ -n $XVFB_PID ]] || start_xvfb || return 1
  start_wine "$ROOT/build/win64/wineprefix" || return 1
  NOTE="(32-bit programs run $QUILLOP_32BIT)"
  # Under qemu-user only the tests that keep no second thread alive run (cmake/wine-run.sh),
  # each once: a failure there is a 32-bit fault of ours, not the emulator's.
  run_ctest build/win32 win32
}

# Packages the builds of the native and i686 steps (builds them first only when those
# steps did not run).
step_package() {
  if ! want native; then
    { native_configure && build build/native; } || return 1
  fi
  if ! want win32; then
    build_win32 || return 1
  fi
  rm -f build/native/quillop_*.deb build/win32/quillop-*.zip build/win32/quillop-*-setup.exe
  (cd build/native && cpack -G DEB) || return 1
  local deb zip
  deb=$(ls "$ROOT"/build/native/quillop_*.deb) || return 1
  echo "Debian package $deb:"
  check_deb "$deb" || return 1
  (cd build/win32 && cpack -G ZIP) || return 1
  zip=$(ls "$ROOT"/build/win32/quillop-*-win32.zip) || return 1
  echo "ZIP $zip:"
  check_zip "$zip" || return 1
  (cd build/win32 && cpack -G NSIS) || return 1
  local setup
  setup=$(ls "$ROOT"/build/win32/quillop-*-win32-setup.exe) || return 1
  local version=${setup##*/quillop-}
  version=${version%-win32-setup.exe}
  echo "setup program $setup ($(stat -c %s "$setup") bytes):"
  [[ -n $XVFB_PID ]] || start_xvfb || return 1
  start_wine "$ROOT/build/win64/wineprefix" || return 1
  bash "$ROOT/packaging/nsis/try-setup.sh" "$setup" "$version" \
    "$ROOT/build/win64/wineprefix" </dev/null
}

step_bench() {
  if [[ ! -f $ROOT/bench/smoke.sh ]]; then
    NOTE="(no bench/smoke.sh: skipped)"
    echo "no bench/smoke.sh yet"
    return 0
  fi
  bash "$ROOT/bench/smoke.sh" "$ROOT/build/native" </dev/null
}

step native "native build + tests" step_native
step m32 "32-bit Linux build + tests" step_m32
step tsan "native ThreadSanitizer + tests" step_tsan
step asan "native AddressSanitizer + tests" step_asan
step fuzz "fuzz build, regressions + fuzzing" step_fuzz
step win64 "Windows x86_64 build + tests (Wine)" step_win64
step win32 "Windows i686 build + tests (32-bit Wine)" step_win32
step package "packages: Debian (installed), setup program (Wine), ZIP" step_package
step bench "benchmark smoke" step_bench

banner "Summary"
printf '%s\n' "${SUMMARY[@]}"
if [[ $FAILED -ne 0 ]]; then
  echo "test-all: FAILED"
else
  echo "test-all: all steps passed"
fi
echo "tests: $TESTS_PASSED passed, $TESTS_FAILED failed, $TESTS_SKIPPED skipped"
exit $FAILED
