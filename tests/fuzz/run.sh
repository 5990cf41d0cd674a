#!/usr/bin/env bash
# run.sh <fuzz build dir> <seconds per target>: fuzzes each target in turn from the seed
# corpus (plus the kept findings), with the dictionary, a memory limit that makes a large
# allocation a finding and a timeout that makes a hang one. Prints each target's executions,
# executions per second and new inputs, then the totals. Exits non-zero on any finding; the
# reproducer is left in <build dir>/fuzz-artifacts/<target>/ and belongs, once fixed, in
# tests/fuzz/regressions/<target>/.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$(cd "${1:?usage: run.sh <fuzz build dir> <seconds per target>}" && pwd)
SECONDS_PER_TARGET=${2:?usage: run.sh <fuzz build dir> <seconds per target>}
TARGETS=(index_reader existing_destination)

total_execs=0 total_seconds=0 failed=0
declare -a lines=()
for target in "${TARGETS[@]}"; do
  exe=$BUILD/tests/fuzz/fuzz_$target
  if [[ ! -x $exe ]]; then
    echo "run.sh: $exe is missing; build the fuzz build first" >&2
    exit 2
  fi
  # A working corpus of the build's own: the committed seeds are never written to.
  corpus=$BUILD/fuzz-corpus/$target artifacts=$BUILD/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  cp -n "$HERE"/seeds/* "$corpus"/
  find "$HERE/regressions" -type f ! -name '*.md' -exec cp -n {} "$corpus"/ \;
  log=$BUILD/fuzz-$target.log
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s (log: $log)"
  start=$(date +%s.%N)
  "$exe" "$corpus" -dict="$HERE/wrap.dict" -max_total_time="$SECONDS_PER_TARGET" \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 -max_len=16384 -use_value_profile=1 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 -print_pcs=0 >"$log" 2>&1
  rc=$?
  elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  execs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  added=$(stat new_units_added)
  rss=$(stat peak_rss_mb)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  total_execs=$((total_execs + ${execs:-0}))
  total_seconds=$(awk -v a="$total_seconds" -v b="$elapsed" 'BEGIN { printf "%.1f", a + b }')
  verdict=ok
  if [[ $rc -ne 0 ]]; then
    failed=1
    verdict="FINDING (exit $rc): $(ls -t "$artifacts" | head -1)"
    grep -E '^==[0-9]+==ERROR|SUMMARY|ALARM|out-of-memory|deadly signal' "$log" | head -5
  fi
  lines+=("$(printf '%-22s %12s execs %8s exec/s  cov %5s  new %4s  peak %5s MB  %s' \
    "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${added:-?}" "${rss:-?}" "$verdict")")
done
echo
printf '%s\n' "${lines[@]}"
awk -v n="$total_execs" -v s="$total_seconds" \
  'BEGIN { printf "total: %d executions in %.0f s (%.0f exec/s overall)\n", n, s, n / (s + 0.001) }'
exit $failed
