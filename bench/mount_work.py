#!/usr/bin/env python3
"""mount_work: everyday work through `vornrecycle mount`, set against the same
work done directly on the share (or, with --vs, through another build's
mount), as uid 1001, on the disk and on tmpfs.

It measures and prints; it decides nothing. The two sides of every work run
in one process, interleaved: side A then side B in run 1, B then A in run 2,
and so on for --repeat runs. Per work it prints the absolute median of each
side, the median of the per-run ratios and their spread (min-max).

usage: python3 bench/mount_work.py BUILD_DIR [--vs OTHER_BUILD] [--dir DIR]
           [--tmpfs DIR] [--disk-only | --tmpfs-only] [--repeat N]
           [--work LIST] [--quick] [--keep]
Runs as root with /dev/fuse; the mounts (and the tmpfs) live in a private
mount namespace of the run, so none outlives it.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

USERS = list(range(1001, 1009))  # alice is 1001; eight users for the clients
GID = 100
ALL_WORK = ["write", "read", "randread", "create", "tar", "git", "clients", "memory"]


def die(msg, code=2):
    print("mount_work: " + msg, file=sys.stderr)
    sys.exit(code)


def parse():
    p = argparse.ArgumentParser(prog="mount_work.py")
    p.add_argument("build")
    p.add_argument("--vs", metavar="OTHER_BUILD", help="compare OTHER_BUILD's mount (A) with BUILD's mount (B)")
    p.add_argument("--dir", default="/var/tmp", help="disk directory for the work directory (default /var/tmp)")
    p.add_argument("--tmpfs", metavar="DIR", help="an existing tmpfs directory; default: mount one of our own")
    p.add_argument("--disk-only", action="store_true")
    p.add_argument("--tmpfs-only", action="store_true")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--work", default=",".join(ALL_WORK), help="comma list of " + ",".join(ALL_WORK))
    p.add_argument("--quick", action="store_true", help="small sizes: a smoke run of a few seconds")
    p.add_argument("--keep", action="store_true", help="leave the work directories in place")
    p.add_argument("--exclude", metavar="PATTERNS", help="the share's recyclebin_exclude (default: none)")
    a = p.parse_args()
    for w in a.work.split(","):
        if w not in ALL_WORK:
            die("unknown work %r" % w)
    return a


class Sizes:
    def __init__(self, quick):
        self.big_mib = 16 if quick else 1024  # sequential write/read
        self.rand_mib = 4 if quick else 128  # 4 KiB random reads: io size
        self.create_dirs, self.create_files = (10, 10) if quick else (100, 100)
        self.tar_files = 200 if quick else 5000
        self.git_files = 200 if quick else 5000
        self.client_files = 20 if quick else 300  # each client: create/write 4 KiB/remove
        self.big_dir = 2000 if quick else 100000
        self.handles = 6 if quick else 60


# ---------------------------------------------------------------- helpers


def tool_of(build):
    t = os.path.join(os.path.abspath(build), "vornrecycle")
    if not os.access(t, os.X_OK):
        die("%s is missing: build first" % t)
    return t


def as_user(uid):
    os.setgroups([])
    os.setgid(GID)
    os.setuid(uid)


def user_env(uid):
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/nonexistent", "LC_ALL": "C",
            "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null", "USER": "u%d" % uid}


def run_timed(argv, uid=1001, cwd=None, out=False):
    """Runs argv as uid; returns its wall time in seconds (and its output)."""
    t0 = time.perf_counter()
    r = subprocess.run(argv, cwd=cwd, env=user_env(uid), user=uid, group=GID, extra_groups=[],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        die("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stderr.decode(errors="replace")[-400:]), 1)
    return (t, r.stdout) if out else t


def in_child(uid, fn, *args):
    """Runs fn(*args) in a forked child as uid; fn returns a float, sent back."""
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        try:
            as_user(uid)
            v = fn(*args)
            os.write(wfd, repr(v).encode())
            os._exit(0)
        except BaseException as e:  # noqa: BLE001 - report anything, then leave
            os.write(2, ("mount_work child: %r\n" % e).encode())
            os._exit(1)
    os.close(wfd)
    data = b""
    while True:
        b = os.read(rfd, 4096)
        if not b:
            break
        data += b
    os.close(rfd)
    _, st = os.waitpid(pid, 0)
    if st != 0:
        die("a child of uid %d failed" % uid, 1)
    return float(data)


def wipe(path):
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def mkuserdir(path, uid=1001):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, GID)
    os.chmod(path, 0o755)


def count_files(top):
    n = 0
    for d, dirs, files in os.walk(top):
        if "@eaDir" in dirs:
            dirs.remove("@eaDir")
        n += len(files)
    return n


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------- the place


class Place:
    """A sandbox root with one share `work` on one file system."""

    def __init__(self, root, label, exclude=None):
        self.root = root
        self.label = label
        self.share = os.path.join(root, "volume1", "work")
        self.bin = os.path.join(self.share, "#recycle")
        os.chmod(root, 0o755)
        os.makedirs(os.path.join(root, "etc"), exist_ok=True)
        os.makedirs(self.share, exist_ok=True)
        os.chmod(os.path.join(root, "volume1"), 0o755)
        os.chmod(self.share, 0o777)
        os.makedirs(os.path.join(root, "data"), exist_ok=True)
        os.chmod(os.path.join(root, "data"), 0o755)
        with open(os.path.join(root, "etc", "vornshare.conf"), "w") as f:
            f.write("[work]\npath=%s\nrecyclebin=yes\nrecyclebin_admin_only=no\n" % self.share)
            if exclude:
                f.write("recyclebin_exclude=%s\n" % exclude)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
            for u in USERS:
                f.write("u%d:x:%d:%d:u%d:/home/u%d:/bin/sh\n" % (u, u, GID, u, u))
        self.fstype = subprocess.run(["stat", "-f", "-c", "%T", self.share], stdout=subprocess.PIPE,
                                     text=True).stdout.strip()

    def clear_bin(self):
        wipe(self.bin)


class Side:
    """Where one side does its work: the share itself, or a mount of a build."""

    def __init__(self, place, name, tool=None):
        self.place = place
        self.name = name
        self.tool = tool
        self.proc = None
        self.mnt = os.path.join(place.root, "mnt-" + name)
        if tool:
            os.makedirs(self.mnt, exist_ok=True)
        self.top = self.mnt if tool else place.share  # what the user sees
        self.sub = "w-" + name  # this side's own names below the share

    def path(self, *names):
        return os.path.join(self.top, self.sub + "-" + names[0], *names[1:])

    def real(self, *names):
        return os.path.join(self.place.share, self.sub + "-" + names[0], *names[1:])

    def up(self):
        if not self.tool:
            return
        env = dict(os.environ, VORN_SYSROOT=self.place.root)
        env.pop("VORN_FAULT", None)
        self.log = open(os.path.join(self.place.root, "mount-%s.log" % self.name), "ab")
        self.proc = subprocess.Popen([self.tool, "-q", "mount", "work", self.mnt, "--foreground"], env=env,
                                     stdout=self.log, stderr=self.log)
        needle = " %s " % self.mnt
        for _ in range(1000):
            with open("/proc/self/mountinfo") as f:
                if any(needle in l and "fuse.vornrecycle" in l for l in f):
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        die("the mount of %s did not come up (see %s)" % (self.tool, self.log.name), 1)

    def down(self):
        if not self.proc:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        self.log.close()
        with open("/proc/self/mountinfo") as f:
            if any(" %s " % self.mnt in l for l in f):
                subprocess.run(["umount", "-l", self.mnt])

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for l in f:
                if l.startswith(key + ":"):
                    return int(l.split()[1]) / 1024.0  # MiB
        return float("nan")


# ---------------------------------------------------------------- the work


def quiet_sync():
    os.sync()


def child_create(top, ndirs, nfiles):
    t0 = time.perf_counter()
    os.mkdir(top)
    for d in range(ndirs):
        dd = os.path.join(top, "d%d" % d)
        os.mkdir(dd)
        for i in range(nfiles):
            fd = os.open(os.path.join(dd, "f%d" % i), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            os.write(fd, b"hello\n")
            os.close(fd)
    return time.perf_counter() - t0


def child_randread(path, size, nbytes, seed):
    rnd = random.Random(seed)
    blocks = size // 4096
    n = nbytes // 4096
    offs = [rnd.randrange(blocks) * 4096 for _ in range(n)]
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    t0 = time.perf_counter()
    for o in offs:
        os.pread(fd, 4096, o)
    t = time.perf_counter() - t0
    os.close(fd)
    return t


def client_loop(top, nfiles, go_fd):
    if go_fd is not None:
        os.read(go_fd, 1)
    buf = b"x" * 4096
    for i in range(nfiles):
        p = os.path.join(top, "f%d" % i)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        os.write(fd, buf)
        os.close(fd)
    for i in range(nfiles):
        os.stat(os.path.join(top, "f%d" % i))
    for i in range(nfiles):
        os.unlink(os.path.join(top, "f%d" % i))
    return 0.0


def clients_at_once(dirs, nfiles):
    """Forks one client per (uid, dir); all start together. Returns the wall time."""
    rfd, wfd = os.pipe()
    ready_r, ready_w = os.pipe()
    pids = []
    for uid, top in dirs:
        pid = os.fork()
        if pid == 0:
            os.close(wfd)
            os.close(ready_r)
            try:
                as_user(uid)
                os.write(ready_w, b"r")
                client_loop(top, nfiles, rfd)
                os._exit(0)
            except BaseException as e:  # noqa: BLE001
                os.write(2, ("mount_work client %d: %r\n" % (uid, e)).encode())
                os._exit(1)
        pids.append(pid)
    os.close(rfd)
    os.close(ready_w)
    got = 0
    while got < len(pids):  # every child is at its read of the start signal
        b = os.read(ready_r, len(pids))
        if not b:
            break
        got += len(b)
    os.close(ready_r)
    t0 = time.perf_counter()
    os.write(wfd, b"g" * len(pids))
    bad = 0
    for pid in pids:
        _, st = os.waitpid(pid, 0)
        bad |= st
    t = time.perf_counter() - t0
    os.close(wfd)
    if bad:
        die("a client failed", 1)
    return t


def fio(args, uid=1001):
    _, out = run_timed(["fio", "--output-format=json", "--invalidate=0", "--ioengine=psync",
                        "--fallocate=none", "--iomem=mmap"] + args, uid=uid, out=True)
    j = json.loads(out.decode())["jobs"][0]
    rw = j["write"] if j["write"]["io_bytes"] else j["read"]
    return rw["io_bytes"] / rw["bw_bytes"]  # seconds of I/O


class Bench:
    def __init__(self, a):
        self.a = a
        self.sz = Sizes(a.quick)
        self.has_fio = shutil.which("fio") is not None
        self.results = []  # (place label, work, unit, [a values], [b values], ratio kind)

    # Each work is a function (side, run) -> {name: value}; run_pair
    # interleaves the two sides.
    def pair(self, place, sides, fn, prep=None):
        vals = [dict(), dict()]
        for run in range(self.a.repeat):
            order = [0, 1] if run % 2 == 0 else [1, 0]
            for k in order:
                s = sides[k]
                if prep:
                    prep(s)
                s.up()
                try:
                    got = fn(s, run)
                finally:
                    s.down()
                for name, v in got.items():
                    vals[k].setdefault(name, []).append(v)
        return vals

    def record(self, place, vals, unit="s", ratio="time"):
        for name in vals[0]:
            self.results.append((place.label, name, unit, vals[0][name], vals[1][name], ratio))

    # -- sequential write and read, 4 KiB random reads
    def w_seq(self, place, sides, works):
        mib = self.sz.big_mib
        size = mib << 20

        def prep(s):
            mkuserdir(s.real("seq"))

        def fn(s, run):
            f = s.path("seq", "big")
            r = {}
            if "write" in works:
                wipe(s.real("seq", "big"))
                place.clear_bin()
                quiet_sync()
                r["write %d MiB, dd bs=1M" % mib] = run_timed(
                    ["dd", "if=/dev/zero", "of=" + f, "bs=1M", "count=%d" % mib, "status=none"])
                if self.has_fio:
                    wipe(s.real("seq", "big"))
                    place.clear_bin()
                    quiet_sync()
                    r["write %d MiB, fio bs=1M" % mib] = fio(
                        ["--name=w", "--filename=" + f, "--rw=write", "--bs=1M", "--size=%d" % size])
            if not os.path.exists(s.real("seq", "big")):
                run_timed(["dd", "if=/dev/zero", "of=" + f, "bs=1M", "count=%d" % mib, "status=none"])
            quiet_sync()
            # Warm: one untimed read through this side first.
            run_timed(["dd", "if=" + f, "of=/dev/null", "bs=1M", "status=none"])
            if "read" in works:
                r["read %d MiB warm, dd bs=1M" % mib] = run_timed(
                    ["dd", "if=" + f, "of=/dev/null", "bs=1M", "status=none"])
                if self.has_fio:
                    r["read %d MiB warm, fio bs=1M" % mib] = fio(
                        ["--name=r", "--filename=" + f, "--rw=read", "--bs=1M", "--size=%d" % size])
            if "randread" in works:
                nb = self.sz.rand_mib << 20
                name = "4 KiB random reads warm (%d)" % (nb // 4096)
                if self.has_fio:
                    r[name + ", fio"] = fio(["--name=rr", "--filename=" + f, "--rw=randread", "--bs=4k",
                                             "--size=%d" % size, "--io_size=%d" % nb, "--randrepeat=1"])
                else:
                    r[name + ", python pread"] = in_child(1001, child_randread, f, size, nb, run)
            return r

        self.record(place, self.pair(place, sides, fn, prep))
        for s in sides:
            wipe(s.real("seq"))
        place.clear_bin()

    # -- create 10,000 files, then rm -rf them (into the bin through a mount)
    def w_create(self, place, sides):
        nd, nf = self.sz.create_dirs, self.sz.create_files
        total = nd * nf

        def prep(s):
            wipe(s.real("create"))
            place.clear_bin()

        def fn(s, run):
            r = {}
            quiet_sync()
            r["create %d files (%dx%d)" % (total, nd, nf)] = in_child(1001, child_create, s.path("create"), nd, nf)
            quiet_sync()
            r["rm -rf %d files" % total] = run_timed(["rm", "-rf", s.path("create")])
            if s.tool:
                left = count_files(s.real("create")) if os.path.exists(s.real("create")) else 0
                inbin = count_files(os.path.join(place.bin, s.sub + "-create"))
                if left or inbin != total:
                    die("*** MISMATCH: %d files left, %d of %d in the bin" % (left, inbin, total), 1)
            return r

        self.record(place, self.pair(place, sides, fn, prep))
        place.clear_bin()

    # -- tar x of 5,000 files
    def w_tar(self, place, sides):
        n = self.sz.tar_files
        tarball = os.path.join(place.root, "data", "t.tar")
        if not os.path.exists(tarball):
            src = os.path.join(place.root, "data", "tsrc")
            rnd = random.Random(1)
            for i in range(n):
                d = os.path.join(src, "t", "d%d" % (i // 100))
                os.makedirs(d, exist_ok=True)
                with open(os.path.join(d, "f%d.txt" % i), "wb") as f:
                    f.write(os.urandom(rnd.randrange(100, 4000)))
            with tarfile.open(tarball, "w") as t:
                t.add(os.path.join(src, "t"), arcname="t")
            shutil.rmtree(src)
            os.chmod(tarball, 0o644)

        def prep(s):
            wipe(s.real("tar"))
            place.clear_bin()
            mkuserdir(s.real("tar"))

        def fn(s, run):
            quiet_sync()
            return {"tar x of %d files" % n: run_timed(["tar", "xf", tarball, "-C", s.path("tar")])}

        self.record(place, self.pair(place, sides, fn, prep))
        for s in sides:
            wipe(s.real("tar"))

    # -- git status of a 5,000-file repository, first and second run
    def w_git(self, place, sides):
        n = self.sz.git_files
        for s in sides:
            repo = s.real("git")
            wipe(repo)
            mkuserdir(repo)

            def make(repo=repo):
                rnd = random.Random(2)
                for i in range(n):
                    d = os.path.join(repo, "src", "m%d" % (i // 100))
                    os.makedirs(d, exist_ok=True)
                    with open(os.path.join(d, "f%d.c" % i), "wb") as f:
                        f.write(b"int f%d(void) { return %d; }\n" % (i, rnd.randrange(1000)) * 8)
                return 0.0

            in_child(1001, make)
            g = ["git", "-c", "user.name=u", "-c", "user.email=u@x", "-c", "gc.auto=0"]
            run_timed(g + ["init", "-q"], cwd=repo)
            run_timed(g + ["add", "-A"], cwd=repo)
            run_timed(g + ["commit", "-q", "-m", "x"], cwd=repo)
        time.sleep(1.1)  # past the index's second, so no entry stays racy
        for s in sides:
            run_timed(["git", "status", "--porcelain"], cwd=s.real("git"))

        def fn(s, run):
            quiet_sync()
            t1 = run_timed(["git", "status", "--porcelain"], cwd=s.path("git"))
            t2 = run_timed(["git", "status", "--porcelain"], cwd=s.path("git"))
            return {"git status %d files, first" % n: t1, "git status %d files, second" % n: t2}

        self.record(place, self.pair(place, sides, fn, lambda s: place.clear_bin()))
        for s in sides:
            wipe(s.real("git"))
        place.clear_bin()

    # -- 8 clients of 8 users at once, against one alone
    def w_clients(self, place, sides):
        nf = self.sz.client_files

        def prep(s):
            place.clear_bin()
            for u in USERS:
                wipe(s.real("c%d" % u))
                mkuserdir(s.real("c%d" % u), u)

        def fn(s, run):
            quiet_sync()
            one = clients_at_once([(USERS[0], s.path("c%d" % USERS[0]))], nf)
            quiet_sync()
            eight = clients_at_once([(u, s.path("c%d" % u)) for u in USERS], nf)
            return {"1 client (%d files)" % nf: one, "8 clients at once": eight,
                    "8 clients: throughput / 1 client": len(USERS) * one / eight}

        vals = self.pair(place, sides, fn, prep)
        for name in vals[0]:
            thr = name.startswith("8 clients:")
            self.results.append((place.label, name, "x" if thr else "s", vals[0][name], vals[1][name],
                                 "thr" if thr else "time"))
        for s in sides:
            for u in USERS:
                wipe(s.real("c%d" % u))
        place.clear_bin()

    # -- the server's memory with 60 handles open on a 100,000-name directory
    def w_memory(self, place, sides):
        msides = [s for s in sides if s.tool]
        n, h = self.sz.big_dir, self.sz.handles
        big = os.path.join(place.share, "big")
        if not os.path.isdir(big):
            os.mkdir(big)
            for i in range(n):
                os.close(os.open(os.path.join(big, "entry-with-a-longish-name-%06d" % i),
                                 os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644))
            os.chmod(big, 0o755)
        per = 1000 if n >= 10000 else 100
        vals = [dict(), dict()]
        for run in range(self.a.repeat):
            for k in ([0, 1] if run % 2 == 0 else [1, 0]):
                s = sides[k]
                if not s.tool:
                    continue
                s.up()
                try:
                    os.stat(s.mnt)
                    before = s.status("VmRSS")
                    r1, w1 = os.pipe()
                    r2, w2 = os.pipe()
                    pid = os.fork()
                    if pid == 0:
                        os.close(r1)
                        os.close(w2)
                        try:
                            as_user(1001)
                            its = [os.scandir(os.path.join(s.mnt, "big")) for _ in range(h)]
                            for it in its:
                                for _ in range(per):
                                    next(it)
                            os.write(w1, b"r")
                            os.read(r2, 1)
                            for it in its:
                                it.close()
                            os._exit(0)
                        except BaseException as e:  # noqa: BLE001
                            os.write(2, ("mount_work memory: %r\n" % e).encode())
                            os._exit(1)
                    os.close(w1)
                    os.close(r2)
                    if os.read(r1, 1) != b"r":
                        die("the memory client failed", 1)
                    time.sleep(0.2)
                    during = s.status("VmRSS")
                    os.write(w2, b"c")
                    _, st = os.waitpid(pid, 0)
                    os.close(r1)
                    os.close(w2)
                    if st:
                        die("the memory client failed", 1)
                    time.sleep(0.5)
                    after = s.status("VmRSS")
                    hwm = s.status("VmHWM")
                finally:
                    s.down()
                label = "RSS, %d handles on %d names (%d read each)" % (h, n, per)
                for name, v in (("%s: before" % label, before), ("%s: while" % label, during),
                                ("%s: after" % label, after), ("%s: VmHWM" % label, hwm)):
                    vals[k].setdefault(name, []).append(v)
        if len(msides) == 2:
            self.record(place, vals, unit="MiB", ratio="mem")
        else:
            # Only the mount has a serving process: its figures go in B's column.
            for name in vals[1]:
                self.results.append((place.label, name, "MiB", None, vals[1][name], "mem"))

    def run_place(self, place, tools):
        if self.a.vs:
            sides = [Side(place, "old", tools[1]), Side(place, "new", tools[0])]
        else:
            sides = [Side(place, "direct"), Side(place, "mount", tools[0])]
        works = self.a.work.split(",")
        print("-- %s (%s): %s" % (place.label, place.fstype, place.root), flush=True)
        steps = [("seq", lambda: self.w_seq(place, sides, works))
                 if any(w in works for w in ("write", "read", "randread")) else None,
                 ("create", lambda: self.w_create(place, sides)) if "create" in works else None,
                 ("tar", lambda: self.w_tar(place, sides)) if "tar" in works else None,
                 ("git", lambda: self.w_git(place, sides)) if "git" in works else None,
                 ("clients", lambda: self.w_clients(place, sides)) if "clients" in works else None,
                 ("memory", lambda: self.w_memory(place, sides)) if "memory" in works else None]
        for step in steps:
            if step:
                t0 = time.time()
                print("   %s ... (load %s)" % (step[0], load()), end="", flush=True)
                try:
                    step[1]()
                finally:
                    for s in sides:
                        s.down()
                print(" %.0f s" % (time.time() - t0), flush=True)

    def report(self, names):
        a_name, b_name = names
        if self.a.vs:
            rlabel = "old/new"
        else:
            rlabel = "mount/direct"
        print()
        print("%-6s %-50s %12s %12s %9s  %s" % ("place", "work", a_name, b_name, rlabel,
                                                "spread (min-max), then each side's range"))
        for place, work, unit, av, bv, kind in self.results:
            fmt = "%12.3f" if unit == "s" else "%12.1f"
            rfmt = "%.3f-%.3f" if unit == "s" else "%.1f-%.1f"
            bm = fmt % statistics.median(bv)
            brange = rfmt % (min(bv), max(bv))
            if av is None:
                print("%-6s %-50s %12s %s %9s  %s   B %s   [%s]" % (place, work, "-", bm, "-", "", brange, unit))
                continue
            arange = rfmt % (min(av), max(av))
            am = fmt % statistics.median(av)
            if kind == "thr":
                # Each side's own scaling, printed as is; the ratio column
                # sets them against each other (B/A).
                ratios = [b / x for x, b in zip(av, bv)]
            elif kind == "mem":
                ratios = [b / x if x else float("nan") for x, b in zip(av, bv)]
            elif self.a.vs:
                ratios = [x / b for x, b in zip(av, bv)]  # old time / new time: the speed-up
            else:
                ratios = [b / x for x, b in zip(av, bv)]  # mount time / direct time
            print("%-6s %-50s %s %s %8.2fx  %.2f-%.2f   A %s  B %s   [%s]" % (
                place, work, am, bm, statistics.median(ratios), min(ratios), max(ratios), arange, brange, unit))
        print()
        print("A = %s, B = %s; medians of the %d runs; ratio per run, then the median and spread of the runs;"
              % (a_name, b_name, self.a.repeat))
        print("then the range (min-max) of each side's runs. The sides alternate: A B in run 1, B A in run 2, ...")
        if self.a.vs:
            print("time rows: old/new = old time / new time (above 1: the new build is faster);")
            print("throughput row: each side's 8-client throughput over its own 1-client one, ratio new/old;")
            print("memory rows: MiB of the serving process, ratio new/old.")
        else:
            print("time rows: mount/direct = time through the mount / time on the share;")
            print("throughput row: each side's 8-client throughput over its own 1-client one (goal >= 4 through "
                  "the mount), ratio mount/direct; memory rows: MiB of the serving process.")


def main():
    a = parse()
    if os.geteuid() != 0:
        die("run as root")
    if not os.path.exists("/dev/fuse"):
        die("no /dev/fuse")
    tools = [tool_of(a.build)] + ([tool_of(a.vs)] if a.vs else [])
    if os.environ.get("VORN_BENCH_NS") != "1":
        env = dict(os.environ, VORN_BENCH_NS="1")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)
    # A stop by signal still takes the mounts down and removes the work
    # directories (the finally clauses below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    b = Bench(a)
    names = ("old", "new") if a.vs else ("direct", "mount")
    print("mount_work: %s%s, %d runs, work %s%s%s" % (
        tools[0], (" vs old %s" % tools[1]) if a.vs else "", a.repeat, a.work, " (quick)" if a.quick else "",
        (", recyclebin_exclude=%s" % a.exclude) if a.exclude else ""))
    print("fio: %s; started %s UTC; load %s; %d cores" % (
        "yes" if b.has_fio else "no (python reader)", time.strftime("%H:%M:%S", time.gmtime()), load(),
        os.cpu_count()))
    made = []
    try:
        if not a.tmpfs_only:
            root = tempfile.mkdtemp(prefix="mount_work.", dir=a.dir)
            made.append((root, False))
            place = Place(root, "disk", a.exclude)
            if place.fstype in ("tmpfs", "ramfs"):
                print("!! --dir %s is %s, not a disk" % (a.dir, place.fstype))
            b.run_place(place, tools)
        if not a.disk_only:
            if a.tmpfs:
                root = tempfile.mkdtemp(prefix="mount_work.", dir=a.tmpfs)
                made.append((root, False))
            else:
                root = tempfile.mkdtemp(prefix="mount_work-tmpfs.", dir=a.dir)
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=755", "tmpfs", root], check=True)
                made.append((root, True))
            place = Place(root, "tmpfs", a.exclude)
            b.run_place(place, tools)
    finally:
        if not a.keep:
            for root, mounted in reversed(made):
                if mounted:
                    subprocess.run(["umount", "-l", root])
                    os.rmdir(root)
                else:
                    shutil.rmtree(root, ignore_errors=True)
    b.report(names)
    print("ended %s UTC; load %s" % (time.strftime("%H:%M:%S", time.gmtime()), load()))


if __name__ == "__main__":
    main()
