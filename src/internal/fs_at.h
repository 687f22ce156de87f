// Descriptor-relative file-system helpers for root working inside
// directories that users can change: resolving beneath a root, opening
// without following links, and removing trees without following links or
// crossing mount points.
#ifndef VORN_RECYCLE_FS_AT_H
#define VORN_RECYCLE_FS_AT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "internal/unique.h"
#include "internal/walk.h"

namespace vornrecycle {

// The directory szName of dirFd (a single component), never through a link:
// ELOOP or ENOTDIR when szName is a link or not a directory.
UniqueFd OpenDirAt(int dirFd, const char *szName);

// The directory at the absolute or relative path szPath, with no link
// followed in any component (openat2 RESOLVE_NO_SYMLINKS, or a walk with
// O_NOFOLLOW where openat2 is missing). ELOOP for a link on the way.
UniqueFd OpenDirNoLinks(const char *szPath);

enum class Links {
    kNone,    // no link followed anywhere on the way
    kInside,  // links followed while they stay beneath the root
};

// Opens szRel (relative, "" or "." for the root itself) beneath the
// directory rootFd: no ".." above the root, no absolute path, no link that
// leads out (EXDEV), and with Links::kNone no link at all (ELOOP). The last
// component is opened with iFlags | O_NOFOLLOW | O_CLOEXEC, so a link there
// is never followed whatever the mode (open it with O_PATH to look at it).
// Uses openat2 with RESOLVE_BENEATH, and a component walk where the kernel
// lacks it or a filter refuses it.
UniqueFd OpenBeneath(int rootFd, const char *szRel, int iFlags, Links links);

// A path naming szName in the directory held by dirFd that no user can
// redirect: "/proc/self/fd/<dirFd>/<szName>", or "/proc/self/fd/<dirFd>"
// without a name. For platform calls that take paths.
std::string FdPath(int dirFd, const char *szName = nullptr);

// The path of the object behind fd as the kernel names it (readlink of
// /proc/self/fd/<fd>); false when it cannot be read or is not a path.
bool RealPathOfFd(int fd, std::string *pPath);

// The path the kernel names for fd, also once the object (or a directory
// above it) was removed: then it is the path it had when it went.
bool LastPathOfFd(int fd, std::string *pPath);

// Whether the directory fd is a mount point seen from its parent: its
// mount (mount id or device) differs from that of "..".
bool IsMountPointFd(int fd);

// Removes szName of parentFd and, when it is a directory, everything below
// it, through the walker (RemoveTreeWalk): any depth within a fixed number
// of descriptors. Links are removed, never followed. A directory on another
// mount than its parent (mount id or device) is a mount point: it is neither
// entered nor removed, and the result is -1 with EBUSY once the rest is done. 0 when szName is gone
// (also when it was not there), else -1 with errno of the first failure;
// the walk goes on after a failure.
int RemoveTreeAt(int parentFd, const char *szName, RemoveStats *pStats = nullptr);

// Removes every entry of the directory dirFd for which keep (may be null)
// says false, as RemoveTreeAt does. Same results.
int RemoveContentsAt(int dirFd, bool (*keep)(const char *szName), RemoveStats *pStats = nullptr);

// 16 hex digits of the kernel's randomness, for the names root makes where
// users can write (a predictable one there lets a user take it first).
// false with errno when getrandom fails.
bool RandomHex(std::string *pHex);

// Tests: take the component walk even where openat2 works.
void ForceBeneathWalk(bool blOn);

}  // namespace vornrecycle

#endif
