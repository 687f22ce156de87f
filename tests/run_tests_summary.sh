#!/bin/sh
# The summary line of scripts/run-tests.sh counts what CTest reports: over a
# small test directory with a passing, a failing, a skipped and a disabled
# test, it ends "1 passed, 1 failed, 2 skipped", alone on its line.
# usage: run_tests_summary.sh RUN_TESTS_SCRIPT
set -u
script=$1
dir=$(mktemp -d "${TMPDIR:-/tmp}/vorn-summary.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cat >"$dir/CTestTestfile.cmake" <<'END'
add_test(ok "true")
add_test(bad "false")
add_test(skip "sh" "-c" "exit 79")
set_tests_properties(skip PROPERTIES SKIP_RETURN_CODE 79)
add_test(gtestskip "sh" "-c" "echo '[  SKIPPED ] needs root'")
set_tests_properties(gtestskip PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
add_test(off "true")
set_tests_properties(off PROPERTIES DISABLED TRUE)
END
out=$(sh "$script" 1 "$dir" 2>&1)
rc=$?
last=$(printf '%s\n' "$out" | tail -n 1)
if [ "$last" != "1 passed, 1 failed, 3 skipped" ] || [ $rc -eq 0 ]; then
  printf '%s\n' "$out"
  echo "summary: [$last], status $rc"
  exit 1
fi
echo "summary: $last"
