// Emptying bins: the detached emptying job with its pid files, and the
// emptying of every home bin through a staging directory.
//
// The job runs as root and removes whatever it finds in bins that users can
// change, so every bin is opened without following a link on the way, and
// everything below it is reached from the descriptor that was opened: a bin
// swapped for a link after it was opened is never followed. Removal happens
// in this process from descriptors (links are removed, never followed, and
// mount points are never entered), not through "/bin/rm" per entry.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/fs_at.h"
#include "internal/guard.h"
#include "internal/identity.h"
#include "internal/path_buf.h"
#include "internal/recycle_clean.h"
#include "internal/recycle_journal.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "vornrecycle.h"
#include "vornsvc.h"

// Three messages of the job's start keep their own "%s:%d: " form.
#define CLEAN_LOG_COLON(msg) ::vornrecycle::LogWrite(LOG_ERR, "%s:%d: %s", RECYCLE_FILE, __LINE__, (msg))

namespace vornrecycle {

const char kCleanPidFileBase[] = "/tmp/cleanrecycle.pid";

namespace {

constexpr char kBinName[] = "#recycle";
constexpr char kFolderFileName[] = "desktop.ini";
constexpr char kHomeName[] = "home";
constexpr char kHomesShare[] = "homes";
constexpr char kTmpName[] = "@tmp";
constexpr char kDeeperPrefix[] = "@DH-";
constexpr int kShareEnumFlags = 519;
constexpr int kListSize = 2048;
// Removing or renaming while reading may let a listing skip an entry on some
// file systems, so a bin is read again until a pass finds nothing; bounded,
// so that a user who keeps filling the bin cannot keep the job alive.
constexpr int kMaxPasses = 4;
// Numbered names tried for the staging directory; then names nobody can
// guess, so that names made beforehand by a user never keep the home bins
// from being emptied.
constexpr int kMaxStagingNames = 1000;
constexpr int kRandomStagingNames = 16;

// ---- pid files ----

ssize_t ReadRetry(int fd, void *p, size_t cb) {
    ssize_t n;
    do {
        n = sys::Read(fd, p, cb);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t WriteRetry(int fd, const void *p, size_t cb) {
    ssize_t n;
    do {
        n = sys::Write(fd, p, cb);
    } while (n < 0 && errno == EINTR);
    return n;
}


// A share name with "/" would put the pid file somewhere else.
bool ShareNameUsable(const char *szShare) {
    return !szShare || !strchr(szShare, '/');
}

// Below a platform root other than "/" (a sandbox), the pid files are that
// root's, as its other system paths are: jobs of two roots never meet.
void PidFilePath(const char *szShare, PathBuf *pPath) {
    const char *szRoot = VLIBCSysRoot();
    const char *szPrefix = strcmp(szRoot, "/") == 0 ? "" : szRoot;
    if (szShare)
        pPath->Format("%s%s-%s", szPrefix, kCleanPidFileBase, szShare);
    else
        pPath->Format("%s%s", szPrefix, kCleanPidFileBase);
}

/*
** Opens the pid file at szPath only when it is plainly ours: a regular file
** with a single link, owned by root or by the calling user. The path lies in
** a directory everyone can write to: no link is followed, and a FIFO there
** never blocks the open. An invalid result for anything else.
*/
UniqueFd OpenTrustedPidFile(const char *szPath, struct stat *pSt) {
    UniqueFd fd(sys::Openat(AT_FDCWD, szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid())
        return fd;
    struct stat st;
    if (sys::Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && st.st_uid != geteuid())) {
        errno = EPERM;
        return UniqueFd();
    }
    *pSt = st;
    return fd;
}

// The pid a trusted pid file names; negative when there is none to trust.
int ReadTrustedPid(const char *szPath, struct stat *pSt) {
    UniqueFd fd = OpenTrustedPidFile(szPath, pSt);
    if (!fd.valid())
        return -1;
    // The platform reads the file we checked, not whatever the path names now.
    return VLIBCReadPidFile(FdPath(fd.get()).c_str());
}

// Removes the pid file at szPath when it is still the file st describes.
void RemovePidFileIfSame(const char *szPath, const struct stat &st) {
    struct stat now;
    if (sys::Fstatat(AT_FDCWD, szPath, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        (void)sys::Unlinkat(AT_FDCWD, szPath, 0);
}

// The name the job's processes carry (at most 15 characters): with the
// owner and the start time it tells the job from any other process that
// has since been given the pid its pid file names.
constexpr char kJobComm[] = "vornrecycle-job";
// A second's slack when the job's start is compared with the write of its
// pid file: the file's time comes from a coarse clock, the start in ticks.
constexpr long long kStartSlackNs = 1000000000LL;
// Rounds of moving aside what is at the pid path and renaming the new file
// over it, against a user who keeps making a directory there.
constexpr int kPidFileRounds = 16;

// "<szBase>.<szTag>.<16 hex digits of the kernel's randomness>".
bool RandomName(const char *szBase, const char *szTag, std::string *pName) {
    std::string hex;
    if (!RandomHex(&hex))
        return false;
    *pName = std::string(szBase) + "." + szTag + "." + hex;
    return true;
}

// An entry moved aside from the pid path: a stale pid file of ours goes;
// anything else is its maker's and stays under the name it was given.
void DropAsideIfOurs(int dirFd, const std::string &aside) {
    struct stat st;
    if (sys::Fstatat(dirFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1 && st.st_uid == geteuid())
        (void)sys::Unlinkat(dirFd, aside.c_str(), 0);
}

/*
** Puts a new pid file "<pid>\n" (mode 0644) at szPath, in a directory that
** everyone may write to (sticky), so that nobody can keep it from being
** ours: the file is written under a name nobody can guess, created
** exclusively with no link followed; whatever is at the path is renamed
** aside to another such name (a directory there cannot block us), and the
** new file is renamed over the path, all from the directory's descriptor.
** 0, or -1 with errno; on failure nothing of ours is left behind.
*/
int WritePidFile(const char *szPath, pid_t pid) {
    const char *szSlash = strrchr(szPath, '/');
    if (!szSlash || !szSlash[1]) {
        errno = EINVAL;
        return -1;
    }
    const std::string dirPath = szSlash == szPath ? std::string("/") : std::string(szPath, szSlash);
    const char *szBase = szSlash + 1;
    UniqueFd dirFd(sys::Openat(AT_FDCWD, dirPath.c_str(), O_RDONLY | O_DIRECTORY));
    if (!dirFd.valid())
        return -1;

    std::string fresh;
    UniqueFd fd;
    for (int i = 0; i < 8 && !fd.valid(); ++i) {
        if (!RandomName(szBase, "new", &fresh))
            return -1;
        fd.reset(sys::Openat(dirFd.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
        if (!fd.valid() && errno != EEXIST)
            return -1;
    }
    if (!fd.valid())
        return -1;
    char szText[32];
    const int cch = snprintf(szText, sizeof(szText), "%d\n", static_cast<int>(pid));
    if (sys::Fchmod(fd.get(), 0644) != 0 || WriteRetry(fd.get(), szText, static_cast<size_t>(cch)) != cch) {
        const int iErr = errno;
        (void)sys::Unlinkat(dirFd.get(), fresh.c_str(), 0);
        errno = iErr;
        return -1;
    }
    fd.reset();

    std::vector<std::string> asides;
    int rc = -1;
    for (int round = 0; round < kPidFileRounds && rc != 0; ++round) {
        std::string aside;
        if (!RandomName(szBase, "old", &aside))
            break;
        int moved = sys::Renameat2(dirFd.get(), szBase, dirFd.get(), aside.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL)  // no flags on this file system; the name is ours alone anyway
            moved = sys::Renameat(dirFd.get(), szBase, dirFd.get(), aside.c_str());
        if (moved == 0)
            asides.push_back(aside);
        else if (errno != ENOENT)
            break;
        rc = sys::Renameat(dirFd.get(), fresh.c_str(), dirFd.get(), szBase);
        // A directory made at the path meanwhile: move it aside as well.
        if (rc != 0 && errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST)
            break;
    }
    const int iErr = errno;
    if (rc != 0)
        (void)sys::Unlinkat(dirFd.get(), fresh.c_str(), 0);
    for (const std::string &aside : asides)
        DropAsideIfOurs(dirFd.get(), aside);
    errno = iErr;
    return rc;
}

// At the job's end: the pid file goes unless a later job has replaced it.
void RemoveOwnPidFile(const char *szPath) {
    struct stat st;
    if (ReadTrustedPid(szPath, &st) == static_cast<int>(getpid()))
        RemovePidFileIfSame(szPath, st);
}

// The first line of szName in the directory procFd that starts with szKey,
// without the key; empty when there is none.
std::string ProcLine(int procFd, const char *szName, const char *szKey) {
    UniqueFd fd(sys::Openat(procFd, szName, O_RDONLY));
    if (!fd.valid())
        return std::string();
    std::string text;
    char buf[1024];
    ssize_t n;
    while (text.size() < 16384 && (n = ReadRetry(fd.get(), buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    const size_t cchKey = strlen(szKey);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, cchKey, szKey) == 0)
            return text.substr(at + cchKey, end - at - cchKey);
        at = end + 1;
    }
    return std::string();
}

// When the process of procFd started, in nanoseconds of the wall clock;
// -1 when it cannot be told.
long long ProcStartNs(int procFd) {
    const std::string stat = ProcLine(procFd, "stat", "");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    // After the name: field 3 (state) onwards; the start is field 22.
    const char *p = stat.c_str() + paren + 1;
    for (int field = 3; field < 22; ++field) {
        p = strchr(p + 1, ' ');
        if (!p)
            return -1;
    }
    char *pEnd = nullptr;
    const unsigned long long ticks = strtoull(p + 1, &pEnd, 10);
    const long hz = sysconf(_SC_CLK_TCK);
    struct timespec real, boot;
    if (pEnd == p + 1 || hz <= 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return -1;
    const long long bootNs = (real.tv_sec - boot.tv_sec) * 1000000000LL + (real.tv_nsec - boot.tv_nsec);
    return bootNs + static_cast<long long>(ticks / hz) * 1000000000LL +
           static_cast<long long>(ticks % hz) * (1000000000LL / hz);
}

/*
** Whether pid is the job that the pid file st names: a process of the pid
** file's owner (real and effective user), started no later than the file
** was written, that carries the job's name. *pPidFd gets a descriptor of
** the process to signal it by; it stays invalid where the kernel has no
** process descriptors, and then the checks are made on the pid alone. The
** process's entry of /proc is read only while the descriptor says the
** process still lives, so what is read is that process's.
*/
bool OpenJob(pid_t pid, const struct stat &st, UniqueFd *pPidFd) {
    UniqueFd pidFd(sys::PidfdOpen(pid, 0));
    if (!pidFd.valid() && errno != ENOSYS)
        return false;  // gone
    char szProc[32];
    snprintf(szProc, sizeof(szProc), "/proc/%d", static_cast<int>(pid));
    UniqueFd procFd(sys::Openat(AT_FDCWD, szProc, O_RDONLY | O_DIRECTORY));
    if (!procFd.valid())
        return false;
    if (pidFd.valid() && sys::PidfdSendSignal(pidFd.get(), 0) != 0)
        return false;  // ended before its entry was opened: the entry may be another's
    unsigned long ruid = 0, euid = 0;
    if (sscanf(ProcLine(procFd.get(), "status", "Uid:").c_str(), "%lu %lu", &ruid, &euid) != 2 ||
        ruid != st.st_uid || euid != st.st_uid)
        return false;
    if (ProcLine(procFd.get(), "comm", "") != kJobComm)
        return false;
    const long long startNs = ProcStartNs(procFd.get());
    const long long writtenNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (startNs < 0 || startNs > writtenNs + kStartSlackNs)
        return false;
    *pPidFd = std::move(pidFd);
    return true;
}

// ---- share bins ----

bool IsFolderFile(const char *szName) {
    return strcmp(szName, kFolderFileName) == 0;
}

// Removes what the bin binFd of szSharePath holds but what keep holds back
// (RemoveContentsAt), recording each regular file that went in the share's
// journal as emptied, a directory at a time, with a writer of the job's own
// (as root through pIdentity for each write when the job is not root). 0 or
// -1 (errno of the first failure).
int RemoveBinContentJournaled(int binFd, bool (*keep)(const char *), const char *szSharePath,
                              IdentityGuard *pIdentity) {
    JournalWriter writer;
    JournalBatch batch(szSharePath, &writer);
    batch.SetRootHook(JournalRootHook(pIdentity));
    const uint32_t uid = static_cast<uint32_t>(pIdentity ? pIdentity->Uid() : geteuid());
    const int64_t now = static_cast<int64_t>(time(nullptr));
    RemoveStats stats;
    stats.onFile = [&](const std::string &path, const struct stat &st) {
        if (InAttrDir(path))
            return;  // a file's attributes, not a file of the bin
        JournalRecord r;
        r.time = now;
        r.uid = uid;
        r.binRel = std::string(kBinName) + "/" + path;
        r.size = static_cast<uint64_t>(st.st_size);
        r.inode = static_cast<uint64_t>(st.st_ino);
        r.kind = JournalKind::kLeftEmptied;
        const size_t slash = r.binRel.rfind('/');
        const std::string dir = r.binRel.substr(0, slash);
        batch.Add(std::move(r), dir);
    };
    const int rc = RemoveContentsAt(binFd, keep, &stats);
    const int err = errno;
    batch.Flush();
    errno = err;
    return rc;
}

// Removes every entry of the bin but its folder file. An entry that cannot
// be removed stays, and the others still go. 0 or -1 (errno of the first
// failure).
int RemoveBinEntries(UniqueFd binFd, const char *szSharePath, IdentityGuard *pIdentity) {
    return RemoveBinContentJournaled(binFd.get(), IsFolderFile, szSharePath, pIdentity);
}

// Empties "#recycle" of the share at szSharePath. A bin that is missing, not
// a directory or a link is no bin, and is skipped without a word.
void CleanShareBin(const char *szSharePath) {
    PathBuf bin;
    bin.Format("%s/%s", szSharePath, kBinName);
    UniqueFd shareFd = OpenDirNoLinks(szSharePath);
    if (!shareFd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        RECYCLE_ERR(ERR_OPEN_FAILED);
        RECYCLE_LOG("Failed to remove %s errno=(%m)", bin.c_str());
        return;
    }
    UniqueFd binFd = OpenDirAt(shareFd.get(), kBinName);
    if (!binFd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return;
        RECYCLE_ERR(ERR_OPEN_FAILED);
        RECYCLE_LOG("Failed to remove %s errno=(%m)", bin.c_str());
        return;
    }
    IdentityGuard identity;
    IdentityGuard *pIdentity = identity.Save() == 0 ? &identity : nullptr;
    if (RemoveBinEntries(std::move(binFd), szSharePath, pIdentity) != 0) {
        RECYCLE_ERR(ERR_REMOVE_FAILED);
        RECYCLE_LOG("Failed to remove %s errno=(%m)", bin.c_str());
    }
    JournalCompactFor(szSharePath, pIdentity);
    if (pIdentity && identity.Restore() != 0)
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
}

void CleanOneName(const char *szName) {
    if (!szName) {
        RECYCLE_LOG("Failed to get share name, vornerr=[0x%04X]", VLIBCErrGet());
        return;
    }
    const bool home = strcmp(szName, kHomeName) == 0;
    const char *szShare = home ? kHomesShare : szName;
    PVORNSHARE raw = nullptr;
    if (VORNShareGet(szShare, &raw) < 0 || !raw) {
        RECYCLE_LOG("Failed to get share info, share name:%s, vornerr=[0x%04X]", szShare, VLIBCErrGet());
        return;
    }
    UniqueShare share(raw);
    if (!home) {
        CleanShareBin(share->szPath);
        return;
    }
    if (Guarded(RECYCLE_FILE, __LINE__, [&] { return UserHomeClean(share->szPath); }) < 0)
        RECYCLE_LOG("Failed to clean recycle bin under home directory, vornerr=[0x%04X]", VLIBCErrGet());
}

// ---- the detached job ----

/*
** The job: a new session with its standard streams on "/dev/null". It waits
** for the byte that says its pid file is written, so that its own removal
** of the file at the end always comes after the write; without that byte
** (the process that was to write it is gone) it does nothing. A caller that
** ignores or blocks SIGTERM does not make the job unstoppable.
*/
[[noreturn]] void RunJob(const VSZLIST *pList, int nJob, const char *szPidPath, int goFd) {
    (void)sys::Setsid();
    const int devNull = sys::Openat(AT_FDCWD, "/dev/null", O_RDWR);
    if (devNull >= 0) {
        (void)sys::Dup2(devNull, STDIN_FILENO);
        (void)sys::Dup2(devNull, STDOUT_FILENO);
        (void)sys::Dup2(devNull, STDERR_FILENO);
        if (devNull > STDERR_FILENO)
            (void)close(devNull);
    }
    (void)signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);

    char go = 0;
    const bool released = ReadRetry(goFd, &go, 1) == 1;
    (void)close(goFd);
    if (!released)
        _exit(0);
    try {
        CleanJobWork(pList, nJob);
    } catch (...) {
        // Out of memory: what is done stays done; the pid file still goes.
    }
    RemoveOwnPidFile(szPidPath);
    _exit(0);
}

/*
** Starts the job detached from the caller: the caller forks a helper that
** forks the job, writes the job's pid file, tells the caller the pid and
** lets the job begin, then exits at once. The caller reaps the helper, and
** the job, whose parent is gone, is reaped by the system when it ends: the
** caller is never left with a child of ours to wait for. The helper takes
** the job's name before it forks, so the job carries it from its first
** moment. 1, or -1 when no job was started: without its pid file (nothing
** could find or stop it) the job is never let go.
*/
int StartJob(const VSZLIST *pList, int nJob, const char *szPidPath) {
    int rgReport[2];
    if (sys::Pipe2(rgReport, O_CLOEXEC) != 0) {
        CLEAN_LOG_COLON("fork failed");
        return -1;
    }
    UniqueFd reportRead(rgReport[0]);
    UniqueFd reportWrite(rgReport[1]);

    const pid_t helper = sys::Fork();
    if (helper < 0) {
        CLEAN_LOG_COLON("fork failed");
        return -1;
    }
    if (helper == 0) {
        LogMarkForkedChild();
        reportRead.reset();
        (void)prctl(PR_SET_NAME, kJobComm, 0, 0, 0);
        int rgGo[2];
        if (sys::Pipe2(rgGo, O_CLOEXEC) != 0)
            _exit(1);
        const pid_t job = sys::Fork();
        if (job < 0)
            _exit(1);
        if (job == 0) {
            reportWrite.reset();
            (void)close(rgGo[1]);
            RunJob(pList, nJob, szPidPath, rgGo[0]);
        }
        (void)close(rgGo[0]);
        // {pid, errno of the pid file}: the job goes only with its pid file.
        int rgReportText[2] = {static_cast<int>(job), 0};
        if (WritePidFile(szPidPath, job) != 0)
            rgReportText[1] = errno != 0 ? errno : EIO;
        (void)WriteRetry(reportWrite.get(), rgReportText, sizeof(rgReportText));
        if (rgReportText[1] == 0) {
            const char go = 1;
            (void)WriteRetry(rgGo[1], &go, 1);
        }
        _exit(0);
    }
    reportWrite.reset();
    int rgReportText[2] = {0, 0};
    const ssize_t n = ReadRetry(reportRead.get(), rgReportText, sizeof(rgReportText));
    int status = 0;
    while (sys::Waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof(rgReportText)) || rgReportText[0] <= 0) {
        CLEAN_LOG_COLON("fork failed");
        return -1;
    }
    if (rgReportText[1] != 0) {
        errno = rgReportText[1];
        RECYCLE_ERR(ERR_OPEN_FAILED);
        RECYCLE_LOG("Failed to write pid file %s errno=(%m)", szPidPath);
        return -1;
    }
    return 1;
}

}  // namespace

int Clean(const char *szShare) {
    if (!ShareNameUsable(szShare)) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        RECYCLE_LOG("Refused share name [%s]: it holds '/'", szShare);
        return -1;
    }
    UniqueSzList list(VLIBCSzListAlloc(kListSize));
    if (!list) {
        CLEAN_LOG_COLON("allocate memory failed");
        return -1;
    }
    int nJob = 0;
    if (szShare) {
        if (VLIBCSzListPush(Out(list), szShare) < 0) {
            RECYCLE_LOG("Failed to push [%s] into list [0x%04X %s:%d]", szShare, VLIBCErrGet(), VLIBCErrorGetFile(),
                        VLIBCErrorGetLine());
            return -1;
        }
        nJob = 1;
    } else {
        nJob = VORNShareEnum(Out(list), kShareEnumFlags);
        if (nJob < 0) {
            CLEAN_LOG_COLON("Failed to enum shares");
            return -1;
        }
        if (VLIBCSzListCaseFind(list.get(), kHomesShare) >= 0) {
            (void)VLIBCSzListPush(Out(list), kHomeName);
            ++nJob;
        }
    }
    // A new job replaces a running one of the same kind.
    (void)CleanStop(szShare);
    PathBuf pidPath;
    PidFilePath(szShare, &pidPath);
    return StartJob(list.get(), nJob, pidPath.c_str());
}

namespace {

// ---- home bins ----

// What every home bin of one call shares.
struct Staging {
    const char *szHomesPath;
    int homesFd;
    int stagingFd;            // -1 when the staging directory could not be made
    const char *szStaging;    // its path, for messages
    std::vector<std::string> *pNotEmptied;  // the bins left as they were, or partly
    int *piFirstCode;                       // the code of the first of them
    void NotEmptied(const char *szBin, int iCode) const {
        if (pNotEmptied->empty())
            *piFirstCode = iCode;
        if (pNotEmptied->empty() || pNotEmptied->back() != szBin)
            pNotEmptied->emplace_back(szBin);
    }
};

// Opens "@tmp" of the homes share, making it when missing: mode 0755,
// whatever the umask. A link or a file in its place fails as the mkdir
// does, with EEXIST.
UniqueFd OpenTmpDir(int homesFd) {
    UniqueFd fd = OpenDirAt(homesFd, kTmpName);
    if (fd.valid())
        return fd;
    if (sys::Mkdirat(homesFd, kTmpName, 0755) == 0) {
        fd = OpenDirAt(homesFd, kTmpName);
        struct stat st;
        if (fd.valid() && sys::Fstat(fd.get(), &st) == 0 && st.st_uid == geteuid())
            (void)sys::Fchmod(fd.get(), 0755);
        return fd;
    }
    if (errno != EEXIST)
        return fd;
    const int mkdirErr = errno;
    fd = OpenDirAt(homesFd, kTmpName);  // made meanwhile by another caller?
    if (!fd.valid())
        errno = mkdirErr;
    return fd;
}

// Whether the directory fd holds nothing but "." and "..": any entry, or a
// listing that could not be read to its end, says no.
bool IsEmptyDir(int fd) {
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kReport;
    opts.blStatEntries = false;
    opts.blNamesOnly = true;  // names and kinds only: no directory is opened
    bool any = false;
    (void)ListDir(fd, opts, [&any](const WalkItem &) {
        any = true;
        return WalkStep::kStop;
    });
    return !any;
}

// Takes back a staging directory just made when it cannot be used: an
// empty directory (rmdir removes nothing else), and when pSt is given only
// while the name still leads to that directory. errno is kept.
void DropNewStagingDir(int tmpFd, const char *szName, const struct stat *pSt) {
    const int savedErrno = errno;
    struct stat now;
    if (!pSt || (sys::Fstatat(tmpFd, szName, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == pSt->st_dev &&
                 now.st_ino == pSt->st_ino))
        (void)sys::Unlinkat(tmpFd, szName, AT_REMOVEDIR);
    errno = savedErrno;
}

/*
** Makes the staging directory in "@tmp" as root's own: created here (a name
** that exists already, whatever it is, is never used: the next name is
** tried, "recycle.<time>.1" and so on), mode 0700, opened without following
** a link and checked to be the directory we made. pPath gets its path.
*/
UniqueFd MakeStagingDir(int tmpFd, const char *szTmpPath, long tNow, std::string *pName, PathBuf *pPath) {
    char szName[64];
    for (int i = 0; i < kMaxStagingNames + kRandomStagingNames; ++i) {
        unsigned long long uRandom = 0;
        if (i == 0) {
            snprintf(szName, sizeof(szName), "recycle.%ld", tNow);
        } else if (i < kMaxStagingNames) {
            snprintf(szName, sizeof(szName), "recycle.%ld.%d", tNow, i);
        } else {
            if (sys::Getrandom(&uRandom, sizeof(uRandom), 0) != static_cast<ssize_t>(sizeof(uRandom)))
                return UniqueFd();
            snprintf(szName, sizeof(szName), "recycle.%ld.%llu", tNow, uRandom);
        }
        pPath->Format("%s/%s", szTmpPath, szName);
        if (sys::Mkdirat(tmpFd, szName, 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return UniqueFd();
        }
        // Users may rename in "@tmp": what the name leads to now must still be
        // an empty directory of ours (some file systems count no links on
        // directories, so emptiness is read, not taken from st_nlink).
        UniqueFd fd = OpenDirAt(tmpFd, szName);
        struct stat st;
        if (!fd.valid() || sys::Fstat(fd.get(), &st) != 0) {
            DropNewStagingDir(tmpFd, szName, nullptr);
            return UniqueFd();
        }
        if (st.st_uid != geteuid() || (st.st_mode & 0077) != 0 || !IsEmptyDir(fd.get())) {
            if (st.st_uid == geteuid() && (st.st_mode & 0077) == 0)
                DropNewStagingDir(tmpFd, szName, &st);  // ours, but it could not be read
            errno = EPERM;
            return UniqueFd();
        }
        // The lock says "in use" to later calls that look for staging
        // directories left behind (see RemoveStaleStaging); it goes with
        // this descriptor, also when the process dies.
        if (sys::Fchmod(fd.get(), 0700) != 0 || sys::Flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            DropNewStagingDir(tmpFd, szName, &st);
            return UniqueFd();
        }
        *pName = szName;
        return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Makes the directories of szRel (a relative path) below dirFd, as
// "mkdir -p" would, and opens the last one; never through a link, never
// above dirFd.
UniqueFd MakeDirsAt(int dirFd, const char *szRel) {
    UniqueFd cur(sys::Openat(dirFd, ".", O_RDONLY | O_DIRECTORY));
    const char *p = szRel;
    while (cur.valid() && *p) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char *end = strchrnul(p, '/');
        const std::string comp(p, static_cast<size_t>(end - p));
        p = end;
        if (comp == "." || comp == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        if (sys::Mkdirat(cur.get(), comp.c_str(), 0700) != 0 && errno != EEXIST)
            return UniqueFd();
        cur = OpenDirAt(cur.get(), comp.c_str());
    }
    return cur;
}

/*
** Moves the content of one home bin (szBin, a path below the homes share)
** into its staging target, all but its folder file. The target is the bin's
** path relative to the homes share, cut at its first '#', below the staging
** directory. The bin is opened beneath the homes share with no link on the
** way, and every rename goes from its descriptor to the target's. Gives the
** target, to be emptied early, once it was made.
*/
UniqueFd RecycleBinMoveToTmp(const Staging &stage, const char *szBin) {
    if (!stage.szHomesPath || !szBin || !stage.szStaging) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return UniqueFd();
    }
    const size_t cchHomes = strlen(stage.szHomesPath);
    const char *szRelBin = strlen(szBin) >= cchHomes ? szBin + cchHomes : "";
    std::string relTarget(szRelBin);
    const std::string::size_type hash = relTarget.find('#');
    if (hash != std::string::npos)
        relTarget.resize(hash);
    PathBuf target;
    target.Format("%s%s", stage.szStaging, relTarget.c_str());

    UniqueFd targetFd;
    if (stage.stagingFd >= 0)
        targetFd = MakeDirsAt(stage.stagingFd, relTarget.c_str());
    if (!targetFd.valid()) {
        RECYCLE_LOG("Failed to mkdir %s", target.c_str());
        const int iErr = errno;
        const char *szRel = szRelBin;
        while (*szRel == '/')
            ++szRel;
        if (OpenBeneath(stage.homesFd, szRel, O_RDONLY | O_DIRECTORY, Links::kNone).valid())
            stage.NotEmptied(szBin, ERR_MKDIR_FAILED);  // a bin that is there stays full
        errno = iErr;
        RECYCLE_ERR(ERR_MKDIR_FAILED);
        return targetFd;
    }

    while (*szRelBin == '/')
        ++szRelBin;
    UniqueFd binFd = OpenBeneath(stage.homesFd, szRelBin, O_RDONLY | O_DIRECTORY, Links::kNone);
    if (!binFd.valid()) {
        // No bin, or a link where the bin or a directory above it should be.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV)
            return targetFd;
        stage.NotEmptied(szBin, ERR_OPEN_FAILED);
        RECYCLE_ERR(ERR_OPEN_FAILED);
        RECYCLE_LOG("Failed to remane %s to %s", szBin, target.c_str());
        return targetFd;
    }
    // The bin's own entries are renamed from its descriptor; directories
    // go whole (kSkip: not entered), a mount point stays where it is. An
    // entry that cannot be moved is reported once per bin and stays; the
    // others still go.
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kWalk;
    opts.folderFile = FolderFile::kSkip;
    opts.blStatEntries = false;
    bool reported = false;
    auto fail = [&](int iCode) {
        if (reported)
            return;
        reported = true;
        stage.NotEmptied(szBin, iCode);
        RECYCLE_ERR(iCode);
        RECYCLE_LOG("Failed to remane %s to %s", szBin, target.c_str());
    };
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        long nMoved = 0;
        (void)Walk(binFd.get(), opts, [&](const WalkItem &it) {
            if (it.kind == WalkKind::kError) {
                errno = it.iErrno;
                fail(it.nDepth == 0 ? ERR_OPEN_FAILED : ERR_RENAME_FAILED);
                return WalkStep::kSkip;
            }
            if (it.kind == WalkKind::kMount) {
                errno = EBUSY;
                fail(ERR_RENAME_FAILED);
                return WalkStep::kSkip;
            }
            if (sys::Renameat(it.parentFd, it.szName, targetFd.get(), it.szName) == 0)
                ++nMoved;
            else if (errno != ENOENT)
                fail(ERR_RENAME_FAILED);
            return WalkStep::kSkip;
        });
        if (nMoved == 0 || reported)
            break;
    }
    return targetFd;
}

// The home whose bin is szBin ("<home>/#recycle").
std::string HomeOfBin(const std::string &bin) {
    const size_t slash = bin.rfind('/');
    return slash == std::string::npos ? bin : bin.substr(0, slash);
}

/*
** Empties staging targets in a thread of its own while the next bins are
** moved, so that moving and removing overlap. It only works from the
** descriptors it is handed and never touches the error record (which is the
** calling thread's): the final removal of the staging directory, after
** Finish(), removes whatever is left and reports. Without a thread, the
** targets are simply left to that final removal.
*/
class TargetRemover {
public:
    TargetRemover() {
        try {
            thread_ = std::thread(&TargetRemover::Run, this);
        } catch (const std::system_error &) {
            // No thread: everything goes in the final removal.
        }
    }
    ~TargetRemover() { Finish(); }
    TargetRemover(const TargetRemover &) = delete;
    TargetRemover &operator=(const TargetRemover &) = delete;

    // fd: what a home's bin held, moved aside; szSharePath: the home, whose
    // journal learns of each file emptied.
    void Push(UniqueFd fd, const std::string &sharePath) {
        if (!fd.valid() || !thread_.joinable())
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(std::move(fd), sharePath);
        cv_.notify_one();
    }
    void Finish() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            cv_.notify_one();
        }
        thread_.join();
    }

private:
    void Run() {
        // The thread's own identity, for the journal's writes as root.
        IdentityGuard identity;
        IdentityGuard *pIdentity = nullptr;
        try {
            if (identity.Save() == 0)
                pIdentity = &identity;
        } catch (const std::bad_alloc &) {
        }
        for (;;) {
            std::pair<UniqueFd, std::string> item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this]() { return done_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                (void)RemoveBinContentJournaled(item.first.get(), nullptr, item.second.c_str(), pIdentity);
                JournalCompactFor(item.second.c_str(), pIdentity);
            } catch (const std::bad_alloc &) {
                (void)RemoveContentsAt(item.first.get(), nullptr);
            }
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<UniqueFd, std::string>> queue_;
    bool done_ = false;
};

// The directories of the directory fd (mount points included: the caller
// opens each itself), in the order read; hidden ones (a leading '.') left
// out when blNoHidden, as a shell pattern "*" leaves them out. Links and
// files are not directories here.
std::vector<std::string> SubdirNames(int fd, bool blNoHidden) {
    std::vector<std::string> names;
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kWalk;  // "*" matches "@eaDir" too
    opts.blStatEntries = false;
    (void)ListDir(fd, opts, [&](const WalkItem &it) {
        if ((it.kind == WalkKind::kDir || it.kind == WalkKind::kMount) && !(blNoHidden && it.szName[0] == '.'))
            names.emplace_back(it.szName);
        return WalkStep::kContinue;
    });
    return names;
}

/*
** The bins of the deeper homes: "<homes>/@DH-<x>/<a>/<b>/#recycle", three
** levels below an entry named "@DH-..." (hidden names left out below it, as
** a shell pattern leaves them out), each level a real directory. The levels
** are walked from descriptors, each opened without following a link, so a
** link anywhere between the homes share and a bin leads nowhere.
*/
std::vector<std::string> DeeperHomeBins(int homesFd, const char *szHomesPath) {
    std::vector<std::string> bins;
    for (const std::string &domain : SubdirNames(homesFd, false)) {
        if (domain.compare(0, sizeof(kDeeperPrefix) - 1, kDeeperPrefix) != 0)
            continue;
        UniqueFd domainFd = OpenDirAt(homesFd, domain.c_str());
        if (!domainFd.valid())
            continue;
        for (const std::string &mid : SubdirNames(domainFd.get(), true)) {
            UniqueFd midFd = OpenDirAt(domainFd.get(), mid.c_str());
            if (!midFd.valid())
                continue;
            for (const std::string &home : SubdirNames(midFd.get(), true)) {
                UniqueFd homeFd = OpenDirAt(midFd.get(), home.c_str());
                struct stat st;
                if (!homeFd.valid() || sys::Fstatat(homeFd.get(), kBinName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(st.st_mode))
                    continue;
                PathBuf bin;
                bin.Format("%s/%s/%s/%s/%s", szHomesPath, domain.c_str(), mid.c_str(), home.c_str(), kBinName);
                bins.emplace_back(bin.c_str());
            }
        }
    }
    return bins;
}

// The code of a failed mkdir.
int MkdirCode(int iErr) {
    if (iErr == ENOSPC)
        return ERR_NO_SPACE;
    if (iErr == EROFS)
        return ERR_READ_ONLY_FS;
    return ERR_MKDIR_FAILED;
}

// Removes the staging directory: its content from the descriptor we hold
// (a directory swapped in under its name is not what we empty), then the
// directory itself when its name still leads to it.
int RemoveStagingDir(int tmpFd, int stagingFd, const std::string &name) {
    if (RemoveContentsAt(stagingFd, nullptr) != 0)
        return -1;
    struct stat held, now;
    if (sys::Fstat(stagingFd, &held) != 0)
        return -1;
    if (sys::Fstatat(tmpFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
        errno = EBUSY;
        return -1;
    }
    if (sys::Unlinkat(tmpFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

// Whether szName is a name MakeStagingDir gives: "recycle.<digits>" with an
// optional ".<digits>".
bool IsStagingName(const char *szName) {
    static const char kPrefix[] = "recycle.";
    if (strncmp(szName, kPrefix, sizeof(kPrefix) - 1) != 0)
        return false;
    const char *p = szName + sizeof(kPrefix) - 1;
    int dots = 0;
    bool digit = false;
    for (; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            digit = true;
        } else if (*p == '.' && digit && dots == 0) {
            ++dots;
            digit = false;
        } else {
            return false;
        }
    }
    return digit;
}

/*
** Removes the staging directories that earlier calls left in "@tmp" when
** their removal failed: what they hold was taken out of the bins to be
** deleted, and nothing else would ever delete it. Only directories of root's
** making are taken (our names, owned by us, mode 0700) and only when no
** living call holds their lock. Each is emptied from its descriptor and
** removed while its name still leads to it. Failures are logged and
** recorded; the result of the call stays as it is.
*/
void RemoveStaleStaging(int tmpFd, const char *szTmpPath, const std::string &own) {
    // Only directories on the mount of "@tmp" are staging directories.
    std::vector<std::string> names;
    WalkOptions opts;
    opts.blStatEntries = false;
    (void)ListDir(tmpFd, opts, [&](const WalkItem &it) {
        if (it.kind == WalkKind::kDir && IsStagingName(it.szName) && own != it.szName)
            names.push_back(it.szName);
        return WalkStep::kContinue;
    });
    struct stat tmpSt;
    if (sys::Fstat(tmpFd, &tmpSt) != 0)
        return;
    for (const std::string &name : names) {
        UniqueFd fd = OpenDirAt(tmpFd, name.c_str());
        struct stat st;
        if (!fd.valid() || sys::Fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0077) != 0 ||
            st.st_dev != tmpSt.st_dev)
            continue;
        if (sys::Flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // a call in progress uses it
        if (RemoveStagingDir(tmpFd, fd.get(), name) != 0) {
            RECYCLE_LOG("Failed to remove %s/%s", szTmpPath, name.c_str());
            RECYCLE_ERR(ERR_REMOVE_FAILED);
        }
    }
}

}  // namespace

int UserHomeClean(const char *szHomesPath) {
    if (!szHomesPath || !*szHomesPath) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueSzList users(VLIBCSzListAlloc(kListSize));
    if (!users) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (VORNUserEnum(Out(users), 1) < 0) {
        RECYCLE_LOG("Failed to enum users, vornerr=[0x%04X]", VLIBCErrGet());
        return -1;
    }

    const size_t cchHomes = strlen(szHomesPath);
    PathBuf tmp;
    tmp.Format(szHomesPath[cchHomes - 1] == '/' ? "%s%s" : "%s/%s", szHomesPath, kTmpName);
    UniqueFd homesFd = OpenDirNoLinks(szHomesPath);
    UniqueFd tmpFd;
    if (homesFd.valid())
        tmpFd = OpenTmpDir(homesFd.get());
    if (!tmpFd.valid()) {
        const int iErr = errno;
        RECYCLE_ERR(MkdirCode(iErr));
        errno = iErr;
        RECYCLE_LOG("Failed to mkdir [%s], errno=%d/%m", tmp.c_str(), iErr);
        return -1;
    }

    PathBuf staging;
    std::string stagingName;
    UniqueFd stagingFd =
        MakeStagingDir(tmpFd.get(), tmp.c_str(), static_cast<long>(time(nullptr)), &stagingName, &staging);
    if (!stagingFd.valid()) {
        RECYCLE_LOG("Failed to mkdir %s", staging.c_str());
        RECYCLE_ERR(ERR_MKDIR_FAILED);
    }
    std::vector<std::string> notEmptied;
    int iFirstCode = 0;
    const Staging stage{szHomesPath, homesFd.get(), stagingFd.get(), staging.c_str(), &notEmptied, &iFirstCode};

    {
        TargetRemover remover;
        for (int i = 0; i < users->nItem; ++i) {
            const char *szUser = VLIBCSzListGet(users.get(), i);
            if (!szUser)
                continue;
            PathBuf bin;
            bin.Format("%s/%s/%s", szHomesPath, szUser, kBinName);
            remover.Push(RecycleBinMoveToTmp(stage, bin.c_str()), HomeOfBin(bin.c_str()));
        }
        for (const std::string &bin : DeeperHomeBins(homesFd.get(), szHomesPath))
            remover.Push(RecycleBinMoveToTmp(stage, bin.c_str()), HomeOfBin(bin));
    }

    if (stagingFd.valid() && RemoveStagingDir(tmpFd.get(), stagingFd.get(), stagingName) != 0) {
        RECYCLE_LOG("Failed to remove %s", staging.c_str());
        RECYCLE_ERR(ERR_REMOVE_FAILED);
    }
    RemoveStaleStaging(tmpFd.get(), tmp.c_str(), stagingName);
    // A home bin that kept what it held is a failure of the call.
    if (!notEmptied.empty()) {
        RECYCLE_LOG("Failed to empty %zu home bin(s), the first %s, vornerr=[0x%04X]", notEmptied.size(),
                    notEmptied.front().c_str(), iFirstCode);
        RECYCLE_ERR(iFirstCode);
        return -1;
    }
    return 0;
}

void CleanJobWork(const VSZLIST *pList, int nJob) {
    for (int i = 0; i < nJob; ++i)
        CleanOneName(VLIBCSzListGet(pList, i));
}

/*
** 1 while the job named by the pid file runs. A pid file we do not trust (see
** OpenTrustedPidFile) counts as no job; a trusted one naming a process that
** has ended, or one that is not the job (see OpenJob), is stale and removed.
*/
int CleanStatusGet(const char *szShare) {
    if (!ShareNameUsable(szShare))
        return 0;
    PathBuf path;
    PidFilePath(szShare, &path);
    struct stat st;
    const int pid = ReadTrustedPid(path.c_str(), &st);
    if (pid < 0)
        return 0;
    UniqueFd pidFd;
    if (pid > 0 && OpenJob(pid, st, &pidFd))
        return 1;
    RemovePidFileIfSame(path.c_str(), st);
    return 0;
}

/*
** Sends SIGTERM to the running job through its process descriptor (the pid
** alone where the kernel has none), and only when the process is the job
** its pid file describes; once the signal went, the pid file goes too, if
** it is still the one that named the job.
*/
int CleanStop(const char *szShare) {
    if (!ShareNameUsable(szShare))
        return 0;
    PathBuf path;
    PidFilePath(szShare, &path);
    struct stat st;
    const int pid = ReadTrustedPid(path.c_str(), &st);
    UniqueFd pidFd;
    if (pid <= 0 || !OpenJob(pid, st, &pidFd))
        return 0;
    const int sent = pidFd.valid() ? sys::PidfdSendSignal(pidFd.get(), SIGTERM) : sys::Kill(pid, SIGTERM);
    if (sent == 0)
        RemovePidFileIfSame(path.c_str(), st);
    return 0;
}

}  // namespace vornrecycle
