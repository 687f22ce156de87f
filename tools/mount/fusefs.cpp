// The FUSE front of `vornrecycle mount`, on libfuse's low-level interface.
//
// Callers. Requests are served by a bounded pool of threads. Each request
// that needs rights runs on its thread with the identity of the process that
// made it (its user, group and groups), switched per thread
// (ThreadIdentity), so no request ever runs with another caller's rights and
// the share's file system checks every right for the caller, as on the
// share itself; the mount is made without default_permissions. Reads on an
// open handle, a status or a release need no rights: they run as the
// daemon or as the same caller, never as another one. A caller's groups are
// read once and kept for at most a second, tied to the process by a pidfd so
// that a reused pid never inherits them.
//
// Fairness. Every thread of the pool reads requests and serves them; no
// user holds more than a quarter of the pool (what she asks beyond that is
// set aside and served in turn across users), so a few users' slow requests
// never hold up another's. Opens never wait on a lease (O_NONBLOCK: the
// caller gets EAGAIN).
//
// Nodes. Every name the kernel looked up is a node that holds an O_PATH
// descriptor of the object, opened below its parent's descriptor without
// following a link; requests act on a node's descriptor or on its parent's
// descriptor and a name, never on a path resolved again. Swaps made on the
// share between two requests therefore reach nothing but what was looked
// up. Nodes go when the kernel forgets them; beyond a cap their descriptors
// are closed and the object found again by its file handle.
//
// Rights on the way. Without default_permissions the kernel does not check
// search rights itself when it uses its cached entries. So an entry is kept
// by the kernel (up to a second) only where its parent directory may be
// searched by everyone; below any other directory every use of a name is
// asked of the daemon again, as the caller.
//
// Deletions. A regular file or a symbolic link deleted through the mount is
// moved into the share's bin by the library, on the requesting thread, from
// the descriptor of its directory (FrontMoveAt); a file replaced by a rename
// is first kept in the bin as a hard link; with --keep-truncated (or the
// share's key) the content of a file about to be truncated is copied there
// first. The share's exclusion rules decide what goes for good instead.
#include "mount/fusefs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/fs_at.h"
#include "internal/identity.h"
#include "internal/recycle_exclude.h"
#include "internal/recycle_front.h"
#include "internal/unique.h"
#include "vlibc.h"
#include "vornrecycle.h"

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace vornmount {
namespace {

using vornrecycle::FrontMoved;
using vornrecycle::FrontShare;
using vornrecycle::FrontVersion;
using vornrecycle::IdentityGuard;
using vornrecycle::Links;
using vornrecycle::OpenBeneath;
using vornrecycle::ThreadIdentity;
using vornrecycle::UniqueFd;

constexpr char kEaDir[] = "@eaDir";
constexpr double kTimeout = 1.0;  // entries, attributes and missing names, where they may be kept
constexpr auto kGroupsTtl = std::chrono::seconds(1);

// ---- what the requests share ----

struct State {
    Options opt;
    FrontShare share;
    vornrecycle::ExcludeRules rules;
    int shareFd = -1;
    std::string binName = "#recycle";
};
State g_state;

bool IsEaDir(const char *szName) {
    return g_state.opt.caseless ? strcasecmp(szName, kEaDir) == 0 : strcmp(szName, kEaDir) == 0;
}

// ---- the identity of a request ----

thread_local ThreadIdentity t_identity;
// The process of the request this thread serves, as the kernel told it.
thread_local pid_t t_callerPid = 0;

struct GroupsEntry {
    uid_t uid = 0;
    gid_t gid = 0;
    int pidfd = -1;
    std::chrono::steady_clock::time_point since;
    std::vector<gid_t> groups;
};

class GroupsCache {
public:
    ~GroupsCache() { Clear(); }

    // The groups of the caller of req: kept ones while the same process
    // (pidfd), user and group asked less than a second ago, else read anew.
    // A caller whose groups cannot be read gets none: fewer rights, never
    // more.
    void Get(fuse_req_t req, const struct fuse_ctx *ctx, std::vector<gid_t> *pGroups) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = map_.find(ctx->pid);
            if (it != map_.end()) {
                GroupsEntry &e = it->second;
                struct pollfd p = {e.pidfd, POLLIN, 0};
                if (e.uid == ctx->uid && e.gid == ctx->gid && now - e.since < kGroupsTtl && poll(&p, 1, 0) == 0) {
                    *pGroups = e.groups;
                    return;
                }
                close(e.pidfd);
                map_.erase(it);
            }
        }
        // The process is held before its groups are read: should it end
        // and its pid be given to another, the pidfd tells.
        const int pidfd = ctx->pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, ctx->pid, PIDFD_THREAD)) : -1;
        Read(req, pGroups);
        if (pidfd < 0)
            return;
        std::lock_guard<std::mutex> lock(m_);
        if (map_.size() >= kMax)
            ClearLocked();
        GroupsEntry &e = map_[ctx->pid];
        if (e.pidfd >= 0)
            close(e.pidfd);
        e.uid = ctx->uid;
        e.gid = ctx->gid;
        e.pidfd = pidfd;
        e.since = now;
        e.groups = *pGroups;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(m_);
        ClearLocked();
    }

private:
    static constexpr size_t kMax = 4096;

    static void Read(fuse_req_t req, std::vector<gid_t> *pGroups) {
        pGroups->resize(64);
        int n = fuse_req_getgroups(req, static_cast<int>(pGroups->size()), pGroups->data());
        if (n > static_cast<int>(pGroups->size())) {
            pGroups->resize(static_cast<size_t>(n));
            n = fuse_req_getgroups(req, n, pGroups->data());
        }
        if (n < 0)
            n = 0;
        pGroups->resize(std::min(static_cast<size_t>(n), pGroups->size()));
    }

    void ClearLocked() {
        for (auto &kv : map_)
            close(kv.second.pidfd);
        map_.clear();
    }

    std::mutex m_;
    std::unordered_map<pid_t, GroupsEntry> map_;
};
GroupsCache g_groups;

// A thread that cannot become the daemon again would serve the next caller
// with the last one's rights: the daemon stops.
void IdentityLost() {
    syslog(LOG_CRIT, "mount: a serving thread cannot take back the daemon's identity (%m); stopping");
    abort();
}

// The caller's identity for this request. 0, or -errno.
int AsCaller(fuse_req_t req) {
    const struct fuse_ctx *ctx = fuse_req_ctx(req);
    t_callerPid = ctx->pid;
    std::vector<gid_t> groups;
    g_groups.Get(req, ctx, &groups);
    if (t_identity.Become(ctx->uid, ctx->gid, groups) != 0) {
        if (t_identity.IsBroken())
            IdentityLost();
        syslog(LOG_ERR, "mount: cannot take the identity of uid %u gid %u (%m)", static_cast<unsigned>(ctx->uid),
               static_cast<unsigned>(ctx->gid));
        return -EPERM;
    }
    return 0;
}

// Who asked for a move, for the bin's journal: the request's process and its
// name as the kernel keeps it (read for moves only; the caller may have gone).
vornrecycle::FrontCaller Caller() {
    vornrecycle::FrontCaller c;
    c.pid = static_cast<int32_t>(t_callerPid);
    if (t_callerPid <= 0)
        return c;
    char szPath[48];
    snprintf(szPath, sizeof(szPath), "/proc/%d/comm", static_cast<int>(t_callerPid));
    vornrecycle::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[64];
    const ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof(buf)) : -1;
    if (n > 0)
        c.program.assign(buf, static_cast<size_t>(buf[n - 1] == '\n' ? n - 1 : n));
    return c;
}

// For requests that need no rights: the daemon's identity, or the same
// caller's when the thread has it already; never another caller's.
void AsNoOne(fuse_req_t req) {
    const struct fuse_ctx *ctx = fuse_req_ctx(req);
    if (!t_identity.IsDaemon() && !t_identity.IsCaller(ctx->uid, ctx->gid) && t_identity.BecomeDaemon() != 0)
        IdentityLost();
}

// ---- nodes ----

struct Node {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;                           // O_PATH; -1 while evicted
    std::unique_ptr<unsigned char[]> handle;  // struct file_handle, while evicted
    uint64_t nlookup = 0;
    int pins = 0;
    bool isDir = false;
    bool mapped = true;  // found by device and inode number
    // Whether everyone may search this directory, as of its ctime.
    bool everyoneKnown = false;
    bool everyone = false;
    struct timespec everyoneCtime = {0, 0};
    std::list<Node *>::iterator lru;
};

struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno &o) const { return dev == o.dev && ino == o.ino; }
};
struct DevInoHash {
    size_t operator()(const DevIno &k) const { return std::hash<uint64_t>()(k.ino * 1000003u ^ k.dev); }
};

class Nodes {
public:
    void InitRoot(int fd, const struct stat &st, size_t cap) {
        root_.fd = fd;
        root_.dev = st.st_dev;
        root_.ino = st.st_ino;
        root_.isDir = true;
        root_.nlookup = 1;
        // Half of what the process may open, the rest for files, listings
        // and the library.
        struct rlimit rl;
        if (cap > 0)
            cap_ = cap;
        else if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            cap_ = std::max<size_t>(64, static_cast<size_t>(rl.rlim_cur / 2));
    }

    Node *Of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &root_ : reinterpret_cast<Node *>(ino); }
    fuse_ino_t IdOf(Node *n) { return n == &root_ ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(n); }

    // The node of the object held by fd (status st), counted once more as
    // looked up; fd is taken over or closed.
    Node *Add(int fd, const struct stat &st) {
        std::lock_guard<std::mutex> lock(m_);
        if (st.st_dev == root_.dev && st.st_ino == root_.ino) {
            close(fd);
            return &root_;
        }
        auto it = map_.find(DevIno{st.st_dev, st.st_ino});
        Node *n;
        if (it != map_.end() && it->second->fd < 0 && !SameObject(it->second, fd)) {
            // The inode number was given to a new object after the old one
            // was evicted and deleted: the old node keeps serving the
            // kernel's references to it (which fail), the new one is new.
            it->second->mapped = false;
            map_.erase(it);
            it = map_.end();
        }
        if (it != map_.end()) {
            n = it->second;
            if (n->fd < 0) {
                n->fd = fd;
                n->handle.reset();
                ++open_;
            } else {
                close(fd);
            }
            lru_.splice(lru_.begin(), lru_, n->lru);
        } else {
            n = new Node;
            n->dev = st.st_dev;
            n->ino = st.st_ino;
            n->fd = fd;
            n->isDir = S_ISDIR(st.st_mode);
            lru_.push_front(n);
            n->lru = lru_.begin();
            map_.emplace(DevIno{st.st_dev, st.st_ino}, n);
            ++open_;
        }
        ++n->nlookup;
        EvictLocked();
        return n;
    }

    // The node of the object of status st, counted once more as looked up,
    // when it is known and holds its descriptor; else null.
    Node *Known(const struct stat &st) {
        std::lock_guard<std::mutex> lock(m_);
        if (st.st_dev == root_.dev && st.st_ino == root_.ino)
            return &root_;
        auto it = map_.find(DevIno{st.st_dev, st.st_ino});
        if (it == map_.end() || it->second->fd < 0)
            return nullptr;
        Node *n = it->second;
        lru_.splice(lru_.begin(), lru_, n->lru);
        ++n->nlookup;
        return n;
    }

    void Forget(fuse_ino_t ino, uint64_t nlookup) {
        if (ino == FUSE_ROOT_ID)
            return;
        std::lock_guard<std::mutex> lock(m_);
        Node *n = Of(ino);
        n->nlookup -= std::min(n->nlookup, nlookup);
        if (n->nlookup > 0 || n->pins > 0)
            return;
        Drop(n);
    }

    // The node's descriptor, held until Unpin; -errno when the object can
    // no longer be found.
    int Pin(Node *n) {
        std::unique_lock<std::mutex> lock(m_);
        ++n->pins;
        if (n != &root_)
            lru_.splice(lru_.begin(), lru_, n->lru);
        if (n->fd >= 0)
            return n->fd;
        // A copy: other requests may look for the same object meanwhile.
        std::unique_ptr<unsigned char[]> handle;
        if (n->handle) {
            const size_t cb = sizeof(struct file_handle) +
                              reinterpret_cast<struct file_handle *>(n->handle.get())->handle_bytes;
            handle.reset(new (std::nothrow) unsigned char[cb]);
            if (handle)
                memcpy(handle.get(), n->handle.get(), cb);
        }
        lock.unlock();
        int fd = -ESTALE;
        if (handle) {
            // Opening by handle needs root's search right; the caller's
            // rights were asked when the name was looked up.
            IdentityGuard root;
            if (root.Save() == 0 && root.BecomeRoot() == 0) {
                fd = open_by_handle_at(g_state.shareFd, reinterpret_cast<struct file_handle *>(handle.get()),
                                       O_PATH | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0)
                    fd = -errno;
            }
            if (root.Restore() != 0)
                IdentityLost();
        }
        lock.lock();
        if (n->fd >= 0) {  // another thread found it meanwhile
            if (fd >= 0)
                close(fd);
            return n->fd;
        }
        if (fd < 0) {
            --n->pins;
            if (n->nlookup == 0 && n->pins == 0)
                Drop(n);
            return fd;
        }
        n->fd = fd;
        ++open_;
        EvictLocked();
        return fd;
    }

    void Unpin(Node *n) {
        std::lock_guard<std::mutex> lock(m_);
        if (--n->pins == 0 && n->nlookup == 0 && n != &root_)
            Drop(n);
    }

    // Every node, at the end of serving: the kernel forgets nothing more.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_);
        for (Node *n : lru_) {
            if (n->fd >= 0)
                close(n->fd);
            delete n;
        }
        lru_.clear();
        map_.clear();
        open_ = 0;
        if (root_.fd >= 0)
            close(root_.fd);
        root_.fd = -1;
    }

    // Whether everyone may search the directory n (held as fd): the mode's
    // search bit for others and no access ACL that could take it from
    // somebody. Asked again when the directory's ctime changes.
    bool Everyone(Node *n, int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return false;
        {
            std::lock_guard<std::mutex> lock(m_);
            if (n->everyoneKnown && n->everyoneCtime.tv_sec == st.st_ctim.tv_sec &&
                n->everyoneCtime.tv_nsec == st.st_ctim.tv_nsec)
                return n->everyone;
        }
        bool everyone = (st.st_mode & S_IXOTH) != 0;
        if (everyone) {
            const ssize_t r = getxattr(vornrecycle::FdPath(fd).c_str(), "system.posix_acl_access", nullptr, 0);
            everyone = r < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
        }
        std::lock_guard<std::mutex> lock(m_);
        n->everyoneKnown = true;
        n->everyone = everyone;
        n->everyoneCtime = st.st_ctim;
        return everyone;
    }

private:
    // Whether the evicted node n stands for the object held by fd: the
    // same file handle.
    static bool SameObject(Node *n, int fd) {
        if (!n->handle)
            return false;
        const struct file_handle *old = reinterpret_cast<const struct file_handle *>(n->handle.get());
        unsigned char buf[sizeof(struct file_handle) + MAX_HANDLE_SZ];
        struct file_handle *now = reinterpret_cast<struct file_handle *>(buf);
        now->handle_bytes = MAX_HANDLE_SZ;
        int mountId;
        return name_to_handle_at(fd, "", now, &mountId, AT_EMPTY_PATH) == 0 && now->handle_type == old->handle_type &&
               now->handle_bytes == old->handle_bytes && memcmp(now->f_handle, old->f_handle, old->handle_bytes) == 0;
    }

    void Drop(Node *n) {
        if (n->mapped)
            map_.erase(DevIno{n->dev, n->ino});
        lru_.erase(n->lru);
        if (n->fd >= 0) {
            close(n->fd);
            --open_;
        }
        delete n;
    }

    // Beyond the cap, the least recently used descriptors that no request
    // holds are closed; their objects are found again by file handle.
    void EvictLocked() {
        if (open_ <= cap_)
            return;
        for (auto it = lru_.rbegin(); it != lru_.rend() && open_ > cap_ * 9 / 10; ++it) {
            Node *n = *it;
            if (n->fd < 0 || n->pins > 0)
                continue;
            std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[sizeof(struct file_handle) + MAX_HANDLE_SZ]);
            if (!buf)
                return;
            struct file_handle *fh = reinterpret_cast<struct file_handle *>(buf.get());
            fh->handle_bytes = MAX_HANDLE_SZ;
            int mountId;
            if (name_to_handle_at(n->fd, "", fh, &mountId, AT_EMPTY_PATH) != 0)
                continue;  // no handles here: the descriptor stays
            close(n->fd);
            n->fd = -1;
            n->handle = std::move(buf);
            --open_;
        }
    }

    std::mutex m_;
    Node root_;
    std::unordered_map<DevIno, Node *, DevInoHash> map_;
    std::list<Node *> lru_;
    size_t open_ = 0;
    size_t cap_ = 1u << 16;
};
Nodes g_nodes;

// A node's descriptor for the scope of a request.
class Pinned {
public:
    explicit Pinned(fuse_ino_t ino) : node_(g_nodes.Of(ino)), fd_(g_nodes.Pin(node_)) {}
    ~Pinned() {
        if (fd_ >= 0)
            g_nodes.Unpin(node_);
    }
    Pinned(const Pinned &) = delete;
    Pinned &operator=(const Pinned &) = delete;

    int fd() const { return fd_; }  // -errno when the object is gone
    Node *node() const { return node_; }

private:
    Node *node_;
    int fd_;
};

// ---- created files, for the rule on files that lived only briefly ----

class Young {
public:
    void Note(const struct stat &st) {
        if (g_state.rules.youngSeconds == 0 || !S_ISREG(st.st_mode))
            return;
        std::lock_guard<std::mutex> lock(m_);
        if (order_.size() >= kMax) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        const DevIno k{st.st_dev, st.st_ino};
        if (map_.emplace(k, time(nullptr)).second)
            order_.push_back(k);
    }
    // Whether the file was created through the mount less than the set
    // number of seconds ago.
    bool Is(const struct stat &st) {
        if (g_state.rules.youngSeconds == 0)
            return false;
        std::lock_guard<std::mutex> lock(m_);
        auto it = map_.find(DevIno{st.st_dev, st.st_ino});
        return it != map_.end() && time(nullptr) - it->second < static_cast<time_t>(g_state.rules.youngSeconds);
    }

private:
    static constexpr size_t kMax = 1u << 16;
    std::mutex m_;
    std::unordered_map<DevIno, time_t, DevInoHash> map_;
    std::deque<DevIno> order_;
};
Young g_young;

// ---- helpers ----

double TimeoutBelow(Node *parent, int parentFd) { return g_nodes.Everyone(parent, parentFd) ? kTimeout : 0.0; }

// Looks szName of the directory parentFd up as the caller and makes its
// node. 0, or -errno.
int LookupAt(Node *parent, int parentFd, const char *szName, struct fuse_entry_param *pE) {
    memset(pE, 0, sizeof(*pE));
    // A name already known (the kernel asking again after its timeout)
    // costs one status: the node holds that object open already.
    if (fstatat(parentFd, szName, &pE->attr, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    Node *n = g_nodes.Known(pE->attr);
    if (!n) {
        const int fd = openat(parentFd, szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        if (fstat(fd, &pE->attr) != 0) {
            const int err = errno;
            close(fd);
            return -err;
        }
        n = g_nodes.Add(fd, pE->attr);
    }
    pE->ino = g_nodes.IdOf(n);
    pE->attr_timeout = pE->entry_timeout = TimeoutBelow(parent, parentFd);
    return 0;
}

// The path of the directory held by fd below the share: "" for the share.
// false when it is no longer below the share (or gone).
bool RelOfDir(int fd, std::string *pRel) {
    std::string real;
    if (!vornrecycle::RealPathOfFd(fd, &real))
        return false;
    const std::string &share = g_state.share.realShare;
    if (real == share) {
        pRel->clear();
        return true;
    }
    if (real.compare(0, share.size(), share) != 0 || (share != "/" && real[share.size()] != '/'))
        return false;
    *pRel = real.substr(share == "/" ? 1 : share.size() + 1);
    return true;
}

std::string Join(const std::string &dir, const char *szName) { return dir.empty() ? szName : dir + "/" + szName; }

bool InBinRel(const std::string &rel) {
    const std::string first = rel.substr(0, rel.find('/'));
    return g_state.opt.caseless ? strcasecmp(first.c_str(), g_state.binName.c_str()) == 0 : first == g_state.binName;
}

// The errno a program sees for a move into the bin that failed.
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

int FailedMove(const char *szWhat, const std::string &rel) {
    const int code = VLIBCErrGet();
    const char *szFile = VLIBCErrorGetFile();
    const int err = ErrnoOfRecord(code);
    syslog(LOG_ERR, "mount: %s of share %s %s: %s (0x%04X) at %s:%d -> %s", rel.c_str(),
           g_state.opt.shareName.c_str(), szWhat, VLIBCErrName(code), code, szFile && *szFile ? szFile : "?",
           VLIBCErrorGetLine(), strerror(err));
    return err;
}

bool KeepTruncated() { return g_state.opt.keepTruncated || g_state.rules.keepTruncated; }

// Keeps the content of the regular file held open as fileFd (and by the
// node's O_PATH descriptor nodeFd) in the bin before it is truncated, when
// the share asks for it and the file has one link and content. 0, or an
// errno: then nothing may be truncated.
int KeepBeforeTruncate(int nodeFd, int fileFd) {
    struct stat st;
    if (fstat(fileFd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_nlink != 1 || !g_state.opt.binEnabled ||
        g_state.opt.passthroughDeletes)
        return 0;
    std::string real;
    if (!vornrecycle::RealPathOfFd(nodeFd, &real))
        return 0;  // no name any more: no place in the bin either
    const std::string &share = g_state.share.realShare;
    if (real.compare(0, share.size(), share) != 0 || real.size() <= share.size() + 1 || real[share.size()] != '/')
        return 0;
    const std::string rel = real.substr(share.size() + 1);
    if (InBinRel(rel) || g_state.rules.ForGood(rel, st.st_size))
        return 0;
    const size_t slash = rel.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    UniqueFd parent(OpenBeneath(g_state.shareFd, dir.c_str(), O_PATH | O_DIRECTORY, Links::kNone));
    struct stat byName;
    if (!parent.valid() || fstatat(parent.get(), name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
        byName.st_dev != st.st_dev || byName.st_ino != st.st_ino)
        return 0;  // renamed meanwhile: its new name is not known
    VLIBCErrSetEx(0, "", 0);
    FrontMoved moved;
    const vornrecycle::FrontCaller caller = Caller();
    moved.caller = &caller;
    if (vornrecycle::FrontCopyVersionAt(g_state.share, parent.get(), name.c_str(), fileFd, &moved) != 0)
        return FailedMove("not copied to the bin before its truncation", rel);
    return 0;
}

// ---- operations ----

void OpInit(void *, struct fuse_conn_info *conn) {
    // A request set aside for a user above her share is held in memory of
    // its own, and its header is read before it is served: no splicing from
    // the device into the reading thread's pipe (measured: no faster here).
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    const unsigned want = FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_ATOMIC_O_TRUNC |
                          FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_ASYNC_READ |
                          FUSE_CAP_HANDLE_KILLPRIV;
    conn->want |= conn->capable & want;
    // The writeback cache would send writes without the writer's identity.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // Listings with every entry's attributes made each listing look every
    // name up again (and the kernel forget each later): a second
    // `git status` of 5,000 files took 4.7 times the share's time with them,
    // 1.9 times without.
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    conn->want &= ~(FUSE_CAP_POSIX_ACL | FUSE_CAP_EXPORT_SUPPORT);
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

// What most requests do first: the node's descriptor, the caller's
// identity, and for a name in a directory the refusal of "@eaDir" (iEaDir:
// ENOENT where the name must be there, EPERM where it is to be made).
// false when the request has been answered already.
bool Prologue(fuse_req_t req, const Pinned &p, const char *szName = nullptr, int iEaDir = ENOENT) {
    if (p.fd() < 0) {
        fuse_reply_err(req, -p.fd());
        return false;
    }
    if (int rc = AsCaller(req)) {
        fuse_reply_err(req, -rc);
        return false;
    }
    if (szName && IsEaDir(szName)) {
        fuse_reply_err(req, iEaDir);
        return false;
    }
    return true;
}

bool MakePrologue(fuse_req_t req, const Pinned &p, const char *szName) { return Prologue(req, p, szName, EPERM); }

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char *szName) {
    Pinned p(parent);
    if (!Prologue(req, p, szName))
        return;
    struct fuse_entry_param e;
    const int rc = LookupAt(p.node(), p.fd(), szName, &e);
    if (rc == -ENOENT) {
        // A missing name, kept by the kernel only where everyone may look.
        memset(&e, 0, sizeof(e));
        e.entry_timeout = TimeoutBelow(p.node(), p.fd());
        return (void)fuse_reply_entry(req, &e);
    }
    if (rc != 0)
        return (void)fuse_reply_err(req, -rc);
    if (fuse_reply_entry(req, &e) != 0)
        g_nodes.Forget(e.ino, 1);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    g_nodes.Forget(ino, nlookup);
    fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
    for (size_t i = 0; i < count; ++i)
        g_nodes.Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

int FileFd(const struct fuse_file_info *fi) { return static_cast<int>(fi->fh); }

struct DirHandle {
    int fd = -1;
    std::mutex m;
    off_t next = 0;    // the offset the descriptor stands at, when atNext
    bool atNext = true;
    ~DirHandle() {
        if (fd >= 0)
            close(fd);
    }
};

DirHandle *DirOf(const struct fuse_file_info *fi) { return reinterpret_cast<DirHandle *>(fi->fh); }

void OpGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    AsNoOne(req);
    struct stat st;
    int rc;
    if (fi && !g_nodes.Of(ino)->isDir) {
        rc = fstat(FileFd(fi), &st);
    } else {
        Pinned p(ino);
        if (p.fd() < 0)
            return (void)fuse_reply_err(req, -p.fd());
        rc = fstat(p.fd(), &st);
    }
    if (rc != 0)
        return (void)fuse_reply_err(req, errno);
    // Attributes give no way past a directory: they may be kept anywhere.
    fuse_reply_attr(req, &st, kTimeout);
}

// Whether a failed chmod is the kernel dropping set-user-ID or
// set-group-ID bits before the caller's write: the mode asked for is the
// file's own less some of those bits, and the caller may write the file
// (fd, as the caller). A writer takes those bits away on any file system;
// the share's own does it for her only when it sees the write itself.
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

// 0 or an errno. fd: the open handle, else the node's O_PATH descriptor.
int SetMode(int fd, bool handle, mode_t mode) {
    const int rc = handle ? fchmod(fd, mode) : fchmodat(AT_FDCWD, vornrecycle::FdPath(fd).c_str(), mode, 0);
    if (rc == 0)
        return 0;
    const int err = errno;
    if (err != EPERM || !IsPrivilegeDrop(fd, mode))
        return err;
    // Made by the daemon, on the object the caller's request named.
    IdentityGuard root;
    int out = EPERM;
    if (root.Save() == 0 && root.BecomeRoot() == 0)
        out = fchmodat(AT_FDCWD, vornrecycle::FdPath(fd).c_str(), mode & 07777, 0) == 0 ? 0 : errno;
    if (root.Restore() != 0)
        IdentityLost();
    return out;
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, struct fuse_file_info *fi) {
    Pinned p(ino);
    if (!Prologue(req, p))
        return;
    // A directory's handle is a listing, not a descriptor: its node serves.
    const bool handle = fi != nullptr && !p.node()->isDir;
    const int fd = handle ? FileFd(fi) : p.fd();
    if (toSet & FUSE_SET_ATTR_MODE) {
        if (int err = SetMode(fd, handle, attr->st_mode))
            return (void)fuse_reply_err(req, err);
    }
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        const uid_t uid = (toSet & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
        const gid_t gid = (toSet & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
        if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return (void)fuse_reply_err(req, errno);
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
        UniqueFd opened;
        int wfd = fd;
        if (!handle) {
            opened.reset(open(vornrecycle::FdPath(fd).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!opened.valid())
                return (void)fuse_reply_err(req, errno == EWOULDBLOCK ? EAGAIN : errno);
            wfd = opened.get();
        }
        if (attr->st_size == 0 && KeepTruncated()) {
            if (int err = KeepBeforeTruncate(p.fd(), wfd))
                return (void)fuse_reply_err(req, err);
        }
        if (ftruncate(wfd, attr->st_size) != 0)
            return (void)fuse_reply_err(req, errno);
    }
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        struct timespec ts[2];
        ts[0].tv_nsec = ts[1].tv_nsec = UTIME_OMIT;
        ts[0].tv_sec = ts[1].tv_sec = 0;
        if (toSet & FUSE_SET_ATTR_ATIME_NOW)
            ts[0].tv_nsec = UTIME_NOW;
        else if (toSet & FUSE_SET_ATTR_ATIME)
            ts[0] = attr->st_atim;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW)
            ts[1].tv_nsec = UTIME_NOW;
        else if (toSet & FUSE_SET_ATTR_MTIME)
            ts[1] = attr->st_mtim;
        const int rc = handle ? futimens(fd, ts) : utimensat(fd, "", ts, AT_EMPTY_PATH);
        if (rc != 0)
            return (void)fuse_reply_err(req, errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return (void)fuse_reply_err(req, errno);
    fuse_reply_attr(req, &st, kTimeout);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
    Pinned p(ino);
    if (p.fd() < 0)
        return (void)fuse_reply_err(req, -p.fd());
    AsNoOne(req);
    char buf[PATH_MAX + 1];
    const ssize_t n = readlinkat(p.fd(), "", buf, sizeof(buf) - 1);
    if (n < 0)
        return (void)fuse_reply_err(req, errno);
    buf[n] = '\0';
    fuse_reply_readlink(req, buf);
}


void ReplyMade(fuse_req_t req, const Pinned &p, const char *szName, bool made = true) {
    struct fuse_entry_param e;
    const int rc = LookupAt(p.node(), p.fd(), szName, &e);
    if (rc != 0)
        return (void)fuse_reply_err(req, -rc);
    if (made)
        g_young.Note(e.attr);
    if (fuse_reply_entry(req, &e) != 0)
        g_nodes.Forget(e.ino, 1);
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char *szName, mode_t mode, dev_t rdev) {
    Pinned p(parent);
    if (!MakePrologue(req, p, szName))
        return;
    if (mknodat(p.fd(), szName, mode, rdev) != 0)
        return (void)fuse_reply_err(req, errno);
    ReplyMade(req, p, szName);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char *szName, mode_t mode) {
    Pinned p(parent);
    if (!MakePrologue(req, p, szName))
        return;
    if (mkdirat(p.fd(), szName, mode) != 0)
        return (void)fuse_reply_err(req, errno);
    ReplyMade(req, p, szName);
}

void OpSymlink(fuse_req_t req, const char *szTarget, fuse_ino_t parent, const char *szName) {
    Pinned p(parent);
    if (!MakePrologue(req, p, szName))
        return;
    if (symlinkat(szTarget, p.fd(), szName) != 0)
        return (void)fuse_reply_err(req, errno);
    ReplyMade(req, p, szName);
}

// Whether the deletion of rel (status st) through the mount is for good:
// no file or link, or the share's rules say so.
bool DeletedForGood(const std::string &rel, const struct stat &st) {
    const Options &opt = g_state.opt;
    if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || !opt.binEnabled || opt.passthroughDeletes)
        return true;
    if (InBinRel(rel))
        return false;  // the library deletes the bin's own files for good
    return g_state.rules.ForGood(rel, S_ISREG(st.st_mode) ? st.st_size : INT64_MAX) ||
           (S_ISLNK(st.st_mode) && g_state.rules.Matches(rel)) || g_young.Is(st);
}

// Deletes szName of dirFd for good, as the caller, acting on what was
// decided on: the name is first renamed to a private one (the caller's own
// rename, which asks what her unlink would), and what that took is looked at
// again. Should it be another object than checked (a user swapped names
// meanwhile), it is decided on anew, and a file or link that the bin keeps
// goes there in the place of szPlaceName of placeDirFd (rel). 0 or an errno.
int UnlinkForGood(int dirFd, const char *szName, int placeDirFd, const char *szPlaceName, const std::string &rel,
                  const struct stat &checked) {
    if (!g_state.opt.binEnabled || g_state.opt.passthroughDeletes)
        return unlinkat(dirFd, szName, 0) == 0 ? 0 : errno;
    std::string hex;
    if (!vornrecycle::RandomHex(&hex))
        return EIO;
    const std::string aside = ".vornrecycle-" + hex;
    if (renameat2(dirFd, szName, dirFd, aside.c_str(), RENAME_NOREPLACE) != 0)
        return errno;
    struct stat st;
    int err = 0;
    if (fstatat(dirFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;  // what unlink refuses
    } else if ((st.st_dev == checked.st_dev && st.st_ino == checked.st_ino) || DeletedForGood(rel, st)) {
        return unlinkat(dirFd, aside.c_str(), 0) == 0 ? 0 : errno;
    } else {
        VLIBCErrSetEx(0, "", 0);
        FrontMoved moved;
        const vornrecycle::FrontCaller caller = Caller();
        moved.caller = &caller;
        if (vornrecycle::FrontMoveReplacedAt(g_state.share, dirFd, aside.c_str(), st, placeDirFd, szPlaceName,
                                             &moved) == 0)
            return 0;
        err = FailedMove("not moved to the bin", rel);
    }
    if (renameat2(dirFd, aside.c_str(), dirFd, szName, RENAME_NOREPLACE) != 0)
        syslog(LOG_ERR, "mount: %s of share %s: left as %s (%m)", rel.c_str(), g_state.opt.shareName.c_str(),
               aside.c_str());
    return err;
}

// A regular file or a link deleted through the mount goes to the bin, unless
// the share's rules send it for good; everything else is unlinked as the
// caller, so a refusal reaches the program.
void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char *szName) {
    Pinned p(parent);
    if (!Prologue(req, p, szName))
        return;
    struct stat st;
    if (fstatat(p.fd(), szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return (void)fuse_reply_err(req, errno);
    const Options &opt = g_state.opt;
    if (!opt.binEnabled || opt.passthroughDeletes)
        return (void)fuse_reply_err(req, unlinkat(p.fd(), szName, 0) == 0 ? 0 : errno);
    std::string dir;
    if (!RelOfDir(p.fd(), &dir))
        return (void)fuse_reply_err(req, ENOENT);  // the directory left the share meanwhile
    const std::string rel = Join(dir, szName);
    if (DeletedForGood(rel, st))
        return (void)fuse_reply_err(req, UnlinkForGood(p.fd(), szName, p.fd(), szName, rel, st));
    // The mover looks at the name again and moves only a file or link.
    VLIBCErrSetEx(0, "", 0);
    FrontMoved moved;
    const vornrecycle::FrontCaller caller = Caller();
    moved.caller = &caller;
    if (vornrecycle::FrontMoveAt(g_state.share, p.fd(), szName, &moved) == 0)
        return (void)fuse_reply_err(req, 0);
    fuse_reply_err(req, FailedMove("not moved to the bin", rel));
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char *szName) {
    Pinned p(parent);
    if (!Prologue(req, p, szName))
        return;
    fuse_reply_err(req, unlinkat(p.fd(), szName, AT_REMOVEDIR) == 0 ? 0 : errno);
}

// A rename over another name keeps what it replaced, when that is a file
// or a link the bin keeps. The names are exchanged (one atomic step: the
// target's name is never missing), and then exactly what the exchange took
// from the target's name, now at the source's name, goes to the bin in the
// target's place (or for good, as the share's rules say). Whatever stops that
// exchanges the names back, and the rename fails with nothing lost. A target
// missing at first is made with RENAME_NOREPLACE, so one that appears
// meanwhile is never replaced unseen. Where the file system cannot exchange,
// the replaced file is linked into the bin before a plain rename instead.
void OpRename(fuse_req_t req, fuse_ino_t parent, const char *szName, fuse_ino_t newParent, const char *szNewName,
              unsigned int uFlags) {
    Pinned from(parent), to(newParent);
    if (from.fd() < 0 || to.fd() < 0)
        return (void)fuse_reply_err(req, from.fd() < 0 ? -from.fd() : -to.fd());
    if (int rc = AsCaller(req))
        return (void)fuse_reply_err(req, -rc);
    if (IsEaDir(szName))
        return (void)fuse_reply_err(req, ENOENT);
    if (IsEaDir(szNewName))
        return (void)fuse_reply_err(req, EPERM);
    const Options &opt = g_state.opt;
    const auto plain = [&] {
        fuse_reply_err(req, renameat2(from.fd(), szName, to.fd(), szNewName, uFlags) == 0 ? 0 : errno);
    };
    struct stat source;
    if (uFlags != 0 || !opt.binEnabled || opt.passthroughDeletes ||
        fstatat(from.fd(), szName, &source, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(source.st_mode))
        return plain();  // a directory replaces only an empty one
    std::string dir, srcDir;
    if (!RelOfDir(to.fd(), &dir) || !RelOfDir(from.fd(), &srcDir))
        return (void)fuse_reply_err(req, ENOENT);
    const std::string rel = Join(dir, szNewName);
    if (InBinRel(rel))
        return plain();  // the bin's own files are replaced for good
    const bool fromBin = InBinRel(Join(srcDir, szName));

    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat target;
        if (fstatat(to.fd(), szNewName, &target, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return (void)fuse_reply_err(req, errno);
            if (renameat2(from.fd(), szName, to.fd(), szNewName, RENAME_NOREPLACE) == 0)
                return (void)fuse_reply_err(req, 0);
            if (errno == EEXIST)
                continue;
            if (errno == EINVAL)
                return plain();  // no RENAME_NOREPLACE here
            return (void)fuse_reply_err(req, errno);
        }
        if (source.st_dev == target.st_dev && source.st_ino == target.st_ino)
            return plain();  // two names of one file: nothing is replaced
        break;  // what the exchange takes decides
    }

    // A file put back from the bin over another: the bin's own name cannot
    // hold the replaced one, which is linked into the bin as a version.
    if (!fromBin && renameat2(from.fd(), szName, to.fd(), szNewName, RENAME_EXCHANGE) == 0) {
        const auto back = [&] {
            if (renameat2(from.fd(), szName, to.fd(), szNewName, RENAME_EXCHANGE) != 0)
                syslog(LOG_ERR, "mount: %s of share %s: the names exchanged for a rename could not be put back (%m)",
                       rel.c_str(), opt.shareName.c_str());
        };
        struct stat replaced;
        if (fstatat(from.fd(), szName, &replaced, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            back();
            return (void)fuse_reply_err(req, err);
        }
        if (S_ISDIR(replaced.st_mode)) {  // what a plain rename refuses
            back();
            return (void)fuse_reply_err(req, EISDIR);
        }
        if (DeletedForGood(rel, replaced)) {
            if (int err = UnlinkForGood(from.fd(), szName, to.fd(), szNewName, rel, replaced)) {
                back();
                return (void)fuse_reply_err(req, err);
            }
            return (void)fuse_reply_err(req, 0);
        }
        VLIBCErrSetEx(0, "", 0);
        FrontMoved moved;
        const vornrecycle::FrontCaller caller = Caller();
        moved.caller = &caller;
        if (vornrecycle::FrontMoveReplacedAt(g_state.share, from.fd(), szName, replaced, to.fd(), szNewName, &moved) ==
            0)
            return (void)fuse_reply_err(req, 0);
        const int err = FailedMove("not kept in the bin before the rename over it", rel);
        back();
        return (void)fuse_reply_err(req, err);
    }
    if (!fromBin && errno == ENOENT) {
        // The target went meanwhile: a rename that replaces nothing.
        return (void)fuse_reply_err(
            req, renameat2(from.fd(), szName, to.fd(), szNewName, RENAME_NOREPLACE) == 0 ? 0 : errno);
    }
    if (!fromBin && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return (void)fuse_reply_err(req, errno);

    // No exchange: a file to keep is linked into the bin first.
    struct stat target;
    if (fstatat(to.fd(), szNewName, &target, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(target.st_mode) || fromBin ||
        DeletedForGood(rel, target))
        return plain();
    FrontVersion kept;
    const vornrecycle::FrontCaller caller = Caller();
    kept.where.caller = &caller;
    VLIBCErrSetEx(0, "", 0);
    if (vornrecycle::FrontKeepVersionAt(g_state.share, to.fd(), szNewName, target, &kept) != 0)
        return (void)fuse_reply_err(req, FailedMove("not kept in the bin before the rename over it", rel));
    if (renameat2(from.fd(), szName, to.fd(), szNewName, 0) != 0) {
        const int err = errno;
        vornrecycle::FrontVersionUndo(&kept);
        return (void)fuse_reply_err(req, err);
    }
    fuse_reply_err(req, 0);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char *szNewName) {
    Pinned p(ino), to(newParent);
    if (p.fd() < 0 || !MakePrologue(req, to, szNewName)) {
        if (p.fd() < 0)
            fuse_reply_err(req, -p.fd());
        return;
    }
    // Through the descriptor's name in /proc, which any caller may follow
    // for her own process: AT_EMPTY_PATH would need a privilege.
    if (linkat(AT_FDCWD, vornrecycle::FdPath(p.fd()).c_str(), to.fd(), szNewName, AT_SYMLINK_FOLLOW) != 0)
        return (void)fuse_reply_err(req, errno);
    ReplyMade(req, to, szNewName, false);  // a new name of an old file
}

// Opened as the caller through the node's descriptor; never waits for a
// lease to be broken (EAGAIN instead).
int OpenNode(int nodeFd, int iFlags, int *pFd) {
    // The node's name in /proc is a link to it: O_NOFOLLOW would refuse
    // that link, and the caller's O_NOFOLLOW was answered by the lookup.
    const int flags = (iFlags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_NOFOLLOW)) | O_NONBLOCK | O_CLOEXEC;
    const bool trunc = (iFlags & O_TRUNC) != 0;
    UniqueFd fd(open(vornrecycle::FdPath(nodeFd).c_str(), trunc && !KeepTruncated() ? flags | O_TRUNC : flags));
    if (!fd.valid())
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    if (trunc && KeepTruncated()) {
        if (int err = KeepBeforeTruncate(nodeFd, fd.get()))
            return err;
        if (ftruncate(fd.get(), 0) != 0)
            return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    *pFd = fd.release();
    return 0;
}

// A file opened for writing only is written straight through, without the
// kernel's page cache: one copy of the data less, and nothing it could map
// or read back through this handle.
unsigned WriteOnly(int iFlags) { return (iFlags & O_ACCMODE) == O_WRONLY ? 1 : 0; }

void OpOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    Pinned p(ino);
    if (!Prologue(req, p))
        return;
    int fd = -1;
    if (int err = OpenNode(p.fd(), fi->flags, &fd))
        return (void)fuse_reply_err(req, err);
    fi->fh = static_cast<uint64_t>(fd);
    // The kernel's cached pages stay valid across opens; a change made on
    // the share directly shows by its modification time or size.
    fi->keep_cache = 1;
    fi->direct_io = WriteOnly(fi->flags);
    if (fuse_reply_open(req, fi) != 0)
        close(fd);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char *szName, mode_t mode, struct fuse_file_info *fi) {
    Pinned p(parent);
    if (!MakePrologue(req, p, szName))
        return;
    const bool trunc = (fi->flags & O_TRUNC) != 0 && KeepTruncated();
    const int flags = ((fi->flags | O_CREAT) & ~(O_NOCTTY | (trunc ? O_TRUNC : 0))) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(openat(p.fd(), szName, flags, mode));
    if (!fd.valid())
        return (void)fuse_reply_err(req, errno == EWOULDBLOCK ? EAGAIN : errno);
    struct fuse_entry_param e;
    memset(&e, 0, sizeof(e));
    const int nodeFd = open(vornrecycle::FdPath(fd.get()).c_str(), O_PATH | O_CLOEXEC);
    if (nodeFd < 0 || fstat(nodeFd, &e.attr) != 0) {
        const int err = errno;
        if (nodeFd >= 0)
            close(nodeFd);
        return (void)fuse_reply_err(req, err);
    }
    Node *n = g_nodes.Add(nodeFd, e.attr);
    e.ino = g_nodes.IdOf(n);
    if (trunc && e.attr.st_size > 0) {
        int err = KeepBeforeTruncate(fd.get(), fd.get());
        if (err == 0 && ftruncate(fd.get(), 0) != 0)
            err = errno;
        if (err != 0) {
            g_nodes.Forget(e.ino, 1);
            return (void)fuse_reply_err(req, err);
        }
        (void)fstat(fd.get(), &e.attr);
    }
    e.attr_timeout = e.entry_timeout = TimeoutBelow(p.node(), p.fd());
    g_young.Note(e.attr);
    fi->fh = static_cast<uint64_t>(fd.get());
    fi->keep_cache = 1;
    fi->direct_io = WriteOnly(fi->flags);
    if (fuse_reply_create(req, &e, fi) != 0) {
        g_nodes.Forget(e.ino, 1);
        return;
    }
    (void)fd.release();
}

// Straight from the file into the kernel's pipe where it allows a splice.
void OpRead(fuse_req_t req, fuse_ino_t, size_t cb, off_t off, struct fuse_file_info *fi) {
    AsNoOne(req);
    struct fuse_bufvec buf = FUSE_BUFVEC_INIT(cb);
    buf.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = FileFd(fi);
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

// Written as the caller, so that set-ID bits are dropped and the quota is
// charged as for her own writes.
void OpWriteBuf(fuse_req_t req, fuse_ino_t, struct fuse_bufvec *in, off_t off, struct fuse_file_info *fi) {
    if (int rc = AsCaller(req))
        return (void)fuse_reply_err(req, -rc);
    struct fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
    out.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    out.buf[0].fd = FileFd(fi);
    out.buf[0].pos = off;
    const ssize_t n = fuse_buf_copy(&out, in, static_cast<enum fuse_buf_copy_flags>(0));
    if (n < 0)
        return (void)fuse_reply_err(req, static_cast<int>(-n));
    fuse_reply_write(req, static_cast<size_t>(n));
}


void OpRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
    close(FileFd(fi));
    fuse_reply_err(req, 0);
}

void OpFsync(fuse_req_t req, fuse_ino_t, int iDataSync, struct fuse_file_info *fi) {
    AsNoOne(req);
    const int rc = iDataSync ? fdatasync(FileFd(fi)) : fsync(FileFd(fi));
    fuse_reply_err(req, rc == 0 ? 0 : errno);
}

void OpFallocate(fuse_req_t req, fuse_ino_t, int iMode, off_t off, off_t len, struct fuse_file_info *fi) {
    if (int rc = AsCaller(req))
        return (void)fuse_reply_err(req, -rc);
    fuse_reply_err(req, fallocate(FileFd(fi), iMode, off, len) == 0 ? 0 : errno);
}

void OpCopyFileRange(fuse_req_t req, fuse_ino_t, off_t offIn, struct fuse_file_info *fiIn, fuse_ino_t, off_t offOut,
                     struct fuse_file_info *fiOut, size_t len, int iFlags) {
    if (int rc = AsCaller(req))
        return (void)fuse_reply_err(req, -rc);
    loff_t in = offIn, out = offOut;
    const ssize_t n = copy_file_range(FileFd(fiIn), &in, FileFd(fiOut), &out, len, static_cast<unsigned>(iFlags));
    if (n < 0)
        return (void)fuse_reply_err(req, errno);
    fuse_reply_write(req, static_cast<size_t>(n));
}

void OpLseek(fuse_req_t req, fuse_ino_t, off_t off, int whence, struct fuse_file_info *fi) {
    AsNoOne(req);
    const off_t r = lseek(FileFd(fi), off, whence);
    if (r < 0)
        return (void)fuse_reply_err(req, errno);
    fuse_reply_lseek(req, r);
}

void OpStatfs(fuse_req_t req, fuse_ino_t) {
    AsNoOne(req);
    struct statvfs sv;
    if (fstatvfs(g_state.shareFd, &sv) != 0)
        return (void)fuse_reply_err(req, errno);
    fuse_reply_statfs(req, &sv);
}

void OpAccess(fuse_req_t req, fuse_ino_t ino, int iMask) {
    Pinned p(ino);
    if (!Prologue(req, p))
        return;
    fuse_reply_err(req, faccessat(AT_FDCWD, vornrecycle::FdPath(p.fd()).c_str(), iMask, AT_EACCESS) == 0 ? 0 : errno);
}

// A listing is read as the caller, from a descriptor of its own.
void OpOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    Pinned p(ino);
    if (!Prologue(req, p))
        return;
    std::unique_ptr<DirHandle> d(new (std::nothrow) DirHandle);
    if (!d)
        return (void)fuse_reply_err(req, ENOMEM);
    d->fd = open(vornrecycle::FdPath(p.fd()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->fd < 0)
        return (void)fuse_reply_err(req, errno);
    fi->fh = reinterpret_cast<uint64_t>(d.get());
    if (fuse_reply_open(req, fi) == 0)
        (void)d.release();
}

// Reads the listing from the kernel's offset on, in pieces of a bounded
// size: nothing of it is kept between requests but the descriptor and where
// it stands.
void OpReaddir(fuse_req_t req, fuse_ino_t, size_t cb, off_t off, struct fuse_file_info *fi) {
    DirHandle *d = DirOf(fi);
    AsNoOne(req);
    std::unique_ptr<char[]> out(new (std::nothrow) char[cb]);
    if (!out)
        return (void)fuse_reply_err(req, ENOMEM);
    // Locked until the reply is made, never while it goes out: once it has,
    // the program may close the listing and its release free the handle.
    std::unique_lock<std::mutex> lock(d->m);
    if (!d->atNext || d->next != off) {
        if (lseek(d->fd, off, SEEK_SET) < 0) {
            const int err = errno;
            lock.unlock();
            return (void)fuse_reply_err(req, err);
        }
    }
    d->atNext = false;
    alignas(8) char dents[32768];
    size_t used = 0;
    bool full = false;
    off_t last = off;
    for (;;) {
        const long n = syscall(SYS_getdents64, d->fd, dents, sizeof(dents));
        if (n < 0) {
            if (used == 0) {
                const int err = errno;
                lock.unlock();
                return (void)fuse_reply_err(req, err);
            }
            full = true;  // the next request starts from the last offset given
            break;
        }
        if (n == 0)
            break;
        for (long pos = 0; pos < n;) {
            // getdents64 gives the C library's dirent64 layout.
            const struct dirent64 *ent = reinterpret_cast<const struct dirent64 *>(dents + pos);
            pos += ent->d_reclen;
            if (full)
                continue;
            const char *szName = ent->d_name;
            if (IsEaDir(szName)) {
                last = ent->d_off;
                continue;
            }
            const size_t need = fuse_add_direntry(req, nullptr, 0, szName, nullptr, 0);
            if (used + need > cb) {
                full = true;
                continue;
            }
            struct stat st;
            memset(&st, 0, sizeof(st));
            st.st_ino = ent->d_ino;
            st.st_mode = static_cast<mode_t>(ent->d_type) << 12;
            fuse_add_direntry(req, out.get() + used, cb - used, szName, &st, ent->d_off);
            used += need;
            last = ent->d_off;
        }
        if (full)
            break;
    }
    if (!full) {
        d->atNext = true;
        d->next = last;
    }
    lock.unlock();
    fuse_reply_buf(req, out.get(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
    delete DirOf(fi);
    fuse_reply_err(req, 0);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int iDataSync, struct fuse_file_info *fi) {
    AsNoOne(req);
    const int fd = DirOf(fi)->fd;
    fuse_reply_err(req, (iDataSync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

struct fuse_lowlevel_ops MakeOperations() {
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof(ops));
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.forget_multi = OpForgetMulti;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.readlink = OpReadlink;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.symlink = OpSymlink;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write_buf = OpWriteBuf;
    // No flush: nothing is held back to be written at a close (no
    // writeback cache), and the kernel stops asking once told.
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsyncdir;
    ops.statfs = OpStatfs;
    ops.access = OpAccess;
    ops.create = OpCreate;
    ops.fallocate = OpFallocate;
    ops.copy_file_range = OpCopyFileRange;
    ops.lseek = OpLseek;
    return ops;
}

// ---- the pool ----

// Every thread of the pool reads requests from the device itself and serves
// what it read, so a request waits for no hand-over. A user's share of the
// pool is counted as her requests are served: a thread that reads a request
// of a user who already holds a quarter of the pool sets it aside, and threads
// take what was set aside (in turn across users) before they read again.

// Requests that act on no caller's behalf and never wait: served at once
// by whichever thread read them.
bool ServedAtOnce(uint32_t opcode) {
    return opcode == FUSE_INIT || opcode == FUSE_DESTROY || opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET ||
           opcode == FUSE_INTERRUPT;
}

// A request set aside, in a buffer of its own.
struct Job {
    struct fuse_buf buf;
    uid_t uid = 0;
};

// Small requests set aside are copied out of the reading buffer, so that
// they hold what they need, not a megabyte each.
constexpr size_t kCopyBelow = 64 * 1024;

class Pool {
public:
    Pool(struct fuse_session *se, unsigned nThreads, int wakeFd) : se_(se), wakeFd_(wakeFd) {
        nThreads = std::max(2u, nThreads);
        perUid_ = std::max(1u, nThreads / 4);
        running_.store(nThreads);
        for (unsigned i = 0; i < nThreads; ++i)
            threads_.emplace_back([this] { Work(); });
    }
    ~Pool() { Stop(); }

    // Ends the threads: the ones waiting for a request are woken by a
    // signal; the ones serving finish their request first.
    void Stop() {
        stopping_.store(true);
        // A thread may be between its check and its read when a signal
        // comes: it is woken again until it has left its loop.
        while (running_.load() > 0) {
            for (std::thread &t : threads_)
                if (t.joinable())
                    pthread_kill(t.native_handle(), SIGUSR1);
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
        std::lock_guard<std::mutex> lock(m_);
        for (auto &kv : queues_)
            for (Job *j : kv.second.jobs)
                FreeJob(j);
        queues_.clear();
    }

private:
    struct UidState {
        std::deque<Job *> jobs;  // set aside
        unsigned running = 0;
    };

    static void FreeJob(Job *j) {
        free(j->buf.mem);
        delete j;
    }

    // Whether a request of uid may be served now (counted if so).
    bool Admit(uid_t uid) {
        std::lock_guard<std::mutex> lock(m_);
        UidState &u = queues_[uid];
        if (u.running >= perUid_ || !u.jobs.empty())
            return false;
        ++u.running;
        return true;
    }

    void Done(uid_t uid) {
        std::lock_guard<std::mutex> lock(m_);
        auto it = queues_.find(uid);
        if (it != queues_.end() && --it->second.running == 0 && it->second.jobs.empty())
            queues_.erase(it);
    }

    void SetAside(Job *j) {
        std::lock_guard<std::mutex> lock(m_);
        queues_[j->uid].jobs.push_back(j);
    }

    // A request set aside of a user below her share, in turn across users.
    Job *TakeSetAside() {
        std::lock_guard<std::mutex> lock(m_);
        if (queues_.empty())
            return nullptr;
        auto it = queues_.upper_bound(last_);
        for (size_t i = 0; i < queues_.size(); ++i, ++it) {
            if (it == queues_.end())
                it = queues_.begin();
            UidState &u = it->second;
            if (!u.jobs.empty() && u.running < perUid_) {
                Job *j = u.jobs.front();
                u.jobs.pop_front();
                ++u.running;
                last_ = it->first;
                return j;
            }
        }
        return nullptr;
    }

    void Work() {
        // The stop signals are the main thread's; SIGUSR1 only wakes a
        // thread from its read when the pool stops.
        sigset_t mask;
        sigfillset(&mask);
        sigdelset(&mask, SIGUSR1);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        if (t_identity.Init() != 0)
            IdentityLost();
        struct fuse_buf buf;
        memset(&buf, 0, sizeof(buf));
        while (!stopping_.load()) {
            if (Job *j = TakeSetAside()) {
                fuse_session_process_buf(se_, &j->buf);
                Done(j->uid);
                FreeJob(j);
                continue;
            }
            const int res = fuse_session_receive_buf(se_, &buf);
            if (res == -EINTR || res == -EAGAIN)
                continue;
            if (res <= 0) {
                // Unmounted (0), or the device failed: serving ends.
                const uint64_t one = 1;
                (void)!write(wakeFd_, &one, sizeof(one));
                break;
            }
            struct fuse_in_header in;
            if (buf.size < sizeof(in)) {
                fuse_session_process_buf(se_, &buf);  // libfuse answers what it cannot read
                continue;
            }
            memcpy(&in, buf.mem, sizeof(in));
            if (ServedAtOnce(in.opcode)) {
                fuse_session_process_buf(se_, &buf);
                continue;
            }
            if (Admit(in.uid)) {
                fuse_session_process_buf(se_, &buf);
                Done(in.uid);
                continue;
            }
            Job *j = new (std::nothrow) Job;
            if (!j) {
                fuse_session_process_buf(se_, &buf);  // served here rather than lost
                continue;
            }
            j->uid = in.uid;
            j->buf = buf;
            if (buf.size <= kCopyBelow && (j->buf.mem = malloc(buf.size)) != nullptr) {
                memcpy(j->buf.mem, buf.mem, buf.size);
            } else {
                j->buf.mem = buf.mem;  // this thread's buffer goes with it
                buf.mem = nullptr;
            }
            SetAside(j);
        }
        free(buf.mem);
        if (t_identity.BecomeDaemon() != 0)
            IdentityLost();
        running_.fetch_sub(1);
    }

    struct fuse_session *se_;
    int wakeFd_;
    unsigned perUid_ = 1;
    std::mutex m_;
    std::map<uid_t, UidState> queues_;
    uid_t last_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> running_{0};  // threads still in their loop
    std::vector<std::thread> threads_;
};

void WakeOnly(int) {}

// The main thread waits for a stop signal or the end of the mount. The
// stop signals' handlers (fuse_set_signal_handlers) only mark the session
// exited; a signal that came between the check of that mark and the wait
// would be lost. So they are blocked here and let through only inside
// ppoll, which returns EINTR for them.
int ServeRequests(struct fuse_session *se, unsigned nThreads) {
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
    struct sigaction wake;
    memset(&wake, 0, sizeof(wake));
    wake.sa_handler = WakeOnly;  // no SA_RESTART: a read it meets returns EINTR
    sigemptyset(&wake.sa_mask);
    if (sigaction(SIGUSR1, &wake, nullptr) != 0)
        return -errno;
    UniqueFd ended(eventfd(0, EFD_CLOEXEC));
    if (!ended.valid())
        return -errno;
    int res = 0;
    {
        Pool pool(se, nThreads, ended.get());
        while (!fuse_session_exited(se)) {
            struct pollfd p = {ended.get(), POLLIN, 0};
            if (ppoll(&p, 1, nullptr, &waiting) < 0) {
                if (errno == EINTR)
                    continue;
                res = -errno;
                break;
            }
            if (p.revents)
                break;  // unmounted
        }
        pool.Stop();
    }
    (void)sigprocmask(SIG_SETMASK, &outside, nullptr);
    return res;
}

struct FuseArgs {
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    ~FuseArgs() { fuse_opt_free_args(&args); }
};

// Reads ahead in pieces of up to a megabyte: the kernel proposes only what
// the mount's backing device allows, 128 KiB by default. The device is the
// one the mount table gives for the new mount (a status of the mount point
// would wait for this very process to answer).
void RaiseReadahead(const std::string &target) {
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return;
    std::string dev;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        char devField[64], point[PATH_MAX];
        if (sscanf(line, "%*s %*s %63s %*s %4095s", devField, point) != 2)
            continue;
        std::string unescaped;
        for (const char *p = point; *p; ++p) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] && p[3]) {
                unescaped += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                unescaped += *p;
            }
        }
        if (unescaped == target)
            dev = devField;  // later lines are mounted on top
    }
    free(line);
    fclose(f);
    if (dev.empty() || dev.find('/') != std::string::npos)
        return;
    const std::string path = "/sys/class/bdi/" + dev + "/read_ahead_kb";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)!write(fd, "1024", 4);
    close(fd);
}

}  // namespace

int Serve(const Options &opt, int shareFd, int mountFd) {
    g_state.opt = opt;
    g_state.shareFd = shareFd;
    struct stat shareSt;
    if (fstat(shareFd, &shareSt) != 0) {
        fprintf(stderr, "vornrecycle: cannot take the status of share %s: %s\n", opt.shareName.c_str(), strerror(errno));
        return 1;
    }
    VLIBCErrSetEx(0, "", 0);
    if (vornrecycle::FrontShareOpen(&g_state.share, opt.sharePath.c_str(), shareFd, opt.caseless ? 1 : 0,
                                    opt.adminOnly ? 1 : 0) != 0) {
        fprintf(stderr, "vornrecycle: cannot open share %s for its bin\n", opt.shareName.c_str());
        return 1;
    }
    if (vornrecycle::ExcludeRulesLoad(opt.shareName.c_str(), &g_state.rules) != 0) {
        fprintf(stderr, "vornrecycle: cannot read the exclusion keys of share %s (see the log)\n",
                opt.shareName.c_str());
        return 1;
    }
    // The nodes' descriptors: as many as the process may have.
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
    const int rootFd = fcntl(shareFd, F_DUPFD_CLOEXEC, 0);
    if (rootFd < 0) {
        fprintf(stderr, "vornrecycle: %s\n", strerror(errno));
        return 1;
    }
    g_nodes.InitRoot(rootFd, shareSt, opt.nodeDescriptors);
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

    const struct fuse_lowlevel_ops ops = MakeOperations();
    struct fuse_session *se = fuse_session_new(&fa.args, &ops, sizeof(ops), nullptr);
    if (!se) {
        fprintf(stderr, "vornrecycle: cannot set up the file system for share %s\n", opt.shareName.c_str());
        return 1;
    }
    // The handlers are in place before the mount shows: a SIGTERM that comes
    // as soon as it does must unmount, not kill the process and leave behind
    // a mount that answers every request with ENOTCONN.
    if (fuse_set_signal_handlers(se) != 0) {
        fprintf(stderr, "vornrecycle: cannot install the signal handlers\n");
        fuse_session_destroy(se);
        return 1;
    }
    if (fuse_session_mount(se, target.c_str()) != 0) {
        fprintf(stderr, "vornrecycle: cannot mount share %s at %s\n", opt.shareName.c_str(), target.c_str());
        fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
        return 1;
    }
    RaiseReadahead(target);
    printf("mounted share %s (%s) at %s%s\n", opt.shareName.c_str(), opt.sharePath.c_str(), target.c_str(),
           !opt.binEnabled || opt.passthroughDeletes ? ", deletions for good" : "");
    fflush(stdout);
    if (fuse_daemonize(opt.foreground ? 1 : 0) != 0) {
        fuse_remove_signal_handlers(se);
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return 1;
    }
    // A signal taken before this point has marked the session exited, and
    // the loop ends at once; the file system is unmounted all the same.
    const unsigned nThreads = opt.threads > 0 ? static_cast<unsigned>(opt.threads) : 32u;
    const int rc = ServeRequests(se, nThreads);
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    g_groups.Clear();
    g_nodes.Clear();
    syslog(LOG_INFO, "mount: share %s at %s stopped", opt.shareName.c_str(), target.c_str());
    return rc < 0 ? 1 : 0;
}

}  // namespace vornmount
