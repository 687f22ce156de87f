// vornrecycle empty, empty-status, empty-stop: the background emptying job.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/walk.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {

const char kEmptyHelp[] =
    "Empties the recycle bin of SHARE (\"home\": the bins of all users' homes),\n"
    "or without SHARE the bins of every share and every home, in a background\n"
    "job; each bin keeps its desktop.ini. A job already running for the same\n"
    "name is stopped first.\n"
    "  --wait        wait until the job has ended; on a terminal a live line shows\n"
    "                the files gone so far; ends with one summary line and says\n"
    "                what is left in the bins (exit 1 when anything is)\n"
    "  --dry-run     list what emptying would remove (links are not followed,\n"
    "                mount points are kept); remove nothing\n"
    "  --foreground  home only: empty the home bins in this process, not in a job\n";
const char kEmptyStatusHelp[] =
    "Says whether an emptying job runs for SHARE (without SHARE: for all shares).\n";
const char kEmptyStopHelp[] =
    "Stops the emptying job of SHARE (without SHARE: the job for all shares).\n";

namespace {

using vornrecycle::UniqueFd;

// "share NAME" or "all shares", for messages.
std::string JobName(const char *szShare) {
    if (szShare && strcasecmp(szShare, "home") == 0)
        return "the home bins";
    return szShare ? std::string("share ") + szShare : std::string("all shares");
}

struct EmptyFlags {
    bool wait = false, dryRun = false, foreground = false;
};

// The one optional SHARE of a command and the flags it takes; false (usage
// printed) on more, or on an unknown option.
bool ParseShareArg(const char *szCmd, int argc, char **argv, bool blFlagsAllowed, const char **pszShare,
                   EmptyFlags *pFlags, int *pRc) {
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && blFlagsAllowed && a == "--wait") {
            pFlags->wait = true;
        } else if (options && blFlagsAllowed && a == "--dry-run") {
            pFlags->dryRun = true;
        } else if (options && blFlagsAllowed && a == "--foreground") {
            pFlags->foreground = true;
        } else if (options && a.size() > 1 && a[0] == '-') {
            *pRc = UsageError(szCmd, "unknown option " + a);
            return false;
        } else if (*pszShare) {
            *pRc = UsageError(szCmd, "one share at most");
            return false;
        } else {
            *pszShare = argv[i];
        }
    }
    return true;
}

// The names of the directories in the directory fd (mount points too), as a
// listing without entering any; hidden ones left out when blNoHidden.
std::vector<std::string> SubDirs(int fd, bool blNoHidden, unsigned long long *pUnread) {
    std::vector<std::string> names;
    vornrecycle::WalkOptions opts;
    opts.nMaxFds = 4;
    vornrecycle::WalkResult result;
    (void)vornrecycle::Walk(
        fd, opts,
        [&](const vornrecycle::WalkItem &item) {
            if ((item.kind == vornrecycle::WalkKind::kDir || item.kind == vornrecycle::WalkKind::kMount) &&
                !(blNoHidden && item.szName[0] == '.'))
                names.emplace_back(item.szName);
            return vornrecycle::WalkStep::kSkip;
        },
        &result);
    *pUnread += static_cast<unsigned long long>(result.nFailed);
    std::sort(names.begin(), names.end());
    return names;
}

// The home bins the job empties: each local user's, and the deeper ones
// "<homes>/@DH-<x>/<a>/<b>/#recycle", three levels below a "@DH-" directory
// of the homes share (hidden names left out below it). Only read here, to
// count what is left. The levels are walked from descriptors as emptying
// walks them, each opened without following a link, so a link anywhere
// between the homes share and a bin leads nowhere.
void HomeBins(std::vector<std::string> *pBins, unsigned long long *pUnread) {
    char szHomes[4096];
    if (VORNSharePathGet("homes", szHomes, sizeof(szHomes)) != 0)
        return;
    PVSZLIST users = VLIBCSzListAlloc(64);
    if (users && VORNUserEnum(&users, 1) >= 0) {
        for (int i = 0; i < users->nItem; ++i)
            pBins->push_back(std::string(szHomes) + "/" + VLIBCSzListGet(users, i) + "/#recycle");
    }
    VLIBCSzListFree(users);
    UniqueFd homesFd = vornrecycle::OpenDirNoLinks(szHomes);
    if (!homesFd.valid())
        return;
    for (const std::string &domain : SubDirs(homesFd.get(), false, pUnread)) {
        if (domain.compare(0, 4, "@DH-") != 0)
            continue;
        UniqueFd domainFd = vornrecycle::OpenDirAt(homesFd.get(), domain.c_str());
        if (!domainFd.valid())
            continue;
        for (const std::string &mid : SubDirs(domainFd.get(), true, pUnread)) {
            UniqueFd midFd = vornrecycle::OpenDirAt(domainFd.get(), mid.c_str());
            if (!midFd.valid())
                continue;
            for (const std::string &home : SubDirs(midFd.get(), true, pUnread)) {
                UniqueFd homeFd = vornrecycle::OpenDirAt(midFd.get(), home.c_str());
                struct stat st;
                if (homeFd.valid() && fstatat(homeFd.get(), kBinName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode))
                    pBins->push_back(std::string(szHomes) + "/" + domain + "/" + mid + "/" + home + "/" + kBinName);
            }
        }
    }
}

// The bins a job for szShare empties: that share's, the homes' for "home",
// or every share's and every home's.
std::vector<std::string> BinsOf(const char *szShare, unsigned long long *pUnread) {
    std::vector<std::string> names, bins;
    if (szShare) {
        names.push_back(szShare);
    } else {
        PVSZLIST list = VLIBCSzListAlloc(64);
        if (list && VORNShareEnum(&list, 519) >= 0) {
            for (int i = 0; i < list->nItem; ++i)
                names.push_back(VLIBCSzListGet(list, i));
            if (VLIBCSzListCaseFind(list, "homes") >= 0)
                names.push_back("home");
        }
        VLIBCSzListFree(list);
    }
    for (const std::string &name : names) {
        if (name == "home") {
            HomeBins(&bins, pUnread);
            continue;
        }
        char szPath[4096];
        if (VORNSharePathGet(name.c_str(), szPath, sizeof(szPath)) == 0)
            bins.push_back(std::string(szPath) + "/#recycle");
    }
    return bins;
}

// A bin that is missing, not a directory or a link is no bin: emptying
// skips it without a word.
bool NoBin(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// What the bins hold now, as emptying sees them.
BinTotals Measure(const std::vector<std::string> &bins) {
    BinTotals t;
    for (const std::string &bin : bins)
        (void)WalkBinForEmpty(bin, nullptr, &t);
    return t;
}

// Waits while running() says the work goes on. On a terminal a live line
// shows what has gone from the bins so far; the bins are walked again at
// most every half second, less often when a walk takes long.
void WaitWithProgress(const std::string &label, const std::vector<std::string> &bins, const BinTotals &before,
                      const std::function<bool()> &running) {
    Progress progress(label, true);
    const struct timespec pause = {0, 50 * 1000 * 1000};
    double nextWalk = Clock() + 0.5, interval = 0.5;
    progress.Set(0, 0);  // the line shows from the start, however short the work
    while (running()) {
        if (progress.Active() && Clock() >= nextWalk) {
            const double t0 = Clock();
            const BinTotals now = Measure(bins);
            const double took = Elapsed(t0);
            interval = std::max(0.5, 4 * took);
            nextWalk = Clock() + interval;
            progress.Set(before.nFiles > now.nFiles ? before.nFiles - now.nFiles : 0,
                         before.nBytes > now.nBytes ? before.nBytes - now.nBytes : 0);
        }
        nanosleep(&pause, nullptr);
    }
    progress.Finish();
}

// Whether a component of path (below a bin) is "@eaDir": the files'
// attributes and deletion stamps, which go with their files.
bool InAttrDir(const std::string &path) {
    static const std::string kAttr = "@eaDir";
    for (size_t at = 0;;) {
        const size_t end = path.find('/', at);
        if (path.compare(at, end == std::string::npos ? std::string::npos : end - at, kAttr) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        at = end + 1;
    }
}

// Why root could not remove name of the directory dirFd, as far as can be
// told from here: an immutable or append-only entry; "" when nothing shows.
std::string FlagReason(int dirFd, const char *szName) {
    const int fd = openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    int flags = 0;
    std::string why;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        if (flags & FS_IMMUTABLE_FL)
            why = "immutable";
        else if (flags & FS_APPEND_FL)
            why = "append-only";
    }
    close(fd);
    return why;
}

// What is left in one bin after the work, and the reasons that can be seen
// from here: mount points (emptying never enters one), a read-only file
// system, immutable or append-only entries at the bin's top or the bin
// itself. The job's own reasons go to the system log only.
struct LeftInBin {
    unsigned long long nFiles = 0;  // regular files and links, stamps and attributes not counted
    long nTop = 0;                  // entries at the bin's top but its folder file
    std::vector<std::string> reasons;
    bool blExplained = false;  // every entry left has a reason above
};

int LookAtBin(const std::string &bin, LeftInBin *pLeft, BinTotals *pTotals) {
    std::vector<std::string> top, mounts;
    const int rc = WalkBinForEmpty(
        bin,
        [&](const BinEntry &e) {
            if (e.kind == BinEntry::kError) {
                SayUnread(bin, e.path.c_str(), e.iErrno);
                return;
            }
            const bool atTop = e.path.find('/') == std::string::npos;
            if (atTop)
                top.push_back(e.path);
            if (e.kind == BinEntry::kMount)
                mounts.push_back(e.path);
            if ((e.kind == BinEntry::kFile || e.kind == BinEntry::kLink) && !InAttrDir(e.path))
                ++pLeft->nFiles;
        },
        pTotals);
    if (rc != 0)
        return rc;
    pLeft->nTop = static_cast<long>(top.size());
    if (top.empty())
        return 0;
    for (const std::string &m : mounts)
        pLeft->reasons.push_back(bin + "/" + m + "/: a mount point (emptying never enters one)");
    struct statvfs vfs;
    const int binFd = open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (binFd < 0)
        return 0;
    bool allExplained = true;
    if (fstatvfs(binFd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
        pLeft->reasons.push_back(bin + ": on a read-only file system");
    } else {
        const std::string binWhy = FlagReason(binFd, ".");
        if (!binWhy.empty()) {
            pLeft->reasons.push_back(bin + ": the bin itself is " + binWhy);
        } else {
            size_t nShown = 0;
            for (const std::string &name : top) {
                const std::string why = FlagReason(binFd, name.c_str());
                if (!why.empty()) {
                    if (++nShown <= 5)
                        pLeft->reasons.push_back(bin + "/" + name + ": " + why);
                    continue;
                }
                // A mount point, or a directory that holds one, is explained.
                bool mountBelow = false;
                for (const std::string &m : mounts)
                    mountBelow = mountBelow || m == name || m.compare(0, name.size() + 1, name + "/") == 0;
                allExplained = allExplained && mountBelow;
            }
        }
    }
    close(binFd);
    pLeft->blExplained = allExplained;
    return 0;
}

// After the work: what is left in each bin, with the reasons that can be
// seen, and one summary line. With pFull, the bins that still hold something
// go there for the caller to report; without it, they fail the command here.
int ReportLeft(const std::string &what, const std::vector<std::string> &bins, const BinTotals &before,
               double tStart, unsigned long long nUnreadLevels, std::vector<std::string> *pFull = nullptr) {
    BinTotals after;
    unsigned long long nFilesLeft = 0;
    long nUnread = 0, nFull = 0;
    bool allExplained = true;
    std::vector<std::string> reasons;
    for (const std::string &bin : bins) {
        LeftInBin left;
        if (LookAtBin(bin, &left, &after) != 0) {
            if (!NoBin(errno)) {
                ClearError();
                Failure("cannot look into the bin " + bin + " of " + what + ": " + strerror(errno));
                ++nUnread;
            }
            continue;
        }
        printf("%s: %llu %s left", bin.c_str(), left.nFiles, left.nFiles == 1 ? "file" : "files");
        if (left.nTop > 0)
            printf(" (%ld %s at its top)", left.nTop, left.nTop == 1 ? "entry" : "entries");
        printf("\n");
        if (left.nTop > 0) {
            ++nFull;
            nFilesLeft += left.nFiles;
            allExplained = allExplained && left.blExplained;
            reasons.insert(reasons.end(), left.reasons.begin(), left.reasons.end());
            if (pFull)
                pFull->push_back(bin);
        }
    }
    const unsigned long long files = before.nFiles > after.nFiles ? before.nFiles - after.nFiles : 0;
    const unsigned long long bytes = before.nBytes > after.nBytes ? before.nBytes - after.nBytes : 0;
    printf("emptying done: %s: removed %llu files (%s) from %zu bin%s, %.1f s\n", what.c_str(), files,
           FormatSize(bytes).c_str(), bins.size(), bins.size() == 1 ? "" : "s", Elapsed(tStart));
    for (const std::string &r : reasons)
        printf("stays: %s\n", r.c_str());
    fflush(stdout);
    after.nUnread += nUnreadLevels;
    if (after.nUnread > 0)
        SayUnreadTotal(after.nUnread, what, "the bins may hold more than said");
    if (nUnread > 0 || after.nUnread > 0)
        return 1;
    if (nFull > 0 && !pFull) {
        // The job runs detached and logs its own reasons to the system log;
        // where there is none, those reasons are lost, and this says so.
        struct stat st;
        const bool haveLog = stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
        std::string where;
        if (allExplained)
            where = "the reasons are listed above";
        else if (haveLog)
            where = std::string(reasons.empty() ? "" : "the reasons seen are listed above; ") +
                    "the job logged its own to the system log";
        else
            where = std::string(reasons.empty() ? "" : "the reasons seen are listed above; ") +
                    "the job's own reasons are lost: there is no system log here (no /dev/log)";
        ClearError();
        return Failure("the job for " + what + " has ended, but " + std::to_string(nFull) + " of its bins still hold " +
                       std::to_string(nFilesLeft) + (nFilesLeft == 1 ? " file" : " files") + " (" + where + ")");
    }
    return nFull > 0 ? 1 : 0;
}

// Lists what emptying would remove, each line as the walk finds it (a
// directory after what it holds), keeping only the totals; removes nothing.
// Exit 1 when some of it could not be read: what is shown is then not all.
int DryRun(const std::string &what, const std::vector<std::string> &bins, unsigned long long nUnreadLevels) {
    StreamRows();
    BinTotals all;
    all.nUnread = nUnreadLevels;
    size_t nBins = 0;
    for (const std::string &bin : bins) {
        BinTotals t;
        // The bin's line comes once it is open: before its first entry, or
        // after the walk of an empty one.
        bool headed = false;
        const int rc = WalkBinForEmpty(
            bin,
            [&](const BinEntry &e) {
                if (!headed) {
                    printf("bin %s\n", bin.c_str());
                    headed = true;
                }
                const char *cut = e.blPathCut ? " (path shortened)" : "";
                switch (e.kind) {
                case BinEntry::kMount: printf("  keep (mount point) %s/%s\n", e.path.c_str(), cut); break;
                case BinEntry::kDir: printf("  would remove %s/%s\n", e.path.c_str(), cut); break;
                case BinEntry::kAttrDir: printf("  would remove %s/ (attributes)%s\n", e.path.c_str(), cut); break;
                case BinEntry::kLink: printf("  would remove %s (link)%s\n", e.path.c_str(), cut); break;
                case BinEntry::kOther: printf("  would remove %s (other)%s\n", e.path.c_str(), cut); break;
                case BinEntry::kError: SayUnread(bin, e.path.c_str(), e.iErrno); break;
                case BinEntry::kFile:
                    printf("  would remove %s (%s)%s\n", e.path.c_str(), FormatSize(e.size).c_str(), cut);
                    break;
                }
            },
            &t);
        if (rc != 0) {
            if (NoBin(errno))
                continue;  // no bin: nothing to empty
            ClearError();
            return Failure("cannot look into the bin " + bin + " of " + what + ": " + strerror(errno));
        }
        if (!headed)
            printf("bin %s\n", bin.c_str());
        ++nBins;
        all.Add(t);
    }
    printf("empty %s: would remove %llu files (%s)", what.c_str(), all.nFiles, FormatSize(all.nBytes).c_str());
    if (all.nOther)
        printf(", %llu other entr%s", all.nOther, all.nOther == 1 ? "y" : "ies");
    printf(" and %llu directories from %zu bin%s", all.nDirs, nBins, nBins == 1 ? "" : "s");
    if (all.nMounts)
        printf("; %llu mount points stay", all.nMounts);
    printf("; nothing removed\n");
    fflush(stdout);
    if (all.nUnread) {
        SayUnreadTotal(all.nUnread, what, "emptying may remove more than listed");
        return 1;
    }
    return 0;
}

}  // namespace

int CmdEmpty(int argc, char **argv) {
    const char *szShare = nullptr;
    EmptyFlags flags;
    int rc = 0;
    if (!ParseShareArg("empty", argc, argv, true, &szShare, &flags, &rc))
        return rc;
    const bool home = szShare && strcasecmp(szShare, "home") == 0;
    if (flags.foreground && !home)
        return UsageError("empty", "--foreground empties the home bins only: say empty home --foreground");
    if (flags.dryRun && (flags.wait || flags.foreground))
        return UsageError("empty", "--dry-run removes nothing: give it alone");
    if (home)
        szShare = "home";
    ShareInfo share;
    if (szShare && !LookUpShare(home ? "homes" : szShare, &share))
        return 1;
    if (szShare && !home && !ShareDirUsable(share))
        return 1;
    const std::string what = JobName(szShare);
    unsigned long long nUnreadLevels = 0;  // home levels that could not be listed
    const std::vector<std::string> bins = BinsOf(szShare, &nUnreadLevels);
    if (flags.dryRun)
        return DryRun(what, bins, nUnreadLevels);

    const BinTotals before = flags.wait || flags.foreground ? Measure(bins) : BinTotals();
    const double tStart = Clock();
    ClearError();
    if (flags.foreground) {
        // The home bins emptied by this process rather than a job.
        std::atomic<bool> done(false);
        std::atomic<int> result(0);
        // The error record is kept per thread: the worker's is read right
        // after the call and set again here, where it is printed.
        int errCode = 0, errLine = 0;
        std::string errFile;
        std::thread worker([&] {
            ClearError();
            const int r = VORNShareRecycleUserHomeClean(share.path.c_str());
            errCode = VLIBCErrGet();
            errFile = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
            errLine = VLIBCErrorGetLine();
            result = r;
            done = true;
        });
        WaitWithProgress("empty " + what, bins, before, [&] { return !done; });
        worker.join();
        if (result >= 0)
            return ReportLeft(what, bins, before, tStart, nUnreadLevels);
        // The bins that still hold something are named; ReportLeft has
        // listed them with what is left.
        std::vector<std::string> full;
        (void)ReportLeft(what, bins, before, tStart, nUnreadLevels, &full);
        std::string names;
        for (const std::string &bin : full)
            names += (names.empty() ? "" : ", ") + bin;
        ClearError();
        if (errCode != 0)
            VLIBCErrSetEx(errCode, errFile.c_str(), errLine);
        return Failure("cannot empty the home bins of share " + share.name + " at " + share.path +
                       (names.empty() ? std::string() : ": not emptied: " + names));
    }
    if (VORNShareRecycleClean(szShare) != 1)
        return Failure("could not start emptying the bins of " + what);
    printf("emptying started: %s\n", what.c_str());
    if (!flags.wait)
        return 0;
    WaitWithProgress("empty " + what, bins, before, [&] { return VORNShareRecycleCleanStatusGet(szShare) == 1; });
    return ReportLeft(what, bins, before, tStart, nUnreadLevels);
}

int CmdEmptyStatus(int argc, char **argv) {
    const char *szShare = nullptr;
    EmptyFlags flags;
    int rc = 0;
    if (!ParseShareArg("empty-status", argc, argv, false, &szShare, &flags, &rc))
        return rc;
    ShareInfo share;
    if (szShare && strcasecmp(szShare, "home") != 0 && !LookUpShare(szShare, &share))
        return 1;
    const bool running = VORNShareRecycleCleanStatusGet(szShare) == 1;
    printf("%s: %s\n", JobName(szShare).c_str(), running ? "running" : "not running");
    return 0;
}

int CmdEmptyStop(int argc, char **argv) {
    const char *szShare = nullptr;
    EmptyFlags flags;
    int rc = 0;
    if (!ParseShareArg("empty-stop", argc, argv, false, &szShare, &flags, &rc))
        return rc;
    ShareInfo share;
    if (szShare && strcasecmp(szShare, "home") != 0 && !LookUpShare(szShare, &share))
        return 1;
    const bool running = VORNShareRecycleCleanStatusGet(szShare) == 1;
    (void)VORNShareRecycleCleanStop(szShare);
    printf("%s: %s\n", JobName(szShare).c_str(), running ? "stop sent" : "no job running");
    return 0;
}

}  // namespace vorncli
