// The library's own system calls, behind a seam that tests can make fail.
//
// Library code that does file-system work as root calls these wrappers, not
// libc directly, so that a test can make the N-th renameat2 (or every
// mkdirat) fail with a chosen errno and watch what the library does about it.
// When no fault is armed the cost is one load and a predictable branch.
#ifndef VORN_RECYCLE_SYS_H
#define VORN_RECYCLE_SYS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vornrecycle {
namespace sys {

enum Call {
    kOpenat,
    kMkdirat,
    kRenameat2,
    kRenameat,
    kLinkat,
    kUnlinkat,
    kFchown,
    kFchmod,
    kWrite,
    kFstatat,
    kFork,
    kKill,
    kFdopendir,
    kSqlExec,  // sqlite3_exec of the policy cleaner: an armed fault runs a statement SQLite refuses
    kGetdents,  // getdents64 of the walker
    kSqlStep,   // sqlite3_step of the policy scan's insert: an armed fault fails it as SQLite would
    kCallCount
};

// The name of a call as the fault spec spells it ("renameat2").
const char *CallName(Call c);

// Arms the seam. szSpec is a comma-separated list of "name" (every call of
// name fails) or "name@N" (only the N-th call counted from this arming);
// the failing call sets errno to iErrno; "name~USEC" slows every call of
// name down by USEC microseconds without failing it (a job made to run long
// enough to be watched). An empty spec only counts calls.
// Not for concurrent use: tests arm it from one thread.
void FaultArm(const char *szSpec, int iErrno);
// Disarms the seam and forgets the counts.
void FaultDisarm();
// Calls of c counted since the seam was armed.
long FaultCalls(Call c);

extern bool g_faultArmed;
bool FaultHitSlow(Call c);

inline bool Hit(Call c) {
    return __builtin_expect(g_faultArmed, 0) && FaultHitSlow(c);
}

inline int Openat(int dirFd, const char *szPath, int iFlags, mode_t mode = 0) {
    if (Hit(kOpenat))
        return -1;
    return ::openat(dirFd, szPath, iFlags | O_CLOEXEC, mode);
}
inline int Mkdirat(int dirFd, const char *szName, mode_t mode) {
    if (Hit(kMkdirat))
        return -1;
    return ::mkdirat(dirFd, szName, mode);
}
inline int Renameat2(int fromFd, const char *szFrom, int toFd, const char *szTo, unsigned uFlags) {
    if (Hit(kRenameat2))
        return -1;
    return ::renameat2(fromFd, szFrom, toFd, szTo, uFlags);
}
inline int Renameat(int fromFd, const char *szFrom, int toFd, const char *szTo) {
    if (Hit(kRenameat))
        return -1;
    return ::renameat(fromFd, szFrom, toFd, szTo);
}
inline int Linkat(int fromFd, const char *szFrom, int toFd, const char *szTo, int iFlags) {
    if (Hit(kLinkat))
        return -1;
    return ::linkat(fromFd, szFrom, toFd, szTo, iFlags);
}
inline int Unlinkat(int dirFd, const char *szName, int iFlags) {
    if (Hit(kUnlinkat))
        return -1;
    return ::unlinkat(dirFd, szName, iFlags);
}
inline int Fchown(int fd, uid_t uid, gid_t gid) {
    if (Hit(kFchown))
        return -1;
    return ::fchown(fd, uid, gid);
}
inline int Fchmod(int fd, mode_t mode) {
    if (Hit(kFchmod))
        return -1;
    return ::fchmod(fd, mode);
}
inline ssize_t Write(int fd, const void *p, size_t cb) {
    if (Hit(kWrite))
        return -1;
    return ::write(fd, p, cb);
}
inline int Fstatat(int dirFd, const char *szName, struct stat *pSt, int iFlags) {
    if (Hit(kFstatat))
        return -1;
    return ::fstatat(dirFd, szName, pSt, iFlags);
}
inline pid_t Fork() {
    if (Hit(kFork))
        return -1;
    return ::fork();
}
int Kill(pid_t pid, int iSignal);
inline DIR *Fdopendir(int fd) {
    if (Hit(kFdopendir))
        return nullptr;
    return ::fdopendir(fd);
}

inline ssize_t Getdents(int fd, void *p, size_t cb) {
    if (Hit(kGetdents))
        return -1;
    return ::getdents64(fd, p, cb);
}

}  // namespace sys
}  // namespace vornrecycle

#endif
