// The movers' failure paths, reached through the library's system-call seam:
// identity after errors as root, the folder file's write, the link + unlink
// fallback, ownership, and the administrators-only values.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/recycle_bin.h"
#include "internal/sys.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::Caller;
using vorntest::IdentityIs;
using vorntest::Sandbox;
namespace sys = vornrecycle::sys;

namespace {

const Caller kAlice{1001, 100, {100, 5000}};

// Arms the seam for the scope.
class SeamScope {
public:
    SeamScope(const char *szSpec, int iErrno) { sys::FaultArm(szSpec, iErrno); }
    ~SeamScope() { sys::FaultDisarm(); }
    SeamScope(const SeamScope &) = delete;
    SeamScope &operator=(const SeamScope &) = delete;
};

class SeamTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: the mover becomes root";
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    }
    int Move(const std::string &rel, int caseless = 0) {
        return VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), caseless, 0);
    }
    std::string Put(const std::string &rel, const std::string &content) {
        Sandbox::WriteFile(share + "/" + rel, content);
        return share + "/" + rel;
    }
    std::string share, bin;
};

// Whatever fails after the mover became root, the caller's identity is back
// and the failure's own code is recorded.
TEST_F(SeamTest, IdentityIsRestoredAfterFailuresAsRoot) {
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    static const struct {
        const char *fault;
        int err;
        bool tree;
        int code;
    } cases[] = {
        // A sub-directory that cannot be made is ERR_MKDIR_FAILED, whatever
        // the reason; ERR_NO_SPACE and ERR_READ_ONLY_FS are the emptying's.
        {"mkdirat", EIO, false, ERR_MKDIR_FAILED},
        {"mkdirat", ENOSPC, false, ERR_MKDIR_FAILED},
        {"mkdirat", EROFS, false, ERR_MKDIR_FAILED},
        {"renameat2", EIO, false, ERR_RENAME_FAILED},
        {"renameat2", EIO, true, ERR_REMOVE_FAILED},  // the files stay, so the directory does
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.tree ? " tree" : ""));
        VLIBCExec("/bin/rm", "-rf", (bin + "/d").c_str(), nullptr, nullptr);
        const std::string src = Put("d/sub/a.txt", "a");
        ASSERT_EQ(0, chown((share + "/d/sub").c_str(), kAlice.uid, kAlice.gid));
        ASSERT_EQ(0, chown((share + "/d").c_str(), kAlice.uid, kAlice.gid));
        EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
            int rc;
            {
                SeamScope seam(c.fault, c.err);
                VLIBCErrSetEx(0, "", 0);
                rc = c.tree ? VORNRecycleRmDirWithSharePath(share.c_str(), "d", 0, 0) : Move("d/sub/a.txt");
            }
            if (rc != -1)
                return 1;
            if (VLIBCErrGet() != c.code)
                return 10 + (VLIBCErrGet() >> 8);
            return IdentityIs(kAlice) ? 0 : 3;
        }));
        EXPECT_EQ("a", Sandbox::ReadFile(src));
    }
}

// A folder file that cannot be written is a failure, not a bin.
TEST_F(SeamTest, FolderFileWriteFailureIsReported) {
    for (int err : {ENOSPC, EIO}) {
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        {
            SeamScope seam("write@1", err);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0));
            EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrGet());
        }
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        const std::string src = Put("a.txt", "a");
        {
            SeamScope seam("write@1", err);
            EXPECT_EQ(-1, Move("a.txt"));
            EXPECT_EQ(ERR_WRITE_FAILED, VLIBCErrGet());
        }
        EXPECT_EQ("a", Sandbox::ReadFile(src));
    }
}

// Where the file system refuses RENAME_NOREPLACE, link + unlink moves the
// file, numbers taken names, and never replaces one.
TEST_F(SeamTest, LinkAndUnlinkFallback) {
    Sandbox::WriteFile(bin + "/docs/a.txt", "old");
    const std::string src = Put("docs/a.txt", "new");
    {
        SeamScope seam("renameat2", EINVAL);
        ASSERT_EQ(0, Move("docs/a.txt")) << VLIBCErrGet();
        EXPECT_GT(sys::FaultCalls(sys::kLinkat), 0);
    }
    EXPECT_FALSE(Sandbox::Exists(src));
    EXPECT_EQ("old", Sandbox::ReadFile(bin + "/docs/a.txt"));
    EXPECT_EQ("new", Sandbox::ReadFile(bin + "/docs/a_1.txt"));
    time_t t = 0;
    EXPECT_EQ(0, VORNShareRecycleDtimeGet((bin + "/docs/a_1.txt").c_str(), &t));
    struct stat st;
    ASSERT_EQ(0, lstat((bin + "/docs/a_1.txt").c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);

    // The unlink fails: the link is taken back, the file stays.
    const std::string src2 = Put("docs/b.txt", "b");
    {
        SeamScope seam("renameat2,unlinkat@1", EINVAL);
        EXPECT_EQ(-1, Move("docs/b.txt"));
        EXPECT_EQ(ERR_RENAME_FAILED, VLIBCErrGet());
    }
    EXPECT_EQ("b", Sandbox::ReadFile(src2));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/b.txt"));
}

// The fallback checks what it linked before it unlinks the source, and after:
// a user who exchanges her file with another one meanwhile gets into the bin
// only what was checked, moved and never copied. (The unlink goes by name,
// as unlink must: what a swap puts under the name in that moment is a file
// she may delete herself, since she could swap it in.)
TEST_F(SeamTest, LinkAndUnlinkFallbackChecksWhatItLinked) {
    Sandbox::MakeDirs(share + "/docs");
    ASSERT_EQ(0, chmod((share + "/docs").c_str(), 0777));
    const std::string other = Put("docs/other.txt", "other");
    const std::string mine = Put("docs/mine.txt", "mine");
    ASSERT_EQ(0, chown(mine.c_str(), kAlice.uid, kAlice.gid));
    ASSERT_EQ(0, chown(other.c_str(), kAlice.uid, kAlice.gid));
    fflush(stdout);
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (!vorntest::BecomeCaller(kAlice))
            _exit(100);
        for (;;)
            (void)syscall(SYS_renameat2, AT_FDCWD, mine.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    }
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
        SeamScope seam("renameat2", EINVAL);
        for (int i = 0; i < 200; ++i) {
            if (Move("docs/mine.txt") == 0) {
                const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    (void)!write(fd, "mine", 4);
                    close(fd);
                }
            }
        }
        return IdentityIs(kAlice) ? 0 : 3;
    }));
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    int moved = 0, others = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir((bin + "/docs").c_str()), closedir);
    ASSERT_TRUE(d);
    while (struct dirent *e = readdir(d.get())) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n == "@eaDir")
            continue;
        // What was checked at the name is what moved: hers, or the other
        // one where the swap came before the check (hers too).
        const std::string text = Sandbox::ReadFile(bin + "/docs/" + n);
        EXPECT_TRUE(text == "mine" || text == "other") << n;
        others += text == "other";
        struct stat st;
        ASSERT_EQ(0, lstat((bin + "/docs/" + n).c_str(), &st));
        EXPECT_EQ(1u, st.st_nlink) << n;  // moved, not copied
        ++moved;
    }
    // How many moved depends on the swapper's pace; that only hers did is
    // the point.
    RecordProperty("moved", moved);
    for (const std::string &p : {mine, other})
        others += Sandbox::Exists(p) && Sandbox::ReadFile(p) == "other";
    EXPECT_LE(others, 1);  // never copied
}

// New bins and directories in them get their owners even when the mover runs
// with a group other than 0: root with the caller's group 100 would otherwise
// leave group 100 on them.
TEST_F(SeamTest, OwnershipIsSetEvenWithTheCallersGroup) {
    Put("docs/sub/a.txt", "a");
    ASSERT_EQ(0, chown((share + "/docs/sub").c_str(), kAlice.uid, kAlice.gid));
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] { return Move("docs/sub/a.txt"); }));
    struct stat st;
    ASSERT_EQ(0, lstat(bin.c_str(), &st));
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0u, st.st_uid);
    ASSERT_EQ(0, lstat((bin + "/docs").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);  // docs is root's
    ASSERT_EQ(0, lstat((bin + "/docs/sub").c_str(), &st));
    EXPECT_EQ(kAlice.uid, st.st_uid);
    EXPECT_EQ(kAlice.gid, st.st_gid);

    // ACL volume: the new bin and the directories in it are root's.
    sb.SetAclVolumes({"/volume1"});
    VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
    Put("acl/sub/b.txt", "b");
    ASSERT_EQ(0, chown((share + "/acl/sub").c_str(), kAlice.uid, kAlice.gid));
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] { return Move("acl/sub/b.txt"); }));
    for (const std::string &p : {bin, bin + "/acl", bin + "/acl/sub"}) {
        ASSERT_EQ(0, lstat(p.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << p;
        EXPECT_EQ(0u, st.st_gid) << p;
    }
}

// Only 1 restricts a new bin; every other value opens it.
TEST_F(SeamTest, OnlyOneIsAdministratorsOnly) {
    static const struct {
        int adminOnly;
        mode_t mode;
    } cases[] = {{1, 0700}, {0, 01777}, {2, 01777}, {-1, 01777}, {0x101, 01777}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adminOnly);
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, c.adminOnly));
        struct stat st;
        ASSERT_EQ(0, lstat(bin.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777);
    }
    sb.SetAclVolumes({"/volume1"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.adminOnly);
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, c.adminOnly));
        PVORNACL acl = VORNACLGet(bin.c_str());
        ASSERT_NE(nullptr, acl);
        EXPECT_EQ(c.adminOnly == 1 ? 4 : 8, acl->rgEntry[0].iType);
        VORNACLFree(acl);
    }
}

// A bin, a bin directory or a folder file that another caller made between
// the test and the make counts as made.
TEST_F(SeamTest, MadeMeanwhileCountsAsMade) {
    ASSERT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0));
    // A folder file created between the status and the create.
    ASSERT_EQ(0, unlink((bin + "/desktop.ini").c_str()));
    {
        SeamScope seam("fstatat@1", ENOENT);
        Sandbox::WriteFile(bin + "/desktop.ini", "theirs");
        EXPECT_EQ(0, vornrecycle::RecycleBinMkdir(share.c_str(), 0, 0));
    }
    EXPECT_EQ("theirs", Sandbox::ReadFile(bin + "/desktop.ini"));
}

// An emptying job removes whole directories of the bin. One that goes
// between the mover's opening of the target directory and its rename must
// not fail the move: the file is still in place, so the way into the bin is
// made again.
TEST_F(SeamTest, TargetDirectoryRemovedBeforeTheRenameIsMadeAgain) {
    Put("docs/a.txt", "a");
    const std::string target = bin + "/docs";
    const pid_t remover = fork();
    ASSERT_GE(remover, 0);
    if (remover == 0) {
        for (int i = 0; i < 5000 && !Sandbox::Exists(target); ++i)
            usleep(1000);
        usleep(50 * 1000);  // the mover now waits in its rename
        _exit(rmdir(target.c_str()) == 0 ? 0 : 1);
    }
    int rc;
    {
        SeamScope seam("renameat2~300000", EIO);  // every rename waits 0.3 s
        rc = Move("docs/a.txt");
    }
    int status = 0;
    ASSERT_EQ(remover, waitpid(remover, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the target directory was not removed in time";
    EXPECT_EQ(0, rc) << std::hex << VLIBCErrGet();
    EXPECT_EQ("a", Sandbox::ReadFile(target + "/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/a.txt"));
}

// A cleaner that takes the file on the moment it arrives in the bin, before
// the mover's check after the rename (every fstatat of the mover waits): the
// file was moved, so the move succeeds, and what holds its name meanwhile is
// never taken out of the bin.
TEST_F(SeamTest, FileTakenFromTheBinBeforeTheCheckWasMoved) {
    static const struct {
        const char *what;
        const char *taken;   // where the cleaner renames it in the bin ("": it removes it)
        const char *other;   // content it then puts at the name ("": none)
    } rows[] = {
        {"removed", "", ""},
        {"removed, its name taken again", "", "other"},
        {"renamed within the bin", ".vorn-clean.1.1", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Put("docs/a.txt", "a");
        const std::string target = bin + "/docs/a.txt";
        const pid_t cleaner = fork();
        ASSERT_GE(cleaner, 0);
        if (cleaner == 0) {
            for (long i = 0; i < 20000000; ++i) {
                const int rc = *r.taken ? rename(target.c_str(), (bin + "/docs/" + r.taken).c_str())
                                        : unlink(target.c_str());
                if (rc == 0) {
                    if (*r.other)
                        Sandbox::WriteFile(target, r.other);
                    _exit(0);
                }
            }
            _exit(1);
        }
        int rc;
        {
            SeamScope seam("fstatat~200000", EIO);
            rc = Move("docs/a.txt");
        }
        int status = 0;
        ASSERT_EQ(cleaner, waitpid(cleaner, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cleaner did not see the file";
        EXPECT_EQ(0, rc) << std::hex << VLIBCErrGet();
        EXPECT_FALSE(Sandbox::Exists(share + "/docs/a.txt"));
        if (*r.other) {
            EXPECT_EQ(r.other, Sandbox::ReadFile(target));
        } else {
            EXPECT_FALSE(Sandbox::Exists(target));
        }
        if (*r.taken) {
            EXPECT_EQ("a", Sandbox::ReadFile(bin + "/docs/" + r.taken));
        }
        unlink(target.c_str());
    }
}

}  // namespace
