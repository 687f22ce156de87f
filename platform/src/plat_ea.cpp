// Extended attributes: attribute A of D/N is the file D/@eaDir/N/A.
//
// Everything at @eaDir and below is reached through directory descriptors
// opened with O_NOFOLLOW, so a symbolic link planted there (by a user who can
// write D) never makes the platform touch anything outside D. An attribute
// file itself is read or written only when it is a regular file of one link:
// a FIFO, socket, device, link, directory or hard link a user put there is
// refused, never opened for data.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

// The library's walker, compiled into the platform under a name of its own.
#define vornrecycle vornplat_walk
#include "internal/walk.h"
#undef vornrecycle
#include "plat_internal.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace {

// The deletion stamp the library writes as an attribute of a file in a bin.
constexpr char kStampName[] = "VORN_DTIME";

using vornplat::DirPtr;
using vornplat::UniqueFd;

// "D/N" -> D and N; trailing slashes are dropped. False when there is no N.
bool SplitPath(const char *szPath, std::string *pDir, std::string *pName) {
    if (!szPath || !*szPath)
        return false;
    // "/proc/self/fd/N" names a held directory: its attributes are in its
    // parent's attribute directory, found by its real path.
    std::string s(szPath);
    if (s.compare(0, 14, "/proc/self/fd/") == 0 && s.find('/', 14) == std::string::npos)
        s = vornplat::ShownPath(szPath);
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    std::string::size_type slash = s.rfind('/');
    if (slash == std::string::npos) {
        *pDir = ".";
        *pName = s;
    } else {
        *pDir = slash == 0 ? "/" : s.substr(0, slash);
        *pName = s.substr(slash + 1);
    }
    return !pName->empty() && *pName != "." && *pName != "..";
}

bool IsSingleComponent(const char *szName) {
    return szName && *szName && !strchr(szName, '/') && strcmp(szName, ".") != 0 && strcmp(szName, "..") != 0;
}

// The directory name in atFd, never through a link; made (0755) when
// blCreate and missing. *pblCreated tells whether this call made it.
UniqueFd OpenSubdir(int atFd, const char *szName, bool blCreate, bool *pblCreated = nullptr) {
    if (pblCreated)
        *pblCreated = false;
    UniqueFd fd = vornplat::OpenDirNoFollow(atFd, szName);
    if (fd.valid() || errno != ENOENT || !blCreate)
        return fd;
    if (mkdirat(atFd, szName, 0755) == 0) {
        if (pblCreated)
            *pblCreated = true;
    } else if (errno != EEXIST) {
        return UniqueFd();
    }
    // EEXIST: raced with another creator, or a dangling link (which the
    // O_NOFOLLOW open below refuses).
    return vornplat::OpenDirNoFollow(atFd, szName);
}

// The attribute directory of files in dir: "dir/@eaDir" opened in one call
// (links in dir are followed, one at @eaDir is not); made when blCreate and
// missing.
UniqueFd OpenEaDir(const std::string &dir, bool blCreate, bool *pblCreated = nullptr) {
    if (pblCreated)
        *pblCreated = false;
    const std::string path = dir + "/" VORN_EA_DIR;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() || errno != ENOENT || !blCreate)
        return fd;
    UniqueFd dirFd = vornplat::OpenDir(dir);
    if (!dirFd.valid())
        return dirFd;
    return OpenSubdir(dirFd.get(), VORN_EA_DIR, true, pblCreated);
}

// Makes "sub/name" below atFd with O_EXCL, without following a link anywhere
// on the way (openat2 with RESOLVE_NO_SYMLINKS): a new file is the common
// case (the deletion stamp), and this makes it in one call. -1 with ENOSYS
// where the kernel lacks openat2.
int CreateBelowNoLinks(int atFd, const std::string &rel, int access, mode_t mode) {
    struct open_how how = {};
    how.flags = static_cast<__u64>(access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    how.mode = mode;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return static_cast<int>(syscall(SYS_openat2, atFd, rel.c_str(), &how, sizeof(how)));
}

// Why st cannot be an attribute file: a regular file with exactly one link.
// A FIFO would block the reader (root's cleaner) for ever, a device would be
// read or written as root, and a hard link or a link would make a write land
// in another file. 0, or an errno.
int NotAnAttrFile(const struct stat &st) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return ENXIO;
    if (st.st_nlink != 1)
        return EMLINK;
    return 0;
}

// Opens the attribute file szName in the held directory dirFd for what
// iOpenFlags ask (access mode, O_APPEND, O_CREAT, O_EXCL, O_TRUNC), without
// ever opening anything but a regular file of one link for reading or
// writing: the name is first taken with O_PATH (which opens nothing), its
// object inspected, and only that object is then opened, through the held
// O_PATH descriptor. Truncation is an ftruncate after the checks, since an
// O_TRUNC open would truncate whatever the name leads to first. A missing
// file is made with O_EXCL, so a link planted meanwhile is never followed.
// The descriptor, or -1 with errno.
int OpenHeldAttrFile(int pathFd, int iOpenFlags);

int OpenAttrFile(int dirFd, const char *szName, int iOpenFlags, mode_t mode) {
    const int access = iOpenFlags & (O_ACCMODE | O_APPEND);
    if (iOpenFlags & O_CREAT) {
        int fd = openat(dirFd, szName, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST || (iOpenFlags & O_EXCL))
            return fd;
    }
    UniqueFd pathFd(openat(dirFd, szName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pathFd.valid())
        return -1;
    return OpenHeldAttrFile(pathFd.get(), iOpenFlags);
}

// The attribute file held by the O_PATH descriptor pathFd (never a link it
// leads to), opened for what iOpenFlags ask when it is a regular file of one
// link. The descriptor, or -1 with errno.
int OpenHeldAttrFile(int pathFd, int iOpenFlags) {
    const int access = iOpenFlags & (O_ACCMODE | O_APPEND);
    struct stat st;
    if (fstat(pathFd, &st) != 0)
        return -1;
    if (int err = NotAnAttrFile(st)) {
        errno = err;
        return -1;
    }
    // The /proc link of an O_PATH descriptor reopens the very inode it holds.
    // O_NONBLOCK is there in case it were anything but a regular file after
    // all (it changes nothing for one).
    char szProc[40];
    snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", pathFd);
    UniqueFd fd(open(szProc, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    struct stat stOpen;
    if (fstat(fd.get(), &stOpen) != 0)
        return -1;
    if (stOpen.st_dev != st.st_dev || stOpen.st_ino != st.st_ino) {
        errno = EXDEV;
        return -1;
    }
    if (int err = NotAnAttrFile(stOpen)) {
        errno = err;
        return -1;
    }
    if ((iOpenFlags & O_TRUNC) && (access & O_ACCMODE) != O_RDONLY && ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
}

// The usual attribute directory of a file in a bin holds the deletion stamp
// only. Removing it takes an open, two removals and a close: the directory
// is opened without following a link or crossing a mount (openat2), the
// stamp is removed from that descriptor (unlinkat never follows a link and
// refuses a mount point), and the directory goes only when it is empty then.
// True when the directory is gone; false for anything else (more entries, a
// stamp that is not a file, a link or mount at the name, no openat2), which
// the walker then takes as usual.
bool RemoveStampOnlyDir(int eaFd, const char *szName) {
    struct open_how how = {};
    how.flags = static_cast<__u64>(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    UniqueFd fd(static_cast<int>(syscall(SYS_openat2, eaFd, szName, &how, sizeof(how))));
    if (!fd.valid())
        return false;
    if (unlinkat(fd.get(), kStampName, 0) != 0 && errno != ENOENT)
        return false;
    fd.reset();
    return unlinkat(eaFd, szName, AT_REMOVEDIR) == 0;
}


// The attribute szName of the entry file below the held "@eaDir" eaFd, as
// VORNEAOpen opens it: the descriptor, or -1 recorded.
int EAOpenBelow(int eaFd, const std::string &file, const char *szName, int iOpenFlags, mode_t mode) {
    const bool blCreate = (iOpenFlags & O_CREAT) != 0;
    const mode_t fileMode = mode ? mode : 0644;
    if (blCreate) {
        if (mkdirat(eaFd, file.c_str(), 0755) != 0 && errno != EEXIST)
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
        int fd = CreateBelowNoLinks(eaFd, file + "/" + szName, iOpenFlags & (O_ACCMODE | O_APPEND), fileMode);
        if (fd >= 0)
            return fd;
        // EEXIST: the file is there, and is opened (or refused) step by step
        // below. ENOSYS, or EPERM from a seccomp filter that does not know
        // the call: the steps below answer, and fail again where the refusal
        // was real.
        if (errno != EEXIST && errno != ENOSYS && errno != EPERM)
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno == EXDEV ? ELOOP : errno);
        if (errno == EEXIST && (iOpenFlags & O_EXCL))
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, EEXIST);
    }
    if (!blCreate) {
        // "N/name" below @eaDir in one call, no link followed on the way or at
        // the end (the O_PATH descriptor of a link is refused as one).
        struct open_how how = {};
        how.flags = static_cast<__u64>(O_PATH | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const std::string rel = file + "/" + szName;
        UniqueFd pathFd(static_cast<int>(syscall(SYS_openat2, eaFd, rel.c_str(), &how, sizeof(how))));
        if (pathFd.valid()) {
            int fd = OpenHeldAttrFile(pathFd.get(), iOpenFlags);
            if (fd < 0)
                return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
            return fd;
        }
        // ENOSYS, or EPERM from a seccomp filter: the steps below answer.
        if (errno != ENOSYS && errno != EPERM)
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    }
    UniqueFd fileFd = OpenSubdir(eaFd, file.c_str(), blCreate);
    if (!fileFd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    int fd = OpenAttrFile(fileFd.get(), szName, iOpenFlags, fileMode);
    if (fd < 0)
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    return fd;
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNEAOpen(int iOptions, const char *szPath, const char *szName, int iOpenFlags,
                                              mode_t mode) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    (void)iOptions;
    std::string dir, file;
    if (!SplitPath(szPath, &dir, &file) || !IsSingleComponent(szName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    UniqueFd eaFd = OpenEaDir(dir, (iOpenFlags & O_CREAT) != 0);
    if (!eaFd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    return EAOpenBelow(eaFd.get(), file, szName, iOpenFlags, mode);
}

extern "C" VORNPLATFORM_EXPORT int VORNEAOpenAt(int dirFd, const char *szFile, const char *szAttr, int iOpenFlags,
                                                mode_t mode) {
    VORN_FAULT_POINT_AS("VORNEAOpen", ERR_OPEN_FAILED, EIO);
    if (dirFd < 0 || !IsSingleComponent(szFile) || !IsSingleComponent(szAttr))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    UniqueFd eaFd = OpenSubdir(dirFd, VORN_EA_DIR, (iOpenFlags & O_CREAT) != 0);
    if (!eaFd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    return EAOpenBelow(eaFd.get(), szFile, szAttr, iOpenFlags, mode);
}

extern "C" VORNPLATFORM_EXPORT int VORNEAOpenInEaDir(int eaFd, const char *szFile, const char *szAttr, int iOpenFlags,
                                                     mode_t mode) {
    VORN_FAULT_POINT_AS("VORNEAOpen", ERR_OPEN_FAILED, EIO);
    if (eaFd < 0 || !IsSingleComponent(szFile) || !IsSingleComponent(szAttr))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    return EAOpenBelow(eaFd, szFile, szAttr, iOpenFlags, mode);
}

namespace {

// Moves the attribute directory oldName of the held "@eaDir" oldEaFd (a
// directory's, opened without following a link at "@eaDir") to newName in the
// "@eaDir" of the directory openNewDir() opens, made when missing. Never
// replaces anything. 0, or -1 recorded.
template <typename OpenNewDir>
int EARenameFrom(const UniqueFd &oldEaFd, const std::string &oldName, OpenNewDir openNewDir,
                 const std::string &newName) {
    if (!oldEaFd.valid())
        return errno == ENOENT ? 0 : VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);
    struct stat st;
    if (fstatat(oldEaFd.get(), oldName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);
    // Only a real directory is moved: a planted link would carry its target
    // along with the file.
    if (!S_ISDIR(st.st_mode))
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);

    UniqueFd ownNewDirFd;
    const int newDirFd = openNewDir(&ownNewDirFd);
    if (newDirFd < 0)
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);
    bool blCreated = false;
    UniqueFd newEaFd = OpenSubdir(newDirFd, VORN_EA_DIR, true, &blCreated);
    if (!newEaFd.valid())
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);

    struct stat stOldEa, stNewEa;
    if (fstat(oldEaFd.get(), &stOldEa) == 0 && fstat(newEaFd.get(), &stNewEa) == 0 &&
        stOldEa.st_dev == stNewEa.st_dev && stOldEa.st_ino == stNewEa.st_ino && oldName == newName)
        return 0;

    int rc = renameat2(oldEaFd.get(), oldName.c_str(), newEaFd.get(), newName.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without RENAME_NOREPLACE: check, then rename.
        if (fstatat(newEaFd.get(), newName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT) {
            rc = renameat(oldEaFd.get(), oldName.c_str(), newEaFd.get(), newName.c_str());
        }
    }
    if (rc != 0) {
        const int saved = errno;
        if (blCreated)
            unlinkat(newDirFd, VORN_EA_DIR, AT_REMOVEDIR);  // only when still empty
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, saved);
    }
    return 0;
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNEARename(const char *szOldPath, const char *szNewPath, int fd, void *pResult8) {
    VORN_FAULT_POINT(ERR_RENAME_FAILED, EIO);
    (void)fd;
    if (pResult8)
        memset(pResult8, 0, 8);
    std::string oldDir, oldName, newDir, newName;
    if (!SplitPath(szOldPath, &oldDir, &oldName) || !SplitPath(szNewPath, &newDir, &newName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    // A file without attributes: nothing to move.
    UniqueFd oldEaFd = OpenEaDir(oldDir, false);
    return EARenameFrom(
        oldEaFd, oldName,
        [&](UniqueFd *pOwn) {
            *pOwn = vornplat::OpenDir(newDir);
            return pOwn->get();
        },
        newName);
}

extern "C" VORNPLATFORM_EXPORT int VORNEARenameAt(int oldDirFd, const char *szOldName, int newDirFd,
                                                  const char *szNewName, void *pResult8) {
    VORN_FAULT_POINT_AS("VORNEARename", ERR_RENAME_FAILED, EIO);
    if (pResult8)
        memset(pResult8, 0, 8);
    if (oldDirFd < 0 || newDirFd < 0 || !IsSingleComponent(szOldName) || !IsSingleComponent(szNewName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    UniqueFd oldEaFd = OpenSubdir(oldDirFd, VORN_EA_DIR, false);
    return EARenameFrom(
        oldEaFd, szOldName, [&](UniqueFd *) { return newDirFd; }, szNewName);
}

extern "C" VORNPLATFORM_EXPORT int VORNEARemove(const char *szPath, int iFSType, void *pReserved) {
    VORN_FAULT_POINT(ERR_REMOVE_FAILED, EIO);
    (void)iFSType;
    (void)pReserved;
    std::string dir, file;
    if (!SplitPath(szPath, &dir, &file))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    // One open for "dir/@eaDir" (a link at @eaDir is refused): this runs once
    // per file the policy cleaner deletes.
    UniqueFd eaFd = OpenEaDir(dir, false);
    if (!eaFd.valid())
        return errno == ENOENT ? 0 : VORN_PLAT_FAIL(ERR_REMOVE_FAILED, errno);
    if (IsSingleComponent(file.c_str()) && RemoveStampOnlyDir(eaFd.get(), file.c_str()))
        return 0;
    // Any depth, from descriptors only, within a fixed number of them.
    try {
        if (vornplat_walk::RemoveTreeWalk(eaFd.get(), file.c_str()) != 0)
            return VORN_PLAT_FAIL(ERR_REMOVE_FAILED, errno);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
    return 0;
}

namespace {

// The attributes of szName below the held "@eaDir" eaFd. The directory is
// taken as the usual one, the deletion stamp alone: opened without a link
// or a mount on the way (openat2), its stamp unlinked from that descriptor,
// and the directory removed by name, which only an empty directory allows.
// Whatever else is there (more attributes, a stamp that is not a file, a
// link or mount at the name, no openat2) is left to the walk, as
// VORNEARemove leaves it.
int EARemoveBelow(int eaFd, const char *szName) {
    struct open_how how = {};
    how.flags = static_cast<__u64>(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    {
        UniqueFd fd(static_cast<int>(syscall(SYS_openat2, eaFd, szName, &how, sizeof(how))));
        if (!fd.valid() && errno == ENOENT)
            return 0;  // no attributes
        if (fd.valid() && (unlinkat(fd.get(), kStampName, 0) == 0 || errno == ENOENT) &&
            unlinkat(eaFd, szName, AT_REMOVEDIR) == 0)
            return 0;
    }
    try {
        if (vornplat_walk::RemoveTreeWalk(eaFd, szName) != 0)
            return VORN_PLAT_FAIL(ERR_REMOVE_FAILED, errno);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
    return 0;
}

}  // namespace

// Both answer to VORNEARemove's fault switch: they are its forms.
extern "C" VORNPLATFORM_EXPORT int VORNEARemoveInEaDir(int eaFd, const char *szName) {
    if (::vornplat::FaultHit("VORNEARemove"))
        return VORN_PLAT_FAIL(ERR_REMOVE_FAILED, EIO);
    if (eaFd < 0 || !IsSingleComponent(szName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    return EARemoveBelow(eaFd, szName);
}

extern "C" VORNPLATFORM_EXPORT int VORNEARemoveAt(int dirFd, const char *szName) {
    if (::vornplat::FaultHit("VORNEARemove"))
        return VORN_PLAT_FAIL(ERR_REMOVE_FAILED, EIO);
    if (dirFd < 0 || !IsSingleComponent(szName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    UniqueFd eaFd = vornplat::OpenDirNoFollow(dirFd, VORN_EA_DIR);
    if (!eaFd.valid())
        return errno == ENOENT ? 0 : VORN_PLAT_FAIL(ERR_REMOVE_FAILED, errno);
    return EARemoveBelow(eaFd.get(), szName);
}
