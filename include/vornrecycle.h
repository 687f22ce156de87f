/*
** libvornrecycle: the recycle bin of the shares of a NAS.
**
** Conventions of this interface:
**  - Every function returns 0 on success and -1 on failure unless its comment
**    says otherwise. On failure the reason is in the platform's per-process
**    error record (VLIBCErrGet, VLIBCErrorGetFile, VLIBCErrorGetLine), with one
**    of the ERR_ codes below; the policy cleaner only logs.
**  - Strings are NUL-terminated; paths are absolute unless named relative.
**  - blCaseless == 1 selects case-insensitive file-name handling; any other
**    value the exact one. blAdminOnly == 1 gives new bins restricted rights.
**  - The moving functions (VORNRecycleUnlinkFileWithSharePath and the tree
**    moves VORNRecycleRmDirWithSharePath[Ex]) switch the identity of the
**    calling thread only: they take effective uid 0 for the work in the bin
**    and put back that thread's user ids, group ids and groups before they
**    return, with the kernel's per-thread calls. The other threads of the
**    process keep their own identities throughout, so several threads may
**    move files at once, each with its own caller's identity. The calling
**    thread must be able to regain root: real or saved uid 0.
**  - A set*id call of the C library (seteuid, setgroups, ...) made by the
**    host meanwhile still changes every thread of the process, a thread
**    inside one of these calls included: the C library broadcasts it.
**    A thread the calling thread creates during a call (from a signal
**    handler, say) starts with the switched identity. The moving functions
**    are not for two overlapping calls on one thread (a call from a signal
**    handler that interrupted another).
**  - VORNShareRecycleClean forks (a helper that forks the job and exits);
**    in a threaded caller the job is a copy of one thread of it. Between
**    fork and exit the helper forks the job and writes its pid file (memory
**    for the names, the kernel's randomness, snprintf of numbers, calls on
**    the directory's descriptor); the job, after its own setup with
**    async-signal-safe calls, does the emptying itself with the library and
**    the platform (memory, directory streams, a worker thread, log lines). The C library makes its
**    memory, stdio, name-service and loader locks safe for that, and the
**    library and the platform take no lock of their own there that another
**    thread of the caller could hold. The C library's syslog lock (and the
**    time-zone lock syslog takes) is not reset in the child, so the helper
**    and the job never call syslog: they write their log lines themselves
**    on a datagram socket of their own to "/dev/log", framed
**    "<PRI>TAG[PID]: MESSAGE" (LOG_USER, the program's short name, no
**    timestamp), and drop them when there is no such socket. The host's
**    openlog name, facility and options and its setlogmask do not apply to
**    those lines. Outside the job every log line is the C library's syslog.
**  - Nothing is kept between calls but the policy cleaner's two buffers.
*/
#ifndef VORNRECYCLE_H
#define VORNRECYCLE_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNRECYCLE_BUILD)
#define VORNRECYCLE_EXPORT __attribute__((visibility("default")))
#else
#define VORNRECYCLE_EXPORT
#endif

/* Codes recorded in the error record. */
#ifndef ERR_ALLOC_FAILED
#define ERR_ALLOC_FAILED 0x0100
#define ERR_OUT_OF_MEMORY 0x0200
#define ERR_PERMISSION_DENIED 0x0300
#define ERR_OPEN_FAILED 0x0900
#define ERR_READ_FAILED 0x0A00
#define ERR_WRITE_FAILED 0x0B00
#define ERR_BAD_PARAMETERS 0x0D00
#define ERR_STAT_FAILED 0x2700
#define ERR_RENAME_FAILED 0x2800
#define ERR_NO_SPACE 0x2900
#define ERR_SYSTEM_FAILED 0x2A00
#define ERR_REMOVE_FAILED 0x3900
#define ERR_MKDIR_FAILED 0x3C00
#define ERR_READ_ONLY_FS 0x8400
#define ERR_BAD_RELATIVE_PATH 0x9A00
#endif

/* The platform's string list and string hash (see the platform headers). */
struct VSzList;
struct VSzHash;

/* Bits of RecyclePolicy.policy. */
#define RECYCLE_POLICY_AGE 0x01
#define RECYCLE_POLICY_BUDGET_A 0x02
#define RECYCLE_POLICY_BUDGET_B 0x04
#define RECYCLE_POLICY_RESERVE_MORE 0x10
#define RECYCLE_POLICY_RESERVE_LESS 0x20
#define RECYCLE_POLICY_RESERVE_EXT 0x40

/* A cleaning policy; read, never written, by the cleaner. */
typedef struct RecyclePolicy {
    uint32_t policy;      /* flag word, RECYCLE_POLICY_ bits */
    int32_t days;         /* age mode: age in days beyond which files go */
    int32_t order;        /* budget mode: order of the candidates, 1 or 2 */
    uint64_t limit;       /* budget mode: bytes that may stay in the bin */
    uint64_t more;        /* with 0x10: files strictly larger are reserved */
    uint64_t less;        /* with 0x20: files strictly smaller are reserved */
    struct VSzList *ext;  /* with 0x40: extensions (no dot) that are reserved */
} RecyclePolicy;

/* Bin creation. VORNRecycleACLChmodBin gives the directory szPath the rights of
** a new bin (an ACL, else mode 0700 for 1, 01777 otherwise) and owner 0:0, and
** returns -1 with ERR_SYSTEM_FAILED when the rights on disk afterwards are not
** those, unless the file system cannot hold them (see the README). */
VORNRECYCLE_EXPORT int VORNRecycleACLChmodBin(const char *szPath, int blAdminOnly);
/* Creates the bin of the share szShare, or of every home for the name "home";
** blHomeSwitchA and blHomeSwitchB select which homes. Per-bin failures are only
** logged. */
VORNRECYCLE_EXPORT int VORNRecycleMkdirBinShare(const char *szShare, int blCaseless, int blAdminOnly,
                                                int blHomeSwitchA, int blHomeSwitchB);

/* Moving into the bin. */
VORNRECYCLE_EXPORT int VORNRecycleUnlinkFileWithSharePath(const char *szSharePath, const char *szRelativePath,
                                                          int blCaseless, int blAdminOnly);
VORNRECYCLE_EXPORT int VORNRecycleUnlinkDirectly(const char *szPath, int blCaseless);
VORNRECYCLE_EXPORT int VORNRecycleRmDirWithSharePath(const char *szSharePath, const char *szRelativePath,
                                                     int blCaseless, int blAdminOnly);
VORNRECYCLE_EXPORT int VORNRecycleRmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath,
                                                       int blCaseless, int blAdminOnly, struct VSzHash *pMountHash);

/* Deletion time stamp. */
VORNRECYCLE_EXPORT int VORNShareRecycleDtimeSet(const char *szPath, time_t tDeleted);
VORNRECYCLE_EXPORT int VORNShareRecycleDtimeGet(const char *szPath, time_t *pTime);

/* Emptying. VORNShareRecycleClean returns 1 when the job was started;
** VORNShareRecycleCleanStatusGet 1 while a job runs, else 0; a NULL share name
** means all shares. */
VORNRECYCLE_EXPORT int VORNShareRecycleClean(const char *szShare);
VORNRECYCLE_EXPORT int VORNShareRecycleCleanStatusGet(const char *szShare);
VORNRECYCLE_EXPORT int VORNShareRecycleCleanStop(const char *szShare);
VORNRECYCLE_EXPORT int VORNShareRecycleUserHomeClean(const char *szHomesPath);

/* Policy cleaning. */
VORNRECYCLE_EXPORT int VORNShareRecycleCleanByPolicy(const char *szShare, const RecyclePolicy *pPolicy);

/* Settings. */
VORNRECYCLE_EXPORT int VORNRecycleStatusGet(const char *szShare, int *pblEnabled);
VORNRECYCLE_EXPORT int VORNRecycleStatusSet(const char *szShare, int blEnabled);
VORNRECYCLE_EXPORT int VORNRecycleAdminOnlyStatusGet(const char *szShare, int *pblAdminOnly);
VORNRECYCLE_EXPORT int VORNRecycleAdminOnlyStatusSet(const char *szShare, int blAdminOnly);
VORNRECYCLE_EXPORT int VORNRecycleHomeShareStatusGet(void);
VORNRECYCLE_EXPORT int VORNRecycleHomeShareStatusSet(int blEnabled);

#ifdef __cplusplus
}
#endif

#endif /* VORNRECYCLE_H */
