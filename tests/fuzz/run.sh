#!/usr/bin/env bash
# run.sh <fuzz build dir> <seconds per target>: fuzzes the targets side by side from the seed
# corpus (plus the kept findings), with the dictionary, a memory limit that makes a large
# allocation a finding and a timeout that makes a hang one. Prints each target's executions,
# executions per second and new inputs, then the totals. Exits non-zero on any finding; the
# reproducer is left in <build dir>/fuzz-artifacts/<target>/ and belongs, once fixed, in
# tests/fuzz/regressions/<target>/.
set -uo pipefail
# Targets run at the same time, one per core (QUILLOP_FUZZ_JOBS, default 2).
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$(cd "${1:?usage: run.sh <fuzz build dir> <seconds per target>}" && pwd)
SECONDS_PER_TARGET=${2:?usage: run.sh <fuzz build dir> <seconds per target>}
TARGETS=(index_reader existing_destination mpeg_audio id3_tags)

JOBS=${QUILLOP_FUZZ_JOBS:-2}

# fuzz_one <target>: fuzzes one target; leaves "<line>\t<execs>\t<seconds>\t<rc>" in its result file.
fuzz_one() {
  local target=$1
  local exe=$BUILD/tests/fuzz/fuzz_$target
  # A working corpus of the build's own: the committed seeds are never written to.
  local corpus=$BUILD/fuzz-corpus/$target artifacts=$BUILD/fuzz-artifacts/$target
  mkdir -p "$corpus" "$artifacts"
  cp -n "$HERE"/seeds/* "$corpus"/
  find "$HERE/regressions" -type f ! -name '*.md' -exec cp -n {} "$corpus"/ \;
  local log=$BUILD/fuzz-$target.log
  echo "== fuzzing $target for ${SECONDS_PER_TARGET}s (log: $log)"
  local start rc elapsed
  start=$(date +%s.%N)
  "$exe" "$corpus" -dict="$HERE/wrap.dict" -max_total_time="$SECONDS_PER_TARGET" \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 -max_len=16384 -use_value_profile=1 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 -print_pcs=0 >"$log" 2>&1
  rc=$?
  elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  local execs rate added rss cov verdict=ok
  execs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  added=$(stat new_units_added)
  rss=$(stat peak_rss_mb)
  cov=$(grep -aoE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  if [[ $rc -ne 0 ]]; then
    verdict="FINDING (exit $rc): $(ls -t "$artifacts" | head -1)"
    grep -aE '^==[0-9]+==ERROR|SUMMARY|ALARM|out-of-memory|deadly signal' "$log" | head -5
  fi
  printf '%-22s %12s execs %8s exec/s  cov %5s  new %4s  peak %5s MB  %s\t%s\t%s\t%s\n' \
    "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${added:-?}" "${rss:-?}" "$verdict" \
    "${execs:-0}" "$elapsed" "$rc" >"$BUILD/fuzz-$target.result"
}

for target in "${TARGETS[@]}"; do
  if [[ ! -x $BUILD/tests/fuzz/fuzz_$target ]]; then
    echo "run.sh: $BUILD/tests/fuzz/fuzz_$target is missing; build the fuzz build first" >&2
    exit 2
  fi
done
for target in "${TARGETS[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $JOBS ]]; do wait -n; done
  fuzz_one "$target" &
done
wait

total_execs=0 total_seconds=0 failed=0
echo
for target in "${TARGETS[@]}"; do
  IFS=$'\t' read -r line execs elapsed rc <"$BUILD/fuzz-$target.result"
  echo "$line"
  total_execs=$((total_execs + execs))
  total_seconds=$(awk -v a="$total_seconds" -v b="$elapsed" 'BEGIN { printf "%.1f", a + b }')
  [[ $rc -ne 0 ]] && failed=1
done
awk -v n="$total_execs" -v s="$total_seconds" \
  'BEGIN { printf "total: %d executions in %.0f target-seconds (%.0f exec/s per target)\n", n, s, n / (s + 0.001) }'
exit $failed
