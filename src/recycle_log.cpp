#include "internal/recycle_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

namespace vornrecycle {

void LogAt(const char *szFile, int iLine, const char *szFormat, ...) {
    const int savedErrno = errno;
    char szMessage[8192];
    va_list ap;
    va_start(ap, szFormat);
    errno = savedErrno;
    vsnprintf(szMessage, sizeof(szMessage), szFormat, ap);
    va_end(ap);
    syslog(LOG_ERR, "%s:%d %s", szFile, iLine, szMessage);
    errno = savedErrno;
}

}  // namespace vornrecycle
