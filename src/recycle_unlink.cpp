// Recycle bins: creating them, and moving files and trees of a share into them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "internal/identity.h"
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

// ---------------------------------------------------------------------------
// Moving files and trees into the bin.
// ---------------------------------------------------------------------------

namespace vornrecycle {
namespace {

constexpr unsigned kPermDelete = 0x200;
constexpr int kIndexRename = 2;
// Room kept in a target path for the "_<number>" of a numbered name.
constexpr size_t kNumberRoom = 12;

int NameEqual(const char *a, const char *b, int blCaseless) {
    return blCaseless == 1 ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

// The "./" rule: only the exact value "./" is stripped (and becomes empty).
const char *StripDotSlash(const char *szRelativePath, int blCaseless) {
    while (NameEqual(szRelativePath, "./", blCaseless))
        szRelativePath += 2;
    return szRelativePath;
}

// A relative path must stay inside the share: no leading "/", no "..".
bool RelativePathEscapes(const char *szRelativePath) {
    if (szRelativePath[0] == '/')
        return true;
    for (const char *p = szRelativePath; *p;) {
        const char *end = strchrnul(p, '/');
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// A relative path of "." components only names the share itself, which is
// never moved: it counts as empty, as "./" does.
bool NamesShareItself(const char *szRelativePath) {
    for (const char *p = szRelativePath; *p; ++p)
        if (*p != '.' && *p != '/')
            return false;
    for (const char *p = szRelativePath; *p;) {
        const char *end = strchrnul(p, '/');
        if (end - p > 1)
            return false;  // "..", "...": not the share itself
        p = *end ? end + 1 : end;
    }
    return true;
}

// Whether the share-relative path lies in the bin: its first real component
// (after any "." ones) is "#recycle" as a whole, under the mode's comparison.
bool InBin(const char *szShareRelative, int blCaseless) {
    const char *p = szShareRelative;
    for (;;) {
        while (*p == '/')
            ++p;
        const char *end = strchrnul(p, '/');
        const size_t len = static_cast<size_t>(end - p);
        if (len == 1 && p[0] == '.') {
            p = end;
            continue;
        }
        const size_t binLen = sizeof(kBinName) - 1;
        if (len != binLen)
            return false;
        return blCaseless == 1 ? strncasecmp(p, kBinName, binLen) == 0 : strncmp(p, kBinName, binLen) == 0;
    }
}

// The path on disk that szPath names in caseless mode: each component as
// written where it exists, else the entry that matches it ignoring case.
bool RealCaselessPath(const char *szPath, PathBuf *pReal) {
    struct stat st;
    if (lstat(szPath, &st) == 0) {
        pReal->Format("%s", szPath);
        return true;
    }
    std::string real;
    const char *p = szPath;
    if (*p == '/')
        real = "/";
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char *end = strchrnul(p, '/');
        const std::string comp(p, static_cast<size_t>(end - p));
        const std::string sep = real.empty() || real.back() == '/' ? "" : "/";
        std::string next = real + sep + comp;
        if (lstat(next.c_str(), &st) != 0) {
            UniqueFd dirFd(open(real.empty() ? "." : real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            std::string found;
            if (!dirFd.valid() || !FindCaseless(dirFd.get(), comp.c_str(), &found))
                return false;
            next = real + sep + found;
        }
        real = std::move(next);
        p = end;
    }
    pReal->Format("%s", real.c_str());
    return !pReal->truncated;
}

// The text of szPath below szSharePath and its slash, or NULL when szPath does
// not lie below it.
const char *BelowShare(const char *szPath, const char *szSharePath) {
    const size_t len = strlen(szSharePath);
    if (strncmp(szPath, szSharePath, len) != 0 || szPath[len] != '/')
        return nullptr;
    return szPath + len + 1;
}

// Whether szName (the path szPath) exists in dirFd, by the mode's status call.
bool ModeExistsAt(int dirFd, const char *szName, const char *szPath, int blCaseless) {
    struct stat st;
    if (blCaseless == 1)
        return VORNSysCaselessStat(szPath, &st) == 0;
    return fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The numbered form of szName: "a_1.txt", "a._1", "_1.bashrc", "README_1".
void NumberedName(const char *szName, int n, PathBuf *pOut) {
    const char *dot = strrchr(szName, '.');
    if (dot && dot[1] != '\0')
        pOut->Format("%.*s_%d.%s", static_cast<int>(dot - szName), szName, n, dot + 1);
    else
        pOut->Format("%s_%d", szName, n);
}

// Renames without ever replacing an existing target: 0, or -1 with errno
// (EEXIST when the target name is taken). Where the file system refuses
// RENAME_NOREPLACE, a hard link and an unlink do the same for a file: the
// link fails on an existing name, and the file has at most two names for a
// moment, never none.
int RenameNoReplace(int fromFd, const char *szFrom, int toFd, const char *szTo) {
    if (renameat2(fromFd, szFrom, toFd, szTo, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (linkat(fromFd, szFrom, toFd, szTo, 0) != 0)
        return -1;
    if (unlinkat(fromFd, szFrom, 0) != 0) {
        const int saved = errno;
        (void)unlinkat(toFd, szTo, 0);
        errno = saved;
        return -1;
    }
    return 0;
}

// The caller's right to delete the file szName of the directory parentFd,
// when the ACL check cannot tell: write and search on the directory for the
// effective identity, and in a sticky directory ownership of the file or of
// the directory, as the kernel asks for unlink.
bool MayDeleteByMode(int parentFd, const struct stat &fileSt) {
    if (faccessat(parentFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat dirSt;
    if (fstat(parentFd, &dirSt) != 0)
        return false;
    const uid_t euid = geteuid();
    if ((dirSt.st_mode & S_ISVTX) && euid != 0 && euid != fileSt.st_uid && euid != dirSt.st_uid)
        return false;
    return true;
}

// Gives a directory made inside the bin its rights: an inheriting ACL where
// the volume has them, else mode 0777; then root ownership.
int SubdirRights(int dirFd, const char *szPath) {
    UniqueAcl acl;
    if (VORNACLIsSupport(szPath, -1, 1)) {
        acl.reset(VORNACLAlloc(0));
        if (!acl) {
            RECYCLE_ERR(ERR_OUT_OF_MEMORY);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        acl->uFlags = 1;
        if (VORNACLSet(szPath, -1, acl.get()) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
    } else {
        (void)!fchmod(dirFd, 0777);
    }
    (void)!fchown(dirFd, 0, 0);
    return 0;
}

// Opens (making what is missing) the directories of szDirPart below the bin
// binFd, whose path is szBinPath. Every one must be a real directory: a link
// or a file on the way fails with ERR_MKDIR_FAILED.
UniqueFd OpenTargetDir(UniqueFd binFd, const char *szBinPath, const char *szDirPart, int blCaseless) {
    if (!szDirPart || !*szDirPart)
        return binFd;
    UniqueSzList list(VLIBCSzListAlloc(1024));
    if (!list || VLIBCStrSep(szDirPart, "/", Out(list)) < 0)
        return UniqueFd();
    PathBuf path;
    path.Format("%s", szBinPath);
    UniqueFd dirFd = std::move(binFd);
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = VLIBCSzListGet(list.get(), i);
        if (!item || !*item || strcmp(item, ".") == 0)
            continue;
        path.Append("/%s", item);
        // Opening is the status test: a directory that is there opens, a
        // missing one fails with ENOENT (in caseless mode also under any
        // case), and a link or a file fails otherwise.
        bool made = false;
        UniqueFd child(OpenChildDir(dirFd.get(), item, blCaseless));
        if (!child.valid() && errno == ENOENT && !ModeExistsAt(dirFd.get(), item, path.c_str(), blCaseless)) {
            if (mkdirat(dirFd.get(), item, 0777) == 0)
                made = true;
            else if (errno != EEXIST) {
                RECYCLE_ERR(ERR_MKDIR_FAILED);
                return UniqueFd();
            }
            child = OpenChildDir(dirFd.get(), item, blCaseless);
        }
        if (!child.valid()) {
            RECYCLE_ERR(ERR_MKDIR_FAILED);
            return UniqueFd();
        }
        if (made && SubdirRights(child.get(), path.c_str()) != 0)
            return UniqueFd();
        dirFd = std::move(child);
    }
    return dirFd;
}

// Opens the bin of the share, making it when it is missing. The open comes
// first: a bin that is there needs no status call.
UniqueFd OpenBin(const char *szSharePath, int blCaseless, int blAdminOnly, PathBuf *pBinPath) {
    pBinPath->Format("%s/%s", szSharePath, kBinName);
    UniqueFd shareFd(open(szSharePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd binFd;
    if (shareFd.valid()) {
        binFd = OpenChildDir(shareFd.get(), kBinName, blCaseless);
        if (!binFd.valid() && errno == ENOENT && !ModeExists(pBinPath->c_str(), blCaseless)) {
            if (RecycleBinMkdir(szSharePath, blCaseless, blAdminOnly) < 0)
                return UniqueFd();
            binFd = OpenChildDir(shareFd.get(), kBinName, blCaseless);
        }
    }
    if (!binFd.valid())
        RECYCLE_ERR(ERR_MKDIR_FAILED);
    return binFd;
}

// The mover proper; the caller's identity is saved in *pIdentity and put
// back by the exported shell.
int UnlinkFileToBin(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
                    IdentityGuard *pIdentity) {
    szRelativePath = StripDotSlash(szRelativePath, blCaseless);
    if (NamesShareItself(szRelativePath) || RelativePathEscapes(szRelativePath)) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    PathBuf full;
    full.Format("%s/%s", szSharePath, szRelativePath);
    if (full.truncated) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }

    // The share-relative path, split into directory part and file name.
    PathBuf rel;
    rel.Format("%s", full.c_str() + strlen(szSharePath) + 1);
    char *slash = strrchr(rel.sz, '/');
    const char *szName = slash ? slash + 1 : rel.sz;
    PathBuf dirPart;
    if (slash)
        dirPart.Format("%.*s", static_cast<int>(slash - rel.sz), rel.sz);

    // The parent is resolved once, with the caller's identity; the checks
    // and the move all go through this descriptor.
    PathBuf parent;
    if (slash)
        parent.Format("%s/%s", szSharePath, dirPart.c_str());
    else
        parent.Format("%s", szSharePath);
    struct stat st;
    UniqueFd parentFd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    PathBuf realParent;
    if (!parentFd.valid() && blCaseless == 1 && RealCaselessPath(parent.c_str(), &realParent)) {
        parentFd.reset(open(realParent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // The bin keeps the names as they are on disk.
        if (const char *szRealDir = slash ? BelowShare(realParent.c_str(), szSharePath) : nullptr)
            dirPart.Format("%s", szRealDir);
    }
    std::string srcName = szName;
    int statResult = -1;
    if (parentFd.valid() && *szName) {
        statResult = fstatat(parentFd.get(), szName, &st, AT_SYMLINK_NOFOLLOW);
        if (statResult != 0 && blCaseless == 1 && FindCaseless(parentFd.get(), szName, &srcName))
            statResult = fstatat(parentFd.get(), srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    if (statResult != 0) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }

    if (S_ISLNK(st.st_mode)) {
        RECYCLE_LOG("unlink symlink=%s", full.c_str());
        (void)unlinkat(parentFd.get(), srcName.c_str(), 0);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }

    if (InBin(rel.c_str(), blCaseless))
        return VORNRecycleUnlinkDirectly(full.c_str(), blCaseless) == 0 ? 0 : -1;

    PathBuf targetDir;
    if (slash)
        targetDir.Format("%s/%s/%s", szSharePath, kBinName, dirPart.c_str());
    else
        targetDir.Format("%s/%s", szSharePath, kBinName);
    PathBuf target;
    target.Format("%s/%s", targetDir.c_str(), szName);
    if (target.truncated || target.size() + kNumberRoom >= kPathMax) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }

    const int aclCheck = VORNACLPermCheck(full.c_str(), kPermDelete);
    if (aclCheck == 0 || (aclCheck < 0 && !MayDeleteByMode(parentFd.get(), st))) {
        RECYCLE_ERR(ERR_PERMISSION_DENIED);
        return -1;
    }

    if (pIdentity->BecomeRoot() != 0) {
        RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return -1;
    }

    PathBuf binPath;
    UniqueFd binFd(OpenBin(szSharePath, blCaseless, blAdminOnly, &binPath));
    if (!binFd.valid())
        return -1;
    UniqueFd targetFd(OpenTargetDir(std::move(binFd), binPath.c_str(), slash ? dirPart.c_str() : nullptr, blCaseless));
    if (!targetFd.valid())
        return -1;

    // The first test of the name ignores case whatever the mode; numbered
    // names are tested with the mode's status call. A name taken between the
    // test and the rename only sends the file on to the next number.
    PathBuf finalName;
    finalName.Format("%s", szName);
    struct stat targetSt;
    bool taken = VORNSysCaselessStat(target.c_str(), &targetSt) == 0;
    int number = 0;
    PathBuf finalPath;
    for (;;) {
        if (taken) {
            do {
                if (number == INT_MAX) {
                    RECYCLE_ERR(ERR_RENAME_FAILED);
                    return -1;
                }
                NumberedName(szName, ++number, &finalName);
                finalPath.Format("%s/%s", targetDir.c_str(), finalName.c_str());
            } while (ModeExistsAt(targetFd.get(), finalName.c_str(), finalPath.c_str(), blCaseless));
        }
        if (RenameNoReplace(parentFd.get(), srcName.c_str(), targetFd.get(), finalName.c_str()) == 0)
            break;
        if (errno != EEXIST) {
            RECYCLE_ERR(ERR_RENAME_FAILED);
            return -1;
        }
        taken = true;
    }
    finalPath.Format("%s/%s", targetDir.c_str(), finalName.c_str());

    unsigned char eaResult[8] = {0};
    if (VORNEARename(full.c_str(), finalPath.c_str(), -1, eaResult) < 0)
        RECYCLE_LOG("VORNEARename failed. [%s] -> [%s] [0x%04X %s:%d]", full.c_str(), finalPath.c_str(),
                    VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    VORNIndex(finalPath.c_str(), full.c_str(), kIndexRename);
    VLIBVornFileIndexAdd(finalPath.c_str(), full.c_str(), kIndexRename);
    if (VORNShareRecycleDtimeSet(finalPath.c_str(), time(nullptr)) < 0)
        RECYCLE_LOG("set dtime failed");
    return 0;
}

bool IsMountPoint(const VSZHASH *pMountHash, const char *szPath) {
    return VLIBCSzHashGetValue(pMountHash, szPath) != nullptr;
}

// One level of the tree walk. The buffers live on the heap: a tree can be
// as deep as a path is long.
int RmDirTree(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
              PVSZHASH pMountHash) {
    szRelativePath = StripDotSlash(szRelativePath, blCaseless);
    if (NamesShareItself(szRelativePath) || RelativePathEscapes(szRelativePath)) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    std::unique_ptr<PathBuf[]> bufs(new PathBuf[4]);
    PathBuf &full = bufs[0], &real = bufs[1], &childFull = bufs[2], &childRel = bufs[3];
    full.Format("%s/%s", szSharePath, szRelativePath);
    if (full.truncated) {
        RECYCLE_ERR(ERR_BAD_RELATIVE_PATH);
        return -1;
    }
    struct stat st;
    if (ModeStat(full.c_str(), &st, blCaseless) != 0) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    // In caseless mode the walk works on the names as they are on disk.
    real.Format("%s", full.c_str());
    if (blCaseless == 1 && !RealCaselessPath(full.c_str(), &real)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    const char *szRealRel = BelowShare(real.c_str(), szSharePath);
    if (!szRealRel)
        szRealRel = szRelativePath;
    if (S_ISLNK(st.st_mode)) {
        RECYCLE_LOG("unlink symlink=%s", full.c_str());
        (void)unlink(real.c_str());
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    if (IsMountPoint(pMountHash, full.c_str()) || IsMountPoint(pMountHash, real.c_str())) {
        RECYCLE_LOG("prevent rm mount point=%s", full.c_str());
        return 0;
    }
    if (InBin(szRelativePath, blCaseless))
        return VORNRecycleUnlinkDirectly(real.c_str(), blCaseless) == 0 ? 0 : -1;

    UniqueDir dir(opendir(real.c_str()));
    if (!dir) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    while (struct dirent *e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        childFull.Format("%s/%s", real.c_str(), e->d_name);
        struct stat childSt;
        if (childFull.truncated || ModeStat(childFull.c_str(), &childSt, blCaseless) != 0)
            continue;
        childRel.Format("%s/%s", szRealRel, e->d_name);
        if (S_ISDIR(childSt.st_mode)) {
            if (IsMountPoint(pMountHash, childFull.c_str()))
                RECYCLE_LOG("prevent rm mount point=%s", childFull.c_str());
            else
                (void)RmDirTree(szSharePath, childRel.c_str(), blCaseless, blAdminOnly, pMountHash);
        } else if (S_ISREG(childSt.st_mode)) {
            (void)VORNRecycleUnlinkFileWithSharePath(szSharePath, childRel.c_str(), blCaseless, blAdminOnly);
        } else if (S_ISLNK(childSt.st_mode)) {
            RECYCLE_LOG("unlink symlink=%s", childFull.c_str());
            (void)unlink(childFull.c_str());
        }
    }
    if (rmdir(real.c_str()) != 0) {
        RECYCLE_ERR(ERR_REMOVE_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace vornrecycle

extern "C" int VORNRecycleUnlinkFileWithSharePath(const char *szSharePath, const char *szRelativePath, int blCaseless,
                                                  int blAdminOnly) {
    RECYCLE_ARG_CHECK(((void *)0) != szSharePath);
    RECYCLE_ARG_CHECK(NULL != szRelativePath);
    try {
        vornrecycle::IdentityGuard identity;
        if (identity.Save() != 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        const int rc = vornrecycle::UnlinkFileToBin(szSharePath, szRelativePath, blCaseless, blAdminOnly, &identity);
        // A failed restore is recorded only where it does not hide the
        // reason the call failed.
        if (identity.Restore() != 0 && rc == 0)
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
        return rc;
    } catch (const std::bad_alloc &) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

extern "C" int VORNRecycleUnlinkDirectly(const char *szPath, int blCaseless) {
    RECYCLE_ARG_CHECK(((void *)0) != szPath);
    PathBuf path;
    path.Format("%s", szPath);
    if (path.truncated) {  // a cut path would name another file
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st;
    if (vornrecycle::ModeStat(path.c_str(), &st, blCaseless) != 0) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    // The caseless status may have found the file under another case; the
    // removal must name what was found, or "rm -rf" of a missing path would
    // report success for nothing done.
    if (blCaseless == 1 && !vornrecycle::RealCaselessPath(szPath, &path)) {
        RECYCLE_ERR(ERR_STAT_FAILED);
        return -1;
    }
    if (S_ISDIR(st.st_mode))
        return VLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) < 0 ? -1 : 0;
    if (unlink(path.c_str()) != 0) {
        RECYCLE_ERR(ERR_REMOVE_FAILED);
        return -1;
    }
    return 0;
}

extern "C" int VORNRecycleRmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath, int blCaseless,
                                               int blAdminOnly, struct VSzHash *pMountHash) {
    RECYCLE_ARG_CHECK(((void *)0) != szSharePath);
    RECYCLE_ARG_CHECK(((void *)0) != szRelativePath);
    RECYCLE_ARG_CHECK(NULL != pMountHash);
    try {
        return vornrecycle::RmDirTree(szSharePath, szRelativePath, blCaseless, blAdminOnly, pMountHash);
    } catch (const std::bad_alloc &) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

extern "C" int VORNRecycleRmDirWithSharePath(const char *szSharePath, const char *szRelativePath, int blCaseless,
                                             int blAdminOnly) {
    vornrecycle::UniqueSzHash hash(VLIBCSzHashAlloc(512));
    if (!hash) {
        RECYCLE_ERR(ERR_ALLOC_FAILED);
        return -1;
    }
    {
        UniqueSzList list(VLIBCSzListAlloc(512));
        if (!list) {
            RECYCLE_ERR(ERR_ALLOC_FAILED);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        if (FSPathEnum(0, vornrecycle::Out(list)) < 0) {
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            RECYCLE_ERR(ERR_SYSTEM_FAILED);
            return -1;
        }
        for (int i = 0; i < list->nItem; ++i) {
            const char *szMount = VLIBCSzListGet(list.get(), i);
            if (szMount)
                (void)VLIBCSzHashSetValue(vornrecycle::Out(hash), szMount, "1");
        }
    }
    return VORNRecycleRmDirWithSharePathEx(szSharePath, szRelativePath, blCaseless, blAdminOnly, hash.get());
}
