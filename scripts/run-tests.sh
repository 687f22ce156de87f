#!/bin/sh
# Runs the CTest suites of the given build directories one after the other
# and ends with one line for all of them: "N passed, M failed, K skipped".
# CTest counts a skipped test (GTEST_SKIP, or a SKIP_RETURN_CODE) among the
# passed ones in its summary and names it "(Skipped)" in its list of tests
# that did not run; disabled tests are in that list too, outside its total.
# usage: run-tests.sh JOBS BUILD_DIR...
set -u
jobs=$1
shift
passed=0
failed=0
skipped=0
status=0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-tests.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
for dir in "$@"; do
  echo "== ctest in $dir"
  { ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1; echo $? >"$tmp/rc"; } | tee "$tmp/log"
  [ "$(cat "$tmp/rc")" -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$tmp/log" | tail -n 1)
  if [ -z "$line" ]; then
    echo "no test summary from $dir"
    status=1
    continue
  fi
  f=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
  s=$(awk '/^The following tests did not run:/ { on = 1; next }
           on && /^[[:space:]]*$/ { on = 0 }
           on && / \((Skipped|Disabled)\)$/ { n[$NF]++ }
           END { printf "%d %d\n", n["(Skipped)"], n["(Disabled)"] }' "$tmp/log")
  sk=${s% *}
  dis=${s#* }
  passed=$((passed + t - f - sk))
  failed=$((failed + f))
  skipped=$((skipped + sk + dis))
done
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
