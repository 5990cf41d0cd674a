#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh <wine prefix> <program.exe> [args...]
# CTest uses it as the cross-compiling emulator of both Windows builds. The prefix is a 64-bit
# one (WoW64), created quietly on first use; a 32-bit program runs in it through Wine's 32-bit
# loader, a 64-bit one and Wine's own programs (reg, ...) through the 64-bit one.
#
# Where 32-bit programs run under qemu-user (QUILLOP_32BIT=emulated; when unset, the binfmt_misc
# entry qemu-i386 says so), qemu gets a smaller reserved address space, and only the tests that
# the emulator can carry run (see emulator_allow below); a program none of whose tests may run
# exits with 77, which CTest counts as skipped.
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

# What runs of a 32-bit program under qemu-user (qemu 7.2, Wine 8). With three or more threads
# of a 32-bit Wine program alive at once, qemu itself dies of a segmentation fault now and then
# (or Wine reports an illegal instruction or a broken server pipe, or the program hangs): a
# program of a few lines that keeps two threads besides its main one does it too, and which test
# meets it differs from machine to machine and from run to run. So under emulation only what
# keeps no second thread of its own alive runs, chosen by what each test does; a -m32 Linux
# build runs the whole suite, threads included, under the same emulation.
# Prints the GoogleTest filter of the program's tests that run ('*' for all); prints nothing
# for a program none of whose tests may run.
emulator_allow() {
  local tests=()
  case $1 in
    quillop.exe | format_tests.exe | crc_tests.exe | mpeg_audio_tests.exe)
      # The tool as the round trip runs it (its worker thread beside the main one, files far
      # below the size at which a writer thread starts); bytes, CRCs and the audio reader.
      tests+=('*')
      ;;
    cli_unit_tests.exe)
      # The tool's pure pieces and splits, but not the split among Windows device names (CON,
      # CONOUT$, COM1, ...): after it the process hung in a later test in 3 of 8 runs here,
      # none in 5 without it; Wine's device and console handling is the one thing it adds.
      tests+=('*-SplitHostileTest.*')
      ;;
    platform_tests.exe)
      tests+=(
        StringsTest.* FileSystemTest.* MemoryStreamTest.*
        RandomTest.DrawsEveryValueOfTheRangeAndNothingElse
        # Queues posted to and drained on the test's own thread.
        EventQueueTest.RunsCallsInOrderAndWakesOncePerEmptyQueue
        EventQueueTest.CallsPostedWhileRunningGoToTheNextBatch
        EventQueueTest.AThrowingCallKeepsTheRestQueued
        EventQueueTest.ProcessUntilLeavesWhatItHadNoTimeForQueuedInOrder
        EventQueueTest.WaitAndProcessTimesOutOnAnEmptyQueue
        # Files of a few KiB: the writer thread starts past the first 32 MiB.
        FileStreamTest.CreateNewIsExclusiveAndReadable FileStreamTest.OpenAndCreateFailures
        FileStreamTest.ReadOnlyStreamRefusesWritesAndShortReadsRaise
        FileStreamTest.CopyFromShortSourceRaises FileStreamTest.CloseReleasesTheFile
        FileStreamTest.DestructorWritesBufferedBytes FileStreamTest.NonAsciiFileName
        FileStreamTest.CloseReportsAFailedWrite
      )
      ;;
    engine_tests.exe)
      # The index reader on files the test writes itself (the first test joins one: left out).
      tests+=(MP3WrapInfoTest.OutcomesOfOddFiles MP3WrapInfoTest.ATruncatedIndexEndsAtTheEndOfTheFile
        MP3WrapInfoTest.ADamagedFileListsNormallyAndNamesMapByteToCharacter
        MP3WrapInfoTest.AFileThatCannotBeOpenedKeepsTheEarlierList)
      ;;
    gui_tests.exe)
      # The windows laid out, tabbed through and moved between DPIs (the wrapped-file window
      # on no file, so that it starts no worker), the About box and the resources: no join,
      # no open dialog; and the question before a join, answered No by one watcher thread.
      tests+=(MainFormTest.LaidOutAsDesignedAtTheDisplaysDpi MainFormTest.FollowsAMoveToAnotherDpi
        MainFormTest.TabAndShiftTabFollowTheTabOrder MainFormTest.TheQuestionShowsWholeAtTheDisplaysDpi
        SplitFormTest.LaidOutAsDesignedAtTheDisplaysDpi AboutFormTest.* ResourcesTest.*)
      ;;
    # Not at all: engine, faults, malformed and stress tests (joins with worker and writer
    # threads in every test).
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
  if [[ $program32 -eq 1 ]]; then
    program=$(basename "$1")
    filter=$(emulator_allow "$program")
    if [[ -z $filter ]]; then
      echo "wine-run.sh: under qemu-user $program does not run: its tests keep threads alive" >&2
      exit 77  # CTest's SKIP_RETURN_CODE for the Windows builds' tests
    fi
    # A caller's own --gtest_filter (run-at-dpis.sh: layout tests of the list above) wins over
    # GTEST_FILTER; it must name only tests that the list lets run.
    if [[ $filter != '*' ]]; then
      export GTEST_FILTER=$filter
      echo "wine-run.sh: under qemu-user only these of $program run: $filter" >&2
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
