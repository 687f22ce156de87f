// The two kernel extension calls of the platform, done in user space.
//
// The caseless stat is called by movers once per file, mostly for names that
// do not exist, in directories that grow by one file per call. Scanning the
// directory each time would be quadratic, so listings are cached per
// directory and kept exact with inotify: the kernel queues an event during
// the very call that changes a watched directory, so draining the queue
// before each lookup applies every change made before it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plat_internal.h"
#include "vornsvc.h"
#include "vornsvc_at.h"

namespace {

using vornplat::DirPtr;
using vornplat::UniqueFd;

// ---- caseless lookup ----

std::string AsciiLower(const char *sz) {
    std::string s(sz);
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string Join(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Of several names equal but for case, the byte-wise smallest is taken,
// so that the answer does not depend on directory order.
int ScanDir(DIR *dir, const std::string &lower, std::string *pReal) {
    bool found = false;
    errno = 0;
    while (struct dirent *ent = readdir(dir)) {
        if (AsciiLower(ent->d_name) == lower && (!found || strcmp(ent->d_name, pReal->c_str()) < 0)) {
            *pReal = ent->d_name;
            found = true;
        }
        errno = 0;
    }
    if (errno != 0)
        return errno;
    return found ? 0 : ENOENT;
}

int ScanPath(const std::string &dirPath, const std::string &lower, std::string *pReal) {
    DirPtr dir(opendir(dirPath.c_str()));
    if (!dir)
        return errno;
    return ScanDir(dir.get(), lower, pReal);
}

// The directory a lookup is made in: held (fd >= 0), or named by path.
struct DirRef {
    int fd;
    const std::string *path;
};

// A descriptor of its own on the directory, for a listing or a watch.
UniqueFd OpenRef(const DirRef &ref) {
    if (ref.fd >= 0)
        return UniqueFd(openat(ref.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return vornplat::OpenDir(*ref.path);
}

int ScanRef(const DirRef &ref, const std::string &lower, std::string *pReal) {
    if (ref.fd < 0)
        return ScanPath(*ref.path, lower, pReal);
    UniqueFd fd = OpenRef(ref);
    if (!fd.valid())
        return errno;
    DirPtr dir = vornplat::FdOpenDir(&fd);
    if (!dir)
        return errno;
    return ScanDir(dir.get(), lower, pReal);
}

struct DirKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirKey &o) const { return dev == o.dev && ino == o.ino; }
};

struct DirKeyHash {
    size_t operator()(const DirKey &k) const {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 31u +
                                               static_cast<unsigned long long>(k.dev));
    }
};

// The folded (ASCII-lowercased) name, hashed to 32 bits: the cache keeps only
// these, 4 bytes a name (5 with the free slots), so its memory does not depend
// on the length of names. A hash that is there is checked against the
// directory, so a collision costs a scan, never a wrong answer.
uint32_t FoldHash(const char *sz) {
    uint64_t h = 1469598103934665603ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(sz); *p; ++p) {
        unsigned char c = *p;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 1099511628211ull;
    }
    const uint32_t f = static_cast<uint32_t>(h ^ (h >> 32));
    return f < 2 ? f + 2 : f;  // 0 and 1 mark empty and removed slots
}

// A multiset of folded-name hashes: open addressing, linear probing, at most
// four fifths full. A directory may hold several names with one hash (one
// fold, or a collision), each counted; removing one instance of a value is
// exact whichever name it came from.
class NameSet {
public:
    static constexpr uint32_t kEmpty = 0, kGone = 1;

    size_t Slots() const { return slots_.size(); }
    // The slots Add needs for one more name.
    size_t SlotsForOneMore() const {
        if (!slots_.empty() && (filled_ + 1) * 5 <= slots_.size() * 4)
            return slots_.size();
        size_t n = 64;
        while ((live_ + 1) * 5 > n * 4)
            n *= 2;
        return n;
    }
    // The caller made room: Slots() becomes SlotsForOneMore().
    void Add(uint32_t h) {
        const size_t want = SlotsForOneMore();
        if (want != slots_.size() || (filled_ + 1) * 5 > slots_.size() * 4)
            Rehash(want);
        size_t i = h & (slots_.size() - 1);
        while (slots_[i] != kEmpty && slots_[i] != kGone)
            i = (i + 1) & (slots_.size() - 1);
        if (slots_[i] == kEmpty)
            ++filled_;
        slots_[i] = h;
        ++live_;
    }
    void Remove(uint32_t h) {
        if (slots_.empty())
            return;
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == kEmpty)
                return;
            if (slots_[i] == h) {
                slots_[i] = kGone;
                --live_;
                return;
            }
        }
    }
    bool Has(uint32_t h) const {
        if (slots_.empty())
            return false;
        for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == kEmpty)
                return false;
            if (slots_[i] == h)
                return true;
        }
    }

private:
    void Rehash(size_t n) {
        std::vector<uint32_t> old;
        old.swap(slots_);
        slots_.assign(n, kEmpty);
        filled_ = live_ = 0;
        for (uint32_t h : old) {
            if (h != kEmpty && h != kGone) {
                size_t i = h & (n - 1);
                while (slots_[i] != kEmpty)
                    i = (i + 1) & (n - 1);
                slots_[i] = h;
                ++filled_;
                ++live_;
            }
        }
    }

    std::vector<uint32_t> slots_;
    size_t filled_ = 0;  // slots not empty (names and removed ones)
    size_t live_ = 0;
};

struct CachedDir {
    int wd = -1;
    NameSet names;
    std::list<DirKey>::iterator lru;
};

// Directory listings of this process, kept exact by one inotify instance.
class DirCache {
public:
    static DirCache &Get() {
        // Never destroyed: a lookup may come from another thread during exit.
        static DirCache *cache = [] {
            auto *c = new DirCache;
            pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                           [] {
                               Get().forked_ = true;
                               Get().mu_.unlock();
                           });
            return c;
        }();
        return *cache;
    }

    // Looks up szName ignoring case in the directory ref, whose stat is
    // dirSt. 0 with *pReal set, else an errno (ENOENT: no such name).
    int Find(const DirRef &ref, const struct stat &dirSt, const char *szName, std::string *pReal) {
        const std::string lower = AsciiLower(szName);
        std::lock_guard<std::mutex> lock(mu_);
        if (!Ready())
            return ScanRef(ref, lower, pReal);
        Drain();
        DirKey key{dirSt.st_dev, dirSt.st_ino};
        auto it = dirs_.find(key);
        if (it == dirs_.end()) {
            UniqueFd fd = OpenRef(ref);
            if (!fd.valid())
                return errno;
            // What was opened is what is answered for, even if the path
            // changed since the caller's stat.
            struct stat st;
            if (fstat(fd.get(), &st) != 0)
                return errno;
            key = DirKey{st.st_dev, st.st_ino};
            it = dirs_.find(key);
            if (it == dirs_.end()) {
                int rc = Build(key, &fd, ref, lower, pReal, &it);
                if (it == dirs_.end())
                    return rc;  // answered by a plain scan
            }
        }
        CachedDir &dir = it->second;
        lru_.splice(lru_.begin(), lru_, dir.lru);
        // Most names looked for are missing: the hash says so. A hash that is
        // there is a name in another case (or, rarely, another name with the
        // same hash): the listing tells which.
        if (!dir.names.Has(FoldHash(lower.c_str())))
            return ENOENT;
        return ScanRef(ref, lower, pReal);
    }

    // Whether the listing of the directory dirSt is kept, with every change
    // made before this call applied, and has no name that folds to szName:
    // then no entry of the directory is szName in any case. False when the
    // cache cannot tell (not kept, no watch, a queue that overflowed).
    bool SurelyAbsent(const struct stat &dirSt, const char *szName) {
        const uint32_t h = FoldHash(szName);
        std::lock_guard<std::mutex> lock(mu_);
        if (!Ready())
            return false;
        Drain();
        if (!fd_.valid())
            return false;
        auto it = dirs_.find(DirKey{dirSt.st_dev, dirSt.st_ino});
        if (it == dirs_.end())
            return false;
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return !it->second.names.Has(h);
    }

private:
    static const size_t kMaxDirs = 128;
    // All directories together keep at most this many hash slots (4 MiB).
    static const size_t kMaxSlots = (4u << 20) / sizeof(uint32_t);
    static const uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR;

    // An inotify instance of this process. A child of fork shares the
    // parent's queue: it must neither read nor remove watches from it.
    // The fork handler marks a child (pthread_atfork), so the common path
    // needs no getpid().
    bool Ready() {
        if (forked_) {
            forked_ = false;
            if (fd_.valid()) {
                fd_.reset();
                Forget();
            }
        }
        if (!fd_.valid()) {
            fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        }
        return fd_.valid();
    }

    // Drops every entry; the watches are left to the caller.
    void Forget() {
        totalSlots_ = 0;
        dirs_.clear();
        byWd_.clear();
        lru_.clear();
    }

    void DropAll() {
        for (auto &kv : dirs_)
            inotify_rm_watch(fd_.get(), kv.second.wd);
        Forget();
    }

    void Drop(std::unordered_map<DirKey, CachedDir, DirKeyHash>::iterator it, bool blRemoveWatch) {
        if (blRemoveWatch)
            inotify_rm_watch(fd_.get(), it->second.wd);
        byWd_.erase(it->second.wd);
        lru_.erase(it->second.lru);
        totalSlots_ -= it->second.names.Slots();
        dirs_.erase(it);
    }

    // Adds the name to the entry *pIt within the cap on all entries: the
    // least recently used others make room. False, with the entry dropped,
    // when it alone would pass the cap; its lookups then scan the directory.
    bool AddName(std::unordered_map<DirKey, CachedDir, DirKeyHash>::iterator *pIt, const char *szName) {
        CachedDir &dir = (*pIt)->second;
        const size_t have = dir.names.Slots(), want = dir.names.SlotsForOneMore();
        if (want > kMaxSlots) {
            Drop(*pIt, true);
            *pIt = dirs_.end();
            return false;
        }
        while (totalSlots_ - have + want > kMaxSlots && lru_.size() > 1) {
            const DirKey victim = lru_.back() == (*pIt)->first ? *std::next(lru_.rbegin()) : lru_.back();
            Drop(dirs_.find(victim), true);
        }
        totalSlots_ += want - have;
        dir.names.Add(FoldHash(szName));
        return true;
    }

    void Apply(const struct inotify_event &ev, const char *szName) {
        if (ev.mask & IN_Q_OVERFLOW) {
            DropAll();
            return;
        }
        auto w = byWd_.find(ev.wd);
        if (w == byWd_.end())
            return;
        auto it = dirs_.find(w->second);
        if (it == dirs_.end())
            return;
        if (ev.mask & IN_IGNORED) {
            Drop(it, false);
        } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            Drop(it, true);
        } else if (szName && *szName) {
            if (ev.mask & (IN_CREATE | IN_MOVED_TO))
                (void)AddName(&it, szName);
            else if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
                it->second.names.Remove(FoldHash(szName));
        }
    }

    // Applies every queued event.
    void Drain() {
        for (;;) {
            ssize_t n = read(fd_.get(), buf_.data(), buf_.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN) {
                    // The queue cannot be trusted any more: start over.
                    DropAll();
                    fd_.reset();
                }
                return;
            }
            if (n == 0)
                return;
            size_t off = 0;
            while (off + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
                struct inotify_event ev;
                memcpy(&ev, buf_.data() + off, sizeof ev);
                const char *name = ev.len ? buf_.data() + off + sizeof ev : nullptr;
                Apply(ev, name);
                off += sizeof ev + ev.len;
            }
            if (!fd_.valid())
                return;
            // Room left for the largest event: the queue was empty when read.
            if (buf_.size() - static_cast<size_t>(n) >= sizeof(struct inotify_event) + NAME_MAX + 1)
                return;
        }
    }

    // Makes the entry of the directory open as *pFd (taken over): the watch
    // first, then the listing, then the events that came meanwhile (applied
    // idempotently, so the entry is exact). On success *pIt is the entry;
    // otherwise it is dirs_.end() and the result is that of a plain scan.
    int Build(const DirKey &key, UniqueFd *pFd, const DirRef &ref, const std::string &lower, std::string *pReal,
              std::unordered_map<DirKey, CachedDir, DirKeyHash>::iterator *pIt) {
        *pIt = dirs_.end();
        DirPtr dir = vornplat::FdOpenDir(pFd);
        if (!dir)
            return errno;
        char procPath[64];
        snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", dirfd(dir.get()));
        int wd = inotify_add_watch(fd_.get(), procPath, kWatchMask);
        if (wd < 0 && errno == ENOENT && ref.path) {
            // No /proc: watch by name and make sure it is still this directory.
            const std::string &dirPath = *ref.path;
            wd = inotify_add_watch(fd_.get(), dirPath.c_str(), kWatchMask);
            struct stat st;
            if (wd >= 0 && (stat(dirPath.c_str(), &st) != 0 || !(DirKey{st.st_dev, st.st_ino} == key))) {
                if (byWd_.find(wd) == byWd_.end())
                    inotify_rm_watch(fd_.get(), wd);
                wd = -1;
            }
        }
        if (wd < 0)
            return ScanDir(dir.get(), lower, pReal);

        // A watch on this inode left over from an entry not yet retired.
        auto stale = byWd_.find(wd);
        if (stale != byWd_.end()) {
            auto it = dirs_.find(stale->second);
            if (it != dirs_.end())
                Drop(it, false);
            else
                byWd_.erase(stale);
        }
        if (dirs_.size() >= kMaxDirs)
            Drop(dirs_.find(lru_.back()), true);

        auto it = dirs_.emplace(key, CachedDir()).first;
        it->second.wd = wd;
        lru_.push_front(key);
        it->second.lru = lru_.begin();
        byWd_[wd] = key;

        errno = 0;
        while (struct dirent *ent = readdir(dir.get())) {
            if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0 && !AddName(&it, ent->d_name)) {
                rewinddir(dir.get());  // too large to keep: answered by a scan
                return ScanDir(dir.get(), lower, pReal);
            }
            errno = 0;
        }
        if (errno != 0) {
            const int saved = errno;
            Drop(it, true);
            return saved;
        }
        Drain();
        *pIt = dirs_.find(key);
        if (*pIt == dirs_.end())
            return ScanRef(ref, lower, pReal);  // gone while being read
        return 0;
    }

    std::mutex mu_;
    UniqueFd fd_;
    bool forked_ = false;
    std::unordered_map<DirKey, CachedDir, DirKeyHash> dirs_;
    std::unordered_map<int, DirKey> byWd_;
    size_t totalSlots_ = 0;
    std::list<DirKey> lru_;
    std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

// Stat of the directory dir, which must be one.
int StatDir(const std::string &dir, struct stat *pSt) {
    if (stat(dir.c_str(), pSt) != 0)
        return errno;
    return S_ISDIR(pSt->st_mode) ? 0 : ENOTDIR;
}

// lstat of szPath with each missing component matched ignoring case. 0 or
// an errno.
int CaselessStat(const char *szPath, struct stat *pStat) {
    if (lstat(szPath, pStat) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;

    std::vector<std::string> comps;
    const std::string path(szPath);
    for (size_t i = 0; i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            comps.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    if (comps.empty())
        return ENOENT;
    const bool blTrailingSlash = path.back() == '/';
    const std::string base = path[0] == '/' ? "/" : ".";
    const std::string &last = comps.back();
    DirCache &cache = DirCache::Get();

    auto finish = [&](const std::string &resolved) {
        return lstat((blTrailingSlash ? resolved + "/" : resolved).c_str(), pStat) == 0 ? 0 : errno;
    };

    // Usual case: the directory is there as named, only the last name differs.
    std::string parent = base;
    for (size_t i = 0; i + 1 < comps.size(); ++i)
        parent = Join(parent, comps[i]);
    struct stat dirSt;
    int rc = StatDir(parent, &dirSt);
    if (rc == 0) {
        if (last == "." || last == "..")
            return ENOENT;
        std::string real;
        rc = cache.Find(DirRef{-1, &parent}, dirSt, last.c_str(), &real);
        return rc != 0 ? rc : finish(Join(parent, real));
    }
    if (rc != ENOENT)
        return rc;

    // Component by component; links in the prefix are followed by the kernel.
    std::string cur = base;
    for (const std::string &c : comps) {
        std::string next = Join(cur, c);
        struct stat st;
        if (c == "." || c == ".." || lstat(next.c_str(), &st) == 0) {
            cur = next;
            continue;
        }
        if (errno != ENOENT)
            return errno;
        rc = StatDir(cur, &dirSt);
        if (rc != 0)
            return rc;
        std::string real;
        rc = cache.Find(DirRef{-1, &cur}, dirSt, c.c_str(), &real);
        if (rc != 0)
            return rc;
        cur = Join(cur, real);
    }
    return finish(cur);
}

// The caseless stat of the entry szName (one component) of the held
// directory dirFd. A name that the kept listing shows no entry folds to is
// answered at once, with no status call at all: the listing applies every
// change made before this call. 0 or an errno.
int CaselessStatIn(int dirFd, const struct stat &dirSt, const char *szName, struct stat *pStat);

int CaselessStatAt(int dirFd, const char *szName, struct stat *pStat) {
    struct stat dirSt;
    if (fstat(dirFd, &dirSt) != 0)
        return errno;
    if (!S_ISDIR(dirSt.st_mode))
        return ENOTDIR;
    return CaselessStatIn(dirFd, dirSt, szName, pStat);
}

// CaselessStatAt of the directory dirFd whose status (device, inode, kind)
// is dirSt.
int CaselessStatIn(int dirFd, const struct stat &dirSt, const char *szName, struct stat *pStat) {
    const bool dots = strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0;
    DirCache &cache = DirCache::Get();
    if (!dots && cache.SurelyAbsent(dirSt, szName))
        return ENOENT;
    if (fstatat(dirFd, szName, pStat, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    if (dots)
        return ENOENT;
    std::string real;
    const int rc = cache.Find(DirRef{dirFd, nullptr}, dirSt, szName, &real);
    if (rc != 0)
        return rc;
    return fstatat(dirFd, real.c_str(), pStat, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool IsOneName(const char *szName) {
    return szName && *szName && !strchr(szName, '/');
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNSysCaselessStatAt(int dirFd, const char *szName, struct stat *pStat) {
    VORN_FAULT_POINT_AS("VORNSysCaselessStat", ERR_STAT_FAILED, EIO);
    if (dirFd < 0 || !IsOneName(szName) || !pStat)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    int rc = CaselessStatAt(dirFd, szName, pStat);
    if (rc != 0)
        return VORN_PLAT_FAIL(ERR_STAT_FAILED, rc);
    return 0;
}

extern "C" VORNPLATFORM_EXPORT int VORNSysCaselessStatAtDir(int dirFd, dev_t dirDev, ino_t dirIno, const char *szName,
                                                            struct stat *pStat) {
    VORN_FAULT_POINT_AS("VORNSysCaselessStat", ERR_STAT_FAILED, EIO);
    if (dirFd < 0 || !IsOneName(szName) || !pStat)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    struct stat dirSt;
    memset(&dirSt, 0, sizeof(dirSt));
    dirSt.st_dev = dirDev;
    dirSt.st_ino = dirIno;
    dirSt.st_mode = S_IFDIR;
    int rc = CaselessStatIn(dirFd, dirSt, szName, pStat);
    if (rc != 0)
        return VORN_PLAT_FAIL(ERR_STAT_FAILED, rc);
    return 0;
}

extern "C" VORNPLATFORM_EXPORT int VORNSysCaselessStat(const char *szPath, struct stat *pStat) {
    VORN_FAULT_POINT(ERR_STAT_FAILED, EIO);
    if (!szPath || !pStat)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    int rc = CaselessStat(szPath, pStat);
    if (rc != 0)
        return VORN_PLAT_FAIL(ERR_STAT_FAILED, rc);
    return 0;
}

namespace {

// The notice of the bin entry szShown (as the kernel names it), which the
// caller found there.
int BinNotice(const std::string &shown, int iCommand) {
    std::string line = std::to_string(iCommand);
    line += '\t';
    vornplat::AppendEscaped(&line, shown.c_str());
    line += '\n';
    return vornplat::AppendLog("vornkernel.log", line);
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNSysBinNotify(const char *szPath, int iCommand) {
    VORN_FAULT_POINT(ERR_SYSTEM_FAILED, EIO);
    if (!szPath || !*szPath)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return VORN_PLAT_FAIL(ERR_SYSTEM_FAILED, ENOENT);
    return BinNotice(vornplat::ShownPath(szPath), iCommand);
}

extern "C" VORNPLATFORM_EXPORT int VORNSysBinNotifyAt(int dirFd, const char *szName, int iCommand) {
    VORN_FAULT_POINT_AS("VORNSysBinNotify", ERR_SYSTEM_FAILED, EIO);
    if (dirFd < 0 || !IsOneName(szName))
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    struct stat st;
    if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return VORN_PLAT_FAIL(ERR_SYSTEM_FAILED, ENOENT);
    // The log names the entry by the directory's real path.
    const std::string held = "/proc/self/fd/" + std::to_string(dirFd) + "/" + szName;
    return BinNotice(vornplat::ShownPath(held.c_str()), iCommand);
}
