// Logging and error-record helpers shared by the library's sources.
#ifndef VORN_RECYCLE_LOG_H
#define VORN_RECYCLE_LOG_H

#include <stdarg.h>
#include <syslog.h>

#include "vlibc.h"

namespace vornrecycle {

// The base name of a source path, at compile time.
constexpr const char *BaseName(const char *szPath) {
    const char *base = szPath;
    for (const char *p = szPath; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

// Every log line of the library, formatted as syslog formats (with "%m"
// for errno's text). In the caller's process it is syslog's own line. In a
// child that the emptying job's start forked (LogMarkForkedChild) it is
// written to the system log socket with plain system calls, without the C
// library's syslog and time-zone locks, which another thread of the caller
// may have held at the fork. errno is kept.
void LogWrite(int iPriority, const char *szFormat, ...) __attribute__((format(printf, 2, 3)));
void LogWriteV(int iPriority, const char *szFormat, va_list ap) __attribute__((format(printf, 2, 0)));

// A function run before every log line of this process is written (null:
// none); a writer that holds lines of its own for the same stream hands
// them out first, so that the order of the lines is kept.
void LogSetBeforeWrite(void (*pfn)()) noexcept;

// Marks this process as such a child: called right after fork, before the
// child starts a thread.
void LogMarkForkedChild() noexcept;

// Logs "<file>:<line> " followed by the formatted message at LOG_ERR. errno is
// kept, so "%m" in the message names the failure that led here.
void LogAt(const char *szFile, int iLine, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vornrecycle

// The source name that log lines and the error record give. A file that was
// split out of another keeps naming it, as callers see it, by defining
// RECYCLE_LOG_NAME before including this header.
#ifdef RECYCLE_LOG_NAME
#define RECYCLE_FILE (RECYCLE_LOG_NAME)
#else
#define RECYCLE_FILE (::vornrecycle::BaseName(__FILE__))
#endif

#define RECYCLE_LOG(...) ::vornrecycle::LogAt(RECYCLE_FILE, __LINE__, __VA_ARGS__)

// Records code in the error record at this place.
#define RECYCLE_ERR(code) VLIBCErrSetEx((code), RECYCLE_FILE, __LINE__)

// The argument check of the exported functions: logs the failed condition as
// written and records ERR_BAD_PARAMETERS under the file name szFile, then
// returns -1.
#define RECYCLE_ARG_CHECK_IN(szFile, cond)                                                                       \
    do {                                                                                                         \
        if (!(cond)) {                                                                                           \
            ::vornrecycle::LogWrite(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", (szFile), __LINE__, #cond, 0); \
            VLIBCErrSetEx(ERR_BAD_PARAMETERS, (szFile), __LINE__);                                               \
            return -1;                                                                                           \
        }                                                                                                        \
    } while (0)

#define RECYCLE_ARG_CHECK(cond) RECYCLE_ARG_CHECK_IN(RECYCLE_FILE, cond)

#endif
