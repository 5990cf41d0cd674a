#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh <wine prefix> <program.exe> [args...]
# CTest uses it as the cross-compiling emulator of both Windows builds. The prefix is a 64-bit
# one (WoW64), created quietly on first use; a 32-bit program runs in it through Wine's 32-bit
# loader, a 64-bit one and Wine's own programs (reg, ...) through the 64-bit one.
#
# Where 32-bit programs run under qemu-user (QUILLOP_32BIT=emulated; when unset, the binfmt_misc
# entry qemu-i386 says so), qemu gets a smaller reserved address space, and the tests that
# the emulator cannot carry are left out (see emulator_filter below).
set -euo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 <wine prefix> <program.exe> [args...]" >&2
  exit 2
fi
export WINEPREFIX=$1
shift
export WINEDEBUG=-all
# No Mono/Gecko install dialogs: programs here need neither .NET nor the HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# The machine field of a PE program's header: 14c for i386, 8664 for x86_64.
pe_machine() {
  local offset
  offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || return 0
  [[ -n $offset ]] || return 0
  od -An -tx2 -j$((offset + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}

emulated_32bit() {
  case ${QUILLOP_32BIT:-} in
    emulated) return 0 ;;
    native) return 1 ;;
  esac
  # The entry scripts/install-deps.sh --32bit registers where 32-bit programs need qemu-user.
  grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-i386
}

# Tests left out when the 32-bit program runs under qemu-user (qemu 7.2, Wine 8): with three or
# more threads of a 32-bit Wine program alive at once, qemu itself dies of a segmentation fault
# (or Wine reports an illegal instruction or a broken server pipe, or the program hangs) at some
# point: a program of a few lines that keeps two threads besides its main one does it too,
# whatever the reserved address space and also on one CPU, while a -m32 Linux program with
# eight threads at a time runs. Which test meets it varies from run to run; these
# are the ones that met it here, every one of them passing in the x86_64 build under Wine.
# A GoogleTest negative filter per program, each test with what brings the threads.
emulator_filter() {
  local tests=()
  case $1 in
    platform_tests.exe)
      tests+=(RandomTest.SafeFromSeveralThreads)  # four threads drawing at once
      ;;
    engine_tests.exe)
      tests+=(
        WrapThreadTest.FailuresLeaveNoTemporaryFileAndNoDestination  # joins past the writer thread's start
        MP3WrapperTest.DestroyingItDuringAJoinCancelsAndDropsItsEvents  # worker and writer threads, cancelled
        TempFilesTest.*  # after the joins above, their threads still ending
      )
      ;;
    faults_tests.exe)
      tests+=(ExtensionSweep.* FaultSweep.NewJoin)  # a join per fault, with worker and writer threads
      ;;
    cli_unit_tests.exe)
      # No thread of its own: met the fault after the joins of the tests before it.
      tests+=(SplitSelfTest.ForceNeverReplacesTheFileBeingSplit)
      ;;
    gui_tests.exe)
      tests+=(
        MainFormTest.ClosingDuringAJoinCancelsItSilently  # 800 MB join: worker and writer threads
        MainFormTest.NothingIsTakenWhileAJoinRuns  # a join running under the test's watcher thread
        MainFormTest.EnterInTheNameFieldJoinsAndOtherwiseEnterAndEscDoNothing  # the same
        MainFormTest.AJoinEndingUnderTheAboutBoxKeepsItModal  # the same, under the About box
        # The open dialog's own threads beside the watcher thread: hung until the timeout.
        MainFormTest.BrowseFillsTheFieldFromTheOpenDialog
      )
      ;;
    stress_tests.exe)
      tests+=('*')  # many joins at once, each with its own threads: nothing here runs under qemu
      ;;
  esac
  local IFS=:
  echo "${tests[*]}"
}

wine=/usr/lib/wine/wine64
program32=0
if [[ -f $1 && $(pe_machine "$1") == 014c ]]; then
  program32=1
  wine=/usr/lib/wine/wine
fi
WINE=${QUILLOP_WINE:-$wine}
if emulated_32bit; then
  # qemu walks its whole reserved guest address space on each mmap: the default 4 GiB makes
  # each start of a 32-bit Wine process take most of a minute; 2 GiB and a bit leaves Wine's
  # 32-bit loader and a window program's libraries their room and starts in seconds. Also for
  # the 32-bit half of the prefix's creation below.
  export QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-0x84000000}
  if [[ $program32 -eq 1 && -z ${GTEST_FILTER:-} ]]; then
    filter=$(emulator_filter "$(basename "$1")")
    if [[ -n $filter ]]; then
      export GTEST_FILTER="-$filter"
      echo "wine-run.sh: under qemu-user, left out: $filter" >&2
    fi
  fi
fi

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Two tests starting at once must not both build the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    "${QUILLOP_WINE:-/usr/lib/wine/wine64}" wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
  fi
  flock -u 9
  exec 9>&-
fi
# Also for a prefix made before the fonts were wanted; copies only what is missing.
"$(dirname "${BASH_SOURCE[0]}")/wine-fonts.sh" "$WINEPREFIX"
exec "$WINE" "$@"
