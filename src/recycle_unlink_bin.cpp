// Recycle bins: making a bin with its rights and its folder file.
#define RECYCLE_LOG_NAME "recycle_unlink.cpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <new>
#include <string>

#include "internal/fs_at.h"
#include "internal/path_buf.h"
#include "internal/recycle_bin.h"
#include "internal/recycle_log.h"
#include "internal/recycle_path.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "internal/walk.h"
#include "vornrecycle.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace vornrecycle {
namespace {

// ACL entry of a new bin (the values are the platform's).
constexpr int kAclTypeAdminOnly = 4;
constexpr int kAclTypeOpen = 8;
constexpr unsigned kAclId = 101;
constexpr unsigned kAclMask = 0x1FFF;
constexpr unsigned short kAclEntryFlags = 6;

// File systems of the FAT family, which keep no owner: every entry shows the
// owner the mount gives.
constexpr long kFatMagic = 0x4d44;         // msdos, vfat
constexpr long kExfatMagic = 0x2011BAB0;   // exfat

// Modes of a new bin where the volume has no ACLs.
constexpr mode_t kBinModeAdminOnly = 0700;
constexpr mode_t kBinModeOpen = 01777;

// The three lines of the folder file of a bin, 74 bytes.
void FormatFolderFile(PathBuf *pText) {
    pText->Format("[.ShellClassInfo]\n");
    pText->Append("IconFile=%%SystemRoot%%\\system32\\SHELL32.dll\n");
    pText->Append("IconIndex=32\n");
}

// Writes the folder file's content to fileFd, made as szName in binFd, and
// tells the kernel of it. 0, or -1 recorded.
int WriteFolderFile(int binFd, const char *szName, int fileFd) {
    PathBuf text;
    FormatFolderFile(&text);
    const size_t cbText = text.size();
    if (sys::Write(fileFd, text.c_str(), cbText) != static_cast<ssize_t>(cbText)) {
        RECYCLE_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (VORNSysBinNotifyAt(binFd, szName, VORN_BIN_CMD_FILE) < 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    (void)sys::Fchmod(fileFd, 0666);
    return 0;
}

// Times a name of the folder file's replacement is drawn.
constexpr int kFolderFileTries = 8;

// ".desktop.ini.<16 hex digits of the kernel's randomness>".
bool FolderFileTempName(std::string *pName) {
    std::string hex;
    if (!RandomHex(&hex))
        return false;
    *pName = std::string(".") + kFolderFileName + "." + hex;
    return true;
}

// The empty folder file szName of binFd (a bin made on a full volume, or
// stopped at the write) is replaced by a written one: a new file of root's
// under an unpredictable name in the bin, renamed over it, so nothing is
// ever written through whatever the name leads to. 0, or -1 recorded (the
// empty file then stays).
int RepairFolderFile(int binFd, const char *szName) {
    std::string temp;
    UniqueFd fileFd;
    for (int i = 0; i < kFolderFileTries && !fileFd.valid(); ++i) {
        if (!FolderFileTempName(&temp)) {
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        fileFd = UniqueFd(sys::Openat(binFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
        if (!fileFd.valid() && errno != EEXIST)
            break;
    }
    if (!fileFd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    if (WriteFolderFile(binFd, temp.c_str(), fileFd.get()) != 0) {
        (void)sys::Unlinkat(binFd, temp.c_str(), 0);
        return -1;
    }
    if (sys::Renameat(binFd, temp.c_str(), binFd, szName) != 0) {
        RECYCLE_ERR(ERR_RENAME_FAILED);
        (void)sys::Unlinkat(binFd, temp.c_str(), 0);
        return -1;
    }
    RECYCLE_LOG("empty folder file written again: %s", FdPath(binFd, szName).c_str());
    return 0;
}

// Makes the folder file of the bin binFd unless it is there. One that
// another caller created meanwhile counts as made. blRepair: an empty
// regular file there is written again (RepairFolderFile); anything else
// found there is left as it is.
int MakeFolderFile(int binFd, int blCaseless, bool blRepair = false) {
    struct stat st;
    std::string real = kFolderFileName;
    bool found = sys::Fstatat(binFd, kFolderFileName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && blCaseless == 1 && FindCaseless(binFd, kFolderFileName, &real)) {
        found = true;
        if (sys::Fstatat(binFd, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            blRepair = false;  // gone meanwhile: what is there now is left alone
    }
    if (found) {
        if (blRepair && S_ISREG(st.st_mode) && st.st_size == 0)
            return RepairFolderFile(binFd, real.c_str());
        return 0;
    }
    // Created, never opened through a link or over a file that appeared since.
    UniqueFd fileFd(sys::Openat(binFd, kFolderFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (!fileFd.valid()) {
        if (errno == EEXIST)
            return 0;
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return WriteFolderFile(binFd, kFolderFileName, fileFd.get());
}

}  // namespace

bool OwnershipKept(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true;
    return fs.f_type != kFatMagic && fs.f_type != kExfatMagic;
}

bool FindCaseless(int dirFd, const char *szName, std::string *pReal) {
    // Every name counts, whatever it is: what it leads to is the caller's.
    WalkOptions opts;
    opts.attrDirs = AttrDirs::kReport;
    opts.blStatEntries = false;
    opts.blNamesOnly = true;  // names and kinds only: no directory is opened
    bool found = false;
    int listErr = 0;
    (void)ListDir(dirFd, opts, [&](const WalkItem &it) {
        if (it.nDepth == 0) {
            listErr = it.iErrno;
        } else if (strcasecmp(it.szName, szName) == 0 && (!found || strcmp(it.szName, pReal->c_str()) < 0)) {
            *pReal = it.szName;
            found = true;
        }
        return WalkStep::kContinue;
    });
    if (!found && listErr) {
        errno = listErr;
        return false;
    }
    errno = found ? 0 : ENOENT;
    return found;
}

UniqueFd OpenChildDir(int dirFd, const char *szName, int blCaseless, std::string *pReal) {
    UniqueFd fd(OpenDirAt(dirFd, szName));
    if (fd.valid()) {
        if (pReal)
            *pReal = szName;
        return fd;
    }
    if (errno == ENOENT && blCaseless == 1) {
        std::string real;
        if (FindCaseless(dirFd, szName, &real)) {
            fd = OpenDirAt(dirFd, real.c_str());
            if (fd.valid() && pReal)
                *pReal = real;
        } else {
            errno = ENOENT;
        }
    }
    return fd;
}

namespace {

// Errors with which a file system refuses what it cannot hold (ownership,
// permission bits), also to root; 0 is a change that was taken silently.
bool RefusedByFileSystem(int iErr) {
    return iErr == 0 || iErr == EPERM || iErr == EINVAL || iErr == EOPNOTSUPP;
}

// Checks what a rights call left on disk against what it asked: owner 0:0
// and, for mode >= 0, those permission bits. A difference is accepted in one
// case only: root asked, the file system refused (or silently ignored) the
// change, and the directory shows the owner, group and permission bits of
// the directory that holds it, which is what a file system without
// ownership (the FAT family) gives every directory of the mount. 0, or -1
// with ERR_SYSTEM_FAILED.
int CheckRights(int parentFd, int dirFd, int mode, int chownErr, int chmodErr) {
    struct stat st;
    if (sys::Fstat(dirFd, &st) != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    const bool ownerOk = st.st_uid == 0 && st.st_gid == 0;
    const bool modeOk = mode < 0 || (st.st_mode & 07777) == static_cast<mode_t>(mode);
    if (ownerOk && modeOk)
        return 0;
    struct stat parentSt;
    if (geteuid() == 0 && RefusedByFileSystem(chownErr) && RefusedByFileSystem(chmodErr) &&
        sys::Fstat(parentFd, &parentSt) == 0 &&
        (ownerOk || (st.st_uid == parentSt.st_uid && st.st_gid == parentSt.st_gid)) &&
        (modeOk || (st.st_mode & 07777) == (parentSt.st_mode & 07777))) {
        RECYCLE_LOG("the file system keeps its own rights: mode %04o, owner %u:%u",
                    static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_gid));
        return 0;
    }
    RECYCLE_LOG("rights not set: mode %04o, owner %u:%u on disk (%s)", static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                strerror(chownErr ? chownErr : chmodErr ? chmodErr : EPERM));
    RECYCLE_ERR(ERR_SYSTEM_FAILED);
    return -1;
}

// Times bin creation looks again at "#recycle" when what it finds there
// changes under it (made meanwhile by another caller, or set aside).
constexpr int kBinTries = 8;

}  // namespace

// Mode and owner go through the descriptor, and the platform is given a path
// of that descriptor, so a link put in place of the name is never followed.
// What is on disk afterwards is checked against what was asked.
int AclChmodBinFd(int parentFd, const char *szName, int dirFd, int blAdminOnly) {
    const std::string path = FdPath(parentFd, szName);
    if (VORNACLIsSupport(path.c_str(), -1, 1)) {
        UniqueAcl acl(VORNACLAlloc(1));
        if (!acl) {
            RECYCLE_ERR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        acl->uFlags = 0;
        VORNACLENTRY &entry = acl->rgEntry[0];
        entry.iType = blAdminOnly == 1 ? kAclTypeAdminOnly : kAclTypeOpen;
        entry.uId = kAclId;
        entry.uMask = kAclMask;
        entry.wFlags = kAclEntryFlags;
        entry.iInherit = 1;
        entry.iReserved = 0;
        if (VORNACLSet(path.c_str(), -1, acl.get()) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        const int chownErr = sys::Fchown(dirFd, 0, 0) == 0 ? 0 : errno;
        return CheckRights(parentFd, dirFd, -1, chownErr, 0);
    }
    // An open bin is sticky: its users share the top, and none of them may
    // remove or rename what another one put there.
    const mode_t mode = blAdminOnly == 1 ? kBinModeAdminOnly : kBinModeOpen;
    const int chownErr = sys::Fchown(dirFd, 0, 0) == 0 ? 0 : errno;
    const int chmodErr = sys::Fchmod(dirFd, mode) == 0 ? 0 : errno;
    VORNACLFree(nullptr);
    return CheckRights(parentFd, dirFd, static_cast<int>(mode), chownErr, chmodErr);
}

int SetAside(int parentFd, const char *szName, const struct stat &seen, std::string *pAside) {
    for (int n = 1; n < INT_MAX; ++n) {
        const std::string aside = NumberedName(szName, n);
        if (sys::Renameat2(parentFd, szName, parentFd, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            if (errno != EINVAL && errno != ENOSYS)
                return -1;
            // A file system without RENAME_NOREPLACE. A directory cannot be
            // linked, so the free name is tested first; what can be replaced
            // if one appears there in between is an empty directory only.
            struct stat st;
            if (sys::Fstatat(parentFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            if (errno != ENOENT || sys::Renameat(parentFd, szName, parentFd, aside.c_str()) != 0)
                return -1;
        }
        // What went aside must be what was looked at. Another caller may
        // have set the same one aside and made the right one in its place:
        // that one goes back (nothing replaced), and the caller looks again.
        struct stat st;
        if (sys::Fstatat(parentFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) {
            (void)sys::Renameat2(parentFd, aside.c_str(), parentFd, szName, RENAME_NOREPLACE);
            pAside->clear();
            return 0;
        }
        *pAside = aside;
        return 0;
    }
    errno = EEXIST;
    return -1;
}

UniqueFd RecycleBinOpen(int shareFd, int blCaseless, int blAdminOnly, std::string *pBinName, bool blFolderFile) {
    for (int attempt = 0; attempt < kBinTries; ++attempt) {
        UniqueFd binFd(OpenChildDir(shareFd, kBinName, blCaseless, pBinName));
        if (binFd.valid()) {
            struct stat st;
            if (sys::Fstat(binFd.get(), &st) != 0) {
                RECYCLE_ERR(ERR_OPEN_FAILED);
                return UniqueFd();
            }
            if (st.st_uid == 0 || !OwnershipKept(binFd.get())) {
                if (blFolderFile && MakeFolderFile(binFd.get(), blCaseless, true) != 0)
                    return UniqueFd();
                return binFd;
            }
            // Made by someone else: whatever went in there would be theirs
            // to read and remove. It goes aside as it is, still theirs, and
            // the bin is made anew.
            std::string aside;
            if (SetAside(shareFd, pBinName->c_str(), st, &aside) != 0) {
                RECYCLE_LOG("cannot set aside the bin %s of owner %u (%m)", pBinName->c_str(),
                            static_cast<unsigned>(st.st_uid));
                RECYCLE_ERR(ERR_RENAME_FAILED);
                return UniqueFd();
            }
            if (!aside.empty())
                RECYCLE_LOG("bin %s of owner %u set aside as %s", pBinName->c_str(),
                            static_cast<unsigned>(st.st_uid), aside.c_str());
            continue;
        }
        if (errno != ENOENT) {  // a file or a link where the bin should be
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return UniqueFd();
        }
        if (sys::Mkdirat(shareFd, kBinName, 0777) != 0) {
            if (errno == EEXIST)  // another caller made it: look at it
                continue;
            RECYCLE_ERR(ERR_MKDIR_FAILED);
            return UniqueFd();
        }
        binFd = OpenChildDir(shareFd, kBinName, blCaseless, pBinName);
        struct stat st;
        if (!binFd.valid() || sys::Fstat(binFd.get(), &st) != 0) {  // replaced since the mkdir
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return UniqueFd();
        }
        if (st.st_uid != geteuid() && OwnershipKept(binFd.get()))  // not the one made here: look again
            continue;
        if (VORNSysBinNotifyAt(shareFd, pBinName->c_str(), VORN_BIN_CMD_DIR) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return UniqueFd();
        }
        if (AclChmodBinFd(shareFd, pBinName->c_str(), binFd.get(), blAdminOnly) != 0) {
            // Bin creation reports a failure of the rights as a system
            // failure; an ACL that could not be applied already says so.
            if (VLIBCErrGet() != ERR_SYSTEM_FAILED)
                RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return UniqueFd();
        }
        if (MakeFolderFile(binFd.get(), blCaseless) != 0)
            return UniqueFd();
        return binFd;
    }
    RECYCLE_ERR(ERR_MKDIR_FAILED);
    return UniqueFd();
}

// Makes the bin of szSharePath (a share or a home) and its folder file.
// An existing bin of root's is left as it is (one of anybody else's is set
// aside, see RecycleBinOpen); an existing folder file is never rewritten,
// except an empty one, which is written again (RepairFolderFile). A
// "#recycle" that is not a real directory counts as present but cannot be
// used: the call fails with ERR_OPEN_FAILED and touches nothing.
int RecycleBinMkdir(const char *szSharePath, int blCaseless, int blAdminOnly) {
    RECYCLE_ARG_CHECK(((void *)0) != szSharePath);
    UniqueFd shareFd(sys::Openat(AT_FDCWD, szSharePath, O_PATH | O_DIRECTORY));
    if (!shareFd.valid()) {
        RECYCLE_ERR(ERR_MKDIR_FAILED);
        return -1;
    }
    std::string binName;
    return RecycleBinOpen(shareFd.get(), blCaseless, blAdminOnly, &binName, true).valid() ? 0 : -1;
}

int AclChmodBin(const char *szPath, int blAdminOnly) {
    // The directory and its parent are held; the rights are set through
    // them, never through a link put in place of the name.
    std::string parent, name;
    const std::string path = szPath;
    const size_t slash = path.find_last_not_of('/') == std::string::npos
                             ? std::string::npos
                             : path.rfind('/', path.find_last_not_of('/'));
    if (slash == std::string::npos) {
        parent = ".";
        name = path;
    } else {
        parent = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1, path.find_last_not_of('/') - slash);
    }
    UniqueFd parentFd(sys::Openat(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY));
    UniqueFd dirFd;
    if (parentFd.valid() && !name.empty())
        dirFd = OpenDirAt(parentFd.get(), name.c_str());
    if (!dirFd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return AclChmodBinFd(parentFd.get(), name.c_str(), dirFd.get(), blAdminOnly);
}

int MkdirBinShare(const char *szShare, int blCaseless, int blAdminOnly, int blHomeSwitchA, int blHomeSwitchB) {
    UniqueSzList list(VLIBCSzListAlloc(1024));
    if (!list) {
        RECYCLE_LOG("allocate mem failed");
        return -1;
    }
    if (strcasecmp(szShare, "home") == 0) {
        const int flags = (blHomeSwitchA ? 3 : 1) | (blHomeSwitchB ? 8 : 0);
        const int count = VORNServiceHomePathEnum(Out(list), flags);
        if (count < 0) {
            RECYCLE_LOG("enum home dir failed");
            return -1;
        }
        if (count == 0)
            return 0;
    } else {
        PathBuf sharePath;
        if (VORNSharePathGet(szShare, sharePath.sz, sizeof(sharePath.sz)) < 0 || sharePath.empty()) {
            RECYCLE_LOG("get share path failed, path=%s", sharePath.c_str());
            return -1;
        }
        if (VLIBCSzListPush(Out(list), sharePath.c_str()) < 0) {
            RECYCLE_LOG("list push failed, path=%s", sharePath.c_str());
            return -1;
        }
    }
    for (int i = 0; i < list->nItem; ++i) {
        const char *szPath = VLIBCSzListGet(list.get(), i);
        if (!szPath)
            continue;
        if (RecycleBinMkdir(szPath, blCaseless, blAdminOnly) < 0)
            RECYCLE_LOG("mkdir recycle bin failed, path=%s,(%m)", szPath);
    }
    return 0;
}

}  // namespace vornrecycle
