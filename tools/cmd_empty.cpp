// vornrecycle empty, empty-status, empty-stop: the background emptying job.
#include <dirent.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "cli.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {

const char kEmptyHelp[] =
    "Empties the recycle bin of SHARE (\"home\": the bins of all users' homes),\n"
    "or without SHARE the bins of every share and every home, in a background\n"
    "job; each bin keeps its desktop.ini. A job already running for the same\n"
    "name is stopped first. With --wait, waits until the job has ended and says\n"
    "what is left in the bins (exit 1 when anything is).\n";
const char kEmptyStatusHelp[] =
    "Says whether an emptying job runs for SHARE (without SHARE: for all shares).\n";
const char kEmptyStopHelp[] =
    "Stops the emptying job of SHARE (without SHARE: the job for all shares).\n";

namespace {

// "share NAME" or "all shares", for messages.
std::string JobName(const char *szShare) {
    return szShare ? std::string("share ") + szShare : std::string("all shares");
}

// The one optional SHARE of a command; false (usage printed) on more, or on
// an unknown option.
bool ParseShareArg(const char *szCmd, int argc, char **argv, bool blWaitAllowed, const char **pszShare,
                   bool *pblWait, int *pRc) {
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && blWaitAllowed && a == "--wait") {
            *pblWait = true;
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

// Entries of the bin at szBin other than its folder file; -1 when there is
// no bin (missing, not a directory, or a link).
long CountLeft(const std::string &bin) {
    struct stat st;
    if (lstat(bin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    DIR *d = opendir(bin.c_str());
    if (!d)
        return -1;
    long n = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "desktop.ini") != 0)
            ++n;
    }
    closedir(d);
    return n;
}

// The home bins the job empties: each local user's, and the deeper ones
// three levels below a "@DH-" directory of the homes share. Only read here,
// to count what is left.
void HomeBins(std::vector<std::string> *pBins) {
    char szHomes[4096];
    if (VORNSharePathGet("homes", szHomes, sizeof(szHomes)) != 0)
        return;
    PVSZLIST users = VLIBCSzListAlloc(64);
    if (users && VORNUserEnum(&users, 1) >= 0) {
        for (int i = 0; i < users->nItem; ++i)
            pBins->push_back(std::string(szHomes) + "/" + VLIBCSzListGet(users, i) + "/#recycle");
    }
    VLIBCSzListFree(users);
    glob_t g = {};
    const std::string pattern = std::string(szHomes) + "/@DH-*/*/*/#recycle";
    if (glob(pattern.c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
            pBins->push_back(g.gl_pathv[i]);
    }
    globfree(&g);
}

// The bins a job for szShare empties: that share's, the homes' for "home",
// or every share's and every home's.
std::vector<std::string> BinsOf(const char *szShare) {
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
            HomeBins(&bins);
            continue;
        }
        char szPath[4096];
        if (VORNSharePathGet(name.c_str(), szPath, sizeof(szPath)) == 0)
            bins.push_back(std::string(szPath) + "/#recycle");
    }
    return bins;
}

// Waits for the job to end, then reports what is left in its bins.
int WaitAndReport(const char *szShare) {
    const struct timespec pause = {0, 50 * 1000 * 1000};
    while (VORNShareRecycleCleanStatusGet(szShare) == 1)
        nanosleep(&pause, nullptr);
    long total = 0;
    for (const std::string &bin : BinsOf(szShare)) {
        const long n = CountLeft(bin);
        if (n < 0)
            continue;
        printf("%s: %ld %s left\n", bin.c_str(), n, n == 1 ? "entry" : "entries");
        total += n;
    }
    if (total > 0) {
        ClearError();
        return Failure("the job for " + JobName(szShare) + " has ended, but its bins still hold " +
                       std::to_string(total) + " entries (listed above; the system log says why)");
    }
    printf("emptying done: %s\n", JobName(szShare).c_str());
    return 0;
}

}  // namespace

int CmdEmpty(int argc, char **argv) {
    const char *szShare = nullptr;
    bool wait = false;
    int rc = 0;
    if (!ParseShareArg("empty", argc, argv, true, &szShare, &wait, &rc))
        return rc;
    ClearError();
    if (VORNShareRecycleClean(szShare) != 1)
        return Failure("could not start emptying the bins of " + JobName(szShare));
    printf("emptying started: %s\n", JobName(szShare).c_str());
    return wait ? WaitAndReport(szShare) : 0;
}

int CmdEmptyStatus(int argc, char **argv) {
    const char *szShare = nullptr;
    bool wait = false;
    int rc = 0;
    if (!ParseShareArg("empty-status", argc, argv, false, &szShare, &wait, &rc))
        return rc;
    const bool running = VORNShareRecycleCleanStatusGet(szShare) == 1;
    printf("%s: %s\n", JobName(szShare).c_str(), running ? "running" : "not running");
    return 0;
}

int CmdEmptyStop(int argc, char **argv) {
    const char *szShare = nullptr;
    bool wait = false;
    int rc = 0;
    if (!ParseShareArg("empty-stop", argc, argv, false, &szShare, &wait, &rc))
        return rc;
    const bool running = VORNShareRecycleCleanStatusGet(szShare) == 1;
    (void)VORNShareRecycleCleanStop(szShare);
    printf("%s: %s\n", JobName(szShare).c_str(), running ? "stop sent" : "no job running");
    return 0;
}

}  // namespace vorncli
