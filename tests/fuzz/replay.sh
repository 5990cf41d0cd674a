#!/usr/bin/env bash
# replay.sh <fuzz target> <seed dir> <regressions dir>: runs every seed and every kept
# finding (of any target: a file that broke one reader is a good input for the other)
# through the target once. Files are passed one by one, so nothing is written back.
set -euo pipefail
target=$1 seeds=$2 regressions=$3
mapfile -d '' files < <(find "$seeds" "$regressions" -type f ! -name '.*' ! -name '*.md' -print0 | sort -z)
echo "replaying ${#files[@]} files through $(basename "$target")"
exec "$target" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 "${files[@]}"
