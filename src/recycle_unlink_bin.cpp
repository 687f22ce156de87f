// Recycle bins: making a bin with its rights and its folder file.
#define RECYCLE_LOG_NAME "recycle_unlink.cpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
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
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vornrecycle {
namespace {

// ACL entry of a new bin (the values are the platform's).
constexpr int kAclTypeAdminOnly = 4;
constexpr int kAclTypeOpen = 8;
constexpr unsigned kAclId = 101;
constexpr unsigned kAclMask = 0x1FFF;
constexpr unsigned short kAclEntryFlags = 6;

// The three lines of the folder file of a bin, 74 bytes.
void FormatFolderFile(PathBuf *pText) {
    pText->Format("[.ShellClassInfo]\n");
    pText->Append("IconFile=%%SystemRoot%%\\system32\\SHELL32.dll\n");
    pText->Append("IconIndex=32\n");
}

// Makes the folder file of the bin binFd unless it is there. One that
// another caller created meanwhile counts as made.
int MakeFolderFile(int binFd, int blCaseless) {
    struct stat st;
    if (sys::Fstatat(binFd, kFolderFileName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    std::string real;
    if (blCaseless == 1 && FindCaseless(binFd, kFolderFileName, &real))
        return 0;
    // Created, never opened through a link or over a file that appeared since.
    UniqueFd fileFd(sys::Openat(binFd, kFolderFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (!fileFd.valid()) {
        if (errno == EEXIST)
            return 0;
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    PathBuf text;
    FormatFolderFile(&text);
    const size_t cbText = text.size();
    if (sys::Write(fileFd.get(), text.c_str(), cbText) != static_cast<ssize_t>(cbText)) {
        RECYCLE_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (VORNSysBinNotify(FdPath(binFd, kFolderFileName).c_str(), VORN_BIN_CMD_FILE) < 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    (void)sys::Fchmod(fileFd.get(), 0666);
    return 0;
}

}  // namespace

bool FindCaseless(int dirFd, const char *szName, std::string *pReal) {
    UniqueDir dir(OpenDirStream(dirFd));
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *e = sys::Readdir(dir.get())) {
        if (strcasecmp(e->d_name, szName) == 0 && (!found || strcmp(e->d_name, pReal->c_str()) < 0)) {
            *pReal = e->d_name;
            found = true;
        }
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

// Mode and owner go through the descriptor, and the platform is given a path
// of that descriptor, so a link put in place of the name is never followed.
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
        (void)sys::Fchown(dirFd, 0, 0);
        return 0;
    }
    (void)sys::Fchown(dirFd, 0, 0);
    (void)sys::Fchmod(dirFd, blAdminOnly == 1 ? 0700 : 0777);
    VORNACLFree(nullptr);
    return 0;
}

UniqueFd RecycleBinOpen(int shareFd, int blCaseless, int blAdminOnly, std::string *pBinName, bool blFolderFile) {
    UniqueFd binFd(OpenChildDir(shareFd, kBinName, blCaseless, pBinName));
    if (binFd.valid()) {
        if (blFolderFile && MakeFolderFile(binFd.get(), blCaseless) != 0)
            return UniqueFd();
        return binFd;
    }
    if (errno != ENOENT) {  // a file or a link where the bin should be
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return UniqueFd();
    }
    bool made = false;
    if (sys::Mkdirat(shareFd, kBinName, 0777) == 0) {
        made = true;
    } else if (errno != EEXIST) {  // EEXIST: another caller made it
        RECYCLE_ERR(ERR_MKDIR_FAILED);
        return UniqueFd();
    }
    binFd = OpenChildDir(shareFd, kBinName, blCaseless, pBinName);
    if (!binFd.valid()) {  // replaced since the mkdir, or not a directory
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return UniqueFd();
    }
    if (made) {
        if (VORNSysBinNotify(FdPath(shareFd, pBinName->c_str()).c_str(), VORN_BIN_CMD_DIR) < 0) {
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
    }
    if (MakeFolderFile(binFd.get(), blCaseless) != 0)
        return UniqueFd();
    return binFd;
}

// Makes the bin of szSharePath (a share or a home) and its folder file.
// An existing bin is left as it is; an existing folder file is never
// rewritten. A "#recycle" that is not a real directory counts as present but
// cannot be used: the call fails with ERR_OPEN_FAILED and touches nothing.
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
