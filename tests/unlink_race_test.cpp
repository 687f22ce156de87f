// The mover against a hostile user of the share: a second process as an
// ordinary user swaps directories and files for links or for other users'
// objects (renameat2 RENAME_EXCHANGE) while a root process with the user's
// effective identity moves files; links planted in the share and the bin;
// root callers deleting for good. Nothing outside what was checked may be
// touched, no file may be lost, and the caller's identity comes back.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/sys.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::BecomeCaller;
using vorntest::Caller;
using vorntest::IdentityIs;
using vorntest::Sandbox;

namespace {

const Caller kAlice{1001, 100, {100, 5000}};
const Caller kBob{1002, 100, {100}};
constexpr int kRounds = 200;

// A process of `who` that exchanges the paths a and b (RENAME_EXCHANGE) as
// fast as it can, until the object goes.
class Swapper {
public:
    Swapper(const Caller &who, const std::string &a, const std::string &b) {
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            if (!BecomeCaller(who))
                _exit(100);
            for (;;)
                (void)syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    }
    ~Swapper() { Stop(); }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

private:
    pid_t pid_ = -1;
};

bool IsDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return names;
    while (struct dirent *e = readdir(d.get())) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    return names;
}

void Own(const std::string &path, const Caller &c) {
    ASSERT_EQ(0, lchown(path.c_str(), c.uid, c.gid)) << path;
}

class RaceTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: a root caller with a user's identity";
        share = sb.AddShare("work", "volume1/work");
        other = sb.AddShare("other", "volume1/other");
        bin = share + "/#recycle";
        ASSERT_EQ(0, chmod(share.c_str(), 0777));  // as shares are
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    }
    int Move(const std::string &rel, int caseless = 0) {
        return VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), caseless, 0);
    }
    // Files f0.txt ... of alice in share/dir (hers, mode 0755).
    void PutFiles(const std::string &dir, int n) {
        Sandbox::MakeDirs(share + "/" + dir);
        Own(share + "/" + dir, kAlice);
        for (int i = 0; i < n; ++i)
            Sandbox::WriteFile(share + "/" + dir + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    }
    // Alice moves "dir/f<i>.txt" for every i; 0 when her identity was back
    // after every call.
    int MoveAllAsAlice(const std::string &dir, int n) {
        return vorntest::RunAsCaller(kAlice, [&] {
            for (int i = 0; i < n; ++i) {
                (void)Move(dir + "/f" + std::to_string(i) + ".txt");
                if (!IdentityIs(kAlice))
                    return 2;
            }
            return 0;
        });
    }
    // Every f<i>.txt is in one of the directories, with its content.
    void ExpectNoneLost(const std::vector<std::string> &dirs, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            int found = 0;
            for (const std::string &d : dirs) {
                if (IsDir(d) && Sandbox::Exists(d + "/" + name)) {
                    EXPECT_EQ("file " + std::to_string(i), Sandbox::ReadFile(d + "/" + name));
                    ++found;
                }
            }
            EXPECT_EQ(1, found) << name;
        }
    }
    std::string share, other, bin;
};

// The bin directory is swapped for a link to another share's bin between the
// rename and the steps after it: the stamp and the attributes must still
// reach the moved file, never the other bin.
TEST_F(RaceTest, BinDirectorySwappedForALinkToAnotherBin) {
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));  // 0777: users may rename in it
    Sandbox::MakeDirs(bin + "/docs");
    ASSERT_EQ(0, chmod((bin + "/docs").c_str(), 0777));
    const std::string otherBinDocs = other + "/#recycle/docs";
    Sandbox::MakeDirs(otherBinDocs);
    ASSERT_EQ(0, symlink(otherBinDocs.c_str(), (bin + "/lnk").c_str()));
    Own(bin + "/lnk", kAlice);
    PutFiles("docs", kRounds);
    {
        Swapper swapper(kAlice, bin + "/docs", bin + "/lnk");
        EXPECT_EQ(0, MoveAllAsAlice("docs", kRounds));
    }
    EXPECT_FALSE(Sandbox::Exists(otherBinDocs + "/@eaDir"));
    EXPECT_TRUE(Names(otherBinDocs).empty());
    const std::string real = IsDir(bin + "/docs") ? bin + "/docs" : bin + "/lnk";
    ExpectNoneLost({share + "/docs", real}, kRounds);
    // Every file that arrived carries its own stamp.
    for (const std::string &n : Names(real)) {
        if (n == "@eaDir")
            continue;
        time_t t = 0;
        EXPECT_EQ(0, VORNShareRecycleDtimeGet((real + "/" + n).c_str(), &t)) << n;
    }
}

// The source directory is swapped for a link to another share's directory:
// its attribute directories must stay where they are.
TEST_F(RaceTest, SourceDirectorySwappedForALinkToAnotherShare) {
    const std::string priv = other + "/private";
    for (int i = 0; i < kRounds; ++i)
        Sandbox::WriteFile(priv + "/@eaDir/f" + std::to_string(i) + ".txt/VORN_ACL", "secret");
    PutFiles("docs", kRounds);
    ASSERT_EQ(0, symlink(priv.c_str(), (share + "/lnk").c_str()));
    Own(share + "/lnk", kAlice);
    {
        Swapper swapper(kAlice, share + "/docs", share + "/lnk");
        EXPECT_EQ(0, MoveAllAsAlice("docs", kRounds));
    }
    for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ("secret", Sandbox::ReadFile(priv + "/@eaDir/f" + std::to_string(i) + ".txt/VORN_ACL")) << i;
    const std::string real = IsDir(share + "/docs") ? share + "/docs" : share + "/lnk";
    // Named as it was when it was opened: under either name in the bin.
    ExpectNoneLost({real, bin + "/docs", bin + "/lnk"}, kRounds);
}

// The bin is swapped for a link to the administrators' share while new bin
// directories get their ACLs: the ACLs of the directories there stay.
TEST_F(RaceTest, BinSwappedForALinkToTheAdministratorsShare) {
    sb.SetAclVolumes({"/volume1"});
    const std::string adm = sb.Path("volume1/admins");
    constexpr int kDirs = 100;
    for (int i = 0; i < kDirs; ++i) {
        const std::string d = adm + "/d" + std::to_string(i);
        Sandbox::MakeDirs(d);
        PVORNACL acl = VORNACLAlloc(1);
        ASSERT_NE(nullptr, acl);
        acl->rgEntry[0].iType = VORN_ACL_ENTRY_GROUP;
        acl->rgEntry[0].uId = 4242;
        acl->rgEntry[0].uMask = 0x1FFF;
        ASSERT_EQ(0, VORNACLSet(d.c_str(), -1, acl));
        VORNACLFree(acl);
        Sandbox::WriteFile(share + "/d" + std::to_string(i) + "/f.txt", "f");
        Own(share + "/d" + std::to_string(i), kAlice);
    }
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    ASSERT_EQ(0, symlink(adm.c_str(), (share + "/lnk").c_str()));
    Own(share + "/lnk", kAlice);
    {
        Swapper swapper(kAlice, bin, share + "/lnk");
        EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
            for (int i = 0; i < kDirs; ++i) {
                (void)Move("d" + std::to_string(i) + "/f.txt");
                if (!IdentityIs(kAlice))
                    return 2;
            }
            return 0;
        }));
    }
    const std::string realBin = IsDir(bin) ? bin : share + "/lnk";
    for (int i = 0; i < kDirs; ++i) {
        const std::string d = "/d" + std::to_string(i);
        PVORNACL acl = VORNACLGet((adm + d).c_str());
        ASSERT_NE(nullptr, acl) << d;
        EXPECT_EQ(1, acl->nEntry) << d;
        EXPECT_EQ(4242u, acl->rgEntry[0].uId) << d;
        VORNACLFree(acl);
        EXPECT_FALSE(Sandbox::Exists(adm + d + "/f.txt")) << d;
        EXPECT_NE(Sandbox::Exists(share + d + "/f.txt"), Sandbox::Exists(realBin + d + "/f.txt")) << d;
    }
}

// Her file exchanged with another user's directory in the same parent: what
// root renames is checked, and bob's tree goes back where it was.
TEST_F(RaceTest, FileExchangedWithAnotherUsersDirectory) {
    Sandbox::MakeDirs(share + "/docs");
    ASSERT_EQ(0, chmod((share + "/docs").c_str(), 0777));
    const std::string bobdir = share + "/docs/bobdir";
    for (const char *f : {"b1", "b2", "sub/b3"})
        Sandbox::WriteFile(bobdir + "/" + f, f);
    for (const char *d : {"", "/sub", "/b1", "/b2", "/sub/b3"})
        Own(bobdir + d, kBob);
    const std::string mine = share + "/docs/mine.txt";
    Sandbox::WriteFile(mine, "mine");
    Own(mine, kAlice);
    {
        Swapper swapper(kAlice, mine, bobdir);
        EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
            for (int i = 0; i < kRounds; ++i) {
                if (Move("docs/mine.txt") == 0) {
                    const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd >= 0) {
                        (void)!write(fd, "mine", 4);
                        close(fd);
                    }
                }
                if (!IdentityIs(kAlice))
                    return 2;
            }
            return 0;
        }));
    }
    // Bob's tree is whole, under one of the two names.
    const std::string bobNow = IsDir(bobdir) ? bobdir : mine;
    ASSERT_TRUE(IsDir(bobNow));
    EXPECT_EQ("b1", Sandbox::ReadFile(bobNow + "/b1"));
    EXPECT_EQ("sub/b3", Sandbox::ReadFile(bobNow + "/sub/b3"));
    // Only her files went into the bin.
    for (const std::string &n : Names(bin + "/docs")) {
        if (n == "@eaDir")
            continue;
        EXPECT_FALSE(IsDir(bin + "/docs/" + n)) << n;
        EXPECT_EQ("mine", Sandbox::ReadFile(bin + "/docs/" + n)) << n;
    }
}

// Her file exchanged for Bob's file in her directory after the checks and
// before the rename (the rename is slowed down; a second thread of hers
// exchanges once the mover has reached it): what root renamed is not what
// was checked, so it goes back under its name and nothing stays in the bin.
TEST_F(RaceTest, FileExchangedWithAnotherUsersFile) {
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    Sandbox::MakeDirs(bin + "/docs");
    PutFiles("docs", 0);
    const std::string mine = share + "/docs/mine.txt", bobs = share + "/docs/bob.txt";
    Sandbox::WriteFile(mine, "mine");
    Own(mine, kAlice);
    Sandbox::WriteFile(bobs, "bob");
    Own(bobs, kBob);
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
        namespace sys = vornrecycle::sys;
        sys::FaultArm("renameat2~500000", 0);
        std::atomic<bool> done{false};
        int exchanged = -1;
        std::thread swapper([&] {
            while (!done && sys::FaultCalls(sys::kRenameat2) == 0)
                sched_yield();
            if (!done)
                exchanged = renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, bobs.c_str(), RENAME_EXCHANGE);
        });
        const int rc = Move("docs/mine.txt");
        const int code = VLIBCErrGet();
        done = true;
        swapper.join();
        sys::FaultDisarm();
        if (exchanged != 0)
            return 3;
        if (rc != -1 || code != ERR_STAT_FAILED)
            return 4;
        return IdentityIs(kAlice) ? 0 : 2;
    }));
    EXPECT_EQ("bob", Sandbox::ReadFile(mine));
    EXPECT_EQ("mine", Sandbox::ReadFile(bobs));
    EXPECT_TRUE(Names(bin + "/docs").empty());
}

// A link that leaves the share is never followed to the source; one that
// stays inside may be.
TEST_F(RaceTest, SourceIsResolvedInsideTheShare) {
    const std::string outside = sb.Path("volume1/outside");
    Sandbox::WriteFile(outside + "/a.txt", "outside");
    Sandbox::WriteFile(outside + "/sub/c.txt", "outside");
    Sandbox::MakeDirs(share + "/docs");
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/docs/abs").c_str()));
    ASSERT_EQ(0, symlink("../../outside", (share + "/docs/rel").c_str()));
    Sandbox::WriteFile(share + "/inner/b.txt", "inner");
    ASSERT_EQ(0, symlink("../inner", (share + "/docs/in").c_str()));
    for (int caseless : {0, 1}) {
        SCOPED_TRACE(caseless);
        for (const char *rel : {"docs/abs/a.txt", "docs/rel/a.txt", "docs/ABS/a.txt"}) {
            SCOPED_TRACE(rel);
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, Move(rel, caseless));
            if (caseless == 1 || strcmp(rel, "docs/ABS/a.txt") != 0) {
                EXPECT_EQ(ERR_BAD_RELATIVE_PATH, VLIBCErrGet());
            }
            EXPECT_EQ(-1, VORNRecycleRmDirWithSharePath(share.c_str(), "docs/abs/sub", caseless, 0));
            EXPECT_EQ(ERR_BAD_RELATIVE_PATH, VLIBCErrGet());
        }
    }
    EXPECT_EQ("outside", Sandbox::ReadFile(outside + "/a.txt"));
    EXPECT_EQ("outside", Sandbox::ReadFile(outside + "/sub/c.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/abs"));
    // Inside the share: the file is moved from where it really is.
    EXPECT_EQ(0, Move("docs/in/b.txt"));
    EXPECT_EQ("inner", Sandbox::ReadFile(bin + "/inner/b.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/inner/b.txt"));
}

// On an ACL volume the right to delete is asked of what was opened: a link
// inside the share to a protected directory does not borrow the share's
// permissive ACL.
TEST_F(RaceTest, AclIsAskedOfTheRealPath) {
    sb.SetAclVolumes({"/volume1"});
    auto setAcl = [](const std::string &path, int type, unsigned id) {
        PVORNACL acl = VORNACLAlloc(1);
        ASSERT_NE(nullptr, acl);
        acl->rgEntry[0].iType = type;
        acl->rgEntry[0].uId = id;
        acl->rgEntry[0].uMask = 0x1FFF;
        ASSERT_EQ(0, VORNACLSet(path.c_str(), -1, acl));
        VORNACLFree(acl);
    };
    setAcl(share, VORN_ACL_ENTRY_EVERYONE, 0);
    Sandbox::WriteFile(share + "/secret/s.txt", "secret");
    ASSERT_EQ(0, chmod((share + "/secret").c_str(), 0777));
    setAcl(share + "/secret", VORN_ACL_ENTRY_GROUP, 4242);
    Sandbox::MakeDirs(share + "/docs");
    ASSERT_EQ(0, chmod((share + "/docs").c_str(), 0777));
    ASSERT_EQ(0, symlink("../secret", (share + "/docs/l").c_str()));
    // Caseless: the name as typed does not exist; its ACL is not the file's.
    Sandbox::WriteFile(share + "/bob/f.txt", "bob's");
    ASSERT_EQ(0, chmod((share + "/bob").c_str(), 0777));
    setAcl(share + "/bob/f.txt", VORN_ACL_ENTRY_GROUP, 4242);
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] {
        if (Move("docs/l/s.txt") != -1 || VLIBCErrGet() != ERR_PERMISSION_DENIED)
            return 1;
        if (Move("bob/F.TXT", 1) != -1 || VLIBCErrGet() != ERR_PERMISSION_DENIED)
            return 2;
        return IdentityIs(kAlice) ? 0 : 3;
    }));
    EXPECT_EQ("secret", Sandbox::ReadFile(share + "/secret/s.txt"));
    EXPECT_EQ("bob's", Sandbox::ReadFile(share + "/bob/f.txt"));
}

// Deleting for good as root follows no link below the volume's root.
TEST_F(RaceTest, DeletingForGoodFollowsNoLink) {
    const std::string outside = sb.Path("volume1/outside");
    Sandbox::WriteFile(outside + "/victim", "victim");
    Sandbox::WriteFile(outside + "/dir/x", "x");
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    ASSERT_EQ(0, symlink(outside.c_str(), (bin + "/l").c_str()));
    for (int caseless : {0, 1}) {
        SCOPED_TRACE(caseless);
        for (const char *rel : {"/l/victim", "/l/dir", "/L/victim"}) {
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((bin + rel).c_str(), caseless)) << rel;
            EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet()) << rel;
        }
        EXPECT_EQ(-1, Move("#recycle/l/victim", caseless));
    }
    EXPECT_EQ("victim", Sandbox::ReadFile(outside + "/victim"));
    EXPECT_EQ("x", Sandbox::ReadFile(outside + "/dir/x"));
    // The link itself may go.
    EXPECT_EQ(0, VORNRecycleUnlinkDirectly((bin + "/l").c_str(), 0));
    EXPECT_FALSE(Sandbox::Exists(bin + "/l"));
    EXPECT_EQ("victim", Sandbox::ReadFile(outside + "/victim"));
}

// Sixteen first movers into a share without a bin: every move succeeds.
TEST_F(RaceTest, ParallelFirstMoversAllSucceed) {
    constexpr int kMovers = 16, kEach = 30;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        for (int m = 0; m < kMovers; ++m)
            for (int k = 0; k < kEach; ++k)
                Sandbox::WriteFile(share + "/d" + std::to_string(m % 4) + "/sub/f" + std::to_string(m) + "_" +
                                       std::to_string(k),
                                   "x");
        std::vector<pid_t> pids;
        for (int m = 0; m < kMovers; ++m) {
            fflush(stdout);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int bad = 0;
                for (int k = 0; k < kEach; ++k)
                    if (Move("d" + std::to_string(m % 4) + "/sub/f" + std::to_string(m) + "_" + std::to_string(k),
                             m % 2) != 0)
                        ++bad;
                _exit(bad);
            }
            pids.push_back(pid);
        }
        int failed = 0;
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            failed += WIFEXITED(status) ? WEXITSTATUS(status) : kEach;
        }
        EXPECT_EQ(0, failed);
        EXPECT_EQ(74, static_cast<int>(Sandbox::ReadFile(bin + "/desktop.ini").size()));
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(static_cast<size_t>(kMovers / 4 * kEach + 1),
                      Names(bin + "/d" + std::to_string(d) + "/sub").size());  // and its @eaDir
    }
}

// Without ACLs a directory made in the bin stands for its source directory:
// a file that only its 0700 directory kept private stays private. The owner
// and group show, so a dropped fchown shows too (the caller's group is 100).
TEST_F(RaceTest, DeletedFileStaysPrivate) {
    Sandbox::WriteFile(share + "/home/private/secret.txt", "secret");
    Own(share + "/home", kAlice);
    Own(share + "/home/private", kAlice);
    ASSERT_EQ(0, chmod((share + "/home").c_str(), 0751));
    ASSERT_EQ(0, chmod((share + "/home/private").c_str(), 0700));
    EXPECT_EQ(0, vorntest::RunAsCaller(kAlice, [&] { return Move("home/private/secret.txt"); }));
    struct stat st;
    ASSERT_EQ(0, lstat(bin.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    ASSERT_EQ(0, lstat((bin + "/home").c_str(), &st));
    EXPECT_EQ(0751u, st.st_mode & 07777);
    EXPECT_EQ(kAlice.uid, st.st_uid);
    EXPECT_EQ(kAlice.gid, st.st_gid);
    ASSERT_EQ(0, lstat((bin + "/home/private").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(kAlice.uid, st.st_uid);
    EXPECT_EQ(kAlice.gid, st.st_gid);
    EXPECT_EQ(0, vorntest::RunAsCaller(kBob, [&] {
        const int fd = open((bin + "/home/private/secret.txt").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return 1;
        }
        return VORNRecycleUnlinkFileWithSharePath(share.c_str(), "#recycle/home/private/secret.txt", 0, 0) == -1
                   ? 0
                   : 2;
    }));
    EXPECT_EQ("secret", Sandbox::ReadFile(bin + "/home/private/secret.txt"));
}

// Caseless mode: the bin directory that exists in another case receives the
// file with its stamp and attributes, the index is told the real path, and
// the bin keeps the file's own name from disk.
TEST_F(RaceTest, CaselessModeActsOnTheNamesOnDisk) {
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    Sandbox::MakeDirs(bin + "/DOCS");
    Sandbox::WriteFile(share + "/docs/a.txt", "a");
    Sandbox::WriteFile(share + "/docs/@eaDir/a.txt/COMMENT", "note");
    ASSERT_EQ(0, Move("docs/A.TXT", 1));
    EXPECT_EQ("a", Sandbox::ReadFile(bin + "/DOCS/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/DOCS/A.TXT"));
    time_t t = 0;
    EXPECT_EQ(0, VORNShareRecycleDtimeGet((bin + "/DOCS/a.txt").c_str(), &t));
    EXPECT_EQ("note", Sandbox::ReadFile(bin + "/DOCS/@eaDir/a.txt/COMMENT"));
    const std::string index = Sandbox::ReadFile(sb.Path("var/log/vornindex.log"));
    EXPECT_NE(std::string::npos, index.find("VORNIndex\t2\t" + share + "/docs/a.txt\t" + bin + "/DOCS/a.txt\n"))
        << index;

    // A bin in another case gets its folder file, and kernel call 403 names
    // it as it is on disk.
    const std::string other2 = sb.AddShare("w2", "volume1/w2");
    sb.WriteShareConf();
    Sandbox::MakeDirs(other2 + "/#RECYCLE");
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("w2", 1, 0, 0, 0));
    EXPECT_EQ(74u, Sandbox::ReadFile(other2 + "/#RECYCLE/desktop.ini").size());
    const std::string kernel = Sandbox::ReadFile(sb.Path("var/log/vornkernel.log"));
    EXPECT_NE(std::string::npos, kernel.find("515\t" + other2 + "/#RECYCLE/desktop.ini\n")) << kernel;
}

// Attribute files are not user files: no path through "@eaDir" is taken,
// and the tree walk lets them follow their files.
TEST_F(RaceTest, AttributeFilesAreNotUserFiles) {
    Sandbox::WriteFile(share + "/docs/f.txt", "f");
    Sandbox::WriteFile(share + "/docs/@eaDir/f.txt/VORN_ACL", "flags=0\n");
    for (const char *rel : {"docs/@eaDir/f.txt/VORN_ACL", "docs/@EADIR/f.txt/VORN_ACL"}) {
        for (int caseless : {0, 1}) {
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, Move(rel, caseless)) << rel;
            EXPECT_EQ(ERR_BAD_RELATIVE_PATH, VLIBCErrGet()) << rel;
            EXPECT_EQ(-1, VORNRecycleRmDirWithSharePath(share.c_str(), "docs/@eaDir", caseless, 0));
        }
    }
    EXPECT_EQ("flags=0\n", Sandbox::ReadFile(share + "/docs/@eaDir/f.txt/VORN_ACL"));

    // The tree walk: the attributes of f.txt follow it; those of a file
    // that is gone go to the bin's "@eaDir" of the directory, never
    // removed, and nothing below "@eaDir" is moved or stamped as a file of
    // its own.
    Sandbox::WriteFile(share + "/docs/@eaDir/gone.txt/COMMENT", "orphan");
    Sandbox::WriteFile(share + "/docs/sub/g.txt", "g");
    Sandbox::WriteFile(share + "/docs/sub/@eaDir/g.txt/COMMENT", "gnote");
    EXPECT_EQ(0, VORNRecycleRmDirWithSharePath(share.c_str(), "docs", 0, 0))
        << VLIBCErrGet() << " " << VLIBCErrorGetFile() << ":" << VLIBCErrorGetLine();
    EXPECT_FALSE(Sandbox::Exists(share + "/docs"));
    EXPECT_EQ("f", Sandbox::ReadFile(bin + "/docs/f.txt"));
    EXPECT_EQ("flags=0\n", Sandbox::ReadFile(bin + "/docs/@eaDir/f.txt/VORN_ACL"));
    EXPECT_EQ("gnote", Sandbox::ReadFile(bin + "/docs/sub/@eaDir/g.txt/COMMENT"));
    EXPECT_EQ("orphan", Sandbox::ReadFile(bin + "/docs/@eaDir/gone.txt/COMMENT"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/@eaDir/gone.txt/VORN_DTIME"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/@eaDir/f.txt/@eaDir"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/@eaDir/@eaDir"));
}

// Mount points are recognised by what they are: however the path is
// written, and without the table (another device than the parent's); the
// removal of a directory already in the bin never crosses one either.
TEST_F(RaceTest, MountPointsAreNeverEnteredHoweverNamed) {
    const int rc = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace())
            return 77;
        std::unique_ptr<char, decltype(&free)> real(realpath(share.c_str(), nullptr), &free);
        const std::string s = real.get();
        const std::string mnt = s + "/t/mnt", binMnt = s + "/#recycle/old/mnt";
        Sandbox::MakeDirs(mnt);
        Sandbox::MakeDirs(binMnt);
        for (const std::string &m : {mnt, binMnt}) {
            if (mount("tmpfs", m.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
                return 77;
            Sandbox::WriteFile(m + "/inside.txt", "inside");
            Sandbox::MakeDirs(m + "/empty");
            EXPECT_EQ(0, symlink("/nowhere", (m + "/link").c_str()));
        }
        Sandbox::WriteFile(sb.Path("proc/mounts"), "tmpfs " + mnt + " tmpfs rw 0 0\n");
        auto intact = [](const std::string &m) {
            return Sandbox::ReadFile(m + "/inside.txt") == "inside" && Sandbox::Exists(m + "/empty") &&
                   Sandbox::Exists(m + "/link");
        };
        for (const char *rel : {"t//mnt", "t/mnt/", "./t/mnt", "t/./mnt"}) {
            EXPECT_EQ(0, VORNRecycleRmDirWithSharePath(s.c_str(), rel, 0, 0)) << rel;
            EXPECT_TRUE(intact(mnt)) << rel;
        }
        // Not in the table: the device tells.
        PVSZHASH empty = VLIBCSzHashAlloc(512);
        EXPECT_EQ(0, VORNRecycleRmDirWithSharePathEx(s.c_str(), "t/mnt", 0, 0, empty));
        EXPECT_EQ(-1, VORNRecycleRmDirWithSharePathEx(s.c_str(), "t/", 0, 0, empty));
        VLIBCSzHashFree(empty);
        EXPECT_TRUE(intact(mnt));
        EXPECT_FALSE(Sandbox::Exists(s + "/#recycle/t/mnt"));
        // In the bin: the tree walk's branch and deleting for good.
        EXPECT_EQ(-1, VORNRecycleRmDirWithSharePath(s.c_str(), "#recycle/old/", 0, 0));
        EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((s + "/#recycle/old").c_str(), 0));
        EXPECT_EQ(-1, VORNRecycleUnlinkDirectly((s + "/#recycle/old/mnt/").c_str(), 0));
        EXPECT_TRUE(intact(binMnt));
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(0, rc);
}

// A second file with a 254- or 255-byte name is numbered within 255 bytes.
TEST_F(RaceTest, LongNamesAreNumbered) {
    const std::string n254 = std::string(250, 'n') + ".txt", n255(255, 'm');
    for (const std::string &name : {n254, n255}) {
        for (int k = 0; k < 2; ++k) {
            Sandbox::WriteFile(share + "/docs/" + name, "v" + std::to_string(k));
            ASSERT_EQ(0, Move("docs/" + name)) << VLIBCErrGet();
        }
    }
    EXPECT_EQ("v1", Sandbox::ReadFile(bin + "/docs/" + std::string(249, 'n') + "_1.txt"));
    EXPECT_EQ("v1", Sandbox::ReadFile(bin + "/docs/" + std::string(253, 'm') + "_1"));
    EXPECT_EQ("v0", Sandbox::ReadFile(bin + "/docs/" + n254));
}

// Deleting for good takes the file's attributes along; a stamp is never
// made for a file that is not there.
TEST_F(RaceTest, AttributesGoWithTheFileAndNeverComeAlone) {
    Sandbox::WriteFile(share + "/docs/f.txt", "f");
    Sandbox::WriteFile(share + "/docs/@eaDir/f.txt/COMMENT", "old note");
    ASSERT_EQ(0, VORNRecycleUnlinkDirectly((share + "/docs/f.txt").c_str(), 0));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/@eaDir/f.txt"));
    Sandbox::WriteFile(share + "/docs/f.txt", "new");
    time_t t = 0;
    EXPECT_EQ(-1, VORNShareRecycleDtimeGet((share + "/docs/f.txt").c_str(), &t));

    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(-1, VORNShareRecycleDtimeSet((share + "/docs/missing.txt").c_str(), 1300000000));
    EXPECT_EQ(ERR_OPEN_FAILED, VLIBCErrGet());
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/@eaDir/missing.txt"));
}

}  // namespace
