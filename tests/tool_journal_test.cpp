// The tool's commands over the deletion journal: list with who deleted each
// file and its filters, who, and alarms; run as real processes over bins that
// users filled through the library, the tool and the mount.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/recycle_journal.h"
#include "internal/unique.h"
#include "mount_fixture.h"
#include "sandbox.h"
#include "thread_ids.h"
#include "vornrecycle.h"

using vorntest::RunCapture;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

bool Has(const std::string &out, const std::string &what) { return out.find(what) != std::string::npos; }

// The dynamic loader this program runs under (its PT_INTERP).
std::string Loader() {
    std::string path;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *p) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string *>(p) =
                        reinterpret_cast<const char *>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                    return 1;
                }
            }
            return 0;
        },
        &path);
    return path;
}

using User = ThreadUser;
const User kAliceU{1001, 100, {100}};
const User kBobU{1002, 100, {100}};

// The paths of the rows of a text list, in their order.
std::vector<std::string> RowPaths(const std::string &out) {
    std::vector<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // "  2026-01-31 12:00:00 (no stamp)       5 B  alice        PATH[ (from ORIGINAL)]"
        if (line.size() < 59 || line.compare(0, 2, "  ") != 0 || line.compare(2, 7, "DELETED") == 0)
            continue;
        const size_t from = line.rfind(" (from ");
        paths.push_back(line.substr(58, from == std::string::npos ? std::string::npos : from - 58));
    }
    return paths;
}

// The BY column of a row, as wide as the tool makes it.
std::string Col(const std::string &by) { return by + std::string(by.size() < 13 ? 13 - by.size() : 1, ' '); }

class ToolJournalTest : public vorntest::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        VORN_SKIP_UNLESS_ROOT();
        share = sb.AddShare("work", "volume1/work");
        ASSERT_EQ(0, chmod(share.c_str(), 0777));
        Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        sb.AddUser("alice", 1001, 100);
        sb.AddUser("bob", 1002, 100);
        sb.AddUser("carol", 1003, 100);
        ASSERT_EQ(0, VORNRecycleMkdirBinShare("work", 0, 0, 0, 0));
        bin = share + "/#recycle";
    }
    int Run(std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"});
    }
    // A file of uid's at dir/rel (below the share, or any absolute path).
    void UserFile(const std::string &path, uid_t uid, const std::string &text = "text") {
        Sandbox::WriteFile(path, text);
        ASSERT_EQ(0, lchown(path.c_str(), uid, 100));
        for (std::string d = path.substr(0, path.rfind('/')); d.size() > share.size(); d = d.substr(0, d.rfind('/')))
            ASSERT_EQ(0, chmod(d.c_str(), 0777));
    }
    int MoveAs(const User &u, const std::string &sharePath, const std::string &rel) {
        return OnThreadAs(u, [&] { return VORNRecycleUnlinkFileWithSharePath(sharePath.c_str(), rel.c_str(), 0, 0); });
    }
    // Appends records to the share's journal as the library would.
    void Append(const std::vector<vr::JournalRecord> &recs, const std::string &sharePath = "") {
        vr::JournalWriter w;
        ASSERT_TRUE(w.Append((sharePath.empty() ? share : sharePath).c_str(), recs.data(), recs.size()));
    }
    // A file put into the bin by hand (no record), stamped at t.
    ino_t BinFile(const std::string &rel, const std::string &text, time_t t) {
        Sandbox::WriteFile(bin + "/" + rel, text);
        EXPECT_EQ(0, VORNShareRecycleDtimeSet((bin + "/" + rel).c_str(), t));
        struct stat st;
        EXPECT_EQ(0, lstat((bin + "/" + rel).c_str(), &st));
        return st.st_ino;
    }
    static vr::JournalRecord Rec(const std::string &rel, ino_t ino, uid_t uid, int64_t t,
                                 const std::string &orig = "") {
        vr::JournalRecord r;
        r.time = t;
        r.uid = uid;
        r.origRel = orig.empty() ? rel : orig;
        r.binRel = "#recycle/" + rel;
        r.inode = ino;
        r.size = 1;
        return r;
    }
    std::string share, bin;
};

// alice and bob delete through the library as themselves (alice in her home
// too), carol through the tool with her own effective identity, root through
// the tool as it runs; each is named by list, list --by and who.
TEST_F(ToolJournalTest, ListByAndWhoNameWhoDeletedThroughTheLibraryAndTheTool) {
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "no setpriv";
    std::string env, why;
    const std::string tool = sb.ToolForOtherUsers(&env, &why);
    if (tool.empty())
        GTEST_SKIP() << why;
    const std::string homes = sb.AddShare("homes", "volume1/homes");
    UserFile(share + "/a/alice.txt", 1001);
    UserFile(share + "/b/bob.txt", 1002);
    UserFile(share + "/c/carol.txt", 1003);
    UserFile(share + "/r/root.txt", 0);
    UserFile(share + "/n/nameless.txt", 1004);
    UserFile(homes + "/alice/notes.txt", 1001);
    ASSERT_EQ(0, chown((homes + "/alice").c_str(), 1001, 100));
    ASSERT_EQ(0, MoveAs(kAliceU, share, "a/alice.txt"));
    ASSERT_EQ(0, MoveAs(kBobU, share, "b/bob.txt"));
    ASSERT_EQ(0, MoveAs({1004, 100, {100}}, share, "n/nameless.txt"));
    ASSERT_EQ(0, MoveAs(kAliceU, homes + "/alice", "notes.txt"));
    std::string out;
    // carol's effective identity, the real uid staying root's: as a file
    // service runs the tool for a user. The kernel makes such a process
    // undumpable, and a leak checker then cannot stop it to look and fails
    // the exit: its status is judged in the build without one (the same
    // command's leaks are checked where it runs as root).
    // Such a process ignores LD_LIBRARY_PATH (and the loader, clearing it,
    // trips over its own arguments), and the build's own library directory
    // may be closed to carol: the loader, run as the program, is told where
    // the copied library lies.
    const std::string loader = Loader();
    ASSERT_FALSE(loader.empty());
    const std::string toolDir = tool.substr(0, tool.rfind('/'));
    const int carolRc = RunCapture({"/usr/bin/setpriv", "--euid=1003", "--egid=100", "--clear-groups", loader,
                                    "--library-path", toolDir, tool, "delete", "work", "c/carol.txt"},
                                   &out, {"VORN_SYSROOT=" + sb.Root()});
    ASSERT_TRUE(Has(out, "moved to the bin: c/carol.txt\n")) << out;
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(0, carolRc) << out;
#else
    (void)carolRc;
#endif
    ASSERT_EQ(0, Run({"delete", "work", "r/root.txt"}, &out)) << out;

    ASSERT_EQ(0, Run({"list", "work"}, &out)) << out;
    struct Case {
        const char *path, *by, *arg, *who;
    };
    const Case cases[] = {
        {"a/alice.txt", "alice", "alice", "alice (uid 1001)"}, {"b/bob.txt", "bob", "1002", "bob (uid 1002)"},
        {"c/carol.txt", "carol", "carol", "carol (uid 1003)"}, {"r/root.txt", "root", "0", "root (uid 0)"},
        {"n/nameless.txt", "1004", "1004", "uid 1004"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(Has(out, " " + Col(c.by) + c.path + "\n")) << out;
        std::string by;
        ASSERT_EQ(0, Run({"list", "work", "--by", c.arg}, &by)) << by;
        EXPECT_EQ(std::vector<std::string>{c.path}, RowPaths(by)) << by;
        std::string who;
        ASSERT_EQ(0, Run({"who", "work", c.path}, &who)) << who;
        EXPECT_TRUE(Has(who, std::string("deleted by ") + c.who + "\n")) << who;
        EXPECT_TRUE(Has(who, std::string("now: in the bin at #recycle/") + c.path)) << who;
    }
    ASSERT_EQ(0, Run({"list", "work", "--by", "alice", "--json"}, &out)) << out;
    EXPECT_TRUE(Has(out, "\"path\":\"a/alice.txt\"")) << out;
    EXPECT_TRUE(Has(out, "\"by\":\"alice\",\"uid\":1001,\"original\":\"a/alice.txt\"}")) << out;
    // The home's bin has a journal of its own.
    ASSERT_EQ(0, Run({"list", "home", "--by", "alice"}, &out)) << out;
    EXPECT_EQ(std::vector<std::string>{"notes.txt"}, RowPaths(out)) << out;
    ASSERT_EQ(0, Run({"list", "home"}, &out)) << out;
    EXPECT_TRUE(Has(out, " " + Col("alice") + "notes.txt\n")) << out;

    // Without root the journal cannot be read: the bin is listed all the
    // same, nobody named; what needs the journal fails.
    ASSERT_EQ(0, chmod(sb.Root().c_str(), 0755));
    const std::vector<std::string> asAlice = {"/usr/bin/setpriv", "--reuid=1001", "--regid=100", "--clear-groups",
                                              tool};
    std::vector<std::string> argv = asAlice;
    argv.insert(argv.end(), {"list", "work"});
    ASSERT_EQ(0, RunCapture(argv, &out, {"VORN_SYSROOT=" + sb.Root(), env})) << out;
    EXPECT_TRUE(Has(out, " " + Col("?") + "a/alice.txt\n")) << out;
    EXPECT_TRUE(Has(out, "cannot read the deletion journal of share work")) << out;
    argv = asAlice;
    argv.insert(argv.end(), {"list", "work", "--by", "alice"});
    EXPECT_EQ(1, RunCapture(argv, &out, {"VORN_SYSROOT=" + sb.Root(), env})) << out;
    EXPECT_TRUE(Has(out, "cannot read the deletion journal of share work")) << out;
}

// The window, the pattern and the orders, on records of known times; and
// what is refused before anything is read.
TEST_F(ToolJournalTest, FiltersAndSortsSelectAndOrderTheRows) {
    const time_t now = time(nullptr);
    const time_t tOld = now - 3 * 86400, tMid = now - 2 * 3600, tNew = now - 10 * 60;
    const ino_t iOld = BinFile("x/old.txt", std::string(10, 'o'), tOld);
    const ino_t iMid = BinFile("x/mid.txt", std::string(300, 'm'), tMid);
    const ino_t iNew = BinFile("y/new_1.txt", std::string(20, 'n'), tNew);
    Append({Rec("x/old.txt", iOld, 1001, tOld), Rec("x/mid.txt", iMid, 1002, tMid),
            Rec("y/new_1.txt", iNew, 1001, tNew, "y/new.txt")});
    char midMinus[32];
    const time_t t = tMid - 60;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    strftime(midMinus, sizeof(midMinus), "%Y-%m-%d %H:%M", &tmv);
    const std::vector<std::string> kAll = {"x/old.txt", "x/mid.txt", "y/new_1.txt"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {{"--since", "1d"}, {"x/mid.txt", "y/new_1.txt"}},
        {{"--until", "1h"}, {"x/old.txt", "x/mid.txt"}},
        {{"--since", midMinus}, {"x/mid.txt", "y/new_1.txt"}},
        {{"--since", std::to_string(tOld), "--until", std::to_string(tOld)}, {"x/old.txt"}},
        {{"--by", "alice"}, {"x/old.txt", "y/new_1.txt"}},
        {{"--by", "alice", "--path", "y/*"}, {"y/new_1.txt"}},
        {{"--path", "y/new.txt"}, {"y/new_1.txt"}},  // the original path, walking the bin
        {{"--path", "x/*", "--sort", "size"}, {"x/mid.txt", "x/old.txt"}},
        {{"--sort", "size"}, {"x/mid.txt", "y/new_1.txt", "x/old.txt"}},
        {{"--sort", "time"}, kAll},
        {{"--by", "alice", "--sort", "path"}, {"x/old.txt", "y/new_1.txt"}},
        {{"--since", "1w", "--sort", "time", "--by", "bob"}, {"x/mid.txt"}},
        {{"--until", "4d"}, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"list", "work"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        ASSERT_EQ(0, Run(args, &out)) << out;
        EXPECT_EQ(c.rows, RowPaths(out)) << c.args[0] << " " << c.args[1] << "\n" << out;
    }
    std::string out;
    ASSERT_EQ(0, Run({"list", "work"}, &out)) << out;
    EXPECT_TRUE(Has(out, " " + Col("alice") + "y/new_1.txt (from y/new.txt)\n")) << out;

    const std::vector<std::vector<std::string>> refused = {
        {"--since", "3x"}, {"--until", "2026-02-31"}, {"--since", "yesterday"}, {"--by", "nobody"},
        {"--by", "99999999999"}, {"--sort", "colour"}, {"--path", ""},
    };
    for (const std::vector<std::string> &r : refused) {
        std::vector<std::string> args = {"list", "work"};
        args.insert(args.end(), r.begin(), r.end());
        EXPECT_EQ(2, Run(args, &out)) << r[0] << " " << r[1] << "\n" << out;
        EXPECT_TRUE(Has(out, "vornrecycle list: " + r[0])) << out;
    }
}

// Credit goes to a record only for the file it put there: a file with no
// record is "?", a name used again after the first file left is the new
// deleter's, and a record of the same inode at the same path from before the
// file's latest stay (its stamp is later) is no longer its.
TEST_F(ToolJournalTest, OnlyTheRecordOfAFilesOwnStayCreditsIt) {
    UserFile(share + "/n.txt", 1001, "first");
    ASSERT_EQ(0, MoveAs(kAliceU, share, "n.txt"));
    ASSERT_EQ(0, unlink((bin + "/n.txt").c_str()));  // gone with no record of it
    UserFile(share + "/n.txt", 1002, "second");
    ASSERT_EQ(0, MoveAs(kBobU, share, "n.txt"));
    const time_t now = time(nullptr);
    BinFile("loose.txt", "l", now);  // no record at all
    const ino_t again = BinFile("again.txt", "a", now);
    Append({Rec("again.txt", again, 1001, now - 600)});  // a stay that ended long before this stamp

    std::string out;
    ASSERT_EQ(0, Run({"list", "work"}, &out)) << out;
    EXPECT_TRUE(Has(out, " " + Col("bob") + "n.txt\n")) << out;
    EXPECT_TRUE(Has(out, " " + Col("?") + "loose.txt\n")) << out;
    EXPECT_TRUE(Has(out, " " + Col("?") + "again.txt\n")) << out;
    ASSERT_EQ(0, Run({"list", "work", "--by", "alice"}, &out)) << out;
    EXPECT_EQ(std::vector<std::string>{}, RowPaths(out)) << out;
    ASSERT_EQ(0, Run({"list", "work", "--by", "bob"}, &out)) << out;
    EXPECT_EQ(std::vector<std::string>{"n.txt"}, RowPaths(out)) << out;
    ASSERT_EQ(0, Run({"list", "work", "--json"}, &out)) << out;
    EXPECT_TRUE(Has(out, "\"path\":\"loose.txt\",\"type\":\"file\"")) << out;
    EXPECT_TRUE(Has(out, "\"by\":null,\"uid\":null,\"original\":null}")) << out;

    ASSERT_EQ(0, Run({"who", "work", "n.txt"}, &out)) << out;
    const size_t a = out.find("deleted by alice"), b = out.find("deleted by bob");
    ASSERT_NE(std::string::npos, a) << out;
    ASSERT_NE(std::string::npos, b) << out;
    EXPECT_LT(a, b) << out;
    EXPECT_TRUE(Has(out.substr(a, b - a), "now: gone from the bin, with no record of it leaving")) << out;
    EXPECT_TRUE(Has(out.substr(b), "now: in the bin at #recycle/n.txt")) << out;
    EXPECT_EQ(1, Run({"who", "work", "loose.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "the deletion journal of share work has nothing for loose.txt")) << out;

    // A stay that ended with a record says how and when.
    vr::JournalRecord left = Rec("n.txt", 0, 0, now);
    struct stat st;
    ASSERT_EQ(0, lstat((bin + "/n.txt").c_str(), &st));
    left.inode = st.st_ino;
    left.origRel.clear();
    left.kind = vr::JournalKind::kLeftRestored;
    Append({left});
    ASSERT_EQ(0, Run({"who", "work", "#recycle/n.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "now: left the bin " )) << out;
    EXPECT_TRUE(Has(out, ": restored (by root (uid 0))")) << out;
    ASSERT_EQ(0, Run({"list", "work"}, &out)) << out;
    EXPECT_TRUE(Has(out, " " + Col("?") + "n.txt\n")) << out;
}

// The rows of a listing: what is sorted, and the journal joined with the bin,
// come out the same when they take many runs set aside in a temporary file
// (a few rows to a run) as when they all fit in memory; the runs leave no
// name behind in the temporary directory.
TEST_F(ToolJournalTest, RowsSetAsideInRunsComeOutInTheSameOrder) {
    const time_t now = time(nullptr);
    std::vector<vr::JournalRecord> recs;
    std::vector<std::pair<size_t, std::string>> bySize;
    const char *const dirs[] = {"x", "y", "z"};
    for (int i = 0; i < 12; ++i) {
        const std::string rel = std::string(dirs[i % 3]) + "/f" + std::to_string(i) + ".txt";
        const size_t size = static_cast<size_t>(i % 3) * 10 + 1;  // ties in size and in time
        const time_t t = now - 600 - (i % 4) * 60;
        const ino_t ino = BinFile(rel, std::string(size, 'd'), t);
        recs.push_back(Rec(rel, ino, i % 2 ? 1001 : 1002, t + 1));
        bySize.emplace_back(size, rel);
    }
    Append(recs);
    std::sort(bySize.begin(), bySize.end(), [](const std::pair<size_t, std::string> &a,
                                               const std::pair<size_t, std::string> &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> sizeOrder;
    for (const auto &p : bySize)
        sizeOrder.push_back(p.second);
    const std::string tmp = sb.Path("sorttmp");
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    const std::vector<std::vector<std::string>> cases = {
        {},           {"--json"},       {"--sort", "time"},          {"--sort", "size"},
        {"--sort", "path"}, {"--sort", "size", "--json"}, {"--by", "alice", "--sort", "time"}, {"--path", "x/*"},
    };
    for (const std::vector<std::string> &c : cases) {
        std::vector<std::string> args = {VORN_TOOL_PATH, "list", "work"};
        args.insert(args.end(), c.begin(), c.end());
        std::string inMemory, inRuns;
        ASSERT_EQ(0, RunCapture(args, &inMemory, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC", "TMPDIR=" + tmp}));
        ASSERT_EQ(0, RunCapture(args, &inRuns,
                                {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC", "TMPDIR=" + tmp,
                                 "VORNRECYCLE_TEST_RUN_RECORDS=3"}));
        EXPECT_EQ(inMemory, inRuns) << (c.empty() ? "(plain)" : c[0]);
        if (c == std::vector<std::string>{"--sort", "size"}) {
            EXPECT_EQ(sizeOrder, RowPaths(inRuns)) << inRuns;
        }
    }
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(tmp.c_str()), closedir);
    ASSERT_TRUE(d);
    int names = 0;
    while (struct dirent *e = readdir(d.get()))
        names += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    EXPECT_EQ(0, names);
}

// The join of the journal with the bin goes by bin path and inode, the last
// record of each winning, when the records take many runs: a name used
// again is the new file's, a file that left and came back is its latest
// deleter's, the same name in another directory is another file, and a
// stay a later stamp ended credits no one.
TEST_F(ToolJournalTest, JoinCreditsTheFileOfEachRecordAcrossRuns) {
    const time_t now = time(nullptr), t = now - 1000;
    const ino_t reused = BinFile("reused.txt", "r", t);
    const ino_t subReused = BinFile("sub/reused.txt", "s", t);
    const ino_t left = BinFile("left.txt", "l", t);
    const ino_t back = BinFile("back.txt", "b", t);
    const ino_t moved = BinFile("moved_1.txt", "m", t);
    const ino_t stale = BinFile("stale.txt", "s", now);
    BinFile("loose.txt", "o", t);
    std::vector<vr::JournalRecord> recs;
    auto filler = [&](int n) {
        for (int i = 0; i < n; ++i)
            recs.push_back(Rec("gone/g" + std::to_string(recs.size()) + ".txt",
                               static_cast<ino_t>(7000000 + recs.size()), 1001, t - 500));
    };
    auto leaving = [&](const std::string &rel, ino_t ino) {
        vr::JournalRecord r = Rec(rel, ino, 0, t);
        r.kind = vr::JournalKind::kLeftRestored;
        r.origRel.clear();
        return r;
    };
    filler(5);
    recs.push_back(Rec("reused.txt", reused + 1000003, 1001, t - 400));  // an earlier file of that name
    recs.push_back(Rec("back.txt", back, 1001, t - 300));
    filler(7);
    recs.push_back(Rec("left.txt", left, 1002, t - 200));
    recs.push_back(leaving("back.txt", back));
    filler(4);
    recs.push_back(Rec("reused.txt", reused, 1002, t + 1));
    recs.push_back(Rec("sub/reused.txt", subReused, 1003, t + 1));
    recs.push_back(Rec("back.txt", back, 1003, t + 1));
    recs.push_back(leaving("left.txt", left));
    recs.push_back(Rec("moved_1.txt", moved, 1003, t + 1, "moved.txt"));
    recs.push_back(Rec("stale.txt", stale, 1001, now - 600));
    filler(6);
    Append(recs);
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"bob", "reused.txt"}, {"carol", "sub/reused.txt"}, {"?", "left.txt"},  {"carol", "back.txt"},
        {"carol", "moved_1.txt (from moved.txt)"},          {"?", "stale.txt"}, {"?", "loose.txt"},
    };
    std::string outs[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> env = {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"};
        if (k == 1)
            env.push_back("VORNRECYCLE_TEST_RUN_RECORDS=2");
        ASSERT_EQ(0, RunCapture({VORN_TOOL_PATH, "list", "work"}, &outs[k], env)) << outs[k];
        for (const auto &e : expect)
            EXPECT_TRUE(Has(outs[k], " " + Col(e.first) + e.second + "\n")) << e.second << "\n" << outs[k];
        std::string json;
        ASSERT_EQ(0, RunCapture({VORN_TOOL_PATH, "list", "work", "--json"}, &json, env)) << json;
        EXPECT_TRUE(Has(json, "\"path\":\"moved_1.txt\"")) << json;
        EXPECT_TRUE(Has(json, "\"by\":\"carol\",\"uid\":1003,\"original\":\"moved.txt\"}")) << json;
    }
    EXPECT_EQ(outs[0], outs[1]);
}

// Rows written into a pipe nobody reads end the list as they always did: by
// SIGPIPE, whether they were printed as found or sorted through runs. Output
// that cannot be written otherwise (a full disk, a closed pipe whose writer
// ignores SIGPIPE) ends with status 1 and says so.
TEST_F(ToolJournalTest, ListWhoseOutputCannotBeWrittenNeverEndsAsSuccess) {
    for (int i = 0; i < 40; ++i)
        BinFile("p/f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i + 1), 'p'), time(nullptr));
    enum Sink { kPipeSigpipe, kPipeIgnored, kFull };
    const std::string errPath = sb.Path("list.err");
    const std::vector<std::vector<std::string>> options = {{}, {"--json"}, {"--sort", "size"}};
    for (const Sink sink : {kPipeSigpipe, kPipeIgnored, kFull}) {
        for (const std::vector<std::string> &c : options) {
            SCOPED_TRACE(std::to_string(sink) + " " + (c.empty() ? "(plain)" : c[0]));
            std::vector<std::string> args = {VORN_TOOL_PATH, "list", "work"};
            args.insert(args.end(), c.begin(), c.end());
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            const std::string root = sb.Root();
            int fds[2];
            ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
            close(fds[0]);  // nobody reads
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                signal(SIGPIPE, sink == kPipeSigpipe ? SIG_DFL : SIG_IGN);
                setenv("VORN_SYSROOT", root.c_str(), 1);
                setenv("VORNRECYCLE_TEST_RUN_RECORDS", "4", 1);
                const int out = sink == kFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : fds[1];
                const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                    _exit(120);
                execv(argv[0], argv.data());
                _exit(121);
            }
            close(fds[1]);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            if (sink == kPipeSigpipe) {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "status " << status;
                continue;
            }
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(1, WEXITSTATUS(status));
            EXPECT_NE(std::string::npos,
                      Sandbox::ReadFile(errPath).find("vornrecycle list: cannot write the output: "))
                << Sandbox::ReadFile(errPath);
        }
    }
}

// Names and program names are the users' text: a newline, a terminal's
// escape, a backslash or a byte that is no UTF-8 never reach the output as
// they are, in lines or in JSON.
TEST_F(ToolJournalTest, HostileNamesAndProgramsComeOutEscaped) {
    const std::string evil = "ev\nil \x1b[31m\\x \xff.txt";
    UserFile(share + "/" + evil, 1001);
    ASSERT_EQ(0, MoveAs(kAliceU, share, evil));
    const time_t now = time(nullptr);
    const ino_t ino = BinFile("prog.txt", "p", now);
    vr::JournalRecord r = Rec("prog.txt", ino, 1002, now);
    r.program = "rm\n  fake \x1b]0;t\x07";
    r.pid = 4242;
    Append({r});

    const std::string shown = "ev\\x0ail \\x1b[31m\\x5cx \\xff.txt";
    std::vector<std::string> outs(5);
    ASSERT_EQ(0, Run({"list", "work"}, &outs[0])) << outs[0];
    EXPECT_TRUE(Has(outs[0], " " + Col("alice") + shown + "\n")) << outs[0];
    ASSERT_EQ(0, Run({"list", "work", "--by", "alice"}, &outs[1])) << outs[1];
    EXPECT_EQ(std::vector<std::string>{shown}, RowPaths(outs[1])) << outs[1];
    ASSERT_EQ(0, Run({"list", "work", "--json", "--by", "alice"}, &outs[2])) << outs[2];
    EXPECT_TRUE(Has(outs[2], "\"path\":\"ev\\nil \\u001b[31m\\\\x \\u00ff.txt\"")) << outs[2];
    ASSERT_EQ(0, Run({"who", "work", evil}, &outs[3])) << outs[3];
    EXPECT_TRUE(Has(outs[3], shown + " -> #recycle/" + shown)) << outs[3];
    ASSERT_EQ(0, Run({"who", "work", "prog.txt"}, &outs[4])) << outs[4];
    EXPECT_TRUE(Has(outs[4], "deleted by bob (uid 1002), program rm\\x0a  fake \\x1b]0;t\\x07 (pid 4242)\n"))
        << outs[4];
    for (const std::string &text : outs) {
        EXPECT_FALSE(Has(text, "\x1b")) << text;
        EXPECT_FALSE(Has(text, "\xff")) << text;
        EXPECT_FALSE(Has(text, "\n  fake")) << text;
        EXPECT_FALSE(Has(text, "\nil ")) << text;
    }
}

// The alarms of every share's journal, or of one; the newer ones only with
// --since.
TEST_F(ToolJournalTest, AlarmsListTheJournalsAlarmRecords) {
    const std::string media = sb.AddShare("media", "volume1/media");
    std::string out;
    ASSERT_EQ(0, Run({"alarms"}, &out)) << out;
    EXPECT_TRUE(Has(out, "no mass-deletion alarms in the journals of any share")) << out;
    const time_t now = time(nullptr);
    auto alarm = [](uid_t uid, int64_t t, uint64_t files, uint64_t bytes, int32_t window) {
        vr::JournalRecord r;
        r.kind = vr::JournalKind::kAlarm;
        r.uid = uid;
        r.time = t;
        r.inode = files;
        r.size = bytes;
        r.pid = window;
        return r;
    };
    Append({alarm(1001, now - 7200, 5000, 5000 * 4096ull, 600), Rec("x.txt", 1, 1001, now)});
    Append({alarm(1004, now - 60, 1001, 11ull << 30, 90)}, media);
    ASSERT_EQ(0, Run({"alarms"}, &out)) << out;
    EXPECT_TRUE(Has(out, "RAISED")) << out;
    EXPECT_TRUE(Has(out, " work             alice                  5000   10 min  19.5 MiB (20480000 bytes)\n"))
        << out;
    EXPECT_TRUE(Has(out, " media            1004                   1001     90 s  11.0 GiB (11811160064 bytes)\n"))
        << out;
    ASSERT_EQ(0, Run({"alarms", "media"}, &out)) << out;
    EXPECT_FALSE(Has(out, " work ")) << out;
    EXPECT_TRUE(Has(out, " media ")) << out;
    ASSERT_EQ(0, Run({"alarms", "--since", "1h"}, &out)) << out;
    EXPECT_FALSE(Has(out, " work ")) << out;
    EXPECT_TRUE(Has(out, " media ")) << out;
    EXPECT_EQ(1, Run({"alarms", "nosuch"}, &out)) << out;
    EXPECT_EQ(2, Run({"alarms", "work", "--since", "soon"}, &out)) << out;
}

class ToolJournalMountTest : public vorntest::MountTest {};

// Deletions through the mount carry the program and its process to who, and
// list --by tells the two users apart.
TEST_F(ToolJournalMountTest, DeletionsThroughTheMountAreNamedWithTheirProgram) {
    Sandbox::MakeDirs(share_ + "/j", 0777);
    ASSERT_EQ(0, chmod((share_ + "/j").c_str(), 0777));
    Sandbox::WriteFile(sb.Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    START_MOUNT();
    std::string out;
    ASSERT_EQ(0, Sh(vorntest::kAlice, "echo a > \"$MNT/j/a.txt\" && rm \"$MNT/j/a.txt\"", &out)) << out;
    ASSERT_EQ(0, Sh(vorntest::kBob, "echo b > \"$MNT/j/b.txt\" && unlink \"$MNT/j/b.txt\"", &out)) << out;
    auto run = [&](std::vector<std::string> args, std::string *pOut) {
        args.insert(args.begin(), VORN_TOOL_PATH);
        return RunCapture(args, pOut, {"VORN_SYSROOT=" + sb.Root(), "TZ=UTC"});
    };
    ASSERT_EQ(0, run({"list", "work", "--by", "alice"}, &out)) << out;
    EXPECT_EQ(std::vector<std::string>{"j/a.txt"}, RowPaths(out)) << out;
    ASSERT_EQ(0, run({"list", "work", "--by", "bob"}, &out)) << out;
    EXPECT_EQ(std::vector<std::string>{"j/b.txt"}, RowPaths(out)) << out;
    ASSERT_EQ(0, run({"who", "work", "j/b.txt"}, &out)) << out;
    EXPECT_TRUE(Has(out, "deleted by bob (uid 1002), program unlink (pid ")) << out;
    EXPECT_TRUE(Has(out, "now: in the bin at #recycle/j/b.txt")) << out;
}

}  // namespace
