// Extended attributes: attribute A of D/N is the file D/@eaDir/N/A.
//
// Everything at @eaDir and below is reached through directory descriptors
// opened with O_NOFOLLOW, so a symbolic link planted there (by a user who can
// write D) never makes the platform touch anything outside D.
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

#include "internal/walk.h"
#include "plat_internal.h"
#include "vornsvc.h"

namespace {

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

// Opens "sub/name" below atFd without following a link anywhere on the way
// (openat2 with RESOLVE_NO_SYMLINKS); -1 with ENOSYS where the kernel lacks it.
int OpenBelowNoLinks(int atFd, const std::string &rel, int flags, mode_t mode) {
    struct open_how how = {};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC | O_NOFOLLOW);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return static_cast<int>(syscall(SYS_openat2, atFd, rel.c_str(), &how, sizeof(how)));
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNEAOpen(int iOptions, const char *szPath, const char *szName, int iOpenFlags,
                                              mode_t mode) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    (void)iOptions;
    std::string dir, file;
    if (!SplitPath(szPath, &dir, &file) || !IsSingleComponent(szName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    const bool blCreate = (iOpenFlags & O_CREAT) != 0;
    UniqueFd eaFd = OpenEaDir(dir, blCreate);
    if (!eaFd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    const mode_t fileMode = mode ? mode : 0644;
    if (blCreate) {
        // Attributes are mostly created once per file (the deletion stamp):
        // make N, then open N/A in one call that refuses any link.
        if (mkdirat(eaFd.get(), file.c_str(), 0755) != 0 && errno != EEXIST)
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
        int fd = OpenBelowNoLinks(eaFd.get(), file + "/" + szName, iOpenFlags, fileMode);
        if (fd >= 0)
            return fd;
        // ENOSYS, or EPERM from a seccomp filter that does not know the call:
        // the step-by-step path below answers (and fails again where the
        // refusal was real).
        if (errno != ENOSYS && errno != EPERM)
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno == EXDEV ? ELOOP : errno);
    }
    UniqueFd fileFd = OpenSubdir(eaFd.get(), file.c_str(), blCreate);
    if (!fileFd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    int fd = openat(fileFd.get(), szName, iOpenFlags | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd < 0)
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    return fd;
}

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
    if (!oldEaFd.valid())
        return errno == ENOENT ? 0 : VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);
    struct stat st;
    if (fstatat(oldEaFd.get(), oldName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);
    // Only a real directory is moved: a planted link would carry its target
    // along with the file.
    if (!S_ISDIR(st.st_mode))
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);

    UniqueFd newDirFd = vornplat::OpenDir(newDir);
    if (!newDirFd.valid())
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, errno);
    bool blCreated = false;
    UniqueFd newEaFd = OpenSubdir(newDirFd.get(), VORN_EA_DIR, true, &blCreated);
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
            unlinkat(newDirFd.get(), VORN_EA_DIR, AT_REMOVEDIR);  // only when still empty
        return VORN_PLAT_FAIL(ERR_RENAME_FAILED, saved);
    }
    return 0;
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
    // Any depth, from descriptors only, within a fixed number of them.
    try {
        if (vornrecycle::RemoveTreeWalk(eaFd.get(), file.c_str()) != 0)
            return VORN_PLAT_FAIL(ERR_REMOVE_FAILED, errno);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
    return 0;
}
