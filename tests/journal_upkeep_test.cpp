// The journal kept up: the process's writer (reused, let go when idle, never
// carried into a forked child), the records of files that leave a bin by
// every way out, and compaction of old segments (what it drops and keeps, a
// run cut short, appends made while it runs).
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/policy_clean.h"
#include "internal/recycle_front.h"
#include "internal/recycle_journal.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vornrecycle.h"

using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

constexpr uid_t kAlice = 1001;
constexpr gid_t kUsers = 100;

// fn on a thread of alice's (effective ids; real and saved stay 0).
int AsAlice(const std::function<int()> &fn) {
    return OnThreadAs({kAlice, kUsers, {kUsers}}, fn);
}

std::vector<vr::JournalRecord> ReadShare(const std::string &share) {
    std::vector<vr::JournalRecord> out;
    EXPECT_EQ(0, vr::JournalReadShare(share.c_str(), [&](const vr::JournalRecord &r) {
        out.push_back(r);
        return true;
    }));
    return out;
}

// The descriptors of this process that lead into dir.
std::vector<std::string> FdsInto(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (strncmp(target, dir.c_str(), dir.size()) == 0)
            out.push_back(std::string(e->d_name) + "=" + target);
    }
    closedir(d);
    return out;
}

class JournalUpkeepTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        jdir = sb.Path("volume1/@vornrecycle");
    }
    void TearDown() override {
        vr::sys::FaultDisarm();
        vr::JournalSharedRelease();
        SandboxTest::TearDown();
    }
    void AliceFile(const std::string &rel, const std::string &text = "text") {
        Sandbox::WriteFile(share + "/" + rel, text);
        ASSERT_EQ(0, lchown((share + "/" + rel).c_str(), kAlice, kUsers));
    }
    int Move(const std::string &rel) {
        return AsAlice([&] { return VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0); });
    }
    std::string share, jdir;
};

// One writer for the process: the second move writes through the descriptor
// the first opened; a forked child holds none of it; once idle the process
// holds nothing in the journal's directory (a volume can be unmounted).
TEST_F(JournalUpkeepTest, TheProcessWriterIsReusedNotInheritedAndLetGoWhenIdle) {
    AliceFile("a.txt");
    AliceFile("b.txt");
    ASSERT_EQ(0, Move("a.txt"));
    const std::vector<std::string> open = FdsInto(jdir);
    ASSERT_EQ(2u, open.size());  // the journal and its directory
    ASSERT_EQ(0, Move("b.txt"));
    EXPECT_EQ(open, FdsInto(jdir));
    EXPECT_EQ(2u, ReadShare(share).size());

    const pid_t child = fork();
    if (child == 0)
        _exit(FdsInto(jdir).empty() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child holds the journal";

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!FdsInto(jdir).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(FdsInto(jdir).empty());
    // And the next move opens it again.
    AliceFile("c.txt");
    ASSERT_EQ(0, Move("c.txt"));
    EXPECT_EQ(3u, ReadShare(share).size());
}

// A journal removed while the writer holds it (its directory kept): the
// next record goes to a journal made again in its place, not to the
// descriptor of the removed one.
TEST_F(JournalUpkeepTest, AJournalRemovedUnderTheWriterIsMadeAgain) {
    AliceFile("a.txt");
    ASSERT_EQ(0, Move("a.txt"));
    const std::string journal = jdir + "/work.journal";
    ASSERT_EQ(0, unlink(journal.c_str()));
    AliceFile("b.txt");
    ASSERT_EQ(0, Move("b.txt"));
    std::vector<vr::JournalRecord> recs = ReadShare(share);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("b.txt", recs[0].origRel);
}

// Every way out of a bin leaves a record per file, with the bin path and the
// inode the file entered with, so a reader pairs the two.
TEST_F(JournalUpkeepTest, EachWayOutOfTheBinRecordsTheFilesThatLeft) {
    struct Case {
        const char *name;
        vr::JournalKind kind;
        std::function<void()> remove;
    };
    const std::vector<Case> cases = {
        {"a tree in the bin deleted for good", vr::JournalKind::kLeftForGood,
         [&] {
             ASSERT_EQ(0, VORNRecycleRmDirWithSharePath(share.c_str(), "#recycle/t", 0, 0));
         }},
        {"deleted directly", vr::JournalKind::kLeftForGood,
         [&] { ASSERT_EQ(0, VORNRecycleUnlinkDirectly((share + "/#recycle/t").c_str(), 0)); }},
        {"emptied", vr::JournalKind::kLeftEmptied,
         [&] {
             ASSERT_EQ(1, VORNShareRecycleClean("work"));
             for (int i = 0; i < 6000 && VORNShareRecycleCleanStatusGet("work") != 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             ASSERT_EQ(0, VORNShareRecycleCleanStatusGet("work"));
         }},
        {"cleaned by the policy", vr::JournalKind::kLeftCleaned,
         [&] {
             RecyclePolicy p;
             memset(&p, 0, sizeof(p));
             p.policy = RECYCLE_POLICY_BUDGET_A;
             p.limit = 0;
             p.order = 2;
             vr::PolicyCleanOptions opts;
             opts.blTrace = false;
             // The cleaner leaves TMPDIR on the volume it handled: put it back.
             const char *tmp = getenv("TMPDIR");
             const std::string savedTmp = tmp ? tmp : "";
             const int rc = vr::PolicyClean("work", &p, opts);
             if (tmp)
                 setenv("TMPDIR", savedTmp.c_str(), 1);
             else
                 unsetenv("TMPDIR");
             ASSERT_EQ(0, rc);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, system(("rm -rf '" + jdir + "' '" + share + "/#recycle/t' '" + share + "/#recycle/@eaDir'").c_str()));
        vr::JournalSharedRelease();
        Sandbox::MakeDirs(share + "/t/sub");
        ASSERT_EQ(0, system(("chown -R 1001:100 '" + share + "/t'").c_str()));
        AliceFile("t/one", "1");
        AliceFile("t/sub/two", "22");
        ASSERT_EQ(0, AsAlice([&] { return VORNRecycleRmDirWithSharePath(share.c_str(), "t", 0, 0); }));
        c.remove();
        EXPECT_FALSE(Sandbox::Exists(share + "/#recycle/t/sub/two"));
        std::map<std::pair<std::string, uint64_t>, vr::JournalKind> entered, left;
        for (const vr::JournalRecord &r : ReadShare(share))
            (vr::JournalKindLeft(r.kind) ? left : entered)[{r.binRel, r.inode}] = r.kind;
        EXPECT_EQ(2u, entered.size());
        EXPECT_EQ(entered.size(), left.size());
        for (const auto &e : entered) {
            auto it = left.find(e.first);
            ASSERT_NE(left.end(), it) << e.first.first;
            EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(it->second)) << e.first.first;
        }
    }
}

// A home's bin emptied with the others: its files are recorded in that
// home's journal.
TEST_F(JournalUpkeepTest, AnEmptiedHomeBinRecordsItsFilesInTheHomesJournal) {
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    sb.AddUser("alice", kAlice, kUsers);
    const std::string home = homes + "/alice";
    Sandbox::MakeDirs(home + "/docs");
    ASSERT_EQ(0, system(("chown -R 1001:100 '" + home + "'").c_str()));
    for (const char *rel : {"a.txt", "docs/b.txt"}) {
        Sandbox::WriteFile(home + "/" + rel, rel);
        ASSERT_EQ(0, lchown((home + "/" + rel).c_str(), kAlice, kUsers));
        ASSERT_EQ(0, AsAlice([&] { return VORNRecycleUnlinkFileWithSharePath(home.c_str(), rel, 0, 0); }));
    }
    ASSERT_EQ(0, VORNShareRecycleUserHomeClean(homes.c_str()));
    EXPECT_FALSE(Sandbox::Exists(home + "/#recycle/docs/b.txt"));
    std::map<std::pair<std::string, uint64_t>, vr::JournalKind> entered, left;
    for (const vr::JournalRecord &r : ReadShare(home))
        (vr::JournalKindLeft(r.kind) ? left : entered)[{r.binRel, r.inode}] = r.kind;
    ASSERT_EQ(2u, entered.size());
    EXPECT_EQ(2u, left.size());
    for (const auto &e : entered) {
        ASSERT_EQ(1u, left.count(e.first)) << e.first.first;
        EXPECT_EQ(static_cast<int>(vr::JournalKind::kLeftEmptied), static_cast<int>(left[e.first]));
    }
}

// A version the mount kept and took back (the rename it was kept for
// failed) leaves the bin as restored.
TEST_F(JournalUpkeepTest, AVersionTakenBackIsRecordedAsRestored) {
    AliceFile("b.txt", "bb");
    vr::UniqueFd shareFd(open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    vr::FrontShare front;
    ASSERT_EQ(0, vr::FrontShareOpen(&front, share.c_str(), shareFd.get(), 0, 0));
    struct stat st;
    ASSERT_EQ(0, lstat((share + "/b.txt").c_str(), &st));
    vr::FrontCaller caller{77, "editor"};
    vr::FrontVersion version;
    version.where.caller = &caller;
    ASSERT_EQ(0, AsAlice([&] { return vr::FrontKeepVersionAt(front, shareFd.get(), "b.txt", st, &version); }));
    const std::string binPath = version.where.binPath;
    ASSERT_EQ(0, AsAlice([&] {
        vr::FrontVersionUndo(&version);
        return 0;
    }));
    EXPECT_FALSE(Sandbox::Exists(binPath));
    const std::vector<vr::JournalRecord> recs = ReadShare(share);
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(vr::JournalKind::kReplaced, recs[0].kind);
    EXPECT_EQ(vr::JournalKind::kLeftRestored, recs[1].kind);
    EXPECT_EQ(recs[0].binRel, recs[1].binRel);
    EXPECT_EQ(recs[0].inode, recs[1].inode);
    EXPECT_EQ(kAlice, recs[1].uid);
    EXPECT_EQ("editor", recs[1].program);
}

// ---- compaction ----

constexpr int64_t kNow = 2000000000;
constexpr int64_t kDay = 24 * 3600;

vr::JournalRecord Rec(vr::JournalKind kind, const std::string &name, uint64_t inode, int64_t daysAgo) {
    vr::JournalRecord r;
    r.kind = kind;
    r.time = kNow - daysAgo * kDay;
    r.uid = kAlice;
    r.binRel = "#recycle/" + name;
    r.origRel = kind == vr::JournalKind::kDeleted ? name : "";
    r.inode = inode;
    return r;
}

std::string Sig(const vr::JournalRecord &r) {
    return std::to_string(static_cast<int>(r.kind)) + " " + r.binRel + " " + std::to_string(r.inode) + " " +
           std::to_string((kNow - r.time) / kDay);
}

std::multiset<std::string> Sigs(const std::vector<vr::JournalRecord> &recs) {
    std::multiset<std::string> out;
    for (const vr::JournalRecord &r : recs)
        out.insert(Sig(r));
    return out;
}

class JournalCompactTest : public JournalUpkeepTest {
protected:
    // Closed segments of one record each (a writer whose segments close at
    // once), and the newest holding the last.
    void Write(const std::vector<vr::JournalRecord> &records) {
        vr::JournalWriter w(1);
        for (const vr::JournalRecord &r : records)
            ASSERT_TRUE(w.Append(share.c_str(), &r, 1));
    }
    vr::JournalCompactOptions Opts() const {
        vr::JournalCompactOptions o;
        o.now = kNow;
        o.settleSeconds = 0;
        return o;
    }
    const vr::JournalKind kDel = vr::JournalKind::kDeleted, kEmptied = vr::JournalKind::kLeftEmptied,
                          kGood = vr::JournalKind::kLeftForGood, kAlarm = vr::JournalKind::kAlarm;
    // What goes and what stays at a retention of 90 days.
    std::vector<vr::JournalRecord> recs = {
        Rec(kDel, "gone", 1, 200),    Rec(kDel, "young-left", 2, 200), Rec(kDel, "still-in", 3, 200),
        Rec(kEmptied, "gone", 1, 100), Rec(kAlarm, "", 0, 100),         Rec(kDel, "reused", 4, 300),
        Rec(kGood, "reused", 4, 120),  Rec(kDel, "reused", 4, 5),       Rec(kAlarm, "", 0, 1),
        Rec(kGood, "young-left", 2, 10), Rec(kGood, "still-in-newest", 9, 100),
    };
    std::multiset<std::string> Kept() const {
        std::multiset<std::string> want = Sigs(recs);
        for (const vr::JournalRecord &r :
             {Rec(kDel, "gone", 1, 200), Rec(kEmptied, "gone", 1, 100), Rec(kAlarm, "", 0, 100),
              Rec(kDel, "reused", 4, 300), Rec(kGood, "reused", 4, 120)})
            want.erase(want.find(Sig(r)));
        return want;
    }
};

TEST_F(JournalCompactTest, OldPairsAndAlarmsGoEverythingElseStaysInOrder) {
    Write(recs);
    vr::JournalCompactStats stats;
    ASSERT_EQ(0, vr::JournalCompact(share.c_str(), Opts(), &stats));
    EXPECT_EQ(5u, stats.dropped);
    const std::vector<vr::JournalRecord> after = ReadShare(share);
    EXPECT_EQ(Kept(), Sigs(after));
    // In the order written; the newest segment untouched.
    std::vector<std::string> order;
    for (const vr::JournalRecord &r : after)
        order.push_back(Sig(r));
    std::vector<std::string> want;
    for (const vr::JournalRecord &r : recs)
        if (Kept().count(Sig(r)))
            want.push_back(Sig(r));
    EXPECT_EQ(want, order);
    EXPECT_FALSE(Sandbox::Exists(jdir + "/work.journal.compact"));

    // A second run finds nothing more to drop; a segment still written to
    // within the settle time is left for later.
    ASSERT_EQ(0, vr::JournalCompact(share.c_str(), Opts(), &stats));
    EXPECT_EQ(0u, stats.dropped);
    vr::JournalCompactOptions settle = Opts();
    settle.settleSeconds = 3600;
    settle.now = kNow + 400 * kDay;  // everything is old now, but nothing settled
    ASSERT_EQ(0, vr::JournalCompact(share.c_str(), settle, &stats));
    EXPECT_EQ(0u, stats.segments);
}

// A run stopped at any step (the copy not synced, the rename refused) keeps
// every record once: what it rewrote is compacted, the rest as it was, and
// the next run ends the work.
TEST_F(JournalCompactTest, ARunStoppedAtAnyStepLosesNothingAndDuplicatesNothing) {
    for (const char *fault : {"fsync@1", "fsync@4", "renameat@1", "renameat@3"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(0, system(("rm -rf '" + jdir + "'").c_str()));
        Write(recs);
        const std::multiset<std::string> all = Sigs(ReadShare(share));
        vr::sys::FaultArm(fault, EIO);
        const int rc = vr::JournalCompact(share.c_str(), Opts());
        vr::sys::FaultDisarm();
        EXPECT_EQ(-1, rc);
        const std::multiset<std::string> mid = Sigs(ReadShare(share));
        // Nothing kept is missing, nothing is there twice, nothing new.
        for (const std::string &k : Kept())
            EXPECT_EQ(1u, mid.count(k)) << k;
        for (const std::string &m : mid)
            EXPECT_EQ(1u, all.count(m)) << m;
        EXPECT_EQ(mid.size(), std::set<std::string>(mid.begin(), mid.end()).size());
        EXPECT_FALSE(Sandbox::Exists(jdir + "/work.journal.compact"));
        ASSERT_EQ(0, vr::JournalCompact(share.c_str(), Opts()));
        EXPECT_EQ(Kept(), Sigs(ReadShare(share)));
    }
}

// Appends made while a compaction runs (slowed at each rename) all land:
// in the newest segment, or, once the lock is free, in the segments the
// writer closes after it.
TEST_F(JournalCompactTest, AppendsDuringACompactionAreAllKept) {
    Write(recs);
    std::atomic<bool> done{false};
    std::vector<std::string> appended;
    vr::sys::FaultArm("renameat~50000", 0);
    std::thread appender([&] {
        vr::JournalWriter w(600);
        for (int i = 0; !done.load() || i < 50; ++i) {
            vr::JournalRecord r = Rec(kDel, "during/" + std::to_string(i), 1000 + i, 0);
            if (w.Append(share.c_str(), &r, 1))
                appended.push_back(Sig(r));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    vr::JournalCompactStats stats;
    const int rc = vr::JournalCompact(share.c_str(), Opts(), &stats);
    done = true;
    appender.join();
    vr::sys::FaultDisarm();
    ASSERT_EQ(0, rc);
    EXPECT_GT(stats.segments, 0u);
    std::multiset<std::string> want = Kept();
    want.insert(appended.begin(), appended.end());
    EXPECT_EQ(want, Sigs(ReadShare(share)));
}

}  // namespace
