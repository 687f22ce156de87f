/* Descriptor-taking forms of platform calls, for the library's own use: the
** library holds the directories it works in and passes them here instead of
** "/proc/self/fd/N/name" paths, which cost a path walk through procfs each.
** Not installed; the path forms of vornsvc.h stay the interface for others.
** Each behaves as its path form does: same checks, same errors recorded. */
#ifndef VORNSVC_AT_H
#define VORNSVC_AT_H

#include <sys/stat.h>
#include <sys/types.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- extended attributes ---- */

/* Attribute szAttr of the entry szFile of the directory held by dirFd, as
** VORNEAOpen opens it: dirFd/@eaDir/szFile/szAttr, no link followed at
** "@eaDir" or below, only a regular file of one link opened for data. */
VORNPLATFORM_EXPORT int VORNEAOpenAt(int dirFd, const char *szFile, const char *szAttr, int iOpenFlags, mode_t mode);
/* The same, given the held "@eaDir" directory of the entry's directory. */
VORNPLATFORM_EXPORT int VORNEAOpenInEaDir(int eaFd, const char *szFile, const char *szAttr, int iOpenFlags,
                                          mode_t mode);

/* ---- moves ---- */

/* Each form here, like VORNEAOpenAt and VORNEAOpenInEaDir (as VORNEAOpen),
** counts and fails under the fault switch by its path form's name. */

/* VORNEARename of the entry szOldName of the directory held by oldDirFd to
** szNewName of the one held by newDirFd: its attribute directory moved
** along, never through a link at "@eaDir" or at the entry's name there, never
** replacing one. Counts and fails under the fault switch as VORNEARename. */
VORNPLATFORM_EXPORT int VORNEARenameAt(int oldDirFd, const char *szOldName, int newDirFd, const char *szNewName,
                                       void *pResult8);
/* VORNSysCaselessStat of the entry szName (one component) of the directory
** held by dirFd: its lstat, or that of the entry whose name equals it but for
** ASCII case. A name that the platform's kept listing of dirFd shows no entry
** folds to is answered ENOENT with no status call. Counts and fails as
** VORNSysCaselessStat. */
VORNPLATFORM_EXPORT int VORNSysCaselessStatAt(int dirFd, const char *szName, struct stat *pStat);
/* The same for a caller that holds dirFd as a directory whose device and
** inode it knows (taken from the descriptor or checked against it): they
** are not asked again. Counts and fails as VORNSysCaselessStat. */
VORNPLATFORM_EXPORT int VORNSysCaselessStatAtDir(int dirFd, dev_t dirDev, ino_t dirIno, const char *szName,
                                                 struct stat *pStat);
/* VORNSysBinNotify of the entry szName of the directory held by dirFd.
** Counts and fails as VORNSysBinNotify. */
VORNPLATFORM_EXPORT int VORNSysBinNotifyAt(int dirFd, const char *szName, int iCommand);

/* ---- cleans ---- */

/* The attributes of the entry szName, as VORNEARemove removes them, given
** the held "@eaDir" directory of the entry's directory: the usual one, a
** directory that holds only the deletion stamp, goes with an unlink and a
** rmdir; any other is removed by the walk, which follows no link and
** crosses no mount. 0 (also when the entry has none), or -1 recorded as
** VORNEARemove records it. */
VORNPLATFORM_EXPORT int VORNEARemoveInEaDir(int eaFd, const char *szName);
/* The same given the entry's directory dirFd, whose "@eaDir" is opened
** without following a link; 0 when it has none. */
VORNPLATFORM_EXPORT int VORNEARemoveAt(int dirFd, const char *szName);

#ifdef __cplusplus
}
#endif

#endif
