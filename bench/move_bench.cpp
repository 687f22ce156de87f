// move_bench: what moving into the bin costs per file, against the plain
// system calls a caller would otherwise make, and how the tree move scales
// with the size of a directory. It measures and prints; it judges nothing.
//
// Every timed run gets trees of its own, built before the clock starts and
// written back (sync) before it starts, so that neither the set-up nor the
// run before it is part of the time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/recycle_journal.h"
#include "internal/sys.h"
#include "vlibc.h"
#include "vornfault.h"
#include "vornrecycle.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace {

constexpr char kBinName[] = "#recycle";
constexpr char kShareName[] = "work";
constexpr char kRmPath[] = "/bin/rm";
constexpr char kContent[] = "bench\n";
constexpr int kTreeDirs = 100;
constexpr long kMaxCount = 10000000;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0)
            close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Set by a signal (and by a set-up that failed): no further runs start.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_signalled = 0;

void OnSignal(int) {
    g_stop = 1;
    g_signalled = 1;
}

struct Options {
    std::string parent = "/var/tmp";
    int repeat = 3;
    long files = 10000;
    long flat = 20000;
    bool phase[7] = {false, true, true, true, false, false, false};
    long asUser = -1;  // the mover is called with this effective user (group 100)
    long memFiles = 100000;
    int caseless = 0;
    bool allowTmpfs = false;
    bool keep = false;
    bool verbose = false;
};

void Usage(FILE *out) {
    fprintf(out,
            "usage: move_bench [options]\n"
            "  --dir DIR       make the work directory inside DIR (default /var/tmp)\n"
            "  --repeat N      timed runs of each measurement (default 3); the median is reported\n"
            "  --files N       files of phases 1 and 2 (default 10000)\n"
            "  --flat N        files of the large flat directory of phase 3 (default 20000;\n"
            "                  the small one has N/10)\n"
            "  --phases LIST   phases to run, e.g. 1,3 (default 1,2,3; 4 is the peak memory\n"
            "                  of a flat tree move of --mem-files and of a tenth of them;\n"
            "                  5 is the deletion journal's cost: one call per file and the\n"
            "                  tree move of --files, each with the journal and without;\n"
            "                  6 is the platform's share of a single move: the platform\n"
            "                  calls of a move alone, against the mover and a rename loop)\n"
            "  --mem-files N   files of the large flat directory of phase 4 (default 100000)\n"
            "  --as-user UID   call the mover as a file service does: switched to the\n"
            "                  effective user UID (group 100), not as root\n"
            "  --caseless      call the mover in caseless mode\n"
            "  --allow-tmpfs   run on tmpfs/ramfs anyway (the figures then say nothing about disks)\n"
            "  --keep          leave the work directory in place\n"
            "  --verbose       print every run's time to standard error\n"
            "Must run as root. Exit status: 0 done, 1 a result was wrong, 2 could not run,\n"
            "130 interrupted (the work directory is still removed).\n");
}

bool ParseCount(const char *szText, long lo, long hi, long *pOut) {
    if (!szText || !*szText)
        return false;
    char *end = nullptr;
    errno = 0;
    const long v = strtol(szText, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *pOut = v;
    return true;
}

bool ParsePhases(const char *szText, Options *pOpt) {
    bool any = false;
    for (int i = 1; i <= 6; ++i)
        pOpt->phase[i] = false;
    for (const char *p = szText; *p; ++p) {
        if (*p == ',')
            continue;
        if (*p < '1' || *p > '6')
            return false;
        pOpt->phase[*p - '0'] = true;
        any = true;
    }
    return any;
}

// 0 parsed, 1 help printed, 2 bad usage.
int ParseArgs(int argc, char **argv, Options *pOpt) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        long v = 0;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 1;
        } else if (a == "--dir" && next) {
            pOpt->parent = next;
            ++i;
        } else if (a == "--repeat" && ParseCount(next, 1, 1000, &v)) {
            pOpt->repeat = static_cast<int>(v);
            ++i;
        } else if (a == "--files" && ParseCount(next, 1, kMaxCount, &v)) {
            pOpt->files = v;
            ++i;
        } else if (a == "--flat" && ParseCount(next, 10, kMaxCount, &v)) {
            pOpt->flat = v;
            ++i;
        } else if (a == "--phases" && next && ParsePhases(next, pOpt)) {
            ++i;
        } else if (a == "--as-user" && ParseCount(next, 1, 65534, &v)) {
            pOpt->asUser = v;
            ++i;
        } else if (a == "--mem-files" && ParseCount(next, 10, kMaxCount, &v)) {
            pOpt->memFiles = v;
            ++i;
        } else if (a == "--caseless") {
            pOpt->caseless = 1;
        } else if (a == "--allow-tmpfs") {
            pOpt->allowTmpfs = true;
        } else if (a == "--keep") {
            pOpt->keep = true;
        } else if (a == "--verbose" || a == "-v") {
            pOpt->verbose = true;
        } else {
            fprintf(stderr, "move_bench: bad argument: %s%s%s\n", a.c_str(), next ? " " : "", next ? next : "");
            Usage(stderr);
            return 2;
        }
    }
    return 0;
}

// ---- files and trees ----

// Removes szName in parentFd and everything below it; links are removed,
// never followed. True when it is gone.
bool RemoveTreeAt(int parentFd, const char *szName) {
    UniqueFd fd(openat(parentFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT)
            return true;
        if (errno != ENOTDIR && errno != ELOOP)
            return false;
        return unlinkat(parentFd, szName, 0) == 0 || errno == ENOENT;
    }
    DirPtr dir(fdopendir(fd.get()));
    if (!dir)
        return false;
    (void)fd.release();
    // Names first: removing while reading may skip entries.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    bool ok = true;
    for (const std::string &n : names)
        ok = RemoveTreeAt(dirfd(dir.get()), n.c_str()) && ok;
    dir.reset();
    return (unlinkat(parentFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

bool RemovePath(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.ok())
        return errno == ENOENT;
    return RemoveTreeAt(parentFd.get(), path.c_str() + slash + 1);
}

bool WriteFile(const std::string &path, const char *szText) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    const size_t cb = strlen(szText);
    return fd.ok() && write(fd.get(), szText, cb) == static_cast<ssize_t>(cb);
}

bool ReadFile(const char *szPath, std::string *pText) {
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        pText->append(buf, static_cast<size_t>(n));
    }
}

bool MakeDirs(const std::string &path) {
    for (std::string::size_type pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string cur = path.substr(0, pos);
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The shape of a tree: its directories and its files, relative to its top.
struct Shape {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
};

std::string Numbered(char prefix, long n, int width) {
    char sz[32];
    snprintf(sz, sizeof sz, "%c%0*ld", prefix, width, n);
    return sz;
}

Shape FlatShape(long nFiles) {
    Shape s;
    s.files.reserve(static_cast<size_t>(nFiles));
    for (long i = 0; i < nFiles; ++i)
        s.files.push_back(Numbered('f', i, 7));
    return s;
}

// nFiles spread evenly over nDirs directories.
Shape SpreadShape(long nFiles, long nDirs) {
    Shape s;
    nDirs = std::max(1L, std::min(nDirs, nFiles));
    for (long d = 0; d < nDirs; ++d)
        s.dirs.push_back(Numbered('d', d, 3));
    s.files.reserve(static_cast<size_t>(nFiles));
    for (long i = 0; i < nFiles; ++i)
        s.files.push_back(s.dirs[static_cast<size_t>(i % nDirs)] + "/" + Numbered('f', i, 7));
    return s;
}

bool BuildTree(const std::string &top, const Shape &shape) {
    if (mkdir(top.c_str(), 0755) != 0)
        return false;
    for (const std::string &d : shape.dirs) {
        if (mkdir((top + "/" + d).c_str(), 0755) != 0)
            return false;
    }
    UniqueFd topFd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topFd.ok())
        return false;
    for (const std::string &f : shape.files) {
        UniqueFd fd(openat(topFd.get(), f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.ok() || write(fd.get(), kContent, sizeof kContent - 1) != static_cast<ssize_t>(sizeof kContent - 1))
            return false;
    }
    return true;
}

// Regular files below dirFd, attribute directories left out; anything else
// that is not a directory counts in *pOther.
void CountTree(int dirFd, long *pFiles, long *pOther) {
    UniqueFd dup(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dup.ok())
        return;
    DirPtr dir(fdopendir(dup.get()));
    if (!dir)
        return;
    (void)dup.release();
    while (struct dirent *e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            ++*pFiles;
        } else if (S_ISDIR(st.st_mode)) {
            if (strcmp(e->d_name, VORN_EA_DIR) == 0)
                continue;
            UniqueFd child(openat(dirfd(dir.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.ok())
                CountTree(child.get(), pFiles, pOther);
        } else {
            ++*pOther;
        }
    }
}

// Loud, on standard error and standard output alike, so it is seen in a log
// of either.
void Mismatch(const char *szLabel, const char *szWhat) {
    fprintf(stderr, "*** MISMATCH in %s: %s\n", szLabel, szWhat);
    printf("*** MISMATCH in %s: %s\n", szLabel, szWhat);
}

// Every file of shape is a regular file below to, and nothing else is;
// the old place is gone (blGone) or an empty directory.
bool CheckArrived(const char *szLabel, const std::string &to, const Shape &shape, const std::string &from,
                  bool blGone) {
    char sz[512];
    bool ok = true;
    UniqueFd toFd(open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!toFd.ok()) {
        snprintf(sz, sizeof sz, "%s cannot be opened (%s)", to.c_str(), strerror(errno));
        Mismatch(szLabel, sz);
        return false;
    }
    long files = 0, other = 0;
    CountTree(toFd.get(), &files, &other);
    if (files != static_cast<long>(shape.files.size()) || other != 0) {
        snprintf(sz, sizeof sz, "%ld files and %ld other entries arrived in %s, expected %zu files", files, other,
                 to.c_str(), shape.files.size());
        Mismatch(szLabel, sz);
        ok = false;
    }
    long missing = 0;
    for (const std::string &f : shape.files) {
        struct stat st;
        if (fstatat(toFd.get(), f.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != static_cast<off_t>(sizeof kContent - 1))
            ++missing;
    }
    if (missing) {
        snprintf(sz, sizeof sz, "%ld of %zu files are not at their place in %s", missing, shape.files.size(),
                 to.c_str());
        Mismatch(szLabel, sz);
        ok = false;
    }
    struct stat st;
    if (blGone) {
        if (lstat(from.c_str(), &st) == 0 || errno != ENOENT) {
            snprintf(sz, sizeof sz, "%s is still there", from.c_str());
            Mismatch(szLabel, sz);
            ok = false;
        }
    } else {
        UniqueFd fromFd(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        long left = 0, leftOther = 0;
        if (fromFd.ok())
            CountTree(fromFd.get(), &left, &leftOther);
        if (!fromFd.ok() || left != 0 || leftOther != 0) {
            snprintf(sz, sizeof sz, "%ld files and %ld other entries are left in %s", left, leftOther, from.c_str());
            Mismatch(szLabel, sz);
            ok = false;
        }
    }
    return ok;
}

bool CheckGone(const char *szLabel, const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
        Mismatch(szLabel, (path + " is still there").c_str());
        return false;
    }
    return true;
}

// ---- timing ----

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Failed calls of a timed run and the first failure's error record.
struct Failures {
    long count = 0;
    std::string first;

    void Note(const char *szCall, const char *szArg) {
        if (count++ > 0)
            return;
        const int code = VLIBCErrGet();
        char sz[1024];
        snprintf(sz, sizeof sz, "%s(%s): %s (0x%04X) at %s:%d, errno %s", szCall, szArg, VLIBCErrName(code), code,
                 VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "?", VLIBCErrorGetLine(), strerror(errno));
        first = sz;
    }
    bool Report(const char *szLabel, long nCalls) const {
        if (count == 0)
            return true;
        char sz[1400];
        snprintf(sz, sizeof sz, "%ld of %ld calls failed; first: %s", count, nCalls, first.c_str());
        Mismatch(szLabel, sz);
        return false;
    }
};

// /bin/rm -rf path through fork and execv, timed with the process start.
double TimeRm(const std::string &path, Failures *pFail) {
    std::string arg0 = kRmPath, arg1 = "-rf", arg2 = path;
    char *argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(kRmPath, argv);
        _exit(127);
    }
    int status = 0;
    const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const double ms = MsSince(t0);
    if (!ok) {
        ++pFail->count;
        pFail->first = "/bin/rm -rf " + path + " did not exit 0";
    }
    return ms;
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::string label;
    long files = 0;
    std::vector<double> ms;
};

// The caller's identity for the scope, as a file service has it when it
// calls the mover: effective user uid, group 100. Root again afterwards.
constexpr gid_t kUserGroup = 100;
class AsUser {
public:
    explicit AsUser(long uid) : on_(uid >= 0) {
        if (!on_)
            return;
        const gid_t groups[1] = {kUserGroup};
        if (setgroups(1, groups) != 0 || setegid(kUserGroup) != 0 || seteuid(static_cast<uid_t>(uid)) != 0) {
            fprintf(stderr, "move_bench: cannot switch to user %ld: %s\n", uid, strerror(errno));
            exit(2);
        }
    }
    ~AsUser() {
        if (on_ && (seteuid(0) != 0 || setegid(0) != 0 || setgroups(0, nullptr) != 0)) {
            fprintf(stderr, "move_bench: cannot become root again: %s\n", strerror(errno));
            _exit(2);
        }
    }
    AsUser(const AsUser &) = delete;
    AsUser &operator=(const AsUser &) = delete;

private:
    bool on_;
};

// A value in kB of /proc/self/status ("VmRSS", "VmHWM"); -1 when missing.
long StatusKb(const char *szKey) {
    std::string text;
    if (!ReadFile("/proc/self/status", &text))
        return -1;
    const std::string key = std::string(szKey) + ":";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// ---- the benchmark ----

class Bench {
public:
    Bench(const Options &opt, std::string work) : opt_(opt), work_(std::move(work)) {
        root_ = work_ + "/root";
        share_ = root_ + "/volume1/" + kShareName;
        bin_ = share_ + "/" + kBinName;
    }

    // The platform root with the one share; the bin is made here, so no run
    // pays for making it.
    bool SetUp() {
        if (!MakeDirs(root_ + "/etc") || !MakeDirs(share_)) {
            fprintf(stderr, "move_bench: cannot make %s: %s\n", share_.c_str(), strerror(errno));
            return false;
        }
        const std::string conf = std::string("[") + kShareName + "]\npath=" + share_ +
                                 "\nrecyclebin=yes\nrecyclebin_admin_only=no\n";
        if (!WriteFile(root_ + "/etc/vornshare.conf", conf.c_str())) {
            fprintf(stderr, "move_bench: cannot write the share configuration: %s\n", strerror(errno));
            return false;
        }
        // The tree move reads the mount table on every call; this system's
        // own has the size a real one has, and no mount inside the share.
        std::string mounts;
        if (!ReadFile("/proc/self/mounts", &mounts) || !MakeDirs(root_ + "/proc") ||
            !WriteFile(root_ + "/proc/mounts", mounts.c_str())) {
            fprintf(stderr, "move_bench: cannot copy the mount table: %s\n", strerror(errno));
            return false;
        }
        // A user caller must get through the work directory and write the
        // share, as the users of a share do.
        if (opt_.asUser >= 0 && (chmod(work_.c_str(), 0755) != 0 || chmod(root_.c_str(), 0755) != 0 ||
                                 chmod((root_ + "/volume1").c_str(), 0755) != 0 || chmod(share_.c_str(), 0777) != 0)) {
            fprintf(stderr, "move_bench: cannot open the share to user %ld: %s\n", opt_.asUser, strerror(errno));
            return false;
        }
        // Before any library call: the platform reads these at each call.
        setenv("VORN_SYSROOT", root_.c_str(), 1);
        unsetenv("VORN_FAULT");
        if (VORNRecycleMkdirBinShare(kShareName, opt_.caseless, 0, 0, 0) != 0 || !IsDir(bin_)) {
            fprintf(stderr, "move_bench: cannot make the bin %s: %s\n", bin_.c_str(), VLIBCErrName(VLIBCErrGet()));
            return false;
        }
        return true;
    }

    bool Run() {
        if (opt_.phase[1])
            PhaseFiles();
        if (opt_.phase[2] && !g_stop)
            PhaseTree();
        if (opt_.phase[3] && !g_stop)
            PhaseFlat();
        if (opt_.phase[4] && !g_stop)
            PhaseMemory();
        if (opt_.phase[5] && !g_stop)
            PhaseJournal();
        if (opt_.phase[6] && !g_stop)
            PhasePlatform();
        return ok_;
    }

    void Print() const;

private:
    static bool IsDir(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    std::string Name(const char *szWhat, int run) const { return std::string(szWhat) + "_" + std::to_string(run); }

    bool Build(const std::string &top, const Shape &shape, bool blForMover = true) {
        if (BuildTree(top, shape) && (!blForMover || GiveToUser(top, shape)))
            return true;
        fprintf(stderr, "move_bench: cannot build %s: %s\n", top.c_str(), strerror(errno));
        ok_ = false;
        g_stop = 1;
        return false;
    }

    // The directories of a tree the mover is to delete belong to the user it
    // runs as, so that user may delete the files.
    bool GiveToUser(const std::string &top, const Shape &shape) {
        if (opt_.asUser < 0)
            return true;
        const uid_t uid = static_cast<uid_t>(opt_.asUser);
        if (chown(top.c_str(), uid, kUserGroup) != 0)
            return false;
        for (const std::string &d : shape.dirs) {
            if (chown((top + "/" + d).c_str(), uid, kUserGroup) != 0)
                return false;
        }
        return true;
    }

    // What a run left behind, and the platform's logs, go before the next.
    void Clean(const std::vector<std::string> &paths) {
        for (const std::string &p : paths) {
            if (!RemovePath(p))
                fprintf(stderr, "move_bench: cannot remove %s: %s\n", p.c_str(), strerror(errno));
        }
        (void)unlink((root_ + "/var/log/vornindex.log").c_str());
        (void)unlink((root_ + "/var/log/vornkernel.log").c_str());
    }

    void Record(Series *pSeries, double ms, int run) {
        pSeries->ms.push_back(ms);
        if (opt_.verbose)
            fprintf(stderr, "  run %d %s: %.1f ms\n", run + 1, pSeries->label.c_str(), ms);
    }

    // Phase 1: one mover call per file of one directory, against rename(2)
    // of the same number of files into another directory of the share.
    void PhaseFiles() {
        const Shape shape = FlatShape(opt_.files);
        p1Mover_ = {"1 mover, one call per file", opt_.files, {}};
        p1Rename_ = {"1 rename(2) loop", opt_.files, {}};
        for (int run = 0; run < opt_.repeat && !g_stop; ++run) {
            const std::string srcName = Name("files", run);
            const std::string src = share_ + "/" + srcName;
            const std::string plainSrc = share_ + "/" + Name("plain", run);
            const std::string plainDst = share_ + "/" + Name("plain_to", run);
            if (!Build(src, shape) || !Build(plainSrc, shape, false) || mkdir(plainDst.c_str(), 0755) != 0)
                return;
            std::vector<std::string> rel, from, to;
            for (const std::string &f : shape.files) {
                rel.push_back(srcName + "/" + f);
                from.push_back(plainSrc + "/" + f);
                to.push_back(plainDst + "/" + f);
            }
            for (int side = 0; side < 2; ++side) {
                // Alternate which side goes first, so neither always runs on
                // the cooler or the warmer file system.
                const bool mover = (side == 0) == (run % 2 == 0);
                sync();
                Failures fail;
                if (mover) {
                    double ms;
                    {
                        AsUser user(opt_.asUser);
                        const Clock::time_point t0 = Clock::now();
                        for (const std::string &r : rel) {
                            if (VORNRecycleUnlinkFileWithSharePath(share_.c_str(), r.c_str(), opt_.caseless, 0) != 0)
                                fail.Note("VORNRecycleUnlinkFileWithSharePath", r.c_str());
                        }
                        ms = MsSince(t0);
                    }
                    Record(&p1Mover_, ms, run);
                    ok_ = fail.Report(p1Mover_.label.c_str(), opt_.files) && ok_;
                } else {
                    const Clock::time_point t0 = Clock::now();
                    for (size_t i = 0; i < from.size(); ++i) {
                        if (rename(from[i].c_str(), to[i].c_str()) != 0)
                            fail.Note("rename", from[i].c_str());
                    }
                    Record(&p1Rename_, MsSince(t0), run);
                    ok_ = fail.Report(p1Rename_.label.c_str(), opt_.files) && ok_;
                }
            }
            ok_ = CheckArrived(p1Mover_.label.c_str(), bin_ + "/" + srcName, shape, src, false) && ok_;
            ok_ = CheckArrived(p1Rename_.label.c_str(), plainDst, shape, plainSrc, false) && ok_;
            Clean({bin_ + "/" + srcName, src, plainSrc, plainDst});
        }
    }

    // One tree move of top (share-relative name) into the bin, checked.
    void MoveTree(Series *pSeries, const std::string &name, int run) {
        sync();
        Failures fail;
        double ms;
        {
            AsUser user(opt_.asUser);
            const Clock::time_point t0 = Clock::now();
            if (VORNRecycleRmDirWithSharePath(share_.c_str(), name.c_str(), opt_.caseless, 0) != 0)
                fail.Note("VORNRecycleRmDirWithSharePath", name.c_str());
            ms = MsSince(t0);
        }
        Record(pSeries, ms, run);
        ok_ = fail.Report(pSeries->label.c_str(), 1) && ok_;
    }

    // Phase 2: the tree move against rm -rf of an identical tree.
    void PhaseTree() {
        const Shape shape = SpreadShape(opt_.files, kTreeDirs);
        p2Mover_ = {"2 tree move, " + std::to_string(shape.dirs.size()) + " dirs", opt_.files, {}};
        p2Rm_ = {"2 /bin/rm -rf, same tree", opt_.files, {}};
        rmStart_ = {"  /bin/rm -rf of nothing (start-up)", 0, {}};
        for (int run = 0; run < opt_.repeat && !g_stop; ++run) {
            const std::string name = Name("tree", run);
            const std::string top = share_ + "/" + name;
            const std::string rmTop = share_ + "/" + Name("rmtree", run);
            if (!Build(top, shape) || !Build(rmTop, shape, false))
                return;
            for (int side = 0; side < 2; ++side) {
                const bool mover = (side == 0) == (run % 2 == 0);
                if (mover) {
                    MoveTree(&p2Mover_, name, run);
                } else {
                    sync();
                    Failures fail;
                    Record(&p2Rm_, TimeRm(rmTop, &fail), run);
                    ok_ = fail.Report(p2Rm_.label.c_str(), 1) && ok_;
                }
            }
            ok_ = CheckArrived(p2Mover_.label.c_str(), bin_ + "/" + name, shape, top, true) && ok_;
            ok_ = CheckGone(p2Rm_.label.c_str(), rmTop) && ok_;
            Clean({bin_ + "/" + name, top, rmTop});
            // What rm -rf costs before it removes anything.
            Failures fail;
            Record(&rmStart_, TimeRm(share_ + "/" + Name("absent", run), &fail), run);
        }
    }

    // Phase 3: the tree move of a flat directory ten times the size of
    // another; a cost linear in the files gives a ratio of 10.
    void PhaseFlat() {
        const long small = opt_.flat / 10;
        const Shape large = FlatShape(opt_.flat);
        const Shape little = FlatShape(small);
        p3Large_ = {"3 tree move, flat", opt_.flat, {}};
        p3Small_ = {"3 tree move, flat", small, {}};
        for (int run = 0; run < opt_.repeat && !g_stop; ++run) {
            const std::string largeName = Name("flat_large", run);
            const std::string smallName = Name("flat_small", run);
            if (!Build(share_ + "/" + largeName, large) || !Build(share_ + "/" + smallName, little))
                return;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (run % 2 == 0))
                    MoveTree(&p3Large_, largeName, run);
                else
                    MoveTree(&p3Small_, smallName, run);
            }
            ok_ = CheckArrived(p3Large_.label.c_str(), bin_ + "/" + largeName, large, share_ + "/" + largeName,
                               true) && ok_;
            ok_ = CheckArrived(p3Small_.label.c_str(), bin_ + "/" + smallName, little, share_ + "/" + smallName,
                               true) && ok_;
            Clean({bin_ + "/" + largeName, bin_ + "/" + smallName});
        }
    }

    // Phase 5: what the deletion journal adds: one call per file and the
    // tree move, each with the journal and with it switched off inside the
    // library (the benchmark's switch; nothing else turns it off), the two
    // sides alternating which goes first.
    void PhaseJournal() {
        const Shape flat = FlatShape(opt_.files);
        const Shape tree = SpreadShape(opt_.files, kTreeDirs);
        p5FileOn_ = {"5 one call per file, journal", opt_.files, {}};
        p5FileOff_ = {"5 one call per file, no journal", opt_.files, {}};
        p5TreeOn_ = {"5 tree move, journal", opt_.files, {}};
        p5TreeOff_ = {"5 tree move, no journal", opt_.files, {}};
        for (int run = 0; run < opt_.repeat && !g_stop; ++run) {
            const std::string names[4] = {Name("jfiles", run), Name("nfiles", run), Name("jtree", run),
                                          Name("ntree", run)};
            if (!Build(share_ + "/" + names[0], flat) || !Build(share_ + "/" + names[1], flat) ||
                !Build(share_ + "/" + names[2], tree) || !Build(share_ + "/" + names[3], tree))
                return;
            for (int side = 0; side < 2; ++side) {
                const bool on = (side == 0) == (run % 2 == 0);
                vornrecycle::JournalOffForBench(!on);
                const std::string &name = names[on ? 0 : 1];
                Series *pSeries = on ? &p5FileOn_ : &p5FileOff_;
                sync();
                Failures fail;
                double ms;
                {
                    AsUser user(opt_.asUser);
                    const Clock::time_point t0 = Clock::now();
                    for (const std::string &f : flat.files) {
                        const std::string r = name + "/" + f;
                        if (VORNRecycleUnlinkFileWithSharePath(share_.c_str(), r.c_str(), opt_.caseless, 0) != 0)
                            fail.Note("VORNRecycleUnlinkFileWithSharePath", r.c_str());
                    }
                    ms = MsSince(t0);
                }
                Record(pSeries, ms, run);
                ok_ = fail.Report(pSeries->label.c_str(), opt_.files) && ok_;
            }
            for (int side = 0; side < 2; ++side) {
                const bool on = (side == 0) == (run % 2 == 0);
                vornrecycle::JournalOffForBench(!on);
                MoveTree(on ? &p5TreeOn_ : &p5TreeOff_, names[on ? 2 : 3], run);
            }
            vornrecycle::JournalOffForBench(false);
            ok_ = CheckArrived(p5FileOn_.label.c_str(), bin_ + "/" + names[0], flat, share_ + "/" + names[0], false) &&
                  ok_;
            ok_ = CheckArrived(p5TreeOn_.label.c_str(), bin_ + "/" + names[2], tree, share_ + "/" + names[2], true) &&
                  ok_;
            std::vector<std::string> gone;
            for (const std::string &n : names) {
                gone.push_back(bin_ + "/" + n);
                gone.push_back(share_ + "/" + n);
            }
            Clean(gone);
        }
    }

    // ---- phase 6: the platform's share of a single move ----

    // The platform calls a move makes, replayed alone: one row each.
    enum PlatCall { kAcl, kAclSupport, kCaseless, kIndex, kIndexAdd, kEaRename, kEaOpen, kPlatCalls };
    static const char *PlatName(int c) {
        static const char *const kNames[kPlatCalls] = {"VORNACLPermCheck",     "VORNACLIsSupport", "VORNSysCaselessStat",
                                                       "VORNIndex",            "VLIBVornFileIndexAdd",
                                                       "VORNEARename",         "VORNEAOpen"};
        return kNames[c];
    }

    // Moves n fresh files with the platform's counter and the library's
    // seam counting (both slow the calls: nothing here is timed). Fills
    // platPerMove_ with each platform function's calls per move and
    // seamPerMove_ with the library's system calls per move.
    bool CountMoveCalls(long n) {
        const Shape shape = FlatShape(n);
        const std::string name = "count6";
        if (!Build(share_ + "/" + name, shape))
            return false;
        setenv("VORN_FAULT", "move_bench_counts", 1);  // a name no function has: counts only
        vornrecycle::sys::FaultArm("", 0);
        Failures fail;
        {
            AsUser user(opt_.asUser);
            for (const std::string &f : shape.files) {
                const std::string r = name + "/" + f;
                if (VORNRecycleUnlinkFileWithSharePath(share_.c_str(), r.c_str(), opt_.caseless, 0) != 0)
                    fail.Note("VORNRecycleUnlinkFileWithSharePath", r.c_str());
            }
        }
        long seam = 0;
        for (int c = 0; c < vornrecycle::sys::kCallCount; ++c)
            seam += vornrecycle::sys::FaultCalls(static_cast<vornrecycle::sys::Call>(c));
        vornrecycle::sys::FaultDisarm();
        seamPerMove_ = static_cast<double>(seam) / static_cast<double>(n);
        struct ListFree {
            void operator()(PVSZLIST p) const { VLIBCSzListFree(p); }
        };
        std::unique_ptr<VSZLIST, ListFree> names(VLIBCSzListAlloc(16));
        PVSZLIST pList = names.release();
        const int got = pList ? VORNFaultCallNames(&pList) : -1;
        names.reset(pList);  // the call may have grown it elsewhere
        for (int i = 0; got >= 0 && i < pList->nItem; ++i) {
            const char *szName = VLIBCSzListGet(pList, i);
            platPerMove_.push_back({szName, static_cast<double>(VORNFaultCallCount(szName)) / n});
        }
        unsetenv("VORN_FAULT");
        ok_ = fail.Report("6 counted moves", n) && ok_;
        ok_ = CheckArrived("6 counted moves", bin_ + "/" + name, shape, share_ + "/" + name, false) && ok_;
        Clean({bin_ + "/" + name, share_ + "/" + name});
        return fail.count == 0;
    }

    double PlatPerMove(const char *szName) const {
        for (const auto &c : platPerMove_) {
            if (c.first == szName)
                return c.second;
        }
        return 0;
    }

    // The platform calls of one move of each file of srcName into the bin
    // directory of the same name, with the arguments the mover passes: the
    // real paths below the share for the ACL check and the index, the held
    // directories themselves for the caseless stat (with the target's device
    // and inode, as the mover knows them from its check) and the attribute
    // directory's move, and a /proc/self/fd path for the ACL question of a
    // bin directory that is not root's (a user's move asks it of the
    // directory the file goes to, to see whether the mover made it). Each kind of call runs as one loop over
    // the files, as the caller (the ACL check) or as root (the rest), as the
    // mover makes them. Fills ms[kind]; false when a call failed that the
    // mover's would not have.
    bool TimePlatformCalls(const std::string &srcName, const Shape &shape, double ms[kPlatCalls], Failures *pFail) {
        const std::string src = share_ + "/" + srcName, target = bin_ + "/" + srcName;
        // As the mover holds them: the source directory O_PATH, the bin's
        // directories open for reading.
        UniqueFd srcFd(open(src.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        UniqueFd targetFd(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd binFd(open(bin_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat targetSt;
        if (!srcFd.ok() || !targetFd.ok() || !binFd.ok() || fstat(targetFd.get(), &targetSt) != 0) {
            pFail->Note("open", srcFd.ok() ? target.c_str() : src.c_str());
            return false;
        }
        const std::string targetInBin = "/proc/self/fd/" + std::to_string(binFd.get()) + "/" + srcName;
        std::vector<std::string> full, final;
        for (const std::string &f : shape.files) {
            full.push_back(src + "/" + f);
            final.push_back(target + "/" + f);
        }
        const std::vector<std::string> &names = shape.files;
        constexpr unsigned kPermDelete = 0x200;
        constexpr int kIndexRename = 2;
        // A kind of call the counted moves did not make is not run at all,
        // so that a trace of this side holds only what a move does.
        size_t loops[kPlatCalls];
        for (int c = 0; c < kPlatCalls; ++c)
            loops[c] = PlatPerMove(PlatName(c)) >= 0.5 ? full.size() : 0;
        Clock::time_point t0;
        {
            AsUser user(opt_.asUser);
            t0 = Clock::now();
            for (size_t i = 0; i < loops[kAcl]; ++i)
                (void)VORNACLPermCheck(full[i].c_str(), kPermDelete);  // the sandbox has no ACLs: -1, as for the mover
            ms[kAcl] = MsSince(t0);
        }
        t0 = Clock::now();
        for (size_t i = 0; i < loops[kAclSupport]; ++i)
            (void)VORNACLIsSupport(targetInBin.c_str(), -1, 1);  // none in the sandbox: 0, as for the mover
        ms[kAclSupport] = MsSince(t0);
        struct stat st;
        t0 = Clock::now();
        for (size_t i = 0; i < loops[kCaseless]; ++i) {
            // The name is free in the bin, as for the mover.
            if (VORNSysCaselessStatAtDir(targetFd.get(), targetSt.st_dev, targetSt.st_ino, names[i].c_str(), &st) == 0)
                pFail->Note("VORNSysCaselessStat", final[i].c_str());
        }
        ms[kCaseless] = MsSince(t0);
        t0 = Clock::now();
        for (size_t i = 0; i < loops[kIndex]; ++i) {
            if (VORNIndex(final[i].c_str(), full[i].c_str(), kIndexRename) != 0)
                pFail->Note("VORNIndex", final[i].c_str());
        }
        ms[kIndex] = MsSince(t0);
        t0 = Clock::now();
        for (size_t i = 0; i < loops[kIndexAdd]; ++i) {
            if (VLIBVornFileIndexAdd(final[i].c_str(), full[i].c_str(), kIndexRename) != 0)
                pFail->Note("VLIBVornFileIndexAdd", final[i].c_str());
        }
        ms[kIndexAdd] = MsSince(t0);
        t0 = Clock::now();
        for (size_t i = 0; i < loops[kEaRename]; ++i) {
            unsigned char result[8];
            // No attributes: nothing moved.
            if (VORNEARenameAt(srcFd.get(), names[i].c_str(), targetFd.get(), names[i].c_str(), result) != 0)
                pFail->Note("VORNEARename", full[i].c_str());
        }
        ms[kEaRename] = MsSince(t0);
        // The stamp's new file, beneath the target's "@eaDir" held as the
        // mover holds it (made first, as the mover's first stamp makes it).
        if (loops[kEaOpen] && mkdirat(targetFd.get(), "@eaDir", 0755) != 0 && errno != EEXIST) {
            pFail->Note("mkdirat", target.c_str());
            return false;
        }
        UniqueFd eaFd(loops[kEaOpen] ? openat(targetFd.get(), "@eaDir", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                     : -1);
        if (loops[kEaOpen] && !eaFd.ok()) {
            pFail->Note("open", (target + "/@eaDir").c_str());
            return false;
        }
        t0 = Clock::now();
        for (size_t i = 0; i < loops[kEaOpen]; ++i) {
            const int fd = VORNEAOpenInEaDir(eaFd.get(), names[i].c_str(), "VORN_DTIME", O_RDWR | O_CREAT | O_EXCL, 0);
            if (fd < 0)
                pFail->Note("VORNEAOpen", final[i].c_str());
            else
                (void)close(fd);
        }
        ms[kEaOpen] = MsSince(t0);
        return true;
    }

    // Phase 6: of a single move's time, what the sandbox platform's calls
    // take. Three sides per run, in an order that changes from run to run:
    // the mover once per file (as phase 1), a rename(2) loop of as many
    // files, and the platform calls a move makes, with the same arguments,
    // alone. Which platform functions a move calls, and how often, is
    // counted first in moves of their own; a kind of call the moves did not
    // make is not run.
    void PhasePlatform() {
        if (!CountMoveCalls(std::min(opt_.files, 200L)))
            return;
        const Shape shape = FlatShape(opt_.files);
        p6Mover_ = {"6 mover, one call per file", opt_.files, {}};
        p6Rename_ = {"6 rename(2) loop", opt_.files, {}};
        p6Plat_ = {"6 platform calls of a move, alone", opt_.files, {}};
        for (int c = 0; c < kPlatCalls; ++c)
            p6Call_[c] = {std::string("  6 ") + PlatName(c), opt_.files, {}};
        // Each order of the three sides once in six runs; each pair of
        // sides swaps places from one run to the next.
        static const int kOrders[6][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}, {0, 2, 1}, {1, 2, 0}};
        for (int run = 0; run < opt_.repeat && !g_stop; ++run) {
            const std::string srcName = Name("files6", run), platName = Name("plat6", run);
            const std::string plainSrc = share_ + "/" + Name("plain6", run);
            const std::string plainDst = share_ + "/" + Name("plain6_to", run);
            if (!Build(share_ + "/" + srcName, shape) || !Build(share_ + "/" + platName, shape) ||
                !Build(plainSrc, shape, false) || mkdir(plainDst.c_str(), 0755) != 0 ||
                mkdir((bin_ + "/" + platName).c_str(), 0755) != 0)
                return;
            for (const int side : kOrders[run % 6]) {
                sync();
                Failures fail;
                if (side == 0) {
                    double ms;
                    {
                        AsUser user(opt_.asUser);
                        const Clock::time_point t0 = Clock::now();
                        for (const std::string &f : shape.files) {
                            const std::string r = srcName + "/" + f;
                            if (VORNRecycleUnlinkFileWithSharePath(share_.c_str(), r.c_str(), opt_.caseless, 0) != 0)
                                fail.Note("VORNRecycleUnlinkFileWithSharePath", r.c_str());
                        }
                        ms = MsSince(t0);
                    }
                    Record(&p6Mover_, ms, run);
                    ok_ = fail.Report(p6Mover_.label.c_str(), opt_.files) && ok_;
                } else if (side == 1) {
                    const Clock::time_point t0 = Clock::now();
                    for (const std::string &f : shape.files) {
                        if (rename((plainSrc + "/" + f).c_str(), (plainDst + "/" + f).c_str()) != 0)
                            fail.Note("rename", f.c_str());
                    }
                    Record(&p6Rename_, MsSince(t0), run);
                    ok_ = fail.Report(p6Rename_.label.c_str(), opt_.files) && ok_;
                } else {
                    double ms[kPlatCalls] = {0};
                    (void)TimePlatformCalls(platName, shape, ms, &fail);
                    double sum = 0;
                    for (int c = 0; c < kPlatCalls; ++c) {
                        if (PlatPerMove(PlatName(c)) < 0.5)
                            continue;  // not run
                        p6Call_[c].ms.push_back(ms[c]);
                        sum += ms[c];
                    }
                    Record(&p6Plat_, sum, run);
                    ok_ = fail.Report(p6Plat_.label.c_str(), opt_.files * kPlatCalls) && ok_;
                }
            }
            ok_ = CheckArrived(p6Mover_.label.c_str(), bin_ + "/" + srcName, shape, share_ + "/" + srcName, false) &&
                  ok_;
            ok_ = CheckArrived(p6Rename_.label.c_str(), plainDst, shape, plainSrc, false) && ok_;
            Clean({bin_ + "/" + srcName, share_ + "/" + srcName, bin_ + "/" + platName, share_ + "/" + platName,
                   plainSrc, plainDst});
        }
    }

    void PrintPlatform() const;

    // Phase 4: how much the caller's process grows during one flat tree move
    // of memFiles files, and of a tenth of them. Each move runs in a child of
    // its own, which reports its resident size before the call and its peak
    // after it. Flat memory: the two growths are about the same.
    void PhaseMemory() {
        for (int run = 0; run < opt_.repeat && !g_stop; ++run) {
            // The smaller tree first in one run, the larger in the next.
            const long sizes[2] = {opt_.memFiles / 10, opt_.memFiles};
            for (int side = 0; side < 2 && !g_stop; ++side)
                MemoryRun(sizes[(side == 0) == (run % 2 == 0) ? 0 : 1], run);
        }
    }

    void MemoryRun(long n, int run) {
        {
            const Shape shape = FlatShape(n);
            const std::string name = "mem_" + std::to_string(n) + "_" + std::to_string(run);
            if (!Build(share_ + "/" + name, shape))
                return;
            sync();
            int fds[2];
            if (pipe(fds) != 0) {
                ok_ = false;
                return;
            }
            fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) {
                // A fresh process, so that no memory of this one (its heap,
                // the platform's caches) is reused or counted.
                close(fds[0]);
                if (dup2(fds[1], 3) != 3)
                    _exit(1);
                const std::string user = std::to_string(opt_.asUser), caseless = std::to_string(opt_.caseless);
                const char *argv[] = {"move_bench", "--mem-child", share_.c_str(), name.c_str(),
                                      caseless.c_str(), user.c_str(), nullptr};
                execv("/proc/self/exe", const_cast<char **>(argv));
                _exit(127);
            }
            close(fds[1]);
            long kb[3] = {-1, -1, -1};
            const bool got = pid > 0 && read(fds[0], kb, sizeof kb) == static_cast<ssize_t>(sizeof kb);
            close(fds[0]);
            int status = 0;
            if (pid > 0)
                waitpid(pid, &status, 0);
            Series s{"4 peak RSS growth (kB), flat", n, {}};
            if (opt_.verbose)
                fprintf(stderr, "  memory %ld files: start %ld kB, peak %ld kB\n", n, kb[0], kb[1]);
            if (!got || kb[2] != 0) {
                Mismatch(s.label.c_str(), "the tree move in the child failed");
                ok_ = false;
            }
            ok_ = CheckArrived(s.label.c_str(), bin_ + "/" + name, shape, share_ + "/" + name, true) && ok_;
            memRows_.push_back({n, kb[0], kb[1]});
            Clean({bin_ + "/" + name, share_ + "/" + name});
        }
    }

    struct MemRow {
        long files, rssKb, hwmKb;
    };
    std::vector<MemRow> memRows_;

    const Options &opt_;
    std::string work_, root_, share_, bin_;
    bool ok_ = true;
    Series p1Mover_, p1Rename_, p2Mover_, p2Rm_, rmStart_, p3Large_, p3Small_;
    Series p5FileOn_, p5FileOff_, p5TreeOn_, p5TreeOff_;
    Series p6Mover_, p6Rename_, p6Plat_, p6Call_[kPlatCalls];
    std::vector<std::pair<std::string, double>> platPerMove_;
    double seamPerMove_ = 0;
};

void PrintRow(const Series &s) {
    if (s.ms.empty())
        return;
    const double med = Median(s.ms);
    const auto mm = std::minmax_element(s.ms.begin(), s.ms.end());
    printf("%-36s %8ld %11.1f %9.1f %9.1f", s.label.c_str(), s.files, med, *mm.first, *mm.second);
    if (s.files > 0)
        printf(" %9.2f", med * 1000.0 / static_cast<double>(s.files));
    printf("\n");
}

void PrintRatio(const char *szLabel, const Series &a, const Series &b) {
    if (a.ms.empty() || b.ms.empty() || Median(b.ms) <= 0)
        return;
    printf("  %-44s %8.2f\n", szLabel, Median(a.ms) / Median(b.ms));
}

// The ratio of a to b within each run (the two sides ran one after the
// other, so a load that drifts between runs cancels out): median and range.
void PrintPairedRatio(const char *szLabel, const Series &a, const Series &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.ms.size() && i < b.ms.size(); ++i) {
        if (b.ms[i] > 0)
            r.push_back(a.ms[i] / b.ms[i]);
    }
    if (r.empty())
        return;
    const auto mm = std::minmax_element(r.begin(), r.end());
    printf("  %-44s %8.2f  (runs %.2f to %.2f)\n", szLabel, Median(r), *mm.first, *mm.second);
}

void Bench::Print() const {
    printf("\n%-36s %8s %11s %9s %9s %9s\n", "measurement", "files", "median ms", "min ms", "max ms", "us/file");
    for (const Series *s : {&p1Mover_, &p1Rename_, &p2Mover_, &p2Rm_, &rmStart_, &p3Large_, &p3Small_, &p5FileOn_,
                            &p5FileOff_, &p5TreeOn_, &p5TreeOff_, &p6Mover_, &p6Rename_, &p6Plat_})
        PrintRow(*s);
    for (const Series &s : p6Call_)
        PrintRow(s);
    printf("\nratios of the medians:\n");
    PrintRatio("1 mover / rename(2)", p1Mover_, p1Rename_);
    PrintRatio("2 tree move / rm -rf", p2Mover_, p2Rm_);
    char sz[96];
    snprintf(sz, sizeof sz, "3 flat %ld / flat %ld (linear: 10)", p3Large_.files, p3Small_.files);
    PrintRatio(sz, p3Large_, p3Small_);
    PrintRatio("5 one call per file, journal / none", p5FileOn_, p5FileOff_);
    PrintRatio("5 tree move, journal / none", p5TreeOn_, p5TreeOff_);
    PrintRatio("6 mover / rename(2)", p6Mover_, p6Rename_);
    PrintRatio("6 platform calls / mover", p6Plat_, p6Mover_);
    bool any = false;
    for (const Series *s : {&p1Mover_, &p2Mover_, &p3Large_, &p5FileOn_, &p5TreeOn_, &p6Mover_})
        any = any || !s->ms.empty();
    if (any)
        printf("\nratios within each run, median:\n");
    PrintPairedRatio("1 mover / rename(2)", p1Mover_, p1Rename_);
    PrintPairedRatio("2 tree move / rm -rf", p2Mover_, p2Rm_);
    PrintPairedRatio(sz, p3Large_, p3Small_);
    PrintPairedRatio("5 one call per file, journal / none", p5FileOn_, p5FileOff_);
    PrintPairedRatio("5 tree move, journal / none", p5TreeOn_, p5TreeOff_);
    PrintPairedRatio("6 mover / rename(2)", p6Mover_, p6Rename_);
    PrintPairedRatio("6 platform calls / mover", p6Plat_, p6Mover_);
    PrintPlatform();
    if (!memRows_.empty()) {
        // Medians of the runs of each size; the range of the growth below.
        printf("\n%-36s %8s %11s %9s %9s\n", "peak memory of one tree move", "files", "start kB", "peak kB",
               "growth kB");
        std::vector<double> growth[2];
        for (int k = 0; k < 2; ++k) {
            const long files = k == 0 ? opt_.memFiles / 10 : opt_.memFiles;
            std::vector<double> rss, hwm;
            for (const MemRow &r : memRows_) {
                if (r.files != files)
                    continue;
                rss.push_back(static_cast<double>(r.rssKb));
                hwm.push_back(static_cast<double>(r.hwmKb));
                growth[k].push_back(static_cast<double>(r.hwmKb - r.rssKb));
            }
            if (!rss.empty())
                printf("%-36s %8ld %11.0f %9.0f %9.0f\n", "4 flat tree move, own process", files, Median(rss),
                       Median(hwm), Median(growth[k]));
        }
        if (!growth[0].empty() && !growth[1].empty()) {
            const auto a = std::minmax_element(growth[0].begin(), growth[0].end());
            const auto b = std::minmax_element(growth[1].begin(), growth[1].end());
            printf("  growth over %zu and %zu runs: %.0f to %.0f kB at %ld files, %.0f to %.0f kB at %ld\n",
                   growth[0].size(), growth[1].size(), *a.first, *a.second, opt_.memFiles / 10, *b.first, *b.second,
                   opt_.memFiles);
        }
    }
}

// Median and range of the per-run values of f(run), in microseconds per file.
struct Spread {
    double median, lo, hi;
};
template <typename F>
Spread PerRun(size_t runs, F f) {
    std::vector<double> v;
    for (size_t i = 0; i < runs; ++i)
        v.push_back(f(i));
    if (v.empty())
        return {0, 0, 0};
    const auto mm = std::minmax_element(v.begin(), v.end());
    return {Median(v), *mm.first, *mm.second};
}

void Bench::PrintPlatform() const {
    const size_t runs = std::min({p6Mover_.ms.size(), p6Rename_.ms.size(), p6Plat_.ms.size()});
    if (runs == 0)
        return;
    const double us = 1000.0 / static_cast<double>(p6Mover_.files);
    const Spread x = PerRun(runs, [&](size_t i) { return p6Mover_.ms[i] * us; });
    const Spread y = PerRun(runs, [&](size_t i) { return p6Plat_.ms[i] * us; });
    const Spread z = PerRun(runs, [&](size_t i) { return (p6Mover_.ms[i] - p6Plat_.ms[i]) * us; });
    const Spread r = PerRun(runs, [&](size_t i) { return p6Rename_.ms[i] * us; });
    const Spread share = PerRun(runs, [&](size_t i) { return 100.0 * p6Plat_.ms[i] / p6Mover_.ms[i]; });
    printf("\n6 the platform's share of a single move, us per move, median of %zu runs (range):\n", runs);
    printf("  %-34s %8.2f  (%.2f to %.2f)\n", "mover", x.median, x.lo, x.hi);
    printf("  %-34s %8.2f  (%.2f to %.2f)  %.1f%% of the mover (%.1f to %.1f)\n", "platform calls of a move, alone",
           y.median, y.lo, y.hi, share.median, share.lo, share.hi);
    printf("  %-34s %8.2f  (%.2f to %.2f)\n", "library (mover - platform)", z.median, z.lo, z.hi);
    printf("  %-34s %8.2f  (%.2f to %.2f)\n", "rename(2), for scale", r.median, r.lo, r.hi);
    for (int c = 0; c < kPlatCalls; ++c) {
        const Series &s = p6Call_[c];
        const double per = PlatPerMove(PlatName(c));
        if (s.ms.empty()) {
            printf("    %-32s %8s  %.2f per move: not made by a move, not run\n", PlatName(c), "-", per);
            continue;
        }
        const Spread one = PerRun(std::min(runs, s.ms.size()), [&](size_t i) { return s.ms[i] * us; });
        printf("    %-32s %8.2f  (%.2f to %.2f)  %.2f per move\n", PlatName(c), one.median, one.lo, one.hi, per);
    }
    printf("  of %.1f us per move, %.1f us is the platform's, %.1f us the library's (a bare rename: %.1f us)\n",
           x.median, y.median, z.median, r.median);
    printf("  calls per move, counted over moves of their own:\n   ");
    for (const auto &c : platPerMove_) {
        bool replayed = false;
        for (int k = 0; k < kPlatCalls; ++k)
            replayed = replayed || c.first == PlatName(k);
        printf(" %s %.2f%s;", c.first.c_str(), c.second, replayed ? "" : " (not replayed)");
    }
    printf("\n    the library's system calls through its seam: %.2f\n", seamPerMove_);
}

// ---- the work directory ----

const char *FsName(const struct statfs &sfs) {
    // Values of the kernel's magic.h.
    switch (static_cast<unsigned long>(sfs.f_type)) {
    case 0xEF53UL:
        return "ext2/3/4";
    case 0x58465342UL:
        return "xfs";
    case 0x9123683EUL:
        return "btrfs";
    case 0x2FC12FC1UL:
        return "zfs";
    case 0xF2F52010UL:
        return "f2fs";
    case 0x794C7630UL:
        return "overlayfs";
    case 0x6969UL:
        return "nfs";
    case 0x01021994UL:
        return "tmpfs";
    case 0x858458F6UL:
        return "ramfs";
    default:
        return "unknown";
    }
}

bool InMemory(const struct statfs &sfs) {
    const unsigned long t = static_cast<unsigned long>(sfs.f_type);
    return t == 0x01021994UL || t == 0x858458F6UL;
}

}  // namespace

// The child of phase 4: one tree move in a process of its own; writes its
// resident size before, its peak after and the result to descriptor 3.
int MemChild(char **argv) {
    const long asUser = strtol(argv[5], nullptr, 10);
    const int caseless = static_cast<int>(strtol(argv[4], nullptr, 10));
    long kb[3] = {StatusKb("VmRSS"), 0, 0};
    {
        AsUser user(asUser);
        kb[2] = VORNRecycleRmDirWithSharePath(argv[2], argv[3], caseless, 0);
    }
    kb[1] = StatusKb("VmHWM");
    return write(3, kb, sizeof kb) == static_cast<ssize_t>(sizeof kb) ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 6 && strcmp(argv[1], "--mem-child") == 0)
        return MemChild(argv);
    Options opt;
    const int parsed = ParseArgs(argc, argv, &opt);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    if (geteuid() != 0) {
        fprintf(stderr, "move_bench: must run as root: the mover switches the effective user to 0 and back\n");
        return 2;
    }

    char *parentReal = realpath(opt.parent.c_str(), nullptr);
    if (!parentReal) {
        fprintf(stderr, "move_bench: %s: %s\n", opt.parent.c_str(), strerror(errno));
        return 2;
    }
    const std::string parent = parentReal;
    free(parentReal);
    struct statfs sfs;
    if (statfs(parent.c_str(), &sfs) != 0) {
        fprintf(stderr, "move_bench: statfs %s: %s\n", parent.c_str(), strerror(errno));
        return 2;
    }
    if (InMemory(sfs)) {
        if (!opt.allowTmpfs) {
            fprintf(stderr,
                    "move_bench: %s is on %s, which is memory, not a disk: refusing.\n"
                    "  Give --dir on a disk file system, or --allow-tmpfs to run anyway.\n",
                    parent.c_str(), FsName(sfs));
            return 2;
        }
        fprintf(stderr,
                "\n*** WARNING: %s is on %s (memory). These figures say nothing about a disk. ***\n\n",
                parent.c_str(), FsName(sfs));
    }

    std::string tmpl = (parent == "/" ? "" : parent) + "/move_bench.XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        fprintf(stderr, "move_bench: cannot make a work directory in %s: %s\n", parent.c_str(), strerror(errno));
        return 2;
    }
    const std::string work = tmpl;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    printf("move_bench: work directory %s (%s), %d run(s) each, --files %ld, --flat %ld%s", work.c_str(),
           FsName(sfs), opt.repeat, opt.files, opt.flat, opt.caseless ? ", caseless" : "");
    if (opt.asUser >= 0)
        printf(", mover as user %ld", opt.asUser);
    printf("\n");
    fflush(stdout);

    int rc = 2;
    {
        Bench bench(opt, work);
        if (bench.SetUp()) {
            rc = bench.Run() ? 0 : 1;
            bench.Print();
            if (InMemory(sfs))
                printf("\n*** WARNING: run on %s (memory), not on a disk. ***\n", FsName(sfs));
        }
    }
    if (g_signalled && rc == 0) {
        fprintf(stderr, "move_bench: interrupted; the figures cover the runs done\n");
        rc = 130;
    }
    if (opt.keep) {
        printf("work directory kept: %s\n", work.c_str());
    } else if (!RemovePath(work)) {
        fprintf(stderr, "move_bench: could not remove all of %s: %s\n", work.c_str(), strerror(errno));
        if (rc == 0)
            rc = 1;
    }
    if (rc == 1)
        fprintf(stderr, "move_bench: FAILED: a result was wrong (see MISMATCH above)\n");
    return rc;
}
