// What the movers share with bin creation.
#ifndef VORN_RECYCLE_BIN_H
#define VORN_RECYCLE_BIN_H

#include <sys/stat.h>

#include <string>

#include "internal/unique.h"

namespace vornrecycle {

// Makes the bin "#recycle" of szSharePath (a share or a home) with its
// folder file; 0 when both exist afterwards.
int RecycleBinMkdir(const char *szSharePath, int blCaseless, int blAdminOnly);

// Opens the bin of the share held by shareFd, making it (with its rights and
// folder file) when it is missing. A bin or folder file that another caller
// made meanwhile counts as made. Never follows a link. Only a bin of root's
// is used (on a volume that keeps no owners, any: see OwnershipKept): one
// that somebody else made is set aside (SetAside, its content untouched) and
// the bin made anew. *pBinName gets the bin's name as it is
// on disk. A bin that is there gets a missing folder file, and an empty one
// written again, only with blFolderFile (the movers never look at it).
// Records the failure; an invalid fd on failure.
UniqueFd RecycleBinOpen(int shareFd, int blCaseless, int blAdminOnly, std::string *pBinName,
                        bool blFolderFile = false);

// Gives the open directory dirFd, szName of parentFd, the rights of a new bin
// (an ACL where the volume has them, else mode 0700 or 01777) and root
// ownership, then checks what is on disk: -1 with ERR_SYSTEM_FAILED when it
// is not what was asked, unless the file system cannot hold it (see
// CheckRights in the source).
int AclChmodBinFd(int parentFd, const char *szName, int dirFd, int blAdminOnly);

// Renames the directory szName of parentFd, whose status was seen, aside
// within parentFd to its first free numbered name ("#recycle_1", "docs_2"),
// never replacing anything. 0 with the new name in *pAside (when another
// caller had set it aside first, whatever stands there now was left in
// place: the caller looks again), or -1 with errno.
int SetAside(int parentFd, const char *szName, const struct stat &seen, std::string *pAside);

// Whether the file system of fd keeps owners (all but the FAT family, where
// every entry shows the mount's owner and nobody's can be told from
// anybody else's).
bool OwnershipKept(int fd);

// The name in dirFd that equals szName ignoring case (the byte-wise smallest
// of several); false when there is none.
bool FindCaseless(int dirFd, const char *szName, std::string *pReal);

// Opens the directory szName of dirFd, never through a link; in caseless
// mode a name missing as written is matched ignoring case, and *pReal (may
// be null) gets the name on disk.
UniqueFd OpenChildDir(int dirFd, const char *szName, int blCaseless, std::string *pReal = nullptr);

// ---- the cores of the exported bin calls (arguments checked by the caller) ----

// Gives the directory szPath the rights of a new bin, through descriptors of
// it and its parent. 0, or -1 recorded.
int AclChmodBin(const char *szPath, int blAdminOnly);

// Makes the bin of the share szShare, or of the homes the switches select
// for the name "home". -1 when the list of places cannot be made; per-bin
// failures are only logged.
int MkdirBinShare(const char *szShare, int blCaseless, int blAdminOnly, int blHomeSwitchA, int blHomeSwitchB);

}  // namespace vornrecycle

#endif
