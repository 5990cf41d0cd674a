#!/usr/bin/env bash
# Quillop's performance figures: builds in release mode, makes the data, runs
# every comparison interleaved with its plain-copy floor and prints a table of
# medians, spreads and ratios (see the README's "Performance" section).
#
#   bench/run.sh [--smoke] [--build-dir DIR] [--data-dir DIR] [--rounds N] [--plot PNG]
#                [--only crc,join,many,extend,check,list,cue,memory,scaling]
#
# --smoke: tiny sizes and few rounds, to show the script still works; it judges nothing.
# Full runs write the scaling plot to docs/perf-scaling.png unless --plot says otherwise.
# The data (about 3.8 GiB for a full run) stays in the data folder for the next run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
data=""
smoke=()
rounds=()
only=()
plot="$root/docs/perf-scaling.png"
while [[ $# -gt 0 ]]; do
  case $1 in
    --smoke) smoke=(--smoke); plot="" ;;
    --build-dir) build=$2; shift ;;
    --data-dir) data=$2; shift ;;
    --rounds) rounds=(--rounds "$2"); shift ;;
    --only) only=(--only "$2"); shift ;;
    --plot) plot=$2; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
data=${data:-$build/bench-data}

for tool in cmake cat; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

# A smoke run reuses a given build folder as it is configured (CI's); figures
# come from a release build.
config=(-DQUILLOP_BUILD_BENCH=ON)
if [[ ${#smoke[@]} -eq 0 || ! -f $build/CMakeCache.txt ]]; then
  config+=(-DCMAKE_BUILD_TYPE=Release)
fi
echo "== building in $build" >&2
log="$build/bench-build.log"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" "${config[@]}" &&
       cmake --build "$build" -j2 --target quillop crc_bench; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi

# Debian's interpreter has matplotlib (python3-matplotlib); another one on PATH may not.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3

args=(--quillop "$build/cli/quillop" --crc-bench "$build/bench/crc_bench" --data "$data")
[[ -n $plot ]] && args+=(--plot "$plot")
echo "== measuring on $(nproc) cores; other load on the machine widens the spreads" >&2
exec "$python" "$root/bench/measure.py" "${args[@]}" "${smoke[@]}" "${rounds[@]}" "${only[@]}"
