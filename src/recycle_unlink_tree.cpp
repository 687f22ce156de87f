// Moving a directory tree of a share into its bin, file by file.
//
// The walk goes from descriptor to descriptor with the caller's identity;
// each file is moved by the file mover's core under the one identity guard
// of the call. Mount points (by the table, or by a device or mount that
// differs from the parent's) are never entered or removed.
#define RECYCLE_LOG_NAME "recycle_unlink.cpp"

#include <dirent.h>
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
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vornrecycle {
namespace {

bool InTable(const VSZHASH *pMountHash, const std::string &path) {
    return VLIBCSzHashGetValue(pMountHash, path.c_str()) != nullptr;
}

std::string JoinRel(const std::string &a, const std::string &b) {
    return a.empty() ? b : a + "/" + b;
}

struct Walk {
    MoveContext *ctx;
    const VSZHASH *mounts;

    // Whether dirFd holds nothing but its attribute directory.
    static bool OnlyAttrDirLeft(int dirFd, bool *pHasAttrDir) {
        *pHasAttrDir = false;
        UniqueDir dir(OpenDirStream(dirFd));
        if (!dir)
            return false;
        while (struct dirent *e = sys::Readdir(dir.get())) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            if (strcmp(e->d_name, kAttrDirName) != 0)
                return false;
            *pHasAttrDir = true;
        }
        return true;
    }

    // Moves the content of the directory szName of parentFd (realRel below
    // the share, dirFd already open on it), then removes it.
    int Dir(int parentFd, const char *szName, UniqueFd dirFd, const std::string &realRel) {
        struct stat dirSt;
        if (sys::Fstat(dirFd.get(), &dirSt) != 0) {
            RECYCLE_ERR(ERR_STAT_FAILED);
            return -1;
        }
        UniqueDir dir(sys::Fdopendir(dirFd.get()));
        if (!dir) {
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        (void)dirFd.release();
        const int fd = dirfd(dir.get());
        const std::string full = std::string(ctx->szSharePath) + "/" + realRel;
        while (struct dirent *e = sys::Readdir(dir.get())) {
            if (ctx->fatal)
                return -1;
            const char *name = e->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            // Attribute files follow their files; what is left there goes
            // with the directory.
            if (IsAttrDirName(name))
                continue;
            struct stat st;
            if (sys::Fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::string childFull = full + "/" + name;
            if (childFull.size() >= kPathMax)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != dirSt.st_dev || InTable(mounts, childFull)) {
                    RECYCLE_LOG("prevent rm mount point=%s", childFull.c_str());
                    continue;
                }
                UniqueFd child(OpenDirAt(fd, name));
                if (!child.valid())
                    continue;
                if (IsMountPointFd(child.get())) {
                    RECYCLE_LOG("prevent rm mount point=%s", childFull.c_str());
                    continue;
                }
                (void)Dir(fd, name, std::move(child), JoinRel(realRel, name));
            } else if (S_ISREG(st.st_mode)) {
                std::string relDir = realRel;
                (void)MoveFileAt(ctx, fd, relDir, name, st);
            } else if (S_ISLNK(st.st_mode)) {
                RECYCLE_LOG("unlink symlink=%s", childFull.c_str());
                (void)sys::Unlinkat(fd, name, 0);
            }
        }
        if (ctx->fatal)
            return -1;
        // Attributes that belong to no file any more go with their directory,
        // when the caller may remove it and nothing else is left.
        bool hasAttrDir = false;
        if (OnlyAttrDirLeft(fd, &hasAttrDir) && hasAttrDir && sys::Faccessat(parentFd, ".", W_OK | X_OK, AT_EACCESS) == 0) {
            if (ctx->identity->BecomeRoot() != 0) {
                RECYCLE_ERR(ERR_SYSTEM_FAILED);
                return -1;
            }
            (void)RemoveTreeAt(fd, kAttrDirName);
            if (ctx->identity->DropRoot() != 0) {
                RECYCLE_ERR(ERR_SYSTEM_FAILED);
                ctx->fatal = true;
                return -1;
            }
        }
        if (sys::Unlinkat(parentFd, szName, AT_REMOVEDIR) != 0) {
            RECYCLE_ERR(ERR_REMOVE_FAILED);
            return -1;
        }
        return 0;
    }
};

int RmDirTree(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
              PVSZHASH pMountHash, IdentityGuard *pIdentity) {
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
        return RemoveForGoodAt(parentFd.get(), realName.c_str(), st);
    }
    Walk walk{&ctx, pMountHash};
    return walk.Dir(parentFd.get(), realName.c_str(), std::move(dirFd), realRel);
}

}  // namespace

int RmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
                         struct VSzHash *pMountHash) {
    IdentityGuard identity;
    if (identity.Save() != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    const int rc = RmDirTree(szSharePath, szRelativePath, blCaseless, blAdminOnly, pMountHash, &identity);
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
