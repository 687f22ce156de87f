// Moving a directory tree of a share into its bin, file by file.
//
// The walk goes from descriptor to descriptor with the caller's identity;
// each file is moved by the file mover's core under the one identity guard
// of the call. Mount points (by the table, or by a device or mount that
// differs from the parent's) are never entered or removed.
#define RECYCLE_LOG_NAME "recycle_unlink.cpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "internal/fs_at.h"
#include "internal/identity.h"
#include "internal/path_buf.h"
#include "internal/recycle_exclude.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vornrecycle {
namespace {

bool InTable(const VSZHASH *pMountHash, const std::string &path) {
    return VLIBCSzHashGetValue(pMountHash, path.c_str()) != nullptr;
}

// Whether dirFd holds nothing but its attribute directory (and its listing
// could be read to its end).
bool OnlyAttrDirLeft(int dirFd, bool *pHasAttrDir) {
    *pHasAttrDir = false;
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kReport;
    opts.blStatEntries = false;
    opts.blNamesOnly = true;  // names and kinds only: no directory is opened
    bool only = true;
    (void)ListDir(dirFd, opts, [&](const WalkItem &it) {
        if (it.kind == WalkKind::kAttrDir) {
            *pHasAttrDir = true;
            return WalkStep::kContinue;
        }
        only = false;
        return WalkStep::kStop;
    });
    return only;
}

// The tree move of one call: files go to the bin by the file mover's core,
// links are removed, directories once their content is gone. The walker
// runs with the caller's identity; mount points (by the table, or by a
// mount that differs from the parent's) are never entered or removed.
struct TreeMove {
    MoveContext *ctx;
    const VSZHASH *mounts;
    std::string realRel;  // the tree's top below the share
    std::string full;     // scratch: the entry's path for the table and texts

    // The share path of the walk's entry: false when it does not fit.
    bool Full(const WalkItem &it) {
        full.assign(ctx->szSharePath);
        full += '/';
        if (!realRel.empty()) {
            full += realRel;
            full += '/';
        }
        full += it.szPath;
        return !it.blPathCut && full.size() < kPathMax;
    }

    // Once a directory's content is done: what is left of its attributes
    // (those of files moved by an earlier call that stopped before their
    // attributes followed) goes into the bin when the caller may remove the
    // directory, then the directory itself (only while its name still leads
    // to it). dirRel: the directory below the share. 0 or -1 (recorded).
    int Finish(int parentFd, const char *szName, int dirFd, const struct stat &st, const std::string &dirRel) {
        bool hasAttrDir = false;
        if (OnlyAttrDirLeft(dirFd, &hasAttrDir) && hasAttrDir && sys::Faccessat(parentFd, ".", W_OK | X_OK, AT_EACCESS) == 0) {
            if (ctx->identity->BecomeRoot() != 0) {
                RECYCLE_ERR(ERR_SYSTEM_FAILED);
                return -1;
            }
            (void)MoveLeftAttributesAt(ctx, dirFd, dirRel);
            if (ctx->identity->DropRoot() != 0) {
                RECYCLE_ERR(ERR_SYSTEM_FAILED);
                ctx->fatal = true;
                return -1;
            }
        }
        if (RemoveInspected(parentFd, szName, &st) != 0) {
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            return -1;
        }
        return 0;
    }

    // Whether the share's rules exclude the file of the walk's entry (in
    // relDir below the share); if so it is deleted for good here, with the
    // caller's identity the walk runs with, from the name the walk
    // inspected. Its attributes go with it.
    bool Excluded(const WalkItem &it, const std::string &relDir) {
        std::string fileRel = relDir;
        if (!fileRel.empty())
            fileRel += '/';
        fileRel += it.szName;
        if (!ctx->exclude->ForGood(fileRel, it.pSt->st_size))
            return false;
        RECYCLE_LOG("excluded, deleted for good=%s", full.c_str());
        int rc = 0, err = 0;
        if (RemoveInspected(it.parentFd, it.szName, it.pSt) != 0) {
            err = errno;
            RECYCLE_LOG("cannot delete for good=%s: %m", full.c_str());
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            rc = -1;
        } else {
            RemoveAttributesOf(it.parentFd, it.szName, ctx->identity);
            if (ctx->identity->IsRoot() && ctx->identity->Uid() != 0)
                ctx->fatal = true;  // root could not be given up again (recorded)
        }
        if (ctx->onExcluded) {
            errno = err;
            (*ctx->onExcluded)(fileRel, *it.pSt, rc);
        }
        return true;
    }

    WalkStep Item(const WalkItem &it) {
        if (ctx->fatal)
            return WalkStep::kStop;
        switch (it.kind) {
        case WalkKind::kDir:
            if (!Full(it)) {
                RECYCLE_LOG("path too long, left in place=%s", it.szPath);
                return WalkStep::kSkip;
            }
            if (InTable(mounts, full)) {
                RECYCLE_LOG("prevent rm mount point=%s", full.c_str());
                return WalkStep::kSkip;
            }
            return WalkStep::kContinue;
        case WalkKind::kMount:
            (void)Full(it);
            RECYCLE_LOG("prevent rm mount point=%s", full.c_str());
            return WalkStep::kContinue;
        case WalkKind::kFile: {
            if (!Full(it)) {
                RECYCLE_LOG("path too long, left in place=%s", it.szPath);
                return WalkStep::kContinue;
            }
            const char *slash = strrchr(it.szPath, '/');
            std::string relDir = realRel;
            if (slash) {
                if (!relDir.empty())
                    relDir += '/';
                relDir.append(it.szPath, static_cast<size_t>(slash - it.szPath));
            }
            if (ctx->exclude && Excluded(it, relDir))
                return ctx->fatal ? WalkStep::kStop : WalkStep::kContinue;
            (void)MoveFileAt(ctx, it.parentFd, relDir, it.szName, *it.pSt);
            return ctx->fatal ? WalkStep::kStop : WalkStep::kContinue;
        }
        case WalkKind::kLink:
            if (!Full(it)) {
                RECYCLE_LOG("path too long, left in place=%s", it.szPath);
                return WalkStep::kContinue;
            }
            RECYCLE_LOG("unlink symlink=%s", full.c_str());
            (void)sys::Unlinkat(it.parentFd, it.szName, 0);
            return WalkStep::kContinue;
        case WalkKind::kDirPost: {
            if (!Full(it))  // entered only when it fitted: its attributes stay with it
                return WalkStep::kContinue;
            std::string dirRel = realRel;
            if (!dirRel.empty())
                dirRel += '/';
            dirRel += it.szPath;
            (void)Finish(it.parentFd, it.szName, it.dirFd, *it.pSt, dirRel);
            return ctx->fatal ? WalkStep::kStop : WalkStep::kContinue;
        }
        default:  // other kinds stay; what could not be read keeps its directory
            return WalkStep::kContinue;
        }
    }

    // Moves the content of the directory szName of parentFd (dirFd open on
    // it), then removes it.
    int Run(int parentFd, const char *szName, UniqueFd dirFd) {
        struct stat dirSt;
        if (sys::Fstat(dirFd.get(), &dirSt) != 0) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        WalkOptions opts;
        opts.attrDirs = AttrDirs::kSkip;  // attributes follow their files
        opts.blAttrDirAnyCase = true;
        opts.blPostOrder = true;
        (void)Walk(dirFd.get(), opts, [this](const WalkItem &it) { return Item(it); });
        if (ctx->fatal)
            return -1;
        return Finish(parentFd, szName, dirFd.get(), dirSt, realRel);
    }
};

int RmDirTree(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
              PVSZHASH pMountHash, IdentityGuard *pIdentity, const ExcludeRules *pExclude,
              const ExcludedFn *pOnExcluded) {
    std::string rel;
    if (NormaliseRelative(szRelativePath, &rel) != RelPath::kOk) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    const std::string typedFull = std::string(szSharePath) + "/" + rel;
    if (typedFull.size() >= kPathMax) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    MoveContext ctx;
    if (MoveContextOpen(&ctx, szSharePath, blCaseless, blAdminOnly, pIdentity) != 0)
        return -1;
    ctx.dropRootAfterEach = true;
    ctx.exclude = pExclude && pExclude->Any() ? pExclude : nullptr;
    ctx.onExcluded = pOnExcluded;
    SourceAt src;
    if (ResolveSource(&ctx, rel, &src) != 0)
        return -1;
    const UniqueFd &parentFd = src.parentFd;
    const std::string &realName = src.realName, &realRel = src.realRel;
    const struct stat &st = src.st;
    const std::string full = std::string(szSharePath) + "/" + realRel;
    if (S_ISLNK(st.st_mode)) {
        RECYCLE_LOG("unlink symlink=%s", typedFull.c_str());
        if (sys::Unlinkat(parentFd.get(), realName.c_str(), 0) != 0) {
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            return -1;
        }
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    if (InTable(pMountHash, typedFull) || InTable(pMountHash, full)) {
        RECYCLE_LOG("prevent rm mount point=%s", typedFull.c_str());
        return 0;
    }
    UniqueFd dirFd(OpenDirAt(parentFd.get(), realName.c_str()));
    if (!dirFd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    if (IsMountPointFd(dirFd.get())) {
        RECYCLE_LOG("prevent rm mount point=%s", typedFull.c_str());
        return 0;
    }
    if (InBin(realRel, blCaseless)) {
        dirFd.reset();
        return RemoveForGoodJournaled(parentFd.get(), realName.c_str(), st, pIdentity, szSharePath, realRel,
                                      JournalKind::kLeftForGood);
    }
    ctx.batchJournal = true;
    TreeMove move{&ctx, pMountHash, realRel, std::string()};
    const int rc = move.Run(parentFd.get(), realName.c_str(), std::move(dirFd));
    JournalFlush(&ctx);
    return rc;
}

}  // namespace

int RmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
                         struct VSzHash *pMountHash, const ExcludeRules *pExclude, const ExcludedFn *pOnExcluded) {
    IdentityGuard identity;
    if (identity.Save() != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    const int rc =
        RmDirTree(szSharePath, szRelativePath, blCaseless, blAdminOnly, pMountHash, &identity, pExclude, pOnExcluded);
    if (identity.Restore() != 0)  // recorded on every way out, as for one file
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
    return rc;
}

int MountTableBuild(UniqueSzHash *pHash) {
    UniqueSzHash hash(VLIBCSzHashAlloc(512));
    if (!hash) {
        RECYCLE_ERR(ERR_ALLOC_FAILED);
        return -1;
    }
    {
        UniqueSzList list(VLIBCSzListAlloc(512));
        if (!list) {
            RECYCLE_ERR(ERR_ALLOC_FAILED);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);  // what the table step reports
            return -1;
        }
        if (FSPathEnum(0, Out(list)) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        for (int i = 0; i < list->nItem; ++i) {
            const char *szMount = VLIBCSzListGet(list.get(), i);
            if (szMount)
                (void)VLIBCSzHashSetValue(Out(hash), szMount, "1");
        }
    }
    *pHash = std::move(hash);
    return 0;
}

}  // namespace vornrecycle
