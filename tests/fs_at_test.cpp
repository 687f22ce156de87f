// Descriptor-relative helpers: resolving beneath a root and removing trees.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/fs_at.h"
#include "internal/sys.h"
#include "sandbox.h"

using vornrecycle::Links;
using vornrecycle::OpenBeneath;
using vornrecycle::UniqueFd;
using vorntest::Sandbox;

namespace {

// Each TEST_P body runs once per value of the bool parameter, which SetUp hands to
// ForceBeneathWalk. The expectations do not depend on it, so both ways of resolving must agree,
// down to the errno.
class FsAtTest : public vorntest::SandboxTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        vornrecycle::ForceBeneathWalk(GetParam());
        root = sb.Path("vol/share");
        Sandbox::WriteFile(root + "/docs/a.txt", "a");
        Sandbox::WriteFile(sb.Path("outside/secret.txt"), "s");
        ASSERT_EQ(0, symlink("docs", (root + "/in").c_str()));
        ASSERT_EQ(0, symlink("../../outside", (root + "/docs/out").c_str()));
        ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (root + "/abs").c_str()));
        ASSERT_EQ(0, symlink("a.txt", (root + "/docs/alink").c_str()));
        // O_PATH gives a descriptor that only marks a location: it can anchor relative opens but
        // cannot itself be read.
        rootFd.reset(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(rootFd.valid());
    }
    void TearDown() override {
        // The switch outlives the fixture object; without this a later test would inherit the
        // parameter of this one.
        vornrecycle::ForceBeneathWalk(false);
        SandboxTest::TearDown();
    }
    std::string root;
    UniqueFd rootFd;
};

TEST_P(FsAtTest, OpenBeneathStaysInsideTheRoot) {
    // A path is judged by the steps it takes, not by where it ends: "../share/docs/a.txt" comes
    // back to an existing file in the root but has stepped above it, so EXDEV is expected. In
    // "docs/../../outside/secret.txt" the first ".." only returns to the root; the second one
    // leaves it.
    static const struct {
        const char *rel;
        Links links;
        int err;  // 0: opens
    } cases[] = {
        {"docs/a.txt", Links::kNone, 0},
        {"./docs//a.txt", Links::kNone, 0},
        {"in/a.txt", Links::kInside, 0},        // a link that stays inside
        {"in/a.txt", Links::kNone, ELOOP},      // no link at all
        {"docs/out/secret.txt", Links::kInside, EXDEV},
        {"abs/secret.txt", Links::kInside, EXDEV},
        {"../share/docs/a.txt", Links::kInside, EXDEV},
        {"docs/../../outside/secret.txt", Links::kInside, EXDEV},
        {"/etc/passwd", Links::kInside, EXDEV},
        {"docs/alink", Links::kInside, ELOOP},  // the last component is never followed
        {"docs/missing", Links::kInside, ENOENT},
        {"docs/a.txt/x", Links::kInside, ENOTDIR},
    };
    for (const auto &c : cases) {
        // Cleared so that a code left by the previous case cannot satisfy the comparison below.
        errno = 0;
        UniqueFd fd = OpenBeneath(rootFd.get(), c.rel, O_RDONLY, c.links);
        if (c.err == 0) {
            ASSERT_TRUE(fd.valid()) << c.rel << ": " << strerror(errno);
            char ch = 0;
            // The cases that open all lead to docs/a.txt, so its single byte shows that the right
            // file was reached.
            EXPECT_EQ(1, read(fd.get(), &ch, 1));
            EXPECT_EQ('a', ch);
        } else {
            EXPECT_FALSE(fd.valid()) << c.rel;
            EXPECT_EQ(c.err, errno) << c.rel << ": " << strerror(errno);
        }
    }
    // The root itself.
    UniqueFd self = OpenBeneath(rootFd.get(), "", O_RDONLY | O_DIRECTORY, Links::kNone);
    ASSERT_TRUE(self.valid());
    std::string real;
    ASSERT_TRUE(vornrecycle::RealPathOfFd(self.get(), &real));
    EXPECT_EQ(root, real);
}

TEST_P(FsAtTest, RemoveTreeFollowsNoLink) {
    Sandbox::WriteFile(root + "/t/x/y/z.txt", "z");
    // Both links point at things that exist outside, so following one would show up as a lost
    // secret.txt or a different count.
    ASSERT_EQ(0, symlink(sb.Path("outside").c_str(), (root + "/t/x/lnk").c_str()));
    ASSERT_EQ(0, symlink(sb.Path("outside/secret.txt").c_str(), (root + "/t/f").c_str()));
    vornrecycle::RemoveStats stats;
    ASSERT_EQ(0, vornrecycle::RemoveTreeAt(rootFd.get(), "t", &stats)) << strerror(errno);
    EXPECT_FALSE(Sandbox::Exists(root + "/t"));
    EXPECT_EQ("s", Sandbox::ReadFile(sb.Path("outside/secret.txt")));
    EXPECT_EQ(6, stats.nRemoved);  // z.txt, y, lnk, x, f, t: nothing outside
    // A name that is a link to a directory is unlinked, not entered.
    EXPECT_EQ(0, vornrecycle::RemoveTreeAt(rootFd.get(), "abs"));
    EXPECT_FALSE(Sandbox::Exists(root + "/abs"));
    EXPECT_EQ("s", Sandbox::ReadFile(sb.Path("outside/secret.txt")));
    EXPECT_EQ(0, vornrecycle::RemoveTreeAt(rootFd.get(), "missing"));
}

// Returning true holds the entry back; the comparison is exact and case-sensitive.
bool KeepIni(const char *szName) {
    return strcmp(szName, "desktop.ini") == 0;
}

TEST_P(FsAtTest, RemoveContentsKeepsWhatIsHeldBack) {
    Sandbox::WriteFile(root + "/bin/desktop.ini", "i");
    // i % 7 spreads the files over d0 to d6: d0 gets f0, f7 and so on up to f294, 43 files that
    // must go before d0 itself can.
    for (int i = 0; i < 300; ++i)
        Sandbox::WriteFile(root + "/bin/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
    UniqueFd bin(open((root + "/bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, vornrecycle::RemoveContentsAt(bin.get(), KeepIni));
    EXPECT_TRUE(Sandbox::Exists(root + "/bin/desktop.ini"));
    EXPECT_FALSE(Sandbox::Exists(root + "/bin/d0"));
}

TEST_P(FsAtTest, RemoveStopsAtMountPoints) {
    VORN_SKIP_UNLESS_ROOT();
    const bool walk = GetParam();
    const std::string r = root;
    // The mount is made in a child with a mount namespace of its own, which keeps it away from the
    // test process. The result comes back as a number: 0 is success, 77 means the mount could not
    // be set up, and 1 to 4 tell which check failed.
    const int rc = vorntest::RunInChild([&]() {
        vornrecycle::ForceBeneathWalk(walk);
        if (!vorntest::EnterPrivateMountNamespace())
            return 77;
        Sandbox::MakeDirs(r + "/t/mnt");
        Sandbox::WriteFile(r + "/t/other.txt", "o");
        if (mount("tmpfs", (r + "/t/mnt").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            return 77;
        Sandbox::WriteFile(r + "/t/mnt/keep.txt", "k");
        UniqueFd t(open((r + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd mnt(open((r + "/t/mnt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!vornrecycle::IsMountPointFd(mnt.get()) || vornrecycle::IsMountPointFd(t.get()))
            return 1;
        UniqueFd share(open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        vornrecycle::RemoveStats stats;
        errno = 0;
        // While mnt is mounted its parent t cannot go either, hence -1 with EBUSY. The next check
        // shows that the sibling other.txt is removed all the same.
        if (vornrecycle::RemoveTreeAt(share.get(), "t", &stats) != -1 || errno != EBUSY)
            return 2;
        if (stats.nMountsKept != 1 || Sandbox::Exists(r + "/t/other.txt"))
            return 3;
        if (Sandbox::ReadFile(r + "/t/mnt/keep.txt") != "k")
            return 4;
        // The descriptor mnt is still open on the tmpfs, so a plain unmount would fail with EBUSY;
        // MNT_DETACH takes it out of the tree at once.
        umount2((r + "/t/mnt").c_str(), MNT_DETACH);
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "mounting not allowed here";
    EXPECT_EQ(0, rc);
}

TEST(SysSeamTest, FailsByNameAndCallNumber) {
    namespace sys = vornrecycle::sys;
    char tmpl[] = "/tmp/vorn-seam-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    UniqueFd dir(open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // "@2" picks the second call: a is made, b fails with the given errno, and c goes through
    // again. The failed call is counted too, hence 3 below.
    sys::FaultArm("mkdirat@2", ENOSPC);
    EXPECT_EQ(0, sys::Mkdirat(dir.get(), "a", 0755));
    errno = 0;
    EXPECT_EQ(-1, sys::Mkdirat(dir.get(), "b", 0755));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(0, sys::Mkdirat(dir.get(), "c", 0755));
    EXPECT_EQ(3, sys::FaultCalls(sys::kMkdirat));
    sys::FaultArm("unlinkat", EIO);
    EXPECT_EQ(-1, sys::Unlinkat(dir.get(), "a", AT_REMOVEDIR));
    sys::FaultDisarm();
    for (const char *n : {"a", "c"})
        EXPECT_EQ(0, sys::Unlinkat(dir.get(), n, AT_REMOVEDIR));
    // rmdir accepts only an empty directory, so this also proves that b was never created.
    EXPECT_EQ(0, rmdir(tmpl));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, FsAtTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Walk" : "Openat2"; });

}  // namespace
