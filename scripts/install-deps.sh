#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -eu
# The programs the mount suites run through a mount: rsync, git, python3,
# sqlite3, stress-ng (and setpriv, from util-linux).
pkgs="cmake make g++ pkg-config libsqlite3-dev libgtest-dev libbenchmark-dev libfuse3-dev fuse3 rsync git python3 sqlite3 stress-ng util-linux clang libclang-rt-14-dev"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
