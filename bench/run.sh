#!/bin/sh
# Runs the move benchmark of a build: sh bench/run.sh BUILD_DIR [ARGS...]
# Builds nothing; the arguments after BUILD_DIR go to move_bench.
set -eu
if [ $# -lt 1 ]; then
    echo "usage: sh bench/run.sh BUILD_DIR [move_bench arguments]" >&2
    exit 2
fi
build=$1
shift
bench="$build/bench/move_bench"
if [ ! -x "$bench" ]; then
    echo "bench/run.sh: $bench is missing: build the target move_bench first" >&2
    exit 2
fi
exec "$bench" "$@"
