// The deletion stamp: the attribute "VORN_DTIME" of a file in a bin holds the
// moment it entered the bin, as decimal seconds since the epoch.
#include <errno.h>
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
#include "vornsvc_at.h"

namespace {

constexpr size_t kDtimeText = 32;

// The platform's descriptor on the stamp, kept only when it is on a regular
// file. Stamps are read and written as root in directories users can change:
// a FIFO or device under the name counts as no stamp, never as something to
// block on or write into.
vornrecycle::UniqueFd KeptIfRegular(int iFd) {
    vornrecycle::UniqueFd fd(iFd);
    struct stat st;
    if (fd.valid() && (vornrecycle::sys::Fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode)))
        fd.reset();
    return fd;
}

vornrecycle::UniqueFd OpenStamp(const char *szPath, int iFlags) {
    return KeptIfRegular(VORNEAOpen(0, szPath, vornrecycle::kDtimeAttrName, iFlags, 0));
}

// The descriptor forms are this library's own platform calls, which open
// nothing but a regular file of one link (vornsvc_at.h): their descriptor is
// taken as it is, without the status call the path form's gets.
vornrecycle::UniqueFd StampFd(int iFd) {
    return vornrecycle::UniqueFd(iFd);
}

// The stamp written as decimal seconds into the open stamp fd.
int WriteStampText(int fd, time_t tDeleted) {
    char szText[kDtimeText + 1] = {0};
    snprintf(szText, sizeof(szText), "%ld", static_cast<long>(tDeleted));
    const size_t cch = strlen(szText);
    if (vornrecycle::sys::Write(fd, szText, cch) != static_cast<ssize_t>(cch)) {
        RECYCLE_ERR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

// The stamp read from the open stamp fd.
int ReadStampText(int fd, time_t *pTime) {
    char szText[kDtimeText + 1] = {0};
    const ssize_t cb = vornrecycle::sys::Read(fd, szText, kDtimeText);
    if (cb <= 0 || szText[0] == '\0') {
        RECYCLE_ERR(ERR_READ_FAILED);
        return -1;
    }
    *pTime = static_cast<time_t>(strtol(szText, nullptr, 10));
    return 0;
}

}  // namespace

namespace vornrecycle {

int DtimeWrite(const char *szPath, time_t tDeleted) {
    UniqueFd fd = OpenStamp(szPath, O_RDWR | O_CREAT | O_TRUNC);
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return WriteStampText(fd.get(), tDeleted);
}

int DtimeWriteAt(int dirFd, const char *szName, time_t tDeleted) {
    UniqueFd fd = StampFd(VORNEAOpenAt(dirFd, szName, kDtimeAttrName, O_RDWR | O_CREAT | O_TRUNC, 0));
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return WriteStampText(fd.get(), tDeleted);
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
    return ReadStampText(fd.get(), pTime);
}

int DtimeGetAt(int dirFd, const char *szName, time_t *pTime) {
    UniqueFd fd = StampFd(VORNEAOpenAt(dirFd, szName, kDtimeAttrName, O_RDWR, 0));
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return ReadStampText(fd.get(), pTime);
}

int DtimeGetInEaDir(int eaFd, const char *szName, time_t *pTime) {
    UniqueFd fd = StampFd(VORNEAOpenInEaDir(eaFd, szName, kDtimeAttrName, O_RDWR, 0));
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return ReadStampText(fd.get(), pTime);
}

int DtimeWriteNewAt(int dirFd, const char *szName, time_t tDeleted) {
    // Made with O_EXCL, the stamp is a new regular file of this call: there
    // is nothing under the name to look at first.
    UniqueFd fd(VORNEAOpenAt(dirFd, szName, kDtimeAttrName, O_RDWR | O_CREAT | O_EXCL, 0));
    if (fd.valid())
        return WriteStampText(fd.get(), tDeleted);
    if (errno == EEXIST)
        return DtimeWriteAt(dirFd, szName, tDeleted);
    RECYCLE_ERR(ERR_OPEN_FAILED);
    return -1;
}

int DtimeWriteNewInEaDir(int eaFd, const char *szName, time_t tDeleted) {
    UniqueFd fd(VORNEAOpenInEaDir(eaFd, szName, kDtimeAttrName, O_RDWR | O_CREAT | O_EXCL, 0));
    if (!fd.valid() && errno == EEXIST)
        fd = KeptIfRegular(VORNEAOpenInEaDir(eaFd, szName, kDtimeAttrName, O_RDWR | O_CREAT | O_TRUNC, 0));
    if (!fd.valid()) {
        RECYCLE_ERR(ERR_OPEN_FAILED);
        return -1;
    }
    return WriteStampText(fd.get(), tDeleted);
}

}  // namespace vornrecycle
