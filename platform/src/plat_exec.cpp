// Running programs, pid files and process liveness.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat_internal.h"

namespace {

using vornplat::UniqueFd;

ssize_t ReadRetry(int fd, void *buf, size_t cb) {
    ssize_t n;
    do {
        n = read(fd, buf, cb);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Whether pid has ended but not been reaped yet: the state letter of
// /proc/<pid>/stat (after the command name in parentheses) is Z or X.
bool IsZombie(pid_t pid) {
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char buf[512];
    const ssize_t n = ReadRetry(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const char *close = strrchr(buf, ')');
    if (!close || close[1] != ' ')
        return false;
    return close[2] == 'Z' || close[2] == 'X';
}

pid_t WaitRetry(pid_t pid, int *pStatus) {
    pid_t r;
    do {
        r = waitpid(pid, pStatus, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

extern "C" {

/*
** The child reports a failed execv through a close-on-exec pipe: EOF on the
** pipe means the program is running, four bytes are the child's errno. So a
** missing program is a failure of its own, not confused with a program that
** exits 127.
*/
VORNPLATFORM_EXPORT int VLIBCExec(const char *szProgram, const char *szArg1, const char *szArg2,
                                  const char *szArg3, const char *szArg4) {
    VORN_FAULT_POINT(ERR_EXEC_FAILED, ENOENT);
    if (!szProgram || !*szProgram)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);

    // Built before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    const char *rgArg[] = {szArg1, szArg2, szArg3, szArg4};
    char *argv[6] = {const_cast<char *>(szProgram)};
    int argc = 1;
    for (const char *szArg : rgArg) {
        if (!szArg)
            break;
        argv[argc++] = const_cast<char *>(szArg);
    }
    argv[argc] = nullptr;

    int rgPipe[2];
    if (pipe2(rgPipe, O_CLOEXEC) != 0)
        return VORN_PLAT_FAIL(ERR_EXEC_FAILED, errno);
    UniqueFd readEnd(rgPipe[0]);
    UniqueFd writeEnd(rgPipe[1]);

    const pid_t pid = fork();
    if (pid < 0)
        return VORN_PLAT_FAIL(ERR_EXEC_FAILED, errno);
    if (pid == 0) {
        execv(szProgram, argv);
        const int iErr = errno;
        ssize_t ignored = write(rgPipe[1], &iErr, sizeof(iErr));
        (void)ignored;
        _exit(127);
    }

    writeEnd.reset();
    int iChildErr = 0;
    const ssize_t n = ReadRetry(readEnd.get(), &iChildErr, sizeof(iChildErr));
    int status = 0;
    if (WaitRetry(pid, &status) < 0)
        return VORN_PLAT_FAIL(ERR_EXEC_FAILED, errno);
    if (n == static_cast<ssize_t>(sizeof(iChildErr)))
        return VORN_PLAT_FAIL(ERR_EXEC_FAILED, iChildErr ? iChildErr : ENOEXEC);
    // The program ran and failed: no errno says so, EIO stands for it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return VORN_PLAT_FAIL(ERR_EXEC_FAILED, EIO);
    return 0;
}

VORNPLATFORM_EXPORT int VLIBCReadPidFile(const char *szPath) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, ENOENT);
    if (!szPath)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    char buf[64];
    size_t cb = 0;
    for (;;) {
        const ssize_t n = ReadRetry(fd.get(), buf + cb, sizeof(buf) - 1 - cb);
        if (n < 0)
            return VORN_PLAT_FAIL(ERR_READ_FAILED, errno);
        if (n == 0)
            break;
        cb += static_cast<size_t>(n);
        if (cb == sizeof(buf) - 1)
            break;  // no pid file is this long; the parse below refuses it
    }
    buf[cb] = '\0';

    // One decimal number, optionally surrounded by white space.
    const char *p = buf;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return VORN_PLAT_FAIL(ERR_READ_FAILED, EINVAL);
    errno = 0;
    char *end = nullptr;
    const long v = strtol(p, &end, 10);
    if (errno != 0 || v <= 0 || v > INT_MAX)
        return VORN_PLAT_FAIL(ERR_READ_FAILED, EINVAL);
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        ++end;
    if (*end != '\0')
        return VORN_PLAT_FAIL(ERR_READ_FAILED, EINVAL);
    return static_cast<int>(v);
}

// Callers test the result for non-zero, so a failed probe (and the fault
// switch) answers 0, "not alive", rather than a negative value. A process
// that has ended and waits to be reaped (a detached job whose new parent
// does not reap, for one) is not alive.
VORNPLATFORM_EXPORT int VLIBCProcAlive(pid_t pid) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_SYSTEM_FAILED, ESRCH);
        return 0;
    }
    if (pid <= 0)
        return 0;
    // EPERM: it exists but belongs to someone we may not signal.
    if (kill(pid, 0) != 0 && errno != EPERM)
        return 0;
    return IsZombie(pid) ? 0 : 1;
}

}  // extern "C"
