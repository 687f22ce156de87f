// undo: what users deleted in a span of time comes back as it was, from the
// share's deletion journal; and every restore leaves a record there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_journal.h"
#include "mount_fixture.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vornrecycle.h"

using vorntest::RunCapture;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

constexpr uid_t kAliceUid = 1001;
constexpr uid_t kBobUid = 1002;
constexpr gid_t kUsersGid = 100;

bool Has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }

bool Stamped(const std::string &path) {
    time_t t = 0;
    return VORNShareRecycleDtimeGet(path.c_str(), &t) == 0 && t != 0;
}

// rel -> "d MODE UID:GID" or "f MODE UID:GID CONTENT" for every entry below
// dir ("@eaDir" left out; the bin too at the top when skipBin).
using Tree = std::map<std::string, std::string>;
void SnapshotInto(const std::string &dir, const std::string &rel, bool skipBin, Tree *pTree) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && n != "@eaDir" && !(skipBin && rel.empty() && n == "#recycle"))
            names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) {
        const std::string path = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        char head[64];
        snprintf(head, sizeof(head), "%c %04o %u:%u", S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f',
                 static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_gid));
        if (S_ISDIR(st.st_mode)) {
            (*pTree)[r] = head;
            SnapshotInto(path, r, false, pTree);
        } else {
            (*pTree)[r] = std::string(head) + (S_ISREG(st.st_mode) ? " " + Sandbox::ReadFile(path) : "");
        }
    }
}
Tree Snapshot(const std::string &dir, bool skipBin = true) {
    Tree t;
    SnapshotInto(dir, "", skipBin, &t);
    return t;
}

// fn on a thread of this process with uid's effective ids (real and saved
// stay 0, as for the file services that call the library).
int OnThreadAs(uid_t uid, const std::function<int()> &fn) {
    return OnThreadAs(ThreadUser{uid, kUsersGid, {kUsersGid}}, fn);
}

// Waits until the clock has passed the second t.
time_t After(time_t t) {
    while (time(nullptr) <= t)
        usleep(20000);
    return time(nullptr);
}

class ToolUndoTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        sb.AddUser("alice", kAliceUid, kUsersGid);
        sb.AddUser("bob", kBobUid, kUsersGid);
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
    }
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"});
    }
    // A directory or file of the share, owned by uid.
    void Dir(const std::string &rel, uid_t uid, mode_t mode) {
        Sandbox::MakeDirs(share + "/" + rel);
        ASSERT_EQ(0, chown((share + "/" + rel).c_str(), uid, kUsersGid));
        ASSERT_EQ(0, chmod((share + "/" + rel).c_str(), mode));
    }
    void File(const std::string &rel, uid_t uid, mode_t mode, const std::string &text) {
        Sandbox::WriteFile(share + "/" + rel, text);
        ASSERT_EQ(0, chown((share + "/" + rel).c_str(), uid, kUsersGid));
        ASSERT_EQ(0, chmod((share + "/" + rel).c_str(), mode));
    }
    int Delete(uid_t uid, const std::string &rel) {
        return OnThreadAs(uid, [&] { return VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0); });
    }
    int DeleteTree(uid_t uid, const std::string &rel) {
        return OnThreadAs(uid, [&] { return VORNRecycleRmDirWithSharePath(share.c_str(), rel.c_str(), 0, 0); });
    }
    std::vector<vr::JournalRecord> Records() {
        std::vector<vr::JournalRecord> out;
        EXPECT_EQ(0, vr::JournalReadShare(share.c_str(), [&](const vr::JournalRecord &r) {
            out.push_back(r);
            return true;
        }));
        return out;
    }
    std::string share;
};

// Alice and bob delete files of nested directories, each directory with its
// own owner and mode; undo --by alice --since T puts back exactly what alice
// deleted from T on, as it was at T: contents, modes, owners, the parent
// directories made again as they were, no stamps left. Bob's files, and
// alice's file deleted before T, stay in the bin. A file alice deleted twice
// comes back in its first version.
TEST_F(ToolUndoTest, PutsBackExactlyHerFilesAsTheyWere) {
    File("old.txt", kAliceUid, 0644, "deleted before T");
    ASSERT_EQ(0, Delete(kAliceUid, "old.txt"));
    Dir("proj", kAliceUid, 0750);
    Dir("proj/src", kAliceUid, 0700);
    Dir("proj/src/deep", kAliceUid, 02770);
    File("proj/readme", kAliceUid, 0600, "read me");
    File("proj/src/a.c", kAliceUid, 0640, "int a;");
    File("proj/src/deep/b.c", kAliceUid, 0660, "int b;");
    File("top.txt", kAliceUid, 0644, "top, first version");
    Dir("bobs", kBobUid, 0755);
    File("bobs/b.txt", kBobUid, 0644, "bob's");
    File("bob-top.txt", kBobUid, 0600, "bob's top");
    const Tree atT = Snapshot(share);
    const time_t t = After(time(nullptr));

    ASSERT_EQ(0, DeleteTree(kAliceUid, "proj"));
    ASSERT_EQ(0, Delete(kAliceUid, "top.txt"));
    ASSERT_EQ(0, Delete(kBobUid, "bobs/b.txt"));
    ASSERT_EQ(0, Delete(kBobUid, "bob-top.txt"));
    File("top.txt", kAliceUid, 0666, "top, second version");
    ASSERT_EQ(0, Delete(kAliceUid, "top.txt"));
    ASSERT_FALSE(Sandbox::Exists(share + "/proj"));

    std::string out;
    EXPECT_EQ(0, Run({"undo", "work", "--by", "alice", "--since", std::to_string(t)}, &out)) << out;
    EXPECT_TRUE(Has(out, "4 restored, 0 in the way, 0 gone (share work)\n")) << out;

    Tree expected = atT;
    expected.erase("old.txt");
    expected.erase("bobs/b.txt");
    expected.erase("bob-top.txt");
    EXPECT_EQ(expected, Snapshot(share));
    for (const char *rel : {"proj/readme", "proj/src/a.c", "proj/src/deep/b.c", "top.txt"})
        EXPECT_FALSE(Stamped(share + "/" + rel)) << rel;

    // The bin keeps bob's files, alice's older deletion and the later version.
    const Tree bin = Snapshot(share + "/#recycle", false);
    EXPECT_TRUE(bin.count("bobs/b.txt") && bin.count("bob-top.txt") && bin.count("old.txt")) << out;
    EXPECT_TRUE(Stamped(share + "/#recycle/bobs/b.txt"));
    size_t topVersions = 0;
    for (const auto &kv : bin)
        if (kv.first.compare(0, 3, "top") == 0) {
            ++topVersions;
            EXPECT_EQ("f 0666 1001:100 top, second version", kv.second) << kv.first;
        }
    EXPECT_EQ(1u, topVersions);
    EXPECT_FALSE(bin.count("proj/readme") || bin.count("proj/src/a.c") || bin.count("proj/src/deep/b.c"));

    // Each file put back is recorded as having left the bin, by root.
    std::map<std::string, vr::JournalRecord> restored;
    std::map<std::string, uint64_t> firstIno;  // the first deletion's inode of each path
    for (const vr::JournalRecord &r : Records()) {
        if (r.kind == vr::JournalKind::kLeftRestored)
            restored[r.origRel] = r;
        else if (r.time >= t && !firstIno.count(r.origRel))
            firstIno[r.origRel] = r.inode;
    }
    ASSERT_EQ(4u, restored.size());
    for (const auto &kv : restored) {
        EXPECT_EQ(0u, kv.second.uid);
        EXPECT_EQ("#recycle/" + kv.first, kv.second.binRel);
        EXPECT_EQ(firstIno[kv.first], kv.second.inode) << kv.first;
    }

    // Bob's own undo after that brings back his two, not alice's older one.
    EXPECT_EQ(0, Run({"undo", "work", "--by", "1002", "--since", std::to_string(t)}, &out)) << out;
    EXPECT_TRUE(Has(out, "2 restored, 0 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ("f 0644 1002:100 bob's", Snapshot(share)["bobs/b.txt"]);
    EXPECT_FALSE(Sandbox::Exists(share + "/old.txt"));
}

// A file recreated at the path is in the way and stays (nothing replaced);
// --dry-run changes nothing at all; --replace-current moves the newer file
// into the bin through the library (stamped, journaled) and restores.
TEST_F(ToolUndoTest, RecreatedFileStaysUnlessReplaceCurrent) {
    File("doc.txt", kAliceUid, 0640, "as it was");
    const time_t t = time(nullptr);
    ASSERT_EQ(0, Delete(kAliceUid, "doc.txt"));
    File("doc.txt", kBobUid, 0644, "made meanwhile");
    const std::string since = std::to_string(t);
    const Tree share0 = Snapshot(share, false);
    const size_t records0 = Records().size();

    std::string out;
    EXPECT_EQ(1, Run({"undo", "work", "--since", since, "--dry-run"}, &out)) << out;
    EXPECT_TRUE(Has(out, "in the way: doc.txt")) << out;
    EXPECT_TRUE(Has(out, "dry run: 0 would be restored, 1 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ(0, Run({"undo", "work", "--since", since, "--dry-run", "--replace-current"}, &out)) << out;
    EXPECT_TRUE(Has(out, "would restore: #recycle/doc.txt -> doc.txt in share work, moving what is there now into "
                         "the bin first\n"))
        << out;
    EXPECT_EQ(share0, Snapshot(share, false));
    EXPECT_EQ(records0, Records().size());

    EXPECT_EQ(1, Run({"undo", "work", "--since", since}, &out)) << out;
    EXPECT_TRUE(Has(out, "doc.txt is in the way (a file of 14 B")) << out;
    EXPECT_TRUE(Has(out, "nothing was replaced; give --replace-current")) << out;
    EXPECT_TRUE(Has(out, "0 restored, 1 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ(share0, Snapshot(share, false));

    EXPECT_EQ(0, Run({"undo", "work", "--since", since, "--replace-current"}, &out)) << out;
    EXPECT_TRUE(Has(out, "moved into the bin: doc.txt (it was in the way)\n")) << out;
    EXPECT_TRUE(Has(out, "1 restored, 0 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ("f 0640 1001:100 as it was", Snapshot(share)["doc.txt"]);
    // The newer file lies in the bin under a numbered name, stamped, and
    // the journal says root moved it there.
    std::string kept;
    for (const auto &kv : Snapshot(share + "/#recycle", false))
        if (kv.second == "f 0644 1002:100 made meanwhile")
            kept = kv.first;
    ASSERT_FALSE(kept.empty()) << out;
    EXPECT_TRUE(Stamped(share + "/#recycle/" + kept));
    bool journaled = false;
    for (const vr::JournalRecord &r : Records())
        journaled = journaled || (r.kind == vr::JournalKind::kDeleted && r.uid == 0 && r.origRel == "doc.txt" &&
                                  r.binRel == "#recycle/" + kept);
    EXPECT_TRUE(journaled);
    // Run again: nothing is replaced. Alice's version has left the bin, and
    // the one root moved in finds the path taken.
    EXPECT_EQ(1, Run({"undo", "work", "--since", since}, &out)) << out;
    EXPECT_TRUE(Has(out, "0 restored, 1 in the way, 0 gone")) << out;
    EXPECT_EQ("f 0640 1001:100 as it was", Snapshot(share)["doc.txt"]);
}

// What lies at a recorded bin path is restored only when it is the inode the
// journal recorded: a link or another file put there is not (gone). When the
// first version of a path is no longer there, a later one from the span is
// taken.
TEST_F(ToolUndoTest, OnlyTheRecordedBinFileComesBack) {
    const time_t t = time(nullptr);
    for (const char *f : {"linked.txt", "other.txt", "twice.txt"}) {
        File(f, kAliceUid, 0644, std::string("first ") + f);
        ASSERT_EQ(0, Delete(kAliceUid, f));
    }
    File("new\nline.txt", kAliceUid, 0644, "named by a user");
    ASSERT_EQ(0, Delete(kAliceUid, "new\nline.txt"));
    File("twice.txt", kAliceUid, 0644, "second twice.txt");
    ASSERT_EQ(0, Delete(kAliceUid, "twice.txt"));
    const std::string bin = share + "/#recycle/";
    Sandbox::WriteFile(sb.Path("secret"), "root's");
    ASSERT_EQ(0, rename((bin + "linked.txt").c_str(), (bin + "linked-aside").c_str()));  // its inode stays taken
    ASSERT_EQ(0, symlink(sb.Path("secret").c_str(), (bin + "linked.txt").c_str()));
    ASSERT_EQ(0, rename((bin + "other.txt").c_str(), (bin + "moved-aside").c_str()));
    File("#recycle/other.txt", kAliceUid, 0644, "first other.txt");  // same content, another inode
    ASSERT_EQ(0, unlink((bin + "twice.txt").c_str()));                // the first version left

    std::string out;
    EXPECT_EQ(1, Run({"undo", "work", "--since", std::to_string(t)}, &out)) << out;
    EXPECT_TRUE(Has(out, "2 restored, 0 in the way, 2 gone (share work)\n")) << out;
    EXPECT_TRUE(Has(out, "restored: #recycle/new\\x0Aline.txt -> new\\x0Aline.txt in share work")) << out;
    EXPECT_EQ("named by a user", Sandbox::ReadFile(share + "/new\nline.txt"));
    EXPECT_TRUE(Has(out, "gone: linked.txt (no version of it from then is in the bin any more)")) << out;
    EXPECT_TRUE(Has(out, "gone: other.txt")) << out;
    EXPECT_FALSE(Sandbox::Exists(share + "/linked.txt"));
    EXPECT_FALSE(Sandbox::Exists(share + "/other.txt"));
    EXPECT_EQ("second twice.txt", Sandbox::ReadFile(share + "/twice.txt"));
    EXPECT_EQ("root's", Sandbox::ReadFile(sb.Path("secret")));
}

// TIME and USER in every form the journal commands take, and the ones
// refused (exit 2, nothing done).
TEST_F(ToolUndoTest, TimesAndUsersInEveryForm) {
    const time_t now = time(nullptr);
    char stamp[32], date[16];
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
    strftime(date, sizeof(date), "%Y-%m-%d", &tmv);
    std::string minute(stamp, 16);
    const struct {
        std::vector<std::string> args;
        int rc;  // 0: restored, 1: nothing matched, 2: refused
    } cases[] = {
        {{"--since", "1h"}, 0},
        {{"--since", "2d", "--until", "1d"}, 1},
        {{"--since", "90s", "--by", "alice"}, 0},
        {{"--since", stamp, "--by", "1001"}, 0},
        {{"--since", minute}, 0},
        {{"--since", date, "--until", std::to_string(now + 60)}, 0},
        {{"--until", "2000-01-01"}, 1},
        {{"--by", "bob"}, 1},
        {{"--by", "4242"}, 1},
        {{"--path", "d/*.txt"}, 0},
        {{"--path", "*.txt"}, 1},  // "*" does not match "/"
        {{"--since", "2026-02-30"}, 2},
        {{"--since", "2026-01-01 24:00"}, 2},
        {{"--since", "2026-1-1"}, 2},
        {{"--since", "10x"}, 2},
        {{"--since", "-5"}, 2},
        {{"--since", "99999999999999999999m"}, 2},
        {{"--until", "1h", "--since", "10m"}, 2},
        {{"--by", "nobody-here"}, 2},
        {{"--by", ""}, 2},
        {{"--path", ""}, 2},
    };
    std::string out;
    EXPECT_EQ(1, Run({"undo", "work", "--since", "1h"}, &out)) << out;
    EXPECT_TRUE(Has(out, "share work has no deletion journal: nothing to undo")) << out;
    Dir("d", kAliceUid, 0755);
    for (const auto &c : cases) {
        std::string trace;
        for (const std::string &a : c.args)
            trace += " '" + a + "'";
        SCOPED_TRACE(trace);
        if (!Sandbox::Exists(share + "/#recycle/d/a.txt")) {
            File("d/a.txt", kAliceUid, 0644, "a");
            ASSERT_EQ(0, Delete(kAliceUid, "d/a.txt"));
        }
        std::vector<std::string> argv = {"undo", "work"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(c.rc, Run(argv, &out)) << out;
        EXPECT_EQ(c.rc == 0, Sandbox::Exists(share + "/d/a.txt")) << out;
        if (c.rc == 2) {
            EXPECT_TRUE(Has(out, "vornrecycle undo: ")) << out;
        } else if (c.rc == 1) {
            EXPECT_TRUE(Has(out, "nothing to undo in share work")) << out;
        }
        (void)unlink((share + "/d/a.txt").c_str());
    }
}

// restore records in the journal that the file left the bin: its bin path,
// its inode, where it went, and root as the one who did it.
TEST_F(ToolUndoTest, RestoreRecordsThatTheFileLeftTheBin) {
    File("r.txt", kAliceUid, 0644, "r");
    ASSERT_EQ(0, Delete(kAliceUid, "r.txt"));
    struct stat st;
    ASSERT_EQ(0, lstat((share + "/#recycle/r.txt").c_str(), &st));
    std::string out;
    ASSERT_EQ(0, Run({"restore", "work", "r.txt", "--to", "back/r.txt"}, &out)) << out;
    const std::vector<vr::JournalRecord> recs = Records();
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(vr::JournalKind::kLeftRestored, recs[1].kind);
    EXPECT_EQ("#recycle/r.txt", recs[1].binRel);
    EXPECT_EQ("back/r.txt", recs[1].origRel);
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), recs[1].inode);
    EXPECT_EQ(0u, recs[1].uid);
    EXPECT_GE(recs[1].time, recs[0].time);
}

// Ransomware through the mount: alice rewrites her files (each new content
// written aside and renamed over the old: the mount keeps the old version
// in the bin), then deletes them. undo --by alice --since T brings back the
// files as they were at T; the rewritten ones stay in the bin.
class UndoMountTest : public vorntest::MountTest {};

TEST_F(UndoMountTest, RansomwareRewritesAndDeletionsAreUndone) {
    const std::string docs = share_ + "/docs";
    Sandbox::MakeDirs(docs + "/sub");
    Sandbox::WriteFile(docs + "/a.txt", "alpha");
    Sandbox::WriteFile(docs + "/sub/b.txt", "bravo");
    Sandbox::WriteFile(share_ + "/keep.txt", "not touched");
    Chown(share_, vorntest::kAlice);
    ASSERT_EQ(0, chmod((docs + "/sub").c_str(), 0700));
    const Tree atT = Snapshot(share_);
    const time_t t = t0_;
    START_MOUNT();
    std::string out;
    ASSERT_EQ(0, Sh(vorntest::kAlice,
                    "cd \"$MNT/docs\" && for f in a.txt sub/b.txt; do "
                    "tr a-z A-Z < $f > $f.enc && mv $f.enc $f; done && rm -r \"$MNT/docs\"",
                    &out))
        << out;
    StopMount(SIGTERM);
    ASSERT_FALSE(Sandbox::Exists(docs));

    const std::vector<std::string> tool = {VORN_TOOL_PATH, "undo", "work", "--by", "alice", "--since",
                                           std::to_string(t)};
    ASSERT_EQ(0, RunCapture(tool, &out, {"VORN_SYSROOT=" + sb.Root()})) << out;
    EXPECT_TRUE(Has(out, "2 restored, 0 in the way, 0 gone (share work)\n")) << out;
    EXPECT_EQ(atT, Snapshot(share_));
    std::vector<std::string> rewritten;
    for (const auto &kv : Snapshot(share_ + "/#recycle", false))
        if (kv.second.compare(0, 1, "f") == 0 && kv.first != "desktop.ini")
            rewritten.push_back(kv.second.substr(kv.second.rfind(' ') + 1));
    std::sort(rewritten.begin(), rewritten.end());
    EXPECT_EQ((std::vector<std::string>{"ALPHA", "BRAVO"}), rewritten) << out;
}

}  // namespace
