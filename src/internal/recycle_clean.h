// The emptying job, and what it does, reachable without starting a job.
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

// ---- the cores of the exported emptying calls ----

// Starts the emptying job for szShare (null: all shares), replacing a
// running one of the same kind. 1 when it started, else -1.
int Clean(const char *szShare);

// 1 while the job of szShare runs, else 0; a stale pid file is removed.
int CleanStatusGet(const char *szShare);

// Asks the running job of szShare to stop; 0.
int CleanStop(const char *szShare);

// Empties every home bin below szHomesPath through a staging directory.
// 0, or -1 recorded.
int UserHomeClean(const char *szHomesPath);

}  // namespace vornrecycle

#endif
