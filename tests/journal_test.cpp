// The deletion journal: moves by two users recorded and read back as they
// were made, and journals a user could have put in the way (a link, a FIFO,
// a user's file, a second name, a damaged record) that never stop a move
// and are never written through.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_front.h"
#include "internal/recycle_journal.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vornrecycle.h"

using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

using User = ThreadUser;
const User kAlice{1001, 100, {100}};
const User kBob{1002, 100, {100}};

std::vector<vr::JournalRecord> ReadAll(int fd, uint64_t *pSkipped = nullptr) {
    std::vector<vr::JournalRecord> out;
    EXPECT_EQ(0, vr::JournalRead(fd, [&](const vr::JournalRecord &r) {
                  out.push_back(r);
                  return true;
              }, pSkipped));
    return out;
}

class JournalTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        jdir = sb.Path("volume1/@vornrecycle");
        journal = jdir + "/work.journal";
    }
    void UserFile(const std::string &rel, const User &u, const std::string &text = "text") {
        Sandbox::WriteFile(share + "/" + rel, text);
        ASSERT_EQ(0, lchown((share + "/" + rel).c_str(), u.uid, u.gid));
    }
    int MoveAs(const User &u, const std::string &rel) {
        return OnThreadAs(u, [&] { return VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0); });
    }
    std::vector<vr::JournalRecord> Records(uint64_t *pSkipped = nullptr) {
        vr::UniqueFd fd(vr::JournalOpenForRead(share.c_str()));
        EXPECT_TRUE(fd.valid()) << strerror(errno);
        return fd.valid() ? ReadAll(fd.get(), pSkipped) : std::vector<vr::JournalRecord>();
    }
    std::string share, jdir, journal;
};

TEST_F(JournalTest, MovesOfTwoUsersAreReadBackWithTheirNumberedBinPaths) {
    UserFile("a.txt", kAlice, "alice one");
    ASSERT_EQ(0, MoveAs(kAlice, "a.txt"));
    UserFile("a.txt", kBob, "bob's");
    ASSERT_EQ(0, MoveAs(kBob, "a.txt"));

    struct stat st;
    ASSERT_EQ(0, lstat(jdir.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(040700u, st.st_mode);
    ASSERT_EQ(0, lstat(journal.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0100600u, st.st_mode);

    const std::vector<vr::JournalRecord> recs = Records();
    ASSERT_EQ(2u, recs.size());
    const User *who[2] = {&kAlice, &kBob};
    const char *text[2] = {"alice one", "bob's"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(who[i]->uid, recs[i].uid);
        EXPECT_EQ(vr::JournalKind::kDeleted, recs[i].kind);
        EXPECT_EQ("a.txt", recs[i].origRel);
        EXPECT_EQ(strlen(text[i]), recs[i].size);
        EXPECT_LE(time(nullptr) - recs[i].time, 60);
        const std::string inBin = share + "/" + recs[i].binRel;
        EXPECT_EQ(text[i], Sandbox::ReadFile(inBin)) << inBin;
        ASSERT_EQ(0, lstat(inBin.c_str(), &st));
        EXPECT_EQ(st.st_ino, recs[i].inode);
    }
    EXPECT_EQ("#recycle/a.txt", recs[0].binRel);
    EXPECT_NE(recs[0].binRel, recs[1].binRel);  // numbered
}

// What a user (or a fault) could have left in the journal's place: the move
// succeeds, and what stood there is as it was.
TEST_F(JournalTest, AJournalThatIsNoTrustedFileNeverStopsAMoveNorIsWritten) {
    const std::string outside = sb.Path("outside.txt");
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"link to a file", [&] { ASSERT_EQ(0, symlink(outside.c_str(), journal.c_str())); }},
        {"FIFO", [&] { ASSERT_EQ(0, mkfifo(journal.c_str(), 0600)); }},
        {"user's file",
         [&] {
             Sandbox::WriteFile(journal, "", 0600);
             ASSERT_EQ(0, chown(journal.c_str(), kAlice.uid, kAlice.gid));
         }},
        {"root's file others may write", [&] { Sandbox::WriteFile(journal, "", 0622); ASSERT_EQ(0, chmod(journal.c_str(), 0622)); }},
        {"second name of a file", [&] { ASSERT_EQ(0, link(outside.c_str(), journal.c_str())); }},
        {"directory a link",
         [&] {
             ASSERT_EQ(0, rmdir(jdir.c_str()));
             Sandbox::MakeDirs(sb.Path("elsewhere"), 0700);
             ASSERT_EQ(0, symlink(sb.Path("elsewhere").c_str(), jdir.c_str()));
         }},
        {"directory a user's", [&] { ASSERT_EQ(0, chown(jdir.c_str(), kAlice.uid, kAlice.gid)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vr::JournalSharedRelease();  // each case's move opens the journal afresh
        // A fresh journal directory, the outside file root's with one name.
        ASSERT_EQ(0, system(("rm -rf '" + jdir + "' '" + sb.Path("elsewhere") + "'").c_str()));
        Sandbox::MakeDirs(jdir, 0700);
        ASSERT_EQ(0, chmod(jdir.c_str(), 0700));
        Sandbox::WriteFile(outside, "", 0600);
        c.make();
        UserFile("a.txt", kAlice);
        EXPECT_EQ(0, MoveAs(kAlice, "a.txt"));
        EXPECT_FALSE(Sandbox::Exists(share + "/a.txt"));
        EXPECT_EQ("", Sandbox::ReadFile(outside));
        struct stat st;
        if (lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(0, st.st_size);
        }
        EXPECT_FALSE(Sandbox::Exists(sb.Path("elsewhere/work.journal")));
        (void)unlink(journal.c_str());
    }
}

TEST_F(JournalTest, ATreeMoveRecordsEachFileWithItsPath) {
    Sandbox::MakeDirs(share + "/t/sub");
    ASSERT_EQ(0, system(("chown -R 1001:100 '" + share + "/t'").c_str()));
    UserFile("t/one", kAlice, "1");
    UserFile("t/sub/two", kAlice, "22");
    UserFile("t/sub/three", kAlice, "333");
    ASSERT_EQ(0, OnThreadAs(kAlice, [&] { return VORNRecycleRmDirWithSharePath(share.c_str(), "t", 0, 0); }));
    std::vector<std::string> got;
    for (const vr::JournalRecord &r : Records()) {
        EXPECT_EQ(kAlice.uid, r.uid);
        EXPECT_EQ("#recycle/" + r.origRel, r.binRel);
        EXPECT_TRUE(Sandbox::Exists(share + "/" + r.binRel)) << r.binRel;
        got.push_back(r.origRel + "=" + std::to_string(r.size));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"t/one=1", "t/sub/three=3", "t/sub/two=2"}), got);
}

// The mount's moves: a deletion and a kept version, with the program that
// asked for them, through one writer kept open for the share.
TEST_F(JournalTest, TheFrontsMovesCarryTheCallersProgram) {
    Sandbox::MakeDirs(share + "/docs");
    ASSERT_EQ(0, lchown((share + "/docs").c_str(), kAlice.uid, kAlice.gid));
    ASSERT_EQ(0, chmod((share + "/docs").c_str(), 0777));  // bob may replace her file
    UserFile("docs/a.txt", kAlice, "aaa");
    UserFile("docs/b.txt", kAlice, "bbbb");
    vr::UniqueFd shareFd(open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    vr::FrontShare front;
    ASSERT_EQ(0, vr::FrontShareOpen(&front, share.c_str(), shareFd.get(), 0, 0));
    vr::UniqueFd docs(open((share + "/docs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    vr::FrontCaller caller{4242, "rsync\n\x1b"};
    vr::FrontMoved moved;
    moved.caller = &caller;
    ASSERT_EQ(0, OnThreadAs(kAlice, [&] { return vr::FrontMoveAt(front, docs.get(), "a.txt", &moved); }));
    struct stat st;
    ASSERT_EQ(0, lstat((share + "/docs/b.txt").c_str(), &st));
    vr::FrontVersion version;
    version.where.caller = &caller;
    ASSERT_EQ(0, OnThreadAs(kBob, [&] { return vr::FrontKeepVersionAt(front, docs.get(), "b.txt", st, &version); }));
    const std::vector<vr::JournalRecord> recs = Records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(vr::JournalKind::kDeleted, recs[0].kind);
    EXPECT_EQ("docs/a.txt", recs[0].origRel);
    EXPECT_EQ(share + "/" + recs[0].binRel, moved.binPath);
    EXPECT_EQ(kAlice.uid, recs[0].uid);
    EXPECT_EQ(vr::JournalKind::kReplaced, recs[1].kind);
    EXPECT_EQ("docs/b.txt", recs[1].origRel);
    EXPECT_EQ(share + "/" + recs[1].binRel, version.where.binPath);
    EXPECT_EQ(kBob.uid, recs[1].uid);
    EXPECT_EQ(st.st_ino, recs[1].inode);
    for (const vr::JournalRecord &r : recs) {
        EXPECT_EQ(4242, r.pid);
        EXPECT_EQ(caller.program, r.program);
    }
}

TEST_F(JournalTest, ADeletionForGoodInTheBinIsRecordedAsLeavingIt) {
    UserFile("a.txt", kAlice, "aa");
    ASSERT_EQ(0, MoveAs(kAlice, "a.txt"));
    struct stat st;
    ASSERT_EQ(0, lstat((share + "/#recycle/a.txt").c_str(), &st));
    ASSERT_EQ(0, MoveAs(kAlice, "#recycle/a.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/a.txt"));
    const std::vector<vr::JournalRecord> recs = Records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(vr::JournalKind::kLeftForGood, recs[1].kind);
    EXPECT_EQ(recs[0].binRel, recs[1].binRel);
    EXPECT_EQ(st.st_ino, recs[1].inode);
    EXPECT_EQ(kAlice.uid, recs[1].uid);
}

// Small segments: each writer closes the newest past the size and goes on in
// a new one; the reader reads them all, oldest first, and leaves out a

// A reader that appends while it reads (undo records each file it puts
// back) closes the newest segment under its own feet: the records that
// segment held when the reading began are still read, each once.
TEST_F(JournalTest, ANewestSegmentClosedWhileReadIsStillReadOnce) {
    vr::JournalWriter w(300);
    std::vector<std::string> want;
    for (int i = 0; i < 8; ++i) {
        vr::JournalRecord r;
        r.origRel = "f" + std::to_string(i);
        r.binRel = "#recycle/" + r.origRel;
        want.push_back(r.origRel);
        ASSERT_TRUE(w.Append(share.c_str(), &r, 1));
    }
    struct stat st;
    ASSERT_EQ(0, lstat((journal + ".1").c_str(), &st));
    ASSERT_EQ(0, lstat(journal.c_str(), &st));
    ASSERT_GT(st.st_size, 0);  // the newest holds some of them
    std::vector<std::string> got;
    bool appended = false;
    ASSERT_EQ(0, vr::JournalReadShare(share.c_str(), [&](const vr::JournalRecord &r) {
        if (r.origRel[0] == 'f')
            got.push_back(r.origRel);
        if (!appended) {
            appended = true;
            for (int i = 0; i < 12; ++i) {  // past the size: the newest is closed, a new one begun
                vr::JournalRecord n;
                n.kind = vr::JournalKind::kLeftRestored;
                n.origRel = "n" + std::to_string(i);
                n.binRel = "#recycle/" + n.origRel;
                EXPECT_TRUE(w.Append(share.c_str(), &n, 1));
            }
        }
        return true;
    }));
    EXPECT_EQ(want, got);
}

// segment that is a link.
TEST_F(JournalTest, SegmentsAreClosedPastTheirSizeAndAllRead) {
    vr::JournalWriter one(300), two(300);
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
        vr::JournalRecord r;
        r.origRel = "f" + std::to_string(i);
        r.binRel = "#recycle/" + r.origRel;
        want.push_back(r.origRel);
        ASSERT_TRUE((i < 6 ? one : two).Append(share.c_str(), &r, 1)) << i;
        if (i == 8) {  // interleaved: one still holds a segment two has closed
            ASSERT_TRUE(one.Append(share.c_str(), &r, 1));
        }
    }
    want.insert(want.begin() + 9, "f8");
    struct stat st;
    EXPECT_EQ(0, lstat((journal + ".1").c_str(), &st));
    EXPECT_EQ(0, lstat((journal + ".2").c_str(), &st));
    Sandbox::WriteFile(sb.Path("outside.journal"), "");
    ASSERT_EQ(0, symlink(sb.Path("outside.journal").c_str(), (journal + ".99").c_str()));

    std::vector<std::string> got;
    uint64_t skipped = 1;
    ASSERT_EQ(0, vr::JournalReadShare(share.c_str(), [&](const vr::JournalRecord &r) {
        got.push_back(r.origRel);
        return true;
    }, &skipped));
    EXPECT_EQ(0u, skipped);
    // One writer's records are in its order; the late one of the first
    // writer sits in the segment it held.
    std::vector<std::string> firstSix(got.begin(), got.begin() + 6);
    EXPECT_EQ(std::vector<std::string>(want.begin(), want.begin() + 6), firstSix);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
}

TEST_F(JournalTest, AMissingJournalIsMadeAgain) {
    UserFile("a.txt", kAlice);
    ASSERT_EQ(0, MoveAs(kAlice, "a.txt"));
    ASSERT_EQ(0, system(("rm -rf '" + jdir + "'").c_str()));
    UserFile("b.txt", kBob);
    ASSERT_EQ(0, MoveAs(kBob, "b.txt"));
    const std::vector<vr::JournalRecord> recs = Records();
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("b.txt", recs[0].origRel);
    EXPECT_EQ(kBob.uid, recs[0].uid);
}

// A record cut short (a full volume, a crash) and bytes that are no record,
// in the middle and at the end: the reader skips them and finds the rest;
// the next move appends after them.
TEST_F(JournalTest, DamagedRecordsAreSkippedOnReading) {
    UserFile("a.txt", kAlice);
    ASSERT_EQ(0, MoveAs(kAlice, "a.txt"));
    vr::JournalRecord torn;
    torn.origRel = "torn.txt";
    torn.binRel = "#recycle/torn.txt";
    std::string frame;
    vr::JournalEncode(torn, &frame);
    {
        vr::UniqueFd fd(open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        const std::string junk = frame.substr(0, frame.size() / 2) + "VJR1\xff\xff\xff\xff garbage";
        ASSERT_EQ(static_cast<ssize_t>(junk.size()), write(fd.get(), junk.data(), junk.size()));
    }
    UserFile("b.txt", kBob);
    ASSERT_EQ(0, MoveAs(kBob, "b.txt"));
    {  // a torn tail
        vr::UniqueFd fd(open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_EQ(static_cast<ssize_t>(frame.size() - 3), write(fd.get(), frame.data(), frame.size() - 3));
    }
    uint64_t skipped = 0;
    const std::vector<vr::JournalRecord> recs = Records(&skipped);
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ("a.txt", recs[0].origRel);
    EXPECT_EQ("b.txt", recs[1].origRel);
    EXPECT_EQ(kBob.uid, recs[1].uid);
    EXPECT_GT(skipped, frame.size());

    // A record with one byte changed is skipped too.
    std::string bad;
    vr::JournalEncode(recs[0], &bad);
    bad[bad.size() - 2] ^= 1;
    const std::string both = bad + frame;
    Sandbox::WriteFile(sb.Path("copy"), both);
    vr::UniqueFd fd(open(sb.Path("copy").c_str(), O_RDONLY | O_CLOEXEC));
    const std::vector<vr::JournalRecord> one = ReadAll(fd.get());
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ("torn.txt", one[0].origRel);
}

TEST(JournalFormat, TextsRoundTripAndProgramNamesAreEscaped) {
    vr::JournalRecord r;
    r.time = 1767225600;
    r.uid = 1001;
    r.pid = 4242;
    r.program = std::string("rm\n\x1b[2J\\", 8);
    r.origRel = "dir/ä b.txt";
    r.binRel = "#recycle/dir/ä b (1).txt";
    r.size = 1ull << 40;
    r.inode = 77;
    r.kind = vr::JournalKind::kLeftCleaned;
    std::string frames;
    vr::JournalEncode(r, &frames);
    vr::JournalEncode(r, &frames);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(static_cast<ssize_t>(frames.size()), write(p[1], frames.data(), frames.size()));
    close(p[1]);
    std::vector<vr::JournalRecord> got = ReadAll(p[0]);
    close(p[0]);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(r.program, got[1].program);
    EXPECT_EQ(r.origRel, got[1].origRel);
    EXPECT_EQ(r.binRel, got[1].binRel);
    EXPECT_EQ(r.size, got[1].size);
    EXPECT_EQ(r.pid, got[1].pid);
    EXPECT_EQ(r.time, got[1].time);
    EXPECT_EQ(vr::JournalKind::kLeftCleaned, got[1].kind);
    EXPECT_EQ("rm\\x0a\\x1b[2J\\x5c", vr::JournalEscape(got[1].program));
}

}  // namespace
