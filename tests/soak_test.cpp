// Concurrency soak: movers in several processes move files of one share into
// its bin (the same names in the same directories) while one process runs
// policy cleans and another the emptying job's work, for a bounded time
// (VORN_SOAK_SECONDS, 5 by default). Every file has a content of its own
// whose length names it, so that the end can tell: each file that was moved
// is in the bin, or a policy clean reported deleting it, or it was in the bin
// when an emptying began (or was moved while one ran); none is in the bin
// twice, none has another's content, and the tool's list agrees with the disk.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clean_helpers.h"
#include "internal/policy_clean.h"
#include "internal/recycle_clean.h"
#include "reliability.h"
#include "sandbox.h"
#include "vlibc.h"
#include "vornrecycle.h"

using vorntest::Caller;
using vorntest::Sandbox;
namespace vr = vornrecycle;

namespace {

const Caller kAlice{1001, 100, {100}};
constexpr int kMovers = 4;
constexpr long kIdBase = 1000;   // a file of id n is kPad + n bytes long
constexpr long kPad = 64;
const char *const kDirs[] = {"d0", "d1", "d2/deep"};
const char *const kNames[] = {"a.txt", "b.txt", "A.TXT"};

double SoakSeconds() {
    const char *s = getenv("VORN_SOAK_SECONDS");
    const double v = s ? atof(s) : 0;
    return v > 0 ? v : 5;
}

std::string Content(long id) {
    std::string c = "id:" + std::to_string(id) + "\n";
    c.resize(static_cast<size_t>(kPad + id), 'x');
    return c;
}

// The id a content names, -1 when it is no content of ours.
long IdOf(const std::string &c) {
    if (c.compare(0, 3, "id:") != 0)
        return -1;
    const long id = atol(c.c_str() + 3);
    return id >= kIdBase && c == Content(id) ? id : -1;
}

void AppendLine(int fd, const std::string &line) {
    const std::string l = line + "\n";
    if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        _exit(90);
}

int OpenLog(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(Sandbox::ReadFile(path));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Ids in the bin (and the bin's entries that are not ours).
void BinIds(const std::string &bin, std::map<long, std::vector<std::string>> *pIds, std::vector<std::string> *pAlien) {
    for (const auto &c : vorntest::ContentCensus(bin)) {
        const long id = IdOf(c.first);
        for (const std::string &p : c.second) {
            if (id >= 0)
                (*pIds)[id].push_back(p);
            else if (p != "desktop.ini" && p.find("@eaDir") == std::string::npos && pAlien)
                pAlien->push_back(p);
        }
    }
}

pid_t Spawn(const std::function<void()> &fn) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(devNull, 1);
        dup2(devNull, 2);
        if (const char *trace = getenv("VORN_SOAK_TRACE")) {
            const int t = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            dup2(t, 2);
        }
        fn();
        _exit(0);
    }
    return pid;
}

// The content at path, empty when nothing can be read there.
std::string ReadIfThere(const std::string &path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A mover: makes a file under one of the shared names (never replacing what
// is there) and moves it; logs "id rc tBefore tAfter stillThere".
void Mover(int m, const std::string &share, const std::string &logPath, double deadline) {
    if (!vorntest::BecomeCaller(kAlice))
        _exit(100);
    const int log = OpenLog(logPath);
    for (long i = 0; vorntest::Now() < deadline; ++i) {
        const long id = kIdBase + m + kMovers * i;
        const std::string dir = kDirs[i % 3];
        const std::string tmp = share + "/" + dir + "/.new-" + std::to_string(id);
        const std::string content = Content(id);
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            _exit(91);
        close(fd);
        std::string rel;
        for (int k = 0; k < 3 && rel.empty(); ++k) {
            const std::string name = kNames[(i + static_cast<long>(k)) % 3];
            if (link(tmp.c_str(), (share + "/" + dir + "/" + name).c_str()) == 0)
                rel = dir + "/" + name;
        }
        unlink(tmp.c_str());
        if (rel.empty())
            continue;  // all names held by others just now
        const double t0 = vorntest::Now();
        const int rc = VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0);
        const double t1 = vorntest::Now();
        // Still there when the name holds this content (inode numbers are
        // reused at once once a cleaner deletes the moved file). Only this
        // mover can have put it there, so the unlink takes nothing of another.
        const bool still = ReadIfThere(share + "/" + rel) == content;
        if (still)
            unlink((share + "/" + rel).c_str());  // not moved: out of the way
        std::string where = "-";
        if (rc == 0 && getenv("VORN_SOAK_TRACE")) {
            for (const std::string &e : vorntest::Entries(share + "/#recycle/" + dir))
                if (ReadIfThere(share + "/#recycle/" + dir + "/" + e) == content)
                    where = e;
        }
        rel += " " + where;
        char line[400];
        snprintf(line, sizeof(line), "%ld %d %.6f %.6f %d %s:%d:%s %s", id, rc, t0, t1, still ? 1 : 0,
                 VLIBCErrorGetFile(), VLIBCErrorGetLine(), VLIBCErrName(VLIBCErrGet()), rel.c_str());
        VLIBCErrSetEx(0, "", 0);
        AppendLine(log, line);
    }
    close(log);
}

struct Deleted {
    int fd;
};

void OnRow(const vr::RowReport &r, void *pArg) {
    if (r.outcome != vr::RowOutcome::kDeleted)
        return;
    const long id = static_cast<long>(r.size) - kPad;
    if (id < kIdBase)
        return;  // the bin's folder file: a row like any other
    if (getenv("VORN_SOAK_TRACE"))
        fprintf(stderr, "policy deleted %ld %s at %.6f\n", id, r.szPath, vorntest::Now());
    char when[32];
    snprintf(when, sizeof(when), "%.6f", vorntest::Now());
    AppendLine(static_cast<Deleted *>(pArg)->fd, "deleted " + std::to_string(id) + " " + when + " " + r.szPath);
}

// Policy cleans with a byte budget; logs the deleted ids.
void PolicyCleaner(const std::string &logPath, double deadline) {
    Deleted d{OpenLog(logPath)};
    RecyclePolicy p;
    memset(&p, 0, sizeof(p));
    p.policy = RECYCLE_POLICY_BUDGET_A;
    p.limit = 40000;
    p.order = 1;
    vr::PolicyCleanOptions opts;
    opts.blTrace = false;
    opts.onRow = OnRow;
    opts.pArg = &d;
    long runs = 0;
    while (vorntest::Now() < deadline) {
        usleep(150000);
        vr::PolicyClean("work", &p, opts);
        ++runs;
    }
    AppendLine(d.fd, "runs " + std::to_string(runs));
    close(d.fd);
}

// Emptying runs; logs "run tStart tEnd id..." with the ids in the bin at the start.
void Emptier(const std::string &bin, const std::string &logPath, double deadline) {
    const int log = OpenLog(logPath);
    PVSZLIST list = VLIBCSzListAlloc(4);
    VLIBCSzListPush(&list, "work");
    while (vorntest::Now() < deadline) {
        usleep(400000);
        const double t0 = vorntest::Now();
        std::map<long, std::vector<std::string>> ids;
        BinIds(bin, &ids, nullptr);
        vr::CleanJobWork(list, 1);
        const double t1 = vorntest::Now();
        char head[80];
        snprintf(head, sizeof(head), "run %.6f %.6f", t0, t1);
        std::string line = head;
        for (const auto &e : ids)
            line += " " + std::to_string(e.first);
        AppendLine(log, line);
    }
    VLIBCSzListFree(list);
    close(log);
}

class SoakTest : public vorntest::SandboxTest {};

TEST_F(SoakTest, MoversCleanersAndEmptyingLoseNothing) {
    VORN_SKIP_UNLESS_ROOT();
    const std::string share = sb.AddShare("work", "volume1/work");
    const std::string bin = share + "/#recycle";
    ASSERT_EQ(0, chmod(share.c_str(), 0777));
    for (const char *d : kDirs) {
        Sandbox::MakeDirs(share + "/" + d, 0777);
        chmod((share + "/" + d).c_str(), 0777);
    }
    chmod((share + "/d2").c_str(), 0777);
    Sandbox::WriteFile(sb.Path("outside/keep.txt"), "keep");
    Sandbox::MakeDirs(sb.Path("var/log"));
    const std::string logs = sb.Path("soaklogs");
    Sandbox::MakeDirs(logs, 0777);
    chmod(logs.c_str(), 0777);
    const vorntest::Snapshot outside = vorntest::TakeSnapshot(sb.Root(), {"volume1", "var/log", "soaklogs"});

    const double seconds = SoakSeconds();
    const double deadline = vorntest::Now() + seconds;
    std::vector<pid_t> pids;
    for (int m = 0; m < kMovers; ++m)
        pids.push_back(Spawn([&] { Mover(m, share, logs + "/mover" + std::to_string(m), deadline); }));
    // VORN_SOAK_ONLY=policy or =empty runs one kind of cleaner alone, to tell
    // which one a finding comes from.
    const char *only = getenv("VORN_SOAK_ONLY");
    if (!only || strcmp(only, "empty") != 0)
        pids.push_back(Spawn([&] { PolicyCleaner(logs + "/policy", deadline); }));
    else
        Sandbox::WriteFile(logs + "/policy", "");
    if (!only || strcmp(only, "policy") != 0)
        pids.push_back(Spawn([&] { Emptier(bin, logs + "/empty", deadline); }));
    else
        Sandbox::WriteFile(logs + "/empty", "");
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // What the movers did.
    struct Move {
        int rc;
        double t0, t1;
        bool still;
        std::string line;
    };
    std::map<long, Move> moves;
    long failed = 0;
    std::map<std::string, long> refusals;  // where the refused moves were refused
    for (int m = 0; m < kMovers; ++m) {
        for (const std::string &l : ReadLines(logs + "/mover" + std::to_string(m))) {
            long id;
            Move mv;
            int still;
            ASSERT_EQ(5, sscanf(l.c_str(), "%ld %d %lf %lf %d", &id, &mv.rc, &mv.t0, &mv.t1, &still)) << l;
            mv.still = still != 0;
            mv.line = l;
            moves[id] = mv;
            if (mv.rc != 0) {
                ++failed;
                std::istringstream fields(l);
                std::string skip, where;
                for (int k = 0; k < 5; ++k)
                    fields >> skip;
                fields >> where;
                ++refusals[where];
            }
            // A move reports what happened: 0 and gone from its place, or -1 and still there.
            EXPECT_EQ(mv.rc == 0, !mv.still) << "id " << id << ": " << l;
        }
    }
    std::set<long> policyDeleted;
    std::map<long, double> policyDeletedAt;
    long policyRuns = 0;
    for (const std::string &l : ReadLines(logs + "/policy")) {
        long id;
        double at;
        if (sscanf(l.c_str(), "deleted %ld %lf", &id, &at) == 2) {
            EXPECT_TRUE(policyDeleted.insert(id).second) << "deleted twice: " << id;
            policyDeletedAt[id] = at;
        } else if (sscanf(l.c_str(), "runs %ld", &id) == 1) {
            policyRuns = id;
        }
    }
    struct Run {
        double t0, t1;
    };
    std::vector<Run> runs;
    std::set<long> seenByEmptying;
    for (const std::string &l : ReadLines(logs + "/empty")) {
        std::istringstream in(l);
        std::string word;
        Run r;
        in >> word >> r.t0 >> r.t1;
        runs.push_back(r);
        for (long id; in >> id;)
            seenByEmptying.insert(id);
    }

    std::map<long, std::vector<std::string>> inBin;
    std::vector<std::string> alien;
    BinIds(bin, &inBin, &alien);
    EXPECT_TRUE(alien.empty()) << "replaced or foreign content in the bin: " << alien[0];
    // takenWhileMoving: moved files a policy clean deleted before their
    // move returned (the mover's check after the rename found them gone).
    long emptied = 0, left = 0, lost = 0, takenWhileMoving = 0;
    for (const auto &e : inBin) {
        EXPECT_EQ(1u, e.second.size()) << "id " << e.first << " twice in the bin";
        auto it = moves.find(e.first);
        EXPECT_TRUE(it != moves.end() && it->second.rc == 0) << "id " << e.first << " in the bin, not moved";
        EXPECT_FALSE(policyDeleted.count(e.first)) << "id " << e.first << " reported deleted, still there";
    }
    for (long id : policyDeleted) {
        auto it = moves.find(id);
        EXPECT_TRUE(it != moves.end() && it->second.rc == 0) << "policy deleted id " << id << ", never moved";
    }
    for (const auto &mv : moves) {
        if (mv.second.rc != 0)
            continue;
        if (inBin.count(mv.first)) {
            ++left;
            continue;
        }
        if (policyDeleted.count(mv.first)) {
            if (policyDeletedAt[mv.first] <= mv.second.t1)
                ++takenWhileMoving;
            continue;
        }
        bool byEmptying = seenByEmptying.count(mv.first) > 0;
        for (const Run &r : runs)
            byEmptying = byEmptying || (mv.second.t0 <= r.t1 && r.t0 <= mv.second.t1);
        if (byEmptying) {
            ++emptied;
            continue;
        }
        ++lost;
        ADD_FAILURE() << "id " << mv.first << " moved at " << mv.second.t0 << "-" << mv.second.t1 << " and lost: " << mv.second.line;
    }
    EXPECT_EQ(0, lost);
    // Nothing is left in the share's directories: every file was moved or put away.
    for (const char *d : kDirs)
        for (const std::string &e : vorntest::Entries(share + "/" + d))
            EXPECT_TRUE(e == "deep" || e == "@eaDir") << d << "/" << e;
    EXPECT_EQ("", vorntest::SnapshotDiff(outside, vorntest::TakeSnapshot(sb.Root(), {"volume1", "var/log", "soaklogs"})));

    // The tool's list agrees with the disk.
    std::string out;
    ASSERT_EQ(0, vorntest::RunCapture({VORN_TOOL_PATH, "list", "--json", "work"}, &out));
    std::set<std::string> listed, onDisk;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        const size_t p = l.find("\"path\":\"");
        if (p != std::string::npos)
            listed.insert(l.substr(p + 8, l.find('"', p + 8) - p - 8));
    }
    for (const auto &e : inBin)
        onDisk.insert(e.second[0]);
    EXPECT_EQ(onDisk, listed);

    const long moved = static_cast<long>(moves.size()) - failed;
    printf("soak %.0f s: %zu moves (%ld moved, %ld refused and left in place), %ld policy runs deleted %zu "
           "(%ld before their move returned), %zu emptying runs took %ld, %ld left in the bin, %ld lost\n",
           seconds, moves.size(), moved, failed, policyRuns, policyDeleted.size(), takenWhileMoving, runs.size(),
           emptied, left, lost);
    for (const auto &r : refusals)
        printf("  refused at %s: %ld\n", r.first.c_str(), r.second);
    RecordProperty("moved", std::to_string(moved));
    RecordProperty("taken_while_moving", std::to_string(takenWhileMoving));
    EXPECT_GT(moved, 0);
    EXPECT_GT(policyDeleted.size() + static_cast<size_t>(emptied), 0u);
}

}  // namespace
