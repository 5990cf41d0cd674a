#!/usr/bin/env bash
# A small run of bench/run.sh so that the benchmark cannot rot: tiny sizes, few
# rounds, times printed but never judged. Takes a build folder to reuse (CI's),
# else its own; its data goes to a temporary folder that is removed afterwards.
#
#   bench/smoke.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench-smoke}
data=$(mktemp -d "${TMPDIR:-/tmp}/quillop-bench-smoke.XXXXXX")
trap 'rm -rf "$data"' EXIT
plot="$data/perf-scaling.png"
"$root/bench/run.sh" --smoke --build-dir "$build" --data-dir "$data" --plot "$plot"
