// The identity switch of the mover when the system refuses it. The
// identity calls fail through the library's seam (the switch uses the
// per-thread system calls, which no C library function stands in front
// of); operator new is this suite's own, so that an allocation can fail.
#include <grp.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <functional>
#include <string>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sys.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace {

// Which operator new fails next: with std::bad_alloc, or with another
// exception.
std::atomic<bool> g_failNextNew{false};
std::atomic<bool> g_failNextNewOther{false};

}  // namespace

// The replacement pair below allocates with malloc and frees with free; the
// optimiser's view of inlined new/delete pairs does not know that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size) {
    if (g_failNextNew.exchange(false))
        throw std::bad_alloc();
    if (g_failNextNewOther.exchange(false))
        throw std::runtime_error("injected failure");
    if (void *p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

using vorntest::Sandbox;

namespace sys = vornrecycle::sys;

class IdentityFailureTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root";
        share = sb.AddShare("work", "volume1/work");
        src = share + "/docs/a.txt";
        Sandbox::WriteFile(src, "x");
        ASSERT_EQ(0, chmod((share + "/docs").c_str(), 0777));
    }
    int Move() { return VORNRecycleUnlinkFileWithSharePath(share.c_str(), "docs/a.txt", 0, 0); }
    // In a child as uid 1001 / gid 100 with groups {100, 5000}, real uid 0.
    template <typename Fn>
    int AsAlice(Fn fn) {
        return vorntest::RunInChild([&]() -> int {
            const gid_t groups[] = {100, 5000};
            if (setgroups(2, groups) != 0 || setegid(100) != 0 || seteuid(1001) != 0)
                return 100;
            return fn();
        });
    }
    std::string share, src;
};

// The count of the groups, then the list itself.
TEST_F(IdentityFailureTest, GroupListCannotBeRead) {
    for (const char *szFault : {"getgroups@1", "getgroups@2"}) {
        SCOPED_TRACE(szFault);
        EXPECT_EQ(0, AsAlice([&] {
            sys::FaultArm(szFault, EINVAL);
            const int rc = Move();
            const int code = VLIBCErrGet();
            const long nSet = sys::FaultCalls(sys::kSetresuid) + sys::FaultCalls(sys::kSetresgid) +
                              sys::FaultCalls(sys::kSetgroups);
            sys::FaultDisarm();
            if (rc != -1 || code != ERR_SYSTEM_FAILED)
                return 1;
            if (nSet != 0)
                return 3;  // the identity was never touched
            return geteuid() == 1001 && getegid() == 100 ? 0 : 2;
        }));
        EXPECT_TRUE(Sandbox::Exists(src));
    }
}

TEST_F(IdentityFailureTest, GroupArrayCannotBeAllocated) {
    EXPECT_EQ(0, AsAlice([&] {
        g_failNextNew = true;
        const int rc = Move();
        g_failNextNew = false;
        if (rc != -1 || VLIBCErrGet() != ERR_OUT_OF_MEMORY)
            return 1;
        return geteuid() == 1001 ? 0 : 2;
    }));
    EXPECT_TRUE(Sandbox::Exists(src));
}

TEST_F(IdentityFailureTest, BecomingRootFails) {
    EXPECT_EQ(0, AsAlice([&] {
        sys::FaultArm("setresuid@1", EPERM);  // the switch to root
        const int rc = Move();
        const int code = VLIBCErrGet();
        sys::FaultDisarm();
        if (rc != -1 || code != ERR_SYSTEM_FAILED)
            return 1;
        return geteuid() == 1001 ? 0 : 2;
    }));
    EXPECT_TRUE(Sandbox::Exists(src));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle"));
}

// A restore that fails is recorded on every way out: on a call that
// succeeded (its result stays 0), and over the reason of a call that failed.
TEST_F(IdentityFailureTest, RestoreFails) {
    EXPECT_EQ(0, AsAlice([&] {
        sys::FaultArm("setresuid@2", EPERM);  // the switch back
        const int rc = Move();
        const int code = VLIBCErrGet();
        sys::FaultDisarm();
        if (rc != 0 || code != ERR_SYSTEM_FAILED)
            return 1;
        return geteuid() == 0 ? 0 : 2;  // still root: the restore really failed
    }));
    EXPECT_TRUE(Sandbox::Exists(share + "/#recycle/docs/a.txt"));

    // The rename fails, and so does the restore: the call fails, and the
    // record says that the identity is not the caller's.
    const std::string name = "b.txt";
    Sandbox::WriteFile(share + "/docs/" + name, "new");
    EXPECT_EQ(0, AsAlice([&] {
        sys::FaultArm("renameat2,setresuid@2", EIO);
        const int rc = VORNRecycleUnlinkFileWithSharePath(share.c_str(), ("docs/" + name).c_str(), 0, 0);
        const int code = VLIBCErrGet();
        sys::FaultDisarm();
        return rc == -1 && code == ERR_SYSTEM_FAILED ? 0 : 1;
    }));
    EXPECT_EQ("new", Sandbox::ReadFile(share + "/docs/" + name));
}

// The tree move gives up root after each file; when that fails it stops at
// once (it would check the next file as root), and the restore at the end
// still brings the caller back.
TEST_F(IdentityFailureTest, TreeStopsWhenRootCannotBeDropped) {
    Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    Sandbox::WriteFile(share + "/docs/b.txt", "b");
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    EXPECT_EQ(0, AsAlice([&] {
        sys::FaultArm("setresuid@2", EPERM);  // the drop after the first file
        const int rc = VORNRecycleRmDirWithSharePath(share.c_str(), "docs", 0, 0);
        const int code = VLIBCErrGet();
        sys::FaultDisarm();
        if (rc != -1 || code != ERR_SYSTEM_FAILED)
            return 1;
        return geteuid() == 1001 && getegid() == 100 ? 0 : 2;
    }));
    // One file went before the drop failed; the other stays where it was.
    int nMoved = 0;
    for (const char *szName : {"a.txt", "b.txt"}) {
        const bool inBin = Sandbox::Exists(share + "/#recycle/docs/" + szName);
        EXPECT_NE(inBin, Sandbox::Exists(share + "/docs/" + szName)) << szName;
        nMoved += inBin;
    }
    EXPECT_EQ(1, nMoved);
}

// No C++ exception crosses the C interface: an allocation that fails inside
// any exported function comes back as -1, never as a throw, and the
// identity is the caller's again.
TEST_F(IdentityFailureTest, NoExceptionCrossesTheInterface) {
    Sandbox::WriteFile(share + "/tree/sub/b.txt", "b");
    Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    const std::string bin = share + "/#recycle";
    const std::string typed = share + "/DOCS/A.TXT";  // built before any allocation fails
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"UnlinkFile", [&] { return VORNRecycleUnlinkFileWithSharePath(share.c_str(), "DOCS/A.TXT", 1, 0); }},
        {"UnlinkDirectly", [&] { return VORNRecycleUnlinkDirectly(typed.c_str(), 1); }},
        {"RmDir", [&] { return VORNRecycleRmDirWithSharePath(share.c_str(), "TREE", 1, 0); }},
        {"MkdirBinShare", [&] { return VORNRecycleMkdirBinShare("work", 1, 0, 0, 0); }},
        {"ACLChmodBin", [&] { return VORNRecycleACLChmodBin(bin.c_str(), 0); }},
        {"DtimeSet", [&] { return VORNShareRecycleDtimeSet(src.c_str(), 1); }},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.first);
        EXPECT_EQ(0, AsAlice([&] {
            g_failNextNew = true;
            int rc = 0;
            try {
                rc = call.second();
            } catch (...) {
                g_failNextNew = false;
                return 1;
            }
            g_failNextNew = false;
            (void)rc;
            return geteuid() == 1001 && getegid() == 100 ? 0 : 2;
        }));
    }
}

// An exception inside a core comes back as -1 with the code of its kind
// (ERR_OUT_OF_MEMORY for a failed allocation, ERR_SYSTEM_FAILED for
// anything else), recorded and logged under the file name of the call's
// area. The policy cleaner only logs: its record stays as it was.
TEST_F(IdentityFailureTest, ExceptionInACoreBecomesACodeAndALogLine) {
    Sandbox::WriteFile(share + "/#recycle/old.txt", "o");
    const std::string bin = share + "/#recycle";
    PVSZHASH mounts = VLIBCSzHashAlloc(16);  // made before any allocation fails
    ASSERT_NE(nullptr, mounts);
    struct {
        const char *what;
        bool badAlloc;
        bool asAlice;
        std::function<int()> call;
        int code;  // 0: the record is not touched
        const char *file;
        const char *logged;
    } cases[] = {
        {"move, out of memory", true, true, [&] { return Move(); }, ERR_OUT_OF_MEMORY, "recycle_unlink.cpp",
         "(out of memory), code=[0x0200]"},
        {"move, other", false, true, [&] { return Move(); }, ERR_SYSTEM_FAILED, "recycle_unlink.cpp",
         "(injected failure), code=[0x2A00]"},
        {"tree move", true, true,
         [&] { return VORNRecycleRmDirWithSharePathEx(share.c_str(), "docs", 0, 0, mounts); }, ERR_OUT_OF_MEMORY, "recycle_unlink.cpp", "(out of memory), code=[0x0200]"},
        {"bin rights", false, false, [&] { return VORNRecycleACLChmodBin(bin.c_str(), 0); }, ERR_SYSTEM_FAILED,
         "recycle_unlink.cpp", "(injected failure), code=[0x2A00]"},
        {"policy", false, false,
         [&] {
             RecyclePolicy policy{};
             policy.policy = RECYCLE_POLICY_AGE;
             policy.days = 0;
             return VORNShareRecycleCleanByPolicy("work", &policy);
         },
         0, "recycle_clean_by_policy.cpp", "(injected failure), code=[0x2A00]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vorntest::LogCapture log;
        auto body = [&] {
            VLIBCErrSetEx(ERR_READ_ONLY_FS, "before", 1);
            (c.badAlloc ? g_failNextNew : g_failNextNewOther) = true;
            int rc = 0;
            try {
                rc = c.call();
            } catch (...) {
                return 10;
            }
            const bool thrown = !g_failNextNew.exchange(false) && !g_failNextNewOther.exchange(false);
            if (!thrown)
                return 11;  // the call never allocated: the case shows nothing
            if (rc != -1)
                return 12;
            const int want = c.code ? c.code : ERR_READ_ONLY_FS;
            const char *wantFile = c.code ? c.file : "before";
            if (VLIBCErrGet() != want || strcmp(VLIBCErrorGetFile(), wantFile) != 0)
                return 13;
            return 0;
        };
        EXPECT_EQ(0, c.asAlice ? AsAlice(body) : vorntest::RunInChild(body));
        const std::string &text = log.Text();
        const std::string::size_type at = text.find(std::string(c.file) + ":");
        ASSERT_NE(std::string::npos, at) << text;
        EXPECT_NE(std::string::npos, text.find(std::string(" Exception caught ") + c.logged, at)) << text;
    }
    VLIBCSzHashFree(mounts);
    EXPECT_TRUE(Sandbox::Exists(src));
}

}  // namespace


// Between files the tree move walks with the caller's identity again, after
// a file that failed and after an attribute directory it removed as root.
// Each sticky directory holds Bob's link, not the caller's to remove, and
// either the caller's file that cannot move (every rename fails) or her
// "sub" with only an attribute directory. Whichever comes first in one
// directory, the other directory's link comes after it.
TEST_F(IdentityFailureTest, TreeWalksAsTheCallerBetweenFiles) {
    Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    const std::vector<std::string> dirs = {"docs/d1", "docs/d2", "eas/d1", "eas/d2"};
    for (const std::string &rel : dirs) {
        const std::string dir = share + "/" + rel;
        const bool withFile = rel[0] == 'd';
        Sandbox::WriteFile(dir + (withFile ? "/f.txt" : "/sub/@eaDir/f.txt/SynoEAStream"), "f");
        ASSERT_EQ(0, symlink("f.txt", (dir + "/l").c_str()));
        ASSERT_EQ(0, chmod(dir.c_str(), 01777));
        ASSERT_EQ(0, chown((dir + (withFile ? "/f.txt" : "/sub")).c_str(), 1001, 100));
        ASSERT_EQ(0, lchown((dir + "/l").c_str(), 1002, 100));
    }
    EXPECT_EQ(0, AsAlice([&] {
        sys::FaultArm("renameat2", EIO);
        (void)VORNRecycleRmDirWithSharePath(share.c_str(), "docs", 0, 0);
        (void)VORNRecycleRmDirWithSharePath(share.c_str(), "eas", 0, 0);
        sys::FaultDisarm();
        return geteuid() == 1001 ? 0 : 2;
    }));
    for (const std::string &rel : dirs) {
        struct stat st;
        EXPECT_EQ(0, lstat((share + "/" + rel + "/l").c_str(), &st)) << rel << ": Bob's link removed";
        EXPECT_EQ(rel[0] == 'd', Sandbox::Exists(share + "/" + rel + "/f.txt")) << rel;
        // Every rename fails, so the attributes cannot go to the bin: they
        // stay where they are, never removed.
        EXPECT_EQ(rel[0] == 'e', Sandbox::Exists(share + "/" + rel + "/sub/@eaDir/f.txt/SynoEAStream")) << rel;
    }
}
