// Moving one file of a share into its bin, and deleting for good what is
// already there.
//
// The caller names the file by a path that users can change while root
// works on it. So the name is resolved once, beneath the share, with the
// caller's identity; the checks are made on what was opened; and every step
// as root reaches its object from a descriptor held since (the platform's
// path calls get "/proc/self/fd/N/name" paths, which no user can swap). Text
// paths are only for log lines and the index.
#define RECYCLE_LOG_NAME "recycle_unlink.cpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal/fs_at.h"
#include "internal/identity.h"
#include "internal/path_buf.h"
#include "internal/recycle_bin.h"
#include "internal/recycle_dtime.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "vornrecycle.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace vornrecycle {
namespace {

constexpr unsigned kPermDelete = 0x200;
constexpr int kIndexRename = 2;

// "a" + "/" + "b", without a slash for an empty part.
std::string JoinRel(const std::string &a, const std::string &b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return a + "/" + b;
}

// Renames without ever replacing an existing target: 0, or -1 with errno
// (EEXIST when the target name is taken). Where the file system refuses
// RENAME_NOREPLACE, a hard link and an unlink do the same for a file or a
// symbolic link (linked itself, never followed): the link fails on an
// existing name, and the object has at most two names for a moment, never
// none. Before the unlink the new name is checked to be the object that was
// checked (dev, ino and kind of *pChecked): ESTALE, with the link undone,
// when a user swapped the source meanwhile.
int RenameNoReplace(int fromFd, const char *szFrom, int toFd, const char *szTo, const struct stat *pChecked) {
    if (sys::Renameat2(fromFd, szFrom, toFd, szTo, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (sys::Linkat(fromFd, szFrom, toFd, szTo, 0) != 0)
        return -1;
    struct stat st;
    if (pChecked && (sys::Fstatat(toFd, szTo, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != pChecked->st_dev ||
                     st.st_ino != pChecked->st_ino || (st.st_mode & S_IFMT) != (pChecked->st_mode & S_IFMT))) {
        (void)sys::Unlinkat(toFd, szTo, 0);  // the other name of it stays
        errno = ESTALE;
        return -1;
    }
    if (sys::Unlinkat(fromFd, szFrom, 0) != 0) {
        const int saved = errno;
        (void)sys::Unlinkat(toFd, szTo, 0);
        errno = saved;
        return -1;
    }
    // The unlink goes by name: if a swap put another object there, the file
    // kept its other name. Then the new name is taken back and the file
    // stays where the swap put it. (What was unlinked was something the user
    // who swapped it in could unlink.)
    if (pChecked && (sys::Fstatat(toFd, szTo, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink > pChecked->st_nlink)) {
        (void)sys::Unlinkat(toFd, szTo, 0);
        errno = ESTALE;
        return -1;
    }
    return 0;
}

// The caller's right to delete the file of the directory parentFd, when the
// ACL check cannot tell: write and search on the directory for the effective
// identity, and in a sticky directory ownership of the file or of the
// directory, as the kernel asks for unlink. *pDirSt gets the directory's
// status (*pblDirSt true) for the mover to go on with.
bool MayDeleteByMode(int parentFd, const struct stat &fileSt, struct stat *pDirSt, bool *pblDirSt) {
    if (sys::Faccessat(parentFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat &dirSt = *pDirSt;
    if (sys::Fstat(parentFd, &dirSt) != 0)
        return false;
    *pblDirSt = true;
    if (!(dirSt.st_mode & S_ISVTX))
        return true;
    const uid_t euid = geteuid();
    return euid == 0 || euid == fileSt.st_uid || euid == dirSt.st_uid;
}

// What the mover gives a directory it makes inside the bin for the source
// directory srcRel below the share. With ACLs: an inheriting ACL and root
// ownership (*pblAcl). Without: the owner, group and permission bits of that
// source directory, so deleting a file never opens it to others; where the
// source cannot be found, root only (0:0, 0700).
struct SubdirWant {
    bool blAcl = false;
    bool blKnown = true;  // false: the source directory could not be looked at
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0700;
};

// blAclUnknownAsNone: an ACL query that fails counts as "no ACLs" (for the
// trust test, so that a failed query never sets a right directory aside);
// else as "ACLs", as for making one.
SubdirWant WantedRights(MoveContext *pCtx, const std::string &path, const std::string &srcRel,
                        bool blAclUnknownAsNone = false) {
    SubdirWant want;
    const int acl = VORNACLIsSupport(path.c_str(), -1, 1);
    if (blAclUnknownAsNone ? acl > 0 : acl != 0) {
        want.blAcl = true;
        return want;
    }
    // The file's own directory is held: its status is the one to follow,
    // whatever its name meanwhile leads to. Those above it are looked up.
    struct stat st;
    UniqueFd src;
    if (pCtx->blSrcDirSt && srcRel == pCtx->targetRel) {
        st = pCtx->srcDirSt;
    } else {
        src = OpenBeneath(pCtx->shareFd.get(), srcRel.c_str(), O_PATH | O_DIRECTORY, Links::kNone);
        if (!src.valid() || sys::Fstat(src.get(), &st) != 0) {
            want.blKnown = false;
            return want;
        }
    }
    want.uid = st.st_uid;
    want.gid = st.st_gid;
    want.mode = st.st_mode & 07777;
    return want;
}

// Gives the directory dirFd, just made as szName in parentFd, its rights.
int SubdirRights(MoveContext *pCtx, int parentFd, const char *szName, int dirFd, const std::string &srcRel) {
    const std::string path = FdPath(parentFd, szName);
    const SubdirWant want = WantedRights(pCtx, path, srcRel);
    if (want.blAcl) {
        UniqueAcl acl(VORNACLAlloc(0));
        if (!acl) {
            RECYCLE_ERR(ERR_OUT_OF_MEMORY);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);  // what the directory step reports
            return -1;
        }
        acl->uFlags = 1;
        if (VORNACLSet(path.c_str(), -1, acl.get()) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        (void)sys::Fchown(dirFd, 0, 0);
        return 0;
    }
    // The mode first: a directory whose rights could not all be set stays
    // root's, and so is not taken for a planted one by later moves.
    if (sys::Fchmod(dirFd, want.mode) == 0)
        (void)sys::Fchown(dirFd, want.uid, want.gid);
    return 0;
}

enum class Trust { kYes, kNo, kUnknown };

// Whether the directory dirFd found at szName in parentFd may take files of
// the source directory srcRel: it is root's, or it has exactly the rights
// the mover would have given it. Anything else was made by somebody who
// would get to read and remove what is put there. kUnknown when the
// question cannot be answered (a status that cannot be taken): then nothing
// is moved there, and nothing is set aside either. *pSt gets its status.
// SubdirTrusted's answer for a directory whose status st was just taken.
Trust TrustOf(MoveContext *pCtx, int parentFd, const char *szName, const struct stat &st, const std::string &srcRel) {
    if (st.st_uid == 0)
        return Trust::kYes;
    const SubdirWant want = WantedRights(pCtx, FdPath(parentFd, szName), srcRel, true);
    if (!want.blKnown)
        return Trust::kUnknown;
    return !want.blAcl && st.st_uid == want.uid && st.st_gid == want.gid && (st.st_mode & 07777) == want.mode
               ? Trust::kYes
               : Trust::kNo;
}

Trust SubdirTrusted(MoveContext *pCtx, int parentFd, const char *szName, int dirFd, const std::string &srcRel,
                    struct stat *pSt) {
    if (sys::Fstat(dirFd, pSt) != 0)
        return Trust::kUnknown;
    return TrustOf(pCtx, parentFd, szName, *pSt, srcRel);
}

// Times a name below the bin is looked at again when what stands there
// changes under the mover (made meanwhile, or set aside).
constexpr int kNameTries = 8;

// Opens the directory of the bin that stands for the source directory
// srcRel, one component (item) below the open bin directory cur, making it
// when missing. The first choice is the name itself. A directory there that
// is not trusted (SubdirTrusted) is set aside and the directory made anew. A
// file or link there keeps its place, and the directory is numbered as taken
// file names are ("report_1"): the first numbered name that holds a trusted
// directory, else the first free one, which is made. So every later move
// finds the same directory. binRel: cur's path below the bin, for log lines.
// *pReal gets the name on disk, *pSt the status of what is returned.
// *pblGone: cur was removed meanwhile (nothing recorded). Else a failure is
// recorded.
UniqueFd OpenBinSubdir(MoveContext *pCtx, int cur, const std::string &binRel, const std::string &item,
                       const std::string &srcRel, std::string *pReal, bool *pblGone, struct stat *pSt) {
    for (int number = 0; number < INT_MAX; ++number) {
        const std::string name = number == 0 ? item : NumberedName(item.c_str(), number);
        for (int attempt = 0; attempt < kNameTries; ++attempt) {
            UniqueFd child(OpenChildDir(cur, name.c_str(), pCtx->blCaseless, pReal));
            if (child.valid()) {
                struct stat st;
                const Trust trust = SubdirTrusted(pCtx, cur, pReal->c_str(), child.get(), srcRel, &st);
                if (trust == Trust::kYes) {
                    *pSt = st;
                    return child;
                }
                if (trust == Trust::kUnknown) {
                    RECYCLE_ERR(ERR_MKDIR_FAILED);
                    return UniqueFd();
                }
                std::string aside;
                if (number > 0 || SetAside(cur, pReal->c_str(), st, &aside) != 0)
                    break;  // a numbered one is passed by; one that cannot go aside too
                if (!aside.empty())
                    RECYCLE_LOG("directory %s/%s/%s of owner %u set aside as %s", pCtx->szSharePath,
                                pCtx->binName.c_str(), JoinRel(binRel, *pReal).c_str(),
                                static_cast<unsigned>(st.st_uid), aside.c_str());
                continue;
            }
            if (errno == ENOTDIR || errno == ELOOP)  // a file or a link has the name
                break;
            if (errno != ENOENT) {
                RECYCLE_ERR(ERR_MKDIR_FAILED);
                return UniqueFd();
            }
            if (sys::Mkdirat(cur, name.c_str(), 0777) != 0) {
                if (errno == EEXIST)  // another caller made it: look at it
                    continue;
                if (errno == ENOENT) {  // cur itself was removed
                    *pblGone = true;
                    return UniqueFd();
                }
                RECYCLE_ERR(ERR_MKDIR_FAILED);
                return UniqueFd();
            }
            *pReal = name;
            child = OpenDirAt(cur, name.c_str());
            if (!child.valid()) {
                if (errno == ENOENT) {  // made, and removed again before the open
                    *pblGone = true;
                    return UniqueFd();
                }
                if (errno == ENOTDIR || errno == ELOOP)  // replaced meanwhile: look again
                    continue;
                RECYCLE_ERR(ERR_MKDIR_FAILED);
                return UniqueFd();
            }
            struct stat st;
            if (sys::Fstat(child.get(), &st) != 0 || (st.st_uid != geteuid() && OwnershipKept(child.get())))
                continue;  // not the one made here
            if (SubdirRights(pCtx, cur, name.c_str(), child.get(), srcRel) != 0)
                return UniqueFd();
            *pSt = st;  // owner and mode as before the rights: only its identity is used
            return child;
        }
    }
    RECYCLE_ERR(ERR_MKDIR_FAILED);
    return UniqueFd();
}

// Opens (making what is missing) the directories of srcDir below the bin,
// each by OpenBinSubdir: links and files on the way are never followed or
// used. *pBinRel gets the path below the bin as it is on disk. *pblGone
// tells a failure that came from a directory on the way being removed
// meanwhile (an emptying job at work); nothing is recorded for it, so that
// the caller can make the way again. With pWay, each directory of the way
// is kept in **pWay for the process to hold; *pWay is reset when the way
// cannot be held (a name numbered or matched in another case, which a later
// call must look up again, or a way too deep).
SharedFd OpenTargetDir(MoveContext *pCtx, const std::string &srcDir, std::string *pBinRel, bool *pblGone,
                       std::shared_ptr<HeldTarget> *pWay = nullptr) {
    *pblGone = false;
    pBinRel->clear();
    SharedFd out;
    if (srcDir.empty()) {
        out = UniqueFd(sys::Openat(pCtx->binFd.get(), ".", O_PATH | O_DIRECTORY));
        if (!out.valid())
            RECYCLE_ERR(ERR_OPEN_FAILED);
        return out;
    }
    std::shared_ptr<UniqueFd> dirFd;
    int cur = pCtx->binFd.get();
    size_t pos = 0;
    while (pos < srcDir.size()) {
        size_t end = srcDir.find('/', pos);
        if (end == std::string::npos)
            end = srcDir.size();
        const std::string item = srcDir.substr(pos, end - pos);
        pos = end + 1;
        std::string real;
        struct stat st = {};
        UniqueFd child(OpenBinSubdir(pCtx, cur, *pBinRel, item, srcDir.substr(0, end), &real, pblGone, &st));
        if (!child.valid())
            return SharedFd();
        *pBinRel = JoinRel(*pBinRel, real);
        dirFd = std::make_shared<UniqueFd>(std::move(child));
        cur = dirFd->get();
        if (pWay && *pWay) {
            if (real == item && (*pWay)->dirs.size() < kHeldTargetDepth)
                (*pWay)->dirs.push_back(HeldDir{real, dirFd, st.st_dev, st.st_ino});
            else
                pWay->reset();
        }
    }
    return SharedFd::Of(std::move(dirFd));
}

// Takes the held way to realDir's directory in the bin when every directory
// on it passes what a fresh open asks of it: its name in the directory above
// (held and checked just before), never followed, leads to it, and one that
// is not root's is still trusted for its source directory (TrustOf). One
// that fails goes, and false sends the caller to the fresh open.
bool HeldTargetUse(MoveContext *pCtx, const HeldKey &key, const std::string &realDir) {
    std::shared_ptr<const HeldTarget> way = HeldTargetGet(key, realDir, pCtx->binSt);
    if (!way || way->dirs.empty())
        return false;
    int parent = pCtx->binFd.get();
    std::string srcRel;
    for (const HeldDir &d : way->dirs) {
        srcRel = JoinRel(srcRel, d.name);  // held only where the names are the source's
        struct stat st;
        if (sys::Fstatat(parent, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_dev != d.dev || st.st_ino != d.ino || st.st_nlink == 0 ||
            TrustOf(pCtx, parent, d.name.c_str(), st, srcRel) != Trust::kYes) {
            HeldTargetDrop(key, way.get());
            return false;
        }
        parent = d.fd->get();
    }
    pCtx->targetFd = SharedFd::Of(way->dirs.back().fd);
    pCtx->targetBinRel = srcRel;
    pCtx->blTargetId = true;
    pCtx->targetDev = way->dirs.back().dev;
    pCtx->targetIno = way->dirs.back().ino;
    pCtx->targetWay = std::move(way);
    return true;
}

// Whether the target name (szName in the context's targetFd) is taken: the
// first test ignores case whatever the mode.
bool FirstNameTaken(const MoveContext *pCtx, const char *szName) {
    struct stat st;
    const int targetFd = pCtx->targetFd.get();
    if (pCtx->blTargetId)
        return VORNSysCaselessStatAtDir(targetFd, pCtx->targetDev, pCtx->targetIno, szName, &st) == 0;
    return VORNSysCaselessStatAt(targetFd, szName, &st) == 0;
}

bool ModeTaken(int targetFd, const char *szName, int blCaseless) {
    struct stat st;
    if (sys::Fstatat(targetFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    return blCaseless == 1 && VORNSysCaselessStatAt(targetFd, szName, &st) == 0;
}

// Whether the directory fd has been removed since it was opened.
bool DirRemoved(int fd) {
    struct stat st;
    return sys::Fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// Times a move makes its way into the bin again because an emptying job or a
// cleaner removed a directory of that way meanwhile.
constexpr int kTargetReopens = 3;

// Opens (or keeps, when cached for the same directory) the bin and the
// target directory of realDir. 0, or -1 recorded.
int TargetOpen(MoveContext *pCtx, const std::string &realDir) {
    if (pCtx->targetFd.valid() && pCtx->targetRel == realDir)
        return 0;
    pCtx->targetFd.reset();
    pCtx->targetWay.reset();
    pCtx->blTargetId = false;
    pCtx->targetRel = realDir;  // what the directories on the way stand for
    const HeldKey key(pCtx->szSharePath, pCtx->blCaseless, pCtx->blAdminOnly);
    for (int attempt = 0;; ++attempt) {
        if (!pCtx->binFd.valid()) {
            pCtx->blBinHeld = HeldBinGet(key, pCtx->shareFd.get(), &pCtx->binFd, &pCtx->binName, &pCtx->binSt);
            if (!pCtx->blBinHeld) {
                pCtx->binFd = RecycleBinOpen(pCtx->shareFd.get(), pCtx->blCaseless, pCtx->blAdminOnly, &pCtx->binName);
                if (!pCtx->binFd.valid())
                    return -1;
                // Held for later calls under its own name only: a name found
                // in another case is looked up again by each call.
                pCtx->blBinHeld =
                    pCtx->binName == kBinName && HeldBinKeep(key, pCtx->binFd, pCtx->binName, &pCtx->binSt);
            }
        }
        const bool hold = pCtx->blHoldTargets && pCtx->blBinHeld;
        if (hold && realDir.empty()) {  // the bin itself, checked just now
            pCtx->targetFd = pCtx->binFd;
            pCtx->targetBinRel.clear();
            pCtx->blTargetId = true;
            pCtx->targetDev = pCtx->binSt.st_dev;
            pCtx->targetIno = pCtx->binSt.st_ino;
            break;
        }
        if (hold && HeldTargetUse(pCtx, key, realDir))
            break;
        bool gone = false;
        std::shared_ptr<HeldTarget> way;
        if (hold) {
            way = std::make_shared<HeldTarget>();
            way->realDir = realDir;
            way->binDev = pCtx->binSt.st_dev;
            way->binIno = pCtx->binSt.st_ino;
        }
        pCtx->targetFd = OpenTargetDir(pCtx, realDir, &pCtx->targetBinRel, &gone, hold ? &way : nullptr);
        if (pCtx->targetFd.valid()) {
            if (way && !way->dirs.empty()) {
                // Each directory of the way was opened and checked just now.
                pCtx->blTargetId = true;
                pCtx->targetDev = way->dirs.back().dev;
                pCtx->targetIno = way->dirs.back().ino;
                pCtx->targetWay = way;
                HeldTargetKeep(key, std::move(way));
            }
            break;
        }
        if (!gone)
            return -1;
        if (attempt == kTargetReopens) {
            RECYCLE_ERR(ERR_MKDIR_FAILED);
            return -1;
        }
        pCtx->binFd.reset();
    }
    pCtx->targetRel = realDir;
    return 0;
}

// Whether the file held by fileFd is (or was, when it was removed) below the
// bin held by binFd: a cleaner or an emptying job may rename or remove a file
// the moment it arrives, before the mover looks at it.
bool ReachedBin(int fileFd, int binFd) {
    std::string file, bin;
    return fileFd >= 0 && LastPathOfFd(fileFd, &file) && LastPathOfFd(binFd, &bin) && file.size() > bin.size() &&
           file.compare(0, bin.size(), bin) == 0 && file[bin.size()] == '/';
}

// Whether a and b are the same object of the same kind.
bool SameObject(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Copies the content of inFd from its start, to its end as it is then, into
// outFd (new and empty), never moving inFd's own offset (the descriptor may
// be its opener's): copy_file_range, or positioned reads where the file
// systems cannot do that. 0, or -1 with errno.
int CopyContent(int inFd, int outFd) {
    loff_t inOff = 0;
    bool blRange = true;
    std::vector<char> buf;  // the reading copy's, off the stack of a front's worker
    for (;;) {
        if (blRange) {
            const ssize_t n = sys::CopyFileRange(inFd, &inOff, outFd, nullptr, size_t{1} << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return 0;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                return -1;
            blRange = false;  // on from where it stopped
        }
        buf.resize(size_t{1} << 16);
        const ssize_t n = sys::Pread(inFd, buf.data(), buf.size(), inOff);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return static_cast<int>(n);
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = sys::Write(outFd, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return -1;
            }
            done += w;
        }
        inOff += n;
    }
}

// The copy of a version: content from fileFd (whose status is st), then
// owner, group, mode and times as st's, in the new file outFd. Called as
// root. fileFd is used as it is when it was opened for reading, else the
// object it holds is opened for reading (never waiting on a lease). 0, or
// -1 with errno.
int FillCopy(int fileFd, const struct stat &st, int outFd) {
    const int fl = sys::FcntlGet(fileFd, F_GETFL);
    if (fl < 0)
        return -1;
    UniqueFd reopened;
    int inFd = fileFd;
    if ((fl & O_PATH) || (fl & O_ACCMODE) == O_WRONLY) {
        reopened.reset(sys::Openat(AT_FDCWD, FdPath(fileFd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
        struct stat now;
        if (!reopened.valid())
            return -1;
        if (sys::Fstat(reopened.get(), &now) != 0)
            return -1;
        if (!SameObject(now, st)) {
            errno = ESTALE;
            return -1;
        }
        inFd = reopened.get();
    }
    if (CopyContent(inFd, outFd) != 0)
        return -1;
    // The owner first: a change of owner clears the set-id bits the mode
    // then gives back.
    if (sys::Fchown(outFd, st.st_uid, st.st_gid) != 0 || sys::Fchmod(outFd, st.st_mode & 07777) != 0)
        return -1;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return sys::Futimens(outFd, times);
}

// Copies the attributes of szName in fromFd (its "@eaDir" entry's regular
// files, the stamp aside) to szTo in toFd, through the platform's attribute
// calls, which open only regular files of one link. What cannot be copied is
// logged; the version stands without it.
void CopyAttributes(int fromFd, const char *szName, int toFd, const char *szTo) {
    UniqueFd eaFd(OpenDirAt(fromFd, kAttrDirName));
    UniqueFd fileEaFd;
    if (eaFd.valid())
        fileEaFd = OpenDirAt(eaFd.get(), szName);
    if (!fileEaFd.valid())
        return;  // no attributes (or none that are a directory)
    std::vector<std::string> names;
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kWalk;
    opts.blStatEntries = false;
    (void)ListDir(fileEaFd.get(), opts, [&](const WalkItem &it) {
        if (it.kind == WalkKind::kFile && strcmp(it.szName, kDtimeAttrName) != 0)
            names.emplace_back(it.szName);
        return WalkStep::kContinue;
    });
    for (const std::string &name : names) {
        UniqueFd in(VORNEAOpenInEaDir(eaFd.get(), szName, name.c_str(), O_RDONLY, 0));
        struct stat inSt;
        UniqueFd out;
        // As open to others as the file's own (made as root: 0400 is as
        // closed as 0, which the platform would read as its default).
        if (in.valid() && sys::Fstat(in.get(), &inSt) == 0) {
            const mode_t mode = (inSt.st_mode & 0777) ? (inSt.st_mode & 0777) : 0400;
            out.reset(VORNEAOpenAt(toFd, szTo, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        }
        if (!in.valid() || !out.valid() || CopyContent(in.get(), out.get()) != 0)
            RECYCLE_LOG("attribute %s not copied to the version %s", name.c_str(), szTo);
    }
}

// Places szName of parentFd at finalName of targetFd as kind says: 0, or -1
// with errno (EEXIST: the name is taken; ESTALE: what was placed was not the
// checked object, and nothing stays placed). *pOut: the new file of a copy.
int PlaceAt(MoveContext *pCtx, MoveKind kind, int parentFd, const char *szName, int targetFd,
            const std::string &finalName, const struct stat &st, UniqueFd *pOut) {
    switch (kind) {
    case MoveKind::kFile:
    case MoveKind::kLink:
    case MoveKind::kReplaced:
        return RenameNoReplace(parentFd, szName, targetFd, finalName.c_str(), &st);
    case MoveKind::kLinkVersion:
        return sys::Linkat(parentFd, szName, targetFd, finalName.c_str(), 0);  // a link at the name: itself
    case MoveKind::kCopyVersion: {
        UniqueFd out(sys::Openat(targetFd, finalName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                                 0600));
        if (!out.valid())
            return -1;
        if (FillCopy(pCtx->copyFromFd, st, out.get()) != 0) {
            const int saved = errno;
            struct stat made, at;
            // Only the file made here goes: the name is checked to be it.
            if (sys::Fstat(out.get(), &made) == 0 &&
                sys::Fstatat(targetFd, finalName.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && SameObject(made, at))
                (void)sys::Unlinkat(targetFd, finalName.c_str(), 0);
            errno = saved == EEXIST ? EIO : saved;  // never read as "taken"
            return -1;
        }
        *pOut = std::move(out);
        return 0;
    }
    }
    errno = EINVAL;
    return -1;
}

// Writes the stamp of szName, just placed in targetFd (the context's target).
// In a held target directory it goes beneath the "@eaDir" held with the way,
// while that name of targetFd, never followed, still leads to it; else it is
// written as DtimeWriteNewAt writes it, and the "@eaDir" it went to is held
// for the next move. 0, or -1 recorded.
int WriteNewStamp(MoveContext *pCtx, int targetFd, const char *szName, time_t tDeleted) {
    const HeldTarget *way = pCtx->targetWay.get();
    if (!way)
        return DtimeWriteNewAt(targetFd, szName, tDeleted);
    dev_t dev = 0;
    ino_t ino = 0;
    const std::shared_ptr<UniqueFd> ea = HeldTargetEaGet(*way, &dev, &ino);
    struct stat st;
    if (ea) {
        if (sys::Fstatat(targetFd, kAttrDirName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == dev && st.st_ino == ino)
            return DtimeWriteNewInEaDir(ea->get(), szName, tDeleted);
        HeldTargetEaKeep(*way, nullptr, 0, 0);  // renamed, removed or replaced since
    }
    if (DtimeWriteNewAt(targetFd, szName, tDeleted) != 0)
        return -1;
    const int savedErrno = errno;
    UniqueFd fd(OpenDirAt(targetFd, kAttrDirName));
    if (fd.valid() && sys::Fstat(fd.get(), &st) == 0) {
        try {
            HeldTargetEaKeep(*way, std::make_shared<UniqueFd>(std::move(fd)), st.st_dev, st.st_ino);
        } catch (const std::bad_alloc &) {
        }
    }
    errno = savedErrno;
    return 0;
}

// Root's part of the move: bin, target directory, free name, the placing
// (PlaceAt), the check of what was placed, attributes, index and stamp.
// pDirSt: the status of the held directory parentFd when the caller's checks
// already took it, else null.
int MoveAsRoot(MoveContext *pCtx, int parentFd, const std::string &realDir, const char *szName,
               const struct stat &st, const std::string &full, const struct stat *pDirSt, MoveKind kind) {
    if (pDirSt) {
        pCtx->srcDirSt = *pDirSt;
        pCtx->blSrcDirSt = true;
    } else {
        pCtx->blSrcDirSt = sys::Fstat(pCtx->placeDirFd >= 0 ? pCtx->placeDirFd : parentFd, &pCtx->srcDirSt) == 0;
    }
    // The name the object takes in the bin (numbered when taken).
    const char *szPlace = kind == MoveKind::kReplaced && pCtx->szPlaceName ? pCtx->szPlaceName : szName;
    if (TargetOpen(pCtx, realDir) != 0)
        return -1;
    int targetFd = pCtx->targetFd.get();
    const bool version = kind == MoveKind::kLinkVersion || kind == MoveKind::kCopyVersion;

    // Held across the rename on the object that was checked, to tell where it
    // went when its name in the bin no longer leads to it at the check. What
    // it holds never changes: whether it is the checked object is asked only
    // where that matters, once the check failed.
    UniqueFd held(sys::Openat(parentFd, szName, O_PATH | O_NOFOLLOW));

    // A name taken between the test and the placing only sends the file on
    // to the next number.
    std::string finalName = szPlace;
    bool taken = FirstNameTaken(pCtx, szPlace);
    int number = 0;
    int reopens = 0;
    UniqueFd copyFd;
    for (;;) {
        if (taken) {
            do {
                if (number == INT_MAX) {
                    RECYCLE_ERR(ERR_RENAME_FAILED);
                    return -1;
                }
                finalName = NumberedName(szPlace, ++number);
            } while (ModeTaken(targetFd, finalName.c_str(), pCtx->blCaseless));
        }
        if (PlaceAt(pCtx, kind, parentFd, szName, targetFd, finalName, st, &copyFd) == 0)
            break;
        if (errno == ESTALE) {  // another object than the checked one: nothing placed
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (errno == ENOENT && reopens < kTargetReopens && DirRemoved(targetFd)) {
            // The target directory went (an emptying job removes whole bin
            // directories): the file is still in place, so make the way into
            // the bin again and go on.
            ++reopens;
            pCtx->binFd.reset();
            pCtx->targetFd.reset();
            if (TargetOpen(pCtx, realDir) != 0)
                return -1;
            targetFd = pCtx->targetFd.get();
            finalName = szPlace;
            taken = FirstNameTaken(pCtx, szPlace);
            number = 0;
            continue;
        }
        if (errno != EEXIST) {
            RECYCLE_ERR(kind == MoveKind::kCopyVersion ? ERR_WRITE_FAILED : ERR_RENAME_FAILED);
            return -1;
        }
        taken = true;
    }

    // What was placed must be what was checked. A user who swapped another
    // object in under the name gets it back where it was, and nothing is
    // replaced on the way back; a version of another object is taken away.
    struct stat moved, want = st;
    if (kind == MoveKind::kCopyVersion && sys::Fstat(copyFd.get(), &want) != 0)
        want.st_ino = 0;  // no inode: the check below fails
    std::string finalPath = std::string(pCtx->szSharePath) + "/" + pCtx->binName;
    if (!pCtx->targetBinRel.empty())
        finalPath += "/" + pCtx->targetBinRel;
    finalPath += "/" + finalName;
    const bool there = sys::Fstatat(targetFd, finalName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there || !SameObject(moved, want) || want.st_ino == 0) {
        if (version) {
            // A linked version's name in the bin is one more name of
            // whatever it leads to: removing it leaves that object as it
            // was. (A copy's name leading elsewhere is no longer its own.)
            if (there && kind == MoveKind::kLinkVersion)
                (void)sys::Unlinkat(targetFd, finalName.c_str(), 0);
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        // The checked file arrived and a cleaner took it on at once (what
        // now has its name, if anything, is not the mover's to move back).
        struct stat heldSt;
        if (held.valid() && (sys::Fstat(held.get(), &heldSt) != 0 || !SameObject(heldSt, st)))
            held.reset();  // another object from the start: nothing to follow
        if (ReachedBin(held.get(), pCtx->binFd.get())) {
            RECYCLE_LOG("moved, then taken from the bin meanwhile: %s/%s/%s/%s", pCtx->szSharePath,
                        pCtx->binName.c_str(), pCtx->targetBinRel.c_str(), finalName.c_str());
            pCtx->placedName = finalName;
            pCtx->placedPath = finalPath;
            pCtx->placedIno = want.st_ino;
            return 0;
        }
        if (RenameNoReplace(targetFd, finalName.c_str(), parentFd, szName, nullptr) != 0)
            RECYCLE_LOG("swapped object left in the bin: %s/%s/%s/%s (%m)", pCtx->szSharePath, pCtx->binName.c_str(),
                        pCtx->targetBinRel.c_str(), finalName.c_str());
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }

    if (version) {
        // The file keeps its attributes; the version gets copies.
        CopyAttributes(parentFd, szName, targetFd, finalName.c_str());
        // The file stays where it was: the index learns of a file that now
        // stands in the bin, not of a rename away from the file's place.
        VORNIndex(finalPath.c_str(), finalPath.c_str(), kIndexRename);
        VLIBVornFileIndexAdd(finalPath.c_str(), finalPath.c_str(), kIndexRename);
    } else if (kind == MoveKind::kReplaced) {
        // The attributes belong to the name, which the new file now has.
        VORNIndex(finalPath.c_str(), full.c_str(), kIndexRename);
        VLIBVornFileIndexAdd(finalPath.c_str(), full.c_str(), kIndexRename);
    } else {
        unsigned char eaResult[8] = {0};
        if (VORNEARenameAt(parentFd, szName, targetFd, finalName.c_str(), eaResult) < 0)
            RECYCLE_LOG("VORNEARename failed. [%s] -> [%s] [0x%04X %s:%d]", full.c_str(), finalPath.c_str(),
                        VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
        VORNIndex(finalPath.c_str(), full.c_str(), kIndexRename);
        VLIBVornFileIndexAdd(finalPath.c_str(), full.c_str(), kIndexRename);
    }
    // The stamp is kept by name in the bin directory's "@eaDir": for a link
    // it is the link's own, never its target's.
    if (WriteNewStamp(pCtx, targetFd, finalName.c_str(), time(nullptr)) < 0)
        RECYCLE_LOG("set dtime failed");
    pCtx->placedName = finalName;
    pCtx->placedPath = finalPath;
    pCtx->placedIno = moved.st_ino;
    return 0;
}

// The mover proper: the caller's identity is saved in *pIdentity and put
// back by the exported shell.
int UnlinkFileToBin(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
                    IdentityGuard *pIdentity) {
    std::string rel;
    if (NormaliseRelative(szRelativePath, &rel) != RelPath::kOk) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    if (strlen(szSharePath) + 1 + rel.size() >= kPathMax) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    MoveContext ctx;
    if (MoveContextOpen(&ctx, szSharePath, blCaseless, blAdminOnly, pIdentity) != 0)
        return -1;
    ctx.blHoldTargets = true;
    SourceAt src;
    if (ResolveSource(&ctx, rel, &src) != 0)
        return -1;
    const UniqueFd &parentFd = src.parentFd;
    const std::string &realDir = src.realDir, &realName = src.realName, &realRel = src.realRel;
    const struct stat &st = src.st;
    const std::string full = std::string(szSharePath) + "/" + realRel;

    if (S_ISLNK(st.st_mode)) {
        RECYCLE_LOG("unlink symlink=%s", full.c_str());
        if (sys::Unlinkat(parentFd.get(), realName.c_str(), 0) != 0) {
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            return -1;
        }
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    if (InBin(realRel, blCaseless)) {
        if (RemoveForGoodAt(parentFd.get(), realName.c_str(), st, pIdentity) != 0)
            return -1;
        JournalLeftBin(szSharePath, MoveJournal(&ctx), pIdentity, realRel, st, JournalKind::kLeftForGood);
        return 0;
    }
    return MoveFileAt(&ctx, parentFd.get(), realDir, realName.c_str(), st);
}

// Whether a component of szPath is "." or "..": such a path names another
// object than the one its last component spells.
bool HasDotComponent(const char *szPath) {
    for (const char *p = szPath; *p;) {
        while (*p == '/')
            ++p;
        const char *end = strchrnul(p, '/');
        const size_t len = static_cast<size_t>(end - p);
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return true;
        p = end;
    }
    return false;
}

// Opens the directory of the absolute szPath and takes the status of its last
// component: no link is followed below the volume's root (above it the
// system's own directories are trusted), in caseless mode names missing as
// written are matched ignoring case. 0, or -1 recorded.
int OpenForRemoval(const char *szPath, int blCaseless, UniqueFd *pParent, std::string *pName, struct stat *pSt) {
    if (HasDotComponent(szPath)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    std::string rootPath = szPath[0] == '/' ? "/" : ".";
    const char *szBelow = szPath;
    VORNVOLPATH vol;
    memset(&vol, 0, sizeof(vol));
    // A path outside every volume is no failure of this call: the record
    // keeps what it held.
    const int savedCode = VLIBCErrGet();
    const std::string savedFile = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
    const int savedLine = VLIBCErrorGetLine();
    if (VolumePathParseEx(szPath, &vol) == 0 && vol.szVolPath[0] == '/') {
        const size_t len = strlen(vol.szVolPath);
        if (strncmp(szPath, vol.szVolPath, len) == 0 && (szPath[len] == '/' || szPath[len] == '\0')) {
            rootPath = vol.szVolPath;
            szBelow = szPath + len;
        }
    } else {
        VLIBCErrSetEx(savedCode, savedFile.c_str(), savedLine);
    }
    while (*szBelow == '/')
        ++szBelow;
    std::string rel;
    if (NormaliseRelative(szBelow, &rel) == RelPath::kEmpty || rel.empty()) {
        RECYCLE_ERR(ERR_STAT_FAILED);  // the volume itself is never removed
        return -1;
    }
    UniqueFd rootFd(sys::Openat(AT_FDCWD, rootPath.c_str(), O_PATH | O_DIRECTORY));
    if (!rootFd.valid()) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    // Component by component, so that caseless names can be matched on the
    // way; each step refuses a link.
    UniqueFd cur(std::move(rootFd));
    size_t pos = 0;
    for (;;) {
        size_t end = rel.find('/', pos);
        const bool last = end == std::string::npos;
        const std::string comp = rel.substr(pos, last ? std::string::npos : end - pos);
        if (comp == "..") {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (last) {
            if (StatName(cur.get(), comp.c_str(), blCaseless, pName, pSt) != 0) {
                RECYCLE_ERR(ERR_STAT_FAILED);
                return -1;
            }
            *pParent = std::move(cur);
            return 0;
        }
        // Search is all the way needs; reading only where a case is looked up.
        UniqueFd next(sys::Openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
        std::string found;
        if (!next.valid() && errno == ENOENT && blCaseless == 1 && FindCaseless(cur.get(), comp.c_str(), &found))
            next.reset(sys::Openat(cur.get(), found.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
        if (!next.valid()) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        cur = std::move(next);
        pos = end + 1;
    }
}

}  // namespace

int MoveContextOpen(MoveContext *pCtx, const char *szSharePath, int blCaseless, int blAdminOnly,
                    IdentityGuard *pIdentity) {
    pCtx->szSharePath = szSharePath;
    pCtx->blCaseless = blCaseless;
    pCtx->blAdminOnly = blAdminOnly;
    pCtx->identity = pIdentity;
    // A held share serves when its path, looked up now as the caller, still
    // leads to it: her right to search each component is asked either way.
    const HeldKey key(szSharePath, blCaseless, blAdminOnly);
    if (HeldShareGet(key, szSharePath, &pCtx->shareFd))
        return 0;
    pCtx->shareFd.reset(sys::Openat(AT_FDCWD, szSharePath, O_PATH | O_DIRECTORY));
    if (!pCtx->shareFd.valid()) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    HeldShareKeep(key, pCtx->shareFd);
    return 0;
}

int StatName(int dirFd, const char *szName, int blCaseless, std::string *pReal, struct stat *pSt) {
    if (!*szName) {
        errno = ENOENT;
        return -1;
    }
    if (sys::Fstatat(dirFd, szName, pSt, AT_SYMLINK_NOFOLLOW) == 0) {
        *pReal = szName;
        return 0;
    }
    if (errno != ENOENT || blCaseless != 1)
        return -1;
    std::string real;
    if (!FindCaseless(dirFd, szName, &real) || sys::Fstatat(dirFd, real.c_str(), pSt, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    *pReal = real;
    return 0;
}

int ResolveSource(MoveContext *pCtx, const std::string &rel, SourceAt *pSrc) {
    std::string dirPart, name;
    SplitLast(rel, &dirPart, &name);
    pSrc->parentFd = ResolveDirBeneath(pCtx, dirPart, &pSrc->realDir, O_PATH | O_DIRECTORY);
    if (!pSrc->parentFd.valid())
        return -1;
    if (StatName(pSrc->parentFd.get(), name.c_str(), pCtx->blCaseless, &pSrc->realName, &pSrc->st) != 0) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    pSrc->realRel = JoinRel(pSrc->realDir, pSrc->realName);
    return 0;
}

UniqueFd ResolveDirBeneath(MoveContext *pCtx, const std::string &dir, std::string *pRealDir, int iFlags) {
    const int shareFd = pCtx->shareFd.get();
    // "dir/." so that a link at the last name is followed like the others
    // (while it stays inside). Without any link on the way, what was opened
    // is the directory as named; only a link makes its real path a question.
    const std::string dirDot = dir.empty() ? "" : dir + "/.";
    UniqueFd fd(OpenBeneath(shareFd, dirDot.c_str(), iFlags, Links::kNone));
    if (fd.valid()) {
        *pRealDir = dir;
        return fd;
    }
    if (errno == ELOOP)
        fd = OpenBeneath(shareFd, dirDot.c_str(), iFlags, Links::kInside);
    if (!fd.valid() && errno == ENOENT && pCtx->blCaseless == 1) {
        // The names on disk, one component at a time, each beneath the share.
        std::string real;
        size_t pos = 0;
        while (pos < dir.size()) {
            size_t end = dir.find('/', pos);
            if (end == std::string::npos)
                end = dir.size();
            const std::string comp = dir.substr(pos, end - pos);
            pos = end + 1;
            std::string next = JoinRel(real, comp);
            UniqueFd probe(OpenBeneath(shareFd, (next + "/.").c_str(), O_PATH | O_DIRECTORY, Links::kInside));
            if (!probe.valid() && errno == ENOENT) {
                UniqueFd here(OpenBeneath(shareFd, real.empty() ? "" : (real + "/.").c_str(), O_RDONLY | O_DIRECTORY,
                                          Links::kInside));
                std::string found;
                if (!here.valid() || !FindCaseless(here.get(), comp.c_str(), &found))
                    break;
                next = JoinRel(real, found);
            }
            real = std::move(next);
        }
        fd = OpenBeneath(shareFd, real.empty() ? "" : (real + "/.").c_str(), iFlags, Links::kInside);
    }
    if (!fd.valid()) {
        if (errno == EXDEV || errno == ELOOP) {
            RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        } else {
            RECYCLE_ERR(ERR_STAT_FAILED);
        }
        return UniqueFd();
    }
    // What was opened, named from the share: the ACL check, the bin and the
    // index go by this.
    if (pCtx->realShare.empty() && !RealPathOfFd(shareFd, &pCtx->realShare)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return UniqueFd();
    }
    if (RealDirBelowShare(pCtx->realShare, fd.get(), pRealDir) != 0)
        return UniqueFd();
    return fd;
}

int RealDirBelowShare(const std::string &share, int fd, std::string *pRealDir) {
    std::string realPath;
    if (!RealPathOfFd(fd, &realPath)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    std::string below;
    if (realPath == share) {
        below.clear();
    } else if (realPath.compare(0, share.size(), share) == 0 && (share == "/" || realPath[share.size()] == '/')) {
        below = realPath.substr(share == "/" ? 1 : share.size() + 1);
    } else {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    std::string normal;
    if (!below.empty() && NormaliseRelative(below.c_str(), &normal) != RelPath::kOk) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);  // an attribute directory, reached through a link
        return -1;
    }
    *pRealDir = std::move(below);
    return 0;
}

namespace {

// Appends the record of the move just made (still as root): one write, or
// for a tree one write a directory at a time.
void JournalMove(MoveContext *pCtx, const std::string &realRel, const struct stat &st, MoveKind kind) {
    try {
        JournalRecord r;
        r.time = static_cast<int64_t>(time(nullptr));
        r.uid = static_cast<uint32_t>(pCtx->identity ? pCtx->identity->Uid() : geteuid());
        r.pid = pCtx->callerPid;
        if (pCtx->szProgram)
            r.program = pCtx->szProgram;
        r.origRel = realRel;
        const size_t shareLen = strlen(pCtx->szSharePath);
        r.binRel = pCtx->placedPath.compare(0, shareLen, pCtx->szSharePath) == 0 &&
                           pCtx->placedPath.size() > shareLen
                       ? pCtx->placedPath.substr(shareLen + 1)
                       : pCtx->placedPath;
        r.size = static_cast<uint64_t>(st.st_size);
        r.inode = pCtx->placedIno;
        r.kind = kind == MoveKind::kFile || kind == MoveKind::kLink ? JournalKind::kDeleted : JournalKind::kReplaced;
        JournalWriter *journal = MoveJournal(pCtx);
        if (!journal)
            return;
        if (!pCtx->batchJournal) {
            (void)journal->Append(pCtx->szSharePath, &r, 1);
            return;
        }
        const size_t slash = realRel.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : realRel.substr(0, slash);
        if (!pCtx->pendingRecords.empty() &&
            (dir != pCtx->pendingDir || pCtx->pendingRecords.size() >= JournalBatch::kBatch)) {
            (void)journal->Append(pCtx->szSharePath, pCtx->pendingRecords.data(), pCtx->pendingRecords.size());
            pCtx->pendingRecords.clear();
        }
        pCtx->pendingRecords.push_back(std::move(r));
        pCtx->pendingDir = dir;
    } catch (const std::bad_alloc &) {
        // best effort: the move stands
    }
}

}  // namespace

JournalWriter *MoveJournal(MoveContext *pCtx) {
    if (pCtx->sharedJournal)
        return pCtx->sharedJournal;
    if (!pCtx->journal)
        pCtx->journal = JournalShared(pCtx->szSharePath);
    return pCtx->journal.get();
}

void JournalFlush(MoveContext *pCtx) {
    if (pCtx->pendingRecords.empty())
        return;
    JournalWriter *journal = MoveJournal(pCtx);
    const bool wasRoot = !pCtx->identity || pCtx->identity->IsRoot();
    if (!journal || (!wasRoot && pCtx->identity->BecomeRoot() != 0)) {
        RECYCLE_LOG("the deletion journal of %s could not be written (%m)", pCtx->szSharePath);
    } else {
        (void)journal->Append(pCtx->szSharePath, pCtx->pendingRecords.data(), pCtx->pendingRecords.size());
        if (!wasRoot && pCtx->identity->DropRoot() != 0) {
            RECYCLE_LOG("root could not be given up after the journal of %s (%m)", pCtx->szSharePath);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            pCtx->fatal = true;
        }
    }
    pCtx->pendingRecords.clear();
}

std::function<bool(bool)> JournalRootHook(IdentityGuard *pIdentity) {
    auto wasRoot = std::make_shared<bool>(true);
    return [pIdentity, wasRoot](bool up) {
        if (!pIdentity)
            return !up || geteuid() == 0;
        if (up) {
            *wasRoot = pIdentity->IsRoot();
            return *wasRoot || pIdentity->BecomeRoot() == 0;
        }
        if (!*wasRoot && pIdentity->DropRoot() != 0) {
            RECYCLE_LOG("root could not be given up after a journal write (%m)");
            return false;
        }
        return true;
    };
}

void JournalCompactFor(const char *szSharePath, IdentityGuard *pIdentity) {
    const std::function<bool(bool)> root = JournalRootHook(pIdentity);
    if (!root(true)) {
        RECYCLE_LOG("the deletion journal of %s was not compacted: no root (%m)", szSharePath);
        return;
    }
    JournalCompactStats stats;
    if (JournalCompact(szSharePath, JournalCompactOptions(), &stats) != 0)
        RECYCLE_LOG("the deletion journal of %s was not compacted (%m)", szSharePath);
    (void)root(false);
}

bool InAttrDir(const std::string &rel) {
    size_t pos = 0;
    while (pos <= rel.size()) {
        const size_t end = std::min(rel.find('/', pos), rel.size());
        if (end - pos == sizeof(kAttrDirName) - 1 && strncasecmp(rel.c_str() + pos, kAttrDirName, end - pos) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

bool BinOfPath(const std::string &path, int blCaseless, std::string *pShare, std::string *pBinRel) {
    size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == '/')
            ++pos;
        const size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos && pos > 1 && NameEqual(path.substr(pos, end - pos).c_str(), kBinName, blCaseless)) {
            size_t shareEnd = pos;
            while (shareEnd > 1 && path[shareEnd - 1] == '/')
                --shareEnd;
            *pShare = path.substr(0, shareEnd);
            *pBinRel = path.substr(pos);
            while (!pBinRel->empty() && pBinRel->back() == '/')
                pBinRel->pop_back();
            return true;
        }
        pos = end;
    }
    return false;
}

int RemoveForGoodJournaled(int parentFd, const char *szName, const struct stat &st, IdentityGuard *pIdentity,
                           const char *szSharePath, const std::string &binRel, JournalKind kind) {
    std::shared_ptr<JournalWriter> journal = JournalShared(szSharePath);
    JournalBatch batch(szSharePath, journal.get());
    // Root for each write when the caller is not: a guard of its own when
    // the call has none.
    std::unique_ptr<IdentityGuard> own;
    IdentityGuard *identity = pIdentity;
    if (!identity) {
        own = std::make_unique<IdentityGuard>();
        if (own->Save() == 0)
            identity = own.get();
    }
    batch.SetRootHook(JournalRootHook(identity));
    const uint32_t uid = static_cast<uint32_t>(identity ? identity->Uid() : geteuid());
    const int64_t now = static_cast<int64_t>(time(nullptr));
    std::string binDir, leaf;
    SplitLast(binRel, &binDir, &leaf);
    auto record = [&](const std::string &rel, const struct stat &fst) {
        JournalRecord r;
        r.time = now;
        r.uid = uid;
        r.binRel = rel;
        r.size = static_cast<uint64_t>(fst.st_size);
        r.inode = static_cast<uint64_t>(fst.st_ino);
        r.kind = kind;
        std::string dir, name;
        SplitLast(rel, &dir, &name);
        batch.Add(std::move(r), dir);
    };
    int rc = 0;
    if (S_ISDIR(st.st_mode)) {
        RemoveStats stats;
        stats.onFile = [&](const std::string &path, const struct stat &fst) {
            // path starts with szName: below the bin as binRel's directory
            if (!InAttrDir(path))
                record(JoinRel(binDir, path), fst);
        };
        if (RemoveTreeAt(parentFd, szName, &stats) != 0) {
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            rc = -1;
        } else {
            RemoveAttributesOf(parentFd, szName, identity);
        }
    } else {
        rc = RemoveForGoodAt(parentFd, szName, st, identity);
        if (rc == 0 && S_ISREG(st.st_mode))
            record(binRel, st);
    }
    batch.Flush();
    if (own)
        (void)own->Restore();
    return rc;
}

void JournalLeftBin(const char *szSharePath, JournalWriter *pJournal, IdentityGuard *pIdentity,
                    const std::string &binRel, const struct stat &st, JournalKind kind, int32_t pid,
                    const char *szProgram) {
    try {
        JournalRecord r;
        r.time = static_cast<int64_t>(time(nullptr));
        r.uid = static_cast<uint32_t>(pIdentity ? pIdentity->Uid() : geteuid());
        r.pid = pid;
        if (szProgram)
            r.program = szProgram;
        r.binRel = binRel;
        r.size = static_cast<uint64_t>(st.st_size);
        r.inode = static_cast<uint64_t>(st.st_ino);
        r.kind = kind;
        const bool wasRoot = !pIdentity || pIdentity->IsRoot();
        if (!wasRoot && pIdentity->BecomeRoot() != 0) {
            RECYCLE_LOG("the deletion journal of %s could not be written (%m)", szSharePath);
            return;
        }
        if (pJournal)
            (void)pJournal->Append(szSharePath, &r, 1);
        if (!wasRoot && pIdentity->DropRoot() != 0)
            RECYCLE_LOG("root could not be given up after the journal of %s (%m)", szSharePath);
    } catch (const std::bad_alloc &) {
        // best effort: the deletion stands
    }
}

int MoveFileAt(MoveContext *pCtx, int parentFd, const std::string &realDir, const char *szName,
               const struct stat &st, MoveKind kind) {
    const std::string realRel =
        JoinRel(realDir, kind == MoveKind::kReplaced && pCtx->szPlaceName ? pCtx->szPlaceName : szName);
    const std::string full = std::string(pCtx->szSharePath) + "/" + realRel;
    if (full.size() + sizeof("/#recycle") + 12 >= kPathMax) {  // room for the bin and a number
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    struct stat dirSt;
    bool blDirSt = false;
    // A copy takes nothing away from the file: it is made for a change the
    // caller makes with its own rights, which the kernel checks. A replaced
    // file was taken from its name by the caller's own rename, which the
    // kernel allowed as for a deletion of that name.
    if (kind != MoveKind::kCopyVersion && kind != MoveKind::kReplaced) {
        // Asked of the object that was opened, by its real path below the share.
        const int aclCheck = VORNACLPermCheck(full.c_str(), kPermDelete);
        if (aclCheck == 0 || (aclCheck < 0 && !MayDeleteByMode(parentFd, st, &dirSt, &blDirSt))) {
            RECYCLE_ERR(ERR_PERMISSION_DENIED);
            return -1;
        }
    }
    if (pCtx->identity->BecomeRoot() != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    const int rc = MoveAsRoot(pCtx, parentFd, realDir, szName, st, full, blDirSt ? &dirSt : nullptr, kind);
    if (rc == 0)
        JournalMove(pCtx, realRel, st, kind);
    if (pCtx->dropRootAfterEach && pCtx->identity->DropRoot() != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        pCtx->fatal = true;
        return -1;
    }
    return rc;
}

namespace {

// Renames the attribute directory szName of eaFd to the first free name of
// toEaFd: its own, then numbered as taken file names are, so that it lands
// beside the file that was numbered the same way. Never replaces anything.
// 0 (*pTo the name used), or -1 with errno.
int RenameAttrDirFree(int eaFd, const char *szName, int toEaFd, std::string *pTo) {
    for (int number = 0; number < INT_MAX; ++number) {
        *pTo = number == 0 ? std::string(szName) : NumberedName(szName, number);
        if (sys::Renameat2(eaFd, szName, toEaFd, pTo->c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EINVAL || errno == ENOSYS) {  // no RENAME_NOREPLACE here: look, then rename
            struct stat st;
            if (sys::Fstatat(toEaFd, pTo->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (errno != ENOENT)
                return -1;
            if (sys::Renameat(eaFd, szName, toEaFd, pTo->c_str()) == 0)
                return 0;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int MoveLeftAttributesAt(MoveContext *pCtx, int dirFd, const std::string &realDir) {
    UniqueFd eaFd(OpenDirAt(dirFd, kAttrDirName));
    if (!eaFd.valid())
        return errno == ENOENT ? 0 : -1;
    // What the listing saw, taken from its end: nothing is moved while it reads.
    std::vector<std::pair<std::string, WalkKind>> entries;
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kWalk;  // a name like any other in here
    opts.blStatEntries = false;
    bool listed = true;
    (void)ListDir(eaFd.get(), opts, [&](const WalkItem &it) {
        if (it.kind != WalkKind::kError)
            entries.emplace_back(it.szName, it.kind);
        else if (it.nDepth == 0)
            listed = false;
        return WalkStep::kContinue;
    });
    int rc = listed ? 0 : -1;
    UniqueFd binEaFd;
    for (const auto &entry : entries) {
        const std::string &name = entry.first;
        if (entry.second != WalkKind::kDir && entry.second != WalkKind::kMount) {
            // no attributes: a link or file put there
            (void)sys::Unlinkat(eaFd.get(), name.c_str(), 0);
            continue;
        }
        if (entry.second == WalkKind::kMount) {  // never moved
            errno = EBUSY;
            RECYCLE_LOG("attributes left in %s/%s/%s (%m)", pCtx->szSharePath, JoinRel(realDir, kAttrDirName).c_str(),
                        name.c_str());
            rc = -1;
            continue;
        }
        if (!binEaFd.valid()) {
            // The bin's directory stands for this one, whose status is held.
            pCtx->blSrcDirSt = sys::Fstat(dirFd, &pCtx->srcDirSt) == 0;
            if (TargetOpen(pCtx, realDir) != 0)
                return -1;
            binEaFd = OpenDirAt(pCtx->targetFd.get(), kAttrDirName);
            if (!binEaFd.valid() && errno == ENOENT) {
                if (sys::Mkdirat(pCtx->targetFd.get(), kAttrDirName, 0755) != 0 && errno != EEXIST) {
                    RECYCLE_LOG("attributes left in %s/%s: no %s in the bin (%m)", pCtx->szSharePath,
                                JoinRel(realDir, kAttrDirName).c_str(), kAttrDirName);
                    return -1;
                }
                binEaFd = OpenDirAt(pCtx->targetFd.get(), kAttrDirName);
            }
            if (!binEaFd.valid()) {
                RECYCLE_LOG("attributes left in %s/%s: no %s in the bin (%m)", pCtx->szSharePath,
                            JoinRel(realDir, kAttrDirName).c_str(), kAttrDirName);
                return -1;
            }
        }
        std::string to;
        if (RenameAttrDirFree(eaFd.get(), name.c_str(), binEaFd.get(), &to) != 0) {
            if (errno == ENOENT)
                continue;  // gone since the listing
            RECYCLE_LOG("attributes left in %s/%s/%s (%m)", pCtx->szSharePath, JoinRel(realDir, kAttrDirName).c_str(),
                        name.c_str());
            rc = -1;
            continue;
        }
        RECYCLE_LOG("attributes without their file moved: %s/%s/%s -> %s/%s/%s/%s", pCtx->szSharePath,
                    JoinRel(realDir, kAttrDirName).c_str(), name.c_str(), pCtx->szSharePath, pCtx->binName.c_str(),
                    JoinRel(pCtx->targetBinRel, kAttrDirName).c_str(), to.c_str());
    }
    if (sys::Unlinkat(dirFd, kAttrDirName, AT_REMOVEDIR) != 0 && errno != ENOENT)
        rc = -1;
    return rc;
}

int RemoveForGoodAt(int parentFd, const char *szName, const struct stat &st, IdentityGuard *pIdentity) {
    if (S_ISDIR(st.st_mode)) {
        if (RemoveTreeAt(parentFd, szName) != 0) {
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            return -1;
        }
    } else if (sys::Unlinkat(parentFd, szName, 0) != 0) {
        RECYCLE_ERR(ERR_REMOVE_FAILED);
        return -1;
    }
    // The next file of that name must not inherit the attributes.
    RemoveAttributesOf(parentFd, szName, pIdentity);
    return 0;
}

int UnlinkFileWithSharePath(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly) {
    IdentityGuard identity;
    if (identity.Save() != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    const int rc = UnlinkFileToBin(szSharePath, szRelativePath, blCaseless, blAdminOnly, &identity);
    // A failed restore is recorded on every way out, over the reason of a
    // call that failed already: a caller left with another identity must
    // learn of it. The result is the call's.
    if (identity.Restore() != 0)
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
    return rc;
}

int UnlinkDirectly(const char *szPath, int blCaseless) {
    if (strlen(szPath) >= kPathMax) {  // a cut path would name another file
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueFd parentFd;
    std::string name;
    struct stat st;
    if (OpenForRemoval(szPath, blCaseless, &parentFd, &name, &st) != 0)
        return -1;
    std::string share, binRel;
    if (BinOfPath(szPath, blCaseless, &share, &binRel) && binRel.find('/') != std::string::npos)
        return RemoveForGoodJournaled(parentFd.get(), name.c_str(), st, nullptr, share.c_str(), binRel,
                                      JournalKind::kLeftForGood);
    return RemoveForGoodAt(parentFd.get(), name.c_str(), st);
}

}  // namespace vornrecycle
