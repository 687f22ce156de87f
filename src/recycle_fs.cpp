// Descriptor-relative helpers: resolving beneath a root, opening without
// links, removing trees without following links or crossing mount points.
#include "internal/fs_at.h"

#include <dirent.h>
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
    how.flags = static_cast<unsigned long long>(iFlags | O_CLOEXEC);
    how.resolve = resolve;
    // EAGAIN: a ".." on the way raced with a rename or mount somewhere in the
    // system, which the kernel will not vouch for; try again, and after a few
    // times let the walk answer.
    int fd;
    int tries = 0;
    do {
        fd = static_cast<int>(syscall(SYS_openat2, dirFd, szPath, &how, sizeof(how)));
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
        if (fstatat(top(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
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
        const ssize_t n = readlinkat(top(), comp.c_str(), target, sizeof(target) - 1);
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

// Removes below a directory through the walker: files and links are
// unlinked from their inspected parent, a directory is removed once its
// content is gone and only while its name still leads to it, mount points
// are neither entered nor removed. Fails an entry and goes on.
class Remover {
public:
    explicit Remover(RemoveStats *pStats) : stats_(pStats) {}

    // The content of dirFd, but the entries of its own that keep holds back.
    bool Below(int dirFd, bool (*keep)(const char *)) {
        WalkOptions opts;
        opts.attrDirs = AttrDirs::kWalk;
        opts.blPostOrder = true;
        opts.blStatEntries = false;
        const long failedBefore = nFailed_;
        // Removing while reading may let a listing skip an entry on some file
        // systems: the top is read again until a pass removes nothing there.
        for (int pass = 0; pass < kMaxTopPasses; ++pass) {
            const long removedBefore = nRemovedTop_;
            (void)Walk(dirFd, opts, [&](const WalkItem &it) { return Item(it, keep); });
            if (nFailed_ != failedBefore || nRemovedTop_ == removedBefore)
                break;
        }
        return nFailed_ == failedBefore;
    }

    // szName of parentFd and all below it.
    bool Tree(int parentFd, const char *szName) {
        struct stat st;
        if (sys::Fstatat(parentFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || Fail(errno);
        if (!S_ISDIR(st.st_mode))
            return Unlink(parentFd, szName);
        UniqueFd child(OpenDirAt(parentFd, szName));
        if (!child.valid()) {
            if (errno == ENOENT)
                return true;
            if (errno == ENOTDIR || errno == ELOOP)
                return Unlink(parentFd, szName);
            return Fail(errno);
        }
        if (fstat(child.get(), &st) != 0)
            return Fail(errno);
        if (IsOtherMount(parentFd, child.get())) {
            if (stats_)
                ++stats_->nMountsKept;
            return Fail(EBUSY);
        }
        for (int pass = 0;; ++pass) {
            if (!Below(child.get(), nullptr))
                return false;
            const long failedBefore = nFailed_;
            if (RemoveDir(parentFd, szName, &st, pass, 0) != WalkStep::kRepeat)
                return nFailed_ == failedBefore;
        }
    }

    int firstErr = 0;

private:
    bool Fail(int iErr) {
        if (firstErr == 0)
            firstErr = iErr;
        ++nFailed_;
        return false;
    }
    void Count(int nDepth = 0) {
        if (nDepth == 1)
            ++nRemovedTop_;
        if (stats_)
            ++stats_->nRemoved;
    }
    bool Unlink(int parentFd, const char *szName) {
        if (sys::Unlinkat(parentFd, szName, 0) == 0 || errno == ENOENT) {
            Count();
            return true;
        }
        return Fail(errno);
    }
    // kRepeat when the directory is not empty although nothing failed in it
    // (an entry the listing skipped, or one added meanwhile).
    WalkStep RemoveDir(int parentFd, const char *szName, const struct stat *pSt, int nPass, int nDepth) {
        if (RemoveInspected(parentFd, szName, pSt) == 0 || errno == ENOENT) {
            Count(nDepth);
            return WalkStep::kContinue;
        }
        if ((errno == ENOTEMPTY || errno == EEXIST) && nPass < 2)
            return WalkStep::kRepeat;
        (void)Fail(errno);
        return WalkStep::kContinue;
    }

    WalkStep Item(const WalkItem &it, bool (*keep)(const char *)) {
        if (it.nDepth == 1 && keep && keep(it.szName))
            return WalkStep::kSkip;
        switch (it.kind) {
        case WalkKind::kDir:
            if (failedAt_.size() <= static_cast<size_t>(it.nDepth))
                failedAt_.resize(static_cast<size_t>(it.nDepth) + 1);
            failedAt_[static_cast<size_t>(it.nDepth)] = nFailed_;
            return WalkStep::kContinue;
        case WalkKind::kDirPost:
            if (nFailed_ > failedAt_[static_cast<size_t>(it.nDepth)])
                return WalkStep::kContinue;  // what failed below keeps it
            return RemoveDir(it.parentFd, it.szName, it.pSt, it.nPass, it.nDepth);
        case WalkKind::kMount:
            if (stats_)
                ++stats_->nMountsKept;
            (void)Fail(EBUSY);
            return WalkStep::kContinue;
        case WalkKind::kError:
            (void)Fail(it.iErrno);
            return WalkStep::kContinue;
        default:
            if (sys::Unlinkat(it.parentFd, it.szName, 0) == 0 || errno == ENOENT)
                Count(it.nDepth);
            else
                (void)Fail(errno);
            return WalkStep::kContinue;
        }
    }

    static constexpr int kMaxTopPasses = 4;
    RemoveStats *stats_;
    long nFailed_ = 0;
    long nRemovedTop_ = 0;
    std::vector<long> failedAt_;  // nFailed_ when the directory at each depth was entered
};

}  // namespace

void ForceBeneathWalk(bool blOn) {
    g_noOpenat2 = blOn;
}

UniqueFd OpenDirAt(int dirFd, const char *szName) {
    return UniqueFd(sys::Openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
}

UniqueDir OpenDirStream(int dirFd) {
    UniqueFd dup(sys::Openat(dirFd, ".", O_RDONLY | O_DIRECTORY));
    if (!dup.valid())
        return UniqueDir();
    UniqueDir dir(sys::Fdopendir(dup.get()));
    if (dir)
        (void)dup.release();
    return dir;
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
    const ssize_t n = readlink(FdPath(fd).c_str(), buf, sizeof(buf) - 1);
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

bool IsMountPointFd(int fd) {
    UniqueFd parent(sys::Openat(fd, "..", O_PATH | O_DIRECTORY));
    struct stat st, pst;
    if (!parent.valid() || fstat(fd, &st) != 0 || fstat(parent.get(), &pst) != 0)
        return false;
    if (st.st_dev == pst.st_dev && st.st_ino == pst.st_ino)
        return true;  // "/" of its namespace
    return IsOtherMount(parent.get(), fd);
}

int RemoveTreeAt(int parentFd, const char *szName, RemoveStats *pStats) {
    Remover r(pStats);
    if (r.Tree(parentFd, szName))
        return 0;
    errno = r.firstErr ? r.firstErr : EIO;
    return -1;
}

int RemoveContentsAt(int dirFd, bool (*keep)(const char *szName), RemoveStats *pStats) {
    Remover r(pStats);
    if (r.Below(dirFd, keep))
        return 0;
    errno = r.firstErr ? r.firstErr : EIO;
    return -1;
}

}  // namespace vornrecycle
