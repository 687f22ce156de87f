// The FUSE front of `vornrecycle mount`.
//
// Every request is served with the identity of the process that made it:
// its user and group from fuse_get_context, its groups from fuse_getgroups,
// switched in with setgroups/setegid/seteuid and dropped again after the
// request. The kernel's own permission checks on the share's file system
// therefore answer for the caller, as they would on the share itself; the
// mount is made without default_permissions. Root work is only what the
// library does inside VORNRecycleUnlinkFileWithSharePath.
//
// The file system runs single-threaded (ServeRequests). The switch to the
// caller's identity below is process-wide (glibc applies setgroups, setegid
// and seteuid to every thread), so a second thread serving another caller
// would run with whatever identity the last switch left. One thread keeps
// every request, and every call into the library, under exactly one
// identity.
//
// Paths are resolved beneath a descriptor of the share opened once, with no
// link followed on the way (OpenBeneath, Links::kNone), and the last
// component is acted on with *at calls that do not follow links. The kernel
// follows the links a program meets itself (through readlink); a directory
// swapped for a link on the share between two requests is refused.
#include "mount/fusefs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "internal/fs_at.h"
#include "internal/unique.h"
#include "vlibc.h"
#include "vornrecycle.h"

namespace vornmount {
namespace {

using vornrecycle::Links;
using vornrecycle::OpenBeneath;
using vornrecycle::UniqueDir;
using vornrecycle::UniqueFd;

constexpr char kEaDir[] = "@eaDir";

// What the requests need; one file system per process.
struct State {
    Options opt;
    int shareFd = -1;
    gid_t rootGid = 0;
    std::vector<gid_t> rootGroups;
};
State g_state;

bool IsEaDir(const char *szName) {
    return g_state.opt.caseless ? strcasecmp(szName, kEaDir) == 0 : strcmp(szName, kEaDir) == 0;
}

// Puts back the daemon's own identity. A daemon that cannot become root
// again would serve the next caller with the last one's rights: it stops.
void BecomeDaemon() {
    if ((geteuid() != 0 && seteuid(0) != 0) || setegid(g_state.rootGid) != 0 ||
        setgroups(g_state.rootGroups.size(), g_state.rootGroups.data()) != 0) {
        syslog(LOG_CRIT, "mount: cannot take back the daemon's identity (%m); stopping");
        abort();
    }
}

// The identity of the process behind the current request, for the scope.
class CallerScope {
public:
    CallerScope() {
        const struct fuse_context *ctx = fuse_get_context();
        std::vector<gid_t> groups(64);
        int n = fuse_getgroups(static_cast<int>(groups.size()), groups.data());
        if (n > static_cast<int>(groups.size())) {
            groups.resize(static_cast<size_t>(n));
            n = fuse_getgroups(n, groups.data());
        }
        // A caller that is gone, or whose groups cannot be read, gets no
        // supplementary groups: fewer rights, never more.
        if (n < 0)
            n = 0;
        groups.resize(std::min(static_cast<size_t>(n), groups.size()));
        if (setgroups(groups.size(), groups.data()) != 0 || setegid(ctx->gid) != 0 || seteuid(ctx->uid) != 0) {
            syslog(LOG_ERR, "mount: cannot take the identity of uid %u gid %u (%m)",
                   static_cast<unsigned>(ctx->uid), static_cast<unsigned>(ctx->gid));
            error_ = -EPERM;
            BecomeDaemon();
        }
    }
    ~CallerScope() {
        if (!error_)
            BecomeDaemon();
    }
    CallerScope(const CallerScope &) = delete;
    CallerScope &operator=(const CallerScope &) = delete;

    int Error() const { return error_; }

private:
    int error_ = 0;
};

// Runs a request as its caller; nothing thrown crosses into libfuse.
template <typename F>
int AsCaller(F &&f) {
    try {
        CallerScope as;
        if (as.Error())
            return as.Error();
        return f();
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

int Errno(int rc) { return rc == 0 ? 0 : -errno; }

// Where a request's path lands: its parent directory, resolved beneath the
// share, and the last component.
struct Where {
    UniqueFd dir;
    std::string name;  // "." for the share itself
};

enum class Use {
    kLookup,  // the name must be there
    kMake,    // the name is to be made (create, mkdir, link and rename targets)
};

// 0, or -errno. "@eaDir" anywhere is not there; making one is refused.
int Resolve(const char *szPath, Use use, Where *pWhere) {
    std::vector<std::string> comps;
    for (const char *p = szPath; *p;) {
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        const char *end = strchrnul(p, '/');
        comps.emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    for (size_t i = 0; i < comps.size(); ++i) {
        if (IsEaDir(comps[i].c_str()))
            return i + 1 == comps.size() && use == Use::kMake ? -EPERM : -ENOENT;
    }
    std::string parent;
    for (size_t i = 0; i + 1 < comps.size(); ++i) {
        if (i)
            parent += '/';
        parent += comps[i];
    }
    pWhere->dir = OpenBeneath(g_state.shareFd, parent.c_str(), O_PATH | O_DIRECTORY, Links::kNone);
    if (!pWhere->dir.valid())
        return -errno;
    pWhere->name = comps.empty() ? "." : comps.back();
    return 0;
}

int FileFd(const struct fuse_file_info *fi) { return static_cast<int>(fi->fh); }

int OpGetattr(const char *szPath, struct stat *pSt, struct fuse_file_info *fi) {
    return AsCaller([&] {
        if (fi)
            return Errno(fstat(FileFd(fi), pSt));
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        return Errno(fstatat(w.dir.get(), w.name.c_str(), pSt, AT_SYMLINK_NOFOLLOW));
    });
}

int OpAccess(const char *szPath, int iMask) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        return Errno(faccessat(w.dir.get(), w.name.c_str(), iMask, AT_EACCESS | AT_SYMLINK_NOFOLLOW));
    });
}

int OpReadlink(const char *szPath, char *szBuf, size_t cbBuf) {
    return AsCaller([&] {
        if (cbBuf == 0)
            return -EINVAL;
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        const ssize_t n = readlinkat(w.dir.get(), w.name.c_str(), szBuf, cbBuf - 1);
        if (n < 0)
            return -errno;
        szBuf[n] = '\0';
        return 0;
    });
}

int OpMknod(const char *szPath, mode_t mode, dev_t rdev) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kMake, &w))
            return rc;
        return Errno(mknodat(w.dir.get(), w.name.c_str(), mode, rdev));
    });
}

int OpMkdir(const char *szPath, mode_t mode) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kMake, &w))
            return rc;
        return Errno(mkdirat(w.dir.get(), w.name.c_str(), mode));
    });
}

// The errno a program sees for a failed move into the bin.
int ErrnoOfRecord(int iCode) {
    switch (iCode) {
    case ERR_PERMISSION_DENIED:
        return EACCES;
    case ERR_STAT_FAILED:
        return ENOENT;
    case ERR_BAD_RELATIVE_PATH:
        return EINVAL;
    default:
        return EIO;
    }
}

// A regular file goes to the bin through the library, with the caller's
// identity in place (the library checks the caller's right to delete and
// becomes root only for the move; files inside "#recycle" it deletes for
// good). Links, fifos, sockets and devices hold no content: they are
// unlinked as the caller, so a refusal reaches the program.
int OpUnlink(const char *szPath) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        struct stat st;
        if (fstatat(w.dir.get(), w.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -errno;
        const Options &opt = g_state.opt;
        if (!S_ISREG(st.st_mode) || !opt.binEnabled || opt.passthroughDeletes)
            return Errno(unlinkat(w.dir.get(), w.name.c_str(), 0));

        const char *szRel = szPath;
        while (*szRel == '/')
            ++szRel;
        // The library finds the file again by its path below the share
        // path. Where that names another object than the one resolved here
        // (the share directory replaced, a directory on the way swapped for
        // a link), nothing is moved.
        struct stat byPath;
        const std::string full = opt.sharePath + "/" + szRel;
        if (lstat(full.c_str(), &byPath) != 0 || byPath.st_dev != st.st_dev || byPath.st_ino != st.st_ino) {
            syslog(LOG_ERR, "mount: %s of share %s is not the file the request named; not moved", szRel,
                   opt.shareName.c_str());
            return -EIO;
        }
        VLIBCErrSetEx(0, "", 0);
        if (VORNRecycleUnlinkFileWithSharePath(opt.sharePath.c_str(), szRel, opt.caseless ? 1 : 0,
                                               opt.adminOnly ? 1 : 0) == 0)
            return 0;
        const int code = VLIBCErrGet();
        const char *szFile = VLIBCErrorGetFile();
        const int err = ErrnoOfRecord(code);
        syslog(LOG_ERR, "mount: %s of share %s not moved to the bin: %s (0x%04X) at %s:%d -> %s",
               szRel, opt.shareName.c_str(), VLIBCErrName(code), code, szFile && *szFile ? szFile : "?",
               VLIBCErrorGetLine(), strerror(err));
        return -err;
    });
}

int OpRmdir(const char *szPath) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        return Errno(unlinkat(w.dir.get(), w.name.c_str(), AT_REMOVEDIR));
    });
}

int OpSymlink(const char *szTarget, const char *szLink) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szLink, Use::kMake, &w))
            return rc;
        return Errno(symlinkat(szTarget, w.dir.get(), w.name.c_str()));
    });
}

int OpRename(const char *szFrom, const char *szTo, unsigned int uFlags) {
    return AsCaller([&] {
        Where from, to;
        if (int rc = Resolve(szFrom, Use::kLookup, &from))
            return rc;
        if (int rc = Resolve(szTo, Use::kMake, &to))
            return rc;
        return Errno(renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), uFlags));
    });
}

int OpLink(const char *szFrom, const char *szTo) {
    return AsCaller([&] {
        Where from, to;
        if (int rc = Resolve(szFrom, Use::kLookup, &from))
            return rc;
        if (int rc = Resolve(szTo, Use::kMake, &to))
            return rc;
        return Errno(linkat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(), 0));
    });
}

// Whether a failed chmod is the kernel dropping set-user-ID or
// set-group-ID bits before the caller's write: the mode asked for is the
// file's own less some of those bits, and the caller may write the file
// (fd). A writer takes those bits away on any file system; the share's own
// does it for her only when it sees the write itself, which comes later.
bool IsPrivilegeDrop(int fd, mode_t mode) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const mode_t have = st.st_mode & 07777, want = mode & 07777;
    const mode_t dropped = have & ~want;
    if ((want & ~have) != 0 || dropped == 0 || (dropped & ~(S_ISUID | S_ISGID)) != 0)
        return false;
    return faccessat(AT_FDCWD, vornrecycle::FdPath(fd).c_str(), W_OK, AT_EACCESS) == 0;
}

// fchmodat with AT_SYMLINK_NOFOLLOW changes the object itself and refuses a
// link (EOPNOTSUPP), as chmod through a link never reaches here. A privilege
// drop that the caller may not make as a chmod is made by the daemon, on the
// object the caller's request resolved.
int OpChmod(const char *szPath, mode_t mode, struct fuse_file_info *fi) {
    UniqueFd dropOn;
    int rc = AsCaller([&] {
        UniqueFd fd;
        if (fi) {
            if (fchmod(FileFd(fi), mode) == 0)
                return 0;
            if (errno != EPERM)
                return -errno;
            fd.reset(fcntl(FileFd(fi), F_DUPFD_CLOEXEC, 0));
        } else {
            Where w;
            if (int r = Resolve(szPath, Use::kLookup, &w))
                return r;
            if (fchmodat(w.dir.get(), w.name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
                return 0;
            if (errno != EPERM)
                return -errno;
            fd.reset(openat(w.dir.get(), w.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (fd.valid() && IsPrivilegeDrop(fd.get(), mode))
            dropOn = std::move(fd);
        return -EPERM;
    });
    if (dropOn.valid())  // the caller's identity is gone again here
        rc = Errno(chmod(vornrecycle::FdPath(dropOn.get()).c_str(), mode & 07777));
    return rc;
}

int OpChown(const char *szPath, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    return AsCaller([&] {
        if (fi)
            return Errno(fchown(FileFd(fi), uid, gid));
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        return Errno(fchownat(w.dir.get(), w.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
    });
}

int OpTruncate(const char *szPath, off_t size, struct fuse_file_info *fi) {
    return AsCaller([&] {
        if (fi)
            return Errno(ftruncate(FileFd(fi), size));
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        UniqueFd fd(openat(w.dir.get(), w.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid())
            return -errno;
        return Errno(ftruncate(fd.get(), size));
    });
}

int OpUtimens(const char *szPath, const struct timespec ts[2], struct fuse_file_info *fi) {
    return AsCaller([&] {
        if (fi)
            return Errno(futimens(FileFd(fi), ts));
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        return Errno(utimensat(w.dir.get(), w.name.c_str(), ts, AT_SYMLINK_NOFOLLOW));
    });
}

int OpOpen(const char *szPath, struct fuse_file_info *fi) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        const int fd = openat(w.dir.get(), w.name.c_str(), (fi->flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        fi->fh = static_cast<uint64_t>(fd);
        return 0;
    });
}

int OpCreate(const char *szPath, mode_t mode, struct fuse_file_info *fi) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kMake, &w))
            return rc;
        const int fd = openat(w.dir.get(), w.name.c_str(), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0)
            return -errno;
        fi->fh = static_cast<uint64_t>(fd);
        return 0;
    });
}

int OpRead(const char *, char *pBuf, size_t cb, off_t off, struct fuse_file_info *fi) {
    return AsCaller([&] {
        size_t done = 0;
        while (done < cb) {
            const ssize_t n = pread(FileFd(fi), pBuf + done, cb - done, off + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return done ? static_cast<int>(done) : -errno;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        return static_cast<int>(done);
    });
}

// Written as the caller, so the file system clears set-user-ID and
// set-group-ID bits as it does for her own writes.
int OpWrite(const char *, const char *pBuf, size_t cb, off_t off, struct fuse_file_info *fi) {
    return AsCaller([&] {
        size_t done = 0;
        while (done < cb) {
            const ssize_t n = pwrite(FileFd(fi), pBuf + done, cb - done, off + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return done ? static_cast<int>(done) : -errno;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<int>(done);
    });
}

int OpStatfs(const char *, struct statvfs *pSt) {
    return AsCaller([&] { return Errno(fstatvfs(g_state.shareFd, pSt)); });
}

int OpFlush(const char *, struct fuse_file_info *) { return 0; }

int OpRelease(const char *, struct fuse_file_info *fi) {
    close(FileFd(fi));
    return 0;
}

int OpFsync(const char *, int iDataSync, struct fuse_file_info *fi) {
    return AsCaller([&] { return Errno(iDataSync ? fdatasync(FileFd(fi)) : fsync(FileFd(fi))); });
}

int OpFallocate(const char *, int iMode, off_t off, off_t len, struct fuse_file_info *fi) {
    return AsCaller([&] { return Errno(fallocate(FileFd(fi), iMode, off, len)); });
}

// Directory handles are descriptors too, so that fchmod and the like on an
// open directory work on the same kind of handle as on a file.
int OpOpendir(const char *szPath, struct fuse_file_info *fi) {
    return AsCaller([&] {
        Where w;
        if (int rc = Resolve(szPath, Use::kLookup, &w))
            return rc;
        const int fd = openat(w.dir.get(), w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        fi->fh = static_cast<uint64_t>(fd);
        return 0;
    });
}

// The whole directory in one pass (offsets 0): libfuse keeps the listing
// for the kernel's later reads of the same handle.
int OpReaddir(const char *, void *pBuf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *fi,
              enum fuse_readdir_flags) {
    return AsCaller([&] {
        UniqueFd dup(fcntl(FileFd(fi), F_DUPFD_CLOEXEC, 0));
        if (!dup.valid())
            return -errno;
        UniqueDir dir(fdopendir(dup.get()));
        if (!dir)
            return -errno;
        (void)dup.release();
        rewinddir(dir.get());
        errno = 0;
        while (struct dirent *e = readdir(dir.get())) {
            if (IsEaDir(e->d_name))
                continue;
            struct stat st;
            memset(&st, 0, sizeof(st));
            st.st_ino = e->d_ino;
            st.st_mode = DTTOIF(e->d_type);
            if (fill(pBuf, e->d_name, &st, 0, static_cast<enum fuse_fill_dir_flags>(0)))
                return 0;
            errno = 0;
        }
        return -errno;
    });
}

int OpReleasedir(const char *, struct fuse_file_info *fi) {
    close(FileFd(fi));
    return 0;
}

int OpFsyncdir(const char *, int iDataSync, struct fuse_file_info *fi) {
    return AsCaller([&] { return Errno(iDataSync ? fdatasync(FileFd(fi)) : fsync(FileFd(fi))); });
}

void *OpInit(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    // Truncation and chown reach the share's file system as the caller,
    // which drops set-user-ID and set-group-ID bits itself. Before a write
    // the kernel still asks for a chmod (see OpChmod).
    if (conn->capable & FUSE_CAP_HANDLE_KILLPRIV)
        conn->want |= FUSE_CAP_HANDLE_KILLPRIV;
    cfg->use_ino = 1;      // inode numbers of the share: find, rm and rsync compare them
    cfg->hard_remove = 1;  // unlink an open file for real, never as a rename to .fuse_hidden
    cfg->nullpath_ok = 1;  // requests on the handle of an unlinked file come without a path
    cfg->negative_timeout = 0;
    return nullptr;
}

struct fuse_operations MakeOperations() {
    struct fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = OpGetattr;
    ops.readlink = OpReadlink;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.symlink = OpSymlink;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.chmod = OpChmod;
    ops.chown = OpChown;
    ops.truncate = OpTruncate;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.statfs = OpStatfs;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsyncdir;
    ops.init = OpInit;
    ops.access = OpAccess;
    ops.create = OpCreate;
    ops.utimens = OpUtimens;
    ops.fallocate = OpFallocate;
    return ops;
}

// The request loop. The stop signals' handlers (fuse_set_signal_handlers)
// only mark the session exited; a signal that came between the check of
// that mark and a blocking read would be lost and leave the daemon waiting
// for a request that may never come. So the stop signals are blocked here
// and let through only inside ppoll, which returns EINTR for them.
int ServeRequests(struct fuse_session *se) {
    sigset_t stop, outside, waiting;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &stop, &outside) != 0)
        return -errno;
    waiting = outside;
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGHUP);
    struct fuse_buf buf;
    memset(&buf, 0, sizeof(buf));
    int res = 0;
    while (!fuse_session_exited(se)) {
        struct pollfd p = {fuse_session_fd(se), POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &waiting) < 0) {
            if (errno == EINTR)
                continue;
            res = -errno;
            break;
        }
        // An unmount makes the read fail with ENODEV, which ends the
        // session (0).
        res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR || res == -EAGAIN)
            continue;
        if (res <= 0)
            break;
        fuse_session_process_buf(se, &buf);
    }
    free(buf.mem);
    (void)sigprocmask(SIG_SETMASK, &outside, nullptr);
    return res < 0 ? res : 0;
}

struct FuseArgs {
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    ~FuseArgs() { fuse_opt_free_args(&args); }
};

}  // namespace

int Serve(const Options &opt, int shareFd, int mountFd) {
    g_state.opt = opt;
    g_state.shareFd = shareFd;
    g_state.rootGid = getegid();
    const int nGroups = getgroups(0, nullptr);
    if (nGroups > 0) {
        g_state.rootGroups.resize(static_cast<size_t>(nGroups));
        if (getgroups(nGroups, g_state.rootGroups.data()) != nGroups)
            g_state.rootGroups.clear();
    }
    // Modes come from the kernel with the caller's umask already applied.
    umask(0);

    std::string target;
    if (!vornrecycle::RealPathOfFd(mountFd, &target)) {
        fprintf(stderr, "vornrecycle: cannot name the mount point %s\n", opt.mountPoint.c_str());
        return 1;
    }

    FuseArgs fa;
    char *szOpts = nullptr;
    const std::string fsname = "fsname=vornrecycle:" + opt.shareName;
    // No default_permissions: every request runs as its caller instead.
    if (fuse_opt_add_arg(&fa.args, "vornrecycle") != 0 || fuse_opt_add_opt(&szOpts, "allow_other") != 0 ||
        fuse_opt_add_opt(&szOpts, "subtype=vornrecycle") != 0 ||
        fuse_opt_add_opt_escaped(&szOpts, fsname.c_str()) != 0 || fuse_opt_add_arg(&fa.args, "-o") != 0 ||
        fuse_opt_add_arg(&fa.args, szOpts) != 0) {
        free(szOpts);
        fprintf(stderr, "vornrecycle: out of memory\n");
        return 1;
    }
    free(szOpts);

    const struct fuse_operations ops = MakeOperations();
    struct fuse *f = fuse_new(&fa.args, &ops, sizeof(ops), nullptr);
    if (!f) {
        fprintf(stderr, "vornrecycle: cannot set up the file system for share %s\n", opt.shareName.c_str());
        return 1;
    }
    // The handlers are in place before the mount shows: a SIGTERM that comes
    // as soon as it does must unmount, not kill the process and leave behind
    // a mount that answers every request with ENOTCONN.
    struct fuse_session *se = fuse_get_session(f);
    if (fuse_set_signal_handlers(se) != 0) {
        fprintf(stderr, "vornrecycle: cannot install the signal handlers\n");
        fuse_destroy(f);
        return 1;
    }
    if (fuse_mount(f, target.c_str()) != 0) {
        fprintf(stderr, "vornrecycle: cannot mount share %s at %s\n", opt.shareName.c_str(), target.c_str());
        fuse_remove_signal_handlers(se);
        fuse_destroy(f);
        return 1;
    }
    printf("mounted share %s (%s) at %s%s\n", opt.shareName.c_str(), opt.sharePath.c_str(), target.c_str(),
           !opt.binEnabled || opt.passthroughDeletes ? ", deletions for good" : "");
    fflush(stdout);
    if (fuse_daemonize(opt.foreground ? 1 : 0) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_unmount(f);
        fuse_destroy(f);
        return 1;
    }
    // A signal taken before this point has marked the session exited, and
    // the loop ends at once; the file system is unmounted all the same.
    const int rc = ServeRequests(se);
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    syslog(LOG_INFO, "mount: share %s at %s stopped", opt.shareName.c_str(), target.c_str());
    return rc < 0 ? 1 : 0;
}

}  // namespace vornmount
