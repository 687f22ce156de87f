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
