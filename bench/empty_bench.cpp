// empty_bench: what emptying bins in the background job costs, against
// "rm -rf" of an identical tree, on the disk and on a tmpfs. It measures and
// prints ratios taken in one run; it judges nothing, but it checks that every
// emptied bin holds nothing but its desktop.ini afterwards.
//
// Three cases, each built twice (once for the job, once for rm -rf) before
// the clock starts and written back (sync) before each timed region:
//   flat   a share's bin of N files;
//   dirs   a share's bin of N files in D directories;
//   homes  H home bins of P files each, emptied by the job for "home".
// The job is timed from VORNShareRecycleClean until the status call says it
// has ended (polled every 200 microseconds). Each case runs --repeat times
// (3), built afresh each time, the job and rm -rf taking turns going first;
// it prints the median and range of each side and of the per-run ratios.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "vlibc.h"
#include "vornrecycle.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    long files = 100000;
    long dirs = 1000;
    long homes = 20;
    long perHome = 5000;
    std::string dir = "/var/tmp";
    int repeat = 3;
    bool disk = true;
    bool tmpfs = true;
};

bool MakeDir(const std::string &path, mode_t mode = 0755) {
    return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool WriteText(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// n small files below dir, spread over nDirs sub-directories (0: flat).
bool Populate(const std::string &dir, long n, long nDirs) {
    if (!MakeDir(dir))
        return false;
    for (long d = 0; d < (nDirs > 0 ? nDirs : 1); ++d) {
        const std::string sub = nDirs > 0 ? dir + "/d" + std::to_string(d) : dir;
        if (nDirs > 0 && !MakeDir(sub))
            return false;
        const long count = nDirs > 0 ? n / nDirs + (d < n % nDirs ? 1 : 0) : n;
        for (long i = 0; i < count; ++i) {
            const std::string f = sub + "/file" + std::to_string(i);
            const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, "bench\n", 6) != 6)
                return false;
            close(fd);
        }
    }
    return true;
}

bool OnlyFolderFile(const std::string &bin) {
    DIR *d = opendir(bin.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "desktop.ini") != 0)
            ok = false;
    }
    closedir(d);
    return ok;
}

double TimeRmRf(const std::string &tree) {
    sync();
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", tree.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Starts the job for szShare and waits until the status says it ended.
double TimeJob(const char *szShare) {
    sync();
    const struct timespec pause = {0, 200 * 1000};
    const Clock::time_point t0 = Clock::now();
    if (VORNShareRecycleClean(szShare) != 1)
        return -1;
    while (VORNShareRecycleCleanStatusGet(szShare) == 1)
        nanosleep(&pause, nullptr);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The runs of one case: the job's and rm -rf's seconds, run by run.
struct Result {
    const char *name;
    long entries;
    std::vector<double> job, rm;
};

// One platform root below base with a share "bench" and a homes share, and
// the root's own /tmp, where the job's pid files go.
bool MakeRoot(const std::string &root, const Options &o) {
    bool ok = MakeDir(root) && MakeDir(root + "/etc") && MakeDir(root + "/tmp") &&
              chmod((root + "/tmp").c_str(), 01777) == 0 && MakeDir(root + "/volume1") &&
              MakeDir(root + "/volume1/bench", 0777) && MakeDir(root + "/volume1/homes", 0777);
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    for (long h = 0; h < o.homes; ++h)
        passwd += "user" + std::to_string(h) + ":x:" + std::to_string(2000 + h) + ":100::/home:/bin/sh\n";
    ok = ok && WriteText(root + "/etc/passwd", passwd) &&
         WriteText(root + "/etc/vornshare.conf", "[bench]\npath=" + root + "/volume1/bench\nrecyclebin=yes\n\n"
                                                 "[homes]\npath=" + root + "/volume1/homes\nrecyclebin=yes\n");
    return ok;
}

// Times the job for szShare and rm -rf of twin, in the order of this run:
// the job first in even runs, rm -rf first in odd ones.
bool TimePair(const char *szShare, const std::string &twin, int run, Result *pOut) {
    double job = 0, rm = 0;
    for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (run % 2 == 0))
            job = TimeJob(szShare);
        else
            rm = TimeRmRf(twin);
    }
    pOut->job.push_back(job);
    pOut->rm.push_back(rm);
    return job > 0 && rm > 0;
}

bool RunCases(const std::string &where, const std::string &base, const Options &o, std::vector<Result> *pOut) {
    const std::string root = base + "/root";
    if (!MakeDir(base) || !MakeRoot(root, o)) {
        perror("empty_bench: set-up");
        return false;
    }
    setenv("VORN_SYSROOT", root.c_str(), 1);
    unsetenv("VORN_FAULT");
    const std::string bin = root + "/volume1/bench/#recycle";
    const std::string twin = base + "/twin";
    bool ok = true;
    for (long nDirs : {0L, o.dirs}) {
        Result r{nDirs ? "dirs" : "flat", o.files, {}, {}};
        for (int run = 0; run < o.repeat; ++run) {
            if (!Populate(bin, o.files, nDirs) || !WriteText(bin + "/desktop.ini", "ini\n") ||
                !Populate(twin, o.files, nDirs)) {
                perror("empty_bench: populate");
                return false;
            }
            ok = TimePair("bench", twin, run, &r) && OnlyFolderFile(bin) && ok;
        }
        pOut->push_back(r);
    }
    const std::string homes = root + "/volume1/homes";
    Result r{"homes", o.homes * o.perHome, {}, {}};
    for (int run = 0; run < o.repeat; ++run) {
        MakeDir(twin);
        for (long h = 0; h < o.homes; ++h) {
            const std::string home = homes + "/user" + std::to_string(h);
            if (!MakeDir(home) || !Populate(home + "/#recycle", o.perHome, 0) ||
                !WriteText(home + "/#recycle/desktop.ini", "ini\n") ||
                !Populate(twin + "/user" + std::to_string(h), o.perHome, 0)) {
                perror("empty_bench: populate homes");
                return false;
            }
        }
        ok = TimePair("home", twin, run, &r) && ok;
        for (long h = 0; h < o.homes; ++h)
            ok = ok && OnlyFolderFile(homes + "/user" + std::to_string(h) + "/#recycle");
    }
    pOut->push_back(r);
    if (!ok)
        fprintf(stderr, "empty_bench: *** a job failed or left entries behind (%s)\n", where.c_str());
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median of each side with its range, and the median of the per-run
// ratios (each run's two sides ran one after the other) with theirs.
void Print(const std::string &where, const std::vector<Result> &results) {
    for (const Result &r : results) {
        std::vector<double> ratio;
        for (size_t i = 0; i < r.job.size() && i < r.rm.size(); ++i)
            ratio.push_back(r.rm[i] > 0 ? r.job[i] / r.rm[i] : 0.0);
        if (ratio.empty())
            continue;
        const auto j = std::minmax_element(r.job.begin(), r.job.end());
        const auto m = std::minmax_element(r.rm.begin(), r.rm.end());
        const auto q = std::minmax_element(ratio.begin(), ratio.end());
        printf("%-6s %-6s %8ld entries  job %8.3f s (%.3f-%.3f)  rm -rf %8.3f s (%.3f-%.3f)  ratio %5.2f (%.2f-%.2f)\n",
               where.c_str(), r.name, r.entries, Median(r.job), *j.first, *j.second, Median(r.rm), *m.first,
               *m.second, Median(ratio), *q.first, *q.second);
    }
}

bool ParseLong(const char *sz, long *pValue) {
    char *end = nullptr;
    errno = 0;
    const long v = strtol(sz, &end, 10);
    if (errno || !end || *end || v <= 0)
        return false;
    *pValue = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    long n = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--files" && more && ParseLong(argv[i + 1], &o.files))
            ++i;
        else if (a == "--dirs" && more && ParseLong(argv[i + 1], &o.dirs))
            ++i;
        else if (a == "--homes" && more && ParseLong(argv[i + 1], &o.homes))
            ++i;
        else if (a == "--per-home" && more && ParseLong(argv[i + 1], &o.perHome))
            ++i;
        else if (a == "--repeat" && more && ParseLong(argv[i + 1], &n) && n <= 1000) {
            o.repeat = static_cast<int>(n);
            ++i;
        } else if (a == "--dir" && more)
            o.dir = argv[++i];
        else if (a == "--disk-only")
            o.tmpfs = false;
        else if (a == "--tmpfs-only")
            o.disk = false;
        else if (a == "--quick") {
            o.files = 2000;
            o.dirs = 20;
            o.homes = 4;
            o.perHome = 500;
        } else {
            fprintf(stderr,
                    "usage: empty_bench [--files N] [--dirs D] [--homes H] [--per-home P] [--repeat N] [--dir DIR]\n"
                    "                   [--disk-only | --tmpfs-only] [--quick]\n");
            return 2;
        }
    }
    std::string tmpl = o.dir + "/empty_bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("empty_bench: mkdtemp");
        return 2;
    }
    const std::string work = buf.data();
    printf("empty_bench: %ld files (flat, and in %ld directories); %ld home bins of %ld files; %d runs of each side,\n"
           "  the job first in odd runs, rm -rf first in even ones; medians (range)\n",
           o.files, o.dirs, o.homes, o.perHome, o.repeat);
    bool ok = true;
    if (o.disk) {
        std::vector<Result> r;
        ok = RunCases("disk", work + "/disk", o, &r) && ok;
        Print("disk", r);
    }
    if (o.tmpfs) {
        // The tmpfs lives in a mount namespace of our own; the jobs inherit it.
        const std::string mnt = work + "/tmpfs";
        if (!MakeDir(mnt) || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4g") != 0) {
            perror("empty_bench: tmpfs (needs root)");
            ok = false;
        } else {
            std::vector<Result> r;
            ok = RunCases("tmpfs", mnt, o, &r) && ok;
            Print("tmpfs", r);
            umount2(mnt.c_str(), MNT_DETACH);
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", work.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    return ok ? 0 : 1;
}
