#!/bin/sh
# Installs the build tree into a fresh prefix (not the configured one) and
# builds a small C program against the installed tree, once through
# pkg-config and once through find_package, then runs both and the installed
# tool, without LD_LIBRARY_PATH.
# usage: install_test.sh BUILD_DIR CONSUMER_SRC CONFIGURED_PREFIX [CFLAGS]
set -eu
build=$1 src=$2 configured=$3 cflags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name vornrecycle.pc)
[ -n "$pc" ] || { echo "no vornrecycle.pc installed"; exit 1; }
if [ "$configured" != "$prefix" ] && grep -F "$configured" "$pc" >/dev/null; then
  echo "vornrecycle.pc names the configured prefix $configured:"; cat "$pc"; exit 1
fi

# The installed tool finds its libraries by itself.
"$prefix/bin/vornrecycle" --version

# The manual page and the bash completion, as the installed tool makes them.
man=$(find "$prefix" -path '*/man1/vornrecycle.1')
comp=$(find "$prefix" -path '*/bash-completion/completions/vornrecycle')
[ -n "$man" ] || { echo "no man1/vornrecycle.1 installed"; exit 1; }
[ -n "$comp" ] || { echo "no bash-completion/completions/vornrecycle installed"; exit 1; }
"$prefix/bin/vornrecycle" --print-man | cmp - "$man"
"$prefix/bin/vornrecycle" --print-completion | cmp - "$comp"

# pkg-config.
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir vornrecycle)
# shellcheck disable=SC2046,SC2086
cc $cflags -o "$work/consumer-pc" "$src/consumer.c" $(pkg-config --cflags --libs vornrecycle) -Wl,-rpath,"$libdir"
: >"$work/file-pc"
"$work/consumer-pc" "$work/file-pc"

# CMake.
cmake -S "$src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$cflags" >"$work/cmake.log" ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cm" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
: >"$work/file-cm"
"$work/cm/consumer" "$work/file-cm"
echo "install test passed"
