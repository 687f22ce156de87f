// The deletion stamp: the attribute "VORN_DTIME" of a file in a bin holds the
// moment it entered the bin, as decimal seconds since the epoch.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/recycle_dtime.h"
#include "internal/recycle_log.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace {

constexpr char kDtimeName[] = "VORN_DTIME";
constexpr size_t kDtimeText = 32;

}  // namespace

namespace vornrecycle {

int DtimeWrite(const char *szPath, time_t tDeleted) {
    UniqueFd fd(VORNEAOpen(0, szPath, kDtimeName, O_RDWR | O_CREAT | O_TRUNC, 0));
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    char szText[kDtimeText + 1] = {0};
    snprintf(szText, sizeof(szText), "%ld", static_cast<long>(tDeleted));
    const size_t cch = strlen(szText);
    if (sys::Write(fd.get(), szText, cch) != static_cast<ssize_t>(cch)) {
        RECYCLE_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int DtimeGet(const char *szPath, time_t *pTime) {
    UniqueFd fd(VORNEAOpen(0, szPath, kDtimeName, O_RDWR, 0));
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    char szText[kDtimeText + 1] = {0};
    const ssize_t cb = read(fd.get(), szText, kDtimeText);
    if (cb <= 0 || szText[0] == '\0') {
        RECYCLE_ERR(ERR_READ_FAILED);
        return -1;
    }
    *pTime = static_cast<time_t>(strtol(szText, nullptr, 10));
    return 0;
}

}  // namespace vornrecycle

extern "C" int VORNShareRecycleDtimeSet(const char *szPath, time_t tDeleted) {
    if (!szPath || !*szPath) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        // No attribute for a file that is not there.
        struct stat st;
        if (lstat(szPath, &st) != 0) {
            RECYCLE_ERR(ERR_OPEN_FAILED);
            return -1;
        }
        return vornrecycle::DtimeWrite(szPath, tDeleted);
    } catch (...) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

extern "C" int VORNShareRecycleDtimeGet(const char *szPath, time_t *pTime) {
    if (!szPath || !*szPath || !pTime) {
        RECYCLE_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    try {
        return vornrecycle::DtimeGet(szPath, pTime);
    } catch (...) {
        RECYCLE_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}
