// The directories the movers hold between calls (see recycle_dircache.h):
// by share, the share's directory, its bin and the last few target
// directories, each with what it was when it was checked. One lock for
// all; the system calls that check a held directory are made outside it.
#define RECYCLE_LOG_NAME "recycle_dircache.cpp"

#include "internal/recycle_dircache.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/idle_reaper.h"
#include "internal/recycle_bin.h"
#include "internal/sys.h"

namespace vornrecycle {

// Taking over an invalid descriptor leaves the handle with no owner, not with an owner of -1. A
// number lent earlier is forgotten in both cases.
SharedFd &SharedFd::operator=(UniqueFd &&fd) {
    lent_ = -1;
    if (!fd.valid()) {
        fd_.reset();
        return *this;
    }
    fd_ = std::make_shared<UniqueFd>(std::move(fd));
    return *this;
}

// Stores the number alone, with no UniqueFd behind it, so dropping the handle does not close it.
// HeldShareKeep and HeldBinKeep refuse a handle without an owner, since the cache could not keep
// its descriptor open.
SharedFd SharedFd::Lent(int fd) {
    SharedFd s;
    s.lent_ = fd;
    return s;
}

SharedFd SharedFd::Of(std::shared_ptr<UniqueFd> fd) {
    SharedFd s;
    s.fd_ = std::move(fd);
    return s;
}

void SharedFd::reset(int fd) {
    *this = UniqueFd(fd);
}

// The flags follow a NUL, which a C string path cannot contain, so no path can run into them: "/a"
// with 1 and 0 gives "/a", NUL, "c-". Only exactly 1 sets a flag, and a null path gives the same
// key as an empty one.
HeldKey::HeldKey(const char *szSharePath, int blCaseless, int blAdminOnly) {
    text = szSharePath ? szSharePath : "";
    text += '\0';
    text += blCaseless == 1 ? 'c' : '-';
    text += blAdminOnly == 1 ? 'a' : '-';
}

namespace {

constexpr int64_t kIdleMs = 1000;      // held this long without a use: let go
constexpr size_t kTargetsPerShare = 8;  // target directories held per share
constexpr size_t kMaxShares = 16;
// Checked after something was added, so the count may pass it until TrimLocked has run under the
// same lock.
constexpr size_t kMaxHeld = 64;  // descriptors held in all

// Monotonic, so that setting the wall clock neither ages what is held nor keeps it past its time.
int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct TargetSlot {
    std::shared_ptr<const HeldTarget> target;
    int64_t lastUseMs = 0;
};

struct Entry {
    std::shared_ptr<UniqueFd> share;
    dev_t shareDev = 0;
    ino_t shareIno = 0;
    std::shared_ptr<UniqueFd> bin;
    std::string binName;
    dev_t binDev = 0;
    ino_t binIno = 0;
    std::vector<TargetSlot> targets;
    int64_t lastUseMs = 0;

    // Counts what the entry refers to: a share, a bin and one target with three directories and an
    // eaFd make 2 + 3 + 1 = 6. A descriptor that only a running call still holds is not in it.
    size_t Held() const {
        size_t n = (share ? 1 : 0) + (bin ? 1 : 0);
        for (const TargetSlot &t : targets)
            n += t.target->dirs.size() + (t.target->eaFd ? 1 : 0);
        return n;
    }
    bool Empty() const { return !share && !bin && targets.empty(); }
};

// Made once and never destroyed: a call may use what it holds while the
// process exits.
bool SweepHeld();

struct Cache {
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    IdleReaper reaper{&mu, SweepHeld};
};

Cache &TheCache();

// In a child made by fork the descriptors are closed by number, whoever
// held them in the parent (a thread that is not in the child).
void CloseInChild(const std::shared_ptr<UniqueFd> &fd) {
    if (!fd)
        return;
    // Taken out of the UniqueFd before the close, so that its destructor cannot close the same
    // number again after the child has reused it. Dropping the reference would not do: a copy on
    // the stack of a thread missing here is never released.
    const int n = fd->release();
    if (n >= 0)
        (void)close(n);
}

// Taking the lock before the fork means no other thread is halfway through changing the map when
// the child's copy is made. Parent and child then each unlock their own copy.
void ForkPrepare() {
    TheCache().mu.lock();
}
void ForkParent() {
    TheCache().mu.unlock();
}
void ForkChild() {
    Cache &c = TheCache();
    for (auto &kv : c.entries) {
        CloseInChild(kv.second.share);
        CloseInChild(kv.second.bin);
        for (const TargetSlot &t : kv.second.targets)
            for (const HeldDir &d : t.target->dirs)
                CloseInChild(d.fd);
        for (const TargetSlot &t : kv.second.targets)
            CloseInChild(t.target->eaFd);
    }
    // Comes after the closes, because the entries are the way to the descriptors.
    c.entries.clear();
    // Of the parent's threads only the one that forked runs in the child, so a reaper thread noted
    // there does not exist here.
    c.reaper.ForgetInChild();
    c.mu.unlock();
}

Cache &TheCache() {
    // The initializer runs once even when threads race to it, so the fork handlers are registered
    // once too.
    static Cache *cache = [] {
        Cache *c = new Cache;
        (void)pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        return c;
    }();
    return *cache;
}

// Lets go of what has been idle past kIdleMs (for the reaper, with c.mu
// held); true while anything is still held.
bool SweepHeld() {
    Cache &c = TheCache();
    const int64_t now = NowMs();
    for (auto it = c.entries.begin(); it != c.entries.end();) {
        Entry &e = it->second;
        auto idle = [&](const TargetSlot &t) { return now - t.lastUseMs >= kIdleMs; };
        e.targets.erase(std::remove_if(e.targets.begin(), e.targets.end(), idle), e.targets.end());
        // An idle entry goes with all it has: last used at 5000, it stays at 5999 and goes at
        // 6000. An entry emptied by a failed check goes at the next sweep, however recent. Calls
        // that still use a descriptor have their own reference, which keeps it open.
        if (now - e.lastUseMs >= kIdleMs || e.Empty())
            it = c.entries.erase(it);
        else
            ++it;
    }
    return !c.entries.empty();
}

// Keeps the process within kMaxHeld descriptors and kMaxShares shares: the
// target ways used longest ago go first, then whole shares. With c.mu held.
void TrimLocked(Cache &c) {
    // Each pass counts afresh and removes one target or one share, so the loop ends. With 66 held
    // and an oldest target of three, one pass leaves 63.
    for (;;) {
        size_t held = 0;
        for (const auto &kv : c.entries)
            held += kv.second.Held();
        if (held <= kMaxHeld && c.entries.size() <= kMaxShares)
            return;
        Entry *oldestOf = nullptr;
        size_t oldestAt = 0;
        auto oldestEntry = c.entries.end();
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            Entry &e = it->second;
            for (size_t i = 0; i < e.targets.size(); ++i) {
                if (!oldestOf || e.targets[i].lastUseMs < oldestOf->targets[oldestAt].lastUseMs) {
                    oldestOf = &e;
                    oldestAt = i;
                }
            }
            if (oldestEntry == c.entries.end() || e.lastUseMs < oldestEntry->second.lastUseMs)
                oldestEntry = it;
        }
        // Targets are given up only for the descriptor limit. With 17 shares and 34 descriptors,
        // dropping a target would not help, so the share used longest ago goes whole.
        if (held > kMaxHeld && oldestOf)
            oldestOf->targets.erase(oldestOf->targets.begin() + static_cast<long>(oldestAt));
        else if (oldestEntry != c.entries.end())
            c.entries.erase(oldestEntry);
        else
            return;
    }
}

// The entry of key, made when missing; null when it cannot be made or
// nothing may be held (no reaper). With c.mu held.
Entry *EntryLocked(Cache &c, const HeldKey &key) {
    // Without the reaper nothing would let go of idle descriptors, so none are taken in.
    if (!c.reaper.EnsureLocked())
        return nullptr;
    // May throw std::bad_alloc, which the callers catch. The pointer returned is good only while
    // c.mu stays locked, and only until TrimLocked runs.
    Entry &e = c.entries[key.text];
    e.lastUseMs = NowMs();
    return &e;
}

// Leaves lastUseMs alone, so that a lookup whose check then fails does not prolong the entry's
// life.
Entry *FindLocked(Cache &c, const HeldKey &key) {
    auto it = c.entries.find(key.text);
    return it == c.entries.end() ? nullptr : &it->second;
}

}  // namespace

bool HeldShareGet(const HeldKey &key, const char *szSharePath, SharedFd *pFd) {
    try {
        Cache &c = TheCache();
        std::shared_ptr<UniqueFd> share;
        dev_t dev = 0;
        ino_t ino = 0;
        {
            std::lock_guard<std::mutex> lock(c.mu);
            Entry *e = FindLocked(c, key);
            if (!e || !e->share)
                return false;
            // This copy keeps the directory open while the lock is let go. Its inode number
            // therefore cannot pass to a new directory during the check below.
            share = e->share;
            dev = e->shareDev;
            ino = e->shareIno;
        }
        // As the open by path: links followed, each component searched with
        // the thread's identity.
        struct stat st;
        const int savedErrno = errno;
        const int rc = sys::Fstatat(AT_FDCWD, szSharePath, &st, 0);
        const int err = errno;
        errno = savedErrno;
        const bool same = rc == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
        // Only a path that leads elsewhere or nowhere condemns the held share. With EACCES both
        // same and other are false: this caller gets nothing, but the entry stays for others.
        const bool other = rc == 0 ? !same : err == ENOENT || err == ENOTDIR;
        std::lock_guard<std::mutex> lock(c.mu);
        // Looked up again, since the entry may have been erased or given a newer share while
        // unlocked. The comparison with share below spares a newer one.
        Entry *e = FindLocked(c, key);
        if (!same) {
            // Another directory (or none) has the path now: the held one goes.
            // A refusal of this caller's search says nothing of it.
            if (other && e && e->share == share)
                e->share.reset();
            return false;
        }
        if (e)
            e->lastUseMs = NowMs();
        *pFd = SharedFd::Of(std::move(share));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void HeldShareKeep(const HeldKey &key, const SharedFd &fd) {
    if (!fd.Owner())
        return;
    struct stat st;
    const int savedErrno = errno;
    // The identity is taken from the descriptor itself, not from the path, which may already name
    // something else.
    if (sys::Fstat(fd.get(), &st) != 0) {
        errno = savedErrno;
        return;
    }
    try {
        Cache &c = TheCache();
        std::lock_guard<std::mutex> lock(c.mu);
        Entry *e = EntryLocked(c, key);
        if (!e)
            return;
        e->share = fd.Owner();
        e->shareDev = st.st_dev;
        e->shareIno = st.st_ino;
        // Must come last: it may erase the very entry e points to.
        TrimLocked(c);
    } catch (const std::bad_alloc &) {
    }
}

bool HeldBinGet(const HeldKey &key, int shareFd, SharedFd *pBin, std::string *pName, struct stat *pSt) {
    try {
        Cache &c = TheCache();
        std::shared_ptr<UniqueFd> bin;
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        {
            std::lock_guard<std::mutex> lock(c.mu);
            Entry *e = FindLocked(c, key);
            if (!e || !e->bin)
                return false;
            bin = e->bin;
            name = e->binName;
            dev = e->binDev;
            ino = e->binIno;
        }
        const int savedErrno = errno;
        struct stat st;
        // The name must still lead, without following a link, to the held directory. A bin not
        // owned by root passes only if OwnershipKept is false for it, which is asked last, once
        // all else has matched.
        const bool ok = sys::Fstatat(shareFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                        st.st_dev == dev && st.st_ino == ino && st.st_nlink > 0 &&
                        (st.st_uid == 0 || !OwnershipKept(bin->get()));
        errno = savedErrno;
        std::lock_guard<std::mutex> lock(c.mu);
        Entry *e = FindLocked(c, key);
        if (!ok) {
            // Unlike for the share, any failed check drops the bin, even a refused status call.
            // Its targets go too, as they were recorded for that bin.
            if (e && e->bin == bin) {
                e->bin.reset();
                e->targets.clear();
            }
            return false;
        }
        if (e)
            e->lastUseMs = NowMs();
        *pBin = SharedFd::Of(std::move(bin));
        *pName = std::move(name);
        *pSt = st;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// True means that *pSt was filled in, even if the bin could not be held for want of a reaper or
// memory. False means there was no owner or the status call failed.
bool HeldBinKeep(const HeldKey &key, const SharedFd &bin, const std::string &name, struct stat *pSt) {
    const int savedErrno = errno;
    if (!bin.Owner() || sys::Fstat(bin.get(), pSt) != 0) {
        errno = savedErrno;
        return false;
    }
    try {
        Cache &c = TheCache();
        std::lock_guard<std::mutex> lock(c.mu);
        Entry *e = EntryLocked(c, key);
        if (!e)
            return true;
        // Targets survive when the same directory is kept again, and go when another one takes its
        // place.
        if (e->binDev != pSt->st_dev || e->binIno != pSt->st_ino)
            e->targets.clear();
        e->bin = bin.Owner();
        e->binName = name;
        e->binDev = pSt->st_dev;
        e->binIno = pSt->st_ino;
        TrimLocked(c);
    } catch (const std::bad_alloc &) {
    }
    return true;
}

// Compares recorded values only and makes no system call on the target's directories. The bin's
// identity must match too, so a target recorded for an earlier bin is not returned.
std::shared_ptr<const HeldTarget> HeldTargetGet(const HeldKey &key, const std::string &realDir,
                                                const struct stat &binSt) {
    Cache &c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Entry *e = FindLocked(c, key);
    if (!e)
        return nullptr;
    for (TargetSlot &t : e->targets) {
        if (t.target->realDir == realDir && t.target->binDev == binSt.st_dev && t.target->binIno == binSt.st_ino) {
            // The entry is refreshed along with the slot, otherwise the sweep could erase the
            // share while its targets are in use.
            t.lastUseMs = e->lastUseMs = NowMs();
            return t.target;
        }
    }
    return nullptr;
}

void HeldTargetKeep(const HeldKey &key, std::shared_ptr<const HeldTarget> target) {
    if (!target || target->dirs.size() > kHeldTargetDepth)
        return;
    try {
        Cache &c = TheCache();
        std::lock_guard<std::mutex> lock(c.mu);
        Entry *e = EntryLocked(c, key);
        if (!e)
            return;
        // One slot per realDir: a new target replaces the old one, whichever bin that was recorded
        // for.
        auto same = [&](const TargetSlot &t) { return t.target->realDir == target->realDir; };
        e->targets.erase(std::remove_if(e->targets.begin(), e->targets.end(), same), e->targets.end());
        // Done after the removal above, so replacing a target in a full share pushes out no other.
        // With eight different ones held, the oldest goes and the new one makes eight again.
        if (e->targets.size() >= kTargetsPerShare) {
            auto oldest = std::min_element(e->targets.begin(), e->targets.end(),
                                           [](const TargetSlot &a, const TargetSlot &b) {
                                               return a.lastUseMs < b.lastUseMs;
                                           });
            e->targets.erase(oldest);
        }
        e->targets.push_back(TargetSlot{std::move(target), NowMs()});
        TrimLocked(c);
    } catch (const std::bad_alloc &) {
    }
}

// Matches by address, not by realDir, so a newer target that another thread has kept for the same
// directory stays.
void HeldTargetDrop(const HeldKey &key, const HeldTarget *pTarget) {
    Cache &c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    Entry *e = FindLocked(c, key);
    if (!e)
        return;
    auto same = [&](const TargetSlot &t) { return t.target.get() == pTarget; };
    e->targets.erase(std::remove_if(e->targets.begin(), e->targets.end(), same), e->targets.end());
}

// The three ea fields change after the target is shared, even through a const reference, so they
// are read together under the lock. Otherwise a descriptor could be paired with another's
// identity.
std::shared_ptr<UniqueFd> HeldTargetEaGet(const HeldTarget &target, dev_t *pDev, ino_t *pIno) {
    Cache &c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    *pDev = target.eaDev;
    *pIno = target.eaIno;
    return target.eaFd;
}

// The caller needs its own reference to target, as the cache's may be dropped at any time, even by
// the trim below.
void HeldTargetEaKeep(const HeldTarget &target, std::shared_ptr<UniqueFd> fd, dev_t dev, ino_t ino) {
    Cache &c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    target.eaFd = std::move(fd);
    target.eaDev = dev;
    target.eaIno = ino;
    // A first eaFd adds one to what the target counts for, which can push the total past the
    // limit.
    TrimLocked(c);
}

// Drops the cache's references only: a descriptor in use by a running call closes when that call
// lets go.
void HeldDirsRelease() {
    Cache &c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.entries.clear();
}

size_t HeldDirsCount() {
    Cache &c = TheCache();
    std::lock_guard<std::mutex> lock(c.mu);
    size_t n = 0;
    for (const auto &kv : c.entries)
        n += kv.second.Held();
    return n;
}

}  // namespace vornrecycle
