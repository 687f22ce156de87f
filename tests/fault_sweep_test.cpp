// Every fault point of four operations, one run each: a file move and a tree
// move as root switched to an ordinary caller, the emptying of the home bins
// and a policy clean as root. Each platform call the operation makes fails in
// turn (the platform's fault switch, "Name@N"), and so does each system call
// of the library's seam ("renameat2@N" and the others). After each run:
// every file is at its old place or in the bin with its content, nothing
// outside the share or bin changed, the identity and the descriptors are
// what they were, and the result agrees with the error record. A fault-free
// run afterwards finishes the work.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/recycle_journal.h"
#include "internal/recycle_clean.h"
#include "internal/sys.h"
#include "reliability.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornfault.h"
#include "vornrecycle.h"

using vorntest::Caller;
using vorntest::Sandbox;
using vorntest::Snapshot;
namespace sys = vornrecycle::sys;

namespace {

const Caller kAlice{1001, 100, {100}};

// One sandbox with what an operation works on.
struct World {
    std::unique_ptr<Sandbox> sb;
    std::string share, bin, homes;
    Snapshot outside;  // what no run may change
};

struct Outcome {
    int status = -1;  // the child's exit status
    int rc = 0;
    int err = 0;
    std::string where;
    std::string fault;  // what was made to fail
    bool identityKept = false;
    bool fdsKept = false;
    std::string fdsBefore, fdsAfter;
    std::map<std::string, long> platformCalls, seamCalls;
};

struct Fault {
    bool platform = false;
    std::string name;  // empty: no fault, count the calls
    long n = 0;
    std::string Text() const {
        return name.empty() ? "none" : (platform ? "platform " : "seam ") + name + "@" + std::to_string(n);
    }
};

struct Operation {
    const char *name;
    bool asCaller;
    std::function<void(World &)> setup;
    // In the child before any fault is armed (may be empty): what run needs
    // that is not part of the work.
    std::function<void()> before;
    std::function<int(const World &)> run;
    // What is wrong after a run that gave rc ("" when all is well); final
    // is set for the fault-free run that follows a faulted one.
    std::function<std::string(const World &, const Outcome &, bool final)> check;
    // Whether a fault-free run should follow this state.
    std::function<bool(const World &)> wantsRerun;
};

// The descriptors of this process, less what the platform keeps open by
// design across calls: its log files and the one inotify instance of its
// caseless listing cache.
std::map<int, std::string> Descriptors() {
    auto fds = vorntest::OpenFds();
    const std::string logs = std::string(VLIBCSysRoot()) + "/var/log/";
    for (auto it = fds.begin(); it != fds.end();) {
        if (it->second.compare(0, logs.size(), logs) == 0 || it->second == "anon_inode:inotify")
            it = fds.erase(it);
        else
            ++it;
    }
    return fds;
}

std::string FdText(const std::map<int, std::string> &fds) {
    std::string s;
    for (const auto &f : fds)
        s += std::to_string(f.first) + "=" + f.second + " ";
    return s;
}

Outcome RunOnce(const Operation &op, const World &w, const Fault &fault) {
    std::string report;
    Outcome o;
    o.status = vorntest::RunChildReporting(
        [&](std::string *pOut) -> int {
            openlog("vorn-sweep", LOG_NDELAY | LOG_PID, LOG_USER);
            if (op.asCaller && !vorntest::BecomeCaller(kAlice))
                return 100;
            const std::string identity = vorntest::IdentityString();
            const auto fds = Descriptors();
            PVSZLIST names = VLIBCSzListAlloc(64);
            if (!names)
                return 101;
            if (op.before)
                op.before();
            VLIBCErrSetEx(0, "", 0);
            const std::string spec = fault.name + "@" + std::to_string(fault.n);
            setenv("VORN_FAULT", fault.platform ? spec.c_str() : "sweep-count-only", 1);
            sys::FaultArm(!fault.platform && !fault.name.empty() ? spec.c_str() : "", EIO);
            const int rc = op.run(w);
            const int err = VLIBCErrGet();
            std::ostringstream out;
            out << "rc " << rc << "\nerr " << err << "\nwhere " << VLIBCErrorGetFile() << ":"
                << VLIBCErrorGetLine() << "\n";
            if (VORNFaultCallNames(&names) >= 0) {
                for (int i = 0; i < names->nItem; ++i)
                    out << "P " << names->rgszItem[i] << " " << VORNFaultCallCount(names->rgszItem[i]) << "\n";
            }
            for (int i = 0; i < sys::kCallCount; ++i) {
                const sys::Call c = static_cast<sys::Call>(i);
                out << "S " << sys::CallName(c) << " " << sys::FaultCalls(c) << "\n";
            }
            sys::FaultDisarm();
            unsetenv("VORN_FAULT");
            VLIBCSzListFree(names);
            // The journal's writers are the process's, kept open between
            // calls until idle: let them go before counting.
            vornrecycle::JournalSharedRelease();
            const auto fdsAfter = Descriptors();
            out << "identity " << (vorntest::IdentityString() == identity ? 1 : 0) << "\n";
            out << "fds " << (fdsAfter == fds ? 1 : 0) << "\n";
            out << "fdsBefore " << FdText(fds) << "\nfdsAfter " << FdText(fdsAfter) << "\n";
            *pOut = out.str();
            return 0;
        },
        &report);
    o.fault = fault.Text();
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "rc")
            ls >> o.rc;
        else if (key == "err")
            ls >> o.err;
        else if (key == "identity") {
            int v = 0;
            ls >> v;
            o.identityKept = v == 1;
        } else if (key == "fds") {
            int v = 0;
            ls >> v;
            o.fdsKept = v == 1;
        } else if (key == "fdsBefore")
            o.fdsBefore = line;
        else if (key == "fdsAfter")
            o.fdsAfter = line;
        else if (key == "P" || key == "S") {
            std::string name;
            long n = 0;
            ls >> name >> n;
            if (n > 0)
                (key == "P" ? o.platformCalls : o.seamCalls)[name] = n;
        }
    }
    return o;
}

std::unique_ptr<World> MakeWorld(const Operation &op, const std::set<std::string> &inside) {
    auto w = std::make_unique<World>();
    w->sb = std::make_unique<Sandbox>();
    Sandbox::MakeDirs(w->sb->Path("var/log"));
    op.setup(*w);
    Sandbox::WriteFile(w->sb->Path("outside/keep.txt"), "keep");
    Sandbox::WriteFile(w->sb->Path("outside/deep/more.txt"), "more");
    std::set<std::string> skip = inside;
    skip.insert("var/log");                // the platform's own logs (index, kernel calls)
    skip.insert("volume1/@vornrecycle");  // the bins' journals, the library's own
    w->outside = vorntest::TakeSnapshot(w->sb->Root(), skip);
    return w;
}

// The common checks of one run: the child's own report and the tree outside.
std::string CommonCheck(const World &w, const Outcome &o, const std::set<std::string> &inside) {
    std::string bad;
    if (o.status != 0)
        bad += "child status " + std::to_string(o.status) + "; ";
    if (o.rc != 0 && o.rc != -1)
        bad += "result " + std::to_string(o.rc) + "; ";
    // A faulted identity setter never reached the kernel: when it was the
    // restore's, the identity cannot be back, and the call must say so.
    const bool identityFault = o.fault.rfind("seam setres", 0) == 0 || o.fault.rfind("seam setgroups", 0) == 0;
    if (!o.identityKept && !(identityFault && o.err == ERR_SYSTEM_FAILED))
        bad += "identity not restored; ";
    if (!o.fdsKept)
        bad += "descriptors changed: " + o.fdsBefore + " / " + o.fdsAfter + "; ";
    std::set<std::string> skip = inside;
    skip.insert("var/log");
    skip.insert("volume1/@vornrecycle");
    std::string diff;
    std::istringstream lines(vorntest::SnapshotDiff(w.outside, vorntest::TakeSnapshot(w.sb->Root(), skip)));
    for (std::string line; std::getline(lines, line);) {
        // The policy cleaner's temporary database stays only when its unlink
        // was the call made to fail: nothing can remove it then.
        if (line.rfind("new: volume1/vornscheduler_clean.db.", 0) == 0 && o.fault.rfind("seam unlinkat@", 0) == 0)
            continue;
        diff += line + "\n";
    }
    if (!diff.empty())
        bad += "outside changed: " + diff;
    return bad;
}

struct SweepFigures {
    long platformPoints = 0, seamPoints = 0, passed = 0, failed = 0;
    std::vector<std::string> failures;
};

// Runs op once per fault point and checks each run. inside: the paths
// (relative to the sandbox root) the operation may change.
SweepFigures Sweep(const Operation &op, const std::set<std::string> &inside) {
    SweepFigures fig;
    Outcome base;
    {
        auto w = MakeWorld(op, inside);
        base = RunOnce(op, *w, Fault{});
        std::string bad = CommonCheck(*w, base, inside) + op.check(*w, base, true);
        if (base.rc != 0)
            bad += std::string("fault-free run failed: ") + VLIBCErrName(base.err) + " " + base.where;
        if (!bad.empty()) {
            fig.failures.push_back(std::string("fault-free run: ") + bad);
            ++fig.failed;
            return fig;
        }
    }
    std::vector<Fault> faults;
    for (const auto &c : base.platformCalls) {
        for (long n = 1; n <= c.second; ++n)
            faults.push_back(Fault{true, c.first, n});
        fig.platformPoints += c.second;
    }
    for (const auto &c : base.seamCalls) {
        for (long n = 1; n <= c.second; ++n)
            faults.push_back(Fault{false, c.first, n});
        fig.seamPoints += c.second;
    }
    for (const Fault &f : faults) {
        auto w = MakeWorld(op, inside);
        const Outcome o = RunOnce(op, *w, f);
        std::string bad = CommonCheck(*w, o, inside) + op.check(*w, o, false);
        if (bad.empty() && op.wantsRerun(*w)) {
            Outcome again = RunOnce(op, *w, Fault{});
            again.fault = o.fault;  // what the faulted run may have left stays allowed
            bad = CommonCheck(*w, again, inside) + op.check(*w, again, true);
            if (!bad.empty())
                bad = "(fault-free run afterwards) " + bad;
        }
        if (bad.empty()) {
            ++fig.passed;
        } else {
            ++fig.failed;
            fig.failures.push_back(f.Text() + " rc=" + std::to_string(o.rc) + " err=" + VLIBCErrName(o.err) + " " + o.where +
                                   ": " + bad);
        }
    }
    printf("fault sweep %s: %ld platform fault points over %zu functions, %ld system-call fault points over %zu "
           "calls; %ld passed, %ld failed\n",
           op.name, fig.platformPoints, base.platformCalls.size(), fig.seamPoints, base.seamCalls.size(),
           fig.passed, fig.failed);
    std::string names;
    for (const auto &c : base.platformCalls)
        names += " " + c.first + "x" + std::to_string(c.second);
    for (const auto &c : base.seamCalls)
        names += " " + c.first + "x" + std::to_string(c.second);
    printf("  calls:%s\n", names.c_str());
    return fig;
}

void ExpectSweepPasses(const Operation &op, const std::set<std::string> &inside) {
    const SweepFigures fig = Sweep(op, inside);
    ::testing::Test::RecordProperty("fault_points", std::to_string(fig.platformPoints + fig.seamPoints));
    ::testing::Test::RecordProperty("passed", std::to_string(fig.passed));
    EXPECT_GT(fig.platformPoints + fig.seamPoints, 0);
    EXPECT_EQ(0, fig.failed);
    for (size_t i = 0; i < fig.failures.size() && i < 25; ++i)
        ADD_FAILURE() << fig.failures[i];
}

// Where each content lies below root.
std::map<std::string, std::vector<std::string>> Census(const std::string &root) {
    return vorntest::ContentCensus(root);
}

bool StartsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Content c lies exactly once below the share: at src, or in the bin below binDir.
std::string OneCopy(const std::map<std::string, std::vector<std::string>> &census, const std::string &c,
                    const std::string &src, const std::string &binDir, bool mustBeInBin) {
    auto it = census.find(c);
    if (it == census.end())
        return c + " lost; ";
    if (it->second.size() != 1)
        return c + " duplicated; ";
    const std::string &at = it->second[0];
    const bool inBin = StartsWith(at, binDir) && at.find('/', binDir.size()) == std::string::npos;
    if (at != src && !inBin)
        return c + " at " + at + "; ";
    if (mustBeInBin && !inBin)
        return c + " not moved although the result was 0; ";
    return "";
}

// ---- the operations ----

void ShareForCaller(World &w) {
    w.share = w.sb->AddShare("work", "volume1/work");
    w.bin = w.share + "/#recycle";
    chmod(w.share.c_str(), 0777);
    Sandbox::WriteFile(w.share + "/keep.txt", "share-keep");
}

void PutOwned(const World &w, const std::string &rel, const std::string &content) {
    const std::string path = w.share + "/" + rel;
    Sandbox::WriteFile(path, content);
    chown(path.c_str(), kAlice.uid, kAlice.gid);
    for (std::string dir = path.substr(0, path.rfind('/')); dir.size() > w.share.size();
         dir = dir.substr(0, dir.rfind('/'))) {
        chmod(dir.c_str(), 0777);
        chown(dir.c_str(), kAlice.uid, kAlice.gid);
    }
}

Operation FileMove() {
    Operation op;
    op.name = "file move";
    op.asCaller = true;
    op.setup = [](World &w) {
        ShareForCaller(w);
        PutOwned(w, "docs/sub/a.txt", "move-A");
        PutOwned(w, "docs/other.txt", "move-other");
        Sandbox::WriteFile(w.bin + "/docs/sub/a.txt", "old-A");  // the name is taken
    };
    op.run = [](const World &w) {
        return VORNRecycleUnlinkFileWithSharePath(w.share.c_str(), "docs/sub/a.txt", 0, 0);
    };
    op.check = [](const World &w, const Outcome &o, bool final) {
        const auto census = Census(w.share);
        std::string bad = OneCopy(census, "move-A", "docs/sub/a.txt", "#recycle/docs/sub/", o.rc == 0 || final);
        auto old = census.find("old-A");
        if (old == census.end() || old->second != std::vector<std::string>{"#recycle/docs/sub/a.txt"})
            bad += "the bin's older file was touched; ";
        if (o.rc == -1 && o.err == 0)
            bad += "-1 without an error code; ";
        return bad;
    };
    op.wantsRerun = [](const World &w) { return Sandbox::Exists(w.share + "/docs/sub/a.txt"); };
    return op;
}

// A file move that makes the bin, on a volume with ACLs: bin creation, its
// folder file, its ACL and the new sub-directory's rights are on the path.
Operation FileMoveNewBin() {
    Operation op = FileMove();
    op.name = "file move into a new bin (ACL volume)";
    op.setup = [](World &w) {
        ShareForCaller(w);
        w.sb->SetAclVolumes({"/volume1"});
        PutOwned(w, "docs/sub/a.txt", "move-A");
        PutOwned(w, "docs/other.txt", "move-other");
    };
    op.check = [](const World &w, const Outcome &o, bool final) {
        std::string bad = OneCopy(Census(w.share), "move-A", "docs/sub/a.txt", "#recycle/docs/sub/", o.rc == 0 || final);
        if (o.rc == -1 && o.err == 0)
            bad += "-1 without an error code; ";
        return bad;
    };
    return op;
}

const char *const kTreeFiles[][2] = {
    {"proj/x.txt", "tree-x"}, {"proj/sub/y.txt", "tree-y"}, {"proj/sub/deep/z.txt", "tree-z"}};

const char kTreeAttr[] = "proj/sub/@eaDir/y.txt/COMMENT";

Operation TreeMove() {
    Operation op;
    op.name = "tree move";
    op.asCaller = true;
    op.setup = [](World &w) {
        ShareForCaller(w);  // no bin yet: the move makes it
        Sandbox::WriteFile(w.sb->Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
        for (const auto &f : kTreeFiles)
            PutOwned(w, f[0], f[1]);
        PutOwned(w, kTreeAttr, "tree-y-attr");
        Sandbox::MakeDirs(w.share + "/proj/empty");
        chown((w.share + "/proj/empty").c_str(), kAlice.uid, kAlice.gid);
    };
    op.run = [](const World &w) { return VORNRecycleRmDirWithSharePath(w.share.c_str(), "proj", 0, 0); };
    op.check = [](const World &w, const Outcome &o, bool final) {
        const auto census = Census(w.share);
        std::string bad;
        for (const auto &f : kTreeFiles) {
            const std::string rel = f[0];
            const std::string binDir = "#recycle/" + rel.substr(0, rel.rfind('/') + 1);
            bad += OneCopy(census, f[1], rel, binDir, o.rc == 0 || final);
        }
        // The attributes of y.txt: never removed, also by the fault-free run
        // after a stop between the file's rename and theirs; in the bin's
        // "@eaDir" of its directory once the move is done.
        const auto attr = census.find("tree-y-attr");
        if (attr == census.end() || attr->second.size() != 1) {
            bad += "the attributes of proj/sub/y.txt lost or duplicated; ";
        } else {
            const std::string &at = attr->second[0];
            const std::string binEa = "#recycle/proj/sub/@eaDir/";
            const bool inBin = StartsWith(at, binEa) && at.find('/', binEa.size()) == at.size() - strlen("/COMMENT") &&
                               at.compare(at.size() - strlen("/COMMENT"), std::string::npos, "/COMMENT") == 0;
            if (at != kTreeAttr && !inBin)
                bad += "the attributes of proj/sub/y.txt at " + at + "; ";
            else if ((o.rc == 0 || final) && !inBin)
                bad += "the attributes of proj/sub/y.txt not moved although the result was 0; ";
        }
        if ((o.rc == 0 || final) && Sandbox::Exists(w.share + "/proj"))
            bad += "the tree's top is left after 0; ";
        if (o.rc == -1 && o.err == 0)
            bad += "-1 without an error code; ";
        return bad;
    };
    op.wantsRerun = [](const World &w) { return Sandbox::Exists(w.share + "/proj"); };
    return op;
}

const char *const kHomeBinFiles[] = {"a.txt", "b.txt", "docs/deep/c.txt"};

Operation HomeClean() {
    Operation op;
    op.name = "home emptying";
    op.asCaller = false;
    op.setup = [](World &w) {
        w.homes = w.sb->AddShare("homes", "volume1/homes");
        const std::string admin = w.sb->AddShare("admin", "volume1/admin");
        w.sb->AddUser("alice", 1001, 100);
        w.sb->AddUser("bob", 1002, 100);
        vorntest::MakeBin(w.homes + "/alice/#recycle");
        vorntest::MakeBin(w.homes + "/bob/#recycle");
        Sandbox::WriteFile(w.homes + "/alice/keep.txt", "alice-keep");
        vorntest::MakeBin(admin + "/#recycle");
    };
    op.run = [](const World &w) { return VORNShareRecycleUserHomeClean(w.homes.c_str()); };
    op.check = [](const World &w, const Outcome &o, bool final) {
        std::string bad;
        for (const char *user : {"alice", "bob"}) {
            const std::string bin = w.homes + "/" + user + "/#recycle";
            const auto census = Census(bin);
            for (const auto &c : census) {
                // What is left is what was there, where it was.
                const bool known = (c.first == "[.ShellClassInfo]\n" &&
                                    c.second == std::vector<std::string>{"desktop.ini"}) ||
                                   (c.second.size() == 1 && c.first.size() == 1 &&
                                    c.second[0].size() >= 5 &&
                                    c.second[0].compare(c.second[0].size() - 5, 5, c.first + ".txt") == 0);
                if (!known)
                    bad += std::string(user) + ": unexpected " + c.second[0] + "; ";
            }
            if (Sandbox::ReadFile(bin + "/desktop.ini") != "[.ShellClassInfo]\n")
                bad += std::string(user) + ": folder file lost; ";
            if (((o.rc == 0 && o.err == 0) || final) && vorntest::Entries(bin) != vorntest::OnlyFolderFile())
                bad += std::string(user) + ": bin not emptied after 0; ";
        }
        if (((o.rc == 0 && o.err == 0) || final) && !vorntest::Entries(w.homes + "/@tmp").empty())
            bad += "staging left in @tmp after 0; ";
        if (o.rc == -1 && o.err == 0)
            bad += "-1 without an error code; ";
        return bad;
    };
    op.wantsRerun = [](const World &) { return true; };
    return op;
}

RecyclePolicy AgePolicy(int days) {
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_AGE;
    p.days = days;
    return p;
}

const char *const kOldFiles[] = {"old/a.txt", "old/deep/b.txt"};

Operation PolicyClean() {
    Operation op;
    op.name = "policy clean";
    op.asCaller = false;
    op.setup = [](World &w) {
        w.share = w.sb->AddShare("work", "volume1/work");
        w.bin = w.share + "/#recycle";
        Sandbox::WriteFile(w.share + "/docs/d.txt", "share-d");
        const time_t now = time(nullptr);
        for (const char *rel : kOldFiles) {
            Sandbox::WriteFile(w.bin + "/" + rel, std::string("old-") + rel);
            VORNShareRecycleDtimeSet((w.bin + "/" + rel).c_str(), now - 40 * 86400);
        }
        Sandbox::WriteFile(w.bin + "/young/c.txt", "young-c");
        VORNShareRecycleDtimeSet((w.bin + "/young/c.txt").c_str(), now - 86400);
    };
    op.run = [](const World &w) {
        (void)w;
        const RecyclePolicy p = AgePolicy(30);
        return VORNShareRecycleCleanByPolicy("work", &p);
    };
    op.check = [](const World &w, const Outcome &o, bool final) {
        std::string bad;
        const auto census = Census(w.bin);
        (void)o;
        auto young = census.find("young-c");
        if (young == census.end() || young->second != std::vector<std::string>{"young/c.txt"})
            bad += "the young file was touched; ";
        for (const char *rel : kOldFiles) {
            auto it = census.find(std::string("old-") + rel);
            if (it != census.end() && it->second != std::vector<std::string>{rel})
                bad += std::string(rel) + " moved; ";
            if (final && it != census.end())
                bad += std::string(rel) + " left after a fault-free clean; ";
        }
        return bad;
    };
    op.wantsRerun = [](const World &) { return true; };
    return op;
}

// A policy clean of one bin whose outcome is known file by file: what the
// policy keeps and what it deletes (gone). A fault may leave files that
// should go, never takes one that should stay, and moves nothing. A
// fault-free run afterwards deletes what is left to delete: in the age mode
// every file that should go; in the budget mode (budget > 0) as much as
// brings the bin within the budget (a file that a faulted run deleted out
// of turn may let a later one fit).
struct PolicyFile {
    const char *rel;
    int size;
    int daysAgo;  // its deletion stamp, and its mtime as well: a stamp that
                  // cannot be read falls back to the same time
    bool gone;
};

Operation PolicyMode(const char *name, std::vector<PolicyFile> files, std::function<RecyclePolicy()> policy,
                     uint64_t budget, std::vector<std::string> reservedExt = {}) {
    Operation op;
    op.name = name;
    op.asCaller = false;
    op.setup = [files](World &w) {
        w.share = w.sb->AddShare("work", "volume1/work");
        w.bin = w.share + "/#recycle";
        Sandbox::WriteFile(w.share + "/docs/d.txt", "share-d");
        const time_t now = time(nullptr);
        for (const PolicyFile &f : files) {
            const std::string path = w.bin + "/" + f.rel;
            std::string content = std::string("policy-") + f.rel;
            content.resize(static_cast<size_t>(f.size), '.');
            Sandbox::WriteFile(path, content);
            const time_t t = now - f.daysAgo * 86400L - 60;
            VORNShareRecycleDtimeSet(path.c_str(), t);
            struct timespec times[2] = {{t, 0}, {t, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    };
    // The caller's list of reserved extensions, made before the faults.
    auto ext = std::make_shared<PVSZLIST>(nullptr);
    op.before = [ext, reservedExt] {
        if (reservedExt.empty())
            return;
        *ext = VLIBCSzListAlloc(8);
        for (const std::string &e : reservedExt)
            VLIBCSzListPush(ext.get(), e.c_str());
    };
    op.run = [policy, ext](const World &) {
        RecyclePolicy p = policy();
        p.ext = *ext;
        return VORNShareRecycleCleanByPolicy("work", &p);
    };
    op.check = [files, budget](const World &w, const Outcome &, bool final) {
        std::string bad;
        const auto census = Census(w.bin);
        uint64_t left = 0;
        // A file whose stamp a fault hid (at the scan) or removed (before a
        // failed unlink) counts from its arrival, now: never deleted early,
        // and in the newest-first budget it takes the place of the newest.
        bool blStaysUnstamped = false;
        std::string keptDeleted;
        for (const PolicyFile &f : files) {
            std::string content = std::string("policy-") + f.rel;
            content.resize(static_cast<size_t>(f.size), '.');
            auto it = census.find(content);
            if (it == census.end()) {
                if (!f.gone)
                    keptDeleted += std::string(f.rel) + " deleted, the policy keeps it; ";
                continue;
            }
            left += static_cast<uint64_t>(f.size);
            time_t tStamp = 0;
            const bool blStamped = VORNShareRecycleDtimeGet((w.bin + "/" + f.rel).c_str(), &tStamp) == 0 && tStamp != 0;
            if (it->second != std::vector<std::string>{f.rel})
                bad += std::string(f.rel) + " moved; ";
            else if (f.gone && (!final || !blStamped || budget > 0))
                blStaysUnstamped = true;  // in the budget, also what a faulted run did so
            else if (final && f.gone && budget == 0)
                bad += std::string(f.rel) + " left after a fault-free clean; ";
        }
        if (!keptDeleted.empty() && !(budget > 0 && blStaysUnstamped && left <= budget))
            bad += keptDeleted;
        if (final && budget > 0 && left > budget)
            bad += std::to_string(left) + " bytes left after a fault-free clean, over the budget; ";
        return bad;
    };
    op.wantsRerun = [](const World &) { return true; };
    return op;
}

RecyclePolicy BudgetPolicy(uint64_t limit, int order) {
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_BUDGET_A;
    p.limit = limit;
    p.order = order;
    return p;
}

// Budget 100, latest deletion first: the newest 60 bytes stay, then 50 would
// pass the budget, so it and everything after it go.
Operation PolicyBudget() {
    return PolicyMode("policy clean, budget mode",
                      {{"new60", 60, 1, false}, {"sub/mid50", 50, 2, true}, {"sub/deep/old10", 10, 3, true}},
                      [] { return BudgetPolicy(100, 1); }, 100);
}

// Budget 120 by size with files over 70 and under 5 bytes reserved: the
// reserved 82 bytes count first, then 20 and 15 fit, 30 does not.
Operation PolicyReservedSizes() {
    return PolicyMode("policy clean, reserved sizes",
                      {{"big80", 80, 9, false},
                       {"tiny2", 2, 9, false},
                       {"a15", 15, 5, false},
                       {"sub/b20", 20, 1, false},
                       {"sub/c30", 30, 2, true},
                       {"sub/deep/d40", 40, 3, true}},
                      [] {
                          RecyclePolicy p = BudgetPolicy(120, 2);
                          p.policy |= RECYCLE_POLICY_RESERVE_MORE | RECYCLE_POLICY_RESERVE_LESS;
                          p.more = 70;
                          p.less = 5;
                          return p;
                      },
                      120);
}

// Age 30 days with "jpg" and "doc" reserved (in any letter case): old
// pictures and documents stay, the other old files go, the young one stays.
Operation PolicyReservedExtensions() {
    return PolicyMode("policy clean, reserved extensions",
                      {{"old/a.jpg", 12, 40, false},
                       {"old/b.DOC", 12, 40, false},
                       {"old/c.txt", 12, 40, true},
                       {"old/deep/d.tar", 12, 50, true},
                       {"young/e.txt", 12, 1, false}},
                      [] {
                          RecyclePolicy p = AgePolicy(30);
                          p.policy |= RECYCLE_POLICY_RESERVE_EXT;
                          return p;
                      },
                      0, {"jpg", "doc"});
}

// The emptying job's work, in this process: the bins of two shares emptied
// in turn, their folder files kept. The work records what failed; a run
// that recorded nothing has emptied both bins.
const char *const kJobShares[] = {"work", "media"};

Operation JobRemoval() {
    Operation op;
    op.name = "emptying job";
    op.asCaller = false;
    op.setup = [](World &w) {
        for (const char *share : kJobShares) {
            const std::string path = w.sb->AddShare(share, std::string("volume1/") + share);
            vorntest::MakeBin(path + "/#recycle");
            Sandbox::WriteFile(path + "/#recycle/docs/more/e.txt", std::string("job-e-") + share);
            Sandbox::WriteFile(path + "/keep.txt", std::string("job-keep-") + share);
        }
    };
    op.run = [](const World &) {
        PVSZLIST list = VLIBCSzListAlloc(4);
        for (const char *share : kJobShares)
            VLIBCSzListPush(&list, share);
        vornrecycle::CleanJobWork(list, list ? list->nItem : 0);
        VLIBCSzListFree(list);
        return VLIBCErrGet() == 0 ? 0 : -1;
    };
    op.check = [](const World &w, const Outcome &o, bool final) {
        std::string bad;
        for (const char *share : kJobShares) {
            const std::string bin = w.sb->Path(std::string("volume1/") + share + "/#recycle");
            for (const auto &c : Census(bin)) {
                // What is left is what was there, where it was.
                std::string want;
                if (c.first == "[.ShellClassInfo]\n")
                    want = "desktop.ini";
                else if (c.first == std::string("job-e-") + share)
                    want = "docs/more/e.txt";
                else if (c.first.size() == 1)
                    want = c.first == "c" ? "docs/deep/c.txt" : c.first + ".txt";
                if (c.second != std::vector<std::string>{want})
                    bad += std::string(share) + ": unexpected " + c.second[0] + "; ";
            }
            if (Sandbox::ReadFile(bin + "/desktop.ini") != "[.ShellClassInfo]\n")
                bad += std::string(share) + ": folder file lost; ";
            if ((o.rc == 0 || final) && vorntest::Entries(bin) != vorntest::OnlyFolderFile())
                bad += std::string(share) + ": bin not emptied, yet nothing was recorded; ";
        }
        return bad;
    };
    op.wantsRerun = [](const World &) { return true; };
    return op;
}

class FaultSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vorntest::IsRoot())
            GTEST_SKIP() << "needs root: the operations work as root";
        unsetenv("VORN_FAULT");
    }
};

TEST_F(FaultSweepTest, FileMove) {
    ExpectSweepPasses(FileMove(), {"volume1/work/#recycle", "volume1/work/docs/sub/a.txt", "volume1/work/docs/sub/@eaDir"});
}

TEST_F(FaultSweepTest, FileMoveIntoANewBin) {
    // The bin's ACL lies with the bin's attributes, in the share's @eaDir.
    ExpectSweepPasses(FileMoveNewBin(), {"volume1/work/#recycle", "volume1/work/docs/sub/a.txt",
                                         "volume1/work/docs/sub/@eaDir", "volume1/work/@eaDir/#recycle",
                                         "volume1/work/@eaDir"});
}

TEST_F(FaultSweepTest, TreeMove) {
    ExpectSweepPasses(TreeMove(), {"volume1/work/#recycle", "volume1/work/proj"});
}

TEST_F(FaultSweepTest, HomeEmptying) {
    ExpectSweepPasses(HomeClean(), {"volume1/homes/alice/#recycle", "volume1/homes/bob/#recycle", "volume1/homes/@tmp"});
}

TEST_F(FaultSweepTest, PolicyClean) {
    ExpectSweepPasses(PolicyClean(), {"volume1/work/#recycle"});
}

TEST_F(FaultSweepTest, PolicyCleanBudgetMode) {
    ExpectSweepPasses(PolicyBudget(), {"volume1/work/#recycle"});
}

TEST_F(FaultSweepTest, PolicyCleanReservedSizes) {
    ExpectSweepPasses(PolicyReservedSizes(), {"volume1/work/#recycle"});
}

TEST_F(FaultSweepTest, PolicyCleanReservedExtensions) {
    ExpectSweepPasses(PolicyReservedExtensions(), {"volume1/work/#recycle"});
}

TEST_F(FaultSweepTest, EmptyingJob) {
    ExpectSweepPasses(JobRemoval(), {"volume1/work/#recycle", "volume1/media/#recycle"});
}

}  // namespace
