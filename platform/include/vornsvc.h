/*
** Share, account, ACL, attribute, index and volume services of the sandbox
** platform, and its two kernel extension calls. Negative results mean
** failure throughout; a failure sets errno and the error record.
*/
#ifndef VORNSVC_H
#define VORNSVC_H

#include <sys/stat.h>
#include <sys/types.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- shares ($VORN_SYSROOT/etc/vornshare.conf) ---- */
#define VORN_SHARE_NAME_MAX 256
#define VORN_PATH_MAX 4096

typedef struct VornShare {
    char szName[VORN_SHARE_NAME_MAX];
    char szPath[VORN_PATH_MAX];
    int blRecycleBin;          /* key recyclebin */
    int blRecycleBinAdminOnly; /* key recyclebin_admin_only */
} VORNSHARE, *PVORNSHARE;

VORNPLATFORM_EXPORT int VORNShareGet(const char *szName, PVORNSHARE *ppShare);
VORNPLATFORM_EXPORT void VORNShareFree(PVORNSHARE pShare);
/* Appends the share names in file order; the count. iFlags is not read. */
VORNPLATFORM_EXPORT int VORNShareEnum(PVSZLIST *ppList, int iFlags);
VORNPLATFORM_EXPORT int VORNSharePathGet(const char *szName, char *szBuf, int cbBuf);
/* Any key of a share's section (recyclebin_exclude, ...): 0 found (the value
** in szBuf), 1 the section has no such key, -1 recorded (no such share, the
** file cannot be read, ERANGE: the value does not fit). */
VORNPLATFORM_EXPORT int VORNShareKeyGet(const char *szShare, const char *szKey, char *szBuf, int cbBuf);
/* Writes the record's flags back (file rewritten atomically); the section's
** other keys stay as they are. */
VORNPLATFORM_EXPORT int VORNShareUpdate(const VORNSHARE *pShare);
VORNPLATFORM_EXPORT int VLIBShareRecycleStatusGet(const VORNSHARE *pShare, int *pblEnabled);
VORNPLATFORM_EXPORT int VLIBShareRecycleStatusSet(PVORNSHARE pShare, int blEnabled);
VORNPLATFORM_EXPORT int VLIBShareRecycleAdminOnlyStatusGet(const VORNSHARE *pShare, int *pblAdminOnly);
VORNPLATFORM_EXPORT int VLIBShareRecycleAdminOnlyStatusSet(PVORNSHARE pShare, int blAdminOnly);

/* ---- users and homes ---- */
/* Home enumeration flags. */
#define VORN_HOME_LOCAL 0x01  /* local users (uid >= 1000 in etc/passwd) with a home */
#define VORN_HOME_OTHER 0x02  /* also the other home directories of the homes share */
#define VORN_HOME_DEEPER 0x08 /* also the homes below "@DH-" directories */

VORNPLATFORM_EXPORT int VORNServiceHomePathEnum(PVSZLIST *ppList, int iFlags);
VORNPLATFORM_EXPORT int VORNServiceHomeEnumRecyclePath(PVSZLIST *ppList);
VORNPLATFORM_EXPORT int VORNUserEnum(PVSZLIST *ppList, int iFlags);

/* ---- ACLs ---- */
typedef struct VornAclEntry {
    int iType;
    unsigned int uId;
    unsigned int uMask;
    unsigned short wFlags;
    int iInherit;
    int iReserved;
} VORNACLENTRY;

typedef struct VornAcl {
    unsigned int uFlags;
    int nEntry;
    VORNACLENTRY rgEntry[1];
} VORNACL, *PVORNACL;

#define VORN_ACL_ENTRY_GROUP 4    /* entry for the group uId */
#define VORN_ACL_ENTRY_EVERYONE 8 /* entry for everyone */
#define VORN_ACL_FLAG_INHERIT 1   /* uFlags: take the entries of the parent */
#define VORN_ACL_PERM_DELETE 0x200

VORNPLATFORM_EXPORT int VORNACLIsSupport(const char *szPath, int fd, int iFlags);
VORNPLATFORM_EXPORT PVORNACL VORNACLAlloc(int nEntry);
VORNPLATFORM_EXPORT void VORNACLFree(PVORNACL pAcl);
VORNPLATFORM_EXPORT int VORNACLSet(const char *szPath, int fd, const VORNACL *pAcl);
/* Reads back what VORNACLSet stored: a new object (free it), NULL when none. */
VORNPLATFORM_EXPORT PVORNACL VORNACLGet(const char *szPath);
/* Positive: the effective identity may do uPerm on szPath; 0: it may not;
** negative: cannot tell (no ACL support, or no ACL on the way up). */
VORNPLATFORM_EXPORT int VORNACLPermCheck(const char *szPath, unsigned int uPerm);

/* ---- extended attributes (D/@eaDir/N/A for attribute A of D/N) ---- */
#define VORN_EA_DIR "@eaDir"

/* A descriptor on attribute szName of szPath, opened as iOpenFlags say
** (O_TRUNC by truncating after the checks). Only a regular file of one link
** is opened: anything else under that name fails with ERR_OPEN_FAILED and is
** left as it is. */
VORNPLATFORM_EXPORT int VORNEAOpen(int iOptions, const char *szPath, const char *szName, int iOpenFlags, mode_t mode);
VORNPLATFORM_EXPORT int VORNEARename(const char *szOldPath, const char *szNewPath, int fd, void *pResult8);
/* Removes the attributes of szPath. iFSType is what VORNGetFSType gave for
** the file's file system, any value, negative ones and VORN_FSTYPE_UNKNOWN
** included: attributes live in @eaDir on every file system, so the type
** never makes the removal fail. A file without attributes is success. */
VORNPLATFORM_EXPORT int VORNEARemove(const char *szPath, int iFSType, void *pReserved);

/* ---- index service ($VORN_SYSROOT/var/log/vornindex.log) ---- */
VORNPLATFORM_EXPORT int VORNIndex(const char *szNewPath, const char *szOldPath, int iOp);
VORNPLATFORM_EXPORT int VLIBVornFileIndexAdd(const char *szNewPath, const char *szOldPath, int iOp);

/* ---- volumes and mounts ---- */
typedef struct VornVolPath {
    char szVolPath[128];
    int iVolId;
} VORNVOLPATH;

VORNPLATFORM_EXPORT int VolumePathParseEx(const char *szPath, VORNVOLPATH *pVol);
/* The file-system type of szPath: the 32 bits of its statfs magic as an int,
** so that large magics (btrfs 0x9123683E, ramfs 0x858458F6) are negative and
** still types. VORN_FSTYPE_UNKNOWN (no magic has all bits set) when the type
** cannot be read, with the error record set. Callers hand the value on to
** VORNEARemove as it is, never testing its sign. */
#define VORN_FSTYPE_UNKNOWN (-1)
VORNPLATFORM_EXPORT int VORNGetFSType(const char *szPath, int iFlags);
VORNPLATFORM_EXPORT int FSPathEnum(int iType, PVSZLIST *ppList);

/* ---- kernel extension calls ---- */
/* Case-insensitive lstat: each component of szPath is taken as it is when it
** exists, else matched ignoring ASCII case. 0 or negative. */
VORNPLATFORM_EXPORT int VORNSysCaselessStat(const char *szPath, struct stat *pStat);
#define VORN_BIN_CMD_DIR 516
#define VORN_BIN_CMD_FILE 515
/* The call on new bin files ($VORN_SYSROOT/var/log/vornkernel.log). */
VORNPLATFORM_EXPORT int VORNSysBinNotify(const char *szPath, int iCommand);

#ifdef __cplusplus
}
#endif

#endif /* VORNSVC_H */
