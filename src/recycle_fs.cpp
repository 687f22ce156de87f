// Descriptor-relative helpers: resolving beneath a root, opening without
// links, removing trees without following links or crossing mount points.
#include "internal/fs_at.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "internal/sys.h"
#include "internal/walk.h"

namespace vornrecycle {
namespace {

constexpr int kMaxLinkHops = 40;

bool g_noOpenat2 = false;  // the kernel or a filter refused openat2 once

int Openat2(int dirFd, const char *szPath, int iFlags, unsigned long long resolve) {
    if (g_noOpenat2) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<unsigned long long>(iFlags);
    how.resolve = resolve;
    // EAGAIN: a ".." on the way raced with a rename or mount somewhere in the
    // system, which the kernel will not vouch for; try again, and after a few
    // times let the walk answer.
    int fd;
    int tries = 0;
    do {
        fd = sys::Openat2(dirFd, szPath, &how);
    } while (fd < 0 && errno == EAGAIN && ++tries < 16);
    if (fd < 0 && errno == EAGAIN) {
        errno = ENOSYS;
        return -1;
    }
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // EPERM comes from seccomp filters that do not know the call; the walk
        // below answers the same question and fails where a refusal is real.
        g_noOpenat2 = true;
        errno = ENOSYS;
    }
    return fd;
}

// Splits szPath into its components, dropping empty ones.
void Split(const char *szPath, std::deque<std::string> *pOut) {
    const char *p = szPath;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char *end = strchrnul(p, '/');
        pOut->emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
}

// The walk behind OpenBeneath where openat2 is not to be had: one component
// at a time from rootFd, each opened with O_NOFOLLOW; a link met on the way
// is read and its text walked in its place (links kInside), never passed to
// the kernel to follow.
UniqueFd WalkBeneath(int rootFd, const char *szRel, int iFlags, Links links) {
    std::deque<std::string> todo;
    Split(szRel, &todo);
    std::vector<UniqueFd> stack;  // directories entered below the root
    int hops = 0;
    auto top = [&]() { return stack.empty() ? rootFd : stack.back().get(); };
    while (!todo.empty()) {
        const std::string comp = todo.front();
        todo.pop_front();
        if (comp == ".")
            continue;
        if (comp == "..") {
            if (stack.empty()) {
                errno = EXDEV;
                return UniqueFd();
            }
            stack.pop_back();
            continue;
        }
        const bool last = todo.empty();
        if (last)  // never followed: a link here fails with ELOOP
            return UniqueFd(sys::Openat(top(), comp.c_str(), iFlags | O_NOFOLLOW));
        {
            UniqueFd fd(sys::Openat(top(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
            if (fd.valid()) {
                stack.push_back(std::move(fd));
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP)
                return UniqueFd();
        }
        // Not opened as asked: a link, or not a directory.
        struct stat st;
        if (sys::Fstatat(top(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return UniqueFd();
        if (!S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return UniqueFd();
        }
        if (links == Links::kNone) {
            errno = ELOOP;
            return UniqueFd();
        }
        if (++hops > kMaxLinkHops) {
            errno = ELOOP;
            return UniqueFd();
        }
        char target[PATH_MAX];
        const ssize_t n = sys::Readlinkat(top(), comp.c_str(), target, sizeof(target) - 1);
        if (n < 0)
            return UniqueFd();
        target[n] = '\0';
        if (target[0] == '/') {
            errno = EXDEV;  // absolute links leave the root by definition
            return UniqueFd();
        }
        std::deque<std::string> linked;
        Split(target, &linked);
        todo.insert(todo.begin(), linked.begin(), linked.end());
    }
    // The root itself ("", ".", "a/.."): reopen it with the flags asked.
    return UniqueFd(sys::Openat(top(), ".", iFlags & ~O_NOFOLLOW));
}


}  // namespace

bool RandomHex(std::string *pHex) {
    unsigned char rgb[8];
    size_t got = 0;
    while (got < sizeof(rgb)) {
        const ssize_t n = sys::Getrandom(rgb + got, sizeof(rgb) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    char szHex[sizeof(rgb) * 2 + 1];
    for (size_t i = 0; i < sizeof(rgb); ++i)
        snprintf(szHex + 2 * i, 3, "%02x", rgb[i]);
    pHex->assign(szHex, sizeof(szHex) - 1);
    return true;
}

void ForceBeneathWalk(bool blOn) {
    g_noOpenat2 = blOn;
}

UniqueFd OpenDirAt(int dirFd, const char *szName) {
    return UniqueFd(sys::Openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
}

UniqueFd OpenDirNoLinks(const char *szPath) {
    if (!szPath || !*szPath) {
        errno = ENOENT;
        return UniqueFd();
    }
    const int start = szPath[0] == '/' ? -1 : AT_FDCWD;
    UniqueFd root;
    int rootFd = AT_FDCWD;
    if (start == -1) {
        root.reset(sys::Openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
        if (!root.valid())
            return root;
        rootFd = root.get();
    }
    const char *rel = szPath[0] == '/' ? szPath + strspn(szPath, "/") : szPath;
    int fd = Openat2(rootFd, *rel ? rel : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, RESOLVE_NO_SYMLINKS);
    if (fd >= 0 || errno != ENOSYS)
        return UniqueFd(fd);
    // Without openat2, ".." is taken as it stands; what matters is that no
    // link is followed.
    std::deque<std::string> comps;
    Split(rel, &comps);
    UniqueFd cur(sys::Openat(rootFd, ".", O_RDONLY | O_DIRECTORY));
    for (const std::string &c : comps) {
        if (!cur.valid())
            break;
        cur = OpenDirAt(cur.get(), c.c_str());
    }
    return cur;
}

UniqueFd OpenBeneath(int rootFd, const char *szRel, int iFlags, Links links) {
    if (!szRel)
        szRel = "";
    if (szRel[0] == '/') {
        errno = EXDEV;
        return UniqueFd();
    }
    const unsigned long long resolve =
        RESOLVE_BENEATH | (links == Links::kNone ? RESOLVE_NO_SYMLINKS : 0) | RESOLVE_NO_MAGICLINKS;
    // The last component is never followed: openat2 honours O_NOFOLLOW there.
    int fd = Openat2(rootFd, *szRel ? szRel : ".", iFlags | O_NOFOLLOW, resolve);
    if (fd >= 0)
        return UniqueFd(fd);
    if (errno != ENOSYS)
        return UniqueFd();
    return WalkBeneath(rootFd, szRel, iFlags, links);
}

std::string FdPath(int dirFd, const char *szName) {
    std::string path = "/proc/self/fd/" + std::to_string(dirFd);
    if (szName && *szName) {
        path += '/';
        path += szName;
    }
    return path;
}

bool RealPathOfFd(int fd, std::string *pPath) {
    char buf[PATH_MAX];
    const ssize_t n = sys::Readlinkat(AT_FDCWD, FdPath(fd).c_str(), buf, sizeof(buf) - 1);
    if (n <= 0 || buf[0] != '/')
        return false;
    buf[n] = '\0';
    // A removed directory reads as "/path (deleted)": not a path to use.
    static const char kDeleted[] = " (deleted)";
    const size_t len = static_cast<size_t>(n), cd = sizeof(kDeleted) - 1;
    if (len > cd && strcmp(buf + len - cd, kDeleted) == 0)
        return false;
    pPath->assign(buf, len);
    return true;
}

bool LastPathOfFd(int fd, std::string *pPath) {
    char buf[PATH_MAX];
    const ssize_t n = sys::Readlinkat(AT_FDCWD, FdPath(fd).c_str(), buf, sizeof(buf) - 1);
    if (n <= 0 || buf[0] != '/')
        return false;
    static const char kDeleted[] = " (deleted)";
    size_t len = static_cast<size_t>(n);
    const size_t cd = sizeof(kDeleted) - 1;
    if (len > cd && memcmp(buf + len - cd, kDeleted, cd) == 0)
        len -= cd;
    pPath->assign(buf, len);
    return true;
}

bool IsMountPointFd(int fd) {
    UniqueFd parent(sys::Openat(fd, "..", O_PATH | O_DIRECTORY));
    struct stat st, pst;
    if (!parent.valid() || sys::Fstat(fd, &st) != 0 || sys::Fstat(parent.get(), &pst) != 0)
        return false;
    if (st.st_dev == pst.st_dev && st.st_ino == pst.st_ino)
        return true;  // "/" of its namespace
    return IsOtherMount(parent.get(), fd);
}

int RemoveTreeAt(int parentFd, const char *szName, RemoveStats *pStats) {
    return RemoveTreeWalk(parentFd, szName, pStats);
}

int RemoveContentsAt(int dirFd, bool (*keep)(const char *szName), RemoveStats *pStats) {
    return RemoveContentsWalk(dirFd, keep, pStats);
}

}  // namespace vornrecycle
