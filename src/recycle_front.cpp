// The moves of a file-system front: the mover's core (MoveFileAt) on a
// directory the front holds and a name in it, under the identity of the
// requesting thread.
//
// The front resolved the directory itself, so where it lies is asked of the
// descriptor (its real path below the share), never of a path the caller
// gave. Each call saves the thread's identity, takes root only for the work
// in the bin and puts the identity back on every way out.
#define RECYCLE_LOG_NAME "recycle_front.cpp"

#include "internal/recycle_front.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include "internal/fs_at.h"
#include "internal/identity.h"
#include "internal/recycle_dtime.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vornrecycle {
namespace {

// A second descriptor on the directory dirFd (O_PATH).
UniqueFd DupDir(int dirFd) {
    return UniqueFd(sys::Openat(dirFd, ".", O_PATH | O_DIRECTORY));
}

// One call's mover on the front's share: what MoveContextOpen makes from a
// path, made from the share held by the front.
int ContextFor(const FrontShare &share, IdentityGuard *pIdentity, MoveContext *pCtx, const FrontMoved *pMoved) {
    pCtx->szSharePath = share.sharePath.c_str();
    pCtx->sharedJournal = share.journal.get();
    if (pMoved && pMoved->caller) {
        pCtx->callerPid = pMoved->caller->pid;
        pCtx->szProgram = pMoved->caller->program.c_str();
    }
    pCtx->blCaseless = share.blCaseless;
    pCtx->blAdminOnly = share.blAdminOnly;
    pCtx->identity = pIdentity;
    pCtx->realShare = share.realShare;
    // The front holds the share for its life, longer than any call.
    pCtx->shareFd = SharedFd::Lent(share.shareFd.get());
    if (!pCtx->shareFd.valid()) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    pCtx->blHoldTargets = true;
    return 0;
}

// The name's place below the share: *pRealDir (parentFd's real path) and
// *pRel (with the name). The name must be one component the front found in
// the directory. 0, or -1 recorded.
int PlaceOfName(const FrontShare &share, int parentFd, const char *szName, std::string *pRealDir,
                std::string *pRel) {
    if (!szName || !*szName || strchr(szName, '/') || strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (RealDirBelowShare(share.realShare, parentFd, pRealDir) != 0)
        return -1;
    *pRel = pRealDir->empty() ? std::string(szName) : *pRealDir + "/" + szName;
    std::string normal;
    if (NormaliseRelative(pRel->c_str(), &normal) != RelPath::kOk) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);  // an attribute directory's name
        return -1;
    }
    return 0;
}

// Runs work with the thread's identity saved in a guard and put back after,
// on every way out; a failed restore is recorded over the call's reason (a
// caller left with another identity must learn of it), the result stays the
// call's. No exception leaves.
template <typename Work>
int WithIdentity(Work work) {
    IdentityGuard identity;
    int rc = -1;
    try {
        if (identity.Save() != 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        rc = work(&identity);
    } catch (const std::bad_alloc &) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        rc = -1;
    } catch (...) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        rc = -1;
    }
    if (identity.Restore() != 0)
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
    return rc;
}

// The record of a version taken back (as root): it left the bin as it came.
void JournalVersionLeft(const FrontVersion &version, uid_t uid) {
    if (!version.journal)
        return;
    const std::string &path = version.where.binPath, &share = version.sharePath;
    JournalRecord r;
    r.time = static_cast<int64_t>(time(nullptr));
    r.uid = static_cast<uint32_t>(uid);
    r.pid = version.keptFor.pid;
    r.program = version.keptFor.program;
    r.binRel = path.compare(0, share.size(), share) == 0 && path.size() > share.size() + 1
                   ? path.substr(share.size() + 1)
                   : path;
    r.size = version.size;
    r.inode = static_cast<uint64_t>(version.ino);
    r.kind = JournalKind::kLeftRestored;
    (void)version.journal->Append(share.c_str(), &r, 1);
}

// FrontVersionUndo's work, which may throw.
void UndoVersion(FrontVersion *pVersion) {
    const int savedCode = VLIBCErrGet();
    const std::string savedFile = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
    const int savedLine = VLIBCErrorGetLine();
    bool blRestored = true;
    {
        IdentityGuard identity;
        if (identity.Save() == 0 && identity.BecomeRoot() == 0) {
            const int dirFd = pVersion->binDirFd.get();
            const char *szName = pVersion->name.c_str();
            struct stat st;
            // Only while the name still leads to the version: a cleaner may
            // have taken it, and another file may stand there since.
            if (sys::Fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == pVersion->dev &&
                st.st_ino == pVersion->ino && S_ISREG(st.st_mode)) {
                if (sys::Unlinkat(dirFd, szName, 0) == 0) {
                    (void)VORNEARemove(FdPath(dirFd, szName).c_str(), VORN_FSTYPE_UNKNOWN, nullptr);
                    JournalVersionLeft(*pVersion, identity.Uid());
                } else
                    RECYCLE_LOG("version not taken back: %s (%m)", pVersion->where.binPath.c_str());
            }
        } else {
            RECYCLE_LOG("version not taken back: %s (no root)", pVersion->where.binPath.c_str());
        }
        blRestored = identity.Restore() == 0;
    }
    // Nothing to report but a thread left with another identity.
    if (!blRestored) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return;
    }
    VLIBCErrSetEx(savedCode, savedFile.c_str(), savedLine);
}

}  // namespace

int FrontShareOpen(FrontShare *pShare, const char *szSharePath, int shareFd, int blCaseless, int blAdminOnly) {
    if (!pShare || !szSharePath || !*szSharePath) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    FrontShare share;
    share.sharePath = szSharePath;
    share.shareFd = DupDir(shareFd);
    if (!share.shareFd.valid() || !RealPathOfFd(share.shareFd.get(), &share.realShare)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    share.blCaseless = blCaseless;
    share.blAdminOnly = blAdminOnly;
    *pShare = std::move(share);
    return 0;
}

int FrontMoveAt(const FrontShare &share, int parentFd, const char *szName, FrontMoved *pOut) {
    return WithIdentity([&](IdentityGuard *pIdentity) -> int {
        std::string realDir, rel;
        if (PlaceOfName(share, parentFd, szName, &realDir, &rel) != 0)
            return -1;
        // As the caller: the name is looked at with the caller's rights.
        struct stat st;
        if (sys::Fstatat(parentFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (InBin(rel, share.blCaseless)) {
            if (RemoveForGoodAt(parentFd, szName, st, pIdentity) != 0)
                return -1;
            const FrontCaller *caller = pOut ? pOut->caller : nullptr;
            JournalLeftBin(share.sharePath.c_str(), share.journal.get(), pIdentity, rel, st,
                           JournalKind::kLeftForGood, caller ? caller->pid : 0,
                           caller ? caller->program.c_str() : nullptr);
            if (pOut) {
                pOut->relPath = rel;
                pOut->binPath.clear();
            }
            return 0;
        }
        MoveContext ctx;
        if (ContextFor(share, pIdentity, &ctx, pOut) != 0)
            return -1;
        if (MoveFileAt(&ctx, parentFd, realDir, szName, st, S_ISLNK(st.st_mode) ? MoveKind::kLink : MoveKind::kFile) !=
            0)
            return -1;
        if (pOut) {
            pOut->relPath = rel;
            pOut->binPath = ctx.placedPath;
        }
        return 0;
    });
}

int FrontMoveReplacedAt(const FrontShare &share, int parentFd, const char *szName, const struct stat &st,
                        int placeDirFd, const char *szPlaceName, FrontMoved *pOut) {
    return WithIdentity([&](IdentityGuard *pIdentity) -> int {
        std::string srcDir, srcRel, placeDir, rel;
        if (PlaceOfName(share, parentFd, szName, &srcDir, &srcRel) != 0 ||
            PlaceOfName(share, placeDirFd, szPlaceName, &placeDir, &rel) != 0)
            return -1;
        struct stat now;
        if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ||
            sys::Fstatat(parentFd, szName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino || (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (InBin(rel, share.blCaseless) || InBin(srcRel, share.blCaseless)) {
            RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);  // the bin's own files are not kept in it
            return -1;
        }
        MoveContext ctx;
        if (ContextFor(share, pIdentity, &ctx, pOut) != 0)
            return -1;
        ctx.szPlaceName = szPlaceName;
        ctx.placeDirFd = placeDirFd;
        if (MoveFileAt(&ctx, parentFd, placeDir, szName, now, MoveKind::kReplaced) != 0)
            return -1;
        if (pOut) {
            pOut->relPath = rel;
            pOut->binPath = ctx.placedPath;
        }
        return 0;
    });
}

int FrontKeepVersionAt(const FrontShare &share, int parentFd, const char *szName, const struct stat &st,
                       FrontVersion *pOut) {
    return WithIdentity([&](IdentityGuard *pIdentity) -> int {
        std::string realDir, rel;
        if (PlaceOfName(share, parentFd, szName, &realDir, &rel) != 0)
            return -1;
        // The front's status must still be what the name leads to.
        struct stat now;
        if (!S_ISREG(st.st_mode) || sys::Fstatat(parentFd, szName, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (InBin(rel, share.blCaseless)) {  // no bin for the bin's own files
            RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
            return -1;
        }
        MoveContext ctx;
        if (ContextFor(share, pIdentity, &ctx, &pOut->where) != 0)
            return -1;
        if (MoveFileAt(&ctx, parentFd, realDir, szName, now, MoveKind::kLinkVersion) != 0)
            return -1;
        FrontVersion version;
        version.binDirFd = DupDir(ctx.targetFd.get());
        if (!version.binDirFd.valid()) {
            // Kept, but it could not be taken back: the front goes on, the
            // version stays in the bin.
            RECYCLE_LOG("version kept without a way back: %s", ctx.placedPath.c_str());
        }
        version.name = ctx.placedName;
        version.dev = now.st_dev;
        version.ino = now.st_ino;
        version.where.relPath = rel;
        version.where.binPath = ctx.placedPath;
        version.journal = share.journal;
        version.sharePath = share.sharePath;
        version.size = static_cast<uint64_t>(now.st_size);
        if (pOut && pOut->where.caller)
            version.keptFor = *pOut->where.caller;
        if (pOut)
            *pOut = std::move(version);
        return 0;
    });
}

void FrontVersionUndo(FrontVersion *pVersion) {
    if (!pVersion || !pVersion->binDirFd.valid() || pVersion->name.empty())
        return;
    try {
        UndoVersion(pVersion);
    } catch (...) {
        RECYCLE_LOG("version not taken back: %s (out of memory)", pVersion->where.binPath.c_str());
    }
    pVersion->binDirFd.reset();
    pVersion->name.clear();
}

int FrontCopyVersionAt(const FrontShare &share, int parentFd, const char *szName, int fileFd, FrontMoved *pOut) {
    return WithIdentity([&](IdentityGuard *pIdentity) -> int {
        std::string realDir, rel;
        if (PlaceOfName(share, parentFd, szName, &realDir, &rel) != 0)
            return -1;
        struct stat st, named;
        if (sys::Fstat(fileFd, &st) != 0) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        // A file of more names keeps its content under the others; an empty
        // one has none to keep.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size == 0) {
            RECYCLE_ERR(ERR_BAD_PARAMETERS);
            return -1;
        }
        if (sys::Fstatat(parentFd, szName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        if (InBin(rel, share.blCaseless)) {
            RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
            return -1;
        }
        MoveContext ctx;
        if (ContextFor(share, pIdentity, &ctx, pOut) != 0)
            return -1;
        ctx.copyFromFd = fileFd;
        if (MoveFileAt(&ctx, parentFd, realDir, szName, st, MoveKind::kCopyVersion) != 0)
            return -1;
        if (pOut) {
            pOut->relPath = rel;
            pOut->binPath = ctx.placedPath;
        }
        return 0;
    });
}

}  // namespace vornrecycle
