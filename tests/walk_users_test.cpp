// The walker's users against the same hostile trees: the tree move, deleting
// for good, the emptying of a share bin and of the home bins. A bind mount of
// another directory of the same file system below what they walk, and a
// directory exchanged for another user's directory or a link while its
// content is being removed.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/recycle_clean.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::Entries;
using vorntest::Sandbox;

namespace {

const vorntest::Caller kAlice{1001, 100, {100}};
const vorntest::Caller kBob{1002, 100, {100}};

class WalkUsersTest : public vorntest::SandboxTest {
public:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root";
        std::unique_ptr<char, decltype(&free)> real(realpath(sb.Root().c_str(), nullptr), &free);
        root = real.get();
        sb.AddShare("work", "volume1/work");
        sb.AddShare("homes", "volume1/homes");
        sb.AddUser("alice", kAlice.uid, kAlice.gid);
        work = root + "/volume1/work";
        homes = root + "/volume1/homes";
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        Sandbox::WriteFile(root + "/outside/keep.txt", "keep");
        Sandbox::MakeDirs(root + "/outside/sub");
        Sandbox::WriteFile(root + "/outside/sub/deep.txt", "deep");
    }
    void TearDown() override {
        vornrecycle::sys::FaultDisarm();
        SandboxTest::TearDown();
    }
    static void EmptyJob(const char *szName) {
        vornrecycle::UniqueSzList list(VLIBCSzListAlloc(4));
        ASSERT_GE(VLIBCSzListPush(vornrecycle::Out(list), szName), 0);
        vornrecycle::CleanJobWork(list.get(), 1);
    }
    bool OutsideIntact() const {
        return Sandbox::ReadFile(root + "/outside/keep.txt") == "keep" &&
               Sandbox::ReadFile(root + "/outside/sub/deep.txt") == "deep";
    }
    std::string root, work, homes;
};

struct User {
    const char *name;
    std::string where;  // the directory, below the sandbox, that gets the mount at "<where>/mnt"
    std::function<void(WalkUsersTest *)> run;
};

// A bind mount of another directory of the same file system is a mount
// point for every user, whether the kernel's statx gives the mount id or
// only name_to_handle_at does: nothing below it changes.
TEST_F(WalkUsersTest, BindMountOfTheSameFileSystemIsLeftAlone) {
    const std::vector<User> users = {
        {"tree move", "volume1/work/src",
         [](WalkUsersTest *t) {
             EXPECT_EQ(-1, VORNRecycleRmDirWithSharePath(t->work.c_str(), "src", 0, 0));
             EXPECT_TRUE(Sandbox::Exists(t->work + "/#recycle/src/f.txt"));
         }},
        {"deleting for good", "volume1/work/#recycle/old",
         [](WalkUsersTest *t) {
             EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((t->work + "/#recycle/old").c_str(), 0));
             EXPECT_FALSE(Sandbox::Exists(t->work + "/#recycle/old/f.txt"));
         }},
        {"share bin", "volume1/work/#recycle",
         [](WalkUsersTest *t) {
             EmptyJob("work");
             EXPECT_FALSE(Sandbox::Exists(t->work + "/#recycle/f.txt"));
         }},
        {"home bin", "volume1/homes/alice/#recycle",
         [](WalkUsersTest *t) {
             // The mount point stays in the bin: a bin not emptied fails the call.
             EXPECT_EQ(-1, VORNShareRecycleUserHomeClean(t->homes.c_str()));
             EXPECT_FALSE(Sandbox::Exists(t->homes + "/alice/#recycle/f.txt"));
         }},
    };
    for (const User &u : users) {
        for (bool handle : {false, true}) {
            SCOPED_TRACE(std::string(u.name) + (handle ? ", mount id by handle" : ", mount id by statx"));
            const std::string dir = root + "/" + u.where;
            Sandbox::WriteFile(dir + "/f.txt", "f");
            Sandbox::MakeDirs(dir + "/mnt");
            const int rc = vorntest::RunInChild([&]() {
                if (!vorntest::EnterPrivateMountNamespace())
                    return 99;
                if (mount((root + "/outside").c_str(), (dir + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
                    return 99;
                vornrecycle::WalkNoStatxMountId(handle);
                u.run(this);
                EXPECT_TRUE(OutsideIntact());
                EXPECT_EQ("keep", Sandbox::ReadFile(dir + "/mnt/keep.txt"));
                return 0;
            });
            if (rc == 99)
                GTEST_SKIP() << "mounting not allowed here";
            EXPECT_EQ(0, rc);
            EXPECT_TRUE(OutsideIntact());
            EXPECT_TRUE(Sandbox::Exists(dir + "/mnt"));  // the mount point stays
        }
    }
}

// While root removes the content of alice's directory in a bin, alice
// exchanges it with bob's empty directory, or with a link to it: root removes
// what it inspected, never bob's directory now under that name.
TEST_F(WalkUsersTest, DirectoryExchangedDuringItsRemovalIsNotTheOneRemoved) {
    const std::string pub = work + "/pub";
    Sandbox::MakeDirs(pub);
    ASSERT_EQ(0, chmod(pub.c_str(), 0777));
    ASSERT_EQ(0, chmod((work).c_str(), 0777));
    struct Case {
        const char *name;
        std::string bin;  // where alice's directory "a" is
        bool link;        // exchanged with a link to bob's directory instead
        std::function<void()> run;
    };
    const std::string shareBin = work + "/#recycle", oldDir = work + "/#recycle/old";
    const std::vector<Case> cases = {
        {"share bin, another user's directory", shareBin, false, [] { EmptyJob("work"); }},
        {"share bin, a link", shareBin, true, [] { EmptyJob("work"); }},
        {"deleting for good, another user's directory", oldDir, false,
         [&] { (void)VORNRecycleUnlinkDirectly(oldDir.c_str(), 0); }},
    };
    const int kFiles = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox::MakeDirs(c.bin);
        ASSERT_EQ(0, chmod(c.bin.c_str(), 0777));
        const std::string a = c.bin + "/a";
        Sandbox::MakeDirs(a);
        for (int i = 0; i < kFiles; ++i)
            Sandbox::WriteFile(a + "/f" + std::to_string(i), "");
        ASSERT_EQ(0, lchown(a.c_str(), kAlice.uid, kAlice.gid));
        const std::string bobDir = pub + "/bobdir";
        Sandbox::MakeDirs(bobDir);
        ASSERT_EQ(0, lchown(bobDir.c_str(), kBob.uid, kBob.gid));
        ASSERT_EQ(0, chmod(bobDir.c_str(), 0777));  // a directory bob shares
        struct stat bobSt;
        ASSERT_EQ(0, lstat(bobDir.c_str(), &bobSt));
        const std::string swapWith = c.link ? pub + "/lnk" : bobDir;
        if (c.link) {
            ASSERT_EQ(0, symlink(bobDir.c_str(), swapWith.c_str()));
            ASSERT_EQ(0, lchown(swapWith.c_str(), kAlice.uid, kAlice.gid));
        }

        // Each removal below takes 20 ms; alice exchanges once a third of
        // her files are gone, while most are still to go.
        fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!vorntest::BecomeCaller(kAlice))
                _exit(100);
            const std::string probe = a + "/f" + std::to_string(kFiles / 3);
            for (int i = 0; i < 20000; ++i) {
                struct stat st;
                if (lstat(probe.c_str(), &st) != 0) {
                    _exit(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, swapWith.c_str(),
                                  RENAME_EXCHANGE) == 0
                              ? 0
                              : 1);
                }
                usleep(500);
            }
            _exit(2);
        }
        vornrecycle::sys::FaultArm("unlinkat~20000", 0);
        c.run();
        vornrecycle::sys::FaultDisarm();
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(0, WEXITSTATUS(status)) << "the exchange did not happen while root removed";

        // Bob's directory, now named "a" in the bin (itself or through the
        // link), is still there; alice's emptied directory is at the other name.
        struct stat now;
        if (c.link) {
            EXPECT_EQ(0, lstat(bobDir.c_str(), &now));
            EXPECT_TRUE(Sandbox::Exists(a));  // the link: a link is never removed as a directory
        } else {
            EXPECT_EQ(0, lstat(a.c_str(), &now)) << "bob's directory was removed";
            EXPECT_EQ(bobSt.st_ino, now.st_ino);
            EXPECT_TRUE(Entries(swapWith).empty());  // alice's content is gone all the same
        }
        // Clean up for the next case.
        vornrecycle::UniqueFd pubFd(open(pub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        (void)vornrecycle::RemoveContentsWalk(pubFd.get(), nullptr);
        vornrecycle::UniqueFd binFd(open(c.bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        (void)vornrecycle::RemoveContentsWalk(binFd.get(), nullptr);
    }
}

// Below a path longer than 4096 bytes: deleting for good still removes
// everything (from descriptors), the tree move leaves what it cannot name for
// the platform's calls in place and says so, and moves the rest.
TEST_F(WalkUsersTest, PathsLongerThanTheBuffer) {
    const std::string name(200, 'n');
    auto deep = [&](const std::string &top) {
        Sandbox::WriteFile(top + "/near.txt", "near");
        vornrecycle::UniqueFd cur(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < 25; ++i) {
            ASSERT_EQ(0, mkdirat(cur.get(), name.c_str(), 0755));
            cur.reset(openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        vornrecycle::UniqueFd f(openat(cur.get(), "far.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f.valid());
    };
    deep(work + "/#recycle/old");
    EXPECT_EQ(0, VORNRecycleUnlinkDirectly((work + "/#recycle/old").c_str(), 0));
    EXPECT_FALSE(Sandbox::Exists(work + "/#recycle/old"));

    deep(work + "/src");
    vorntest::LogCapture log;
    EXPECT_EQ(-1, VORNRecycleRmDirWithSharePath(work.c_str(), "src", 0, 0));
    EXPECT_NE(std::string::npos, log.Text().find("path too long, left in place=")) << log.Text();
    EXPECT_TRUE(Sandbox::Exists(work + "/#recycle/src/near.txt"));
    EXPECT_TRUE(Sandbox::Exists(work + "/src"));
    vornrecycle::UniqueFd w(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(0, vornrecycle::RemoveTreeWalk(w.get(), "src"));
}

}  // namespace
