#!/usr/bin/env python3
"""Peak memory of every walk below a bin, flat and deep.

    python3 bench/walk_mem.py BUILD_DIR [--dir DIR] [--files 10000,100000,1000000]
                              [--depths 10,1000,25000] [--repeat N] [--quick]
                              [--walks list,empty-dry-run,...]

For each tree (a flat bin of N stamped files, or a chain of D nested
directories with one file at each level) the tool runs each walk in a
process of its own, and the peak resident size of that process (ru_maxrss
of the waited child) is printed with the wall time. The walks: `list`,
`empty --dry-run`, `clean --dry-run --days 0`, then the ones that change the
tree, each on a fresh copy: `clean --days 0` (the policy scan, pass and
sweep), `empty home --foreground` (the home emptying: staging and removal)
and `delete` of the tree from the share (the tree move). Memory should not
grow with the number of files or the depth. Must run as root (the tree move
and emptying need it). --quick: 10,000 and 100,000 files, depth 10 and 2,000.
--walks picks some of the walks by name: list, empty-dry-run, clean-dry-run,
clean, empty-home, delete (all of them by default).
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

STAMP = b"1700000000"
TIMEOUT = 1800  # seconds for one walk; a walk killed then prints -1
WALKS = ("list", "empty-dry-run", "clean-dry-run", "clean", "empty-home", "delete")


def make_sysroot(base):
    root = tempfile.mkdtemp(prefix="walk_mem.", dir=base)
    for d in ("etc", "proc", "tmp", "volume1/work", "volume1/homes/bench"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "volume1/work"), 0o777)
    with open(os.path.join(root, "etc/vornshare.conf"), "w") as f:
        f.write("[work]\npath=%s/volume1/work\nrecyclebin=yes\nrecyclebin_admin_only=no\n\n"
                "[homes]\npath=%s/volume1/homes\nrecyclebin=yes\nrecyclebin_admin_only=no\n"
                % (root, root))
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\nbench:x:1001:100:Bench:/var/services/homes/bench:/bin/sh\n")
    with open(os.path.join(root, "etc/vorninfo.conf"), "w") as f:
        f.write('enable_homeshare_recyclebin="yes"\n')
    shutil.copyfile("/proc/self/mounts", os.path.join(root, "proc/mounts"))
    return root


def write_file(dfd, name, stamp):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dfd)
    os.write(fd, b"bench\n")
    os.close(fd)
    if stamp:
        ea = "@eaDir"
        try:
            os.mkdir(ea, 0o755, dir_fd=dfd)
        except FileExistsError:
            pass
        efd = os.open(ea, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dfd)
        os.mkdir(name, 0o755, dir_fd=efd)
        nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=efd)
        sfd = os.open("VORN_DTIME", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=nfd)
        os.write(sfd, STAMP)
        os.close(sfd)
        os.close(nfd)
        os.close(efd)


def make_flat(top, n, stamp):
    os.makedirs(top)
    dfd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(n):
        write_file(dfd, "f%07d" % i, stamp)
    os.close(dfd)


def make_chain(top, depth, stamp):
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(depth):
        write_file(fd, "f", stamp)
        os.mkdir("d", 0o755, dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    os.close(fd)


def remove_tree(path):
    # rm copes with any depth; the chains are deeper than Python's recursion.
    subprocess.run(["rm", "-rf", "--one-file-system", path], check=False)


def run(tool, root, args):
    env = dict(os.environ, VORN_SYSROOT=root, TZ="UTC")
    env.pop("VORN_FAULT", None)
    # /usr/bin/time measures the tool alone: a child forked from this
    # interpreter would count the interpreter's pages before its exec.
    with tempfile.NamedTemporaryFile("r") as out:
        t0 = time.monotonic()
        try:
            p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", out.name, tool, "-q"] + args, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)  # the tool too, not only time(1)
            p.wait()
            return -1, time.monotonic() - t0, -1  # killed: no figure
        t = time.monotonic() - t0
        words = out.read().split()
        return (int(words[-1]) if words and words[-1].isdigit() else -1), t, p.returncode


def median(v):
    s = sorted(v)
    return s[len(s) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--dir", default="/var/tmp")
    ap.add_argument("--files", default="10000,100000,1000000")
    ap.add_argument("--depths", default="10,1000,25000")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--walks", default=",".join(WALKS))
    o = ap.parse_args()
    walks = [w for w in o.walks.split(",") if w]
    for w in walks:
        if w not in WALKS:
            print("walk_mem: unknown walk %s (known: %s)" % (w, ", ".join(WALKS)), file=sys.stderr)
            return 2
    if o.quick:
        o.files, o.depths = "10000,100000", "10,2000"
    if os.geteuid() != 0:
        print("walk_mem: must run as root", file=sys.stderr)
        return 2
    tool = os.path.abspath(os.path.join(o.build, "vornrecycle"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    cases = [("flat", int(n)) for n in o.files.split(",") if n] + \
            [("deep", int(d)) for d in o.depths.split(",") if d]
    print("%-6s %9s  %-28s %10s %9s %5s" % ("tree", "size", "walk", "peak KiB", "seconds", "exit"))
    for kind, size in cases:
        root = make_sysroot(o.dir)
        try:
            work = os.path.join(root, "volume1/work")
            home = os.path.join(root, "volume1/homes/bench")
            maker = make_flat if kind == "flat" else make_chain
            bin_tree = os.path.join(work, "#recycle", "t")
            if any(w in walks for w in ("list", "empty-dry-run", "clean-dry-run", "clean")):
                maker(bin_tree, size, True)
            for walk, name, args in (("list", "list", ["list", "work"]),
                                     ("empty-dry-run", "empty --dry-run", ["empty", "work", "--dry-run"]),
                                     ("clean-dry-run", "clean --dry-run --days 0",
                                      ["clean", "work", "--days", "0", "--dry-run"])):
                if walk not in walks:
                    continue
                rss, secs = [], []
                for _ in range(o.repeat):
                    r, t, rc = run(tool, root, args)
                    rss.append(r)
                    secs.append(t)
                print("%-6s %9d  %-28s %10d %9.2f %5d" % (kind, size, name, median(rss), median(secs), rc))
                sys.stdout.flush()
            if "clean" in walks:
                r, t, rc = run(tool, root, ["clean", "work", "--days", "0"])
                print("%-6s %9d  %-28s %10d %9.2f %5d" % (kind, size, "clean --days 0", r, t, rc))
            remove_tree(os.path.join(work, "#recycle"))
            if "empty-home" in walks:
                maker(os.path.join(home, "#recycle", "t"), size, True)
                r, t, rc = run(tool, root, ["empty", "home", "--foreground"])
                print("%-6s %9d  %-28s %10d %9.2f %5d" % (kind, size, "empty home --foreground", r, t, rc))
            if "delete" in walks:
                maker(os.path.join(work, "t"), size, False)
                r, t, rc = run(tool, root, ["delete", "work", "t"])
                print("%-6s %9d  %-28s %10d %9.2f %5d" % (kind, size, "delete (tree move)", r, t, rc))
            sys.stdout.flush()
        finally:
            remove_tree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
