// The tool's walks of bins and shares against trees a hostile user makes:
// bind mounts, deep chains, descriptor limits, unreadable directories,
// FIFOs and sockets, very wide directories, and the counts every command
// gives for the same bin.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::Sandbox;

namespace {

bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// How a run of the tool is set up.
struct RunSetup {
    rlim_t nofile = 0;        // RLIMIT_NOFILE of the tool, when not 0
    bool dropDacCaps = false; // root without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH
    unsigned timeout = 120;   // seconds before the tool is killed (a walk that blocks)
    bool oneFile = false;     // standard error into the file of standard output (Ran::out), as 2>&1
};

struct Ran {
    int status = -1;  // exit status; -1 when killed (SIGALRM: it blocked or ran too long)
    std::string out, err;
};

std::string Slurp(int fd) {
    std::string s;
    char buf[65536];
    (void)lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

class ToolWalkTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare(name, "volume1/" + name);
        bin = share + "/#recycle";
        Sandbox::WriteFile(bin + "/desktop.ini", "[.ShellClassInfo]\n");
    }

    // Runs the tool with its standard output and error kept apart (or in
    // one file with RunSetup::oneFile).
    Ran Run(std::vector<std::string> args, const RunSetup &setup = {}) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string outPath = sb.Path("run.out"), errPath = sb.Path("run.err");
        const int outFd = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Ran r;
        if (outFd < 0 || errFd < 0)
            return r;
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int devNull = open("/dev/null", O_RDONLY);
            if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 ||
                dup2(setup.oneFile ? outFd : errFd, 2) < 0)
                _exit(127);
            close(devNull);
            setenv("VORN_SYSROOT", sb.Root().c_str(), 1);
            setenv("TZ", "UTC", 1);
            if (setup.nofile) {
                const struct rlimit rl = {setup.nofile, setup.nofile};
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                    _exit(126);
            }
            // Dropped from the bounding set, the capabilities stay gone in
            // the program root runs next.
            if (setup.dropDacCaps &&
                (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                 prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
                _exit(126);
            alarm(setup.timeout);  // kept across exec: a tool that blocks is killed
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(outFd);
        r.err = Slurp(errFd);
        close(outFd);
        close(errFd);
        return r;
    }

    static void Stamp(const std::string &path, long ageDays) {
        ASSERT_EQ(0, VORNShareRecycleDtimeSet(path.c_str(), time(nullptr) - ageDays * 86400)) << path;
    }

    const std::string name = "w" + std::to_string(getpid());  // the job's pid files are named by share
    std::string share, bin;
};

// Files and bytes of "list": "N file(s), SIZE (B bytes)". -1 when absent.
long ListFiles(const std::string &out, long *pBytes = nullptr) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\n(\\d+) files?, [^(]* \\((\\d+) bytes\\) in ")))
        return out.find("nothing in the bins of") != std::string::npos ? 0 : -1;
    if (pBytes)
        *pBytes = std::stol(m[2]);
    return std::stol(m[1]);
}

// Files of "empty --dry-run": "would remove N files (SIZE) and D directories".
long DryRunFiles(const std::string &out, std::string *pSize = nullptr, long *pDirs = nullptr) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("would remove (\\d+) files \\(([^)]*)\\)[^\n]* and (\\d+) directories")))
        return -1;
    if (pSize)
        *pSize = m[2];
    if (pDirs)
        *pDirs = std::stol(m[3]);
    return std::stol(m[1]);
}

// A chain of nDepth directories "c" below dirFd/szTop (szTop is the first),
// with a file "f" of one byte at every nEvery-th level (counting from 1) and
// at the last. Made and removed from descriptors: the chain is deeper than
// any path. The number of files.
long MakeChain(int dirFd, const char *szTop, int nDepth, int nEvery) {
    long files = 0;
    int cur = fcntl(dirFd, F_DUPFD_CLOEXEC, 3);
    const char *next = szTop;
    for (int level = 1; level <= nDepth && cur >= 0; ++level) {
        if (mkdirat(cur, next, 0755) != 0)
            break;
        const int sub = openat(cur, next, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(cur);
        cur = sub;
        next = "c";
        if (cur >= 0 && (level % nEvery == 0 || level == nDepth)) {
            const int f = openat(cur, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (f >= 0 && write(f, "x", 1) == 1)
                ++files;
            if (f >= 0)
                close(f);
        }
    }
    if (cur >= 0)
        close(cur);
    return files;
}

// Removes such a chain whatever its depth: each level's "c" is moved up
// beside it before the level goes.
void RemoveChain(int dirFd, const char *szTop) {
    for (;;) {
        const int fd = openat(dirFd, szTop, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        (void)unlinkat(fd, "f", 0);
        const bool more = renameat(fd, "c", dirFd, "chain.next") == 0;
        close(fd);
        if (unlinkat(dirFd, szTop, AT_REMOVEDIR) != 0 || !more || renameat(dirFd, "chain.next", dirFd, szTop) != 0)
            return;
    }
}

struct Chain {
    int depth;
    rlim_t nofile;
    int every;
};

void PrintTo(const Chain &c, std::ostream *os) { *os << c.depth << " levels"; }

class ToolDeepTest : public ToolWalkTest, public ::testing::WithParamInterface<Chain> {};

INSTANTIATE_TEST_SUITE_P(Chains, ToolDeepTest,
                         ::testing::Values(Chain{60, 32, 1},         // more levels than descriptors
                                           Chain{3000, 1024, 300},   // deeper than any fixed depth cap
                                           Chain{25000, 1024, 400}), // deeper than a path, the descriptors, the stack
                         [](const ::testing::TestParamInfo<Chain> &p) {
                             return "Depth" + std::to_string(p.param.depth) + "Fds" +
                                    std::to_string(p.param.nofile);
                         });

// Deep chains and descriptor limits hide nothing: every file of the chain is
// listed and counted, and the walk says it saw everything; restore looks
// for stamps all the way down, delete --permanent removes it all, and the
// emptying job's summary counts every file it removed.
TEST_P(ToolDeepTest, ChainIsWalkedWhole) {
    const Chain c = GetParam();
    const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(binFd, 0);
    const long files = MakeChain(binFd, "chain", c.depth, c.every);
    ASSERT_GT(files, 0);
    RunSetup setup;
    setup.nofile = c.nofile;

    const Ran list = Run({"list", name}, setup);
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ(files, ListFiles(list.out)) << list.out.substr(list.out.size() > 600 ? list.out.size() - 600 : 0);
    EXPECT_FALSE(Has(list.err, "could not be read")) << list.err;

    const Ran dry = Run({"empty", name, "--dry-run"}, setup);
    long dirs = -1;
    EXPECT_EQ(0, dry.status) << dry.err;
    EXPECT_EQ(files, DryRunFiles(dry.out, nullptr, &dirs)) << dry.err;
    EXPECT_EQ(c.depth, dirs);

    // Restored (its stamps looked for all the way down), then deleted for good.
    const Ran restore = Run({"restore", name, "chain"}, setup);
    EXPECT_EQ(0, restore.status) << restore.out << restore.err;
    EXPECT_TRUE(Has(restore.out, "restored: #recycle/chain -> chain in share " + name + ", 0 deletion stamps removed"))
        << restore.out;
    const Ran del = Run({"delete", name, "chain", "--permanent"}, setup);
    EXPECT_EQ(0, del.status) << del.out << del.err;
    EXPECT_TRUE(Has(del.out, "deleted for good: chain (" + std::to_string(c.depth + files) + " entries)")) << del.out;
    EXPECT_FALSE(Sandbox::Exists(share + "/chain"));

    // Made again in the bin and emptied by the job, under the same limit:
    // its summary counts every file.
    {
        EXPECT_EQ(files, MakeChain(binFd, "chain", c.depth, c.every));
        const Ran job = Run({"empty", name, "--wait"}, setup);
        EXPECT_EQ(0, job.status) << job.out << job.err;
        EXPECT_TRUE(Has(job.out, "removed " + std::to_string(files) + " files (" + std::to_string(files) +
                                     " B) from 1 bin"))
            << job.out;
        EXPECT_EQ(std::vector<std::string>{"desktop.ini"}, vorntest::Entries(bin));
    }

    const int shareFd = open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveChain(binFd, "chain");
    RemoveChain(shareFd, "chain");
    close(shareFd);
    close(binFd);
    ASSERT_FALSE(Sandbox::Exists(bin + "/chain"));
}

// What could not be read is said, on standard error with how many entries,
// and the exit status says the listing is not complete.
TEST_F(ToolWalkTest, UnreadableEntriesAreSaidAndFailTheRun) {
    VORN_SKIP_UNLESS_ROOT();  // root without its override of permissions
    Sandbox::WriteFile(bin + "/seen.txt", "s");
    Sandbox::WriteFile(bin + "/locked/hidden.txt", "h");
    Sandbox::WriteFile(bin + "/docs/locked/hidden.txt", "h");
    for (const char *dir : {"/locked", "/docs/locked"}) {
        ASSERT_EQ(0, chown((bin + dir).c_str(), 1001, 1001));
        ASSERT_EQ(0, chmod((bin + dir).c_str(), 0));
    }
    RunSetup setup;
    setup.dropDacCaps = true;

    const Ran list = Run({"list", name}, setup);
    EXPECT_EQ(1, list.status) << list.out << list.err;
    EXPECT_TRUE(Has(list.out, "seen.txt")) << list.out;
    EXPECT_TRUE(Has(list.err, "2 entries of the bins of share " + name + " could not be read")) << list.err;
    EXPECT_TRUE(Has(list.err, "docs/locked")) << list.err;

    const Ran dry = Run({"empty", name, "--dry-run"}, setup);
    EXPECT_EQ(1, dry.status) << dry.out << dry.err;
    EXPECT_TRUE(Has(dry.out, "would remove seen.txt")) << dry.out;
    EXPECT_TRUE(Has(dry.err, "2 entries of the bins of share " + name + " could not be read")) << dry.err;

    // Into one file (not a terminal: the rows go out in blocks), each
    // message comes where the walk met it: after its bin's line, and the
    // count after the totals.
    setup.oneFile = true;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"list", name},
                                                 std::vector<std::string>{"empty", name, "--dry-run"}}) {
        const Ran both = Run(args, setup);
        EXPECT_EQ(1, both.status) << both.out;
        const size_t binLine = both.out.find("bin " + bin + "\n");
        const size_t said = both.out.find("vornrecycle: cannot read " + bin + "/locked: ");
        const size_t totals = both.out.find(args[0] == "list" ? "1 file, " : "would remove 1 files (");
        const size_t count = both.out.find("2 entries of the bins of share " + name + " could not be read");
        ASSERT_NE(std::string::npos, binLine) << both.out;
        ASSERT_NE(std::string::npos, said) << both.out;
        ASSERT_NE(std::string::npos, totals) << both.out;
        ASSERT_NE(std::string::npos, count) << both.out;
        EXPECT_LT(binLine, said) << both.out;
        EXPECT_LT(said, totals) << both.out;
        EXPECT_LT(totals, count) << both.out;
    }
    setup.oneFile = false;

    // Deleting for good goes on past what it cannot remove, and says so.
    Sandbox::WriteFile(bin + "/docs/other.txt", "o");
    const Ran del = Run({"delete", name, "#recycle/docs", "--permanent"}, setup);
    EXPECT_EQ(1, del.status) << del.out << del.err;
    EXPECT_TRUE(Has(del.err, "could not remove all of #recycle/docs in share " + name +
                                 ": 1 entry stayed (Permission denied)"))
        << del.err;
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/other.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/docs/locked"));

    for (const char *dir : {"/locked", "/docs/locked"})
        ASSERT_EQ(0, chmod((bin + dir).c_str(), 0755));
}

// A bind mount of another directory of the same volume has the device of the
// bin: it is a mount point all the same, and no walk of the tool enters it.
TEST_F(ToolWalkTest, BindMountOfTheSameVolumeIsNeverEntered) {
    VORN_SKIP_UNLESS_ROOT();  // mounts
    const std::string outside = sb.Path("volume1/private");
    Sandbox::WriteFile(outside + "/secret.txt", "not in any bin");
    Stamp(outside + "/secret.txt", 3);
    Sandbox::MakeDirs(bin + "/mnt");
    Sandbox::WriteFile(bin + "/tree/a.txt", "a");
    Stamp(bin + "/tree/a.txt", 3);
    Sandbox::MakeDirs(bin + "/tree/mnt");
    Sandbox::WriteFile(share + "/scratch/b.txt", "b");
    Sandbox::MakeDirs(share + "/scratch/mnt");
    const int rc = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace())
            return 99;
        for (const std::string &at : {bin + "/mnt", bin + "/tree/mnt", share + "/scratch/mnt"})
            if (mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 99;
        const Ran list = Run({"list", name});
        EXPECT_EQ(0, list.status) << list.err;
        EXPECT_FALSE(Has(list.out, "secret")) << list.out;
        EXPECT_TRUE(Has(list.out, "2 mount points in the bins not entered")) << list.out;

        const Ran dry = Run({"empty", name, "--dry-run"});
        EXPECT_TRUE(Has(dry.out, "  keep (mount point) mnt/\n")) << dry.out;
        EXPECT_FALSE(Has(dry.out, "secret")) << dry.out;

        // The restored tree's stamps go; those below the mount in it stay.
        const Ran restore = Run({"restore", name, "tree"});
        EXPECT_EQ(0, restore.status) << restore.out << restore.err;
        EXPECT_TRUE(Has(restore.out, "1 deletion stamp removed")) << restore.out;

        const Ran del = Run({"delete", name, "scratch", "--permanent"});
        EXPECT_EQ(1, del.status) << del.out << del.err;
        EXPECT_TRUE(Has(del.err, "1 mount point was kept, so the directory stays in share " + name + ": scratch"))
            << del.err;
        EXPECT_FALSE(Sandbox::Exists(share + "/scratch/b.txt"));

        for (const std::string &at : {bin + "/mnt", share + "/tree/mnt", share + "/scratch/mnt"})
            umount2(at.c_str(), MNT_DETACH);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
    EXPECT_EQ("not in any bin", Sandbox::ReadFile(outside + "/secret.txt"));
    time_t t = 0;
    EXPECT_EQ(0, VORNShareRecycleDtimeGet((outside + "/secret.txt").c_str(), &t));  // its stamp stays
    EXPECT_EQ(std::vector<std::string>{"secret.txt"}, vorntest::Entries(outside + "/@eaDir"));
}

// FIFOs, sockets and devices in a bin, and a stamp that is a FIFO: nothing
// opens them, nothing blocks.
TEST_F(ToolWalkTest, SpecialFilesAndStampsNeverBlock) {
    VORN_SKIP_UNLESS_ROOT();  // a device node
    ASSERT_EQ(0, mkfifo((bin + "/pipe").c_str(), 0644));
    ASSERT_EQ(0, mknod((bin + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)));
    {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        const std::string path = bin + "/sock";
        ASSERT_LT(path.size(), sizeof(sun.sun_path));
        memcpy(sun.sun_path, path.c_str(), path.size());
        ASSERT_EQ(0, bind(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)));
        close(s);
    }
    // A user's own FIFO where the stamp of her file goes, carried into the bin.
    Sandbox::WriteFile(bin + "/f.txt", "f");
    Sandbox::MakeDirs(bin + "/@eaDir/f.txt");
    ASSERT_EQ(0, mkfifo((bin + "/@eaDir/f.txt/VORN_DTIME").c_str(), 0644));
    RunSetup setup;
    setup.timeout = 20;

    const Ran list = Run({"list", name}, setup);
    ASSERT_NE(-1, list.status) << "list blocked";
    EXPECT_EQ(0, list.status) << list.err;
    for (const char *row : {"pipe (other)", "null (other)", "sock (other)"})
        EXPECT_TRUE(Has(list.out, row)) << row << "\n" << list.out;
    EXPECT_TRUE(Has(list.out, "(no stamp)        1 B  ?            f.txt\n")) << list.out;  // no stamp read from the FIFO

    const Ran get = Run({"dtime", "get", bin + "/f.txt"}, setup);
    ASSERT_NE(-1, get.status) << "dtime get blocked";
    EXPECT_EQ(1, get.status) << get.out << get.err;
    EXPECT_TRUE(Has(get.err, "no deletion stamp on " + bin + "/f.txt")) << get.err;

    const Ran dry = Run({"empty", name, "--dry-run"}, setup);
    ASSERT_NE(-1, dry.status) << "empty --dry-run blocked";
    EXPECT_TRUE(Has(dry.out, "  would remove pipe (other)\n")) << dry.out;
}

// The deeper home bins ("<homes>/@DH-<x>/<a>/<b>/#recycle") are found level
// by level from descriptors: a link at any level leads nowhere.
TEST_F(ToolWalkTest, DeeperHomeBinsAreFoundWithoutFollowingLinks) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    Sandbox::WriteFile(homes + "/@DH-corp/eu/carol/#recycle/x.txt", "x");
    Sandbox::WriteFile(homes + "/@DH-corp/.hidden/dan/#recycle/h.txt", "h");  // hidden names are left out
    const std::string elsewhere = sb.Path("elsewhere");
    Sandbox::WriteFile(elsewhere + "/eu/eve/#recycle/secret.txt", "s");
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (homes + "/@DH-evil").c_str()));
    ASSERT_EQ(0, symlink((elsewhere + "/eu").c_str(), (homes + "/@DH-corp/us").c_str()));
    ASSERT_EQ(0, symlink((elsewhere + "/eu/eve").c_str(), (homes + "/@DH-corp/eu/frank").c_str()));
    const Ran dry = Run({"empty", "home", "--dry-run"});
    EXPECT_EQ(0, dry.status) << dry.out << dry.err;
    EXPECT_TRUE(Has(dry.out, "bin " + homes + "/@DH-corp/eu/carol/#recycle\n  would remove x.txt (1 B)\n")) << dry.out;
    EXPECT_FALSE(Has(dry.out, "secret")) << dry.out;
    EXPECT_FALSE(Has(dry.out, "h.txt")) << dry.out;
    EXPECT_TRUE(Has(dry.out, "empty the home bins: would remove 1 files (1 B) and 0 directories from 1 bin;")) << dry.out;
    EXPECT_EQ("s", Sandbox::ReadFile(elsewhere + "/eu/eve/#recycle/secret.txt"));
}

// A directory of 100,000 names is listed whole.
TEST_F(ToolWalkTest, HundredThousandNamesInOneDirectory) {
    Sandbox::MakeDirs(bin + "/wide");
    const int fd = open((bin + "/wide").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr int kNames = 100000;
    for (int i = 0; i < kNames; ++i) {
        const int f = openat(fd, ("n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0) << i;
        close(f);
    }
    close(fd);
    const Ran list = Run({"list", name});
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ(kNames, ListFiles(list.out));
    const Ran dry = Run({"empty", name, "--dry-run"});
    EXPECT_EQ(kNames, DryRunFiles(dry.out)) << dry.err;
}

// The same bin, counted by every command that counts: a file is a user's
// regular file or link; stamps, attribute directories and the bin's
// desktop.ini are not files, and empty directories hold none.
TEST_F(ToolWalkTest, EveryCommandCountsTheSameFiles) {
    static const struct {
        const char *rel;
        const char *content;  // null: a link to "../a.txt"
        long ageDays;         // stamped this old; 0: no stamp
    } kEntries[] = {
        {"a.txt", "aaaaa", 40},
        {"docs/b.txt", "bbbbbbb", 40},
        {"docs/link", nullptr, 0},
        {"docs/deep/c.txt", "ccc", 2},
        {"sub/desktop.ini", "a user's own", 40},  // not the bin's: a file like any other
        {"@eaDir.txt", "e", 40},
    };
    long files = 0, bytes = 0, linkBytes = 0, links = 0;
    for (const auto &e : kEntries) {
        const std::string path = bin + "/" + e.rel;
        if (e.content) {
            Sandbox::WriteFile(path, e.content);
            bytes += static_cast<long>(strlen(e.content));
        } else {
            ASSERT_EQ(0, symlink("../a.txt", path.c_str()));
            bytes += 8;
            linkBytes += 8;
            ++links;
        }
        if (e.ageDays)
            Stamp(path, e.ageDays);
        ++files;
    }
    Sandbox::MakeDirs(bin + "/empty");
    Sandbox::MakeDirs(bin + "/nested/empty");
    Sandbox::WriteFile(bin + "/@eaDir/gone.txt/VORN_DTIME", "1300000000");  // a stamp without its file
    const std::string size = std::to_string(bytes) + " B";

    const Ran list = Run({"list", name});
    long listBytes = -1;
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ(files, ListFiles(list.out, &listBytes)) << list.out;
    EXPECT_EQ(bytes, listBytes) << list.out;

    const Ran dry = Run({"empty", name, "--dry-run"});
    std::string drySize;
    EXPECT_EQ(0, dry.status) << dry.err;
    EXPECT_EQ(files, DryRunFiles(dry.out, &drySize)) << dry.out;
    EXPECT_EQ(size, drySize) << dry.out;

    const Ran clean = Run({"clean", name, "--days", "30", "--dry-run", "--quiet"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(clean.out, m,
                                  std::regex("would delete (\\d+) files \\((\\d+) bytes\\), kept (\\d+) files \\((\\d+) "
                                             "bytes\\), reserved (\\d+) files \\((\\d+) bytes\\)")))
        << clean.out;
    // The cleaner's rows are the files and links, a link by its own size.
    EXPECT_EQ(files, std::stol(m[1]) + std::stol(m[3]) + std::stol(m[5])) << clean.out;
    EXPECT_EQ(bytes, std::stol(m[2]) + std::stol(m[4]) + std::stol(m[6])) << clean.out;
    EXPECT_EQ(1, links);
    EXPECT_EQ(8, linkBytes);

    const Ran job = Run({"empty", name, "--wait"});
    EXPECT_EQ(0, job.status) << job.out << job.err;
    EXPECT_TRUE(Has(job.out, "removed " + std::to_string(files) + " files (" + size + ") from 1 bin")) << job.out;
    EXPECT_EQ(std::vector<std::string>{"desktop.ini"}, vorntest::Entries(bin));
}

}  // namespace
