// alarm_bench: what counting deletions for the mass-deletion alarm adds to
// a single move, set against what the journal's append costs. It measures
// and prints; it judges nothing.
//
//   moves   one VORNRecycleUnlinkFileWithSharePath per file, into a share
//           whose alarm counts (limits too high to be reached) and into one
//           whose alarm is off (both limits 0); the sides alternate, each
//           run on fresh files, synced before the clock starts.
//   parts   the append alone (one record to a writer kept open: one write)
//           and the count alone (one deletion counted in the shared table),
//           in batches, the two taking turns going first.
//
// usage: alarm_bench [--dir DIR] [--files N] [--repeat N] [--calls N]
// Run as root (the mover switches identities). Prints, per side, the median
// per call over the runs and the smallest and largest run.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "internal/recycle_alarm.h"
#include "internal/recycle_journal.h"
#include "internal/sys.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vr = vornrecycle;

namespace {

using Clock = std::chrono::steady_clock;

bool WriteFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

bool MakeDirs(const std::string &path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

struct Side {
    const char *name;
    std::vector<double> perCall;  // microseconds per call, one per run
};

void Print(const Side &s) {
    std::vector<double> v = s.perCall;
    std::sort(v.begin(), v.end());
    printf("  %-28s median %8.3f us/call   min %8.3f   max %8.3f   (%zu runs)\n", s.name, v[v.size() / 2], v.front(),
           v.back(), v.size());
}

// The ratio of a to b within each run (the two ran one after the other):
// its median and range over the runs.
void PrintPaired(const char *szLabel, const Side &a, const Side &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.perCall.size() && i < b.perCall.size(); ++i)
        r.push_back(b.perCall[i] > 0 ? a.perCall[i] / b.perCall[i] : 0.0);
    if (r.empty())
        return;
    std::sort(r.begin(), r.end());
    const size_t n = r.size();
    printf("  %-28s %.3fx within each run (median; runs %.3f to %.3f)\n", szLabel,
           n % 2 ? r[n / 2] : (r[n / 2 - 1] + r[n / 2]) / 2, r.front(), r.back());
}

// Moves files fresh files of share into its bin; microseconds per move, or
// a negative value when a move failed.
double TimeMoves(const std::string &share, int files, int run) {
    std::vector<std::string> rels;
    for (int i = 0; i < files; ++i) {
        rels.push_back("r" + std::to_string(run) + "-" + std::to_string(i));
        if (!WriteFile(share + "/" + rels.back(), "bench\n"))
            return -1;
    }
    sync();
    const auto t0 = Clock::now();
    for (const std::string &rel : rels)
        if (VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0) != 0)
            return -1;
    const auto t1 = Clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / files;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = "/var/tmp";
    int files = 2000, repeat = 7;
    long calls = 20000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--dir" && next)
            dir = argv[++i];
        else if (a == "--files" && next)
            files = atoi(argv[++i]);
        else if (a == "--repeat" && next)
            repeat = atoi(argv[++i]);
        else if (a == "--calls" && next)
            calls = atol(argv[++i]);
        else {
            fprintf(stderr, "usage: alarm_bench [--dir DIR] [--files N] [--repeat N] [--calls N]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        fprintf(stderr, "alarm_bench: needs root\n");
        return 2;
    }
    std::string root = dir + "/alarm_bench.XXXXXX";
    if (!mkdtemp(&root[0])) {
        fprintf(stderr, "alarm_bench: cannot make a directory in %s: %s\n", dir.c_str(), strerror(errno));
        return 2;
    }
    const std::string on = root + "/volume1/on", off = root + "/volume1/off";
    std::string mounts;
    {
        std::ifstream m("/proc/self/mounts");
        mounts.assign(std::istreambuf_iterator<char>(m), std::istreambuf_iterator<char>());
    }
    if (!MakeDirs(on) || !MakeDirs(off) || !MakeDirs(root + "/etc") || !MakeDirs(root + "/proc") ||
        !WriteFile(root + "/proc/mounts", mounts) ||
        !WriteFile(root + "/etc/vornshare.conf",
                   "[on]\npath=" + on + "\nrecyclebin=yes\nrecyclebin_alarm_files=1000000000\n"
                   "recyclebin_alarm_bytes=1000000G\n"
                   "[off]\npath=" + off + "\nrecyclebin=yes\nrecyclebin_alarm_files=0\nrecyclebin_alarm_bytes=0\n")) {
        fprintf(stderr, "alarm_bench: set-up failed: %s\n", strerror(errno));
        return 2;
    }
    setenv("VORN_SYSROOT", root.c_str(), 1);
    unsetenv("VORN_FAULT");
    if (VORNRecycleMkdirBinShare("on", 0, 0, 0, 0) != 0 || VORNRecycleMkdirBinShare("off", 0, 0, 0, 0) != 0) {
        fprintf(stderr, "alarm_bench: cannot make the bins\n");
        return 2;
    }
    printf("alarm_bench: %s, %d files per run, %d runs per side\n", root.c_str(), files, repeat);

    // Warm both sides (the first move makes the journal and the table).
    if (TimeMoves(on, 10, -1) < 0 || TimeMoves(off, 10, -2) < 0) {
        fprintf(stderr, "alarm_bench: a move failed\n");
        return 1;
    }
    Side movesOn{"move, alarm counting", {}}, movesOff{"move, alarm off", {}};
    for (int r = 0; r < repeat; ++r) {
        Side *order[2] = {&movesOn, &movesOff};
        if (r % 2)
            std::swap(order[0], order[1]);
        for (Side *s : order) {
            const double us = TimeMoves(s == &movesOn ? on : off, files, r);
            if (us < 0) {
                fprintf(stderr, "alarm_bench: a move failed\n");
                return 1;
            }
            s->perCall.push_back(us);
        }
    }

    // The seam's calls per move on each side, counted in runs of their own
    // (an armed seam is slower: these runs are not timed). The count's own
    // reads of the settings and the table come once a second at most.
    double callsPerMove[2];
    for (int side = 0; side < 2; ++side) {
        constexpr int kCounted = 200;
        std::vector<std::string> rels;
        const std::string &share = side == 0 ? on : off;
        for (int i = 0; i < kCounted; ++i) {
            rels.push_back("c" + std::to_string(i));
            if (!WriteFile(share + "/" + rels.back(), "bench\n"))
                return 2;
        }
        vr::sys::FaultArm("", 0);
        for (const std::string &rel : rels)
            (void)VORNRecycleUnlinkFileWithSharePath(share.c_str(), rel.c_str(), 0, 0);
        long total = 0;
        for (int c = 0; c < vr::sys::kCallCount; ++c)
            total += vr::sys::FaultCalls(static_cast<vr::sys::Call>(c));
        vr::sys::FaultDisarm();
        callsPerMove[side] = static_cast<double>(total) / kCounted;
    }

    // The parts alone: a record that is not counted (a kept version) for the
    // append, a deletion record for the count.
    vr::JournalWriter writer;
    vr::JournalRecord version;
    version.time = time(nullptr);
    version.uid = 1001;
    version.origRel = "dir/file.txt";
    version.binRel = "#recycle/dir/file.txt";
    version.size = 6;
    version.kind = vr::JournalKind::kReplaced;
    vr::JournalRecord deletion = version;
    deletion.kind = vr::JournalKind::kDeleted;
    (void)writer.Append(on.c_str(), &version, 1);
    Side append{"append one record", {}}, count{"count one deletion", {}};
    for (int r = 0; r < repeat; ++r) {
        // The append first in even runs, the count first in odd ones.
        for (int side = 0; side < 2; ++side) {
            const bool isAppend = (side == 0) == (r % 2 == 0);
            const auto t0 = Clock::now();
            if (isAppend) {
                for (long i = 0; i < calls; ++i)
                    (void)writer.Append(on.c_str(), &version, 1);
            } else {
                for (long i = 0; i < calls; ++i)
                    vr::AlarmCount(on.c_str(), &deletion, 1);
            }
            const auto t1 = Clock::now();
            (isAppend ? append : count)
                .perCall.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
        }
    }
    Print(movesOn);
    Print(movesOff);
    Print(append);
    Print(count);
    std::vector<double> a = movesOn.perCall, b = movesOff.perCall;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    printf("  moves: counting - off = %+.3f us per move (medians)\n", a[a.size() / 2] - b[b.size() / 2]);
    PrintPaired("moves: counting / off", movesOn, movesOff);
    PrintPaired("parts: count / append", count, append);
    printf("  seam calls per move: counting %.2f, off %.2f\n", callsPerMove[0], callsPerMove[1]);
    const std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "alarm_bench: could not remove %s\n", root.c_str());
    return 0;
}
