// Cleaning bins by a policy: every regular file of the bins goes into the
// table file_stat of a temporary SQLite database, reserve rules take the
// protected files out of it, and a selection per bin deletes what the
// policy picks, by age or beyond a byte budget; directories left empty are
// swept.
//
// Root works here inside directories that users can change. Each bin root is
// opened without following a link, every file is reached from directory
// descriptors beneath its bin (no link on the way, no other mount), and the
// rows of a bin are those whose path lies below "<bin>/": a row that names
// anything else is refused. The database is the cleaner's own file, made
// afresh for every call.
#include "internal/policy_clean.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <linux/openat2.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/fs_at.h"
#include "internal/identity.h"
#include "internal/path_buf.h"
#include "internal/recycle_dtime.h"
#include "internal/recycle_journal.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace vornrecycle {

void SqliteClose::operator()(sqlite3 *db) const {
    sqlite3_close(db);
}

namespace {

// The two process-wide buffers: "TMPDIR=<volume>" handed to putenv (the
// environment keeps pointing into it), and the database path, chosen anew by
// every call on the volume of its bins (a path kept from an earlier call
// would outlive that volume).
char g_policyBuffers[2 * kPathMax];
char *const g_envBuf = g_policyBuffers;
char *const g_dbPath = g_policyBuffers + kPathMax;

constexpr char kCreateSql[] =
    "CREATE TABLE if not exists file_stat (ext COLLATE NOCASE, dtime INTEGER, size INTEGER, path STRING PRIMARY "
    "KEY, used INTEGER, ino INTEGER, ctime INTEGER);";
// used: what the file counts in a budget, the smaller of its size and the
// bytes the volume holds for it; a sparse file of a terabyte holds little
// and must not push every other file out. Size rules and every count that
// is shown keep the size.
constexpr char kInsertSql[] = "insert into file_stat (ext, dtime, size, path, used) values (?1, ?2, ?3, ?4, ?5)";
// ino, ctime: the file's inode and status-change time (nanoseconds) as the
// scan saw them, given to the row just inserted; the pass deletes a row's
// file only while its name still holds that inode unchanged since (any
// rename, link, write or change of owner or mode moves the status-change
// time on).
constexpr char kIdentitySql[] = "update file_stat set ino = ?1, ctime = ?2 where rowid = ?3";
constexpr char kIdentityGetSql[] = "select ino, ctime from file_stat where path = ?1";
constexpr char kEaDir[] = "@eaDir";
constexpr char kDbName[] = "vornscheduler_clean.db.";

const PolicyCleanOptions g_defaultOptions;
const PolicyCleanOptions *g_opts = &g_defaultOptions;

// The options of the running call for the length of a scope.
class OptionsScope {
public:
    explicit OptionsScope(const PolicyCleanOptions *p) : saved_(g_opts) { g_opts = p; }
    ~OptionsScope() { g_opts = saved_; }
    OptionsScope(const OptionsScope &) = delete;
    OptionsScope &operator=(const OptionsScope &) = delete;

private:
    const PolicyCleanOptions *saved_;
};

struct SqliteFree {
    void operator()(void *p) const { sqlite3_free(p); }
};
using SqlText = std::unique_ptr<char, SqliteFree>;

struct StmtFinalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using UniqueStmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The trace lines not yet written. Standard error is unbuffered and a bin
// of a million files prints a few million lines: they are gathered here and
// written a buffer at a time, and handed out before anything else reaches
// standard error or the log (a failure line, any log line of the process),
// before the cleaner's work leaves this file for long (the end of each
// call, a journal flush or compaction), so that every line keeps its place.
char g_traceBuf[32 * 1024];
size_t g_cchTrace = 0;

void TraceFlush() {
    if (g_cchTrace == 0)
        return;
    const int saved = errno;
    const size_t cch = g_cchTrace;
    g_cchTrace = 0;
    (void)fwrite(g_traceBuf, 1, cch, stderr);
    errno = saved;
}

// The depth of the cleaner's entry points running; the outermost one hands
// the lines out as it returns.
int g_nCallDepth = 0;
class CallScope {
public:
    CallScope() {
        if (g_nCallDepth++ == 0)
            LogSetBeforeWrite(&TraceFlush);
    }
    ~CallScope() {
        if (--g_nCallDepth == 0)
            TraceFlush();
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

// Progress trace on standard error: "[Line N] " and the message.
__attribute__((format(printf, 2, 3))) void TraceAt(int iLine, const char *szFormat, ...) {
    if (!g_opts->blTrace)
        return;
    const int saved = errno;
    char szLine[2 * kPathMax];
    const int n = snprintf(szLine, sizeof(szLine), "[Line %d] ", iLine);
    va_list ap;
    va_start(ap, szFormat);
    const int m = vsnprintf(szLine + n, sizeof(szLine) - static_cast<size_t>(n), szFormat, ap);
    va_end(ap);
    size_t cch = static_cast<size_t>(n) + (m > 0 ? static_cast<size_t>(m) : 0);
    if (cch >= sizeof(szLine))
        cch = sizeof(szLine) - 1;  // cut as the line itself was
    if (g_cchTrace + cch > sizeof(g_traceBuf))
        TraceFlush();
    memcpy(g_traceBuf + g_cchTrace, szLine, cch);
    g_cchTrace += cch;
    if (g_nCallDepth == 0)
        TraceFlush();  // outside a call of the cleaner: written at once
    errno = saved;
}

// A failure, to the system log and to standard output, with the system's
// reason when errno is set.
__attribute__((format(printf, 2, 3))) void ReportAt(int iLine, const char *szFormat, ...) {
    const int saved = errno;
    TraceFlush();
    char szMessage[3 * kPathMax];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szMessage, sizeof(szMessage), szFormat, ap);
    va_end(ap);
    const char *szFile = RECYCLE_FILE;
    if (saved != 0) {
        errno = saved;
        LogWrite(LOG_ERR, "%s:%d (%m)%s", szFile, iLine, szMessage);
        printf("(%s:%d)(%s)%s", szFile, iLine, strerror(saved), szMessage);
    } else {
        LogWrite(LOG_ERR, "%s:%d %s", szFile, iLine, szMessage);
        printf("(%s:%d)%s", szFile, iLine, szMessage);
    }
    errno = saved;
}

#define POLICY_TRACE(...) TraceAt(__LINE__, __VA_ARGS__)
#define POLICY_REPORT(...) ReportAt(__LINE__, __VA_ARGS__)

void Notify(const char *szBin, const char *szPath, uint64_t size, RowOutcome outcome) {
    if (g_opts->onRow) {
        RowReport r{szBin, szPath, size, outcome};
        g_opts->onRow(r, g_opts->pArg);
    }
}

uint64_t ParseSize(const char *sz) {
    return sz ? strtoull(sz, nullptr, 10) : 0;
}

// Runs a statement without rows; reports "Exec sql:[..] error: .." on failure.
int ExecReported(sqlite3 *db, const char *szSql, int (*cb)(void *, int, char **, char **) = nullptr,
                 void *pArg = nullptr) {
    char *szErr = nullptr;
    if (sys::SqlExec(db, szSql, cb, pArg, &szErr) != SQLITE_OK) {
        POLICY_REPORT("Exec sql:[%s] error: %s\n\n", szSql, szErr ? szErr : sqlite3_errmsg(db));
        sqlite3_free(szErr);
        return -1;
    }
    return 0;
}

// "path >= '<bin>/' and path < '<bin>0'": exactly the rows below the bin
// ('0' follows '/'), by a range on the primary key; no pattern matching, so
// "%" and "_" in a bin's path mean themselves.
SqlText BinScope(const char *szBin) {
    return SqlText(sqlite3_mprintf("path >= '%q/' and path < '%q0'", szBin, szBin));
}

std::string Str(const SqlText &t) {
    if (!t)
        throw std::bad_alloc();
    return t.get();
}

// ---------------------------------------------------------------- set-up --

// Chooses the database path on the share's volume and points TMPDIR there.
int PolicyDbPathGet(const char *szShare, char *pathBuf, size_t cbPath, std::string *pVolume) {
    PathBuf sharePath;
    if (!szShare || !*szShare || !pathBuf || cbPath == 0) {
        POLICY_REPORT("bad parameter\n");
        return -1;
    }
    if (VORNSharePathGet(szShare, sharePath.sz, static_cast<int>(kPathMax)) < 0) {
        POLICY_TRACE("cannot get share path, share=%s\n", szShare);
        return -1;
    }
    VORNVOLPATH vol;
    memset(&vol, 0, sizeof(vol));
    if (VolumePathParseEx(sharePath.c_str(), &vol) < 0 || vol.szVolPath[0] == '\0') {
        POLICY_TRACE("cannot get volume path, share=%s, share path=%s\n", szShare, sharePath.c_str());
        return -1;
    }
    POLICY_TRACE("set db tmp path=%s\n", vol.szVolPath);
    snprintf(g_envBuf, kPathMax, "TMPDIR=%s", vol.szVolPath);
    putenv(g_envBuf);
    pVolume->assign(vol.szVolPath);
    snprintf(pathBuf, cbPath, "%s/%s%u", vol.szVolPath, kDbName, static_cast<unsigned>(getpid()));
    POLICY_TRACE("set new path=%s\n", pathBuf);
    return 0;
}

// The pid in the name of a database file of a clean ("<kDbName><pid>", or
// with SQLite's "-journal", "-wal" or "-shm"), else 0.
pid_t DbFilePid(const char *szName) {
    if (strncmp(szName, kDbName, sizeof(kDbName) - 1) != 0)
        return 0;
    const char *p = szName + sizeof(kDbName) - 1;
    if (*p < '1' || *p > '9')
        return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long n = strtoul(p, &end, 10);
    if (errno != 0 || n > 0x7fffffffUL)
        return 0;
    if (*end != '\0' && strcmp(end, "-journal") != 0 && strcmp(end, "-wal") != 0 && strcmp(end, "-shm") != 0)
        return 0;
    return static_cast<pid_t>(n);
}

// Removes from the volume's top the databases that cleans left when they
// were killed: root's plain files with one link, named with the pid of a
// process that is gone. No link is followed; a running clean's file, and
// anything that is not plainly such a file, stays.
void RemoveStaleDbs(const std::string &volume) {
    UniqueFd volFd(sys::Openat(AT_FDCWD, volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!volFd.valid())
        return;
    const pid_t self = getpid();
    WalkOptions opts;
    (void)Walk(volFd.get(), opts, [&](const WalkItem &item) {
        if (item.kind == WalkKind::kDir)
            return WalkStep::kSkip;
        if (item.kind != WalkKind::kFile || item.nDepth != 1 || !item.pSt)
            return WalkStep::kContinue;
        const pid_t pid = DbFilePid(item.szName);
        if (pid == 0 || pid == self || item.pSt->st_uid != 0 || item.pSt->st_nlink != 1)
            return WalkStep::kContinue;
        if (sys::Kill(pid, 0) == 0 || errno != ESRCH)
            return WalkStep::kContinue;  // its clean may still run
        struct stat st;
        if (sys::Fstatat(item.parentFd, item.szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_ino != item.pSt->st_ino)
            return WalkStep::kContinue;
        if (sys::Unlinkat(item.parentFd, item.szName, 0) == 0)
            POLICY_TRACE("remove stale db=%s/%s\n", volume.c_str(), item.szName);
        return WalkStep::kContinue;
    });
}

// A directory of the call's own in /tmp for the database where the volume
// cannot hold it: made anew under a name nobody can guess, root's alone
// (0700), and removed with what is left in it at the end of the call. A
// fixed name in a directory anyone can write would let a planted journal be
// rolled back into the database.
class PrivateTmpDir {
public:
    PrivateTmpDir() = default;
    ~PrivateTmpDir() {
        if (!dir_.empty())
            (void)sys::Unlinkat(AT_FDCWD, dir_.c_str(), AT_REMOVEDIR);
    }
    PrivateTmpDir(const PrivateTmpDir &) = delete;
    PrivateTmpDir &operator=(const PrivateTmpDir &) = delete;

    bool Make() {
        for (int round = 0; round < 16; ++round) {
            std::string hex;
            if (!RandomHex(&hex))
                return false;
            const std::string dir = "/tmp/vornscheduler_clean." + hex;
            if (sys::Mkdirat(AT_FDCWD, dir.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return false;
            }
            dir_ = dir;
            UniqueFd fd(sys::Openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            return fd.valid() && sys::Fchmod(fd.get(), 0700) == 0;
        }
        errno = EEXIST;
        return false;
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// ------------------------------------------------------------------ scan --

// The full path of the entries of one walk: the root's path, then a name
// per level. The walker's own path is cut where it outgrows its buffer; the
// rows need the whole of it, since a row's path is its key and the pass
// finds the file again by it.
class WalkPath {
public:
    explicit WalkPath(const char *szRoot) : path_(szRoot), ends_(1, path_.size()) {}
    // The path of item, an entry at item.nDepth; a kDir entered after this
    // call becomes the parent of the entries at the next depth.
    const std::string &Of(const WalkItem &item) {
        const size_t d = static_cast<size_t>(item.nDepth);
        if (d == 0 || d > ends_.size())
            return path_;  // not below a directory of this walk: left as it is
        path_.resize(ends_[d - 1]);
        path_.append("/").append(item.szName ? item.szName : "");
        if (item.kind == WalkKind::kDir) {
            ends_.resize(d + 1);
            ends_[d] = path_.size();
        }
        return path_;
    }

private:
    std::string path_;
    std::vector<size_t> ends_;  // ends_[d]: length of the path of the directory entered at depth d
};

// The "@eaDir" of one directory, held while its entries are handled: a real
// directory reached without following a link and, where the kernel can
// tell, without crossing a mount (it is the directory's own attribute store,
// never another one). Invalid with the errno of the open when it could not
// be had.
UniqueFd OpenAttrDir(int dirFd) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    UniqueFd fd(sys::Openat2(dirFd, kEaDir, &how));
    if (fd.valid() || (errno != ENOSYS && errno != EPERM))
        return fd;
    // No openat2: the plain open the platform makes, and the same file
    // system as the directory.
    fd.reset(sys::Openat(dirFd, kEaDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    struct stat stDir, stEa;
    if (fd.valid() && (sys::Fstat(dirFd, &stDir) != 0 || sys::Fstat(fd.get(), &stEa) != 0 ||
                       stDir.st_dev != stEa.st_dev)) {
        fd.reset();
        errno = EXDEV;
    }
    return fd;
}

// A status-change time in nanoseconds, as a row keeps it.
int64_t CtimeNs(const struct stat &st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_ctim.tv_nsec);
}

struct Scan {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    sqlite3_stmt *identity = nullptr;  // kIdentitySql
    const char *szBin = nullptr;
    // The attribute directory of the directory whose entries are being
    // recorded: the walker's descriptor of it and its path name it.
    int eaParentFd = -1;
    std::string eaParentPath;
    bool blEaTried = false;
    UniqueFd eaFd;
};

// The held "@eaDir" of the item's directory (opened at its first file), or
// -1 when it has none that can be used.
int ScanAttrDir(Scan &s, const WalkItem &item, const std::string &child) {
    const size_t cchName = strlen(item.szName) + 1;
    const size_t cchParent = child.size() > cchName ? child.size() - cchName : 0;
    if (item.parentFd != s.eaParentFd || s.eaParentPath.size() != cchParent ||
        child.compare(0, cchParent, s.eaParentPath) != 0) {
        s.eaFd.reset();
        s.blEaTried = false;
        s.eaParentFd = item.parentFd;
        s.eaParentPath.assign(child, 0, cchParent);
    }
    if (!s.blEaTried) {
        s.blEaTried = true;
        s.eaFd = OpenAttrDir(item.parentFd);
    }
    return s.eaFd.get();
}

// A file with no deletion stamp is dated by the later of its modification
// and status-change times: the rename into the bin set the latter, so a file
// whose move stopped before its stamp was written is never taken for one
// deleted when it was last modified.
time_t UnstampedTime(const struct stat &st) {
    return st.st_ctime > st.st_mtime ? st.st_ctime : st.st_mtime;
}

void RecordFile(Scan &s, const WalkItem &item, const std::string &child) {
    const char *dot = strrchr(item.szName, '.');
    const char *szExt = dot ? dot + 1 : "";
    const struct stat &st = *item.pSt;
    time_t tDeleted = 0;
    time_t tUsed = UnstampedTime(st);
    // The stamp beneath the directory's held "@eaDir"; where that could not
    // be had, as the entry's own (which answers "no stamp" the same way).
    const int eaFd = ScanAttrDir(s, item, child);
    const int rcStamp = eaFd >= 0 ? DtimeGetInEaDir(eaFd, item.szName, &tDeleted)
                                  : DtimeGetAt(item.parentFd, item.szName, &tDeleted);
    if (rcStamp == 0 && tDeleted != 0) {
        POLICY_TRACE("get dtime=%ld, file=%s\n", static_cast<long>(tDeleted), child.c_str());
        tUsed = tDeleted;
    } else {
        POLICY_TRACE("cannot get dtime, using mtime=%ld, file=%s\n", static_cast<long>(tUsed), child.c_str());
    }
    sqlite3_stmt *ins = s.insert;
    sqlite3_bind_text(ins, 1, szExt, -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(static_cast<uint32_t>(tUsed)));
    sqlite3_bind_int64(ins, 3, static_cast<sqlite3_int64>(static_cast<uint64_t>(st.st_size)));
    sqlite3_bind_text(ins, 4, child.c_str(), static_cast<int>(child.size()), SQLITE_STATIC);
    const uint64_t cbSize = static_cast<uint64_t>(st.st_size);
    const uint64_t cbHeld = static_cast<uint64_t>(st.st_blocks) * 512u;
    // A link's text mostly lives in its inode (no blocks): it counts for
    // its size, as a file of that size would.
    const uint64_t cbUsed = S_ISLNK(st.st_mode) ? cbSize : (cbHeld < cbSize ? cbHeld : cbSize);
    sqlite3_bind_int64(ins, 5, static_cast<sqlite3_int64>(cbUsed));
    if (sys::SqlStep(ins) == SQLITE_DONE) {
        sqlite3_stmt *id = s.identity;
        sqlite3_bind_int64(id, 1, static_cast<sqlite3_int64>(st.st_ino));
        sqlite3_bind_int64(id, 2, static_cast<sqlite3_int64>(CtimeNs(st)));
        sqlite3_bind_int64(id, 3, sqlite3_last_insert_rowid(s.db));
        (void)sys::SqlIdStep(id);  // a row without them is checked by its time
        sqlite3_reset(id);
    } else {
        SqlText expanded(sqlite3_expanded_sql(ins));
        POLICY_REPORT("Exec sql:[%s] error: %s\n\n", expanded ? expanded.get() : kInsertSql, sqlite3_errmsg(s.db));
        POLICY_REPORT("Failed to add to db [%s].\n", child.c_str());
        // Not a failure of the walk: a second row for a path already there
        // (the same bin listed twice) is refused by design.
    }
    sqlite3_reset(ins);
    sqlite3_clear_bindings(ins);
}

// An entry the walk could not see (its status, its directory, or the way
// back to its parent): reported, and handed to the caller's reporter as a
// failed row, so that a partial scan is never taken for a complete one.
void ScanFailure(const Scan &s, const WalkItem &item, const std::string &child) {
    // A directory whose listing failed comes with its descriptor; for an
    // entry that could not be inspected or opened, ask what it is.
    bool blDir = item.dirFd >= 0 || (item.pSt && S_ISDIR(item.pSt->st_mode));
    struct stat st;
    if (!blDir && !item.pSt && item.parentFd >= 0 &&
        sys::Fstatat(item.parentFd, item.szName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        blDir = S_ISDIR(st.st_mode);
    errno = item.iErrno;
    if (blDir) {
        POLICY_REPORT("Failed to opendir [%s].\n", child.c_str());
        POLICY_REPORT("Failed to process [%s].\n", child.c_str());
    } else {
        POLICY_REPORT("Failed to stat [%s].\n", child.c_str());
    }
    Notify(s.szBin, child.c_str(), item.pSt ? static_cast<uint64_t>(item.pSt->st_size) : 0, RowOutcome::kFailed);
}

// The scan's walk of the bin held by binFd: regular files are recorded, and
// so are symbolic links (a front moves deleted links into the bin, stamped
// like files: their status is their own, never their target's); devices,
// FIFOs and sockets are not files of the bin; "@eaDir"
// holds the files' attributes and the bin's own "desktop.ini" is the bin's,
// so neither is seen; a mount point is never entered.
int ScanBin(Scan &s, int binFd) {
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kSkip;
    opts.folderFile = FolderFile::kSkip;
    WalkPath path(s.szBin);
    bool blRootFailed = false;
    (void)Walk(binFd, opts, [&](const WalkItem &item) {
        if (item.kind == WalkKind::kError && item.nDepth == 0) {
            errno = item.iErrno;
            blRootFailed = true;
            return WalkStep::kContinue;
        }
        const std::string &child = path.Of(item);
        switch (item.kind) {
        case WalkKind::kFile:
        case WalkKind::kLink:
            RecordFile(s, item, child);
            break;
        case WalkKind::kMount:
            POLICY_TRACE("skip mount point, dir=%s\n", child.c_str());
            break;
        case WalkKind::kError:
            if (item.iErrno == ENOENT)
                POLICY_TRACE("stat not exist dir, dir=%s\n", child.c_str());  // gone since the listing
            else
                ScanFailure(s, item, child);
            break;
        default:
            break;
        }
        return WalkStep::kContinue;
    });
    return blRootFailed ? -1 : 0;
}

// ------------------------------------------------------------ reserving --

}  // namespace

int SizeSumCallback(void *pCtx, int nCol, char **rgVal, char **rgName) {
    CallScope call;
    (void)nCol;
    (void)rgName;
    if (!pCtx) {
        POLICY_REPORT("bad parameter\n");
        return -1;
    }
    if (!rgVal || !rgVal[0])
        return 0;  // a sum over no rows
    uint64_t *pTotal = static_cast<uint64_t *>(pCtx);
    *pTotal += ParseSize(rgVal[0]);
    POLICY_TRACE("add size=%s, total use=%llu\n", rgVal[0], static_cast<unsigned long long>(*pTotal));
    return 0;
}

namespace {

// Hands the rows that a rule is about to reserve to the caller's reporter.
struct ReserveReport {
    const char *szBin;
};
int ReservedRowCallback(void *pCtx, int nCol, char **rgVal, char **rgName) {
    (void)rgName;
    try {
        if (nCol >= 2 && rgVal && rgVal[0])
            Notify(static_cast<ReserveReport *>(pCtx)->szBin, rgVal[0], ParseSize(rgVal[1]), RowOutcome::kReserved);
        return 0;
    } catch (...) {
        return -1;  // nothing may unwind through SQLite
    }
}

int KeptRowCallback(void *pCtx, int nCol, char **rgVal, char **rgName) {
    (void)rgName;
    try {
        if (nCol >= 2 && rgVal && rgVal[0])
            Notify(static_cast<ReserveReport *>(pCtx)->szBin, rgVal[0], ParseSize(rgVal[1]), RowOutcome::kKept);
        return 0;
    } catch (...) {
        return -1;
    }
}

// One rule: the sum of the matching rows into *pnSizeUse, then their
// removal from the table. szWhere is the rule's condition within the bin.
int ReserveRule(sqlite3 *db, const char *szBin, const std::string &where, const char *szSumTrace,
                const char *szDeleteTrace, int iSumLine, int iDeleteLine, uint64_t *pnSizeUse) {
    const std::string sum = "select sum(coalesce(used, size)) from file_stat where " + where;
    TraceAt(iSumLine, szSumTrace, sum.c_str());
    if (ExecReported(db, sum.c_str(), SizeSumCallback, pnSizeUse) != 0)
        return -1;
    if (g_opts->onRow) {
        ReserveReport rr{szBin};
        const std::string rows = "select path, size from file_stat where " + where;
        if (ExecReported(db, rows.c_str(), ReservedRowCallback, &rr) != 0)
            return -1;
    }
    const std::string del = "delete from file_stat where " + where;
    TraceAt(iDeleteLine, szDeleteTrace, del.c_str());
    return ExecReported(db, del.c_str());
}

int ReservePolicyCheckFileExt(sqlite3 *db, const char *szBin, const RecyclePolicy &policy, uint64_t *pnSizeUse) {
    if (!db || !pnSizeUse || !szBin) {
        POLICY_REPORT("bad parameter\n");
        return -1;
    }
    if (!(policy.policy & RECYCLE_POLICY_RESERVE_EXT) || !policy.ext || policy.ext->nItem <= 0)
        return 0;
    const std::string scope = Str(BinScope(szBin));
    for (int i = 0; i < policy.ext->nItem; ++i) {
        const char *szItem = VLIBCSzListGet(policy.ext, i);
        if (!szItem) {
            // An item that cannot be read reserves nothing we know of: taken as
            // "" it would let the files of that extension be deleted.
            POLICY_REPORT("bad parameter\n");
            return -1;
        }
        const std::string where = scope + Str(SqlText(sqlite3_mprintf(" and ext='%q'", szItem)));
        if (ReserveRule(db, szBin, where, "p.ext sql1=%s\n", "p.ext sql2=%s\n", __LINE__, __LINE__, pnSizeUse) != 0)
            return -1;
    }
    return 0;
}

int ReservePolicyCheckSize(sqlite3 *db, const char *szBin, const RecyclePolicy &policy, uint64_t *pnSizeUse) {
    const std::string scope = Str(BinScope(szBin));
    char szCond[64];
    if (policy.policy & RECYCLE_POLICY_RESERVE_MORE) {
        snprintf(szCond, sizeof(szCond), " and size>%llu", static_cast<unsigned long long>(policy.more));
        if (ReserveRule(db, szBin, scope + szCond, "p.more sql1=%s\n", "p.more sql2=%s\n", __LINE__, __LINE__,
                        pnSizeUse) != 0)
            return -1;
    }
    if (policy.policy & RECYCLE_POLICY_RESERVE_LESS) {
        snprintf(szCond, sizeof(szCond), " and size<%llu", static_cast<unsigned long long>(policy.less));
        if (ReserveRule(db, szBin, scope + szCond, "p.less sql=%s\n", "p.less sql=%s\n", __LINE__, __LINE__,
                        pnSizeUse) != 0)
            return -1;
    }
    return 0;
}

// --------------------------------------------------------------- deleting --

// The "@eaDir" descriptors of the directories the pass came through last,
// by their path below the bin: the budget orders jump between directories,
// and each visit of a directory would open its "@eaDir" again. A held one
// serves a new visit only while the directory, opened anew for the visit,
// still has it as its "@eaDir" (device and inode seen from the directory),
// so a directory or "@eaDir" swapped meanwhile never makes the pass act on
// another directory's attributes.
class AttrDirCache {
public:
    static constexpr size_t kSlots = 32;

    // The "@eaDir" of dirFd, the directory relDir of this visit: -1 when it
    // has none that can be held.
    int For(const std::string &relDir, int dirFd) {
        Slot *slot = nullptr;
        for (Slot &sl : slots_) {
            if (sl.fd.valid() && sl.rel == relDir) {
                slot = &sl;
                break;
            }
        }
        if (slot) {
            struct stat st;
            if (sys::Fstatat(dirFd, kEaDir, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == slot->dev && st.st_ino == slot->ino) {
                slot->use = ++clock_;
                return slot->fd.get();
            }
            slot->fd.reset();  // not this directory's any more
        } else {
            slot = &slots_[0];
            for (Slot &sl : slots_) {
                if (!sl.fd.valid()) {
                    slot = &sl;
                    break;
                }
                if (sl.use < slot->use)
                    slot = &sl;
            }
            slot->fd.reset();
        }
        UniqueFd fd = OpenAttrDir(dirFd);
        struct stat st;
        if (!fd.valid() || sys::Fstat(fd.get(), &st) != 0)
            return -1;
        slot->fd = std::move(fd);
        slot->rel = relDir;
        slot->dev = st.st_dev;
        slot->ino = st.st_ino;
        slot->use = ++clock_;
        return slot->fd.get();
    }

private:
    struct Slot {
        std::string rel;
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
        unsigned long use = 0;
    };
    Slot slots_[kSlots];
    unsigned long clock_ = 0;
};

struct DeleteContext {
    const RecyclePolicy *pPolicy;
    int fsType;
    uint64_t nSizeUse;
    int blDeleteRest;
    // Where the files are reached from.
    const char *szBin;
    size_t cchBin;
    int binFd;
    std::string parentRel;  // the directory of the last row, below the bin
    UniqueFd parentFd;
    // The "@eaDir" of parentFd: -1 when it has none to hold (the removal then
    // goes through the directory itself).
    int eaFd = -1;
    bool blAtBin = false;  // the last row was one of the bin's own entries
    AttrDirCache attrDirs;
    JournalBatch *journal = nullptr;  // told of each file taken
    sqlite3_stmt *identity = nullptr;  // kIdentityGetSql
    uint32_t uid = 0;
};

// The part of szPath below the bin, when szPath is "<bin>/<rel>" and rel is
// one or more plain components (none empty, "." or "..").
bool RelBelowBin(const DeleteContext &c, const char *szPath, const char **pszRel) {
    if (strncmp(szPath, c.szBin, c.cchBin) != 0 || szPath[c.cchBin] != '/')
        return false;
    const char *rel = szPath + c.cchBin + 1;
    const char *p = rel;
    for (;;) {
        const char *end = strchrnul(p, '/');
        const size_t len = static_cast<size_t>(end - p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (!*end)
            break;
        p = end + 1;
    }
    *pszRel = rel;
    return true;
}

// The directory relDir (plain components, checked) below the bin, with no
// link on the way, and on the bin's own mount: every directory has the id
// of the mount it lies on, and no mount can be reached from another one
// without a mount point on the way, so a directory on the bin's mount was
// reached without crossing one (a bind mount of the bin's own file system
// is another mount too: EXDEV). Resolved in pieces shorter than a path
// buffer, so that the rows below a long path are reached as well.
UniqueFd OpenBelowBin(int binFd, const std::string &relDir) {
    constexpr size_t kPiece = kPathMax - 1;
    UniqueFd cur;
    int at = binFd;
    size_t pos = 0;
    while (pos < relDir.size()) {
        size_t end = relDir.size();
        if (end - pos > kPiece) {
            end = relDir.rfind('/', pos + kPiece);
            if (end == std::string::npos || end <= pos) {
                errno = ENAMETOOLONG;
                return UniqueFd();
            }
        }
        const std::string piece = relDir.substr(pos, end - pos);
        UniqueFd next = OpenBeneath(at, piece.c_str(), O_RDONLY | O_DIRECTORY, Links::kNone);
        if (!next.valid())
            return next;
        cur = std::move(next);
        at = cur.get();
        pos = end + 1;
    }
    if (cur.valid() && IsOtherMount(binFd, cur.get())) {
        errno = EXDEV;
        return UniqueFd();
    }
    return cur;
}

// The directory relDir below the bin, and its "@eaDir" in c.eaFd; the last
// one is kept for the next row.
int ParentFd(DeleteContext &c, const std::string &relDir) {
    if (relDir.empty()) {
        if (!c.blAtBin) {
            c.parentFd.reset();
            c.parentRel.clear();
            c.blAtBin = true;
            c.eaFd = c.attrDirs.For(relDir, c.binFd);
        }
        return c.binFd;
    }
    if (c.parentFd.valid() && c.parentRel == relDir)
        return c.parentFd.get();
    c.parentFd.reset();
    c.parentRel.clear();
    c.blAtBin = false;
    c.eaFd = -1;
    UniqueFd fd = OpenBelowBin(c.binFd, relDir);
    if (!fd.valid())
        return -1;
    c.parentFd = std::move(fd);
    c.parentRel = relDir;
    c.eaFd = c.attrDirs.For(relDir, c.parentFd.get());
    return c.parentFd.get();
}

// What the scan records and the selection removes: regular files and
// symbolic links (never followed: every status here is the link's own).
bool BinEntry(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// The attributes went before the unlink, which then failed: the file stays
// with no deletion time, and the next clean would take it for one deleted
// now. Its row's time (the stamp, or the time the scan used in its place) is
// written back, so that it is selected again as it was today; only while
// the name still holds that file (checked), never onto another one.
void RestoreStamp(int dirFd, const char *szName, const char *szTime, const struct stat &checked) {
    struct stat st;
    if (!szTime || !*szTime || sys::Fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !BinEntry(st) ||
        st.st_ino != checked.st_ino || st.st_dev != checked.st_dev)
        return;
    char *end = nullptr;
    const long long t = strtoll(szTime, &end, 10);
    if (!end || *end != '\0' || t <= 0)
        return;
    if (DtimeWriteAt(dirFd, szName, static_cast<time_t>(t)) != 0)
        POLICY_REPORT("restore deletion time failed, file=%s\n", szName);
}

// Whether the name still holds the file its row was made from: a regular
// file or link (BinEntry) of the row's size with the row's deletion time (its stamp, or the
// time the scan used when it has none). Names in a bin are reused as soon
// as a file is gone, and the row would otherwise delete whatever a mover put
// there after the scan. A row without a time (not one of the selection's) is
// taken as it is.
//
// A row of the scan keeps the file's inode and status-change time: the name
// must hold that inode, unchanged since (a file restored and deleted again,
// rewritten, or put under the name since has another inode or a later
// status-change time; the stamp only changes with its file), so the one
// status call answers. A row without them is checked by its time.
bool StillTheScannedFile(int dirFd, const char *szName, const char *szSize, const char *szTime, const char *szIno,
                         const char *szCtime, struct stat *pSt) {
    struct stat &st = *pSt;
    if (sys::Fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        st.st_ino = 0;
        return errno == ENOENT;  // gone: the unlink reports it; else not checked, not taken
    }
    if (!BinEntry(st) || static_cast<uint64_t>(st.st_size) != ParseSize(szSize))
        return false;
    if (szIno && szCtime)
        return static_cast<uint64_t>(st.st_ino) == strtoull(szIno, nullptr, 10) &&
               CtimeNs(st) == strtoll(szCtime, nullptr, 10);
    if (!szTime)
        return true;
    char *end = nullptr;
    const long long want = strtoll(szTime, &end, 10);
    if (!end || *end != '\0')
        return true;
    time_t tDeleted = 0;
    if (DtimeGet(FdPath(dirFd, szName).c_str(), &tDeleted) == 0 && tDeleted != 0)
        return static_cast<long long>(tDeleted) == want;
    return static_cast<long long>(static_cast<uint32_t>(UnstampedTime(st))) == want;
}

// The process id in the cleaner's own names: taken once per pass, not once
// per file.
pid_t g_ownPid = 0;

// The cleaner's own name for a file it takes: ".vorn-clean.<pid>.<n>", or,
// when that is taken (anyone who can write the directory can make it first),
// one with the kernel's randomness in place of the number.
bool OwnName(bool blRandom, char *szOwn, size_t cbOwn) {
    static unsigned long s_nTaken = 0;
    if (g_ownPid == 0)
        g_ownPid = getpid();
    if (!blRandom) {
        snprintf(szOwn, cbOwn, ".vorn-clean.%ld.%lu", static_cast<long>(g_ownPid), ++s_nTaken);
        return true;
    }
    std::string hex;
    if (!RandomHex(&hex))
        return false;
    snprintf(szOwn, cbOwn, ".vorn-clean.%ld.%s", static_cast<long>(g_ownPid), hex.c_str());
    return true;
}

enum class Taken {
    kUnlinked,    // the checked file is gone
    kNotTaken,    // nothing was renamed, or the checked file is back under its name
    kOtherFile,   // the name held another file, which is back under its name untouched
};

// Rounds of random names after the described one was taken.
constexpr int kOwnNameRounds = 8;

/*
** Unlinks szName of dirFd when it still is the file checked (pSt; st_ino 0:
** nothing was there to check). Movers reuse a name as soon as it is free, so
** between the check and the unlink the name may have come to hold a newly
** moved file. The file is first renamed to a name of this process's own
** (never replacing anything), which takes exactly one object; the unlink
** follows only when that object is the checked one. Otherwise, and when the
** unlink fails, it goes back under its name. Where the file system cannot
** rename without replacing, the name is unlinked as it is.
*/
Taken UnlinkChecked(int dirFd, const char *szName, const struct stat &checked) {
    char szOwn[64];
    int rc = -1;
    for (int round = 0; round <= kOwnNameRounds; ++round) {
        if (!OwnName(round > 0, szOwn, sizeof(szOwn)))
            return Taken::kNotTaken;
        rc = sys::Renameat2(dirFd, szName, dirFd, szOwn, RENAME_NOREPLACE);
        if (rc == 0 || errno != EEXIST)
            break;
    }
    if (rc != 0) {
        if (errno == EINVAL || errno == ENOSYS)
            return sys::Unlinkat(dirFd, szName, 0) == 0 ? Taken::kUnlinked : Taken::kNotTaken;
        return Taken::kNotTaken;
    }
    struct stat taken;
    const bool seen = sys::Fstatat(dirFd, szOwn, &taken, AT_SYMLINK_NOFOLLOW) == 0;
    const bool same = seen && checked.st_ino != 0 && taken.st_ino == checked.st_ino && taken.st_dev == checked.st_dev;
    if (same && sys::Unlinkat(dirFd, szOwn, 0) == 0)
        return Taken::kUnlinked;
    const int savedErrno = errno;
    if (sys::Renameat2(dirFd, szOwn, dirFd, szName, RENAME_NOREPLACE) != 0)
        POLICY_REPORT("file left as %s, name taken again: %s\n", szOwn, szName);
    errno = savedErrno;
    // Not seen: perhaps the checked file, which the put-back looks at again.
    return seen && !same ? Taken::kOtherFile : Taken::kNotTaken;
}

int DeleteFileCallbackImpl(void *pCtx, int nCol, char **rgVal) {
    if (!pCtx) {
        POLICY_REPORT("bad parameter\n");
        return -1;
    }
    DeleteContext &c = *static_cast<DeleteContext *>(pCtx);
    const char *szPath = rgVal && rgVal[0] ? rgVal[0] : "";
    const char *szSize = rgVal && rgVal[1] ? rgVal[1] : "0";
    const uint64_t size = ParseSize(szSize);
    if (!c.blDeleteRest) {
        if (c.pPolicy->policy & RECYCLE_POLICY_AGE) {
            c.blDeleteRest = 1;
        } else {
            c.nSizeUse += nCol > 3 && rgVal && rgVal[3] ? ParseSize(rgVal[3]) : size;
            if (c.nSizeUse > c.pPolicy->limit) {
                c.blDeleteRest = 1;
            } else {
                POLICY_TRACE("skip delete file=%s, size=%s, nSizeUse=%llu\n", szPath, szSize,
                             static_cast<unsigned long long>(c.nSizeUse));
                Notify(c.szBin, szPath, size, RowOutcome::kKept);
                return 0;
            }
        }
    }
    POLICY_TRACE("Delete file=%s, size=%s, nSizeUse=%llu\n", szPath, szSize,
                 static_cast<unsigned long long>(c.nSizeUse));
    const char *szRel = nullptr;
    if (!RelBelowBin(c, szPath, &szRel)) {
        errno = 0;
        POLICY_REPORT("refuse file not below bin, file=%s, bin=%s\n", szPath, c.szBin);
        Notify(c.szBin, szPath, size, RowOutcome::kRefused);
        return 0;
    }
    if (g_opts->blDryRun) {
        Notify(c.szBin, szPath, size, RowOutcome::kWouldDelete);
        return 0;
    }
    const char *slash = strrchr(szRel, '/');
    const std::string relDir = slash ? std::string(szRel, static_cast<size_t>(slash - szRel)) : std::string();
    const char *szName = slash ? slash + 1 : szRel;
    const int dirFd = ParentFd(c, relDir);
    if (dirFd < 0) {
        if (errno == ENOENT) {
            Notify(c.szBin, szPath, size, RowOutcome::kFailed);  // gone already: as a failed unlink
            return 0;
        }
        POLICY_REPORT("refuse file not below bin, file=%s, bin=%s\n", szPath, c.szBin);
        Notify(c.szBin, szPath, size, RowOutcome::kRefused);
        return 0;
    }
    struct stat checked;
    // The inode and status-change time the scan kept for the row.
    const char *szIno = nullptr, *szCtime = nullptr;
    sqlite3_stmt *id = c.identity;
    if (id) {
        sqlite3_reset(id);
        sqlite3_bind_text(id, 1, szPath, -1, SQLITE_STATIC);
        if (sys::SqlIdStep(id) == SQLITE_ROW) {
            szIno = reinterpret_cast<const char *>(sqlite3_column_text(id, 0));
            szCtime = reinterpret_cast<const char *>(sqlite3_column_text(id, 1));
        }
    }
    const bool blSame = StillTheScannedFile(dirFd, szName, szSize, nCol > 2 && rgVal ? rgVal[2] : nullptr, szIno,
                                            szCtime, &checked);
    if (id)
        sqlite3_reset(id);
    if (!blSame) {
        // Emptied or deleted meanwhile and the name taken by a file moved in
        // since: that file was not selected.
        POLICY_TRACE("skip changed file=%s\n", szPath);
        Notify(c.szBin, szPath, size, RowOutcome::kFailed);
        return 0;
    }
    // The platform's removal, from the held "@eaDir" (or the directory).
    const int rcEa = c.eaFd >= 0 ? VORNEARemoveInEaDir(c.eaFd, szName) : VORNEARemoveAt(dirFd, szName);
    if (rcEa < 0) {
        // This row fails alone: the file stays with what is left of its
        // attributes, and the selection goes on with the other rows.
        POLICY_REPORT("clean ea failed, file=%s\n", szPath);
        Notify(c.szBin, szPath, size, RowOutcome::kFailed);
        return 0;
    }
    const Taken taken = UnlinkChecked(dirFd, szName, checked);
    const bool unlinked = taken == Taken::kUnlinked;
    // Only the checked file gets its row's time back; another file that took
    // the name keeps what it has.
    if (taken == Taken::kNotTaken)
        RestoreStamp(dirFd, szName, nCol > 2 && rgVal ? rgVal[2] : nullptr, checked);
    if (unlinked && c.journal && S_ISREG(checked.st_mode)) {
        JournalRecord r;
        r.time = static_cast<int64_t>(time(nullptr));
        r.uid = c.uid;
        r.binRel = std::string(kBinName) + "/" + (relDir.empty() ? "" : relDir + "/") + szName;
        r.size = static_cast<uint64_t>(checked.st_size);
        r.inode = static_cast<uint64_t>(checked.st_ino);
        r.kind = JournalKind::kLeftCleaned;
        c.journal->Add(std::move(r), relDir);
    }
    Notify(c.szBin, szPath, size, unlinked ? RowOutcome::kDeleted : RowOutcome::kFailed);
    return 0;
}

}  // namespace

int DeleteFileCallback(void *pCtx, int nCol, char **rgVal, char **rgName) {
    CallScope call;
    (void)rgName;
    try {
        return DeleteFileCallbackImpl(pCtx, nCol, rgVal);
    } catch (...) {
        return -1;  // nothing may unwind through SQLite
    }
}

namespace {

// ---------------------------------------------------------------- sweep --

// The path of item for a message: below a long path the walker gives only
// its last components, shown after ".../".
void ShownPath(const char *szRoot, const WalkItem &item, std::string *pPath) {
    pPath->assign(szRoot).append(item.blPathCut ? "/.../" : "/").append(item.szPath ? item.szPath : "");
}

// The sweep of the directory held by rootFd (named szRoot in traces):
// removes the subdirectories that hold nothing but "@eaDir" entries and
// directories of that kind, deepest first. Each one is inspected through
// the walker's descriptor, its "@eaDir" removed from that descriptor, and
// the directory itself removed by name only while the name still leads to
// the inspected directory; then with a plain rmdir, so that a file a mover
// puts into it meanwhile makes the removal fail and stays. Mount points are
// never entered nor removed. 1 when something is left below the root, else
// 0.
int SweepDir(int rootFd, const char *szRoot) {
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kReport;
    opts.folderFile = FolderFile::kFile;
    opts.blPostOrder = true;
    opts.blStatEntries = false;  // what is not a directory only counts as content
    // Per depth of the directories being walked: whether something is left
    // in it, and whether it holds an "@eaDir".
    std::vector<char> content(1, 0), attrs(1, 0);
    std::string child;
    bool blRootFailed = false;
    (void)Walk(rootFd, opts, [&](const WalkItem &item) {
        const size_t d = static_cast<size_t>(item.nDepth);
        if (d == 0) {
            if (item.kind == WalkKind::kError) {
                errno = item.iErrno;
                POLICY_REPORT("Failed to opendir [%s].\n", szRoot);
                blRootFailed = true;
            }
            return WalkStep::kContinue;
        }
        if (content.size() <= d) {
            content.resize(d + 1, 0);
            attrs.resize(d + 1, 0);
        }
        switch (item.kind) {
        case WalkKind::kDir:
            content[d] = 0;
            attrs[d] = 0;
            return WalkStep::kContinue;
        case WalkKind::kAttrDir:
            attrs[d - 1] = 1;
            return WalkStep::kContinue;
        case WalkKind::kDirPost:
            break;
        case WalkKind::kError:
            if (item.iErrno == ENOENT)
                return WalkStep::kContinue;  // gone meanwhile
            ShownPath(szRoot, item, &child);
            errno = item.iErrno;
            POLICY_REPORT("Failed to opendir [%s].\n", child.c_str());
            content[d - 1] = 1;
            return WalkStep::kContinue;
        default:  // a file, a link, any other entry, a mount point
            content[d - 1] = 1;
            return WalkStep::kContinue;
        }
        if (content[d]) {
            content[d - 1] = 1;
            return WalkStep::kContinue;
        }
        ShownPath(szRoot, item, &child);
        POLICY_TRACE("Clean empty dir=%s\n", child.c_str());
        TraceFlush();  // out before the directory goes, as each removal is announced
        // The attributes of the directory inspected, from its descriptor
        // (bounded, links removed and never followed, mounts left).
        if (attrs[d])
            (void)RemoveTreeAt(item.dirFd, kEaDir);
        if (RemoveInspected(item.parentFd, item.szName, item.pSt) != 0 && errno != ENOENT)
            content[d - 1] = 1;  // refilled, or the name leads elsewhere now
        return WalkStep::kContinue;
    });
    if (blRootFailed)
        return -1;
    return content[0] ? 1 : 0;
}

}  // namespace

// ------------------------------------------------------------- the steps --

UniqueSqlite PolicyDbInit(const char *szPath, bool *pblNoRoom) {
    CallScope call;
    bool blNoRoomLocal = false;
    bool &blNoRoom = pblNoRoom ? *pblNoRoom : blNoRoomLocal;
    blNoRoom = false;
    // Whatever is at the path and its companions goes first, links removed
    // and never followed: a planted database or hot journal would bring rows
    // that name files for root to delete.
    static const char *const kSuffixes[] = {"-journal", "-wal", "-shm", ""};
    for (const char *szSuffix : kSuffixes) {
        PathBuf p;
        p.Format("%s%s", szPath, szSuffix);
        if (p.truncated) {
            errno = ENAMETOOLONG;
            POLICY_REPORT("remove old db file failed, path=%s\n", p.c_str());
            return UniqueSqlite();
        }
        if (sys::Unlinkat(AT_FDCWD, p.c_str(), 0) != 0 && errno != ENOENT) {
            POLICY_REPORT("remove old db file failed, path=%s\n", p.c_str());
            return UniqueSqlite();
        }
    }
    {
        UniqueFd fd(sys::Openat(AT_FDCWD, szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (!fd.valid()) {
            blNoRoom = errno == ENOSPC || errno == EDQUOT;
            POLICY_REPORT("create db file failed, path=%s\n", szPath);
            return UniqueSqlite();
        }
    }
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(szPath, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    UniqueSqlite db(raw);
    if (rc != SQLITE_OK) {
        POLICY_REPORT("Can't open database: %s\n\n", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return UniqueSqlite();
    }
    // The file is removed at the end of the call: it needs no durability.
    if (ExecReported(db.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;") != 0 ||
        ExecReported(db.get(), kCreateSql) != 0) {
        blNoRoom = sqlite3_errcode(db.get()) == SQLITE_FULL;
        return UniqueSqlite();
    }
    POLICY_TRACE("init db=%s\n", szPath);
    return db;
}

int FileStatCollect(sqlite3 *db, const char *szDir) {
    CallScope call;
    if (!db || !szDir || !*szDir) {
        POLICY_REPORT("bad parameter\n");
        return -1;
    }
    UniqueFd fd(sys::Openat(AT_FDCWD, szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            POLICY_TRACE("stat not exist dir, dir=%s\n", szDir);
            return 0;
        }
        POLICY_REPORT("Failed to opendir [%s].\n", szDir);
        return -1;
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, kInsertSql, -1, &raw, nullptr) != SQLITE_OK) {
        POLICY_REPORT("Exec sql:[%s] error: %s\n\n", kInsertSql, sqlite3_errmsg(db));
        return -1;
    }
    UniqueStmt insert(raw);
    raw = nullptr;
    if (sqlite3_prepare_v2(db, kIdentitySql, -1, &raw, nullptr) != SQLITE_OK) {
        POLICY_REPORT("Exec sql:[%s] error: %s\n\n", kIdentitySql, sqlite3_errmsg(db));
        return -1;
    }
    UniqueStmt identity(raw);
    // One transaction for the bin; a refused row fails alone.
    const bool inTxn = ExecReported(db, "begin") == 0;
    Scan s;
    s.db = db;
    s.insert = insert.get();
    s.identity = identity.get();
    s.szBin = szDir;
    int rc = ScanBin(s, fd.get());
    if (rc != 0)
        POLICY_REPORT("Failed to opendir [%s].\n", szDir);
    insert.reset();
    identity.reset();
    if (inTxn && ExecReported(db, "commit") != 0)
        rc = -1;
    return rc;
}

int ReservePolicyCheck(sqlite3 *db, const char *szBin, RecyclePolicy policy, uint64_t *pnSizeUse) {
    CallScope call;
    if (ReservePolicyCheckFileExt(db, szBin, policy, pnSizeUse) != 0) {
        POLICY_REPORT("ReservePolicyCheckFileExt failed\n");
        return -1;
    }
    if (ReservePolicyCheckSize(db, szBin, policy, pnSizeUse) != 0) {
        POLICY_REPORT("ReservePolicyCheckSize failed\n");
        return -1;
    }
    return 0;
}

void BinPolicyClean(sqlite3 *db, const char *szBin, RecyclePolicy policy, const PolicyCleanOptions *pOpts) {
    OptionsScope scope(pOpts ? pOpts : g_opts);
    CallScope call;
    g_ownPid = getpid();
    if (!szBin) {
        POLICY_REPORT("Bad parameter\n");
        return;
    }
    char szClause[160] = {0};
    if (policy.policy & RECYCLE_POLICY_AGE) {
        snprintf(szClause, sizeof(szClause), " and dtime < strftime('%%s','now') - 60*60*24*%d;", policy.days);
    } else if (policy.policy & (RECYCLE_POLICY_BUDGET_A | RECYCLE_POLICY_BUDGET_B)) {
        if (policy.order == 1) {
            snprintf(szClause, sizeof(szClause), " order by dtime desc, size;");
        } else if (policy.order == 2) {
            snprintf(szClause, sizeof(szClause), " order by size");
        } else {
            POLICY_REPORT("bad order by policy, policy=%0X\n", policy.policy);
            return;
        }
    }
    const std::string select =
        "select path, size, dtime, coalesce(used, size) from file_stat where " + Str(BinScope(szBin)) + szClause;
    POLICY_TRACE("sql=%s\n", select.c_str());

    UniqueFd binFd(sys::Openat(AT_FDCWD, szBin, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!binFd.valid()) {
        if (errno == ENOENT)
            return;  // no bin: nothing was scanned, nothing to sweep
        POLICY_REPORT("Failed to opendir [%s].\n", szBin);
        return;
    }
    DeleteContext c;
    c.pPolicy = &policy;
    c.fsType = VORNGetFSType(FdPath(binFd.get()).c_str(), 0);
    c.nSizeUse = 0;
    c.blDeleteRest = 0;
    c.szBin = szBin;
    c.cchBin = strlen(szBin);
    c.binFd = binFd.get();
    sqlite3_stmt *rawId = nullptr;
    if (sqlite3_prepare_v2(db, kIdentityGetSql, -1, &rawId, nullptr) != SQLITE_OK)
        rawId = nullptr;  // the rows are then checked by their times
    UniqueStmt idStmt(rawId);
    c.identity = idStmt.get();
    // The journal of the bin's share (or home): the clean's own writer, its
    // writes made as root (the clean may run as another user).
    std::string share, binRel;
    const bool blJournal = !g_opts->blDryRun && BinOfPath(szBin, 0, &share, &binRel) && binRel == kBinName;
    IdentityGuard identity;
    IdentityGuard *pIdentity = blJournal && identity.Save() == 0 ? &identity : nullptr;
    JournalWriter writer;
    JournalBatch batch(share.c_str(), &writer);
    batch.SetRootHook(JournalRootHook(pIdentity));
    if (blJournal) {
        c.journal = &batch;
        c.uid = static_cast<uint32_t>(pIdentity ? pIdentity->Uid() : geteuid());
    }

    if (ReservePolicyCheck(db, szBin, policy, &c.nSizeUse) != 0) {
        POLICY_REPORT("ReservePolicyCheck failed\n");
        return;
    }
    if (g_opts->onRow && (policy.policy & RECYCLE_POLICY_AGE)) {
        // The age selection never offers the files it keeps: tell the
        // reporter about them.
        char szKeep[96];
        snprintf(szKeep, sizeof(szKeep), " and not (dtime < strftime('%%s','now') - 60*60*24*%d)", policy.days);
        const std::string kept = "select path, size from file_stat where " + Str(BinScope(szBin)) + szKeep;
        ReserveReport rr{szBin};
        if (ExecReported(db, kept.c_str(), KeptRowCallback, &rr) != 0)
            return;
    }
    char *szErr = nullptr;
    if (sys::SqlExec(db, select.c_str(), DeleteFileCallback, &c, &szErr) != SQLITE_OK) {
        POLICY_REPORT("Exec sql:[%s] error: %s\n\n", select.c_str(), szErr ? szErr : sqlite3_errmsg(db));
        sqlite3_free(szErr);
        return;
    }
    c.parentFd.reset();
    if (g_opts->blDryRun)
        return;
    TraceFlush();
    batch.Flush();
    POLICY_TRACE("clean empty dir, root=%s\n", szBin);
    (void)SweepDir(binFd.get(), szBin);
    if (blJournal) {
        TraceFlush();
        JournalCompactFor(share.c_str(), pIdentity);
    }
}

int EmptyDirClean(const char *szPath) {
    CallScope call;
    if (!szPath) {
        POLICY_REPORT("bad parameter\n");
        return -1;
    }
    UniqueFd fd(sys::Openat(AT_FDCWD, szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return 0;
        POLICY_REPORT("Failed to opendir [%s].\n", szPath);
        return -1;
    }
    return SweepDir(fd.get(), szPath);
}

void PolicyDbPathResetForTests() {
    g_dbPath[0] = '\0';
}

const char *PolicyDbPathForTests() {
    return g_dbPath;
}

int PolicyClean(const char *szShare, const RecyclePolicy *pPolicy, const PolicyCleanOptions &opts) {
    OptionsScope scope(&opts);
    CallScope call;
    PathBuf sharePath;
    PathBuf binPath;
    if (!szShare || !pPolicy) {
        POLICY_REPORT("Bad parameter\n");
        return -1;
    }
    POLICY_TRACE("clean share=%s\n\n", szShare);
    g_dbPath[0] = '\0';
    std::string volume;
    (void)PolicyDbPathGet(szShare, g_dbPath, kPathMax, &volume);

    UniqueSqlite db;
    if (g_dbPath[0] != '\0') {
        bool blNoRoom = false;
        db = PolicyDbInit(g_dbPath, &blNoRoom);
        if (!db && blNoRoom) {
            // The clean that would make room must still run: the database
            // goes to /tmp.
            (void)sys::Unlinkat(AT_FDCWD, g_dbPath, 0);
            POLICY_TRACE("no room for db on volume=%s\n", volume.c_str());
            g_dbPath[0] = '\0';
        }
    }
    PrivateTmpDir tmpDir;
    if (g_dbPath[0] == '\0') {
        if (tmpDir.Make()) {
            snprintf(g_dbPath, kPathMax, "%s/%s%u", tmpDir.dir().c_str(), kDbName, static_cast<unsigned>(getpid()));
            POLICY_TRACE("set new path=%s\n", g_dbPath);
            db = PolicyDbInit(g_dbPath);
        } else {
            POLICY_REPORT("create db dir failed, dir=/tmp\n");
        }
    }

    int result = 0;
    UniqueSzList list;
    if (!db) {
        POLICY_REPORT("init db failed\n");
        result = -1;
    } else if (!(list.reset(VLIBCSzListAlloc(1024)), list)) {
        POLICY_REPORT("alloc list failed\n");
        result = -1;
    } else if (strcasecmp(szShare, "home") == 0) {
        if (VORNServiceHomeEnumRecyclePath(Out(list)) < 0) {
            POLICY_REPORT("enum home dir failed\n");
            result = -1;
        }
    } else if (VORNSharePathGet(szShare, sharePath.sz, static_cast<int>(kPathMax)) < 0 || sharePath.empty()) {
        POLICY_REPORT("get share path error, share=%s\n", szShare);
        result = -1;
    } else {
        binPath.Format("%s/#recycle", sharePath.c_str());
        (void)VLIBCSzListPush(Out(list), binPath.c_str());
    }
    if (result == 0) {
        for (int i = 0; i < list->nItem; ++i) {
            const char *szBin = VLIBCSzListGet(list.get(), i);
            if (FileStatCollect(db.get(), szBin) < 0)
                POLICY_REPORT("stat share failed, share recycle=%s\n", szBin ? szBin : "");
        }
        for (int i = 0; i < list->nItem; ++i)
            BinPolicyClean(db.get(), VLIBCSzListGet(list.get(), i), *pPolicy);
    }
    // What killed cleans left on the volume goes as well.
    if (!volume.empty())
        RemoveStaleDbs(volume);
    db.reset();
    if (g_dbPath[0] != '\0')
        (void)sys::Unlinkat(AT_FDCWD, g_dbPath, 0);
    return result;
}

}  // namespace vornrecycle
