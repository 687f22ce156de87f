#!/bin/sh
# The exports of the library against the functions of the public header.
#   check_exports.sh LIB HEADER [MODE]
# MODE "exported" (the default): every defined dynamic symbol is a function
# declared in the header. MODE "declared": every declared function is
# exported. MODE "both": the two.
set -eu
lib=$1 header=$2 mode=${3:-exported}
declared=$(grep -oE '\b(VORN[A-Za-z]+)\(' "$header" | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
bad=0
if [ "$mode" = exported ] || [ "$mode" = both ]; then
  for sym in $exported; do
    echo "$declared" | grep -qx "$sym" || { echo "exported but not declared: $sym"; bad=1; }
  done
fi
if [ "$mode" = declared ] || [ "$mode" = both ]; then
  for sym in $declared; do
    echo "$exported" | grep -qx "$sym" || { echo "declared but not exported: $sym"; bad=1; }
  done
fi
[ $bad -eq 0 ] && echo "exports ok ($mode): $(echo "$exported" | wc -l) exported, $(echo "$declared" | wc -l) declared"
exit $bad
