#include "internal/recycle_log.h"
#include "internal/guard.h"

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

void GuardReport(const char *szFile, int iLine, int iCode, const char *szWhat, GuardRecord record) noexcept {
    syslog(LOG_ERR, "%s:%d Exception caught (%s), code=[0x%04X]", szFile, iLine, szWhat ? szWhat : "", iCode);
    if (record == GuardRecord::kCode)
        VLIBCErrSetEx(iCode, szFile, iLine);
}

}  // namespace vornrecycle
