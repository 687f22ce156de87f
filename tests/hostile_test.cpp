// Hostile users and trees against every operation that works as root: a
// table of planted traps, and a table of races in which a process with an
// ordinary user's full identity (real and effective uid 1001) exchanges a
// directory on the operation's way with a link (renameat2 RENAME_EXCHANGE)
// while the operation runs again and again. Each case ends with the canary
// tree outside every bin unchanged byte for byte, the caller's identity
// back, and every file of the share at its place or in the bin, once.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fs_at.h"
#include "internal/policy_clean.h"
#include "internal/unique.h"
#include "internal/recycle_clean.h"
#include "reliability.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Caller;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

// The ids must match the AddUser call in World: RunOp's moves, the Racer and the owner of the
// planted files all rest on this one user.
const Caller kAlice{1001, 100, {100}};

// The order is also the index into the names in OpName, so a new operation needs its name at the
// same position there and a case in RunOp.
enum Op { kMove, kTree, kHome, kPolicy, kEmpty, kMkBin };
const char *OpName(Op op) {
    static const char *const names[] = {"move", "tree move", "home emptying", "policy clean", "emptying", "bin creation"};
    return names[op];
}

// The world every case starts from.
struct World {
    // Held by reference: the Sandbox has to outlive the World, which is why the tests declare the
    // box first.
    Sandbox &sb;
    std::string share, bin, homes, canary;
    explicit World(Sandbox &s) : sb(s) {
        share = sb.AddShare("work", "volume1/work");
        homes = sb.AddShare("homes", "volume1/homes");
        sb.AddUser("alice", 1001, 100);
        bin = share + "/#recycle";
        // The canary repeats the names found in a share, a bin and a home (docs/a.txt, #recycle,
        // alice/#recycle). An operation that followed a planted link would thus find entries it is
        // ready to work on, and the damage would show in the snapshot.
        canary = sb.Path("canary");
        // Alice needs write access to the share's top directory to rename or exchange entries in
        // it, the bin included. The explicit chmod gives these bits whatever the umask is.
        chmod(share.c_str(), 0777);
        Sandbox::WriteFile(canary + "/keep.txt", "canary-keep");
        Sandbox::WriteFile(canary + "/docs/a.txt", "canary-a");
        Sandbox::WriteFile(canary + "/#recycle/x.txt", "canary-x");
        Sandbox::WriteFile(canary + "/alice/#recycle/y.txt", "canary-y");
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        Sandbox::MakeDirs(sb.Path("var/log"));
        ResetShare();
        Sandbox::WriteFile(homes + "/alice/#recycle/old.txt", "home-old");
        Sandbox::WriteFile(homes + "/alice/#recycle/desktop.ini", "[.ShellClassInfo]\n");
        chmod(homes.c_str(), 0777);
        chmod((homes + "/alice").c_str(), 0777);
    }
    // Files of alice in the share, and stamped files in the bin.
    void ResetShare() {
        Put("docs/a.txt", "share-a");
        Put("docs/sub/b.txt", "share-b");
        Sandbox::MakeDirs(bin + "/docs", 0777);
        chmod(bin.c_str(), 0777);
        chmod((bin + "/docs").c_str(), 0777);
    }
    // After writing the file as root, this walks up from its directory and stops at the share
    // itself, giving each level to alice with mode 0777. For "docs/sub/b.txt" the loop handles
    // docs/sub, then docs, and ends when the path is no longer than the share's. lchown changes
    // the entry itself, not what a link would lead to.
    void Put(const std::string &rel, const std::string &content) {
        const std::string path = share + "/" + rel;
        Sandbox::WriteFile(path, content);
        lchown(path.c_str(), kAlice.uid, kAlice.gid);
        for (std::string d = path.substr(0, path.rfind('/')); d.size() > share.size(); d = d.substr(0, d.rfind('/'))) {
            chmod(d.c_str(), 0777);
            lchown(d.c_str(), kAlice.uid, kAlice.gid);
        }
    }
    void PutBin(const std::string &rel, const std::string &content) {
        Sandbox::WriteFile(bin + "/" + rel, content);
        // Stamped ten days (864000 seconds) back, well past the one-day age that RunOp's policy
        // clean uses, so the file is due for deletion.
        VORNShareRecycleDtimeSet((bin + "/" + rel).c_str(), time(nullptr) - 10 * 86400);
    }
};

// Runs op once in a child (as alice for the moves, as root otherwise); the
// child fails when the identity is not back. rel: the relative path of a move.
int RunOp(Op op, const World &w, const std::string &rel) {
    std::string report;
    // The child keeps changes of identity, and whatever the library holds between calls, out of
    // the test process, so one case can't influence the next. Results of the operations are
    // dropped on purpose: refusing a trap and getting past it are both acceptable here, and the
    // callers judge the tree that is left. Exit code 100 means that alice's identity couldn't be
    // taken, 3 that it differed afterwards.
    return vorntest::RunChildReporting(
        [&](std::string *) -> int {
            if ((op == kMove || op == kTree) && !vorntest::BecomeCaller(kAlice))
                return 100;
            // Recorded after the switch to alice, so the comparison at the end is with the
            // identity the operation was called under, not with root's.
            const std::string identity = vorntest::IdentityString();
            switch (op) {
            case kMove: (void)VORNRecycleUnlinkFileWithSharePath(w.share.c_str(), rel.c_str(), 0, 0); break;
            case kTree: (void)VORNRecycleRmDirWithSharePath(w.share.c_str(), rel.c_str(), 0, 0); break;
            case kHome: (void)VORNShareRecycleUserHomeClean(w.homes.c_str()); break;
            case kPolicy: {
                RecyclePolicy p;
                // Fields not set below stay zero, so age is the sole criterion in the policy word.
                memset(&p, 0, sizeof(p));
                p.policy = RECYCLE_POLICY_AGE;
                p.days = 1;
                (void)VORNShareRecycleCleanByPolicy("work", &p);
                break;
            }
            case kEmpty: {
                PVSZLIST list = VLIBCSzListAlloc(2);
                VLIBCSzListPush(&list, "work");
                vr::CleanJobWork(list, 1);
                VLIBCSzListFree(list);
                break;
            }
            case kMkBin: (void)VORNRecycleMkdirBinShare("work", 0, 0, 0, 0); break;
            }
            return vorntest::IdentityString() == identity ? 0 : 3;
        },
        &report);
}

// Every content that was in the share (outside the bin) lies once in the share.
std::string ShareConserved(const World &w, const std::vector<std::string> &contents) {
    // Files are recognized by content, not by path, because a move changes the path and may choose
    // another name. The bin lies below the share, so this census covers both places. It works only
    // while each content handed in is unique; an empty result means that nothing was lost or
    // doubled.
    const auto census = vorntest::ContentCensus(w.share);
    std::string bad;
    for (const std::string &c : contents) {
        auto it = census.find(c);
        if (it == census.end())
            bad += c + " lost; ";
        else if (it->second.size() != 1)
            bad += c + " duplicated; ";
    }
    return bad;
}

struct Trap {
    const char *what;
    Op op;
    std::string rel;  // for the moves
    // Runs in the test process as root, before the canary's snapshot is taken, so what it plants
    // is part of the state compared against.
    std::function<void(World &)> plant;
};

// 255 bytes is the longest file name that common Linux file systems accept; one more byte makes
// the name invalid.
const std::string kLong(255, 'l');

std::vector<Trap> Traps() {
    // Whatever stands at path is removed first, since symlink fails on an existing name. The
    // assertions inside leave only this lambda: a failed planting marks the test as failed, but
    // the trap still runs.
    auto linkAt = [](const std::string &path, const std::string &target) {
        ASSERT_EQ(0, system(("rm -rf '" + path + "'").c_str()));
        ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
    };
    std::vector<Trap> t;
    // The plant functions capture by value because they are called after this function has
    // returned, when linkAt and the loop variable are gone. The relative path matters for the two
    // moves alone; RunOp ignores it for the others.
    for (Op op : {kMove, kTree, kPolicy, kEmpty, kMkBin}) {
        t.push_back({"bin is a link", op, op == kTree ? "docs" : "docs/a.txt",
                     [=](World &w) { linkAt(w.bin, w.canary); }});
        t.push_back({"bin directory is a link", op, op == kTree ? "docs" : "docs/a.txt",
                     [=](World &w) { linkAt(w.bin + "/docs", w.canary + "/docs"); }});
        t.push_back({"bin's @eaDir is a link", op, op == kTree ? "docs" : "docs/a.txt", [=](World &w) {
                         // An old, stamped file gives the cleaners a reason to work in docs, the
                         // directory whose "@eaDir" is the link.
                         w.PutBin("docs/old.txt", "bin-old");
                         linkAt(w.bin + "/docs/@eaDir", w.canary + "/docs");
                     }});
    }
    for (Op op : {kMove, kTree})
        t.push_back({"source's @eaDir is a link", op, op == kTree ? "docs" : "docs/a.txt",
                     [=](World &w) { linkAt(w.share + "/docs/@eaDir", w.canary); }});
    t.push_back({"home bin is a link", kHome, "", [=](World &w) { linkAt(w.homes + "/alice/#recycle", w.canary + "/alice/#recycle"); }});
    t.push_back({"home is a link", kHome, "", [=](World &w) { linkAt(w.homes + "/alice", w.canary + "/alice"); }});
    t.push_back({"@tmp is a link", kHome, "", [=](World &w) { linkAt(w.homes + "/@tmp", w.canary); }});
    // Staging directories are named by the current second. The operation runs a little after the
    // planting, so links are laid for four seconds in a row, from now to now + 3.
    t.push_back({"staging names are links", kHome, "", [=](World &w) {
                     Sandbox::MakeDirs(w.homes + "/@tmp", 0777);
                     const long now = static_cast<long>(time(nullptr));
                     for (long s = now; s < now + 4; ++s)
                         linkAt(w.homes + "/@tmp/recycle." + std::to_string(s), w.canary);
                 }});
    // Here the staging directories are real and the link sits one level deeper, under the user's
    // name, so a check of the staging directory alone would not notice it.
    t.push_back({"staging target is a link", kHome, "", [=](World &w) {
                     Sandbox::MakeDirs(w.homes + "/@tmp", 0777);
                     const long now = static_cast<long>(time(nullptr));
                     for (long s = now; s < now + 4; ++s) {
                         Sandbox::MakeDirs(w.homes + "/@tmp/recycle." + std::to_string(s));
                         linkAt(w.homes + "/@tmp/recycle." + std::to_string(s) + "/alice", w.canary + "/alice");
                     }
                 }});
    t.push_back({"planted database", kPolicy, "", [=](World &w) {
                     // The cleaner's database lies on the volume, named by its pid; the
                     // next pids get links to the canary and a hot journal.
                     for (int i = 0; i < 64; ++i) {
                         // The numbering starts at the test's own pid. RunOp's child is forked
                         // later and normally gets a slightly higher one, which the 64 names are
                         // meant to cover.
                         const std::string db = w.sb.Path("volume1/vornscheduler_clean.db." + std::to_string(getpid() + i));
                         (void)symlink((w.canary + "/keep.txt").c_str(), db.c_str());
                         (void)symlink((w.canary + "/docs/a.txt").c_str(), (db + "-journal").c_str());
                     }
                 }});
    // These paths climb out of the share, are absolute or empty, carry doubled slashes or dot
    // components, point into the bin or end in a slash. No particular result is demanded for each:
    // a path may be refused or resolved, as long as the canary is unchanged and no file of the
    // share is lost or doubled.
    for (const char *rel : {"../canary/keep.txt", "docs/../../../canary/keep.txt", "/etc/passwd", "docs//a.txt",
                            "./docs/./a.txt", "docs/sub/../a.txt", "", "/", "..", "#recycle/docs", "docs/a.txt/"})
        t.push_back({"relative path", kMove, rel, [](World &) {}});
    for (const char *rel : {"../canary", "docs/..", ".", "#recycle", "docs//sub/", "/docs"})
        t.push_back({"relative path", kTree, rel, [](World &) {}});
    t.push_back({"names at 255 bytes", kMove, "docs/" + kLong, [](World &w) { w.Put("docs/" + kLong, "share-long"); }});
    // No file is planted, because a name of 256 bytes can't be created; the operation has to cope
    // with the name alone.
    t.push_back({"names at 256 bytes", kMove, "docs/" + kLong + "x", [](World &) {}});
    std::string deep = "d";
    // Each step adds a slash and 200 bytes while the length is below 3743. From 1 byte, 19 steps
    // give 3820, and "/f.txt" makes 3826. That fits below 4096 by itself, but the share's own path
    // and the bin's name come on top.
    while (deep.size() + kLong.size() + 2 < 4000)
        deep += "/" + kLong.substr(0, 200);
    t.push_back({"path near 4096 bytes", kMove, deep + "/f.txt", [=](World &w) { w.Put(deep + "/f.txt", "share-deep"); }});
    t.push_back({"path near 4096 bytes", kTree, "d", [=](World &w) { w.Put(deep + "/f.txt", "share-deep"); }});
    std::string over = deep;
    // From 3820 bytes, four steps of 101 give 4224, so the relative path alone exceeds Linux's
    // limit of 4096 bytes for a path. Again nothing is planted there.
    while (over.size() < 4200)
        over += "/" + kLong.substr(0, 100);
    t.push_back({"path over 4096 bytes", kMove, over + "/f.txt", [](World &) {}});
    return t;
}

class HostileTest : public vorntest::SandboxTest {
protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies can rely on being
    // root.
    void SetUp() override {
        SandboxTest::SetUp();
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: the operations work as root";
    }
};

TEST_F(HostileTest, PlantedTrapsLeadNowhere) {
    int tried = 0;
    for (const Trap &trap : Traps()) {
        SCOPED_TRACE(std::string(trap.what) + " / " + OpName(trap.op) + " / " + trap.rel.substr(0, 80));
        // A new sandbox for each trap, so that links and leftovers of one can't decide the outcome
        // of another.
        Sandbox box;
        World w(box);
        trap.plant(w);
        // Taken after planting and before the operation, so a difference can only come from the
        // operation. The contents below leave out the bin, since they stand for the files users
        // still have in the share.
        const vorntest::Snapshot canary = vorntest::TakeSnapshot(w.canary);
        std::vector<std::string> contents;
        for (const auto &c : vorntest::ContentCensus(w.share, {"#recycle"}))
            contents.push_back(c.first);
        EXPECT_EQ(0, RunOp(trap.op, w, trap.rel)) << "identity not restored or the child failed";
        EXPECT_EQ("", vorntest::SnapshotDiff(canary, vorntest::TakeSnapshot(w.canary)));
        // The moves and the creation of a bin must keep each file. The emptying and cleaning
        // operations are there to delete, so they are judged by the canary.
        if (trap.op == kMove || trap.op == kTree || trap.op == kMkBin) {
            EXPECT_EQ("", ShareConserved(w, contents));
        }
        // The two snapshots are compared only with each other; this also pins the actual content,
        // in case the canary was already damaged when the first was taken.
        EXPECT_EQ("canary-keep", Sandbox::ReadFile(w.canary + "/keep.txt"));
        ++tried;
    }
    printf("hostile traps: %d tried\n", tried);
    RecordProperty("traps", std::to_string(tried));
}

// A process with alice's full identity that exchanges a and b until killed.
class Racer {
public:
    Racer(const std::string &a, const std::string &b) {
        fflush(stdout);
        pid_ = fork();
        if (pid_ == 0) {
            const gid_t groups[] = {kAlice.gid};
            // The order matters: once the uid is no longer root's, the groups and the gid can't be
            // changed any more. Setting the real, effective and saved ids together leaves the
            // process no way back to root, so the kernel judges its renames as alice's.
            if (setgroups(1, groups) != 0 || setresgid(kAlice.gid, kAlice.gid, kAlice.gid) != 0 ||
                setresuid(kAlice.uid, kAlice.uid, kAlice.uid) != 0)
                _exit(100);
            // The count is a backstop that ends the process if it is never killed. Failed
            // exchanges are ignored, because an operation may have just removed or moved one of
            // the two names; the next turn tries again.
            for (long i = 0; i < 50000000; ++i)
                (void)syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            _exit(0);
        }
    }
    // Waiting after the kill makes sure that the last exchange is over, so the checks that follow
    // a Racer's scope see a tree that no longer changes.
    ~Racer() {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

// Creates dir/name with content while a racer may be exchanging dir's
// components with links: the directory is opened without following any
// link, so that the test itself never writes through the racer's link.
// False when a link was in the way just now. stamp: give it a deletion time.
bool PutNoLinks(const std::string &dir, const std::string &name, const std::string &content, bool stamp) {
    // The file is created relative to this descriptor, so an exchange after the open can't
    // redirect it: it goes into the directory that was opened, whatever name that has by then.
    // O_EXCL makes an existing name a failure too, so no earlier file is overwritten.
    vr::UniqueFd dirFd = vr::OpenDirNoLinks(dir.c_str());
    if (!dirFd.valid())
        return false;
    vr::UniqueFd fd(openat(dirFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return false;
    if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return false;
    (void)fchown(fd.get(), kAlice.uid, kAlice.gid);
    // The path is built from the held descriptor rather than from dir, which may name the racer's
    // link by now.
    if (stamp)
        (void)VORNShareRecycleDtimeSet(vr::FdPath(dirFd.get(), name.c_str()).c_str(), time(nullptr) - 10 * 86400);
    return true;
}

// Both paths name siblings in one directory, hence on one file system, which RENAME_EXCHANGE
// requires. "NOW" in them is replaced by the current second when the race starts.
struct Race {
    const char *what;
    Op op;
    std::string dir;   // the directory exchanged (below the sandbox root)
    std::string link;  // where the racer's link to the canary lies
};

TEST_F(HostileTest, RacesWithLinksLeadNowhere) {
    const std::vector<Race> races = {
        {"source directory", kMove, "volume1/work/docs", "volume1/work/docs-x"},
        {"source directory", kTree, "volume1/work/docs/sub", "volume1/work/docs/sub-x"},
        {"bin", kMove, "volume1/work/#recycle", "volume1/work/#recycle-x"},
        {"bin", kPolicy, "volume1/work/#recycle", "volume1/work/#recycle-x"},
        {"bin", kEmpty, "volume1/work/#recycle", "volume1/work/#recycle-x"},
        {"bin directory", kMove, "volume1/work/#recycle/docs", "volume1/work/#recycle/docs-x"},
        {"bin directory", kTree, "volume1/work/#recycle/docs", "volume1/work/#recycle/docs-x"},
        {"bin directory", kPolicy, "volume1/work/#recycle/docs", "volume1/work/#recycle/docs-x"},
        {"bin directory", kEmpty, "volume1/work/#recycle/docs", "volume1/work/#recycle/docs-x"},
        {"home bin", kHome, "volume1/homes/alice/#recycle", "volume1/homes/alice/#recycle-x"},
        {"@tmp", kHome, "volume1/homes/@tmp", "volume1/homes/@tmp-x"},
        {"staging directory", kHome, "volume1/homes/@tmp/recycle.NOW", "volume1/homes/@tmp/recycle.NOW-x"},
    };
    const double kSeconds = 0.6;
    const int kMaxRounds = 150;
    int runs = 0;
    for (const Race &race : races) {
        SCOPED_TRACE(std::string(race.what) + " / " + OpName(race.op));
        Sandbox box;
        World w(box);
        std::string dir = race.dir, link = race.link;
        // Fixed once, before the racer starts, so the staging name can coincide with the
        // operation's only while that second lasts.
        const std::string now = std::to_string(static_cast<long>(time(nullptr)));
        for (std::string *s : {&dir, &link}) {
            const size_t p = s->find("NOW");
            if (p != std::string::npos)
                s->replace(p, 3, now);
        }
        // Some of these directories, such as "@tmp", aren't part of the World and have to exist
        // before they can be exchanged; for the others this leaves what is there and sets the
        // mode.
        Sandbox::MakeDirs(box.Path(dir), 0777);
        chmod(box.Path(dir).c_str(), 0777);
        ASSERT_EQ(0, symlink(w.canary.c_str(), box.Path(link).c_str()));
        lchown(box.Path(link).c_str(), kAlice.uid, kAlice.gid);
        const vorntest::Snapshot canary = vorntest::TakeSnapshot(w.canary);
        std::vector<std::string> moved;
        {
            // The inner scope ends the racer before the canary and the share are examined. A
            // failed assertion inside it returns through the destructor as well, so no racer is
            // left running.
            Racer racer(box.Path(dir), box.Path(link));
            const double end = vorntest::Now() + kSeconds;
            for (int i = 0; i < kMaxRounds && vorntest::Now() < end; ++i, ++runs) {
                std::string rel;
                if (race.op == kMove || race.op == kTree) {
                    const std::string c = "race-" + std::to_string(i);
                    // A file move can use docs again in each round, with a new file name. A tree
                    // move takes its directory away, so each round gets its own: round 3 makes
                    // docs/sub/t3 and puts f3 in it.
                    const std::string dirRel = race.op == kMove ? "docs" : "docs/sub/t" + std::to_string(i);
                    if (race.op == kTree) {
                        // Created through a descriptor opened without following links; a plain
                        // mkdir by path could land in the canary and make the test fail by its own
                        // doing.
                        vr::UniqueFd subFd = vr::OpenDirNoLinks((w.share + "/docs/sub").c_str());
                        if (!subFd.valid() || mkdirat(subFd.get(), ("t" + std::to_string(i)).c_str(), 0777) != 0)
                            continue;
                        (void)fchownat(subFd.get(), ("t" + std::to_string(i)).c_str(), kAlice.uid, kAlice.gid,
                                       AT_SYMLINK_NOFOLLOW);
                    }
                    if (!PutNoLinks(w.share + "/" + dirRel, "f" + std::to_string(i), c, false))
                        continue;
                    // Recorded only once the file has really been written. A round given up
                    // because the link was in the way would otherwise be reported as a lost file.
                    moved.push_back(c);
                    rel = race.op == kMove ? dirRel + "/f" + std::to_string(i) : dirRel;
                } else {
                    (void)PutNoLinks(w.bin + "/docs", "r" + std::to_string(i) + ".txt", "bin-" + std::to_string(i), true);
                    (void)PutNoLinks(w.homes + "/alice/#recycle", "h" + std::to_string(i), "h", false);
                }
                ASSERT_EQ(0, RunOp(race.op, w, rel)) << "identity not restored or the child failed";
            }
        }
        EXPECT_EQ("", vorntest::SnapshotDiff(canary, vorntest::TakeSnapshot(w.canary)));
        // The last exchange may leave the real directory under its "-x" name. The census goes by
        // content, so a file counts as kept there too.
        EXPECT_EQ("", ShareConserved(w, moved));
    }
    printf("hostile races: %zu races, %d operations run against them\n", races.size(), runs);
    RecordProperty("race_operations", std::to_string(runs));
}

// A file exchanged with a directory of another user (bob) while alice's
// move runs: bob's files are never moved or deleted.
TEST_F(HostileTest, FileExchangedWithAnotherUsersDirectory) {
    World w(sb);
    Sandbox::WriteFile(w.share + "/bobdir/secret.txt", "bob-secret");
    chown((w.share + "/bobdir").c_str(), 1002, 100);
    chown((w.share + "/bobdir/secret.txt").c_str(), 1002, 100);
    // Mode 0755 lets alice enter and list bob's directory but not add or remove anything in it. An
    // operation working with root's rights has to respect that by itself.
    chmod((w.share + "/bobdir").c_str(), 0755);
    int runs = 0;
    {
        Racer racer(w.share + "/docs/a.txt", w.share + "/bobdir");
        const double end = vorntest::Now() + 0.6;
        for (int i = 0; i < 150 && vorntest::Now() < end; ++i, ++runs) {
            (void)PutNoLinks(w.share + "/docs", "a.txt", "alice-" + std::to_string(i), false);
            // The same name goes to the file move and then to the tree move, so each must cope
            // with an entry that may not be of the kind it expects.
            ASSERT_EQ(0, RunOp(kMove, w, "docs/a.txt"));
            ASSERT_EQ(0, RunOp(kTree, w, "docs/a.txt"));
        }
    }
    const auto census = vorntest::ContentCensus(w.share);
    auto it = census.find("bob-secret");
    // Both conditions end the test when they fail, since the next check reads the first path of
    // the entry. Bob's file has to be there exactly once, with no "#recycle" anywhere in its path.
    ASSERT_TRUE(it != census.end()) << "bob's file lost";
    ASSERT_EQ(1u, it->second.size());
    EXPECT_EQ(std::string::npos, it->second[0].find("#recycle")) << it->second[0];
    printf("file exchanged with another user's directory: %d rounds\n", runs);
}

}  // namespace
