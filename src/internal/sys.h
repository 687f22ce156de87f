// The library's own system calls, behind a seam that tests can make fail.
//
// Library code that does file-system or process work calls these wrappers,
// not libc directly, so that a test can make the N-th renameat2 (or every
// mkdirat) fail with a chosen errno and watch what the library does about it.
// When no fault is armed the cost is one load and a predictable branch.
//
// The calls are listed once, in the tables below; the enum of calls, their
// names in a fault spec and the wrappers are all made from them. A test
// (seam_scan) reads the same tables and fails when a source of the library
// calls one of these functions other than through its wrapper.
#ifndef VORN_RECYCLE_SYS_H
#define VORN_RECYCLE_SYS_H

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The process-descriptor calls have one number on every ABI since they came.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

struct sqlite3;
struct sqlite3_stmt;

/*
** The system calls of the seam, one row each:
**   X(Wrapper, libc function, result type, (parameters), (the real call), result of a failed call)
** The wrapper is sys::<Wrapper>, its call kind sys::k<Wrapper>, and the name
** a fault spec gives it is the libc function's ("fstatat"). An armed fault
** returns the failure result with errno set, and the real call is not made.
** Every open and every socket is made O_CLOEXEC.
*/
#define VORN_SYS_CALLS(X)                                                                                       \
    X(Openat, openat, int, (int dirFd, const char *szPath, int iFlags, mode_t mode = 0),                        \
      (::openat(dirFd, szPath, iFlags | O_CLOEXEC, mode)), -1)                                                  \
    X(Openat2, openat2, int, (int dirFd, const char *szPath, struct open_how *pHow),                            \
      (pHow->flags |= O_CLOEXEC,                                                                                \
       static_cast<int>(::syscall(SYS_openat2, dirFd, szPath, pHow, sizeof(*pHow)))),                           \
      -1)                                                                                                       \
    X(Mkdirat, mkdirat, int, (int dirFd, const char *szName, mode_t mode), (::mkdirat(dirFd, szName, mode)), -1) \
    X(Renameat2, renameat2, int, (int fromFd, const char *szFrom, int toFd, const char *szTo, unsigned uFlags), \
      (::renameat2(fromFd, szFrom, toFd, szTo, uFlags)), -1)                                                    \
    X(Renameat, renameat, int, (int fromFd, const char *szFrom, int toFd, const char *szTo),                    \
      (::renameat(fromFd, szFrom, toFd, szTo)), -1)                                                             \
    X(Linkat, linkat, int, (int fromFd, const char *szFrom, int toFd, const char *szTo, int iFlags),            \
      (::linkat(fromFd, szFrom, toFd, szTo, iFlags)), -1)                                                       \
    X(Unlinkat, unlinkat, int, (int dirFd, const char *szName, int iFlags), (::unlinkat(dirFd, szName, iFlags)), \
      -1)                                                                                                       \
    X(Fchown, fchown, int, (int fd, uid_t uid, gid_t gid), (::fchown(fd, uid, gid)), -1)                        \
    X(Fchmod, fchmod, int, (int fd, mode_t mode), (::fchmod(fd, mode)), -1)                                     \
    X(Write, write, ssize_t, (int fd, const void *p, size_t cb), (::write(fd, p, cb)), -1)                      \
    X(Read, read, ssize_t, (int fd, void *p, size_t cb), (::read(fd, p, cb)), -1)                               \
    X(Fsync, fsync, int, (int fd), (::fsync(fd)), -1)                                                         \
    X(Pread, pread, ssize_t, (int fd, void *p, size_t cb, off_t off), (::pread(fd, p, cb, off)), -1)            \
    X(CopyFileRange, copy_file_range, ssize_t,                                                                  \
      (int inFd, loff_t *pInOff, int outFd, loff_t *pOutOff, size_t cb, unsigned uFlags),                      \
      (::copy_file_range(inFd, pInOff, outFd, pOutOff, cb, uFlags)), -1)                                        \
    X(Futimens, futimens, int, (int fd, const struct timespec *pTimes), (::futimens(fd, pTimes)), -1)          \
    X(FcntlGet, fcntl, int, (int fd, int iCmd), (::fcntl(fd, iCmd)), -1)                                        \
    X(Fstatat, fstatat, int, (int dirFd, const char *szName, struct stat *pSt, int iFlags),                     \
      (::fstatat(dirFd, szName, pSt, iFlags)), -1)                                                              \
    X(Fstat, fstat, int, (int fd, struct stat *pSt), (::fstat(fd, pSt)), -1)                                    \
    X(Statx, statx, int, (int dirFd, const char *szName, int iFlags, unsigned uMask, struct statx *pStx),       \
      (::statx(dirFd, szName, iFlags, uMask, pStx)), -1)                                                        \
    X(Readlinkat, readlinkat, ssize_t, (int dirFd, const char *szName, char *pBuf, size_t cb),                  \
      (::readlinkat(dirFd, szName, pBuf, cb)), -1)                                                              \
    X(Faccessat, faccessat, int, (int dirFd, const char *szName, int iMode, int iFlags),                        \
      (::faccessat(dirFd, szName, iMode, iFlags)), -1)                                                          \
    X(Fdopendir, fdopendir, DIR *, (int fd), (::fdopendir(fd)), nullptr)                                        \
    X(Getdents, getdents, ssize_t, (int fd, void *p, size_t cb), (::getdents64(fd, p, cb)), -1)                 \
    X(Readdir, readdir, struct dirent *, (DIR * pDir), (::readdir(pDir)), nullptr)                              \
    X(Flock, flock, int, (int fd, int iOp), (::flock(fd, iOp)), -1)                                             \
    X(Pipe2, pipe2, int, (int rgFd[2], int iFlags), (::pipe2(rgFd, iFlags | O_CLOEXEC)), -1)                    \
    X(Dup2, dup2, int, (int fromFd, int toFd), (::dup2(fromFd, toFd)), -1)                                      \
    X(Fork, fork, pid_t, (), (::fork()), -1)                                                                    \
    X(Setsid, setsid, pid_t, (), (::setsid()), -1)                                                              \
    X(Execve, execve, int, (const char *szPath, char *const *argv, char *const *envp),                          \
      (::execve(szPath, argv, envp)), -1)                                                                       \
    X(CloseRange, close_range, int, (unsigned uFirst, unsigned uLast, int iFlags),                              \
      (static_cast<int>(::syscall(SYS_close_range, uFirst, uLast, iFlags))), -1)                                \
    X(Chdir, chdir, int, (const char *szPath), (::chdir(szPath)), -1)                                           \
    X(Fallocate, fallocate, int, (int fd, int iMode, off_t off, off_t cb), (::fallocate(fd, iMode, off, cb)), -1) \
    X(Pwrite, pwrite, ssize_t, (int fd, const void *p, size_t cb, off_t off), (::pwrite(fd, p, cb, off)), -1)   \
    X(Mmap, mmap, void *, (void *pAddr, size_t cb, int iProt, int iFlags, int fd, off_t off),                   \
      (::mmap(pAddr, cb, iProt, iFlags, fd, off)), MAP_FAILED)                                                  \
    X(Munmap, munmap, int, (void *pAddr, size_t cb), (::munmap(pAddr, cb)), -1)                                 \
    X(Waitpid, waitpid, pid_t, (pid_t pid, int *pStatus, int iOptions), (::waitpid(pid, pStatus, iOptions)), -1) \
    X(Kill, kill, int, (pid_t pid, int iSignal), (::kill(pid, iSignal)), -1)                                    \
    X(Socket, socket, int, (int iDomain, int iType, int iProtocol),                                             \
      (::socket(iDomain, iType | SOCK_CLOEXEC, iProtocol)), -1)                                                 \
    X(Connect, connect, int, (int fd, const struct sockaddr *pAddr, socklen_t cbAddr),                          \
      (::connect(fd, pAddr, cbAddr)), -1)                                                                       \
    X(Send, send, ssize_t, (int fd, const void *p, size_t cb, int iFlags), (::send(fd, p, cb, iFlags)), -1)     \
    X(PidfdOpen, pidfd_open, int, (pid_t pid, unsigned uFlags),                                                 \
      (static_cast<int>(::syscall(SYS_pidfd_open, static_cast<long>(pid), static_cast<unsigned long>(uFlags)))), \
      -1)                                                                                                       \
    X(PidfdSendSignal, pidfd_send_signal, int, (int pidFd, int iSignal),                                        \
      (static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, iSignal, nullptr, 0u))), -1)                     \
    X(Getrandom, getrandom, ssize_t, (void *p, size_t cb, unsigned uFlags), (::getrandom(p, cb, uFlags)), -1)   \
    X(Getgroups, getgroups, int, (int nSize, gid_t *pList), (::getgroups(nSize, pList)), -1)                    \
    X(Setresuid, setresuid, int, (uid_t ruid, uid_t euid, uid_t suid), (ThreadSetresuid(ruid, euid, suid)), -1) \
    X(Setresgid, setresgid, int, (gid_t rgid, gid_t egid, gid_t sgid), (ThreadSetresgid(rgid, egid, sgid)), -1) \
    X(Setgroups, setgroups, int, (size_t nGroups, const gid_t *pList), (ThreadSetgroups(nGroups, pList)), -1)

/*
** The SQLite calls of the seam, one row each:
**   X(Wrapper, name in a fault spec, SQLite function, result type, (parameters), (the real call), (a failed call))
** A failed call is a real SQLite failure: a statement SQLite refuses runs on
** the same connection, so the error text and code are SQLite's own.
*/
#define VORN_SYS_SQLITE(X)                                                                                      \
    X(SqlExec, sqlexec, sqlite3_exec, int,                                                                      \
      (::sqlite3 * db, const char *szSql, int (*cb)(void *, int, char **, char **), void *pArg, char **pszErr),  \
      (::sqlite3_exec(db, szSql, cb, pArg, pszErr)), (::sqlite3_exec(db, kRefusedSql, nullptr, nullptr, pszErr))) \
    X(SqlStep, sqlstep, sqlite3_step, int, (::sqlite3_stmt * stmt),                                             \
      (::sqlite3_step(stmt)), (::sqlite3_exec(::sqlite3_db_handle(stmt), kRefusedSql, nullptr, nullptr, nullptr))) \
    /* the steps that keep or read a row's file identity, beside the row's own statements */                    \
    X(SqlIdStep, sqlidstep, sqlite3_step, int, (::sqlite3_stmt * stmt),                                         \
      (::sqlite3_step(stmt)), (::sqlite3_exec(::sqlite3_db_handle(stmt), kRefusedSql, nullptr, nullptr, nullptr)))

/*
** Path-walking forms of the calls above. The library never uses them: a
** name below a directory that users can change is reached from a
** descriptor (AT_FDCWD where the path is the library's own). No wrapper;
** seam_scan fails on any call of them in the library's sources.
*/
#define VORN_SYS_PATH_CALLS(X)                                                                                  \
    X(open) X(open64) X(creat) X(stat) X(lstat) X(access) X(mkdir) X(rmdir) X(unlink) X(rename) X(link)         \
        X(symlink) X(readlink) X(chmod) X(chown) X(lchown) X(truncate) X(opendir) X(mknod) X(utime) X(utimes)

namespace vornrecycle {
namespace sys {

// The calling thread's credentials. The C library's getters ask the kernel,
// which keeps credentials per thread; its setters (seteuid, setegid,
// setgroups and the rest) are made to change every thread of the process,
// so the setters of the seam are the system calls themselves, which change
// the calling thread alone. Where an ABI has both a 16-bit and a 32-bit form
// of a call, the 32-bit one is used, so no id is ever cut short. An argument
// of -1 keeps that id.
inline int ThreadSetresuid(uid_t ruid, uid_t euid, uid_t suid) {
#ifdef SYS_setresuid32
    return static_cast<int>(::syscall(SYS_setresuid32, static_cast<long>(ruid), static_cast<long>(euid),
                                      static_cast<long>(suid)));
#else
    return static_cast<int>(
        ::syscall(SYS_setresuid, static_cast<long>(ruid), static_cast<long>(euid), static_cast<long>(suid)));
#endif
}
inline int ThreadSetresgid(gid_t rgid, gid_t egid, gid_t sgid) {
#ifdef SYS_setresgid32
    return static_cast<int>(::syscall(SYS_setresgid32, static_cast<long>(rgid), static_cast<long>(egid),
                                      static_cast<long>(sgid)));
#else
    return static_cast<int>(
        ::syscall(SYS_setresgid, static_cast<long>(rgid), static_cast<long>(egid), static_cast<long>(sgid)));
#endif
}
inline int ThreadSetgroups(size_t nGroups, const gid_t *pList) {
#ifdef SYS_setgroups32
    return static_cast<int>(::syscall(SYS_setgroups32, static_cast<long>(nGroups), pList));
#else
    return static_cast<int>(::syscall(SYS_setgroups, static_cast<long>(nGroups), pList));
#endif
}

#define VORN_SYS_ENUM(Wrapper, ...) k##Wrapper,
enum Call { VORN_SYS_CALLS(VORN_SYS_ENUM) VORN_SYS_SQLITE(VORN_SYS_ENUM) kCallCount };
#undef VORN_SYS_ENUM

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

#define VORN_SYS_WRAPPER(Wrapper, call, Result, Params, Real, Failed) \
    inline Result Wrapper Params {                                     \
        if (Hit(k##Wrapper))                                           \
            return Failed;                                             \
        return Real;                                                   \
    }
VORN_SYS_CALLS(VORN_SYS_WRAPPER)
#undef VORN_SYS_WRAPPER

// The SQLite wrappers live with the seam's state (SQLite's header is not
// everyone's).
#define VORN_SYS_SQLITE_DECL(Wrapper, name, call, Result, Params, Real, Failed) Result Wrapper Params;
VORN_SYS_SQLITE(VORN_SYS_SQLITE_DECL)
#undef VORN_SYS_SQLITE_DECL

}  // namespace sys
}  // namespace vornrecycle

#endif
