// The deletion stamp, for the movers and the cleaners.
#ifndef VORN_RECYCLE_DTIME_H
#define VORN_RECYCLE_DTIME_H

#include <time.h>

namespace vornrecycle {

// Writes the stamp of the file at szPath (which the caller knows to exist,
// typically "/proc/self/fd/N/name" of a held directory). 0, or -1 recorded.
int DtimeWrite(const char *szPath, time_t tDeleted);

// Reads the stamp of szPath into *pTime. 0, or -1 recorded
// (ERR_OPEN_FAILED: no stamp; ERR_READ_FAILED: an empty one).
int DtimeGet(const char *szPath, time_t *pTime);

}  // namespace vornrecycle

#endif
