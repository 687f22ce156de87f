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

constexpr size_t kDtimeText = 32;

// The platform's descriptor on the stamp, kept only when it is on a regular
// file. Stamps are read and written as root in directories users can change:
// a FIFO or device under the name counts as no stamp, never as something to
// block on or write into.
vornrecycle::UniqueFd OpenStamp(const char *szPath, int iFlags) {
    vornrecycle::UniqueFd fd(VORNEAOpen(0, szPath, vornrecycle::kDtimeAttrName, iFlags, 0));
    struct stat st;
    if (fd.valid() && (vornrecycle::sys::Fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd;
}

}  // namespace

namespace vornrecycle {

int DtimeWrite(const char *szPath, time_t tDeleted) {
    UniqueFd fd = OpenStamp(szPath, O_RDWR | O_CREAT | O_TRUNC);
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

int DtimeSet(const char *szPath, time_t tDeleted) {
    // No attribute for a file that is not there.
    struct stat st;
    if (sys::Fstatat(AT_FDCWD, szPath, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return DtimeWrite(szPath, tDeleted);
}

int DtimeGet(const char *szPath, time_t *pTime) {
    UniqueFd fd = OpenStamp(szPath, O_RDWR);
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    char szText[kDtimeText + 1] = {0};
    const ssize_t cb = sys::Read(fd.get(), szText, kDtimeText);
    if (cb <= 0 || szText[0] == '\0') {
        RECYCLE_ERR(ERR_READ_FAILED);
        return -1;
    }
    *pTime = static_cast<time_t>(strtol(szText, nullptr, 10));
    return 0;
}

}  // namespace vornrecycle
