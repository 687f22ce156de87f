// clean_bench: the policy cleaner against find(1), its memory as the bin
// grows, and the cost of recording one row of the scan.
//
// It measures and prints; it does not judge. It checks that each run left
// exactly the files it should, and exits 1 when one did not.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/fs_at.h"
#include "internal/policy_clean.h"
#include "vornrecycle.h"

// Times the policy cleaner against find on freshly built trees, records its peak memory, and times
// the scan's database insert row by row. Each phase named in --phases makes a Sandbox, which
// points VORN_SYSROOT at a temporary root, fills it through BuildTree, and times the work in a
// child or on a database of its own. The sandbox must exist before the cleaner runs, because the
// child inherits that environment variable through fork. Wrong file counts and failed runs add to
// one counter in main, which decides between exit status 0 and 1; usage and set-up errors exit
// with 2.
extern char **environ;

namespace {

constexpr long kDay = 86400;

struct Options {
    std::string dir = "/var/tmp";
    long files = 100000;
    long dirs = 1000;
    long memFiles = 1000000;
    long insertRows = 100000;
    // The build phase is left out here and runs only when --phases names it, since it leaves its
    // tree on the disk.
    std::string phases = "age,age-mtime,budget,memory,insert";
    bool keep = false;
    int repeat = 3;  // rounds of each timed comparison; the sides alternate who goes first

};

// Seconds on the monotonic clock, so setting the system time during a run cannot bend a
// measurement. Only differences between two calls mean anything; file ages use time() instead.
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Both the list and the name are wrapped in commas, so only whole names match: ",age," is not
// found in ",age-mtime,budget,", and asking for age-mtime alone does not also start the age phase.
bool Phase(const Options &o, const char *name) {
    return ("," + o.phases + ",").find(std::string(",") + name + ",") != std::string::npos;
}

// Prints the text for the current errno, so it has to be called straight after the call that
// failed. Status 2 keeps set-up errors apart from the 1 that main returns for a bad run.
[[noreturn]] void Die(const std::string &what) {
    fprintf(stderr, "clean_bench: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

void WriteText(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, because the budget phase relies on the exact size of
    // each file.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0)
        Die("write " + path);
}

// Makes one level only, so callers create parents first. A directory that is already there is
// accepted.
void MakeDir(const std::string &path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        Die("mkdir " + path);
}

// A tree of nFiles files of 100 bytes in nDirs directories; file i is aged
// 60 days when i is even, else 1 day. With blStamp the age is the file's
// deletion stamp (a bin), otherwise its modification time (for find).
void BuildTree(const std::string &root, long nFiles, long nDirs, bool blStamp) {
    MakeDir(root);
    const std::string body(100, 'x');
    // Read once, so the whole tree is aged from the same moment however long the build takes.
    const time_t now = time(nullptr);
    for (long d = 0; d < nDirs; ++d)
        MakeDir(root + "/d" + std::to_string(d));
    for (long i = 0; i < nFiles; ++i) {
        // Files go round the directories in turn: with 1000 directories, file 1234 becomes
        // d234/f1234.dat. When the number of directories is even, old and new files never share
        // one, so an age run empties half of the directories completely.
        const std::string p = root + "/d" + std::to_string(i % nDirs) + "/f" + std::to_string(i) + ".dat";
        WriteText(p, body);
        // The age is applied after the body is written, since a later write would renew the
        // modification time.
        const time_t when = now - (i % 2 == 0 ? 60 : 1) * kDay;
        if (blStamp) {
            if (VORNShareRecycleDtimeSet(p.c_str(), when) != 0)
                Die("stamp " + p);
        } else {
            struct timespec ts[2] = {{when, 0}, {when, 0}};
            if (utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
                Die("utimensat " + p);
        }
    }
    // Writes the new tree back now, so that the disk traffic of building it does not fall into the
    // timed run that follows.
    sync();
}

// Counts recursively everything that is not a directory. "@eaDir" is skipped with all its
// contents, so attribute data kept there does not upset the expected totals. A directory that
// cannot be opened counts as 0.
long CountFiles(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    long n = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, "@eaDir") == 0)
            continue;
        if (e->d_type == DT_DIR)
            n += CountFiles(dir + "/" + e->d_name);
        else
            ++n;
    }
    closedir(d);
    return n;
}

// Runs fn in a child with standard output and error on /dev/null; its
// wall time and peak resident set (KiB).
bool InChild(const std::function<int()> &fn, double *pSeconds, long *pMaxRssKb) {
    // Empties the stdio buffers before the fork, so the child does not start with a copy of text
    // the parent has yet to print.
    fflush(stdout);
    fflush(stderr);
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid < 0)
        Die("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        // _exit skips the exit handlers and stdio buffers copied from the parent. The value of fn
        // becomes the exit status, so 0 means success to the check at the end.
        _exit(fn());
    }
    int status = 0;
    struct rusage ru;
    // wait4 reports the usage of this one child, so the peak belongs to a single run and is not
    // raised by earlier ones.
    if (wait4(pid, &status, 0, &ru) != pid)
        Die("wait4");
    *pSeconds = Now() - t0;
    if (pMaxRssKb)
        *pMaxRssKb = ru.ru_maxrss;
    // A child killed by a signal counts as failed, just like one with a non-zero status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The time covers starting find, its whole run and reaping it. Returns its exit status, or -1 when
// a signal ended it. "-mtime +30" compares whole days, so it takes the files aged 60 days and
// leaves those aged 1 day.
int RunFind(const std::string &tree, double *pSeconds) {
    const char *argv[] = {"find", tree.c_str(), "-type", "f", "-mtime", "+30", "-delete", nullptr};
    const double t0 = Now();
    pid_t pid;
    if (posix_spawnp(&pid, "find", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        Die("spawn find");
    int status = 0;
    waitpid(pid, &status, 0);
    *pSeconds = Now() - t0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary platform root with one share, "work". It has no destructor: the tree stays on disk
// until Remove is called, and assigning a new Sandbox merely forgets the old paths. The root is
// set in the process environment, so only the sandbox made last is in effect.
struct Sandbox {
    std::string root, share, bin;
    Sandbox(const Options &o, const char *tag) {
        std::string tmpl = o.dir + "/clean_bench." + tag + ".XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy
        // of the template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            Die("mkdtemp in " + o.dir);
        root = buf.data();
        MakeDir(root + "/etc");
        MakeDir(root + "/volume1");
        share = root + "/volume1/work";
        MakeDir(share);
        // Only the path is set here; BuildTree makes the directory. The insert phase never makes
        // it and uses the path as text alone.
        bin = share + "/#recycle";
        WriteText(root + "/etc/vornshare.conf",
                  "[work]\npath=" + share + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n");
        setenv("VORN_SYSROOT", root.c_str(), 1);
        vornrecycle::PolicyDbPathResetForTests();
    }
    void Remove(const Options &o) {
        if (o.keep) {
            printf("  kept %s\n", root.c_str());
            return;
        }
        // RemoveTreeAt takes an open parent directory and a name below it, so the root is split at
        // its last slash: "/var/tmp/clean_bench.age.Ab12Cd" gives "/var/tmp" and
        // "clean_bench.age.Ab12Cd".
        const std::string parent = root.substr(0, root.rfind('/'));
        const std::string name = root.substr(root.rfind('/') + 1);
        vornrecycle::UniqueFd fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.valid())
            (void)vornrecycle::RemoveTreeAt(fd.get(), name.c_str());
    }
};

// Zeroes the whole structure first, so fields not set here hold no stray values. A limit of 30
// days lies well between the two ages BuildTree gives, 1 and 60 days.
RecyclePolicy AgePolicy() {
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_AGE;
    p.days = 30;
    return p;
}

// Turns the result into an exit status for InChild. "work" has to match the section name that
// Sandbox writes to vornshare.conf.
int Clean(const RecyclePolicy &p) {
    return VORNShareRecycleCleanByPolicy("work", &p) == 0 ? 0 : 1;
}

// Median and spread (max - min) of a set of figures.
struct Stat {
    double median = 0, spread = 0;
};
// Takes the vector by value, because sorting must not reorder the caller's rounds. For 4, 1, 3, 2
// the median is (2 + 3) / 2 = 2.5 and the spread 4 - 1 = 3; an empty set gives zeros.
Stat Summary(std::vector<double> v) {
    Stat st;
    if (v.empty())
        return st;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    st.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    st.spread = v.back() - v.front();
    return st;
}

void Usage() {
    fprintf(stderr,
            "usage: clean_bench [--dir DIR] [--files N] [--dirs N] [--mem-files N] [--insert-rows N]\n"
            "                   [--phases age,age-mtime,budget,memory,insert,build] [--repeat N] [--keep]\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the value after an option and moves i past it, so the loop does not read the value
        // as an option. Usage does not return, so a missing value ends the program.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage();
            return argv[++i];
        };
        if (a == "--dir")
            o.dir = next();
        else if (a == "--files")
            o.files = atol(next().c_str());
        else if (a == "--dirs")
            o.dirs = atol(next().c_str());
        else if (a == "--mem-files")
            o.memFiles = atol(next().c_str());
        else if (a == "--insert-rows")
            o.insertRows = atol(next().c_str());
        else if (a == "--phases")
            o.phases = next();
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--repeat")
            o.repeat = atoi(next().c_str());
        else
            Usage();
    }
    // atol and atoi give 0 for text that is not a number, so such values are turned away here too.
    // Zero directories would divide by zero in BuildTree.
    if (o.files <= 0 || o.dirs <= 0 || o.repeat <= 0)
        Usage();
    unsetenv("VORN_FAULT");
    struct statfs sfs;
    // The file system type is printed with the results, since the timings depend on it.
    if (statfs(o.dir.c_str(), &sfs) != 0)
        Die("statfs " + o.dir);
    printf("clean_bench: %s (f_type 0x%lx), %ld files in %ld directories, half aged 60 days, half 1 day\n",
           o.dir.c_str(), static_cast<unsigned long>(sfs.f_type), o.files, o.dirs);
    int bad = 0;

    // The age run's time per deleted file, for the budget run's figure.
    double ageSecondsPerDeleted = 0;
    if (Phase(o, "age")) {
        // Each round on fresh identical trees; the side that goes first
        // alternates from round to round.
        std::vector<double> tFinds, tCleans, ratios;
        long rss = 0;
        for (int round = 0; round < o.repeat; ++round) {
            // Both sides delete files, so a tree serves for one run only and each round builds new
            // ones.
            Sandbox sb(o, "age");
            BuildTree(sb.bin, o.files, o.dirs, true);
            // The find tree lies in the same sandbox but outside the share, so the cleaner, which
            // works on the share, and find each have their own copy.
            BuildTree(sb.root + "/findtree", o.files, o.dirs, false);
            double tFind = 0, tClean = 0;
            long r = 0;
            for (int side = 0; side < 2; ++side) {
                // In even rounds side 0 is find and side 1 the cleaner; in odd rounds the test
                // flips and the cleaner goes first. Neither side therefore always gains from going
                // second.
                if ((side == 0) == (round % 2 == 0)) {
                    if (RunFind(sb.root + "/findtree", &tFind) != 0)
                        ++bad;
                } else if (!InChild([] { return Clean(AgePolicy()); }, &tClean, &r)) {
                    ++bad;
                }
            }
            rss = std::max(rss, r);
            const long leftFind = CountFiles(sb.root + "/findtree"), leftBin = CountFiles(sb.bin);
            // Files with an odd index stay, which is the count divided by two and rounded down: of
            // 5 files, 1 and 3 remain.
            const long want = o.files / 2;
            if (leftFind != want || leftBin != want) {
                printf("*** MISMATCH: left %ld in the bin, %ld in the find tree, want %ld\n", leftBin, leftFind,
                       want);
                ++bad;
            }
            tFinds.push_back(tFind);
            tCleans.push_back(tClean);
            // The ratio is taken within the round, so a disk that is slow for a whole round weighs
            // on both figures. The median is then taken over these ratios, not computed from the
            // two median times.
            ratios.push_back(tClean / tFind);
            sb.Remove(o);
        }
        const Stat c = Summary(tCleans), f = Summary(tFinds), r = Summary(ratios);
        // Stays 0 when this phase does not run, and the budget phase then leaves out its
        // comparison.
        ageSecondsPerDeleted = c.median / static_cast<double>(o.files / 2);
        printf("age mode (days 30):     cleaner %.2f s (spread %.2f), find -mtime +30 -delete %.2f s (spread %.2f), "
               "ratio %.2fx (spread %.2f) over %d rounds; peak RSS %ld KiB\n",
               c.median, c.spread, f.median, f.spread, r.median, r.spread, o.repeat, rss);
    }

    if (Phase(o, "age-mtime")) {
        // The same without deletion stamps: the bin's ages are modification
        // times too, so the cleaner reads and removes no attribute files and
        // the ratio shows its own cost.
        std::vector<double> ratios;
        for (int round = 0; round < o.repeat; ++round) {
            Sandbox sb(o, "agemtime");
            BuildTree(sb.bin, o.files, o.dirs, false);
            BuildTree(sb.root + "/findtree", o.files, o.dirs, false);
            double tFind = 0, tClean = 0;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (round % 2 == 0)) {
                    if (RunFind(sb.root + "/findtree", &tFind) != 0)
                        ++bad;
                } else if (!InChild([] { return Clean(AgePolicy()); }, &tClean, nullptr)) {
                    ++bad;
                }
            }
            if (CountFiles(sb.root + "/findtree") != o.files / 2 || CountFiles(sb.bin) != o.files / 2) {
                printf("*** MISMATCH: unstamped age run\n");
                ++bad;
            }
            ratios.push_back(tClean / tFind);
            sb.Remove(o);
        }
        const Stat r = Summary(ratios);
        printf("age mode, no stamps:    ratio %.2fx (spread %.2f) over %d rounds\n", r.median, r.spread, o.repeat);
    }

    if (Phase(o, "budget")) {
        Sandbox sb(o, "budget");
        BuildTree(sb.bin, o.files, o.dirs, true);
        RecyclePolicy p;
        memset(&p, 0, sizeof(p));
        p.policy = RECYCLE_POLICY_BUDGET_A;
        p.order = 1;
        // The limit is in bytes and each file holds 100: 100000 files make 10000000 bytes, a tenth
        // is 1000000, and 10000 files fit. The expected count below follows from the same sum.
        p.limit = static_cast<uint64_t>(o.files) * 100 / 10;  // keeps a tenth
        std::vector<double> times;
        long rss = 0, left = 0;
        const long want = o.files / 10;
        for (int round = 0; round < o.repeat; ++round) {
            // The first round uses the tree built above. Later rounds must remove the old sandbox
            // before assigning the new one, because the assignment overwrites the only record of
            // its path.
            if (round > 0) {
                sb.Remove(o);
                sb = Sandbox(o, "budget");
                BuildTree(sb.bin, o.files, o.dirs, true);
            }
            double tClean = 0;
            long r = 0;
            if (!InChild([&] { return Clean(p); }, &tClean, &r))
                ++bad;
            rss = std::max(rss, r);
            left = CountFiles(sb.bin);
            if (left != want) {
                printf("*** MISMATCH: budget left %ld files, want %ld\n", left, want);
                ++bad;
            }
            times.push_back(tClean);
        }
        const Stat t = Summary(times);
        // Divides by the files removed, not by all files: with 100000 files, 90000 go, so 0.9 s
        // comes to 10 us each.
        const double perDeleted = t.median / static_cast<double>(o.files - want);
        printf("budget mode (order 1):  cleaner %.2f s (spread %.2f) for %ld files, keeps %ld; %.1f us per deleted "
               "file",
               t.median, t.spread, o.files, left, perDeleted * 1e6);
        if (ageSecondsPerDeleted > 0)
            printf(" (%.2fx the age run's %.1f us)", perDeleted / ageSecondsPerDeleted, ageSecondsPerDeleted * 1e6);
        printf("; peak RSS %ld KiB\n", rss);
        sb.Remove(o);
    }

    if (Phase(o, "memory")) {
        // The age phase gives the figure for --files; this one the large bin.
        for (long n : {o.memFiles}) {
            Sandbox sb(o, "memory");
            BuildTree(sb.bin, n, o.dirs, true);
            double t = 0;
            long rss = 0;
            if (!InChild([] { return Clean(AgePolicy()); }, &t, &rss))
                ++bad;
            if (CountFiles(sb.bin) != n / 2) {
                printf("*** MISMATCH: memory run left %ld of %ld\n", CountFiles(sb.bin), n);
                ++bad;
            }
            printf("memory, age mode:       %ld files, peak RSS %ld KiB, %.2f s\n", n, rss, t);
            sb.Remove(o);
        }
    }

    if (Phase(o, "build")) {
        // For profiling: a stamped bin left in place ("vornrecycle clean work"
        // with VORN_SYSROOT set to the root printed).
        Sandbox sb(o, "build");
        // There is no call to Remove in this phase, so the tree is left in place even without
        // --keep.
        BuildTree(sb.bin, o.files, o.dirs, true);
        printf("built %s\n", sb.root.c_str());
    }

    if (Phase(o, "insert")) {
        // The scan's insert as the cleaner prepares it, on its own database
        // set-up, against one INSERT per row in autocommit with the default
        // journal and synchronous writes.
        Sandbox sb(o, "insert");
        const std::string path = sb.root + "/volume1/insert.db";
        vornrecycle::PolicyCleanOptions quiet;
        quiet.blTrace = false;
        double perRow = 0, perRowAuto = 0;
        {
            vornrecycle::UniqueSqlite db = vornrecycle::PolicyDbInit(path.c_str());
            if (!db)
                Die("PolicyDbInit");
            sqlite3_stmt *st = nullptr;
            // Prepared once and reused for all rows, so parsing the SQL is not part of the cost
            // per row.
            sqlite3_prepare_v2(db.get(), "insert into file_stat (ext, dtime, size, path) values (?1, ?2, ?3, ?4)",
                               -1, &st, nullptr);
            std::string p;
            const double t0 = Now();
            sqlite3_exec(db.get(), "begin", nullptr, nullptr, nullptr);
            for (long i = 0; i < o.insertRows; ++i) {
                // The paths are only text to store; no such files exist.
                p = sb.bin + "/d" + std::to_string(i % 1000) + "/f" + std::to_string(i) + ".dat";
                sqlite3_bind_text(st, 1, "dat", -1, SQLITE_STATIC);
                sqlite3_bind_int64(st, 2, 1700000000 + i);
                sqlite3_bind_int64(st, 3, 100);
                // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so p must stay
                // unchanged until the step is done. It is rewritten only in the next pass, after
                // the reset.
                sqlite3_bind_text(st, 4, p.c_str(), static_cast<int>(p.size()), SQLITE_STATIC);
                if (sqlite3_step(st) != SQLITE_DONE)
                    ++bad;
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the next row depends on this call.
                sqlite3_reset(st);
            }
            sqlite3_exec(db.get(), "commit", nullptr, nullptr, nullptr);
            // Taken after the commit, so the cost of writing the transaction is spread over the
            // rows.
            perRow = (Now() - t0) / o.insertRows * 1e6;
            // The statement is finalized while db is still open, as a connection should have no
            // live statements when it closes.
            sqlite3_finalize(st);
        }
        // The second half writes the same paths, and path is the primary key, so rows left from
        // the first half would make its inserts fail.
        unlink(path.c_str());
        {
            // Each autocommit insert is a transaction of its own with its own wait for the disk,
            // so 2000 rows are enough. Both results are per row, so the differing row counts do
            // not matter.
            const long n = std::min(o.insertRows, 2000L);
            sqlite3 *db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_exec(db,
                         "CREATE TABLE if not exists file_stat (ext COLLATE NOCASE, dtime INTEGER, size INTEGER, "
                         "path STRING PRIMARY KEY);",
                         nullptr, nullptr, nullptr);
            const double t0 = Now();
            for (long i = 0; i < n; ++i) {
                // %q doubles any single quote in the path, which keeps the SQL literal whole. The
                // string comes from SQLite's allocator and has to go back through sqlite3_free.
                char *sql = sqlite3_mprintf("insert into file_stat (ext, dtime, size, path) values ('dat', %ld, 100, "
                                            "'%q/d%ld/f%ld.dat')",
                                            1700000000 + i, sb.bin.c_str(), i % 1000, i);
                if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                    ++bad;
                sqlite3_free(sql);
            }
            perRowAuto = (Now() - t0) / n * 1e6;
            sqlite3_close(db);
        }
        unlink(path.c_str());
        printf("scan insert per row:    %.2f us prepared in one transaction (%ld rows), %.1f us one INSERT per row "
               "in autocommit (ratio %.0fx)\n",
               perRow, o.insertRows, perRowAuto, perRowAuto / perRow);
        sb.Remove(o);
    }
    return bad ? 1 : 0;
}
