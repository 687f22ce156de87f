// The moves of a file-system front: a directory held by the front and a name
// in it, on a worker thread whose effective identity is its caller's (real
// and saved user id 0), as a threaded front runs each request. What lands in
// the bin, what is refused, what a user swapping names meanwhile gets, and
// that the thread's identity is as it was after every call.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_front.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

using vorntest::Sandbox;
namespace vr = vornrecycle;
namespace sys = vornrecycle::sys;

namespace {


using User = ThreadUser;
const User kAlice{1001, 100, {100, 5000}};
const User kBob{1002, 100, {100}};


struct stat Lstat(const std::string &path) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    (void)lstat(path.c_str(), &st);
    return st;
}

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Own(const std::string &path, const User &u) {
    ASSERT_EQ(0, lchown(path.c_str(), u.uid, u.gid)) << path;
}

void WriteAttr(const std::string &path, const char *szName, const std::string &text) {
    vr::UniqueFd fd(VORNEAOpen(0, path.c_str(), szName, O_WRONLY | O_CREAT | O_TRUNC, 0));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd.get(), text.data(), text.size()));
}

std::string ReadAttr(const std::string &path, const char *szName) {
    vr::UniqueFd fd(VORNEAOpen(0, path.c_str(), szName, O_RDONLY, 0));
    char buf[256] = {0};
    if (!fd.valid() || read(fd.get(), buf, sizeof(buf) - 1) < 0)
        return "(none)";
    return buf;
}

bool Stamped(const std::string &path) {
    time_t t = 0;
    return VORNShareRecycleDtimeGet(path.c_str(), &t) == 0 && t > 0;
}

class FrontTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        // alice's directory with alice's file
        Sandbox::MakeDirs(share + "/docs");
        Own(share + "/docs", kAlice);
        Sandbox::WriteFile(share + "/docs/a.txt", "alice's text");
        Own(share + "/docs/a.txt", kAlice);
        vr::UniqueFd shareFd(open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(shareFd.valid());
        ASSERT_EQ(0, vr::FrontShareOpen(&front, share.c_str(), shareFd.get(), 0, 0));
    }
    // The bin with root's "docs" in it, as movers make it before a race.
    void MakeBin() {
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        Sandbox::MakeDirs(bin + "/docs");
    }
    // The directory as the front holds it.
    vr::UniqueFd Dir(const std::string &rel) const {
        return vr::UniqueFd(open((share + "/" + rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    std::string share, bin;
    vr::FrontShare front;
};

TEST_F(FrontTest, FileIsMovedNumberedStampedAndKeepsItsOwner) {
    MakeBin();
    Sandbox::WriteFile(bin + "/docs/a.txt", "older");
    vr::UniqueFd docs = Dir("docs");
    vr::FrontMoved moved;
    EXPECT_EQ(0, OnThreadAs(kAlice, [&] { return vr::FrontMoveAt(front, docs.get(), "a.txt", &moved) == 0 ? 0 : 1; }));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/a.txt"));
    EXPECT_EQ("older", Sandbox::ReadFile(bin + "/docs/a.txt"));
    const std::string landed = bin + "/docs/a_1.txt";
    EXPECT_EQ("alice's text", Sandbox::ReadFile(landed));
    EXPECT_EQ(kAlice.uid, Lstat(landed).st_uid);
    EXPECT_TRUE(Stamped(landed));
    EXPECT_EQ("docs/a.txt", moved.relPath);
    EXPECT_EQ(landed, moved.binPath);
}

// A link is moved as itself whatever it leads to: its text stays, its
// target is not touched, the stamp is the link's own.
TEST_F(FrontTest, SymbolicLinkIsMovedAsItself) {
    const std::string outside = sb.Path("volume1/outside.txt");
    Sandbox::WriteFile(outside, "outside");
    Sandbox::WriteFile(share + "/docs/target.txt", "target");
    const struct {
        const char *szName;
        std::string text;
    } cases[] = {
        {"in.lnk", "target.txt"},
        {"out.lnk", outside},
        {"dangling.lnk", "nothing-here"},
    };
    vr::UniqueFd docs = Dir("docs");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string link = share + "/docs/" + c.szName;
        ASSERT_EQ(0, symlink(c.text.c_str(), link.c_str()));
        ASSERT_EQ(0, lchown(link.c_str(), kAlice.uid, kAlice.gid));
        vr::FrontMoved moved;
        EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
            return vr::FrontMoveAt(front, docs.get(), c.szName, &moved) == 0 ? 0 : VLIBCErrGet();
        }));
        const std::string landed = bin + "/docs/" + c.szName;
        EXPECT_EQ(landed, moved.binPath);
        EXPECT_FALSE(Sandbox::Exists(link));
        ASSERT_TRUE(S_ISLNK(Lstat(landed).st_mode));
        char buf[4096] = {0};
        ASSERT_GT(readlink(landed.c_str(), buf, sizeof(buf) - 1), 0);
        EXPECT_EQ(c.text, buf);
        EXPECT_EQ(kAlice.uid, Lstat(landed).st_uid);
        EXPECT_TRUE(Stamped(landed));
    }
    EXPECT_EQ("target", Sandbox::ReadFile(share + "/docs/target.txt"));
    EXPECT_EQ("outside", Sandbox::ReadFile(outside));
    // No stamp, no attribute directory next to the targets.
    EXPECT_FALSE(Stamped(share + "/docs/target.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/docs/@eaDir"));
    EXPECT_FALSE(Sandbox::Exists(sb.Path("volume1/@eaDir")));
}

// Without the right to delete, neither a move nor a version: a sticky
// directory where the file and the directory are another's, and a 0755
// directory of another owner.
TEST_F(FrontTest, CallerWithoutTheRightIsRefused) {
    const struct {
        const char *szDir;
        mode_t mode;
    } cases[] = {{"sticky", 01777}, {"bobs", 0755}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szDir);
        const std::string dir = share + "/" + c.szDir;
        Sandbox::MakeDirs(dir);
        Own(dir, kBob);
        ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
        Sandbox::WriteFile(dir + "/b.txt", "bob's");
        Own(dir + "/b.txt", kBob);
        vr::UniqueFd dirFd = Dir(c.szDir);
        const struct stat st = Lstat(dir + "/b.txt");
        EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
            vr::FrontMoved moved;
            if (vr::FrontMoveAt(front, dirFd.get(), "b.txt", &moved) != -1 || VLIBCErrGet() != ERR_PERMISSION_DENIED)
                return 1;
            vr::FrontVersion version;
            if (vr::FrontKeepVersionAt(front, dirFd.get(), "b.txt", st, &version) != -1 ||
                VLIBCErrGet() != ERR_PERMISSION_DENIED)
                return 2;
            return 0;
        }));
        EXPECT_EQ("bob's", Sandbox::ReadFile(dir + "/b.txt"));
        EXPECT_EQ(1u, Lstat(dir + "/b.txt").st_nlink);
        EXPECT_FALSE(Sandbox::Exists(bin + "/" + c.szDir));
    }
    // The owner of the sticky directory's file may.
    vr::UniqueFd sticky = Dir("sticky");
    EXPECT_EQ(0, OnThreadAs(kBob, [&] { return vr::FrontMoveAt(front, sticky.get(), "b.txt", nullptr); }));
    EXPECT_EQ("bob's", Sandbox::ReadFile(bin + "/sticky/b.txt"));
}

// Inside the bin a deletion is for good, with the caller's rights; a link
// there goes, its target stays.
TEST_F(FrontTest, NameInsideTheBinIsDeletedForGood) {
    MakeBin();
    Own(bin + "/docs", kAlice);
    Sandbox::WriteFile(bin + "/docs/old.txt", "old");
    Own(bin + "/docs/old.txt", kAlice);
    ASSERT_EQ(0, symlink("../../docs/a.txt", (bin + "/docs/old.lnk").c_str()));
    vr::UniqueFd binDocs = Dir("#recycle/docs");
    for (const char *szName : {"old.txt", "old.lnk"}) {
        SCOPED_TRACE(szName);
        vr::FrontMoved moved;
        moved.binPath = "unset";
        EXPECT_EQ(0, OnThreadAs(kAlice, [&] { return vr::FrontMoveAt(front, binDocs.get(), szName, &moved); }));
        EXPECT_EQ(std::string("#recycle/docs/") + szName, moved.relPath);
        EXPECT_EQ("", moved.binPath);
    }
    EXPECT_TRUE(Names(bin + "/docs").empty());
    EXPECT_EQ("alice's text", Sandbox::ReadFile(share + "/docs/a.txt"));
}

// A version is one more name of the very file (numbered when taken),
// stamped; the file is untouched. Undone, the name goes with its stamp, and
// only while it still leads to the version.
TEST_F(FrontTest, VersionIsAHardLinkThatCanBeTakenBack) {
    MakeBin();
    Sandbox::WriteFile(bin + "/docs/a.txt", "older");
    const std::string file = share + "/docs/a.txt";
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    WriteAttr(file, "NOTE", "a note");
    vr::UniqueFd docs = Dir("docs");
    const struct stat st = Lstat(file);
    vr::FrontVersion version;
    EXPECT_EQ(0, OnThreadAs(kAlice, [&] { return vr::FrontKeepVersionAt(front, docs.get(), "a.txt", st, &version); }));
    const std::string kept = bin + "/docs/a_1.txt";
    EXPECT_EQ(kept, version.where.binPath);
    EXPECT_EQ("docs/a.txt", version.where.relPath);
    EXPECT_EQ("a_1.txt", version.name);
    EXPECT_EQ(st.st_ino, Lstat(kept).st_ino);
    EXPECT_EQ(2u, Lstat(file).st_nlink);
    EXPECT_EQ(0640u, Lstat(file).st_mode & 07777);
    EXPECT_EQ("alice's text", Sandbox::ReadFile(file));
    EXPECT_EQ("older", Sandbox::ReadFile(bin + "/docs/a.txt"));
    EXPECT_TRUE(Stamped(kept));
    EXPECT_FALSE(Stamped(file));
    // The attributes are copied: the file keeps its own.
    EXPECT_EQ("a note", ReadAttr(kept, "NOTE"));
    EXPECT_EQ("a note", ReadAttr(file, "NOTE"));

    EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
        vr::FrontVersionUndo(&version);
        return 0;
    }));
    EXPECT_FALSE(Sandbox::Exists(kept));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/@eaDir/a_1.txt"));
    EXPECT_EQ(1u, Lstat(file).st_nlink);
    EXPECT_EQ("alice's text", Sandbox::ReadFile(file));

    // Taken from the bin and another file under its name since: that one stays.
    vr::FrontVersion again;
    ASSERT_EQ(0, OnThreadAs(kAlice, [&] { return vr::FrontKeepVersionAt(front, docs.get(), "a.txt", st, &again); }));
    ASSERT_EQ(0, unlink(kept.c_str()));
    Sandbox::WriteFile(kept, "another");
    EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
        vr::FrontVersionUndo(&again);
        return 0;
    }));
    EXPECT_EQ("another", Sandbox::ReadFile(kept));
}

TEST_F(FrontTest, CopyVersionHasTheContentOwnerModeAndTimes) {
    const std::string file = share + "/docs/a.txt";
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    WriteAttr(file, "NOTE", "a note");
    const struct timespec times[2] = {{1200000000, 5}, {1300000000, 7}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), times, 0));
    vr::UniqueFd docs = Dir("docs");
    // The front's descriptor, as it may hold one: read, write-only, O_PATH.
    const struct {
        int iFlags;
        const char *szLanded;
    } cases[] = {{O_RDONLY, "a.txt"}, {O_WRONLY, "a_1.txt"}, {O_PATH, "a_2.txt"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szLanded);
        vr::UniqueFd fileFd(open(file.c_str(), c.iFlags | O_CLOEXEC));
        ASSERT_TRUE(fileFd.valid());
        vr::FrontMoved moved;
        EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
            return vr::FrontCopyVersionAt(front, docs.get(), "a.txt", fileFd.get(), &moved) == 0 ? 0 : VLIBCErrGet();
        }));
        const std::string copy = bin + "/docs/" + c.szLanded;
        EXPECT_EQ(copy, moved.binPath);
        EXPECT_EQ("alice's text", Sandbox::ReadFile(copy));
        const struct stat st = Lstat(copy);
        EXPECT_NE(Lstat(file).st_ino, st.st_ino);
        EXPECT_EQ(kAlice.uid, st.st_uid);
        EXPECT_EQ(kAlice.gid, st.st_gid);
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ(1300000000, st.st_mtim.tv_sec);
        EXPECT_EQ(7, st.st_mtim.tv_nsec);
        EXPECT_TRUE(Stamped(copy));
        EXPECT_EQ("a note", ReadAttr(copy, "NOTE"));
    }
    EXPECT_EQ(1u, Lstat(file).st_nlink);
    EXPECT_EQ("alice's text", Sandbox::ReadFile(file));
    EXPECT_EQ(1300000000, Lstat(file).st_mtim.tv_sec);
}

// A file of two names, or an empty one, gets no copy; a copy that fails
// midway leaves nothing in the bin, and one whose file systems cannot copy
// ranges is made by reading.
TEST_F(FrontTest, CopyVersionIsRefusedOrLeavesNothingOnFailure) {
    MakeBin();
    const std::string file = share + "/docs/a.txt";
    vr::UniqueFd docs = Dir("docs");
    vr::UniqueFd fileFd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    Sandbox::WriteFile(share + "/docs/empty.txt", "");
    Own(share + "/docs/empty.txt", kAlice);
    vr::UniqueFd emptyFd(open((share + "/docs/empty.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(0, link(file.c_str(), (share + "/docs/second.txt").c_str()));
    EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
        if (vr::FrontCopyVersionAt(front, docs.get(), "a.txt", fileFd.get(), nullptr) != -1 ||
            VLIBCErrGet() != ERR_BAD_PARAMETERS)
            return 1;
        if (vr::FrontCopyVersionAt(front, docs.get(), "empty.txt", emptyFd.get(), nullptr) != -1 ||
            VLIBCErrGet() != ERR_BAD_PARAMETERS)
            return 2;
        return 0;
    }));
    EXPECT_TRUE(Names(bin + "/docs").empty());
    ASSERT_EQ(0, unlink((share + "/docs/second.txt").c_str()));

    const struct {
        const char *szFault;
        int iErrno;
        bool blMade;
    } cases[] = {
        {"copy_file_range", EIO, false},
        {"copy_file_range,pread", EXDEV, false},
        {"copy_file_range,write", EXDEV, false},  // the reading copy's write
        {"fchown", EPERM, false},
        {"fchmod", EPERM, false},
        {"futimens", EPERM, false},
        {"copy_file_range", EXDEV, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szFault);
        vr::FrontMoved moved;
        const int rc = OnThreadAs(kAlice, [&] {
            sys::FaultArm(c.szFault, c.iErrno);
            const int r = vr::FrontCopyVersionAt(front, docs.get(), "a.txt", fileFd.get(), &moved);
            sys::FaultDisarm();
            return r == 0 ? 0 : 1;
        });
        EXPECT_EQ(c.blMade ? 0 : 1, rc);
        if (c.blMade) {
            EXPECT_EQ("alice's text", Sandbox::ReadFile(bin + "/docs/a.txt"));
            EXPECT_EQ(kAlice.uid, Lstat(bin + "/docs/a.txt").st_uid);
        } else {
            EXPECT_TRUE(Names(bin + "/docs").empty());
        }
    }
    EXPECT_EQ("alice's text", Sandbox::ReadFile(file));
}

// The directory the front holds was removed, or moved out of the share,
// since the front looked it up: nothing is done in it.
TEST_F(FrontTest, DirectoryRemovedOrMovedOutsideIsRefused) {
    Sandbox::MakeDirs(share + "/gone");
    Sandbox::MakeDirs(share + "/away");
    Sandbox::WriteFile(share + "/away/f.txt", "away");
    ASSERT_EQ(0, chmod((share + "/away").c_str(), 0777));
    vr::UniqueFd gone = Dir("gone"), away = Dir("away");
    ASSERT_EQ(0, rmdir((share + "/gone").c_str()));
    const std::string outside = sb.Path("volume1/away");
    ASSERT_EQ(0, rename((share + "/away").c_str(), outside.c_str()));
    vr::UniqueFd fileFd(open((outside + "/f.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const struct stat st = Lstat(outside + "/f.txt");
    const struct {
        int dirFd;
        int code;
    } cases[] = {{gone.get(), ERR_STAT_FAILED}, {away.get(), ERR_BAD_RELATIVE_PATH}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
            if (vr::FrontMoveAt(front, c.dirFd, "f.txt", nullptr) != -1 || VLIBCErrGet() != c.code)
                return 1;
            vr::FrontVersion version;
            if (vr::FrontKeepVersionAt(front, c.dirFd, "f.txt", st, &version) != -1 || VLIBCErrGet() != c.code)
                return 2;
            if (vr::FrontCopyVersionAt(front, c.dirFd, "f.txt", fileFd.get(), nullptr) != -1 ||
                VLIBCErrGet() != c.code)
                return 3;
            return 0;
        }));
    }
    EXPECT_EQ("away", Sandbox::ReadFile(outside + "/f.txt"));
    EXPECT_EQ(1u, Lstat(outside + "/f.txt").st_nlink);
    EXPECT_FALSE(Sandbox::Exists(bin));
}

// Between the front's look at the name and the rename (or link), alice
// exchanges her file for bob's file or for a link to it: nothing of bob's
// is moved or kept, and what was exchanged is back where alice put it.
TEST_F(FrontTest, NameSwappedBeforeTheMoveMovesNothingElse) {
    MakeBin();
    const std::string mine = share + "/docs/mine.txt", other = share + "/docs/other";
    const std::string bobs = share + "/docs/bob.txt";
    Sandbox::WriteFile(bobs, "bob's");
    Own(bobs, kBob);
    const struct {
        bool blLink;     // other is a link to bob's file, else bob's file itself
        bool blVersion;  // FrontKeepVersionAt, else FrontMoveAt
        const char *szSlow;
        sys::Call slowCall;
    } cases[] = {
        {false, false, "renameat2~300000", sys::kRenameat2},
        {true, false, "renameat2~300000", sys::kRenameat2},
        {false, true, "linkat~300000", sys::kLinkat},
        {true, true, "linkat~300000", sys::kLinkat},
    };
    vr::UniqueFd docs = Dir("docs");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.blLink ? "link " : "file ") + (c.blVersion ? "version" : "move"));
        (void)unlink(mine.c_str());
        (void)unlink(other.c_str());
        Sandbox::WriteFile(mine, "mine");
        Own(mine, kAlice);
        if (c.blLink) {
            ASSERT_EQ(0, symlink("bob.txt", other.c_str()));
            ASSERT_EQ(0, lchown(other.c_str(), kAlice.uid, kAlice.gid));
        } else {
            ASSERT_EQ(0, link(bobs.c_str(), other.c_str()));  // bob's file under a name in alice's directory
        }
        const struct stat mineSt = Lstat(mine), otherSt = Lstat(other);
        EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
            sys::FaultArm(c.szSlow, 0);
            std::atomic<bool> done{false};
            int exchanged = -1;
            std::thread swapper([&] {
                if (syscall(kSetresuid, -1, kAlice.uid, -1) != 0)
                    return;
                while (!done && sys::FaultCalls(c.slowCall) == 0)
                    sched_yield();
                if (!done)
                    exchanged = renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            });
            int rc;
            if (c.blVersion) {
                vr::FrontVersion version;
                rc = vr::FrontKeepVersionAt(front, docs.get(), "mine.txt", mineSt, &version);
            } else {
                rc = vr::FrontMoveAt(front, docs.get(), "mine.txt", nullptr);
            }
            const int code = VLIBCErrGet();
            done = true;
            swapper.join();
            sys::FaultDisarm();
            if (exchanged != 0)
                return 3;
            return rc == -1 && code == ERR_STAT_FAILED ? 0 : 4;
        }));
        // The exchange stands: mine.txt is what other was, and the other way round.
        EXPECT_EQ(otherSt.st_ino, Lstat(mine).st_ino);
        EXPECT_EQ(mineSt.st_ino, Lstat(other).st_ino);
        EXPECT_EQ("bob's", Sandbox::ReadFile(bobs));
        EXPECT_EQ(c.blLink ? 1u : 2u, Lstat(bobs).st_nlink);
        EXPECT_EQ(1u, Lstat(other).st_nlink);
        EXPECT_TRUE(Names(bin + "/docs").empty());
    }
}

// Root could not be taken, or given back: the thread's identity is the
// caller's on the failed way out; a failed restore is recorded over a
// success.
TEST_F(FrontTest, IdentityComesBackWhenTheSwitchFails) {
    vr::UniqueFd docs = Dir("docs");
    EXPECT_EQ(0, OnThreadAs(kAlice, [&] {
        sys::FaultArm("setresuid@1", EPERM);
        const int rc = vr::FrontMoveAt(front, docs.get(), "a.txt", nullptr);
        const int code = VLIBCErrGet();
        sys::FaultDisarm();
        return rc == -1 && code == ERR_SYSTEM_FAILED ? 0 : 1;
    }));
    EXPECT_EQ("alice's text", Sandbox::ReadFile(share + "/docs/a.txt"));
    // The restore fails: still root, and told so.
    int rc = -2, code = 0;
    uid_t euidAfter = 1;
    std::thread worker([&] {
        if (syscall(kSetgroups, kAlice.groups.size(), kAlice.groups.data()) != 0 ||
            syscall(kSetresgid, -1, kAlice.gid, -1) != 0 || syscall(kSetresuid, -1, kAlice.uid, -1) != 0)
            return;
        sys::FaultArm("setresuid@2", EPERM);
        rc = vr::FrontMoveAt(front, docs.get(), "a.txt", nullptr);
        code = VLIBCErrGet();
        sys::FaultDisarm();
        euidAfter = geteuid();
    });
    worker.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(ERR_SYSTEM_FAILED, code);
    EXPECT_EQ(0u, euidAfter);
    EXPECT_EQ("alice's text", Sandbox::ReadFile(bin + "/docs/a.txt"));
}

}  // namespace
