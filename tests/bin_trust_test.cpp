// Bins and bin directories that users can reach: a bin or a directory of
// one that another user made first, a file where a directory of the bin must
// go, the sticky top of an open bin, rights that could not be given, and
// what deleting for good leaves behind. Real users (uid 1001, 1002) in
// forked children, as the file services call the library.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/recycle_bin.h"
#include "internal/sys.h"
#include "reliability.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Caller;
using vorntest::LogCapture;
using vorntest::RunAsCaller;
using vorntest::Sandbox;
namespace sys = vornrecycle::sys;

namespace {

const Caller kAlice{1001, 100, {100}};
const Caller kBob{1002, 1002, {1002}};

struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

Owner OwnerOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

bool operator==(const Owner &a, const Owner &b) {
    return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode;
}

std::ostream &operator<<(std::ostream &os, const Owner &o) {
    return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

class BinTrustTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: users who plant, and a mover that becomes root";
        share = sb.AddShare("work", "volume1/work");
        bin = share + "/#recycle";
        ASSERT_EQ(0, chmod(share.c_str(), 0777));  // as shares are
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    }
    // share/rel with content, and every directory on its way below the
    // share, owned by c; the directories get mode dirMode.
    std::string PutAs(const Caller &c, const std::string &rel, const std::string &content, mode_t dirMode) {
        const std::string path = share + "/" + rel;
        Sandbox::WriteFile(path, content);
        EXPECT_EQ(0, lchown(path.c_str(), c.uid, c.gid));
        for (std::string d = path.substr(0, path.rfind('/')); d.size() > share.size(); d = d.substr(0, d.rfind('/'))) {
            EXPECT_EQ(0, chown(d.c_str(), c.uid, c.gid));
            EXPECT_EQ(0, chmod(d.c_str(), dirMode));
        }
        return path;
    }
    // A directory made by c, as c, with a file of c's in it.
    void PlantAs(const Caller &c, const std::string &dir) {
        ASSERT_EQ(0, RunAsCaller(c, [&] {
            if (mkdir(dir.c_str(), 0777) != 0 || chmod(dir.c_str(), 0777) != 0)
                return 1;
            const int fd = open((dir + "/planted.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                return 2;
            close(fd);
            return 0;
        }));
    }
    int MoveAs(const Caller &c, const std::string &rel, int caseless = 0) {
        return RunAsCaller(c, [&] {
            if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), caseless, 0) != 0)
                return 10 + (VLIBCErrGet() >> 8);
            return 0;
        });
    }
    int TreeAs(const Caller &c, const std::string &rel) {
        return RunAsCaller(c, [&] {
            if (VORNRecycleRmDirWithSharePath(share.c_str(), rel.c_str(), 0, 0) != 0)
                return 10 + (VLIBCErrGet() >> 8);
            return 0;
        });
    }
    // Whether c can open path for reading.
    static bool Readable(const Caller &c, const std::string &path) {
        return RunAsCaller(c, [&] {
                   const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                   if (fd < 0)
                       return 1;
                   close(fd);
                   return 0;
               }) == 0;
    }
    std::string share, bin;
};

// A "#recycle" that a user made before any bin existed is set aside, still
// hers and as she left it; the bin is made anew and the neighbour's file
// lands in it only. So for a bin found ignoring case, and for bin creation
// itself.
TEST_F(BinTrustTest, PlantedBinIsSetAside) {
    static const struct {
        const char *planted;
        int caseless;
        bool mkbin;  // made by VORNRecycleMkdirBinShare, not by the move
        const char *aside;
    } cases[] = {
        {"#recycle", 0, false, "#recycle_1"},
        {"#RECYCLE", 1, false, "#RECYCLE_1"},
        {"#recycle", 0, true, "#recycle_1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.planted);
        VLIBCExec("/bin/rm", "-rf", (share + "/" + c.planted).c_str(), nullptr, nullptr);
        VLIBCExec("/bin/rm", "-rf", (share + "/" + c.aside).c_str(), nullptr, nullptr);
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        PlantAs(kAlice, share + "/" + c.planted);
        const std::string secret = PutAs(kBob, "private/secret.txt", "bob's", 0700);
        if (c.mkbin) {
            LogCapture log;
            ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", c.caseless, 0, 0, 0));
            EXPECT_NE(std::string::npos, log.Text().find("set aside as " + std::string(c.aside))) << log.Text();
        }
        ASSERT_EQ(0, MoveAs(kBob, "private/secret.txt", c.caseless));
        EXPECT_EQ((Owner{0, 0, 01777}), OwnerOf(bin));
        EXPECT_TRUE(Sandbox::Exists(bin + "/desktop.ini"));
        EXPECT_EQ("bob's", Sandbox::ReadFile(bin + "/private/secret.txt"));
        EXPECT_FALSE(Readable(kAlice, bin + "/private/secret.txt"));
        // Hers as she made it, and nothing more.
        const std::string aside = share + "/" + c.aside;
        EXPECT_EQ((Owner{kAlice.uid, kAlice.gid, 0777}), OwnerOf(aside));
        const vorntest::Snapshot left = vorntest::TakeSnapshot(aside);
        ASSERT_EQ(1u, left.size());
        EXPECT_EQ("planted.txt", left.begin()->first);
    }
}

// A directory below the bin is used only when it is root's or has exactly
// the owner, group and mode of the source directory it stands for; any
// other is set aside within its parent, and the directory made anew.
TEST_F(BinTrustTest, PlantedBinDirectoryIsSetAside) {
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    static const struct {
        const char *what;
        bool tree;
        bool plant;      // alice makes #recycle/private first
        bool bobsOwn;    // bob's own from an earlier deletion, with another mode
        bool setAside;
    } cases[] = {
        {"a neighbour's, file move", false, true, false, true},
        {"a neighbour's, tree move", true, true, false, true},
        {"the owner's, as the mover made it", false, false, false, false},
        {"the owner's, with another mode", false, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBCExec("/bin/rm", "-rf", (bin + "/private").c_str(), nullptr, nullptr);
        VLIBCExec("/bin/rm", "-rf", (bin + "/private_1").c_str(), nullptr, nullptr);
        PutAs(kBob, "private/old.txt", "earlier", 0700);
        ASSERT_EQ(0, MoveAs(kBob, "private/old.txt"));  // the mover makes #recycle/private, bob's 0700
        if (c.plant) {
            VLIBCExec("/bin/rm", "-rf", (bin + "/private").c_str(), nullptr, nullptr);
            PlantAs(kAlice, bin + "/private");
        }
        if (c.bobsOwn) {
            ASSERT_EQ(0, chmod((bin + "/private").c_str(), 0755));
        }
        PutAs(kBob, "private/secret.txt", "bob's", 0700);
        ASSERT_EQ(0, c.tree ? TreeAs(kBob, "private") : MoveAs(kBob, "private/secret.txt"));
        EXPECT_EQ("bob's", Sandbox::ReadFile(bin + "/private/secret.txt"));
        EXPECT_EQ((Owner{kBob.uid, kBob.gid, 0700}), OwnerOf(bin + "/private"));
        EXPECT_FALSE(Readable(kAlice, bin + "/private/secret.txt"));
        EXPECT_EQ(c.setAside, Sandbox::Exists(bin + "/private_1"));
        if (c.plant) {
            EXPECT_EQ((Owner{kAlice.uid, kAlice.gid, 0777}), OwnerOf(bin + "/private_1"));
            EXPECT_EQ(1u, vorntest::TakeSnapshot(bin + "/private_1").size());  // planted.txt only
        } else if (c.bobsOwn) {
            EXPECT_EQ("earlier", Sandbox::ReadFile(bin + "/private_1/old.txt"));  // his, untouched
        } else {
            EXPECT_EQ("earlier", Sandbox::ReadFile(bin + "/private/old.txt"));
        }
    }
}

// A file where a directory of the bin must go keeps its place; the
// directory is numbered as taken file names are, and every later move of
// that directory, of a file or of a tree, finds the same numbered one. A
// numbered name that holds a directory of somebody else's is passed by.
TEST_F(BinTrustTest, FileWhereADirectoryMustGoNumbersTheDirectory) {
    PutAs(kAlice, "report", "the report file", 0777);
    ASSERT_EQ(0, MoveAs(kAlice, "report"));
    PutAs(kAlice, "report/x.txt", "x", 0755);
    ASSERT_EQ(0, MoveAs(kAlice, "report/x.txt"));
    PutAs(kAlice, "report/y.txt", "y", 0755);
    ASSERT_EQ(0, MoveAs(kAlice, "report/y.txt"));
    PutAs(kAlice, "report/sub/z.txt", "z", 0755);
    ASSERT_EQ(0, TreeAs(kAlice, "report"));
    EXPECT_FALSE(Sandbox::Exists(share + "/report"));
    EXPECT_EQ("the report file", Sandbox::ReadFile(bin + "/report"));
    EXPECT_EQ("x", Sandbox::ReadFile(bin + "/report_1/x.txt"));
    EXPECT_EQ("y", Sandbox::ReadFile(bin + "/report_1/y.txt"));
    EXPECT_EQ("z", Sandbox::ReadFile(bin + "/report_1/sub/z.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/report_2"));

    PutAs(kAlice, "notes", "the notes file", 0777);
    ASSERT_EQ(0, MoveAs(kAlice, "notes"));
    PlantAs(kBob, bin + "/notes_1");
    PutAs(kAlice, "notes/a.txt", "a", 0700);
    ASSERT_EQ(0, MoveAs(kAlice, "notes/a.txt"));
    EXPECT_EQ("a", Sandbox::ReadFile(bin + "/notes_2/a.txt"));
    EXPECT_EQ((Owner{kAlice.uid, kAlice.gid, 0700}), OwnerOf(bin + "/notes_2"));
    EXPECT_EQ(1u, vorntest::TakeSnapshot(bin + "/notes_1").size());  // bob's planted.txt only
}

// The top of an open bin is shared by the share's users: none of them may
// remove or rename what another one's deletion put there.
TEST_F(BinTrustTest, OpenBinTopIsSticky) {
    ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    EXPECT_EQ((Owner{0, 0, 01777}), OwnerOf(bin));
    PutAs(kAlice, "mine.txt", "alice's", 0777);
    PutAs(kAlice, "docs/a.txt", "alice's a", 0777);
    ASSERT_EQ(0, MoveAs(kAlice, "mine.txt"));
    ASSERT_EQ(0, MoveAs(kAlice, "docs/a.txt"));
    EXPECT_EQ(0, RunAsCaller(kBob, [&] {
        if (unlink((bin + "/mine.txt").c_str()) == 0 || rename((bin + "/mine.txt").c_str(), (bin + "/x").c_str()) == 0)
            return 1;
        if (rename((bin + "/docs").c_str(), (bin + "/docs.old").c_str()) == 0)
            return 2;  // (his own "docs" in its place would get her next file)
        return 0;
    }));
    EXPECT_EQ("alice's", Sandbox::ReadFile(bin + "/mine.txt"));
    EXPECT_EQ("alice's a", Sandbox::ReadFile(bin + "/docs/a.txt"));
}

// The rights of a bin are what is on disk afterwards: a change that did not
// happen is a failure, except where the file system cannot hold it (it
// refuses the change to root, and the directory shows what the mount gives
// every directory: its parent's owner, group and mode).
TEST_F(BinTrustTest, BinRightsAreCheckedOnDisk) {
    const std::string holder = sb.Path("volume1/holder");
    const std::string dir = holder + "/#recycle";
    static const struct {
        const char *what;
        bool asAlice;
        const char *fault;  // seam spec, errno from err
        int err;
        uid_t dirOwner;     // the directory's owner (group 100 for 1001, else 0), mode 0755
        uid_t holderOwner;
        int rc;
    } cases[] = {
        {"a user asks", true, nullptr, 0, 0, 0, -1},
        {"chown fails", false, "fchown", EIO, 1001, 0, -1},
        {"refused, and the owner is the parent's", false, "fchown,fchmod", EPERM, 1001, 1001, 0},
        {"refused, and the owner is not the parent's", false, "fchown,fchmod", EPERM, 1001, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VLIBCExec("/bin/rm", "-rf", holder.c_str(), nullptr, nullptr);
        Sandbox::MakeDirs(dir, 0755);
        for (const std::string &p : {holder, dir}) {
            const uid_t uid = p == holder ? c.holderOwner : c.dirOwner;
            ASSERT_EQ(0, chown(p.c_str(), uid, uid ? 100 : 0));
            ASSERT_EQ(0, chmod(p.c_str(), 0755));
        }
        const Owner before = OwnerOf(dir);
        EXPECT_EQ(0, vorntest::RunInChild([&] {
            if (c.asAlice && !vorntest::BecomeCaller(kAlice))
                return 100;
            if (c.fault)
                sys::FaultArm(c.fault, c.err);
            VLIBCErrSetEx(0, "", 0);
            const int rc = VORNRecycleACLChmodBin(dir.c_str(), 1);
            sys::FaultDisarm();
            if (rc != c.rc)
                return 1;
            return rc == 0 || VLIBCErrGet() == ERR_SYSTEM_FAILED ? 0 : 2;
        }));
        if (c.asAlice) {
            EXPECT_EQ(before, OwnerOf(dir));  // nothing changed, and the call says so
        }
    }
    // Bin creation fails with it: the mode of a new bin cannot be set.
    VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
    EXPECT_EQ(0, vorntest::RunInChild([&] {
        sys::FaultArm("fchmod", EIO);
        const int rc = vornrecycle::RecycleBinMkdir(share.c_str(), 0, 1);
        sys::FaultDisarm();
        return rc == -1 && VLIBCErrGet() == ERR_SYSTEM_FAILED ? 0 : 1;
    }));
}

// A leading "/" of a relative path is an empty component: the file below
// the share is moved, as the joined path names it.
TEST_F(BinTrustTest, LeadingSlashIsAnEmptyComponent) {
    PutAs(kAlice, "docs/a.txt", "a", 0777);
    PutAs(kAlice, "docs/b.txt", "b", 0777);
    PutAs(kAlice, "tree/sub/c.txt", "c", 0777);
    EXPECT_EQ(0, MoveAs(kAlice, "/docs/a.txt"));
    EXPECT_EQ(0, MoveAs(kAlice, "//docs//b.txt"));
    EXPECT_EQ(0, TreeAs(kAlice, "/tree"));
    EXPECT_EQ("a", Sandbox::ReadFile(bin + "/docs/a.txt"));
    EXPECT_EQ("b", Sandbox::ReadFile(bin + "/docs/b.txt"));
    EXPECT_EQ("c", Sandbox::ReadFile(bin + "/tree/sub/c.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/tree"));
}

// A link the caller may not remove (another user's, in a sticky directory)
// is a failure, for the file move and for the tree move.
TEST_F(BinTrustTest, LinkTheCallerMayNotRemoveIsAFailure) {
    Sandbox::MakeDirs(share + "/pub");
    ASSERT_EQ(0, chmod((share + "/pub").c_str(), 01777));
    const std::string link = share + "/pub/link";
    ASSERT_EQ(0, symlink("/nowhere", link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), kBob.uid, kBob.gid));
    EXPECT_EQ(10 + (ERR_REMOVE_FAILED >> 8), MoveAs(kAlice, "pub/link"));
    EXPECT_EQ(10 + (ERR_REMOVE_FAILED >> 8), TreeAs(kAlice, "pub/link"));
    EXPECT_TRUE(Sandbox::Exists(link));
    EXPECT_EQ(0, MoveAs(kBob, "pub/link"));  // his own
    EXPECT_FALSE(Sandbox::Exists(link));
}

// Deleting for good as a caller who is not root removes the file's
// attributes too, though the library wrote them as root; a caller who cannot
// become root again is told in the log what stayed, and the result is the
// file's.
TEST_F(BinTrustTest, DeletingForGoodRemovesTheAttributes) {
    for (const char *n : {"a.txt", "b.txt", "c.txt"}) {
        PutAs(kAlice, std::string("docs/") + n, n, 0755);
        ASSERT_EQ(0, MoveAs(kAlice, std::string("docs/") + n));
        ASSERT_TRUE(Sandbox::Exists(bin + "/docs/@eaDir/" + n)) << n;
        ASSERT_EQ(0u, OwnerOf(bin + "/docs/@eaDir/" + n).uid) << n;
    }
    EXPECT_EQ(0, RunAsCaller(kAlice, [&] {
        if (VORNRecycleUnlinkDirectly((bin + "/docs/a.txt").c_str(), 0) != 0)
            return 1;
        if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), "#recycle/docs/b.txt", 0, 0) != 0)
            return 2;
        return vorntest::IdentityIs(kAlice) ? 0 : 3;
    }));
    for (const char *n : {"a.txt", "b.txt"}) {
        EXPECT_FALSE(Sandbox::Exists(bin + "/docs/" + n)) << n;
        EXPECT_FALSE(Sandbox::Exists(bin + "/docs/@eaDir/" + n)) << n;
    }
    // All of alice's ids, so root cannot be had again.
    EXPECT_EQ(0, vorntest::RunInChild([&] {
        const gid_t groups[] = {100};
        if (setgroups(1, groups) != 0 || setresgid(100, 100, 100) != 0 || setresuid(1001, 1001, 1001) != 0)
            return 100;
        LogCapture log;
        if (VORNRecycleUnlinkDirectly((bin + "/docs/c.txt").c_str(), 0) != 0)
            return 1;
        return log.Text().find("attributes stayed: ") != std::string::npos &&
                       log.Text().find("/@eaDir/c.txt") != std::string::npos
                   ? 0
                   : 2;
    }));
    EXPECT_FALSE(Sandbox::Exists(bin + "/docs/c.txt"));
    EXPECT_TRUE(Sandbox::Exists(bin + "/docs/@eaDir/c.txt"));
}

}  // namespace
