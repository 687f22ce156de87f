// Moving whole trees into the bin: the walk, links, mount points, special
// files, paths inside the bin, bad paths, failures and the caller's identity.
#include <ctype.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Serves both as the owner given to files and as the identity a child process takes on, so the two
// agree: uid 1001 and gid 100.
const Caller kAlice{1001, 100, {100, 5000}};

// A mount point as the mount table writes it: blanks, newlines and
// backslashes as octal escapes.
std::string MountLine(const std::string &point) {
    // A directory named in\ner mnt comes out as in\134ner\040mnt. The backslash needs its own
    // escape too, or a name that already holds a backslash and digits would read as an escape.
    std::string escaped;
    for (char ch : point) {
        if (ch == ' ')
            escaped += "\\040";
        else if (ch == '\t')
            escaped += "\\011";
        else if (ch == '\n')
            escaped += "\\012";
        else if (ch == '\\')
            escaped += "\\134";
        else
            escaped += ch;
    }
    // The mount point is the second blank-separated field of the line, so a raw blank in it would
    // shift every field behind it.
    return "tmpfs " + escaped + " tmpfs rw,relatime 0 0\n";
}

// Whether the log holds "<file>:<line> <message>" with file
// recycle_unlink.cpp.
bool LoggedByMover(const std::string &log, const std::string &message) {
    // Looks at each occurrence of the message in turn, since the same text may also be logged from
    // another source file. Nothing is checked behind the message, so a path that merely begins
    // with the wanted one matches as well.
    for (std::string::size_type at = log.find(" " + message); at != std::string::npos;
         at = log.find(" " + message, at + 1)) {
        // Walks back from the blank over the digits of the line number. In "recycle_unlink.cpp:412
        // unlink" p starts at the blank and stops at the 4, right behind the colon.
        std::string::size_type p = at;
        while (p > 0 && isdigit(static_cast<unsigned char>(log[p - 1])))
            --p;
        static const std::string kFile = "recycle_unlink.cpp:";
        // p < at demands at least one digit. The size test must precede the subtraction, which
        // would wrap around for a match near the start of the log, p being unsigned.
        if (p < at && p >= kFile.size() && log.compare(p - kFile.size(), kFile.size(), kFile) == 0)
            return true;
    }
    return false;
}

// Lets unique_ptr free a hash through the library's own function, so a test that leaves early on a
// failed ASSERT still releases it.
struct HashFree {
    void operator()(PVSZHASH p) const { VLIBCSzHashFree(p); }
};
using UniqueHash = std::unique_ptr<VSZHASH, HashFree>;

// Builds a mount hash by hand, so a test can choose its keys without going through the mount
// table. The caller owns the result.
UniqueHash MountHash(const std::vector<std::string> &keys) {
    UniqueHash hash(VLIBCSzHashAlloc(16));
    // The setter takes the address of the pointer and so may change it. Ownership is therefore
    // given up during the loop and taken back with whatever pointer stands at the end; the reset
    // finds the holder empty and frees nothing.
    PVSZHASH p = hash.release();
    for (const std::string &k : keys)
        EXPECT_EQ(0, VLIBCSzHashSetValue(&p, k.c_str(), "1"));
    hash.reset(p);
    return hash;
}

// Gives each test a fresh share, a file outside it that must survive, and a mount table without
// mount points in the share. Tests here run under any user; those that need root derive from
// RmDirRootTest.
class RmDirTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        share = sb.AddShare("work", "volume1/work");
        // This is just the path: the bin is not created here, and several tests take its absence
        // afterwards as proof that nothing was moved.
        bin = share + "/#recycle";
        // Lies beside the share under volume1, so "../outside" given as a relative path would
        // really reach it if the path check let it through.
        outside = sb.Path("volume1/outside");
        Sandbox::WriteFile(outside + "/keep.txt", "outside");
        // The table has to exist even when no mount matters, because a move without one fails with
        // ERR_SYSTEM_FAILED, as MountTableFailures shows.
        SetMounts("/dev/root / ext4 rw 0 0\n");
    }
    // Callers hand over the whole table, so those that add a mount point repeat the root line.
    void SetMounts(const std::string &table) { Sandbox::WriteFile(sb.Path("proc/mounts"), table); }
    std::string Put(const std::string &rel, const std::string &content = "data") {
        Sandbox::WriteFile(share + "/" + rel, content);
        return share + "/" + rel;
    }
    std::string Fifo(const std::string &rel) {
        const std::string path = share + "/" + rel;
        EXPECT_EQ(0, mkfifo(path.c_str(), 0644)) << path;
        return path;
    }
    // Passes rel on unchanged, so malformed paths reach the mover as the test wrote them.
    int Rm(const std::string &rel, int caseless = 0) {
        return VORNRecycleRmDirWithSharePath(share.c_str(), rel.c_str(), caseless, 0);
    }
    // The stamp of a file in the bin lies within [from, to].
    static void ExpectStamp(const std::string &path, time_t from, time_t to) {
        // The ASSERT leaves just this helper, not the test that called it. Both bounds are
        // inclusive because the times are whole seconds: a quick move has start, stamp and end all
        // equal.
        time_t t = 0;
        ASSERT_EQ(0, VORNShareRecycleDtimeGet(path.c_str(), &t)) << path;
        EXPECT_GE(t, from) << path;
        EXPECT_LE(t, to) << path;
    }
    // Checks both ways a followed link could do harm: the target altered or gone from its place,
    // or the target carried into the top of the bin.
    void ExpectOutsideIntact() const {
        EXPECT_EQ("outside", Sandbox::ReadFile(outside + "/keep.txt"));
        EXPECT_FALSE(Sandbox::Exists(bin + "/keep.txt"));
    }
    std::string share, bin, outside;
};

// For tests in which files really go into the bin. A skip raised in SetUp keeps the test body from
// running at all.
class RmDirRootTest : public RmDirTest {
protected:
    void SetUp() override {
        RmDirTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: the mover becomes root for each file";
    }
};

TEST_F(RmDirRootTest, TreeMovesFileByFile) {
    Put("dir/a.txt", "a");
    Put("dir/sub/b.txt", "b");
    Put("dir/sub/deeper/c.txt", "c");
    Sandbox::MakeDirs(share + "/dir/empty/emptier");
    // The three links cover a file target, a directory target and a target that does not exist.
    ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), (share + "/dir/flink").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (share + "/dir/sub/dlink").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (share + "/dir/dangling").c_str()));
    Put("#recycle/dir/a.txt", "older");  // the name is taken in the bin

    // Taken around the call so that the stamps can be shown to come from the move itself.
    const time_t start = time(nullptr);
    LogCapture log;
    ASSERT_EQ(0, Rm("dir")) << VLIBCErrName(VLIBCErrGet());
    const time_t end = time(nullptr);
    // This also covers the directories without files, empty/emptier, which leave no trace to look
    // for in the bin.
    EXPECT_FALSE(Sandbox::Exists(share + "/dir"));

    // The file already in the bin keeps its name and content; the newcomer gets a number before
    // its extension, so a.txt arrives as a_1.txt.
    EXPECT_EQ("older", Sandbox::ReadFile(bin + "/dir/a.txt"));
    EXPECT_EQ("a", Sandbox::ReadFile(bin + "/dir/a_1.txt"));
    EXPECT_EQ("b", Sandbox::ReadFile(bin + "/dir/sub/b.txt"));
    EXPECT_EQ("c", Sandbox::ReadFile(bin + "/dir/sub/deeper/c.txt"));
    for (const char *rel : {"dir/a_1.txt", "dir/sub/b.txt", "dir/sub/deeper/c.txt"})
        ExpectStamp(bin + "/" + rel, start, end);

    // Links were unlinked, not followed, not moved.
    for (const char *rel : {"dir/flink", "dir/sub/dlink", "dir/dangling"})
        EXPECT_FALSE(Sandbox::Exists(bin + "/" + rel)) << rel;
    ExpectOutsideIntact();
    // Had the walk gone through dlink, the outside file would have landed under this path.
    EXPECT_FALSE(Sandbox::Exists(bin + "/dir/sub/dlink/keep.txt"));
    EXPECT_TRUE(LoggedByMover(log.Text(), "unlink symlink=" + share + "/dir/sub/dlink")) << log.Text();
}

// A move stopped between a file's rename and its attributes' leaves
// "@eaDir/<name>" in the share while the file is in the bin. The next move of
// the tree brings those attributes to the bin, beside their file where it
// has none there yet, else under the name the file was numbered to; nothing
// of them is removed.
TEST_F(RmDirRootTest, RerunBringsAttributesLeftBehindIntoTheBin) {
    // dir/a.txt: renamed into the bin, its attributes stayed (the kill state).
    Put("#recycle/dir/a.txt", "a");
    // Attributes of dir/a.txt live in the directory dir/@eaDir/a.txt. The bin has no such
    // directory yet for its a.txt, so these are expected to land under the unchanged name.
    Put("dir/@eaDir/a.txt/COMMENT", "note-a");
    // dir/c.txt: the bin had an older c.txt with attributes, so the killed
    // move had numbered the file c_1.txt.
    Put("#recycle/dir/c.txt", "old c");
    // These attributes occupy the name c.txt in the bin, and that is what sends the left-behind
    // ones to c_1.txt instead of mixing notes of two different files.
    Put("#recycle/dir/@eaDir/c.txt/COMMENT", "note-old-c");
    Put("#recycle/dir/c_1.txt", "c");
    Put("dir/@eaDir/c.txt/COMMENT", "note-c");
    // dir/b.txt: not moved yet; its attributes go with it as ever.
    Put("dir/b.txt", "b");
    Put("dir/@eaDir/b.txt/COMMENT", "note-b");
    // dir/sub/d.txt: moved, attributes left, and nothing else left in sub;
    // dir/sub itself has attributes in dir/@eaDir too.
    Put("#recycle/dir/sub/d.txt", "d");
    // With d.txt gone, sub holds nothing but "@eaDir", so this shows that a directory without
    // ordinary files is still searched for attributes.
    Put("dir/sub/@eaDir/d.txt/COMMENT", "note-d");
    Put("dir/@eaDir/sub/COMMENT", "note-sub");
    // dir/gone.txt: its file is nowhere, its attributes still go to the bin.
    Put("dir/@eaDir/gone.txt/COMMENT", "note-gone");
    // A file or link in "@eaDir" holds no attributes: removed, never followed.
    Put("dir/@eaDir/stray", "stray");
    // The link points to the outside file, so following it would show up in ExpectOutsideIntact
    // below.
    ASSERT_EQ(0, symlink((outside + "/keep.txt").c_str(), (share + "/dir/sub/@eaDir/link").c_str()));

    LogCapture log;
    ASSERT_EQ(0, Rm("dir")) << VLIBCErrName(VLIBCErrGet());
    EXPECT_FALSE(Sandbox::Exists(share + "/dir"));
    // Pairs of a path below the bin and its expected content. The distinct notes tell whose
    // attributes arrived where: "note-old-c" must stay with c.txt while "note-c" goes to c_1.txt.
    static const struct {
        const char *rel;
        const char *content;
    } want[] = {
        {"dir/a.txt", "a"},
        {"dir/@eaDir/a.txt/COMMENT", "note-a"},
        {"dir/b.txt", "b"},
        {"dir/@eaDir/b.txt/COMMENT", "note-b"},
        {"dir/c.txt", "old c"},
        {"dir/@eaDir/c.txt/COMMENT", "note-old-c"},
        {"dir/c_1.txt", "c"},
        {"dir/@eaDir/c_1.txt/COMMENT", "note-c"},
        {"dir/sub/d.txt", "d"},
        {"dir/sub/@eaDir/d.txt/COMMENT", "note-d"},
        {"dir/@eaDir/sub/COMMENT", "note-sub"},
        {"dir/@eaDir/gone.txt/COMMENT", "note-gone"},
    };
    for (const auto &w : want)
        EXPECT_EQ(w.content, Sandbox::ReadFile(bin + "/" + w.rel)) << w.rel << "\n" << log.Text();
    EXPECT_FALSE(Sandbox::Exists(bin + "/dir/@eaDir/stray"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/dir/sub/@eaDir/link"));
    ExpectOutsideIntact();
    // The log line names source and destination in full, so it also proves that a.txt took the
    // path for attributes without a file and was not handled as an ordinary move.
    EXPECT_TRUE(LoggedByMover(log.Text(), "attributes without their file moved: " + share +
                                              "/dir/@eaDir/a.txt -> " + bin + "/dir/@eaDir/a.txt"))
        << log.Text();
}

TEST_F(RmDirTest, LinkAtTheTopIsUnlinkedNeverFollowed) {
    static const struct {
        const char *name;
        const char *target;  // below the sandbox's volume1 unless it has no '/'
    } links[] = {{"dlink", "/outside"}, {"flink", "/outside/keep.txt"}, {"dangling", "nowhere"}};
    // Each round creates the links anew, which works because the round before removed them.
    for (int caseless : {0, 1}) {
        for (const auto &l : links) {
            SCOPED_TRACE(std::string(l.name) + " caseless=" + std::to_string(caseless));
            // "/outside" becomes volume1/outside in the sandbox, an absolute target; "nowhere"
            // stays relative and so dangles inside the share.
            const std::string target = l.target[0] == '/' ? sb.Path("volume1") + l.target : l.target;
            ASSERT_EQ(0, symlink(target.c_str(), (share + "/" + l.name).c_str()));
            EXPECT_EQ(0, Rm(l.name, caseless));
            EXPECT_FALSE(Sandbox::Exists(share + "/" + l.name));
        }
    }
    ExpectOutsideIntact();
    // Unlinking a link at the top does not even create the bin.
    EXPECT_FALSE(Sandbox::Exists(bin));
}

TEST_F(RmDirTest, BadRelativePathsTouchNothing) {
    Put("dir/a.txt");
    // Covers the empty path, the exact "./" and "/", and paths with ".." whether they end outside
    // the share, like "dir/../../outside", or at the share itself, like "dir/..".
    const std::vector<std::string> cases = {"./", "", "/", "../outside", "dir/../../outside",
                                            "..", "dir/..", "dir/sub/../../.."};
    for (int caseless : {0, 1}) {
        for (const std::string &rel : cases) {
            SCOPED_TRACE("\"" + rel + "\" caseless=" + std::to_string(caseless));
            // Clears the error first, so that a code left by the previous case cannot satisfy the
            // check. The same reset precedes the other error checks in these tests.
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(-1, Rm(rel, caseless));
            EXPECT_EQ(ERR_BAD_RELATIVE_PATH, VLIBCErrGet());
        }
        // An absolute path is taken below the share, where it names nothing.
        VLIBCErrSetEx(0, "", 0);
        // The different code shows which step refuses: the path has no bad component, so it passes
        // the path check and fails when it is looked up below the share.
        EXPECT_EQ(-1, Rm(outside, caseless));
        EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet());
    }
    ExpectOutsideIntact();
    EXPECT_EQ("data", Sandbox::ReadFile(share + "/dir/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin));
}

// Paths that name the share itself ("." and the like, which are not the
// exact "./") must never empty the share and the bin for good: every file is
// still in its place or in the bin afterwards, and what the bin held stays.
TEST_F(RmDirTest, ShareItselfIsNeverDestroyed) {
    static const struct {
        const char *rel;
        int caseless;
    } cases[] = {{".", 0}, {"././", 0}, {"./.", 0}, {".", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.rel + "\" caseless=" + std::to_string(c.caseless));
        // A round may have moved files into the bin, so the share is rebuilt from nothing to give
        // each case the same start.
        VLIBCExec("/bin/rm", "-rf", share.c_str(), nullptr, nullptr);
        Sandbox::MakeDirs(share, 0777);
        Put("top.txt", "top");
        Put("dir/a.txt", "a");
        Put("#recycle/old/yesterday.txt", "deleted yesterday");
        (void)Rm(c.rel, c.caseless);
        EXPECT_TRUE(Sandbox::Exists(share));
        EXPECT_TRUE(Sandbox::Exists(bin + "/old/yesterday.txt")) << "the bin was emptied for good";
        // The result of the call is ignored and either place is accepted, so both refusing the
        // path and moving the files pass; losing a file does not.
        for (const char *rel : {"top.txt", "dir/a.txt"}) {
            EXPECT_TRUE(Sandbox::Exists(share + "/" + rel) || Sandbox::Exists(bin + "/" + rel))
                << rel << " is neither in its place nor in the bin";
        }
    }
}

// In caseless mode a tree is found by any case of its name, as a file is.
TEST_F(RmDirRootTest, CaselessModeFindsTheTreeInAnyCase) {
    Put("dir/sub/a.txt", "a");
    Put("Other/b.txt", "b");
    // rel is what the caller asks for, onDisk the real spelling. The bin must take the real one:
    // "DIR/SUB" ends up as dir/sub/a.txt there.
    static const struct {
        const char *rel;
        const char *onDisk;
        const char *file;
    } cases[] = {{"DIR/SUB", "dir/sub", "a.txt"}, {"other", "Other", "b.txt"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(0, Rm(c.rel, 1)) << VLIBCErrName(VLIBCErrGet());
        EXPECT_FALSE(Sandbox::Exists(share + "/" + c.onDisk));
        EXPECT_TRUE(Sandbox::Exists(bin + "/" + c.onDisk + "/" + c.file));
    }
}

TEST_F(RmDirTest, TopThatIsNotADirectoryIsRefused) {
    const std::string file = Put("file.txt", "keep");
    const std::string fifo = Fifo("fifo");
    // "missing/deeper" adds the case where the parent is absent as well.
    for (const char *rel : {"file.txt", "fifo", "missing", "missing/deeper"}) {
        SCOPED_TRACE(rel);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(-1, Rm(rel));
        EXPECT_EQ(ERR_STAT_FAILED, VLIBCErrGet());
    }
    EXPECT_EQ("keep", Sandbox::ReadFile(file));
    EXPECT_TRUE(Sandbox::Exists(fifo));
    EXPECT_FALSE(Sandbox::Exists(bin));
}

TEST_F(RmDirTest, EmptyDirectoriesAreRemoved) {
    Sandbox::MakeDirs(share + "/empty");
    // A directory can be removed just when it is empty, so c has to go before b, b before a, and
    // both a and d before nested.
    Sandbox::MakeDirs(share + "/nested/a/b/c");
    Sandbox::MakeDirs(share + "/nested/d");
    EXPECT_EQ(0, Rm("empty"));
    EXPECT_EQ(0, Rm("nested"));
    EXPECT_FALSE(Sandbox::Exists(share + "/empty"));
    EXPECT_FALSE(Sandbox::Exists(share + "/nested"));
}

// Only regular files, links and directories leave; a fifo stays, and so do
// the directories that hold one.
TEST_F(RmDirRootTest, SpecialFilesStayWithTheirDirectories) {
    Put("dir/a.txt", "a");
    Put("dir/sub/b.txt", "b");
    Put("dir/clean/c.txt", "c");
    const std::string fifo = Fifo("dir/sub/fifo");
    VLIBCErrSetEx(0, "", 0);
    // The failure is reported at the end rather than stopping the walk: the three files are in the
    // bin although the call returns -1, and clean, which holds no fifo, is gone.
    EXPECT_EQ(-1, Rm("dir"));
    EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
    EXPECT_TRUE(Sandbox::Exists(fifo));
    EXPECT_FALSE(Sandbox::Exists(share + "/dir/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/dir/sub/b.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/dir/clean"));
    EXPECT_EQ("a", Sandbox::ReadFile(bin + "/dir/a.txt"));
    EXPECT_EQ("b", Sandbox::ReadFile(bin + "/dir/sub/b.txt"));
    EXPECT_EQ("c", Sandbox::ReadFile(bin + "/dir/clean/c.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/dir/sub/fifo"));
}

// The same rule without any regular file to move, so it can run without root.
TEST_F(RmDirTest, FifoKeepsItsDirectory) {
    Sandbox::MakeDirs(share + "/dir/sub");
    Fifo("dir/sub/fifo");
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(-1, Rm("dir"));
    EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
    EXPECT_TRUE(Sandbox::Exists(share + "/dir/sub/fifo"));
}

// A directory in the bin is removed for good, not moved into the bin again.
TEST_F(RmDirTest, DirectoryInTheBinIsRemovedForGood) {
    // The last row asks for "#RECYCLE" while the disk has "#recycle": in caseless mode that is
    // still the bin, so its content must be deleted and not moved.
    static const struct {
        const char *onDisk;  // the bin's name on disk
        const char *rel;
        int caseless;
    } cases[] = {
        {"#recycle", "#recycle/old", 0},
        {"#recycle", "#recycle/old", 1},
        {"#RECYCLE", "#RECYCLE/old", 1},
        {"#recycle", "#RECYCLE/old", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rel) + " in " + c.onDisk + " caseless=" + std::to_string(c.caseless));
        const std::string onDiskBin = share + "/" + c.onDisk;
        Sandbox::WriteFile(onDiskBin + "/old/a.txt", "a");
        Sandbox::WriteFile(onDiskBin + "/old/sub/b.txt", "b");
        Sandbox::WriteFile(onDiskBin + "/keep.txt", "k");
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(0, Rm(c.rel, c.caseless)) << VLIBCErrName(VLIBCErrGet());
        EXPECT_FALSE(Sandbox::Exists(onDiskBin + "/old")) << "still there";
        EXPECT_EQ("k", Sandbox::ReadFile(onDiskBin + "/keep.txt"));
        // A path taken for an ordinary folder would have produced a second bin inside the first,
        // in one spelling or the other.
        EXPECT_FALSE(Sandbox::Exists(onDiskBin + "/#recycle"));
        EXPECT_FALSE(Sandbox::Exists(onDiskBin + "/#RECYCLE"));
        // Clears this spelling of the bin, so that the next row does not find two of them side by
        // side.
        VLIBCExec("/bin/rm", "-rf", onDiskBin.c_str(), nullptr, nullptr);
    }
}

// Folders whose names only start like the bin's are moved like any other.
TEST_F(RmDirRootTest, FoldersThatOnlyLookLikeTheBinAreMoved) {
    // "#RECYCLE" with caseless off is a different name from "#recycle", and "docs/#recycle" is not
    // at the top of the share, so neither is the bin.
    static const struct {
        const char *top;
        int caseless;
    } cases[] = {
        {"#recycled", 0}, {"#recycle-old", 0}, {"#recycled", 1}, {"#RECYCLE", 0}, {"docs/#recycle", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.top) + " caseless=" + std::to_string(c.caseless));
        // "#recycled" occurs in two rows. With the first row's files still in the bin, the later
        // a.txt would be numbered to a_1.txt and the check by name would fail.
        VLIBCExec("/bin/rm", "-rf", bin.c_str(), nullptr, nullptr);
        const std::string top = c.top;
        Put(top + "/a.txt", top);
        Put(top + "/sub/b.txt", "b");
        const time_t start = time(nullptr);
        ASSERT_EQ(0, Rm(top, c.caseless)) << VLIBCErrName(VLIBCErrGet());
        const time_t end = time(nullptr);
        EXPECT_FALSE(Sandbox::Exists(share + "/" + top));
        EXPECT_EQ(top, Sandbox::ReadFile(bin + "/" + top + "/a.txt"));
        EXPECT_EQ("b", Sandbox::ReadFile(bin + "/" + top + "/sub/b.txt"));
        ExpectStamp(bin + "/" + top + "/a.txt", start, end);
        // The parent docs is not part of the tree that was moved, so it is cleared separately.
        VLIBCExec("/bin/rm", "-rf", (share + "/docs").c_str(), nullptr, nullptr);
    }
}

// The mount table is $VORN_SYSROOT/proc/mounts; a mount point at the top is
// left alone and counts as done.
TEST_F(RmDirTest, MountPointAtTheTopIsLeftAlone) {
    Put("top mnt/a.txt", "a");
    Put("top mnt/sub/b.txt", "b");
    // The blank in the name makes this depend on the octal escape being decoded before the paths
    // are compared.
    SetMounts("/dev/root / ext4 rw 0 0\n" + MountLine(share + "/top mnt"));
    LogCapture log;
    EXPECT_EQ(0, Rm("top mnt"));
    EXPECT_TRUE(LoggedByMover(log.Text(), "prevent rm mount point=" + share + "/top mnt")) << log.Text();
    EXPECT_EQ("a", Sandbox::ReadFile(share + "/top mnt/a.txt"));
    EXPECT_EQ("b", Sandbox::ReadFile(share + "/top mnt/sub/b.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin));
}

TEST_F(RmDirRootTest, MountPointBelowIsSkipped) {
    Put("dir/a.txt", "a");
    Put("dir/in\\ner mnt/x.txt", "x");
    Put("dir/other/y.txt", "y");
    SetMounts("/dev/root / ext4 rw 0 0\n" + MountLine(share + "/dir/in\\ner mnt"));
    LogCapture log;
    VLIBCErrSetEx(0, "", 0);
    // Unlike a mount point at the top, one below gives -1: it stays, so dir cannot become empty
    // and its removal fails. The siblings are moved all the same.
    EXPECT_EQ(-1, Rm("dir"));
    EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
    EXPECT_TRUE(LoggedByMover(log.Text(), "prevent rm mount point=" + share + "/dir/in\\ner mnt")) << log.Text();
    EXPECT_EQ("x", Sandbox::ReadFile(share + "/dir/in\\ner mnt/x.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin + "/dir/in\\ner mnt"));
    EXPECT_EQ("a", Sandbox::ReadFile(bin + "/dir/a.txt"));
    EXPECT_EQ("y", Sandbox::ReadFile(bin + "/dir/other/y.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/dir/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/dir/other"));
}

// A key counts only when it equals "<share path>/<relative path>" exactly.
TEST_F(RmDirRootTest, MountPointsAreMatchedExactly) {
    // With "/dir/sub" the walk moves a.txt, skips sub and then cannot remove dir, hence -1 with
    // b.txt still there. "/di" and "/dir/su" are mere prefixes of real paths and must protect
    // nothing.
    static const struct {
        const char *key;  // appended to the share path unless it starts with '!'
        int rc;
        bool dirStays, aStays, bStays;
    } cases[] = {
        {"/dir", 0, true, true, true},
        {"/dir/sub", -1, true, false, true},
        {"/di", 0, false, false, false},
        {"/dir/", 0, false, false, false},
        {"/dir/su", 0, false, false, false},
        {"/DIR", 0, false, false, false},
        {"!dir", 0, false, false, false},
        {"!dir/sub", 0, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // Copies from earlier rows pile up in the bin under numbered names, which does no harm
        // because the checks look at the share alone.
        Put("dir/a.txt", "a");
        Put("dir/sub/b.txt", "b");
        // "!dir" gives the bare key "dir", any other entry the full path, such as the share
        // followed by "/dir/sub".
        const std::string key = c.key[0] == '!' ? std::string(c.key + 1) : share + c.key;
        // "/" and a neighbouring folder are in each hash, as keys that must not match although one
        // of them is a parent of everything.
        UniqueHash hash(MountHash({key, "/", share + "/other"}));
        VLIBCErrSetEx(0, "", 0);
        // This entry point takes the hash directly and leaves the mount table out of it. The test
        // keeps ownership and frees the hash at the end of the round.
        EXPECT_EQ(c.rc, VORNRecycleRmDirWithSharePathEx(share.c_str(), "dir", 0, 0, hash.get()));
        if (c.rc != 0) {
            EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
        }
        EXPECT_EQ(c.dirStays, Sandbox::Exists(share + "/dir"));
        EXPECT_EQ(c.aStays, Sandbox::Exists(share + "/dir/a.txt"));
        EXPECT_EQ(c.bStays, Sandbox::Exists(share + "/dir/sub/b.txt"));
        VLIBCExec("/bin/rm", "-rf", (share + "/dir").c_str(), nullptr, nullptr);
    }
}

TEST_F(RmDirTest, ArgumentChecks) {
    Put("dir/a.txt");
    UniqueHash hash(MountHash({}));
    LogCapture log;
    // false stands for a null argument. ex selects the entry point with the hash; for the other
    // one the hash column has no effect.
    static const struct {
        bool ex, share, rel, hash;
    } cases[] = {
        {true, false, true, true}, {true, true, false, true}, {true, true, true, false},
        {false, false, true, true}, {false, true, false, true},
    };
    for (const auto &c : cases) {
        VLIBCErrSetEx(0, "", 0);
        const char *szShare = c.share ? share.c_str() : nullptr;
        const char *szRel = c.rel ? "dir" : nullptr;
        const int rc = c.ex ? VORNRecycleRmDirWithSharePathEx(szShare, szRel, 0, 0, c.hash ? hash.get() : nullptr)
                            : VORNRecycleRmDirWithSharePath(szShare, szRel, 0, 0);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrGet());
        EXPECT_STREQ("recycle_unlink.cpp", VLIBCErrorGetFile());
    }
    const std::string text = log.Text();
    // The messages are matched to the letter, so rewording one of these log lines breaks the test.
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (((void *)0) != szSharePath)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (((void *)0) != szRelativePath)=[0]")) << text;
    EXPECT_NE(std::string::npos, text.find("Invaild Argument (NULL != pMountHash)=[0]")) << text;
    EXPECT_EQ("data", Sandbox::ReadFile(share + "/dir/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(bin));
}

// The mount table cannot be built: nothing moves.
TEST_F(RmDirTest, MountTableFailures) {
    Put("dir/a.txt");
    // fault names the function made to fail. The last row names none and takes the table itself
    // away.
    static const struct {
        const char *fault;
        bool noTable;
        int code;
    } cases[] = {
        {"VLIBCSzHashAlloc", false, ERR_ALLOC_FAILED},
        {"VLIBCSzListAlloc", false, ERR_SYSTEM_FAILED},
        {"FSPathEnum", false, ERR_SYSTEM_FAILED},
        {nullptr, true, ERR_SYSTEM_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "no mount table");
        if (c.noTable) {
            // Nothing puts the table back, so this row has to stay last; a row behind it would
            // fail for want of a table and not for its own fault.
            ASSERT_EQ(0, unlink(sb.Path("proc/mounts").c_str()));
        }
        VLIBCErrSetEx(0, "", 0);
        FaultScope fault(c.fault);
        EXPECT_EQ(-1, Rm("dir"));
        EXPECT_EQ(c.code, VLIBCErrGet());
        EXPECT_STREQ("recycle_unlink.cpp", VLIBCErrorGetFile());
        EXPECT_EQ("data", Sandbox::ReadFile(share + "/dir/a.txt"));
        EXPECT_FALSE(Sandbox::Exists(bin));
    }
}

TEST_F(RmDirRootTest, DeepTreeIsMoved) {
    // The path grows by two characters a level, from 4 to 604. It is deep enough to strain a walk
    // that uses stack or descriptors per level, yet well below the path limit of Linux.
    std::string rel = "deep";
    for (int i = 0; i < 300; ++i) {
        rel += "/d";
        if (i == 150)
            Put(rel + "/middle.txt", "m");
    }
    Put(rel + "/leaf.txt", "leaf");
    ASSERT_EQ(0, Rm("deep")) << VLIBCErrName(VLIBCErrGet());
    EXPECT_FALSE(Sandbox::Exists(share + "/deep"));
    EXPECT_EQ("leaf", Sandbox::ReadFile(bin + "/" + rel + "/leaf.txt"));
    // middle.txt is written in the round with i == 150, after 151 additions, so its directory is
    // the first 4 + 2 * 151 = 306 characters of rel.
    EXPECT_EQ("m", Sandbox::ReadFile(bin + "/" + rel.substr(0, 4 + 2 * 151) + "/middle.txt"));
}

// A real mount: a tmpfs on <share>/dir/mnt, listed in the sandbox's mount
// table by copying the child's own.
TEST_F(RmDirRootTest, RealMountPointIsNeverEntered) {
    Put("dir/a.txt", "a");
    Put("dir/sub/b.txt", "b");
    Sandbox::MakeDirs(share + "/dir/mnt");
    // The mount is made in a child with its own mount namespace, so it disappears with the child
    // and the test process does not see it. The child returns 77 where mounting is not permitted,
    // which becomes a skip below.
    const int rc = vorntest::RunInChild([&] {
        if (!vorntest::EnterPrivateMountNamespace())
            return 77;
        // The mount table names the mount by its real path.
        std::unique_ptr<char, decltype(&free)> real(realpath(share.c_str(), nullptr), &free);
        if (!real)
            return 101;
        const std::string realShare = real.get();
        const std::string mnt = realShare + "/dir/mnt";
        if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
            return 77;
        // Written after the mount, so the file lies on the tmpfs and not in the directory
        // underneath it.
        Sandbox::WriteFile(mnt + "/inside.txt", "inside");
        // Must follow the mount and run in this process, since /proc/self/mounts lists the mounts
        // of the reader's own namespace.
        SetMounts(Sandbox::ReadFile("/proc/self/mounts"));
        struct stat before;
        EXPECT_EQ(0, stat(mnt.c_str(), &before));

        VLIBCErrSetEx(0, "", 0);
        // Uses the resolved share path because mount points are matched as exact strings; a share
        // path with a symlink in it would not equal the table's entry.
        EXPECT_EQ(-1, VORNRecycleRmDirWithSharePath(realShare.c_str(), "dir", 0, 0));
        EXPECT_EQ(ERR_REMOVE_FAILED, VLIBCErrGet());
        EXPECT_EQ("inside", Sandbox::ReadFile(mnt + "/inside.txt"));
        struct stat after;
        EXPECT_EQ(0, stat(mnt.c_str(), &after));
        // Without the tmpfs, stat would report the device of the file system below it, so an
        // unmount would show here even if the directory stayed.
        EXPECT_EQ(before.st_dev, after.st_dev);  // still the tmpfs
        EXPECT_FALSE(Sandbox::Exists(realShare + "/#recycle/dir/mnt"));
        EXPECT_EQ("a", Sandbox::ReadFile(realShare + "/#recycle/dir/a.txt"));
        EXPECT_EQ("b", Sandbox::ReadFile(realShare + "/#recycle/dir/sub/b.txt"));
        EXPECT_FALSE(Sandbox::Exists(realShare + "/dir/a.txt"));
        EXPECT_FALSE(Sandbox::Exists(realShare + "/dir/sub"));
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "mounting is not allowed here";
    EXPECT_EQ(0, rc);
}

// The tree move as an unprivileged effective user: each call, whatever it
// does, leaves the caller's identity as it found it.
TEST_F(RmDirRootTest, IdentityIsTheCallersAfterEveryTreeMove) {
    // Renaming or removing an entry needs write permission on its parent, so the caller must be
    // able to write to the share itself.
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    // Each file holds its own relative path, so the checks in the bin would notice contents that
    // were swapped.
    for (const char *rel : {"mine/a.txt", "mine/sub/b.txt", "withfifo/c.txt"})
        Put(rel, rel);
    Fifo("withfifo/fifo");
    Put("closed/secret.txt", "s");
    // Write and search without read: the caller may reach entries by name but cannot list them.
    // The folder is left out of the ownership change below, so opening it fails with
    // ERR_OPEN_FAILED.
    ASSERT_EQ(0, chmod((share + "/closed").c_str(), 0333));  // not readable by the caller
    for (const char *rel : {"mine", "mine/sub", "mine/a.txt", "mine/sub/b.txt", "withfifo", "withfifo/c.txt",
                            "withfifo/fifo"})
        ASSERT_EQ(0, lchown((share + "/" + rel).c_str(), kAlice.uid, kAlice.gid)) << rel;

    // Each row leaves the mover by a different way: success, a partial move, an unreadable
    // directory, a refused path and a missing one. An identity not restored on one of these exits
    // would show in its own row.
    static const struct {
        const char *rel;
        int rc;
        int code;
    } cases[] = {
        {"mine", 0, 0},
        {"withfifo", -1, ERR_REMOVE_FAILED},
        {"closed", -1, ERR_OPEN_FAILED},
        {"../outside", -1, ERR_BAD_RELATIVE_PATH},
        {"missing", -1, ERR_STAT_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rel);
        // The identity is changed in a child, so each row starts as root again and the test can
        // still set up and read everything afterwards.
        EXPECT_EQ(0, vorntest::RunInChild([&] {
            if (!BecomeCaller(kAlice))
                return 100;
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(c.rc, Rm(c.rel));
            // Code 0 marks the successful row, where the error value is not examined.
            if (c.code) {
                EXPECT_EQ(c.code, VLIBCErrGet());
            }
            EXPECT_TRUE(IdentityIs(kAlice));
            return 0;
        }));
    }
    EXPECT_FALSE(Sandbox::Exists(share + "/mine"));
    EXPECT_EQ("mine/a.txt", Sandbox::ReadFile(bin + "/mine/a.txt"));
    EXPECT_EQ("mine/sub/b.txt", Sandbox::ReadFile(bin + "/mine/sub/b.txt"));
    EXPECT_EQ("withfifo/c.txt", Sandbox::ReadFile(bin + "/withfifo/c.txt"));
    EXPECT_TRUE(Sandbox::Exists(share + "/withfifo/fifo"));
    EXPECT_EQ("s", Sandbox::ReadFile(share + "/closed/secret.txt"));
    ExpectOutsideIntact();
}

}  // namespace
