// Emptying bins in this process: the home bins through their staging
// directory, and the work of the emptying job over share bins.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/recycle_clean.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "vornrecycle.h"

using vorntest::Entries;
using vorntest::Fill;
using vorntest::LogCapture;
using vorntest::MakeBin;
using vorntest::OnlyFolderFile;
using vorntest::Sandbox;

namespace {

class HomeCleanTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        homes = sb.AddShare("homes", "volume1/homes");
        admin = sb.AddShare("admin", "volume1/admin");
        sb.AddUser("alice", 1001, 100);
        sb.AddUser("bob", 1002, 100);
        sb.AddUser("carol", 1003, 100);  // a home without a bin
        sb.AddUser("dave", 1004, 100);   // a bin with its folder file only
        MakeBin(homes + "/alice/#recycle");
        MakeBin(homes + "/bob/#recycle");
        Sandbox::MakeDirs(homes + "/carol");
        Sandbox::WriteFile(homes + "/dave/#recycle/desktop.ini", "ini");
        MakeBin(homes + "/@DH-corp/x/erin/#recycle");
        MakeBin(admin + "/#recycle");
        Sandbox::WriteFile(sb.Path("outside/keep.txt"), "keep");
    }
    void TearDown() override {
        vornrecycle::sys::FaultDisarm();
        SandboxTest::TearDown();
    }
    std::vector<std::string> Bin(const std::string &home) { return Entries(homes + "/" + home + "/#recycle"); }
    std::string homes, admin;
};

TEST_F(HomeCleanTest, EmptiesEveryHomeBinThroughTheStagingDirectory) {
    // With and without a trailing '/', the same "@tmp" is used and left empty.
    for (const std::string &path : {homes, homes + "/"}) {
        SCOPED_TRACE(path);
        MakeBin(homes + "/alice/#recycle");
        Fill(homes + "/bob/#recycle/many", 50);
        MakeBin(homes + "/@DH-corp/x/erin/#recycle");
        vorntest::LogCapture log;
        EXPECT_EQ(0, VORNShareRecycleUserHomeClean(path.c_str()));
        EXPECT_EQ("", log.Text());
        EXPECT_EQ(OnlyFolderFile(), Bin("alice"));
        EXPECT_EQ(OnlyFolderFile(), Bin("bob"));
        EXPECT_EQ(OnlyFolderFile(), Bin("dave"));
        EXPECT_EQ("ini", Sandbox::ReadFile(homes + "/dave/#recycle/desktop.ini"));
        EXPECT_EQ(OnlyFolderFile(), Bin("@DH-corp/x/erin"));
        EXPECT_FALSE(Sandbox::Exists(homes + "/carol/#recycle"));
        EXPECT_TRUE(Entries(homes + "/@tmp").empty());  // staging directory gone
        EXPECT_FALSE(Sandbox::Exists(homes + "/@tmp/@tmp"));
    }
    EXPECT_EQ(4u, Entries(admin + "/#recycle").size());  // not a home bin
}

// Two emptyings at once: the slow one (each mkdir takes 300 ms) holds its
// staging directory while the other empties every bin and looks for
// staging directories left behind; the bins filled again meanwhile are
// still emptied by the slow one, into its own staging directory.
TEST_F(HomeCleanTest, TwoEmptyingsAtOnceKeepEachOthersStaging) {
    Sandbox::MakeDirs(homes + "/@tmp");
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vornrecycle::sys::FaultArm("mkdirat~300000", 0);
        _exit(VORNShareRecycleUserHomeClean(homes.c_str()) == 0 ? 0 : 1);
    }
    for (int i = 0; i < 10000 && Entries(homes + "/@tmp").empty(); ++i)
        usleep(1000);
    ASSERT_FALSE(Entries(homes + "/@tmp").empty());  // the slow one's staging directory
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    EXPECT_EQ(OnlyFolderFile(), Bin("alice"));
    for (const char *szHome : {"bob", "@DH-corp/x/erin"})
        MakeBin(homes + "/" + szHome + "/#recycle");
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char *szHome : {"alice", "bob", "@DH-corp/x/erin"})
        EXPECT_EQ(OnlyFolderFile(), Bin(szHome)) << szHome;
    EXPECT_TRUE(Entries(homes + "/@tmp").empty());
}

// A bin, a directory on the way to a deeper bin, or "#recycle" of a deeper
// home that is a link leads root nowhere: what it points at stays.
TEST_F(HomeCleanTest, LinksOnTheWayToABinAreNotFollowed) {
    ASSERT_EQ(0, rename((homes + "/bob/#recycle").c_str(), (homes + "/bob/old").c_str()));
    ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (homes + "/bob/#recycle").c_str()));
    // "@DH-x/a/b" as a link into the administrators' share, and a link one
    // level higher to a directory that holds "b/#recycle".
    Sandbox::MakeDirs(homes + "/@DH-x/a");
    ASSERT_EQ(0, symlink(admin.c_str(), (homes + "/@DH-x/a/b").c_str()));
    MakeBin(sb.Path("elsewhere/b/#recycle"));
    Sandbox::MakeDirs(homes + "/@DH-y");
    ASSERT_EQ(0, symlink(sb.Path("elsewhere").c_str(), (homes + "/@DH-y/a").c_str()));
    // A link that stays inside the homes share is no better: carol's home
    // leading into alice's must not empty what alice keeps there.
    Sandbox::WriteFile(homes + "/alice/private/#recycle/diary.txt", "mine");
    ASSERT_EQ(0, rmdir((homes + "/carol").c_str()));
    ASSERT_EQ(0, symlink("alice/private", (homes + "/carol").c_str()));
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    EXPECT_EQ(OnlyFolderFile(), Bin("alice"));
    EXPECT_EQ("keep", Sandbox::ReadFile(sb.Path("outside/keep.txt")));
    EXPECT_EQ("mine", Sandbox::ReadFile(homes + "/alice/private/#recycle/diary.txt"));
    EXPECT_EQ(4u, Entries(admin + "/#recycle").size());
    EXPECT_EQ(4u, Entries(sb.Path("elsewhere/b/#recycle")).size());
    EXPECT_EQ(OnlyFolderFile(), Bin("@DH-corp/x/erin"));  // the real deeper bin still goes
}

TEST_F(HomeCleanTest, APlantedTmpFailsBeforeAnyBinIsTouched) {
    struct {
        const char *what;
        bool link;
    } cases[] = {{"a link", true}, {"a file", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((homes + "/@tmp").c_str());
        rmdir((homes + "/@tmp").c_str());
        if (c.link)
            ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (homes + "/@tmp").c_str()));
        else
            Sandbox::WriteFile(homes + "/@tmp", "x");
        LogCapture log;
        EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(homes.c_str()));
        EXPECT_EQ(ERR_MKDIR_FAILED, VLIBCErrGet());
        EXPECT_NE(std::string::npos, log.Text().find("Failed to mkdir [" + homes + "/@tmp], errno=17/")) << log.Text();
        EXPECT_EQ(4u, Bin("alice").size());
        EXPECT_EQ(std::vector<std::string>{"keep.txt"}, Entries(sb.Path("outside")));
    }
}

// Users may write to "@tmp": a staging name that exists already, whatever it
// is, is never used, and nothing lands in what it points at.
TEST_F(HomeCleanTest, APlantedStagingDirectoryIsNeverUsed) {
    Sandbox::MakeDirs(homes + "/@tmp", 0777);
    const long now = static_cast<long>(time(nullptr));
    Sandbox::MakeDirs(sb.Path("trap"));
    for (long t = now; t < now + 5; ++t) {
        const std::string name = homes + "/@tmp/recycle." + std::to_string(t);
        if (t % 2 == 0) {
            ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), name.c_str()));
        } else {
            // A user's directory with its "alice" leading out.
            Sandbox::MakeDirs(name, 0777);
            ASSERT_EQ(0, chown(name.c_str(), 1002, 100));
            ASSERT_EQ(0, symlink(sb.Path("trap").c_str(), (name + "/alice").c_str()));
        }
    }
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    EXPECT_EQ(OnlyFolderFile(), Bin("alice"));
    EXPECT_EQ(OnlyFolderFile(), Bin("bob"));
    EXPECT_EQ(std::vector<std::string>{"keep.txt"}, Entries(sb.Path("outside")));
    EXPECT_TRUE(Entries(sb.Path("trap")).empty());
    EXPECT_EQ(5u, Entries(homes + "/@tmp").size());  // the planted ones stay, ours is gone
}

// A user who makes every name the staging directory is given by number,
// for the seconds to come, keeps nobody's bin from being emptied: the next
// name is one nobody can guess. Hers stay as they are.
TEST_F(HomeCleanTest, StagingNamesMadeBeforehandByAUser) {
    Sandbox::MakeDirs(homes + "/@tmp", 0777);
    const long now = static_cast<long>(time(nullptr));
    for (long t = now; t < now + 7; ++t) {
        for (int i = 0; i < 1000; ++i) {
            const std::string name = homes + "/@tmp/recycle." + std::to_string(t) + (i ? "." + std::to_string(i) : "");
            ASSERT_EQ(0, mkdir(name.c_str(), 0755));
            ASSERT_EQ(0, chown(name.c_str(), 1002, 100));
        }
    }
    LogCapture log;
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str())) << log.Text();
    EXPECT_EQ(OnlyFolderFile(), Bin("alice"));
    EXPECT_EQ(OnlyFolderFile(), Bin("bob"));
    EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/@DH-corp/x/erin/#recycle"));
    EXPECT_EQ(7000u, Entries(homes + "/@tmp").size());
}

// A "@tmp" made by the call is 0755 whatever the caller's umask.
TEST_F(HomeCleanTest, ANewTmpIsAlways0755) {
    for (const mode_t mask : {0000, 0077, 0022}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(0, rmdir((homes + "/@tmp").c_str()) == 0 || errno == ENOENT ? 0 : -1);
        const mode_t old = umask(mask);
        const int rc = VORNShareRecycleUserHomeClean(homes.c_str());
        umask(old);
        EXPECT_EQ(0, rc);
        struct stat st;
        ASSERT_EQ(0, lstat((homes + "/@tmp").c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777);
    }
}

// The staging target is the bin's path below the homes share cut at its
// first '#'; a '#' in the homes path itself never moves a target out of the
// staging directory.
TEST_F(HomeCleanTest, HashInANameCutsOnlyTheRelativePart) {
    sb.AddUser("a#b", 1005, 100);
    MakeBin(homes + "/a#b/#recycle");
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    EXPECT_EQ(OnlyFolderFile(), Bin("a#b"));

    const std::string hashed = sb.AddShare("homes", "volume1/ho#mes");
    MakeBin(hashed + "/alice/#recycle");
    EXPECT_EQ(0, VORNShareRecycleUserHomeClean(hashed.c_str()));
    EXPECT_EQ(OnlyFolderFile(), Entries(hashed + "/alice/#recycle"));
    EXPECT_FALSE(Sandbox::Exists(sb.Path("volume1/ho")));
    EXPECT_TRUE(Entries(hashed + "/@tmp").empty());
}

TEST_F(HomeCleanTest, RenameAndRemovalFailures) {
    {
        // The second rename fails: alice keeps that entry only (the rest of
        // her bin still goes), the others are emptied, and a bin left full
        // fails the call.
        vornrecycle::sys::FaultArm("renameat@2", EIO);
        LogCapture log;
        EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(homes.c_str()));
        vornrecycle::sys::FaultDisarm();
        EXPECT_EQ(ERR_RENAME_FAILED, VLIBCErrGet());
        EXPECT_NE(std::string::npos, log.Text().find("Failed to remane " + homes + "/alice/#recycle to " + homes +
                                                     "/@tmp/recycle."))
            << log.Text();
        EXPECT_NE(std::string::npos, log.Text().find("Failed to empty 1 home bin(s), the first " + homes +
                                                     "/alice/#recycle, vornerr=[0x2800]"))
            << log.Text();
        EXPECT_EQ(2u, Bin("alice").size());  // desktop.ini and the one not moved
        EXPECT_EQ(OnlyFolderFile(), Bin("bob"));
        EXPECT_TRUE(Entries(homes + "/@tmp").empty());
    }
    {
        // Removing the staging directory fails: 0 all the same, recorded.
        MakeBin(homes + "/alice/#recycle");
        vornrecycle::sys::FaultArm("unlinkat", EIO);
        LogCapture log;
        EXPECT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
        vornrecycle::sys::FaultDisarm();
        EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
        EXPECT_NE(std::string::npos, log.Text().find("Failed to remove " + homes + "/@tmp/recycle.")) << log.Text();
        EXPECT_EQ(OnlyFolderFile(), Bin("alice"));
        EXPECT_EQ(1u, Entries(homes + "/@tmp").size());
    }
    {
        // The staging directory cannot be made: every bin is left alone,
        // and each one that holds something counts as not emptied.
        MakeBin(homes + "/bob/#recycle");
        vornrecycle::sys::FaultArm("mkdirat@1", EIO);
        LogCapture log;
        EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(homes.c_str()));
        vornrecycle::sys::FaultDisarm();
        EXPECT_EQ(ERR_MKDIR_FAILED, VLIBCErrGet());
        EXPECT_NE(std::string::npos, log.Text().find("Failed to mkdir " + homes + "/@tmp/recycle.")) << log.Text();
        EXPECT_NE(std::string::npos, log.Text().find("Failed to empty 4 home bin(s), the first " + homes +
                                                     "/alice/#recycle, vornerr=[0x3C00]"))
            << log.Text();  // alice, bob, dave and erin have a bin; carol has none
        EXPECT_EQ(4u, Bin("bob").size());
    }
}

TEST_F(HomeCleanTest, ArgumentAndEnumerationFailures) {
    EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(""));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    {
        vorntest::FaultScope fault("VORNUserEnum");
        LogCapture log;
        EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(homes.c_str()));
        EXPECT_NE(std::string::npos, log.Text().find("Failed to enum users, vornerr=[0x")) << log.Text();
    }
    {
        vorntest::FaultScope fault("VLIBCSzListAlloc");
        EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(homes.c_str()));
        EXPECT_EQ(ERR_OUT_OF_MEMORY, VLIBCErrGet());
    }
    EXPECT_EQ(4u, Bin("alice").size());
}

// A full and a read-only volume make "@tmp" fail with their own codes, before
// any bin is touched. Real mounts, in a private mount namespace.
TEST_F(HomeCleanTest, FullAndReadOnlyVolumes) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string vol = sb.Path("volume1");
    struct {
        const char *what;
        bool readOnly;
        int code;
        int err;
    } cases[] = {{"full", false, ERR_NO_SPACE, ENOSPC}, {"read-only", true, ERR_READ_ONLY_FS, EROFS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = vorntest::RunInChild([&]() {
            if (!vorntest::EnterPrivateMountNamespace())
                return 99;
            if (mount("tmpfs", homes.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,nr_inodes=64") != 0)
                return 99;
            MakeBin(homes + "/alice/#recycle");
            if (c.readOnly) {
                if (mount(nullptr, homes.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                    return 98;
            } else {
                for (int i = 0; i < 1000; ++i) {
                    const std::string f = homes + "/fill" + std::to_string(i);
                    const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0)
                        break;
                    close(fd);
                }
            }
            LogCapture log;
            EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(homes.c_str()));
            EXPECT_EQ(c.code, VLIBCErrGet());
            EXPECT_NE(std::string::npos, log.Text().find("Failed to mkdir [" + homes + "/@tmp], errno=" +
                                                         std::to_string(c.err) + "/"))
                << log.Text();
            EXPECT_EQ(4u, Bin("alice").size());
            return 0;
        });
        if (rc == 99)
            GTEST_SKIP() << "mounting not allowed here";
        EXPECT_EQ(0, rc);
    }
}

// ---- the job's work over share bins ----

class JobWorkTest : public vorntest::SandboxTest {
protected:
    void TearDown() override {
        vornrecycle::sys::FaultDisarm();
        SandboxTest::TearDown();
    }
    // Runs the job's work over names, in this process.
    void Work(const std::vector<const char *> &names) {
        vornrecycle::UniqueSzList list(VLIBCSzListAlloc(16));
        ASSERT_TRUE(list);
        for (const char *n : names)
            ASSERT_GE(VLIBCSzListPush(vornrecycle::Out(list), n), 0);
        vornrecycle::CleanJobWork(list.get(), static_cast<int>(names.size()));
    }
};

TEST_F(JobWorkTest, BinsThatAreLinksMissingOrFilesAreSkipped) {
    const std::string a = sb.AddShare("a", "volume1/a");
    const std::string linked = sb.AddShare("linked", "volume1/linked");
    const std::string missing = sb.AddShare("missing", "volume1/missing");
    const std::string file = sb.AddShare("file", "volume1/file");
    MakeBin(a + "/#recycle");
    ASSERT_EQ(0, symlink(sb.Path("outside/keep.txt").c_str(), (a + "/#recycle/link").c_str()));
    Sandbox::WriteFile(sb.Path("outside/keep.txt"), "keep");
    Sandbox::WriteFile(sb.Path("outside/more/x.txt"), "x");
    ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (linked + "/#recycle").c_str()));
    Sandbox::WriteFile(file + "/#recycle", "a file");
    LogCapture log;
    Work({"linked", "missing", "file", "a"});
    EXPECT_EQ("", log.Text());
    EXPECT_EQ(OnlyFolderFile(), Entries(a + "/#recycle"));
    EXPECT_EQ("keep", Sandbox::ReadFile(sb.Path("outside/keep.txt")));
    EXPECT_EQ("x", Sandbox::ReadFile(sb.Path("outside/more/x.txt")));
    EXPECT_EQ("a file", Sandbox::ReadFile(file + "/#recycle"));
}

TEST_F(JobWorkTest, ARemovalFailureKeepsOnlyThatEntry) {
    const std::string a = sb.AddShare("a", "volume1/a");
    const std::string b = sb.AddShare("b", "volume1/b");
    Fill(a + "/#recycle", 10);
    MakeBin(b + "/#recycle");
    vornrecycle::sys::FaultArm("unlinkat@2", EIO);
    LogCapture log;
    Work({"a", "b"});
    vornrecycle::sys::FaultDisarm();
    EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
    EXPECT_NE(std::string::npos, log.Text().find("Failed to remove " + a + "/#recycle errno=(")) << log.Text();
    EXPECT_EQ(1u, Entries(a + "/#recycle").size());  // only the failed entry stays
    EXPECT_EQ(OnlyFolderFile(), Entries(b + "/#recycle"));
}

// A chain far deeper than the descriptor limit, in a share bin and in a home
// bin, with the default stack: the emptying removes all of it.
TEST_F(JobWorkTest, AChainDeeperThanTheDescriptorLimitIsEmptied) {
    const int kDepth = 25000;
    const std::string a = sb.AddShare("a", "volume1/a");
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    MakeBin(a + "/#recycle");
    MakeBin(homes + "/alice/#recycle");
    const std::vector<std::string> bins = {a + "/#recycle", homes + "/alice/#recycle"};
    for (const std::string &bin : bins) {
        vornrecycle::UniqueFd fd(open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(vorntest::MakeChainAt(fd.get(), kDepth));
    }
    const int rc = vorntest::RunInChild([&]() {
        const struct rlimit lim = {1024, 1024};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return 99;
        LogCapture log;
        Work({"a", "home"});
        EXPECT_EQ("", log.Text());
        return 0;
    });
    EXPECT_EQ(0, rc);
    for (const std::string &bin : bins) {
        EXPECT_EQ(OnlyFolderFile(), Entries(bin)) << bin;
        vornrecycle::UniqueFd fd(open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        vorntest::RemoveChainAt(fd.get());  // what a failed run left
    }
    EXPECT_TRUE(Entries(homes + "/@tmp").empty());
}

TEST_F(JobWorkTest, NamesAndTheHomePseudoShare) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", 1001, 100);
    MakeBin(homes + "/alice/#recycle");
    {
        // Only "home" exactly is the pseudo-share inside the job.
        LogCapture log;
        Work({"HOME"});
        EXPECT_NE(std::string::npos, log.Text().find("Failed to get share info, share name:HOME, vornerr=[0x1400]"))
            << log.Text();
        EXPECT_EQ(4u, Entries(homes + "/alice/#recycle").size());
    }
    {
        LogCapture log;
        Work({"home"});
        EXPECT_EQ("", log.Text());
        EXPECT_EQ(OnlyFolderFile(), Entries(homes + "/alice/#recycle"));
    }
    {
        MakeBin(homes + "/alice/#recycle");
        vorntest::FaultScope fault("VORNUserEnum");
        LogCapture log;
        Work({"home"});
        EXPECT_NE(std::string::npos,
                  log.Text().find("Failed to clean recycle bin under home directory, vornerr=[0x0900]"))
            << log.Text();
    }
    {
        vornrecycle::UniqueSzList list(VLIBCSzListAlloc(16));
        LogCapture log;
        vornrecycle::CleanJobWork(list.get(), 1);  // a count beyond the list
        EXPECT_NE(std::string::npos, log.Text().find("Failed to get share name, vornerr=[0x")) << log.Text();
    }
}

// Removal never crosses a mount point inside a bin.
TEST_F(JobWorkTest, AMountInsideABinIsLeftAlone) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string a = sb.AddShare("a", "volume1/a");
    MakeBin(a + "/#recycle");
    Sandbox::WriteFile(sb.Path("outside/keep.txt"), "keep");
    Sandbox::MakeDirs(a + "/#recycle/mnt");
    const int rc = vorntest::RunInChild([&]() {
        if (!vorntest::EnterPrivateMountNamespace())
            return 99;
        if (mount(sb.Path("outside").c_str(), (a + "/#recycle/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 99;
        LogCapture log;
        Work({"a"});
        EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
        EXPECT_EQ("keep", Sandbox::ReadFile(a + "/#recycle/mnt/keep.txt"));
        umount2((a + "/#recycle/mnt").c_str(), MNT_DETACH);
        return 0;
    });
    if (rc == 99)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
    EXPECT_EQ("keep", Sandbox::ReadFile(sb.Path("outside/keep.txt")));
}

}  // namespace
