// The identity switch of the moving functions and the other threads of the
// caller. A threaded file service gives each worker thread its own caller's
// identity with the kernel's per-thread calls; while one worker moves files
// through the library (root for each file, its caller's identity for the
// checks), a worker serving someone else must never run as root or as that
// other caller, and the worker that moved must come back exactly as it was.
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "thread_ids.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Sandbox;

namespace {


bool ThreadSetIds(uid_t ruid, uid_t euid, uid_t suid) {
    return syscall(kSetresuid, ruid, euid, suid) == 0;
}
bool ThreadSetGids(gid_t rgid, gid_t egid, gid_t sgid) {
    return syscall(kSetresgid, rgid, egid, sgid) == 0;
}
bool ThreadSetGroups(const std::vector<gid_t> &groups) {
    return syscall(kSetgroups, groups.size(), groups.data()) == 0;
}


constexpr int kFiles = 200;
constexpr int kTreeDirs = 4;
constexpr int kTreeFiles = 25;

class ThreadIdentityTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        share = sb.AddShare("work", "volume1/work");
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        // The caller may delete in the share: the directories are open to
        // everyone, the files are root's.
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        for (int i = 0; i < kFiles; ++i)
            Sandbox::WriteFile(share + "/docs/f" + std::to_string(i) + ".txt", "x");
        for (int d = 0; d < kTreeDirs; ++d)
            for (int i = 0; i < kTreeFiles; ++i)
                Sandbox::WriteFile(share + "/proj/d" + std::to_string(d) + "/g" + std::to_string(i) + ".txt", "y");
        for (const std::string dir : {"/docs", "/proj"})
            ASSERT_EQ(0, chmod((share + dir).c_str(), 0777));
        for (int d = 0; d < kTreeDirs; ++d)
            ASSERT_EQ(0, chmod((share + "/proj/d" + std::to_string(d)).c_str(), 0777));
    }
    std::string share;
};

// In a child process: the bystander samples while the mover works; 0 when
// every sample, the mover's identity after the calls and the main thread's
// identity are as they should be.
int MoveWhileBystanderSamples(const std::string &share) {
    const ThreadIds mainBefore = Now();
    std::atomic<int> phase{0};  // 1: bystander sampling, 2: moves done
    std::atomic<long> samples{0}, asRoot{0}, asOther{0};
    std::atomic<bool> bystanderOk{true};
    ThreadIds bystanderWant{};

    std::thread bystander([&] {
        if (!ThreadSetIds(0, 1002, 0)) {
            bystanderOk = false;
            phase = 1;
            return;
        }
        bystanderWant = Now();
        phase = 1;
        while (phase.load() < 2) {
            const uid_t e = geteuid();
            ++samples;
            if (e == 0)
                ++asRoot;
            else if (e != 1002)
                ++asOther;
        }
        if (!(Now() == bystanderWant))
            bystanderOk = false;
    });
    while (phase.load() < 1) {
    }

    int moverResult = 0;
    std::thread mover([&] {
        if (!ThreadSetGroups({100, 5000}) || !ThreadSetGids(-1, 100, -1) || !ThreadSetIds(-1, 1001, -1)) {
            moverResult = 100;
            return;
        }
        const ThreadIds want = Now();
        for (int i = 0; i < kFiles; ++i) {
            const std::string rel = "docs/f" + std::to_string(i) + ".txt";
            if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0) != 0) {
                fprintf(stderr, "move of %s failed: 0x%04X\n", rel.c_str(), VLIBCErrGet());
                moverResult = 1;
                return;
            }
        }
        if (VORNRecycleRmDirWithSharePath(share.c_str(), "proj", 0, 0) != 0) {
            fprintf(stderr, "tree move failed: 0x%04X\n", VLIBCErrGet());
            moverResult = 2;
            return;
        }
        if (!(Now() == want))
            moverResult = 3;
    });
    mover.join();
    phase = 2;
    bystander.join();

    fprintf(stderr, "bystander: %ld samples, %ld as root, %ld as another user\n", samples.load(),
            asRoot.load(), asOther.load());
    if (moverResult != 0)
        return moverResult;
    if (!bystanderOk || asRoot.load() != 0 || asOther.load() != 0)
        return 10;
    return Now() == mainBefore ? 0 : 11;
}

// A bystander thread as uid 1002 (real and saved uid 0, as a worker that
// can take its next caller) samples its effective uid as fast as it can
// while another thread moves 200 files and a tree of 100 files as uid 1001.
TEST_F(ThreadIdentityTest, BystanderThreadKeepsItsIdentity) {
    EXPECT_EQ(0, vorntest::RunInChild([&] { return MoveWhileBystanderSamples(share); }));
    for (int i = 0; i < kFiles; ++i)
        EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/docs/f" + std::to_string(i) + ".txt")) << i;
    for (int d = 0; d < kTreeDirs; ++d)
        EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/proj/d" + std::to_string(d) + "/g0.txt")) << d;
    EXPECT_FALSE(Sandbox::Exists(share + "/proj"));
}

// The thread need not run with real uid 0: a saved uid of 0 is enough to
// become root for the file work, and the thread comes back exactly as it
// was, real and saved ids included, while no other thread of the process is
// root at all.
TEST_F(ThreadIdentityTest, SavedRootAloneIsEnough) {
    EXPECT_EQ(0, vorntest::RunInChild([&]() -> int {
        if (!ThreadSetGroups({100}) || !ThreadSetGids(100, 100, 0) || !ThreadSetIds(1001, 1001, 0))
            return 100;
        const ThreadIds before = Now();
        if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), "docs/f0.txt", 0, 0) != 0)
            return 1;
        if (VORNRecycleRmDirWithSharePath(share.c_str(), "proj/d0", 0, 0) != 0)
            return 2;
        return Now() == before ? 0 : 3;
    }));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/docs/f0.txt"));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/proj/d0/g0.txt"));
}

}  // namespace
