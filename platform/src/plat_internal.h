// Shared by the sandbox platform's sources; not installed.
#ifndef VORN_PLAT_INTERNAL_H
#define VORN_PLAT_INTERNAL_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "vlibc.h"

namespace vornplat {

// True when the fault switch ($VORN_FAULT) selects this call of szFunc. Every
// public platform function asks once at entry; each call counts, whether it
// fails or not. "Name" fails every call, "Name@N" only the N-th call of this
// process since $VORN_FAULT took its current value.
bool FaultHit(const char *szFunc);

// Fails the current call as the platform would: records iCode at the caller's
// place and sets errno to iErrno. Returns -1 for "return vornplat::Fail(...)".
int Fail(int iCode, int iErrno, const char *szFile, int iLine);

// $VORN_SYSROOT with no trailing slash ("" for "/").
std::string SysRootPrefix();
// An absolute platform path ("/etc/x") resolved below the sysroot.
std::string SysPath(const char *szAbsPath);

// The one owner of a descriptor. Closing keeps errno, so a failure path may
// let it go out of scope after the failing call and still report that errno.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The directory at path, links followed.
inline UniqueFd OpenDir(const std::string &path) {
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The directory szName in atFd, never through a symbolic link (ELOOP or
// ENOTDIR for one).
inline UniqueFd OpenDirNoFollow(int atFd, const char *szName) {
    return UniqueFd(openat(atFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A stream over the directory *pFd, which it takes over; on failure (errno
// set) *pFd still owns the descriptor.
inline DirPtr FdOpenDir(UniqueFd *pFd) {
    DirPtr dir(fdopendir(pFd->get()));
    if (dir)
        (void)pFd->release();
    return dir;
}

// In plat_conf.cpp.
// The whole content of a file. False with errno set on failure.
bool ReadWholeFile(const std::string &path, std::string *pContent);
// Reads fd to its end into *pContent; EFBIG past cbMax bytes. False with errno set.
bool ReadAll(int fd, std::string *pContent, size_t cbMax);
// Writes all cb bytes at p, through EINTR and short writes. False with errno set.
bool WriteAll(int fd, const char *p, size_t cb);
// Replaces path with content as one rename (readers never see a part); 0 or -1 recorded.
int WriteFileAtomic(const std::string &path, const std::string &content, mode_t modeNew);
// s without leading and trailing blanks, tabs, CRs and newlines.
std::string Trim(const std::string &s);
// The lines of content without their newlines; no empty last line for a final newline.
std::vector<std::string> SplitLines(const std::string &content);

// In plat_list.cpp.
// Appends a copy of szItem to the list; no fault point. 0 or -1 recorded.
int ListPush(PVSZLIST *ppList, const char *szItem);
// ListPush of every item in order; their number, or -1 recorded at the first failure.
int ListPushAll(PVSZLIST *ppList, const std::vector<std::string> &items);

// In plat_index.cpp.
// Appends sz (nullptr as "") to *pOut with tab, newline and backslash escaped.
void AppendEscaped(std::string *pOut, const char *sz);
// Appends line to <root>/var/log/szName with a single write; 0 or -1 recorded.
int AppendLog(const char *szName, const std::string &line);
// The path that szPath names as the kernel names it, for callers that pass
// "/proc/self/fd/N/rest" (a held directory N): the directory's real path
// followed by "/rest". Any other path is returned as it is.
std::string ShownPath(const char *szPath);

}  // namespace vornplat

#define VORN_PLAT_FAIL(code, err) ::vornplat::Fail((code), (err), __FILE__, __LINE__)
// At the top of a public function returning int.
#define VORN_FAULT_POINT(code, err)                         \
    do {                                                    \
        if (::vornplat::FaultHit(__func__))                 \
            return VORN_PLAT_FAIL((code), (err));           \
    } while (0)

// The same for a descriptor form, which counts (and fails) as its path form
// szAs does, so that one switch reaches both.
#define VORN_FAULT_POINT_AS(szAs, code, err)                \
    do {                                                    \
        if (::vornplat::FaultHit(szAs))                     \
            return VORN_PLAT_FAIL((code), (err));           \
    } while (0)

#endif
