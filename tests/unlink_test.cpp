// Moving one file into the bin.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sys.h"
#include "reliability.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::FaultScope;
using vorntest::LogCapture;
using vorntest::Caller;
using vorntest::Sandbox;
using vorntest::BecomeCaller;
using vorntest::IdentityIs;

namespace {

const Caller kAlice{1001, 100, {100, 5000}};
const Caller kBob{1002, 100, {100}};

class UnlinkTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
    }
    // Writes share/rel with the given content.
    std::string Put(const std::string &rel, const std::string &content = "data") {
        Sandbox::WriteFile(share + "/" + rel, content);
        return share + "/" + rel;
    }
    int Move(const std::string &rel, int caseless = 0) {
        return VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), caseless, 0);
    }
    std::string share, bin;
};

TEST_F(UnlinkTest, FileLandsUnderItsRelativePathWithStamp) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    Put("docs/sub/a.txt", "hello");
    const time_t before = time(nullptr);
    ASSERT_EQ(0, Move("docs/sub/a.txt")) << VLIBCErrGet();
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/sub/a.txt"));
    EXPECT_TRUE(Sandbox::Exists(share + "/docs/sub"));
    EXPECT_EQ("hello", Sandbox::ReadFile(bin + "/docs/sub/a.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/desktop.ini"));  // the bin was made first
    time_t stamp = 0;
    ASSERT_EQ(0, VORNShareRecycleDtimeGet((bin + "/docs/sub/a.txt").c_str(), &stamp));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
    const std::string index = Sandbox::ReadFile(sb.Path("var/log/vornindex.log"));
    EXPECT_NE(std::string::npos, index.find("VORNIndex\t2\t" + share + "/docs/sub/a.txt\t" + bin + "/docs/sub/a.txt"));
    EXPECT_NE(std::string::npos, index.find("VLIBVornFileIndexAdd\t2\t"));

    // At the share root the file goes straight into the bin; "./a.txt" is
    // used as written.
    Put("top.txt", "t");
    Put("dot.txt", "d");
    EXPECT_EQ(0, Move("top.txt"));
    EXPECT_EQ(0, Move("./dot.txt"));
    EXPECT_EQ("t", Sandbox::ReadFile(bin + "/top.txt"));
    EXPECT_EQ("d", Sandbox::ReadFile(bin + "/dot.txt"));
}

TEST_F(UnlinkTest, AttributesFollowTheFile) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    Put("docs/a.txt");
    Put("docs/@eaDir/a.txt/COMMENT", "note");
    Put("docs/a.txt.keep");
    ASSERT_EQ(0, Move("docs/a.txt"));
    EXPECT_EQ("note", Sandbox::ReadFile(bin + "/docs/@eaDir/a.txt/COMMENT"));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/@eaDir/a.txt"));
    EXPECT_TRUE(Sandbox::Exists(share + "/docs/a.txt.keep"));
}

TEST_F(UnlinkTest, TakenNamesAreNumbered) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    static const struct {
        const char *name;
        std::vector<std::string> inBin;
        int caseless;
        const char *expected;
    } cases[] = {
        {"a.txt", {"a.txt"}, 0, "a_1.txt"},
        {"a.txt", {"a.txt", "a_1.txt"}, 0, "a_2.txt"},
        {"a.tar.gz", {"a.tar.gz"}, 0, "a.tar_1.gz"},
        {".bashrc", {".bashrc"}, 0, "_1.bashrc"},
        {"a.", {"a."}, 0, "a._1"},
        {"README", {"README"}, 0, "README_1"},
        // The first test ignores case whatever the mode; numbered names use
        // the mode's test.
        {"a.txt", {"A.txt"}, 0, "a_1.txt"},
        {"a.txt", {"A.txt", "A_1.txt"}, 0, "a_1.txt"},
        {"a.txt", {"A.txt", "A_1.txt"}, 1, "a_2.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " caseless=" + std::to_string(c.caseless));
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        for (const std::string &n : c.inBin)
            Sandbox::WriteFile(bin + "/docs/" + n, "old " + n);
        Put(std::string("docs/") + c.name, "new");
        ASSERT_EQ(0, Move(std::string("docs/") + c.name, c.caseless)) << VLIBCErrGet();
        EXPECT_EQ("new", Sandbox::ReadFile(bin + "/docs/" + c.expected));
        for (const std::string &n : c.inBin)
            EXPECT_EQ("old " + n, Sandbox::ReadFile(bin + "/docs/" + n));
    }
}

TEST_F(UnlinkTest, BadRelativePathsTouchNothing) {
    const std::string outside = sb.Path("volume1/outside.txt");
    Sandbox::WriteFile(outside, "keep");
    Put("docs/a.txt");
    static const char *const cases[] = {"", "./", "/", "../outside.txt", "docs/../../outside.txt", "docs/.."};
    for (const char *rel : cases) {
        SCOPED_TRACE(rel);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, Move(rel));
        EXPECT_EQ(ERR_BAD_RELATIVE_PATH, VLIBCErrGet());
    }
    EXPECT_EQ("keep", Sandbox::ReadFile(outside));
    EXPECT_FALSE(Sandbox::Exists(bin));
    // A path that does not fit a path buffer is refused, not cut short.
    EXPECT_EQ(-1, Move("docs/" + std::string(5000, 'x')));
    EXPECT_EQ(ERR_BAD_RELATIVE_PATH, VLIBCErrGet());
}

TEST_F(UnlinkTest, OnlyTheBinIsTheBin) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    static const struct {
        const char *rel;
        int caseless;
        bool deleted;  // for good; else moved to #recycle/<rel>
    } cases[] = {
        {"#recycle/x.txt", 0, true},
        {"#recycle/deep/x.txt", 0, true},
        {"./#recycle/x.txt", 0, true},
        {"#RECYCLE/x.txt", 1, true},
        {"#RECYCLE/x.txt", 0, false},
        {"#recycled/x.txt", 0, false},
        {"#recycle-old/x.txt", 0, false},
        {"#recycleFOO/x.txt", 1, false},
        {"docs/#recycle/x.txt", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        const std::string src = Put(c.rel, c.rel);
        ASSERT_EQ(0, Move(c.rel, c.caseless)) << VLIBCErrGet();
        EXPECT_FALSE(Sandbox::Exists(src));
        std::string rel = c.rel;
        if (rel.compare(0, 2, "./") == 0)
            rel = rel.substr(2);
        if (!c.deleted) {
            EXPECT_EQ(c.rel, Sandbox::ReadFile(bin + "/" + rel));
        }
    }
}

TEST_F(UnlinkTest, LinksAreUnlinkedNeverFollowed) {
    const std::string target = sb.Path("volume1/target.txt");
    Sandbox::WriteFile(target, "keep");
    Sandbox::MakeDirs(share + "/docs");
    ASSERT_EQ(0, symlink(target.c_str(), (share + "/docs/link").c_str()));
    LogCapture log;
    EXPECT_EQ(0, Move("docs/link"));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/link"));
    EXPECT_EQ("keep", Sandbox::ReadFile(target));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/link"));
    EXPECT_NE(std::string::npos, log.Text().find("unlink symlink=" + share + "/docs/link"));
}

TEST_F(UnlinkTest, OnlyRegularFilesMove) {
    Sandbox::MakeDirs(share + "/dir");
    ASSERT_EQ(0, mkfifo((share + "/fifo").c_str(), 0644));
    for (const char *rel : {"dir", "fifo", "missing.txt", "missing/a.txt"}) {
        SCOPED_TRACE(rel);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, Move(rel));
        EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet());
    }
    EXPECT_TRUE(Sandbox::Exists(share + "/dir"));
    EXPECT_TRUE(Sandbox::Exists(share + "/fifo"));
}

TEST_F(UnlinkTest, ArgumentChecks) {
    LogCapture log;
    EXPECT_EQ(-1, VORNRecycleUnlinkFileWithSharePath(nullptr, "a", 0, 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_EQ(-1, VORNRecycleUnlinkFileWithSharePath(share.c_str(), nullptr, 0, 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    EXPECT_EQ(-1, VORNRecycleUnlinkDirectly(nullptr, 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (((void *)0) != szSharePath)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (NULL != szRelativePath)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (((void *)0) != szPath)=[0]")) << text;
}

TEST_F(UnlinkTest, UnlinkDirectly) {
    const std::string file = Put("docs/a.txt");
    Put("tree/x/y.txt");
    EXPECT_EQ(0, VORNRecycleUnlinkDirectly(file.c_str(), 0));
    EXPECT_FALSE(Sandbox::Exists(file));
    EXPECT_EQ(0, VORNRecycleUnlinkDirectly((share + "/tree").c_str(), 0));
    EXPECT_FALSE(Sandbox::Exists(share + "/tree"));

    EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((share + "/missing").c_str(), 0));
    EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet());
    Put("docs/b.txt");
    VLIBCErrSetEx(0, "", 0);
    {
        // A removal that fails is reported, and what could not go stays.
        Put("tree2/z.txt");
        vornrecycle::sys::FaultArm("unlinkat", EIO);
        EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((share + "/tree2").c_str(), 0));
        EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
        vornrecycle::sys::FaultDisarm();
        EXPECT_TRUE(Sandbox::Exists(share + "/tree2/z.txt"));
    }
    // Caseless: what is removed is the file the status found, in its own case.
    EXPECT_EQ(0, VORNRecycleUnlinkDirectly((share + "/DOCS/B.TXT").c_str(), 1));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/b.txt"));
    EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((share + "/docs/B.TXT").c_str(), 0));
    EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet());
    // An unlink that fails is reported.
    Put("ro/c.txt");
    ASSERT_EQ(0, chmod((share + "/ro").c_str(), 0555));
    EXPECT_EQ(0, vorntest::RunInChild([&] {
        if (vorntest::IsRoot() && seteuid(65534) != 0)  // root could unlink anyway
            return 3;
        const int rc = VORNRecycleUnlinkDirectly((share + "/ro/c.txt").c_str(), 0);
        return rc == -1 && VLIBCErrGet() == ERR_REMOVE_FAILED ? 0 : 5;
    }));
    chmod((share + "/ro").c_str(), 0755);
    EXPECT_TRUE(Sandbox::Exists(share + "/ro/c.txt"));
}

// A "." or ".." anywhere in the path names something other than what is
// written: refused, and nothing of the sandbox is touched.
TEST_F(UnlinkTest, UnlinkDirectlyRefusesDotComponents) {
    VORN_SKIP_UNLESS_ROOT();  // root deletes whatever the path resolves to
    Put("docs/a.txt");
    Put("#recycle/a");
    Put("#recycle/docs/b.txt");
    const std::string volume = sb.Path("volume1");
    const std::string paths[] = {
        share + "/docs/../#recycle/a", share + "/#recycle/..",  share + "/..",
        share + "/docs/..",            share + "/docs/.",       share + "/./docs/a.txt",
        share + "/docs/./a.txt",       volume + "/../volume1/work/docs", share + "/#recycle/docs/../..",
        share + "/docs/a.txt/..",      share + "/#recycle/./docs/b.txt",
    };
    for (int caseless = 0; caseless <= 1; ++caseless) {
        for (const std::string &path : paths) {
            const vorntest::Snapshot before = vorntest::TakeSnapshot(sb.Root());
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, VORNRecycleUnlinkDirectly(path.c_str(), caseless)) << path;
            EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet()) << path;
            EXPECT_EQ("", vorntest::SnapshotDiff(before, vorntest::TakeSnapshot(sb.Root()))) << path;
        }
    }
    // Dots inside a name are names like any other.
    Put("docs/..a.txt.");
    EXPECT_EQ(0, VORNRecycleUnlinkDirectly((share + "/docs/..a.txt.").c_str(), 0));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/..a.txt."));
    EXPECT_TRUE(Sandbox::Exists(share + "/docs/a.txt"));
}

// Failure rows reached through the platform's fault switch or the file
// system; the file stays where it was in each.
TEST_F(UnlinkTest, FailureRows) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    sb.SetAclVolumes({"/volume1"});
    static const struct {
        const char *what;
        const char *fault;
        bool binExists;
        int code;  // 0: whatever the platform recorded
    } cases[] = {
        {"bin cannot be made", "VORNSysBinNotify", false, ERR_SYSTEM_FAILED},
        {"sub-directory ACL cannot be allocated", "VORNACLAlloc", true, ERR_SYSTEM_FAILED},
        {"sub-directory ACL cannot be applied", "VORNACLSet", true, ERR_SYSTEM_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        if (c.binExists) {
            ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        }
        const std::string src = Put("docs/a.txt", "x");
        VLIBCErrSetEx(0, "", 0);
        FaultScope fault(c.fault);
        EXPECT_EQ(-1, Move("docs/a.txt"));
        if (c.code) {
            EXPECT_EQ(c.code, VLIBCErrGet());
        } else {
            EXPECT_NE(0, VLIBCErrGet());
        }
        EXPECT_EQ("x", Sandbox::ReadFile(src));
        EXPECT_FALSE(Sandbox::Exists(bin + "/docs/a.txt"));
    }
}

TEST_F(UnlinkTest, RenameFailureLeavesFile) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    const std::string src = Put("docs/a.txt", "new");
    vornrecycle::sys::FaultArm("renameat2", EIO);
    EXPECT_EQ(-1, Move("docs/a.txt"));
    EXPECT_EQ(ERR_RENAME_FAILED, VLIBCErrGet());
    vornrecycle::sys::FaultDisarm();
    EXPECT_EQ("new", Sandbox::ReadFile(src));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/a.txt"));
}

TEST_F(UnlinkTest, AttributeAndStampFailuresStillMove) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    static const struct {
        const char *fault;
        const char *message;
    } cases[] = {
        {"VORNEARename", "VORNEARename failed. ["},
        {"VORNEAOpen", "set dtime failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        Put("docs/a.txt", c.fault);
        LogCapture log;
        FaultScope fault(c.fault);
        EXPECT_EQ(0, Move("docs/a.txt"));
        EXPECT_FALSE(Sandbox::Exists(share + "/docs/a.txt"));
        EXPECT_NE(std::string::npos, log.Text().find(c.message)) << log.Text();
    }
    EXPECT_EQ("VORNEARename", Sandbox::ReadFile(bin + "/docs/a.txt"));
    EXPECT_EQ("VORNEAOpen", Sandbox::ReadFile(bin + "/docs/a_1.txt"));
}

// A stamp name that a user made a FIFO or a hard link to another file
// travels into the bin with her file: the move neither blocks on it nor
// writes through it, and says the stamp failed.
TEST_F(UnlinkTest, StampThatIsNotAPlainFileIsNotWritten) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    const std::string outside = sb.Path("outside.txt");
    static const struct {
        const char *what;
        bool fifo;
    } cases[] = {{"fifo", true}, {"hard link", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        Sandbox::WriteFile(outside, "1234567");
        Put("docs/a.txt");
        Sandbox::MakeDirs(share + "/docs/@eaDir/a.txt");
        const std::string stamp = "/docs/@eaDir/a.txt/VORN_DTIME";
        ASSERT_EQ(0, c.fifo ? mkfifo((share + stamp).c_str(), 0666) : link(outside.c_str(), (share + stamp).c_str()));
        EXPECT_EQ(0, vorntest::RunInChild([&] {
            alarm(10);  // a blocked call fails the test instead of hanging it
            LogCapture log;
            EXPECT_EQ(0, Move("docs/a.txt"));
            EXPECT_NE(std::string::npos, log.Text().find("set dtime failed")) << log.Text();
            time_t t = 777;
            EXPECT_EQ(-1, VORNShareRecycleDtimeGet((bin + "/docs/a.txt").c_str(), &t));
            return 0;
        }));
        EXPECT_EQ("data", Sandbox::ReadFile(bin + "/docs/a.txt"));
        struct stat st;
        ASSERT_EQ(0, lstat((bin + stamp).c_str(), &st));
        EXPECT_EQ(c.fifo ? S_IFIFO : S_IFREG, st.st_mode & S_IFMT);
        EXPECT_EQ("1234567", Sandbox::ReadFile(outside));
    }
}

// A file that already has a stamp (it was in a bin before) takes it along
// and gets it rewritten with the time of this move; one without gets a new
// one.
TEST_F(UnlinkTest, StampCarriedAlongIsRewritten) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    Put("docs/a.txt");
    Put("docs/b.txt");
    Sandbox::WriteFile(share + "/docs/@eaDir/a.txt/VORN_DTIME", "1234567890123");
    const time_t before = time(nullptr);
    ASSERT_EQ(0, Move("docs/a.txt"));
    ASSERT_EQ(0, Move("docs/b.txt"));
    for (const char *name : {"a.txt", "b.txt"}) {
        SCOPED_TRACE(name);
        time_t t = 0;
        ASSERT_EQ(0, VORNShareRecycleDtimeGet((bin + "/docs/" + name).c_str(), &t));
        EXPECT_GE(t, before);
        EXPECT_LE(t, time(nullptr));
    }
    EXPECT_EQ(std::to_string(static_cast<long>(time(nullptr))).size(),
              Sandbox::ReadFile(bin + "/docs/@eaDir/a.txt/VORN_DTIME").size());
}

// Root never works through a link or a file inside the bin. A link or a
// file where a directory of the bin must go keeps its place, and the
// directory is numbered as taken file names are.
TEST_F(UnlinkTest, LinkInsideTheBinIsRefused) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    const std::string outside = sb.Path("outside");
    Sandbox::MakeDirs(outside);
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    Sandbox::MakeDirs(bin + "/docs");
    ASSERT_EQ(0, symlink(outside.c_str(), (bin + "/docs/sub").c_str()));
    Sandbox::WriteFile(bin + "/plain", "a file where a directory belongs");
    ASSERT_EQ(0, symlink(outside.c_str(), (bin + "/top").c_str()));
    static const struct {
        const char *rel;
        const char *landsAt;  // below the bin
    } cases[] = {
        {"docs/sub/a.txt", "docs/sub_1/a.txt"},
        {"docs/sub/deeper/a.txt", "docs/sub_1/deeper/a.txt"},
        {"plain/a.txt", "plain_1/a.txt"},
        {"top/a.txt", "top_1/a.txt"},
    };
    for (const auto &c : cases) {
        for (int caseless : {0, 1}) {
            SCOPED_TRACE(std::string(c.rel) + " caseless=" + std::to_string(caseless));
            Put(c.rel, c.rel);
            ASSERT_EQ(0, Move(c.rel, caseless)) << VLIBCErrName(VLIBCErrGet());
            EXPECT_EQ(c.rel, Sandbox::ReadFile(bin + "/" + c.landsAt));
            unlink((bin + "/" + c.landsAt).c_str());
        }
    }
    EXPECT_TRUE(vorntest::TakeSnapshot(outside).empty());
    EXPECT_EQ("a file where a directory belongs", Sandbox::ReadFile(bin + "/plain"));

    // The bin itself as a link to a directory outside the share.
    VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
    ASSERT_EQ(0, symlink(outside.c_str(), bin.c_str()));
    const std::string src = Put("docs/b.txt", "y");
    EXPECT_EQ(-1, Move("docs/b.txt"));
    EXPECT_EQ("y", Sandbox::ReadFile(src));
    EXPECT_FALSE(Sandbox::Exists(outside + "/docs"));
    EXPECT_FALSE(Sandbox::Exists(outside + "/desktop.ini"));
}

TEST_F(UnlinkTest, NewSubdirectoriesGetRightsAndRootOwner) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    // Without ACLs a new directory stands for its source directory: its
    // owner, group and mode, whatever the umask.
    umask(077);
    Put("docs/sub/a.txt");
    ASSERT_EQ(0, chmod((share + "/docs").c_str(), 0751));
    ASSERT_EQ(0, chmod((share + "/docs/sub").c_str(), 02770));
    ASSERT_EQ(0, chown((share + "/docs/sub").c_str(), 1001, 100));
    ASSERT_EQ(0, Move("docs/sub/a.txt"));
    struct stat st;
    ASSERT_EQ(0, lstat((bin + "/docs/sub").c_str(), &st));
    EXPECT_EQ(02770u, st.st_mode & 07777);
    EXPECT_EQ(1001u, st.st_uid);
    EXPECT_EQ(100u, st.st_gid);
    ASSERT_EQ(0, lstat((bin + "/docs").c_str(), &st));
    EXPECT_EQ(0751u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    umask(022);

    sb.SetAclVolumes({"/volume1"});
    Put("acl/a.txt");
    ASSERT_EQ(0, Move("acl/a.txt"));
    PVORNACL acl = VORNACLGet((bin + "/acl").c_str());
    ASSERT_NE(nullptr, acl);
    EXPECT_EQ(1u, acl->uFlags);
    EXPECT_EQ(0, acl->nEntry);
    VORNACLFree(acl);
}

// ---- as root switched to an unprivileged caller ----

class UnlinkAsCallerTest : public UnlinkTest {
protected:
    void SetUp() override {
        UnlinkTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root";
        // The share is writable by all, as shares are.
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
    }
    // A file owned by `owner` in share/dir, which has mode dirMode.
    std::string PutOwned(const std::string &dir, mode_t dirMode, const Caller &owner, const std::string &name) {
        Sandbox::MakeDirs(share + "/" + dir);
        EXPECT_EQ(0, chmod((share + "/" + dir).c_str(), dirMode));
        const std::string path = Put(dir + "/" + name, name);
        EXPECT_EQ(0, chown(path.c_str(), owner.uid, owner.gid));
        return path;
    }
};

TEST_F(UnlinkAsCallerTest, IdentityIsTheCallersAfterEveryCall) {
    PutOwned("docs", 0777, kAlice, "a.txt");
    PutOwned("closed", 0755, kBob, "b.txt");
    static const struct {
        const char *rel;
        int rc;
        int code;
    } cases[] = {
        {"docs/a.txt", 0, 0},
        {"../x", -1, ERR_BAD_RELATIVE_PATH},
        {"docs/missing", -1, ERR_STAT_FAILED},
        {"closed/b.txt", -1, ERR_PERMISSION_DENIED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
            VLIBCErrSetEx(0, "", 0);
            const int rc = Move(c.rel);
            if (rc != c.rc || (c.code && VLIBCErrGet() != c.code))
                return 1;
            return IdentityIs(kAlice) ? 0 : 2;
        }));
    }
    EXPECT_EQ("a.txt", Sandbox::ReadFile(bin + "/docs/a.txt"));
}

TEST_F(UnlinkAsCallerTest, CallerMustBeAllowedToDelete) {
    // A directory the caller cannot write, and another user's file in a
    // sticky directory: both refused and left in place.
    const std::string closed = PutOwned("closed", 0755, kBob, "b.txt");
    const std::string sticky = PutOwned("sticky", 01777, kBob, "b.txt");
    const std::string own = PutOwned("sticky", 01777, kAlice, "a.txt");
    for (const char *rel : {"closed/b.txt", "sticky/b.txt"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
            if (Move(rel) != -1)
                return 1;
            return VLIBCErrGet() == ERR_PERMISSION_DENIED ? 0 : 2;
        }));
    }
    EXPECT_TRUE(Sandbox::Exists(closed));
    EXPECT_TRUE(Sandbox::Exists(sticky));
    // Her own file in the sticky directory is hers to delete.
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] { return Move("sticky/a.txt"); }));
    EXPECT_FALSE(Sandbox::Exists(own));

    // An ACL that names only another group decides against the mode bits.
    sb.SetAclVolumes({"/volume1"});
    const std::string open = PutOwned("open", 0777, kAlice, "c.txt");
    PVORNACL acl = VORNACLAlloc(1);
    ASSERT_NE(nullptr, acl);
    acl->rgEntry[0].iType = VORN_ACL_ENTRY_GROUP;
    acl->rgEntry[0].uId = 4242;
    acl->rgEntry[0].uMask = 0x1FFF;
    ASSERT_EQ(0, VORNACLSet((share + "/open").c_str(), -1, acl));
    VORNACLFree(acl);
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
        if (Move("open/c.txt") != -1)
            return 1;
        return VLIBCErrGet() == ERR_PERMISSION_DENIED ? 0 : 2;
    }));
    EXPECT_TRUE(Sandbox::Exists(open));
    // The same ACL with the caller's group allows it.
    const Caller member{kAlice.uid, kAlice.gid, {100, 4242}};
    EXPECT_EQ(0, vorntest::RunAsCaller(member, [&] { return Move("open/c.txt"); }));
    EXPECT_FALSE(Sandbox::Exists(open));
}

TEST_F(UnlinkAsCallerTest, LinkAndBinFileDeletionUseTheCallersRights) {
    // Steps before becoming root run as the caller: the kernel's own checks
    // apply to the unlink of a link and to a file already in the bin.
    Sandbox::MakeDirs(share + "/closed");
    ASSERT_EQ(0, symlink("/nowhere", (share + "/closed/link").c_str()));
    ASSERT_EQ(0, chmod((share + "/closed").c_str(), 0755));
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 1, 0, 0));  // mode 0700, root's
    Sandbox::WriteFile(bin + "/old.txt", "old");
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
        if (Move("closed/link") != -1 || VLIBCErrGet() != ERR_REMOVE_FAILED)
            return 1;
        return Move("#recycle/old.txt") == -1 ? 0 : 2;
    }));
    EXPECT_TRUE(Sandbox::Exists(share + "/closed/link"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/old.txt"));
}

// Several movers, and files that appear in the bin at the same time: every
// file arrives and none is replaced.
TEST_F(UnlinkTest, ConcurrentMoversNeverReplace) {
    VORN_SKIP_UNLESS_ROOT();  // the mover becomes root for the move
    constexpr int kMovers = 6;
    constexpr int kFilesEach = 40;
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    Sandbox::MakeDirs(bin + "/docs");
    // Caseless movers from directories that differ only in case all land in
    // the one bin directory "docs"; a case-sensitive mover and a writer that
    // creates numbered names in the bin race with them.
    std::vector<pid_t> pids;
    for (int m = 0; m <= kMovers; ++m) {
        std::string dir = "docs";
        for (size_t i = 0; i < dir.size(); ++i)
            if (m & (1 << i))
                dir[i] = static_cast<char>(toupper(dir[i]));
        const int caseless = m == 0 ? 0 : 1;
        Sandbox::MakeDirs(share + "/" + dir);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int k = 0; k < kFilesEach; ++k) {
                Sandbox::WriteFile(share + "/" + dir + "/a.txt", "m" + std::to_string(m) + "-" + std::to_string(k));
                if (Move(dir + "/a.txt", caseless) != 0)
                    ++bad;
            }
            _exit(bad ? 1 : 0);
        }
        pids.push_back(pid);
    }
    const std::string created = sb.Path("writer.list");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::string list;
        for (int k = 1; k <= kMovers * kFilesEach; ++k) {
            const std::string p = bin + "/docs/a_" + std::to_string(k) + ".txt";
            int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const std::string text = "w" + std::to_string(k);
                (void)!write(fd, text.data(), text.size());
                close(fd);
                list += std::to_string(k) + "\n";
            }
        }
        Sandbox::WriteFile(created, list);
        _exit(0);
    }
    pids.push_back(writer);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::multiset<std::string> contents;
    std::string listing;
    ASSERT_EQ(0, vorntest::RunCapture({"/usr/bin/find", bin, "-type", "f", "-not", "-path", "*/@eaDir/*",
                                       "-not", "-name", "desktop.ini"},
                                      &listing));
    size_t pos = 0;
    while (pos < listing.size()) {
        const size_t end = listing.find('\n', pos);
        const std::string path = listing.substr(pos, end - pos);
        pos = end == std::string::npos ? listing.size() : end + 1;
        const std::string text = Sandbox::ReadFile(path);
        if (text[0] != 'w')
            contents.insert(text);
    }
    for (int m = 0; m <= kMovers; ++m)
        for (int k = 0; k < kFilesEach; ++k)
            EXPECT_EQ(1u, contents.count("m" + std::to_string(m) + "-" + std::to_string(k))) << m << "-" << k;
    EXPECT_EQ(static_cast<size_t>((kMovers + 1) * kFilesEach), contents.size());
    // Every file the writer created still holds what it wrote.
    const std::string list = Sandbox::ReadFile(created);
    for (size_t p = 0; p < list.size();) {
        const size_t end = list.find('\n', p);
        const std::string k = list.substr(p, end - p);
        p = end + 1;
        EXPECT_EQ("w" + k, Sandbox::ReadFile(bin + "/docs/a_" + k + ".txt"));
    }
}

}  // namespace
