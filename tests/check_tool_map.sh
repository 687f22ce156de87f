#!/bin/sh
# Every function of the public header is called by the tool and has its row
# in the README's table of commands.
# usage: check_tool_map.sh HEADER README TOOLS_DIR
set -eu
header=$1 readme=$2 tools=$3
declared=$(grep -oE '\b(VORN[A-Za-z]+)\(' "$header" | tr -d '(' | sort -u)
table=$(sed -n '/^### Every exported function from the tool/,/^#/p' "$readme" | grep '^|')
bad=0 n=0
for fn in $declared; do
  n=$((n + 1))
  grep -rqE "\\b$fn\\(" "$tools" --include='*.cpp' || { echo "no command calls $fn"; bad=1; }
  echo "$table" | grep -q "\`$fn\`" || { echo "the README's table has no row for $fn"; bad=1; }
done
[ $bad -eq 0 ] && echo "all $n functions reached from the tool and listed"
exit $bad
