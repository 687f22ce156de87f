// The attributes of a file deleted for good.
//
// The library writes a file's attributes ("@eaDir/<name>" beside it) as
// root, so a caller who is not root and deletes the file for good cannot
// remove them with the kernel's checks alone. The caller's right to remove
// the file (the unlink that just succeeded with the caller's identity) is the
// right to remove its attributes: what the caller's identity cannot remove,
// root removes, from the directory descriptor the file was removed from,
// following no link, and only what the library itself would have made there.
#define RECYCLE_LOG_NAME "recycle_unlink.cpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/fs_at.h"
#include "internal/identity.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "vornsvc.h"

namespace vornrecycle {
namespace {

// Whether "@eaDir/<szName>" of parentFd is there; *pEaFd gets "@eaDir".
bool AttrDirThere(int parentFd, const char *szName, UniqueFd *pEaFd) {
    pEaFd->reset(sys::Openat(parentFd, kAttrDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    struct stat st;
    return pEaFd->valid() && sys::Fstatat(pEaFd->get(), szName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// As root: removes the attribute directory szName of the attribute directory
// eaFd, when both are real directories on one mount that belong to root or
// to uOwner (the caller). Only what is not a directory is removed inside it:
// attribute files. 0 when it is gone.
int RemoveAttrDirAsRoot(int eaFd, const char *szName, uid_t uOwner) {
    struct stat eaSt, st;
    if (sys::Fstat(eaFd, &eaSt) != 0 || (eaSt.st_uid != 0 && eaSt.st_uid != uOwner))
        return -1;
    UniqueFd dirFd(OpenDirAt(eaFd, szName));
    if (!dirFd.valid() || sys::Fstat(dirFd.get(), &st) != 0 || st.st_dev != eaSt.st_dev ||
        (st.st_uid != 0 && st.st_uid != uOwner) || IsMountPointFd(dirFd.get()))
        return -1;
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kWalk;  // a name like any other in here
    bool listed = true;
    (void)ListDir(dirFd.get(), opts, [&](const WalkItem &it) {
        switch (it.kind) {
        case WalkKind::kFile:
        case WalkKind::kLink:
        case WalkKind::kOther:
            (void)sys::Unlinkat(it.parentFd, it.szName, 0);
            break;
        case WalkKind::kError:
            if (it.nDepth == 0)
                listed = false;
            break;
        default:
            break;
        }
        return WalkStep::kContinue;
    });
    if (!listed)
        return -1;
    return sys::Unlinkat(eaFd, szName, AT_REMOVEDIR);
}

}  // namespace

void RemoveAttributesOf(int parentFd, const char *szName, IdentityGuard *pIdentity) {
    // What happens here never changes the call's result or its record.
    const int savedCode = VLIBCErrGet();
    const std::string savedFile = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
    const int savedLine = VLIBCErrorGetLine();
    const bool removed = VORNEARemove(FdPath(parentFd, szName).c_str(), 0, nullptr) >= 0;
    const int eaErr = VLIBCErrGet();
    VLIBCErrSetEx(savedCode, savedFile.c_str(), savedLine);
    UniqueFd eaFd;
    if (removed || !AttrDirThere(parentFd, szName, &eaFd))
        return;

    IdentityGuard local;
    IdentityGuard *guard = pIdentity;
    if (!guard && local.Save() == 0)
        guard = &local;
    bool gone = false;
    bool stuck = false;  // root could not be given up again
    if (guard && !guard->IsRoot() && guard->BecomeRoot() == 0) {
        gone = RemoveAttrDirAsRoot(eaFd.get(), szName, guard->Uid()) == 0;
        stuck = guard == &local ? local.Restore() != 0 : guard->DropRoot() != 0;
    }
    if (stuck)
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
    if (!gone) {
        std::string dir;
        if (!RealPathOfFd(parentFd, &dir))
            dir = "?";
        RECYCLE_LOG("attributes stayed: %s/%s/%s [0x%04X]", dir.c_str(), kAttrDirName, szName, eaErr);
    }
}

}  // namespace vornrecycle
