// What the emptying job does, reachable without starting a job.
#ifndef VORN_RECYCLE_CLEAN_H
#define VORN_RECYCLE_CLEAN_H

#include "vlibc.h"

namespace vornrecycle {

// The pid file of the job for szShare ("/tmp/cleanrecycle.pid-<share>"), or
// of the all-shares job for null ("/tmp/cleanrecycle.pid"); below the
// platform root when that is not "/" ("<root>/tmp/cleanrecycle.pid").
extern const char kCleanPidFileBase[];

// The work of the emptying job, in the calling process: for each of the
// nJob first names of pList, empties that share's bin (keeping its
// "desktop.ini"), or every home bin for the name "home". Failures are only
// logged and recorded, and the next name is taken.
void CleanJobWork(const VSZLIST *pList, int nJob);

}  // namespace vornrecycle

#endif
