// Recycle bins: creating them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/path_buf.h"
#include "internal/recycle_bin.h"
#include "internal/recycle_log.h"
#include "internal/unique.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vornrecycle {
namespace {

constexpr char kBinName[] = "#recycle";
constexpr char kFolderFileName[] = "desktop.ini";

// ACL entry of a new bin (the values are the platform's).
constexpr int kAclTypeAdminOnly = 4;
constexpr int kAclTypeOpen = 8;
constexpr unsigned kAclId = 101;
constexpr unsigned kAclMask = 0x1FFF;
constexpr unsigned short kAclEntryFlags = 6;

// The status call of the case mode: the platform's case-insensitive one for
// blCaseless == 1, lstat otherwise.
int ModeStat(const char *szPath, struct stat *pSt, int blCaseless) {
    if (blCaseless == 1)
        return VORNSysCaselessStat(szPath, pSt);
    return lstat(szPath, pSt);
}

bool ModeExists(const char *szPath, int blCaseless) {
    struct stat st;
    return ModeStat(szPath, &st, blCaseless) == 0;
}

// Opens a directory without following a link at its last component.
UniqueFd OpenDirNoFollow(int dirFd, const char *szName) {
    return UniqueFd(openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The name in dirFd that equals szName ignoring case, for names that are
// missing as written. False when there is none.
bool FindCaseless(int dirFd, const char *szName, std::string *pReal) {
    UniqueFd dup(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dup.valid())
        return false;
    UniqueDir dir(fdopendir(dup.get()));
    if (!dir)
        return false;
    (void)dup.release();
    while (struct dirent *e = readdir(dir.get())) {
        if (strcasecmp(e->d_name, szName) == 0) {
            *pReal = e->d_name;
            return true;
        }
    }
    return false;
}

// Opens the directory szName of dirFd as a real directory, never through a
// link; in caseless mode a name missing as written is matched ignoring case.
UniqueFd OpenChildDir(int dirFd, const char *szName, int blCaseless) {
    UniqueFd fd(OpenDirNoFollow(dirFd, szName));
    if (!fd.valid() && errno == ENOENT && blCaseless == 1) {
        std::string real;
        if (FindCaseless(dirFd, szName, &real))
            fd = OpenDirNoFollow(dirFd, real.c_str());
        else
            errno = ENOENT;
    }
    return fd;
}

// Gives the open directory dirFd (named szPath) the rights of a new bin: an
// ACL where the volume has them, else a mode; then root ownership. Mode and
// owner go through the descriptor, so a link put in place of the path after
// it was opened is never followed.
int AclChmodBinFd(int dirFd, const char *szPath, int blAdminOnly) {
    if (VORNACLIsSupport(szPath, -1, 1)) {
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
        if (VORNACLSet(szPath, -1, acl.get()) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        (void)!fchown(dirFd, 0, 0);
        return 0;
    }
    (void)!fchmod(dirFd, blAdminOnly == 1 ? 0700 : 0777);
    (void)!fchown(dirFd, 0, 0);
    VORNACLFree(nullptr);
    return 0;
}

// The three lines of the folder file of a bin, 74 bytes.
void FormatFolderFile(PathBuf *pText) {
    pText->Format("[.ShellClassInfo]\n");
    pText->Append("IconFile=%%SystemRoot%%\\system32\\SHELL32.dll\n");
    pText->Append("IconIndex=32\n");
}

}  // namespace

// Makes the bin of szSharePath (a share or a home) and its folder file.
// An existing bin is left as it is; an existing folder file is never
// rewritten. A "#recycle" that is not a real directory counts as present but
// cannot be used: the call fails with ERR_OPEN_FAILED and touches nothing.
int RecycleBinMkdir(const char *szSharePath, int blCaseless, int blAdminOnly) {
    RECYCLE_ARG_CHECK(((void *)0) != szSharePath);

    PathBuf bin;
    bin.Format("%s/%s", szSharePath, kBinName);
    UniqueFd binFd;
    if (!ModeExists(bin.c_str(), blCaseless)) {
        if (mkdir(bin.c_str(), 0777) != 0) {
            RECYCLE_ERR(ERR_MKDIR_FAILED);
            return -1;
        }
        binFd = OpenDirNoFollow(AT_FDCWD, bin.c_str());
        if (!binFd.valid()) {  // replaced since the mkdir
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        if (VORNSysBinNotify(bin.c_str(), VORN_BIN_CMD_DIR) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        if (AclChmodBinFd(binFd.get(), bin.c_str(), blAdminOnly) != 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
    } else {
        UniqueFd shareFd(open(szSharePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (shareFd.valid())
            binFd = OpenChildDir(shareFd.get(), kBinName, blCaseless);
        if (!binFd.valid()) {
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return -1;
        }
    }

    PathBuf folderFile;
    folderFile.Format("%s/%s", bin.c_str(), kFolderFileName);
    struct stat st;
    const int statResult = blCaseless == 1 ? VORNSysCaselessStat(folderFile.c_str(), &st)
                                           : fstatat(binFd.get(), kFolderFileName, &st, AT_SYMLINK_NOFOLLOW);
    if (statResult == 0)
        return 0;

    // Created, never opened through a link or over a file that appeared since.
    UniqueFd fileFd(openat(binFd.get(), kFolderFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fileFd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    PathBuf text;
    FormatFolderFile(&text);
    const size_t cbText = text.size();
    if (write(fileFd.get(), text.c_str(), cbText) != static_cast<ssize_t>(cbText)) {
        RECYCLE_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    if (VORNSysBinNotify(folderFile.c_str(), VORN_BIN_CMD_FILE) < 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }
    (void)!fchmod(fileFd.get(), 0666);
    return 0;
}

}  // namespace vornrecycle

using vornrecycle::PathBuf;
using vornrecycle::UniqueFd;
using vornrecycle::UniqueSzList;

extern "C" int VORNRecycleACLChmodBin(const char *szPath, int blAdminOnly) {
    RECYCLE_ARG_CHECK(((void *)0) != szPath);
    UniqueFd dirFd(vornrecycle::OpenDirNoFollow(AT_FDCWD, szPath));
    if (!dirFd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return vornrecycle::AclChmodBinFd(dirFd.get(), szPath, blAdminOnly);
}

extern "C" int VORNRecycleMkdirBinShare(const char *szShare, int blCaseless, int blAdminOnly, int blHomeSwitchA,
                                        int blHomeSwitchB) {
    if (!szShare || !*szShare) {
        RECYCLE_LOG("Bad parameter!!");
        return -1;
    }
    UniqueSzList list(VLIBCSzListAlloc(1024));
    if (!list) {
        RECYCLE_LOG("allocate mem failed");
        return -1;
    }
    if (strcasecmp(szShare, "home") == 0) {
        const int flags = (blHomeSwitchA ? 3 : 1) | (blHomeSwitchB ? 8 : 0);
        const int count = VORNServiceHomePathEnum(vornrecycle::Out(list), flags);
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
        if (VLIBCSzListPush(vornrecycle::Out(list), sharePath.c_str()) < 0) {
            RECYCLE_LOG("list push failed, path=%s", sharePath.c_str());
            return -1;
        }
    }
    for (int i = 0; i < list->nItem; ++i) {
        const char *szPath = VLIBCSzListGet(list.get(), i);
        if (!szPath)
            continue;
        if (vornrecycle::RecycleBinMkdir(szPath, blCaseless, blAdminOnly) < 0)
            RECYCLE_LOG("mkdir recycle bin failed, path=%s,(%m)", szPath);
    }
    return 0;
}
