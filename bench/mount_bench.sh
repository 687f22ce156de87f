#!/bin/sh
# mount_bench: `rm -rf` of a tree (default 10,000 files in 100 directories),
# run as uid 1001, three ways:
#   direct       on the share itself
#   mount        through `vornrecycle mount` (every file moved into the bin)
#   passthrough  through the same mount with --passthrough-deletes (plain
#                unlink: what FUSE alone costs)
# The three take turns going first from one run to the next. Prints the
# median and range of REPEAT runs of each, and the median and range of the
# ratios within each run. It measures and prints; it decides nothing. Every mount run is checked: all files in the
# bin, nothing left at the old place.
#
# usage: sh bench/mount_bench.sh BUILD_DIR [--dir DIR] [--dirs N] [--files N] [--repeat N]
# Runs as root, with /dev/fuse; the mounts live in a private mount namespace.
set -eu

usage() {
    echo "usage: sh bench/mount_bench.sh BUILD_DIR [--dir DIR] [--dirs N] [--files N] [--repeat N]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
base=/var/tmp
ndirs=100
nfiles=100
repeat=3
while [ $# -gt 0 ]; do
    case $1 in
    --dir) base=$2; shift 2 ;;
    --dirs) ndirs=$2; shift 2 ;;
    --files) nfiles=$2; shift 2 ;;  # per directory
    --repeat) repeat=$2; shift 2 ;;
    *) usage ;;
    esac
done
tool=$(cd "$build" && pwd)/vornrecycle
[ -x "$tool" ] || { echo "mount_bench: $tool is missing: build first" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "mount_bench: run as root" >&2; exit 2; }
[ -c /dev/fuse ] || { echo "mount_bench: no /dev/fuse" >&2; exit 2; }

# Into a private mount namespace once, so no mount outlives the run.
if [ "${VORN_BENCH_NS:-}" != 1 ]; then
    VORN_BENCH_NS=1 exec unshare -m --propagation private sh "$0" "$build" --dir "$base" --dirs "$ndirs" \
        --files "$nfiles" --repeat "$repeat"
fi

root=$(mktemp -d "$base/mount_bench.XXXXXX")
chmod 755 "$root"
share=$root/volume1/work
mnt=$root/mnt
mkdir -p "$root/etc" "$share" "$mnt"
chmod 777 "$share"
printf '[work]\npath=%s\nrecyclebin=yes\nrecyclebin_admin_only=no\n' "$share" >"$root/etc/vornshare.conf"
printf 'root:x:0:0:root:/root:/bin/sh\nalice:x:1001:100:alice:/home/alice:/bin/sh\n' >"$root/etc/passwd"
export VORN_SYSROOT=$root
unset VORN_FAULT
daemon=
cleanup() {
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

total=$((ndirs * nfiles))
fstype=$(stat -f -c %T "$share")
echo "mount_bench: $total files in $ndirs directories, $repeat runs each, on $fstype ($base)"

make_tree() {
    d=1
    while [ $d -le "$ndirs" ]; do
        mkdir -p "$share/tree/d$d"
        f=1
        while [ $f -le "$nfiles" ]; do
            printf 'hello\n' >"$share/tree/d$d/f$f"
            f=$((f + 1))
        done
        d=$((d + 1))
    done
    chown -R 1001:100 "$share/tree"
    sync
}

# Prints the seconds that `rm -rf $1` takes as alice.
time_rm() {
    start=$(date +%s.%N)
    setpriv --reuid 1001 --regid 100 --clear-groups -- rm -rf "$1"
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}

start_mount() {
    "$tool" -q mount work "$mnt" --foreground "$@" >"$root/mount.log" 2>&1 &
    daemon=$!
    i=0
    while ! grep -q " $mnt .* fuse.vornrecycle " /proc/self/mountinfo; do
        i=$((i + 1))
        [ $i -lt 500 ] || { cat "$root/mount.log" >&2; echo "mount_bench: the mount did not come up" >&2; exit 1; }
        sleep 0.02
    done
}

stop_mount() {
    kill "$daemon"
    wait "$daemon" || true
    daemon=
}

check_moved() {
    left=$(find "$share/tree" -type f 2>/dev/null | wc -l)
    inbin=$(find "$share/#recycle/tree" -name '@eaDir' -prune -o -type f -print 2>/dev/null | wc -l)
    if [ "$left" -ne 0 ] || [ "$inbin" -ne "$total" ]; then
        echo "*** MISMATCH: $left files left, $inbin of $total in the bin" >&2
        exit 1
    fi
    rm -rf "$share/#recycle"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$root/direct"
: >"$root/mount"
: >"$root/pass"

run_direct() {
    make_tree
    time_rm "$share/tree" >>"$root/direct"
}
run_mount() {
    start_mount
    make_tree
    time_rm "$mnt/tree" >>"$root/mount"
    stop_mount
    check_moved
}
run_pass() {
    start_mount --passthrough-deletes
    make_tree
    time_rm "$mnt/tree" >>"$root/pass"
    stop_mount
    [ ! -e "$share/tree" ] && [ ! -e "$share/#recycle" ] || { echo "*** MISMATCH: passthrough left files" >&2; exit 1; }
}

# Each order of the three once in six runs; each pair of them swaps places
# from one run to the next.
run=1
while [ $run -le "$repeat" ]; do
    case $(((run - 1) % 6)) in
    0) order="direct mount pass" ;;
    1) order="pass mount direct" ;;
    2) order="mount direct pass" ;;
    3) order="pass direct mount" ;;
    4) order="direct pass mount" ;;
    *) order="mount pass direct" ;;
    esac
    for side in $order; do
        "run_$side"
    done
    run=$((run + 1))
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
range() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

direct=$(median <"$root/direct")
mount=$(median <"$root/mount")
pass=$(median <"$root/pass")
printf '%-34s %8s s  (runs %s)\n' "rm -rf on the share" "$direct" "$(range <"$root/direct")" \
    "rm -rf through the mount (to bin)" "$mount" "$(range <"$root/mount")" \
    "rm -rf through the mount (unlink)" "$pass" "$(range <"$root/pass")"
echo "runs (s): direct $(tr '\n' ' ' <"$root/direct")| mount $(tr '\n' ' ' <"$root/mount")| passthrough $(tr '\n' ' ' <"$root/pass")"
awk -v d="$direct" -v m="$mount" -v p="$pass" 'BEGIN {
    printf "mount / direct        %6.1fx\n", m / d
    printf "passthrough / direct  %6.1fx\n", p / d
    printf "mount / passthrough   %6.1fx\n", m / p
}'
echo "ratios within each run, median:"
# The ratios within each run (its three sides ran one after the other):
# their median and range.
paste "$root/direct" "$root/mount" "$root/pass" | awk '{ print $2 / $1 }' >"$root/r_md"
paste "$root/direct" "$root/mount" "$root/pass" | awk '{ print $3 / $1 }' >"$root/r_pd"
paste "$root/direct" "$root/mount" "$root/pass" | awk '{ print $2 / $3 }' >"$root/r_mp"
for r in md:"mount / direct" pd:"passthrough / direct" mp:"mount / passthrough"; do
    printf '  %-21s %6.1fx  (runs %s)\n' "${r#*:}" "$(median <"$root/r_${r%%:*}")" \
        "$(sort -n "$root/r_${r%%:*}" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f-%.1f", lo, hi }')"
done
