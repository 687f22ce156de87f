#!/bin/sh
# Runs the CTest suites of the given build directories one after the other
# and ends with one line for all of them: "N passed, M failed".
# usage: run-tests.sh JOBS BUILD_DIR...
set -u
jobs=$1
shift
passed=0
failed=0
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
  passed=$((passed + t - f))
  failed=$((failed + f))
done
echo "$passed passed, $failed failed"
exit $status
