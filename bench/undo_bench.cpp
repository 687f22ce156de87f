// undo_bench: what `vornrecycle undo` costs for many files, against the same
// number of plain renames that would put the same files back by hand. It
// measures and prints; it judges nothing, but checks that every file came
// back.
//
// Each timed run gets a platform root of its own, made before the clock
// starts: for undo, a share whose directories of user files were moved into
// the bin by the library's tree move (so the bin, its stamps and the
// journal are what real deletions leave); for the renames, the same files
// at the same places in a bin directory. The sides alternate (A B, B A,
// ...), and the work is written back (sync) before each timed region.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "vornrecycle.h"

namespace {

constexpr char kShareName[] = "work";
constexpr uid_t kOwner = 1001;
constexpr gid_t kGroup = 100;

struct Options {
    std::string parent = "/var/tmp";
    long files = 100000;
    long dirs = 100;
    int repeat = 5;
    std::string tool = VORN_TOOL_PATH;
    bool allowTmpfs = false;
    bool keep = false;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool WriteFile(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

bool ReadFile(const std::string &path, std::string *pOut) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    pOut->clear();
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        pOut->append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

int Sh(const std::string &cmd) {
    const int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string FileName(long i) { return "f" + std::to_string(i) + ".txt"; }
std::string DirName(long d) { return "d" + std::to_string(d); }

// One run's platform root: root/etc, root/proc/mounts, the share.
struct Root {
    std::string root, share, bin;
};

bool MakeRoot(const std::string &dir, Root *pRoot) {
    pRoot->root = dir;
    pRoot->share = dir + "/volume1/" + kShareName;
    pRoot->bin = pRoot->share + "/#recycle";
    std::string mounts;
    if (Sh("mkdir -p '" + dir + "/etc' '" + dir + "/proc' '" + pRoot->share + "'") != 0 ||
        !WriteFile(dir + "/etc/vornshare.conf", std::string("[") + kShareName + "]\npath=" + pRoot->share +
                                                     "\nrecyclebin=yes\nrecyclebin_admin_only=no\n") ||
        !WriteFile(dir + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:100::/:/bin/sh\n") ||
        !ReadFile("/proc/self/mounts", &mounts) || !WriteFile(dir + "/proc/mounts", mounts) ||
        chmod(pRoot->share.c_str(), 0777) != 0)
        return false;
    setenv("VORN_SYSROOT", dir.c_str(), 1);
    return true;
}

// The files of directory d below top, owned by the user.
bool MakeFiles(const std::string &top, const Options &opt) {
    const long per = opt.files / opt.dirs;
    for (long d = 0; d < opt.dirs; ++d) {
        const std::string dir = top + "/" + DirName(d);
        if (mkdir(dir.c_str(), 0750) != 0 || chown(dir.c_str(), kOwner, kGroup) != 0)
            return false;
        for (long i = 0; i < per; ++i) {
            const std::string f = dir + "/" + FileName(i);
            if (!WriteFile(f, "bench\n") || chown(f.c_str(), kOwner, kGroup) != 0)
                return false;
        }
    }
    return true;
}

// Every file back at its place in the share, none left in the bin's dirs.
bool AllBack(const Root &r, const Options &opt) {
    const long per = opt.files / opt.dirs;
    struct stat st;
    for (long d = 0; d < opt.dirs; ++d)
        for (long i = 0; i < per; ++i) {
            const std::string rel = DirName(d) + "/" + FileName(i);
            if (lstat((r.share + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != kOwner ||
                lstat((r.bin + "/" + rel).c_str(), &st) == 0) {
                fprintf(stderr, "undo_bench: *** MISMATCH at %s\n", rel.c_str());
                return false;
            }
        }
    return true;
}

// Side A: the tool's undo of every file the tree moves put in the bin.
double RunUndo(const std::string &dir, const Options &opt, bool *pOk) {
    *pOk = false;
    Root r;
    if (!MakeRoot(dir, &r) || !MakeFiles(r.share, opt) || VORNRecycleMkdirBinShare(kShareName, 0, 0, 0, 0) != 0)
        return 0;
    const time_t since = time(nullptr);
    for (long d = 0; d < opt.dirs; ++d)
        if (VORNRecycleRmDirWithSharePath(r.share.c_str(), DirName(d).c_str(), 0, 0) != 0) {
            fprintf(stderr, "undo_bench: the tree move of %s failed\n", DirName(d).c_str());
            return 0;
        }
    sync();
    const std::string log = dir + "/undo.out";
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        const std::string s = std::to_string(since);
        execl(opt.tool.c_str(), opt.tool.c_str(), "-q", "undo", kShareName, "--since", s.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 0;
    const double t = Now() - t0;
    std::string text;
    (void)ReadFile(log, &text);
    const std::string want = std::to_string(opt.files / opt.dirs * opt.dirs) + " restored, 0 in the way, 0 gone";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find(want) == std::string::npos) {
        fprintf(stderr, "undo_bench: *** MISMATCH: undo exited %d; its last lines:\n%s\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                text.substr(text.size() > 600 ? text.size() - 600 : 0).c_str());
        return t;
    }
    *pOk = AllBack(r, opt);
    return t;
}

// Side B: the same files from the same places in a bin, put back with one
// rename(2) each (and a mkdir per directory).
double RunRenames(const std::string &dir, const Options &opt, bool *pOk) {
    *pOk = false;
    Root r;
    if (!MakeRoot(dir, &r) || mkdir(r.bin.c_str(), 0777) != 0 || !MakeFiles(r.bin, opt))
        return 0;
    sync();
    const long per = opt.files / opt.dirs;
    const double t0 = Now();
    for (long d = 0; d < opt.dirs; ++d) {
        const std::string to = r.share + "/" + DirName(d), from = r.bin + "/" + DirName(d);
        if (mkdir(to.c_str(), 0750) != 0)
            return 0;
        for (long i = 0; i < per; ++i)
            if (rename((from + "/" + FileName(i)).c_str(), (to + "/" + FileName(i)).c_str()) != 0)
                return 0;
    }
    const double t = Now() - t0;
    *pOk = AllBack(r, opt);
    return t;
}

struct Stats {
    double median, lo, hi;
};
Stats Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

bool InMemory(const std::string &dir) {
    struct statfs sfs;
    return statfs(dir.c_str(), &sfs) == 0 && (sfs.f_type == 0x01021994 /* tmpfs */ || sfs.f_type == 0x858458f6);
}

int Usage() {
    fprintf(stderr,
            "usage: undo_bench [--dir DIR] [--files N] [--dirs N] [--repeat N] [--tool PATH] [--allow-tmpfs] "
            "[--keep]\n"
            "  --dir DIR       make the work directory (DIR/undo_bench.XXXXXX) inside DIR (/var/tmp)\n"
            "  --files N       files undone per run (100000), spread over --dirs directories (100)\n"
            "  --repeat N      timed runs of each side (5); the sides alternate\n"
            "  --tool PATH     the vornrecycle tool to run (the one built with the benchmark)\n"
            "  --allow-tmpfs   run on tmpfs/ramfs anyway (the figures then say nothing about disks)\n"
            "  --keep          leave the work directory in place\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--dir" && hasValue)
            opt.parent = argv[++i];
        else if (a == "--files" && hasValue)
            opt.files = strtol(argv[++i], nullptr, 10);
        else if (a == "--dirs" && hasValue)
            opt.dirs = strtol(argv[++i], nullptr, 10);
        else if (a == "--repeat" && hasValue)
            opt.repeat = atoi(argv[++i]);
        else if (a == "--tool" && hasValue)
            opt.tool = argv[++i];
        else if (a == "--allow-tmpfs")
            opt.allowTmpfs = true;
        else if (a == "--keep")
            opt.keep = true;
        else
            return Usage();
    }
    if (opt.files < 1 || opt.dirs < 1 || opt.dirs > opt.files || opt.repeat < 1)
        return Usage();
    if (geteuid() != 0) {
        fprintf(stderr, "undo_bench: needs root (undo reads the root-only journal; the files are a user's)\n");
        return 2;
    }
    if (InMemory(opt.parent) && !opt.allowTmpfs) {
        fprintf(stderr, "undo_bench: %s is in memory; give --dir on a disk, or --allow-tmpfs\n", opt.parent.c_str());
        return 2;
    }
    std::string tmpl = opt.parent + "/undo_bench.XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        fprintf(stderr, "undo_bench: mkdtemp in %s: %s\n", opt.parent.c_str(), strerror(errno));
        return 2;
    }
    const std::string work = tmpl;
    unsetenv("VORN_FAULT");
    printf("undo_bench: %ld files in %ld directories, %d runs of each side, in %s\n",
           opt.files / opt.dirs * opt.dirs, opt.dirs, opt.repeat, work.c_str());
    fflush(stdout);
    std::vector<double> undo, renames;
    bool allOk = true;
    for (int r = 0; r < opt.repeat && allOk; ++r) {
        for (int side = 0; side < 2 && allOk; ++side) {
            const bool isUndo = (side == 0) == (r % 2 == 0);  // A B, B A, A B, ...
            const std::string dir = work + "/run" + std::to_string(r) + (isUndo ? "u" : "r");
            bool ok = false;
            const double t = isUndo ? RunUndo(dir, opt, &ok) : RunRenames(dir, opt, &ok);
            allOk = allOk && ok;
            (isUndo ? undo : renames).push_back(t);
            fprintf(stderr, "  run %d %-7s %.3f s%s\n", r + 1, isUndo ? "undo" : "renames", t, ok ? "" : " (FAILED)");
            if (!opt.keep)
                (void)Sh("rm -rf '" + dir + "'");
        }
    }
    if (!opt.keep)
        (void)Sh("rm -rf '" + work + "'");
    if (!allOk)
        return 1;
    const Stats u = Of(undo), n = Of(renames);
    const double files = static_cast<double>(opt.files / opt.dirs * opt.dirs);
    printf("  %-8s median %8.3f s  (min %.3f, max %.3f)  %6.2f us/file\n", "undo", u.median, u.lo, u.hi,
           u.median / files * 1e6);
    printf("  %-8s median %8.3f s  (min %.3f, max %.3f)  %6.2f us/file\n", "renames", n.median, n.lo, n.hi,
           n.median / files * 1e6);
    printf("  undo / renames: %.2fx (medians)\n", u.median / n.median);
    // Each round's two sides ran one after the other: their ratio leaves out
    // a load that drifts from round to round.
    std::vector<double> ratio;
    for (size_t i = 0; i < undo.size() && i < renames.size(); ++i)
        ratio.push_back(renames[i] > 0 ? undo[i] / renames[i] : 0.0);
    const Stats q = Of(ratio);
    printf("  undo / renames within each round: %.2fx (median; rounds %.2f to %.2f)\n", q.median, q.lo, q.hi);
    return 0;
}
