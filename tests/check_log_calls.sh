#!/bin/sh
# Every log line of the library goes through the one writer in
# recycle_log.cpp, which the forked emptying job needs: a direct call of the
# C library's syslog elsewhere could block the job on a lock that a thread of
# the caller held at the fork.
# usage: check_log_calls.sh SRC_DIR
set -eu
src=$1
found=$(grep -rnE '\b(v?syslog|openlog|closelog|setlogmask)[[:space:]]*\(' "$src" \
          --include='*.cpp' --include='*.h' | grep -v "^$src/recycle_log.cpp:" || true)
if [ -n "$found" ]; then
  echo "log calls outside recycle_log.cpp:"
  echo "$found"
  exit 1
fi
echo "every log line goes through recycle_log.cpp"
