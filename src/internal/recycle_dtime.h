// The deletion stamp, for the movers and the cleaners.
#ifndef VORN_RECYCLE_DTIME_H
#define VORN_RECYCLE_DTIME_H

#include <time.h>

namespace vornrecycle {

// The attribute that holds the stamp.
constexpr char kDtimeAttrName[] = "VORN_DTIME";

// Writes the stamp of the file at szPath (which the caller knows to exist,
// typically "/proc/self/fd/N/name" of a held directory). 0, or -1 recorded.
int DtimeWrite(const char *szPath, time_t tDeleted);

// Writes the stamp of whatever is at szPath (not followed if a link);
// ERR_OPEN_FAILED when nothing is there. 0, or -1 recorded.
int DtimeSet(const char *szPath, time_t tDeleted);

// Reads the stamp of szPath into *pTime. 0, or -1 recorded
// (ERR_OPEN_FAILED: no stamp; ERR_READ_FAILED: an empty one).
int DtimeGet(const char *szPath, time_t *pTime);

// The same at a held directory: the stamp of the entry szName of dirFd,
// whose attributes are in dirFd's "@eaDir" (no procfs path walked).
int DtimeWriteAt(int dirFd, const char *szName, time_t tDeleted);
int DtimeGetAt(int dirFd, const char *szName, time_t *pTime);
// The stamp of szName read beneath eaFd, the held "@eaDir" of its directory.
int DtimeGetInEaDir(int eaFd, const char *szName, time_t *pTime);
// DtimeWriteAt for an entry that as a rule has no stamp yet (one just moved
// into a bin): a new stamp file is made and written with no further look; a
// stamp already there is written as DtimeWriteAt writes it.
int DtimeWriteNewAt(int dirFd, const char *szName, time_t tDeleted);
// The same beneath eaFd, the held "@eaDir" of the entry's directory.
int DtimeWriteNewInEaDir(int eaFd, const char *szName, time_t tDeleted);

}  // namespace vornrecycle

#endif
