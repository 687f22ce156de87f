#!/bin/sh
# Every defined dynamic symbol of the library must be a function declared in
# the public header.
set -eu
lib=$1 header=$2
declared=$(grep -oE '\b(VORN[A-Za-z]+)\(' "$header" | tr -d '(' | sort -u)
bad=0
for sym in $(nm -D --defined-only "$lib" | awk '{print $3}'); do
  echo "$declared" | grep -qx "$sym" || { echo "unexpected export: $sym"; bad=1; }
done
[ $bad -eq 0 ] && echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
exit $bad
