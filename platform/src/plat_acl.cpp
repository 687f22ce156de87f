// ACLs of the sandbox: an object is kept as text in the attribute "VORN_ACL"
// of its file. Volumes that support ACLs are listed, one path as seen from
// the platform root per line, in /etc/vornacl.conf.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plat_internal.h"
#include "vornsvc.h"

namespace {

const char kAclAttr[] = "VORN_ACL";
const size_t kMaxAclText = 1 << 20;

using vornplat::UniqueFd;

struct AclDeleter {
    void operator()(PVORNACL p) const { free(p); }
};
using AclPtr = std::unique_ptr<VORNACL, AclDeleter>;

AclPtr NewAcl(int nEntry) {
    const size_t n = nEntry > 0 ? static_cast<size_t>(nEntry) : 1;
    void *p = calloc(1, offsetof(VORNACL, rgEntry) + n * sizeof(VORNACLENTRY));
    AclPtr acl(static_cast<PVORNACL>(p));
    if (acl)
        acl->nEntry = nEntry;
    return acl;
}

// Components of an absolute path with "." and ".." resolved by name;
// relative paths are taken from the working directory.
bool Components(const std::string &path, std::vector<std::string> *pOut) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[VORN_PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        full = std::string(cwd) + "/" + full;
    }
    pOut->clear();
    size_t i = 0;
    while (i < full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos)
            j = full.size();
        std::string c = full.substr(i, j - i);
        if (c == "..") {
            if (!pOut->empty())
                pOut->pop_back();
        } else if (!c.empty() && c != ".") {
            pOut->push_back(c);
        }
        i = j + 1;
    }
    return true;
}

std::string Join(const std::vector<std::string> &comps, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "/" + comps[i];
    return s.empty() ? "/" : s;
}

// The number of components of szPath up to and including its volume (the
// first component below the platform root); 0 when outside the root.
size_t VolumeDepth(const std::vector<std::string> &comps) {
    std::vector<std::string> root;
    const std::string prefix = vornplat::SysRootPrefix();
    if (!Components(prefix.empty() ? "/" : prefix, &root))
        return 0;
    if (comps.size() <= root.size())
        return 0;
    for (size_t i = 0; i < root.size(); ++i) {
        if (comps[i] != root[i])
            return 0;
    }
    return root.size() + 1;
}

// The volumes listed in /etc/vornacl.conf, read once and again only when the
// file changes (another path, inode, size or change time).
struct AclConf {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    std::vector<std::string> volumes;
};
std::mutex g_confMutex;
AclConf g_conf;

bool SameFile(const AclConf &c, const std::string &path, const struct stat &st) {
    return c.present && c.path == path && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
           c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           c.ctime.tv_sec == st.st_ctim.tv_sec && c.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Reads the list from the open file f (status st) into *pConf.
bool LoadConf(FILE *f, const std::string &path, const struct stat &st, AclConf *pConf) {
    AclConf conf;
    char line[VORN_PATH_MAX];
    while (fgets(line, sizeof line, f)) {
        char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '#')
            continue;
        size_t len = strlen(p);
        while (len > 0 && (p[len - 1] == '\n' || p[len - 1] == '\r' || p[len - 1] == ' ' || p[len - 1] == '\t'))
            p[--len] = '\0';
        if (len == 0 || p[0] != '/')
            continue;
        std::vector<std::string> comps;
        if (Components(p, &comps) && comps.size() == 1)
            conf.volumes.push_back(comps[0]);
    }
    if (ferror(f))
        return false;
    conf.path = path;
    conf.present = true;
    conf.dev = st.st_dev;
    conf.ino = st.st_ino;
    conf.size = st.st_size;
    conf.mtime = st.st_mtim;
    conf.ctime = st.st_ctim;
    *pConf = std::move(conf);
    return true;
}

// The list's file is looked at again when a watch on its directory tells of
// a change to it, and in any case once per kConfRecheckNs (for what the watch
// cannot see, such as a directory above it replaced): a check of rights made
// for every file moved costs no path walk.
constexpr long long kConfRecheckNs = 100 * 1000 * 1000;
constexpr char kConfName[] = "vornacl.conf";

long long MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

// The watch of this process on the directory of the list (guarded by
// g_confMutex). A child of fork shares the parent's queue: it neither reads
// it nor removes the parent's watch, and makes its own.
struct ConfWatch {
    UniqueFd fd;
    int wd = -1;
    std::string dir;     // the directory watched
    std::string path;    // the list whose state g_conf is, as last looked at
    long long checkedNs = 0;
    bool checked = false;
    bool forked = false;
};

ConfWatch &Watch() {
    // Never destroyed: a check may come from another thread during exit.
    static ConfWatch *watch = [] {
        auto *w = new ConfWatch;
        pthread_atfork([] { g_confMutex.lock(); }, [] { g_confMutex.unlock(); },
                       [] {
                           Watch().forked = true;
                           g_confMutex.unlock();
                       });
        return w;
    }();
    return *watch;
}

// Forgets the watch: closing the descriptor ends it (a child's close leaves
// the parent's, which shares the queue, in place).
void WatchReset(ConfWatch *pWatch) {
    pWatch->fd.reset();
    pWatch->wd = -1;
    pWatch->dir.clear();
    pWatch->checked = false;
}

// Reads every queued event of the watch. True when one may concern the list
// (or the queue cannot be trusted), so that it must be looked at again.
bool WatchDrain(ConfWatch *pWatch) {
    alignas(struct inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = read(pWatch->fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (errno == EAGAIN)
                return changed;
            WatchReset(pWatch);
            return true;
        }
        if (n == 0)
            return changed;
        for (size_t off = 0; off + sizeof(struct inotify_event) <= static_cast<size_t>(n);) {
            struct inotify_event ev;
            memcpy(&ev, buf + off, sizeof ev);
            const char *name = ev.len ? buf + off + sizeof ev : "";
            if (ev.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                WatchReset(pWatch);
                return true;
            }
            if (strcmp(name, kConfName) == 0)
                changed = true;
            off += sizeof ev + ev.len;
        }
        if (sizeof buf - static_cast<size_t>(n) >= sizeof(struct inotify_event) + NAME_MAX + 1)
            return changed;  // room left for the largest event: the queue was empty
    }
}

// Watches dir (the list's directory) before the list is looked at, so that
// a change made after the look is told of. No watch leaves every call to
// look at the list.
void WatchArm(ConfWatch *pWatch, const std::string &dir) {
    if (pWatch->forked) {
        pWatch->forked = false;
        WatchReset(pWatch);  // closes the child's descriptor only; the parent's watch stays
    }
    if (pWatch->fd.valid() && pWatch->wd >= 0 && pWatch->dir == dir) {
        (void)WatchDrain(pWatch);  // what came before the look below
        return;
    }
    WatchReset(pWatch);
    pWatch->fd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!pWatch->fd.valid())
        return;
    pWatch->wd = inotify_add_watch(pWatch->fd.get(), dir.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                       IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (pWatch->wd < 0) {
        WatchReset(pWatch);
        return;
    }
    pWatch->dir = dir;
}

// Whether g_conf may be used for the list conf as it is now, without
// looking at the file. Called with g_confMutex held.
bool ConfStillKnown(ConfWatch *pWatch, const std::string &conf, long long now) {
    if (pWatch->forked || !pWatch->checked || pWatch->path != conf || now - pWatch->checkedNs >= kConfRecheckNs ||
        !pWatch->fd.valid())
        return false;
    return !WatchDrain(pWatch) && pWatch->fd.valid();
}

// 1: the volume "/name" is listed; 0: it is not; -1 with errno: the list
// cannot be read.
int VolumeListed(const std::string &volume) {
    const std::string conf = vornplat::SysPath("/etc/vornacl.conf");
    std::lock_guard<std::mutex> lock(g_confMutex);
    ConfWatch &watch = Watch();
    const long long now = MonotonicNs();
    if (!ConfStillKnown(&watch, conf, now)) {
        watch.checked = false;
        WatchArm(&watch, conf.substr(0, conf.rfind('/')));
        struct stat st;
        if (stat(conf.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return -1;
            g_conf = AclConf();
            g_conf.path = conf;
        } else if (!SameFile(g_conf, conf, st)) {
            std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(conf.c_str(), "re"), fclose);
            if (!f) {
                if (errno != ENOENT)
                    return -1;
                g_conf = AclConf();
                g_conf.path = conf;
            } else {
                struct stat fst;
                if (fstat(fileno(f.get()), &fst) != 0 || !LoadConf(f.get(), conf, fst, &g_conf)) {
                    g_conf = AclConf();
                    return -1;
                }
            }
        }
        watch.path = conf;
        watch.checkedNs = now;
        watch.checked = true;
    }
    for (const std::string &v : g_conf.volumes) {
        if (v == volume)
            return 1;
    }
    return 0;
}

// Support for the path's volume: 1, 0, or -1 (recorded) when unknown.
int Supported(const char *szPath, std::vector<std::string> *pComps, size_t *pDepth) {
    if (!Components(vornplat::ShownPath(szPath), pComps))
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    *pDepth = VolumeDepth(*pComps);
    if (*pDepth == 0)
        return 0;
    const int rc = VolumeListed((*pComps)[*pDepth - 1]);
    return rc < 0 ? VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno) : rc;
}

std::string Format(const VORNACL &acl) {
    std::string text;
    char buf[256];
    snprintf(buf, sizeof buf, "flags=%u\n", acl.uFlags);
    text += buf;
    for (int i = 0; i < acl.nEntry; ++i) {
        const VORNACLENTRY &e = acl.rgEntry[i];
        snprintf(buf, sizeof buf, "type=%d id=%u mask=0x%x flags=%u inherit=%d reserved=%d\n", e.iType, e.uId,
                 e.uMask, static_cast<unsigned>(e.wFlags), e.iInherit, e.iReserved);
        text += buf;
    }
    return text;
}

// Parses what Format wrote; nullptr when it is not that.
AclPtr Parse(const std::string &text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos)
            j = text.size();
        if (j > i)
            lines.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    if (lines.empty())
        return nullptr;
    unsigned int uFlags = 0;
    int used = -1;
    if (sscanf(lines[0].c_str(), "flags=%u%n", &uFlags, &used) != 1 || used != static_cast<int>(lines[0].size()))
        return nullptr;
    AclPtr acl = NewAcl(static_cast<int>(lines.size() - 1));
    if (!acl)
        return nullptr;
    acl->uFlags = uFlags;
    for (size_t k = 1; k < lines.size(); ++k) {
        VORNACLENTRY &e = acl->rgEntry[k - 1];
        unsigned int wFlags = 0;
        used = -1;
        if (sscanf(lines[k].c_str(), "type=%d id=%u mask=0x%x flags=%u inherit=%d reserved=%d%n", &e.iType, &e.uId,
                   &e.uMask, &wFlags, &e.iInherit, &e.iReserved, &used) != 6 ||
            used != static_cast<int>(lines[k].size()) || wFlags > 0xFFFF)
            return nullptr;
        e.wFlags = static_cast<unsigned short>(wFlags);
    }
    return acl;
}

// Reads the ACL of szPath. 1 with *pAcl set, 0 when it has none, -1 when it
// cannot be read (error recorded).
int ReadAcl(const std::string &path, AclPtr *pAcl) {
    UniqueFd fd(VORNEAOpen(0, path.c_str(), kAclAttr, O_RDONLY, 0));
    if (!fd.valid())
        return errno == ENOENT ? 0 : -1;
    std::string text;
    if (!vornplat::ReadAll(fd.get(), &text, kMaxAclText))
        return VORN_PLAT_FAIL(ERR_READ_FAILED, errno);
    *pAcl = Parse(text);
    if (!*pAcl)
        return VORN_PLAT_FAIL(ERR_READ_FAILED, EINVAL);
    return 1;
}

bool InGroups(gid_t gid) {
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    }
    return false;
}

bool EntryMatches(const VORNACLENTRY &e) {
    if (geteuid() == 0)
        return true;
    switch (e.iType) {
    case VORN_ACL_ENTRY_EVERYONE:
        return true;
    case VORN_ACL_ENTRY_GROUP:
        return InGroups(static_cast<gid_t>(e.uId));
    default:
        return false;
    }
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNACLIsSupport(const char *szPath, int fd, int iFlags) {
    VORN_FAULT_POINT(ERR_SYSTEM_FAILED, EIO);
    (void)fd;
    (void)iFlags;
    if (!szPath || !*szPath)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    std::vector<std::string> comps;
    size_t depth = 0;
    return Supported(szPath, &comps, &depth);
}

extern "C" VORNPLATFORM_EXPORT PVORNACL VORNACLAlloc(int nEntry) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
    if (nEntry < 0) {
        VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
        return nullptr;
    }
    AclPtr acl = NewAcl(nEntry);
    if (!acl) {
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
    return acl.release();
}

extern "C" VORNPLATFORM_EXPORT void VORNACLFree(PVORNACL pAcl) {
    free(pAcl);
}

extern "C" VORNPLATFORM_EXPORT int VORNACLSet(const char *szPath, int fd, const VORNACL *pAcl) {
    VORN_FAULT_POINT(ERR_SYSTEM_FAILED, EIO);
    (void)fd;
    if (!szPath || !*szPath || !pAcl || pAcl->nEntry < 0)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    std::vector<std::string> comps;
    size_t depth = 0;
    int rc = Supported(szPath, &comps, &depth);
    if (rc <= 0)
        return rc < 0 ? -1 : VORN_PLAT_FAIL(ERR_NOT_SUPPORTED, EOPNOTSUPP);
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return VORN_PLAT_FAIL(ERR_STAT_FAILED, errno);

    const std::string text = Format(*pAcl);
    UniqueFd out(VORNEAOpen(0, szPath, kAclAttr, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out.valid())
        return -1;  // recorded by VORNEAOpen
    if (!vornplat::WriteAll(out.get(), text.data(), text.size()))
        return VORN_PLAT_FAIL(errno == ENOSPC ? ERR_NO_SPACE : ERR_WRITE_FAILED, errno);
    return 0;
}

extern "C" VORNPLATFORM_EXPORT PVORNACL VORNACLGet(const char *szPath) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_SYSTEM_FAILED, EIO);
        return nullptr;
    }
    if (!szPath || !*szPath) {
        VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
        return nullptr;
    }
    AclPtr acl;
    int rc = ReadAcl(szPath, &acl);
    if (rc == 0)
        VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
    return rc > 0 ? acl.release() : nullptr;
}

extern "C" VORNPLATFORM_EXPORT int VORNACLPermCheck(const char *szPath, unsigned int uPerm) {
    VORN_FAULT_POINT(ERR_SYSTEM_FAILED, EIO);
    if (!szPath || !*szPath)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    std::vector<std::string> comps;
    size_t depth = 0;
    int rc = Supported(szPath, &comps, &depth);
    if (rc <= 0)
        return rc < 0 ? -1 : VORN_PLAT_FAIL(ERR_NOT_SUPPORTED, EOPNOTSUPP);

    // The nearest ACL with entries decides; an empty inheriting one defers
    // to its parent. The volume directory is the last place looked at.
    for (size_t n = comps.size(); n >= depth; --n) {
        AclPtr acl;
        rc = ReadAcl(Join(comps, n), &acl);
        if (rc < 0)
            return -1;
        if (rc == 0)
            continue;
        if (acl->nEntry == 0 && (acl->uFlags & VORN_ACL_FLAG_INHERIT))
            continue;
        for (int i = 0; i < acl->nEntry; ++i) {
            const VORNACLENTRY &e = acl->rgEntry[i];
            if ((e.uMask & uPerm) == uPerm && EntryMatches(e))
                return 1;
        }
        return 0;
    }
    return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
}
