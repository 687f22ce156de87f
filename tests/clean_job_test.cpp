// The detached emptying job as a real process: starting it, its pid files,
// status and stop, from the library and from the tool. Each test's pid files
// lie below its own platform root.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/sys.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Entries;
using vorntest::Fill;
using vorntest::LogCapture;
using vorntest::MakeBin;
using vorntest::OnlyFolderFile;
using vorntest::RunCapture;
using vorntest::Sandbox;

namespace {

// The pid files lie below each test's own platform root; the names carry the
// test process's pid all the same, for the files planted by name.
const std::string kShareName = "jobshare" + std::to_string(getpid());
const std::string kOtherName = "jobother" + std::to_string(getpid());
const std::string kNoSuchName = "nosuch" + std::to_string(getpid());
const char *const kJob = kShareName.c_str();
const char *const kOther = kOtherName.c_str();
const char *const kNoSuch = kNoSuchName.c_str();
const char *const kNames[] = {nullptr, kJob, kOther, "home", kNoSuch};
const std::string kDirName = "x" + std::to_string(getpid());  // "<root>/tmp/cleanrecycle.pid-x<pid>/"
const std::string kSlashName = kDirName + "/daemon.pid";

// The pid file of the job for szShare below the current platform root.
std::string PidPath(const char *szShare) {
    const std::string all = std::string(getenv("VORN_SYSROOT")) + "/tmp/cleanrecycle.pid";
    return szShare ? all + "-" + szShare : all;
}

void RemoveAt(const std::string &path) {
    if (unlink(path.c_str()) != 0)
        rmdir(path.c_str());
}

void Pause(long ms) {
    const struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Polls the status until no job runs; false after seconds.
bool WaitJobEnd(const char *szShare, double seconds = 30) {
    for (long waited = 0; waited < seconds * 1000; waited += 5) {
        if (VORNShareRecycleCleanStatusGet(szShare) == 0)
            return true;
        Pause(5);
    }
    return false;
}

// A process for planted pid files to name: it waits to be killed.
pid_t StartVictim() {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

// Whether our child pid is still running (not dead by a signal), after a
// moment for a signal to arrive.
bool StillRunning(pid_t pid) {
    Pause(50);
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// A pid that names no process: a child that has ended and was reaped.
pid_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

class CleanJobTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        for (const char *name : kNames)
            RemoveAt(PidPath(name));
        share = sb.AddShare(kJob, "volume1/jobshare");
        other = sb.AddShare(kOther, "volume1/jobother");
    }
    void TearDown() override {
        vornrecycle::sys::FaultDisarm();
        for (const char *name : kNames) {
            VORNShareRecycleCleanStop(name);
            EXPECT_TRUE(WaitJobEnd(name)) << (name ? name : "all");
            RemoveAt(PidPath(name));
        }
        RemoveAt(PidPath(kSlashName.c_str()));
        RemoveAt(PidPath(kDirName.c_str()));
        for (pid_t v : victims) {
            kill(v, SIGKILL);
            waitpid(v, nullptr, 0);
        }
        SandboxTest::TearDown();
    }
    pid_t Victim() {
        const pid_t v = StartVictim();
        victims.push_back(v);
        return v;
    }
    int Tool(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root()});
    }
    std::string share, other;
    std::vector<pid_t> victims;
};

TEST_F(CleanJobTest, AllSharesAndTheHomesAreEmptied) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    const std::string bare = sb.AddShare("bare", "volume1/bare");  // no bin at all
    sb.AddUser("alice", 1001, 100);
    MakeBin(share + "/#recycle");
    Fill(share + "/#recycle/many", 200);
    MakeBin(other + "/#recycle");
    MakeBin(homes + "/#recycle");
    MakeBin(homes + "/alice/#recycle");
    MakeBin(homes + "/@DH-corp/x/bob/#recycle");
    EXPECT_EQ(1, VORNShareRecycleClean(nullptr));
    ASSERT_TRUE(WaitJobEnd(nullptr));
    EXPECT_EQ(OnlyFolderFile(), Entries(share + "/#recycle"));
    EXPECT_EQ(OnlyFolderFile(), Entries(other + "/#recycle"));
    EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/#recycle"));
    EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/alice/#recycle"));
    EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/@DH-corp/x/bob/#recycle"));
    EXPECT_TRUE(Entries(homes + "/@tmp").empty());  // no staging directory left
    EXPECT_TRUE(Entries(bare).empty());
    EXPECT_FALSE(Sandbox::Exists(PidPath(nullptr)));

    // A system without shares: nothing to do, and the job still ends cleanly.
    Sandbox::WriteFile(sb.Path("etc/vornshare.conf"), "");
    EXPECT_EQ(1, VORNShareRecycleClean(nullptr));
    ASSERT_TRUE(WaitJobEnd(nullptr));
    EXPECT_FALSE(Sandbox::Exists(PidPath(nullptr)));
}

TEST_F(CleanJobTest, ANamedShareOrTheHomes) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    MakeBin(share + "/#recycle");
    MakeBin(other + "/#recycle");
    MakeBin(homes + "/alice/#recycle");
    EXPECT_EQ(1, VORNShareRecycleClean(kJob));
    ASSERT_TRUE(WaitJobEnd(kJob));
    EXPECT_EQ(OnlyFolderFile(), Entries(share + "/#recycle"));
    EXPECT_EQ(4u, Entries(other + "/#recycle").size());
    EXPECT_EQ(4u, Entries(homes + "/alice/#recycle").size());
    EXPECT_FALSE(Sandbox::Exists(PidPath(kJob)));

    EXPECT_EQ(1, VORNShareRecycleClean("home"));
    ASSERT_TRUE(WaitJobEnd("home"));
    EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/alice/#recycle"));
    EXPECT_FALSE(Sandbox::Exists(PidPath("home")));
}

// no job -> running -> stopped (killed, pid file left) -> status removes it.
TEST_F(CleanJobTest, StateTable) {
    EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
    EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));

    Fill(share + "/#recycle", 100);
    vornrecycle::sys::FaultArm("unlinkat~20000", 0);  // the job inherits it: 20 ms a file
    ASSERT_EQ(1, VORNShareRecycleClean(kJob));
    vornrecycle::sys::FaultDisarm();
    // The pid file is in place when the call returns: "<pid>\n", 0644, root's.
    struct stat st;
    ASSERT_EQ(0, lstat(PidPath(kJob).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    const std::string text = Sandbox::ReadFile(PidPath(kJob));
    const pid_t job = static_cast<pid_t>(atoi(text.c_str()));
    EXPECT_EQ(std::to_string(job) + "\n", text);
    EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));

    EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
    for (int i = 0; i < 2000 && VLIBCProcAlive(job); ++i)
        Pause(5);
    EXPECT_FALSE(VLIBCProcAlive(job));
    EXPECT_FALSE(Sandbox::Exists(PidPath(kJob)));  // the stop took it with the job
    EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
    EXPECT_GT(Entries(share + "/#recycle").size(), 10u);  // stopped half-way

    // A stale pid file from elsewhere goes the same way; a second call finds none.
    Sandbox::WriteFile(PidPath(kJob), std::to_string(DeadPid()) + "\n");
    EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
    EXPECT_FALSE(Sandbox::Exists(PidPath(kJob)));
    EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
    // A pid file holding 0 is nobody: stop does nothing.
    Sandbox::WriteFile(PidPath(kJob), "0\n");
    EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
    EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
}

// The job works from the bin it opened: a bin swapped for a link while the
// job runs leads it nowhere.
TEST_F(CleanJobTest, ABinSwappedForALinkWhileTheJobRuns) {
    Fill(share + "/#recycle", 40);
    Fill(sb.Path("outside"), 40);  // the same names
    vornrecycle::sys::FaultArm("unlinkat~20000", 0);
    ASSERT_EQ(1, VORNShareRecycleClean(kJob));
    vornrecycle::sys::FaultDisarm();
    Pause(100);
    ASSERT_EQ(0, rename((share + "/#recycle").c_str(), (share + "/old").c_str()));
    ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (share + "/#recycle").c_str()));
    ASSERT_TRUE(WaitJobEnd(kJob));
    EXPECT_EQ(40u, Entries(sb.Path("outside")).size());
    EXPECT_TRUE(Entries(share + "/old").empty());
}

// A new start replaces the running job of the same kind only.
TEST_F(CleanJobTest, ANewStartStopsTheSameKindOnly) {
    Fill(share + "/#recycle", 100);
    Fill(other + "/#recycle", 100);
    vornrecycle::sys::FaultArm("unlinkat~20000", 0);
    ASSERT_EQ(1, VORNShareRecycleClean(nullptr));
    ASSERT_EQ(1, VORNShareRecycleClean(kJob));
    const pid_t first = atoi(Sandbox::ReadFile(PidPath(kJob)).c_str());
    ASSERT_EQ(1, VORNShareRecycleClean(kJob));
    vornrecycle::sys::FaultDisarm();
    const pid_t second = atoi(Sandbox::ReadFile(PidPath(kJob)).c_str());
    EXPECT_NE(first, second);
    for (int i = 0; i < 2000 && VLIBCProcAlive(first); ++i)
        Pause(5);
    EXPECT_FALSE(VLIBCProcAlive(first));
    EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));
    EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(nullptr));  // the all-shares job goes on
}

// Two platform roots, each with a job for a share of the same name: each
// root's status, stop and start see its own job only.
TEST_F(CleanJobTest, JobsOfTwoRootsNeverMeet) {
    const std::string rootA = sb.Root();
    Fill(share + "/#recycle", 100);
    vornrecycle::sys::FaultArm("unlinkat~20000", 0);  // 20 ms a file: both run a while
    ASSERT_EQ(1, VORNShareRecycleClean(kJob));
    ASSERT_EQ(1, VORNShareRecycleClean(nullptr));
    const pid_t jobA = atoi(Sandbox::ReadFile(PidPath(kJob)).c_str());
    const pid_t allA = atoi(Sandbox::ReadFile(PidPath(nullptr)).c_str());
    {
        Sandbox b;  // VORN_SYSROOT is b's for the scope
        const std::string shareB = b.AddShare(kJob, "volume1/jobshare");
        Fill(shareB + "/#recycle", 100);
        EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
        EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(nullptr));
        EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
        EXPECT_EQ(0, VORNShareRecycleCleanStop(nullptr));
        ASSERT_EQ(1, VORNShareRecycleClean(kJob));  // no stop of the other root's job
        const pid_t jobB = atoi(Sandbox::ReadFile(PidPath(kJob)).c_str());
        EXPECT_NE(jobA, jobB);
        EXPECT_TRUE(VLIBCProcAlive(jobA));
        EXPECT_TRUE(VLIBCProcAlive(allA));
        EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));
        EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
        for (int i = 0; i < 2000 && VLIBCProcAlive(jobB); ++i)
            Pause(5);
        EXPECT_FALSE(VLIBCProcAlive(jobB));
        EXPECT_TRUE(WaitJobEnd(kJob));
    }
    vornrecycle::sys::FaultDisarm();
    ASSERT_EQ(rootA, getenv("VORN_SYSROOT"));
    EXPECT_TRUE(VLIBCProcAlive(jobA));
    EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));
    EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(nullptr));
}

// The pid file is written before the job starts its work, so a job that ends
// at once never leaves it behind. The write is made slow here: a job that
// did not wait for it would have ended, and removed nothing, long before.
TEST_F(CleanJobTest, AJobThatEndsAtOnceLeavesNoPidFile) {
    for (int round = 0; round < 3; ++round) {
        vornrecycle::sys::FaultArm("write~200000", 0);
        ASSERT_EQ(1, VORNShareRecycleClean(kNoSuch));
        vornrecycle::sys::FaultDisarm();
        bool gone = false;
        for (int i = 0; i < 2000 && !gone; ++i) {
            gone = !Sandbox::Exists(PidPath(kNoSuch));  // no status call: it would hide a stale file
            if (!gone)
                Pause(5);
        }
        EXPECT_TRUE(gone) << "round " << round;
    }
}

// A pid file is ours only as a regular file with one link, owned by root or
// the caller. Anything else counts as no job: nobody can make us signal a
// process of their choosing, or block on a FIFO.
TEST_F(CleanJobTest, UntrustedPidFilesCountAsNoJob) {
    VORN_SKIP_UNLESS_ROOT();
    const pid_t victim = Victim();
    const std::string rootPid = sb.Path("run/daemon.pid");
    Sandbox::WriteFile(rootPid, std::to_string(victim) + "\n");
    const std::string path = PidPath(kJob);
    struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a root pid file", [&]() { ASSERT_EQ(0, symlink(rootPid.c_str(), path.c_str())); }},
        {"a hard link to a root pid file", [&]() { ASSERT_EQ(0, link(rootPid.c_str(), path.c_str())); }},
        {"a file of another user",
         [&]() {
             Sandbox::WriteFile(path, std::to_string(victim) + "\n");
             ASSERT_EQ(0, chown(path.c_str(), 4321, 4321));
         }},
        {"a FIFO", [&]() { ASSERT_EQ(0, mkfifo(path.c_str(), 0666)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveAt(path);
        c.plant();
        // In a child with an alarm: a blocking open would hang the test.
        const int rc = vorntest::RunInChild([&]() {
            alarm(10);
            EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
            EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
            return 0;
        });
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(StillRunning(victim));
        EXPECT_TRUE(Sandbox::Exists(path));  // not ours to remove either
    }
    EXPECT_EQ(std::to_string(victim) + "\n", Sandbox::ReadFile(rootPid));
}

// Whatever is planted at the pid path is removed, never followed, and the
// file is created afresh.
TEST_F(CleanJobTest, StartReplacesWhateverIsAtThePidPath) {
    const std::string victimFile = sb.Path("precious.txt");
    Sandbox::WriteFile(victimFile, "precious");
    const std::string path = PidPath(kJob);
    struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&]() { ASSERT_EQ(0, symlink(victimFile.c_str(), path.c_str())); }},
        {"a hard link", [&]() { ASSERT_EQ(0, link(victimFile.c_str(), path.c_str())); }},
        {"a FIFO", [&]() { ASSERT_EQ(0, mkfifo(path.c_str(), 0666)); }},
        {"a directory", [&]() { ASSERT_EQ(0, mkdir(path.c_str(), 0777)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveAt(path);
        c.plant();
        Fill(share + "/#recycle", 20);
        vornrecycle::sys::FaultArm("unlinkat~20000", 0);
        ASSERT_EQ(1, VORNShareRecycleClean(kJob));
        vornrecycle::sys::FaultDisarm();
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(0644u, st.st_mode & 07777);
        EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));
        EXPECT_EQ("precious", Sandbox::ReadFile(victimFile));
        VORNShareRecycleCleanStop(kJob);
        ASSERT_TRUE(WaitJobEnd(kJob));
    }
}

// The entries of the pid directory that carry the one-share pid file's name
// and more: the ones moved aside, and any new file left behind.
std::vector<std::string> PidAsides(const std::string &sysRoot) {
    std::vector<std::string> found;
    const std::string base = "cleanrecycle.pid-" + kShareName + ".";
    for (const std::string &name : Entries(sysRoot + "/tmp"))
        if (name.compare(0, base.size(), base) == 0)
            found.push_back(name);
    return found;
}

// A user of uid 1001 who remakes the pid path in a loop, or a directory of
// hers with something in it at the path, never keeps a job from its pid
// file: status and stop always reach it. Her directory is moved aside,
// still hers with its content.
TEST_F(CleanJobTest, NoUserKeepsAJobFromItsPidFile) {
    VORN_SKIP_UNLESS_ROOT();
    const vorntest::Caller user{1001, 100, {}};
    const std::string path = PidPath(kJob);
    if (vorntest::RunAsCaller(user, [&]() {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            return fd >= 0 && close(fd) == 0 && unlink(path.c_str()) == 0 ? 0 : 1;
        }) != 0)
        GTEST_SKIP() << "the sandbox's tmp is closed to uid 1001";

    Sandbox::MakeDirs(path + "/inside");
    Sandbox::WriteFile(path + "/inside/hers.txt", "hers");
    ASSERT_EQ(0, chown(path.c_str(), 1001, 100));
    Fill(share + "/#recycle", 20);
    vornrecycle::sys::FaultArm("unlinkat~20000", 0);
    ASSERT_EQ(1, VORNShareRecycleClean(kJob));
    vornrecycle::sys::FaultDisarm();
    EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));
    const pid_t first = atoi(Sandbox::ReadFile(path).c_str());
    EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
    EXPECT_TRUE(WaitJobEnd(kJob));
    for (int i = 0; i < 2000 && VLIBCProcAlive(first); ++i)
        Pause(5);
    EXPECT_FALSE(VLIBCProcAlive(first));
    const std::vector<std::string> asides = PidAsides(sb.Root());
    ASSERT_EQ(1u, asides.size());
    const std::string moved = sb.Root() + "/tmp/" + asides[0];
    EXPECT_EQ("hers", Sandbox::ReadFile(moved + "/inside/hers.txt"));
    struct stat st;
    ASSERT_EQ(0, lstat(moved.c_str(), &st));
    EXPECT_EQ(1001u, st.st_uid);

    fflush(nullptr);
    const pid_t racer = fork();
    if (racer == 0) {
        if (!vorntest::BecomeCaller(user))
            _exit(1);
        for (;;) {
            if (unlink(path.c_str()) != 0 && errno == EISDIR)
                (void)rmdir(path.c_str());
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
    }
    ASSERT_GT(racer, 0);
    int nReached = 0;
    for (int round = 0; round < 30; ++round) {
        Fill(share + "/#recycle", 20);
        vornrecycle::sys::FaultArm("unlinkat~20000", 0);
        const int started = VORNShareRecycleClean(kJob);
        vornrecycle::sys::FaultDisarm();
        const int running = VORNShareRecycleCleanStatusGet(kJob);
        const pid_t job = atoi(Sandbox::ReadFile(path).c_str());
        VORNShareRecycleCleanStop(kJob);
        for (int i = 0; i < 2000 && job > 0 && VLIBCProcAlive(job); ++i)
            Pause(5);
        nReached += started == 1 && running == 1 && job > 0 && !VLIBCProcAlive(job) ? 1 : 0;
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    EXPECT_EQ(30, nReached);
    // What the user made at the path meanwhile is hers; nothing of ours is
    // left beside it.
    for (const std::string &name : PidAsides(sb.Root())) {
        ASSERT_EQ(0, lstat((sb.Root() + "/tmp/" + name).c_str(), &st)) << name;
        EXPECT_EQ(1001u, st.st_uid) << name;
    }
}

// A pid file that could not be put in place starts no job: nothing could
// find or stop it. Nothing of the attempt is left in the pid directory.
TEST_F(CleanJobTest, NoPidFileNoJob) {
    Fill(share + "/#recycle", 20);
    vornrecycle::sys::FaultArm("renameat", EIO);  // the new file's rename over the path
    LogCapture log;
    EXPECT_EQ(-1, VORNShareRecycleClean(kJob));
    vornrecycle::sys::FaultDisarm();
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_NE(std::string::npos, log.Text().find("Failed to write pid file " + PidPath(kJob))) << log.Text();
    EXPECT_FALSE(Sandbox::Exists(PidPath(kJob)));
    EXPECT_TRUE(PidAsides(sb.Root()).empty());
    Pause(300);
    EXPECT_EQ(20u, Entries(share + "/#recycle").size());  // no job ran
}

// A process forked from the test that takes a name (and uid, all three
// ids, unless 0) and waits to be killed; it has both when this returns.
pid_t StartNamedVictim(const char *szComm, uid_t uid) {
    int rgReady[2];
    if (pipe2(rgReady, O_CLOEXEC) != 0)
        return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(rgReady[0]);
        prctl(PR_SET_NAME, szComm, 0, 0, 0);
        if (uid != 0 && (!vorntest::BecomeCaller({uid, 100, {}}) || setresuid(uid, uid, uid) != 0))
            _exit(1);
        const char ready = 1;
        if (write(rgReady[1], &ready, 1) != 1)
            _exit(1);
        close(rgReady[1]);
        for (;;)
            pause();
    }
    close(rgReady[1]);
    char ready = 0;
    const bool ok = pid > 0 && read(rgReady[0], &ready, 1) == 1;
    close(rgReady[0]);
    return ok ? pid : -1;
}

// Stop signals the process a pid file names only when it is the job: root's
// (the pid file's owner's), started no later than the file was written, by
// the job's name. Status counts anything else as no job, and drops the
// stale file. The same holds where the kernel has no process descriptors.
TEST_F(CleanJobTest, StopSignalsOnlyTheJob) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string path = PidPath(kJob);
    for (const bool noPidfd : {false, true}) {
        SCOPED_TRACE(noPidfd ? "without process descriptors" : "with process descriptors");
        struct {
            const char *what;
            const char *comm;
            uid_t uid;
            bool oldFile;  // the pid file written an hour before the process started
        } cases[] = {
            {"another process of root's", "sleep", 0, false},
            {"a user's process with the job's name", "vornrecycle-job", 1001, false},
            {"root's process with the job's name, started after the pid file", "vornrecycle-job", 0, true},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<pid_t> v{StartNamedVictim(c.comm, c.uid)};
            ASSERT_GT(v[0], 0);
            victims.push_back(v[0]);
            Sandbox::WriteFile(path, std::to_string(v[0]) + "\n");
            if (c.oldFile) {
                const struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
                ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
            }
            if (noPidfd)
                vornrecycle::sys::FaultArm("pidfd_open", ENOSYS);
            EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
            EXPECT_TRUE(StillRunning(v[0]));
            EXPECT_TRUE(Sandbox::Exists(path));  // stop leaves a file it did not act on
            EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(kJob));
            EXPECT_FALSE(Sandbox::Exists(path));  // stale
            vornrecycle::sys::FaultDisarm();
        }
        // The job itself is stopped, and its pid file goes with it.
        Fill(share + "/#recycle", 50);
        vornrecycle::sys::FaultArm("unlinkat~20000", 0);
        ASSERT_EQ(1, VORNShareRecycleClean(kJob));
        vornrecycle::sys::FaultDisarm();
        const pid_t job = atoi(Sandbox::ReadFile(path).c_str());
        if (noPidfd)
            vornrecycle::sys::FaultArm("pidfd_open", ENOSYS);
        EXPECT_EQ(1, VORNShareRecycleCleanStatusGet(kJob));
        EXPECT_EQ(0, VORNShareRecycleCleanStop(kJob));
        vornrecycle::sys::FaultDisarm();
        EXPECT_FALSE(Sandbox::Exists(path));
        for (int i = 0; i < 2000 && VLIBCProcAlive(job); ++i)
            Pause(5);
        EXPECT_FALSE(VLIBCProcAlive(job));
        EXPECT_GT(Entries(share + "/#recycle").size(), 10u);  // stopped half-way
    }
}

// A share name with '/' would lead the pid file elsewhere: refused by all
// three calls.
TEST_F(CleanJobTest, ShareNamesWithASlashAreRefused) {
    const pid_t victim = Victim();
    const std::string rootPid = sb.Path("run/daemon.pid");
    Sandbox::WriteFile(rootPid, std::to_string(victim) + "\n");
    ASSERT_EQ(0, mkdir(PidPath(kDirName.c_str()).c_str(), 0755));
    const std::string name = kDirName + "/../../run/daemon.pid";  // from <root>/tmp to <root>/run
    ASSERT_EQ(victim, VLIBCReadPidFile(PidPath(name.c_str()).c_str()));  // the path does lead there
    EXPECT_EQ(0, VORNShareRecycleCleanStatusGet(name.c_str()));
    EXPECT_EQ(0, VORNShareRecycleCleanStop(name.c_str()));
    EXPECT_TRUE(StillRunning(victim));

    vornrecycle::sys::FaultArm("", 0);
    LogCapture log;
    EXPECT_EQ(-1, VORNShareRecycleClean(kSlashName.c_str()));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_EQ(0, vornrecycle::sys::FaultCalls(vornrecycle::sys::kFork));
    EXPECT_FALSE(Sandbox::Exists(PidPath(kSlashName.c_str())));
    EXPECT_NE(std::string::npos, log.Text().find(kSlashName)) << log.Text();
}

TEST_F(CleanJobTest, FailuresBeforeTheJobStartNothing) {
    struct {
        const char *what;
        const char *platformFault;
        const char *sysFault;
        const char *share;
        const char *message;
    } cases[] = {
        {"list", "VLIBCSzListAlloc", "", kJob, "recycle_clean.cpp:%d: allocate memory failed"},
        {"push", "VLIBCSzListPush", "", kJob, "Failed to push [jobshare"},
        {"enum", "VORNShareEnum", "", nullptr, "recycle_clean.cpp:%d: Failed to enum shares"},
        {"fork", "", "fork", kJob, "recycle_clean.cpp:%d: fork failed"},
        {"second fork", "", "fork@2", nullptr, "recycle_clean.cpp:%d: fork failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::FaultScope fault(c.platformFault);
        vornrecycle::sys::FaultArm(c.sysFault, EAGAIN);
        LogCapture log;
        EXPECT_EQ(-1, VORNShareRecycleClean(c.share));
        vornrecycle::sys::FaultDisarm();
        // "%d" stands for any line: match the text around it.
        const std::string want = c.message;
        const std::string::size_type d = want.find("%d");
        const std::string &text = log.Text();
        if (d == std::string::npos) {
            EXPECT_NE(std::string::npos, text.find(want)) << text;
        } else {
            const std::string::size_type at = text.find(want.substr(0, d));
            ASSERT_NE(std::string::npos, at) << text;
            EXPECT_NE(std::string::npos, text.find(want.substr(d + 2), at)) << text;
        }
        EXPECT_FALSE(Sandbox::Exists(PidPath(c.share)));
    }
}

// A caller whose other thread is inside syslog, holding its lock, when a
// job is forked: the job writes its log lines to the log socket itself and
// ends. Each try starts two jobs: one for a share whose path goes through a
// link, which logs that it cannot reach the bin, and one that empties a bin
// with a few files. The test's own "/dev", in a private mount namespace,
// holds the log socket, so the lines are read back; at the end the socket
// goes.
TEST_F(CleanJobTest, AThreadInSyslogAtTheForkDoesNotStopTheJob) {
    VORN_SKIP_UNLESS_ROOT();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator takes the place of the C library's and is
    // not reset in a forked child: the busy thread allocating at the fork
    // leaves one of its locks held, and the job's first allocation waits
    // for good. That is the sanitizer's, not the job's.
    GTEST_SKIP() << "the address sanitizer's allocator is not reset in a forked child";
#endif
    constexpr int kTries = 20;
    const std::string linkedName = "linked" + std::to_string(getpid());
    const char *const kLinked = linkedName.c_str();
    const std::string linked = sb.AddShare(kLinked, "volume1/link/linked");
    ASSERT_EQ(0, rename(sb.Path("volume1/link").c_str(), sb.Path("volume1/real").c_str()));
    ASSERT_EQ(0, symlink("real", sb.Path("volume1/link").c_str()));
    const std::string bin = share + "/#recycle";
    MakeBin(bin);
    const int rc = vorntest::RunInChild([&]() -> int {
        if (!vorntest::EnterPrivateMountNamespace())
            return 99;
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
            mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0)
            return 98;
        const int logFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        const struct timeval tick = {0, 50000};
        if (logFd < 0 || bind(logFd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
            setsockopt(logFd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick)) != 0)
            return 97;
        openlog("busy", 0, LOG_USER);  // no LOG_PERROR left from another test

        std::atomic<bool> stop{false}, stopBusy{false};
        std::mutex mu;
        std::vector<std::string> jobLines;
        std::thread reader([&] {
            std::vector<char> buf(65536);
            while (!stop.load()) {
                const ssize_t n = recv(logFd, buf.data(), buf.size(), 0);
                if (n > 0 && std::string(buf.data(), static_cast<size_t>(n)).find("recycle_clean") != std::string::npos) {
                    std::lock_guard<std::mutex> lock(mu);
                    jobLines.emplace_back(buf.data(), static_cast<size_t>(n));
                }
            }
        });
        std::thread busy([&] {
            while (!stopBusy.load())
                syslog(LOG_DEBUG, "busy %d", 1);
        });
        int result = 0;
        for (int i = 0; i < kTries && result == 0; ++i) {
            Fill(bin, 3, "t" + std::to_string(i) + "-");
            if (VORNShareRecycleClean(kLinked) != 1 || VORNShareRecycleClean(kJob) != 1)
                result = 10;
            else if (!WaitJobEnd(kLinked, 5))
                result = 11;  // the job that logs hangs
            else if (!WaitJobEnd(kJob, 5))
                result = 12;
            else if (Entries(bin) != OnlyFolderFile())
                result = 13;
            if (result != 0) {
                std::string left;
                for (const std::string &name : Entries(bin))
                    left += " " + name;
                fprintf(stderr, "try %d of %d: %s; in the bin:%s\n", i + 1, kTries,
                        result == 10   ? "not started"
                        : result == 11 ? "the job that logs did not end"
                        : result == 12 ? "the emptying job did not end"
                                       : "not emptied",
                        left.c_str());
            }
        }
        // The reader drains the socket until the busy thread is out of its
        // last send.
        stopBusy.store(true);
        busy.join();
        stop.store(true);
        reader.join();
        if (result != 0)
            return result;
        // Without a log socket the job drops its line and ends all the same.
        if (unlink("/dev/log") != 0 || VORNShareRecycleClean(kLinked) != 1 || !WaitJobEnd(kLinked, 5))
            return 30;
        // "<PRI>TAG[PID]: MESSAGE", LOG_USER | LOG_ERR, the message as syslog has it.
        const std::string head = "<11>" + std::string(program_invocation_short_name) + "[";
        const std::string tail = " Failed to remove " + linked + "/#recycle errno=(Too many levels of symbolic links)";
        std::lock_guard<std::mutex> lock(mu);
        if (jobLines.size() != static_cast<size_t>(kTries)) {
            fprintf(stderr, "%zu job lines\n", jobLines.size());
            return 20;
        }
        for (const std::string &line : jobLines) {
            const size_t close = line.find("]: recycle_clean.cpp:");
            if (line.compare(0, head.size(), head) != 0 || close == std::string::npos ||
                line.find_first_not_of("0123456789", head.size()) != close || line.size() < tail.size() ||
                line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
                fprintf(stderr, "job line: %s\n", line.c_str());
                return 21;
            }
        }
        return 0;
    });
    VORNShareRecycleCleanStop(kLinked);  // a job that hung
    EXPECT_TRUE(WaitJobEnd(kLinked));
    RemoveAt(PidPath(kLinked));
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
}

// ---- the tool, as separate processes ----

TEST_F(CleanJobTest, ToolStartsSeesAndStopsAJobAcrossProcesses) {
    Fill(share + "/#recycle", 60000);  // long enough to be seen running
    std::string out;
    ASSERT_EQ(0, Tool({"empty", kJob}, &out)) << out;
    EXPECT_EQ("emptying started: share " + kShareName + "\n", out);
    EXPECT_EQ(0, Tool({"empty-status", kJob}, &out)) << out;
    EXPECT_EQ("share " + kShareName + ": running\n", out);
    EXPECT_EQ(0, Tool({"empty-stop", kJob}, &out)) << out;
    EXPECT_EQ("share " + kShareName + ": stop sent\n", out);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ASSERT_EQ(0, Tool({"empty-status", kJob}, &out)) << out;
        ended = out == "share " + kShareName + ": not running\n";
        if (!ended)
            Pause(20);
    }
    EXPECT_TRUE(ended) << out;
    EXPECT_FALSE(Sandbox::Exists(PidPath(kJob)));
    EXPECT_GT(Entries(share + "/#recycle").size(), 0u);
    EXPECT_EQ(0, Tool({"empty-stop", kJob}, &out)) << out;
    EXPECT_EQ("share " + kShareName + ": no job running\n", out);
}

TEST_F(CleanJobTest, ToolWaitsAndSaysWhatIsLeft) {
    MakeBin(share + "/#recycle");
    MakeBin(other + "/#recycle");
    std::string out;
    EXPECT_EQ(0, Tool({"empty", kJob, "--wait"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(share + "/#recycle: 0 files left\n")) << out;
    EXPECT_NE(std::string::npos, out.find("emptying done: share " + kShareName + ": removed 3 files (")) << out;
    EXPECT_EQ(OnlyFolderFile(), Entries(share + "/#recycle"));
    EXPECT_EQ(4u, Entries(other + "/#recycle").size());

    // The home bins the job empties are the ones reported.
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    MakeBin(homes + "/alice/#recycle");
    MakeBin(homes + "/@DH-corp/x/bob/#recycle");
    EXPECT_EQ(0, Tool({"empty", "home", "--wait"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(homes + "/alice/#recycle: 0 files left\n")) << out;
    EXPECT_NE(std::string::npos, out.find(homes + "/@DH-corp/x/bob/#recycle: 0 files left\n")) << out;
    EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/@DH-corp/x/bob/#recycle"));

    // What the job could not remove (a mount inside the bin) is reported.
    VORN_SKIP_UNLESS_ROOT();
    Sandbox::MakeDirs(other + "/#recycle/mnt");
    Sandbox::WriteFile(sb.Path("outside/keep.txt"), "keep");
    const int rc = vorntest::RunInChild([&]() {
        if (!vorntest::EnterPrivateMountNamespace())
            return 99;
        if (mount(sb.Path("outside").c_str(), (other + "/#recycle/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 99;
        std::string text;
        EXPECT_EQ(1, Tool({"empty", "--wait"}, &text)) << text;
        // The mount, and whatever came after it in that bin, stays.
        EXPECT_NE(std::string::npos, text.find(other + "/#recycle: ")) << text;
        EXPECT_EQ(std::string::npos, text.find(other + "/#recycle: 0 entries")) << text;
        EXPECT_NE(std::string::npos, text.find(share + "/#recycle: 0 files left\n")) << text;
        EXPECT_NE(std::string::npos, text.find("vornrecycle: the job for all shares has ended, but 1 of its bins still hold ")) << text;
        return 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
    EXPECT_EQ("keep", Sandbox::ReadFile(sb.Path("outside/keep.txt")));
}

// What is left is counted in files, below the top as well (stamps and
// attributes not counted), and the reasons that can be seen are said on the
// terminal: here a directory of the bin that is append-only.
TEST_F(CleanJobTest, ToolCountsTheFilesLeftAndSaysWhy) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string bin = share + "/#recycle";
    Sandbox::WriteFile(bin + "/desktop.ini", "[.ShellClassInfo]\n");
    Fill(bin + "/kept/deep", 30);
    Fill(bin + "/kept", 5, "g");
    Sandbox::WriteFile(bin + "/kept/deep/@eaDir/f0/VORN_DTIME", "1700000000");
    if (!vorntest::SetAppendOnly(bin + "/kept", true) || !vorntest::SetAppendOnly(bin + "/kept/deep", true))
        GTEST_SKIP() << "no append-only flag on this file system";
    std::string out;
    const int rc = Tool({"empty", kJob, "--wait"}, &out);
    EXPECT_TRUE(vorntest::SetAppendOnly(bin + "/kept/deep", false));
    EXPECT_TRUE(vorntest::SetAppendOnly(bin + "/kept", false));
    EXPECT_EQ(1, rc) << out;
    EXPECT_NE(std::string::npos, out.find(bin + ": 35 files left (1 entry at its top)\n")) << out;
    EXPECT_NE(std::string::npos, out.find("stays: " + bin + "/kept: append-only\n")) << out;
    EXPECT_NE(std::string::npos, out.find("vornrecycle: the job for share " + kShareName +
                                          " has ended, but 1 of its bins still hold 35 files (the reasons are "
                                          "listed above)"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("the system log says why")) << out;
}

TEST_F(CleanJobTest, ToolUsage) {
    std::string out;
    for (const char *cmd : {"empty", "empty-status", "empty-stop"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(0, Tool({cmd, "--help"}, &out));
        EXPECT_EQ(0u, out.find(std::string("usage: vornrecycle ") + cmd)) << out;
        EXPECT_EQ(2, Tool({cmd, "a", "b"}, &out));
        EXPECT_NE(std::string::npos, out.find(std::string("vornrecycle ") + cmd + ": one share at most")) << out;
        EXPECT_EQ(2, Tool({cmd, "--bogus"}, &out));
    }
    EXPECT_EQ(2, Tool({"empty-status", "--wait"}, &out));
    EXPECT_EQ(1, Tool({"empty", "x/y"}, &out));
    EXPECT_NE(std::string::npos, out.find("vornrecycle: no such share: x/y")) << out;
    EXPECT_EQ(0, Tool({"empty-status"}, &out));
    EXPECT_EQ("all shares: not running\n", out);
}

}  // namespace
