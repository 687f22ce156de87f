#!/bin/sh
# Runs one fuzz target for a bounded time from a copy of its seed corpus and
# prints the number of executions. usage: run_fuzz.sh TARGET SEEDS WORKDIR SECONDS
# New functions are not printed: symbolizing them opens pipes that the
# targets would count as leaked descriptors.
# $VORN_FUZZ_SECONDS, when set, overrides SECONDS (longer runs on demand).
set -u
target=$1
seeds=$2
work=$3
seconds=${VORN_FUZZ_SECONDS:-$4}
rm -rf "$work"
mkdir -p "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null
cd "$work" || exit 1
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export ASAN_OPTIONS
"$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 -print_funcs=0 \
  -artifact_prefix="$work/" corpus >"$work/log" 2>&1
rc=$?
grep -E "stat::number_of_executed_units|fuzz sandbox|ERROR|fuzz check failed|SUMMARY" "$work/log"
[ $rc -eq 0 ] || tail -n 40 "$work/log"
exit $rc
