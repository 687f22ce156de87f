// The deletion journal: framing, the appending writer and the reader.
#include "internal/idle_reaper.h"
#include "internal/recycle_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/recycle_alarm.h"
#include "internal/recycle_dircache.h"
#include "internal/recycle_log.h"
#include "internal/sys.h"
#include "internal/walk.h"
#include "vlibc.h"
#include "vornsvc.h"

namespace vornrecycle {

namespace {

constexpr char kMagic[4] = {'V', 'J', 'R', '1'};
constexpr size_t kHeader = 12;        // magic, body length, CRC-32 of the body
constexpr uint8_t kVersion = 1;
constexpr size_t kFixedBody = 1 + 1 + 2 + 8 + 4 + 4 + 8 + 8 + 3 * 2;
constexpr size_t kMaxProgram = 255;
constexpr size_t kMaxPath = 4096;
constexpr size_t kReadBlock = 64 * 1024;
constexpr const char *kDirName = "@vornrecycle";
constexpr int64_t kRetryMs = 1000;  // a failed open is tried again after this
constexpr int64_t kIdleMs = 1000;   // a shared writer idle this long lets its descriptors go

std::atomic<bool> g_off{false};

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct CrcTable {
    uint32_t t[256];
    constexpr CrcTable() : t() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

uint32_t Crc32(const unsigned char *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = kCrc.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Little-endian integers, whatever the host.
void Put(std::string *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint64_t Get(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

void PutText(std::string *p, const std::string &s, size_t max) {
    const size_t n = s.size() < max ? s.size() : max;
    Put(p, n, 2);
    p->append(s.data(), n);
}

// Decodes a body whose CRC was checked. false when it is no record.
bool Decode(const unsigned char *p, size_t n, JournalRecord *r) {
    if (n < kFixedBody || p[0] != kVersion || p[1] < 1 || p[1] > static_cast<uint8_t>(JournalKind::kAlarm))
        return false;
    r->kind = static_cast<JournalKind>(p[1]);
    size_t o = 4;
    r->time = static_cast<int64_t>(Get(p + o, 8)), o += 8;
    r->uid = static_cast<uint32_t>(Get(p + o, 4)), o += 4;
    r->pid = static_cast<int32_t>(Get(p + o, 4)), o += 4;
    r->size = Get(p + o, 8), o += 8;
    r->inode = Get(p + o, 8), o += 8;
    std::string *texts[3] = {&r->program, &r->origRel, &r->binRel};
    for (std::string *t : texts) {
        if (o + 2 > n)
            return false;
        const size_t len = static_cast<size_t>(Get(p + o, 2));
        o += 2;
        if (o + len > n)
            return false;
        t->assign(reinterpret_cast<const char *>(p + o), len);
        o += len;
    }
    return o == n;
}

// A name below the volume: "/" as "%2F", "%" as "%25".
std::string EscapeName(const std::string &rel) {
    std::string out;
    for (char c : rel) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// The numbers of the closed segments "<name>.<seq>" in dirFd, ascending.
int SegmentsOf(int dirFd, const std::string &name, std::vector<uint64_t> *pSeqs) {
    UniqueFd listFd(JournalOpenBeneath(dirFd, ".", O_RDONLY | O_DIRECTORY, 0));
    if (!listFd.valid())
        return -1;
    const std::string prefix = name + ".";
    WalkOptions opts;
    opts.blStatEntries = false;
    const int rc = ListDir(listFd.get(), opts, [&](const WalkItem &it) {
        if (it.kind == WalkKind::kError || strncmp(it.szName, prefix.c_str(), prefix.size()) != 0)
            return WalkStep::kContinue;
        const char *digits = it.szName + prefix.size();
        uint64_t seq = 0;
        bool ok = *digits != '\0' && *digits != '0';
        for (const char *p = digits; ok && *p; ++p) {
            ok = *p >= '0' && *p <= '9' && seq < UINT64_MAX / 10;
            seq = seq * 10 + static_cast<uint64_t>(*p - '0');
        }
        if (ok)
            pSeqs->push_back(seq);
        return WalkStep::kContinue;
    });
    std::sort(pSeqs->begin(), pSeqs->end());
    return rc;
}

}  // namespace

int JournalOpenBeneath(int dirFd, const char *szName, uint64_t flags, mode_t mode) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = flags | O_NOFOLLOW;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return sys::Openat2(dirFd, szName, &how);
}

// The journal's directory, made when missing: root's alone, else refused.
UniqueFd JournalDirOpen(const std::string &dir, bool create) {
    const size_t slash = dir.rfind('/');
    UniqueFd volFd(sys::Openat(AT_FDCWD, dir.substr(0, slash).c_str(), O_PATH | O_DIRECTORY));
    if (!volFd.valid())
        return UniqueFd();
    const std::string name = dir.substr(slash + 1);
    UniqueFd dirFd(JournalOpenBeneath(volFd.get(), name.c_str(), O_PATH | O_DIRECTORY, 0));
    if (!dirFd.valid() && errno == ENOENT && create) {
        if (sys::Mkdirat(volFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return UniqueFd();
        dirFd.reset(JournalOpenBeneath(volFd.get(), name.c_str(), O_PATH | O_DIRECTORY, 0));
    }
    struct stat st;
    if (!dirFd.valid() || sys::Fstat(dirFd.get(), &st) != 0)
        return UniqueFd();
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return UniqueFd();
    }
    return dirFd;
}

// Whether fd is a file root may trust beside the journal: a regular file
// of root's alone with no second name (*pSt, when given, gets its status).
bool JournalTrusted(int fd, struct stat *pSt) {
    struct stat st;
    if (!pSt)
        pSt = &st;
    if (sys::Fstat(fd, pSt) != 0)
        return false;
    if (!S_ISREG(pSt->st_mode) || pSt->st_uid != 0 || pSt->st_nlink != 1 || (pSt->st_mode & 077) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool JournalPathOf(const char *szSharePath, std::string *pDir, std::string *pName) {
    VORNVOLPATH vol;
    memset(&vol, 0, sizeof(vol));
    const int savedCode = VLIBCErrGet();
    const std::string savedFile = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
    const int savedLine = VLIBCErrorGetLine();
    if (!szSharePath || VolumePathParseEx(szSharePath, &vol) != 0 || vol.szVolPath[0] != '/') {
        VLIBCErrSetEx(savedCode, savedFile.c_str(), savedLine);  // no failure of the caller's
        return false;
    }
    const size_t len = strlen(vol.szVolPath);
    const char *below = szSharePath + len;
    if (strncmp(szSharePath, vol.szVolPath, len) != 0 || *below != '/')
        return false;
    std::string rel = below;
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    if (rel.empty())
        return false;
    *pDir = std::string(vol.szVolPath) + "/" + kDirName;
    *pName = EscapeName(rel) + ".journal";
    return true;
}

void JournalEncode(const JournalRecord &r, std::string *pOut) {
    std::string body;
    body.reserve(kFixedBody + r.program.size() + r.origRel.size() + r.binRel.size());
    Put(&body, kVersion, 1);
    Put(&body, static_cast<uint8_t>(r.kind), 1);
    Put(&body, 0, 2);
    Put(&body, static_cast<uint64_t>(r.time), 8);
    Put(&body, r.uid, 4);
    Put(&body, static_cast<uint32_t>(r.pid), 4);
    Put(&body, r.size, 8);
    Put(&body, r.inode, 8);
    PutText(&body, r.program, kMaxProgram);
    PutText(&body, r.origRel, kMaxPath);
    PutText(&body, r.binRel, kMaxPath);
    pOut->append(kMagic, sizeof(kMagic));
    Put(pOut, body.size(), 4);
    Put(pOut, Crc32(reinterpret_cast<const unsigned char *>(body.data()), body.size()), 4);
    pOut->append(body);
}

bool JournalWriter::Open(const char *szSharePath) {
    failedMs_ = NowMs();
    std::string dir, name;
    if (!JournalPathOf(szSharePath, &dir, &name)) {
        errno = ENOENT;
        return false;
    }
    if (!dirFd_.valid())
        dirFd_ = JournalDirOpen(dir, true);
    if (!dirFd_.valid())
        return false;
    name_ = name;
    // Non-blocking: a FIFO put in its place opens at once (or fails) and is
    // then refused as no regular file.
    UniqueFd fd(JournalOpenBeneath(dirFd_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd.valid() || !JournalTrusted(fd.get())) {
        const int err = errno;
        dirFd_.reset();  // looked up again next time: the directory may be another by then
        errno = err;
        return false;
    }
    fd_ = std::make_shared<UniqueFd>(std::move(fd));
    failedMs_ = -1;
    return true;
}

void JournalWriter::CloseLocked() {
    fd_.reset();
    dirFd_.reset();
    failedMs_ = -1;
    logged_ = false;
}

void JournalWriter::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    CloseLocked();
}

bool JournalWriter::IsOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return fd_ != nullptr || dirFd_.valid();
}

// Closes the newest segment (called with mu_ held, past the size): under the
// lock, when it is still the one this writer holds, it gets the next number;
// the next append opens the new newest one. The lock is only tried: while a
// compaction holds it, appends go on in the segment held, and the next one
// tries again.
void JournalWriter::Rotate() {
    const std::string lockName = name_.substr(0, name_.size() - strlen(".journal")) + ".lock";
    UniqueFd lockFd(JournalOpenBeneath(dirFd_.get(), lockName.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600));
    if (!lockFd.valid() || !JournalTrusted(lockFd.get()) || sys::Flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0)
        return;  // kept as it is: tried again at the next append
    struct stat now, mine;
    if (sys::Fstatat(dirFd_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sys::Fstat(fd_->get(), &mine) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
        std::vector<uint64_t> seqs;
        if (SegmentsOf(dirFd_.get(), name_, &seqs) != 0)
            return;
        const std::string to = name_ + "." + std::to_string(seqs.empty() ? 1 : seqs.back() + 1);
        if (sys::Renameat2(dirFd_.get(), name_.c_str(), dirFd_.get(), to.c_str(), RENAME_NOREPLACE) != 0)
            return;
    }
    // Closed by this writer or another: this append opens the newest.
    fd_.reset();
    failedMs_ = -1;
}

namespace {

// The writers shared by the process, by share path, and the thread that
// lets idle ones go. Made once and never destroyed: a writer may be in use
// while the process exits.
bool SweepWriters();

struct JournalCache {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<JournalWriter>> writers;
    IdleReaper reaper{&mu, SweepWriters};
};

JournalCache &Cache();

}  // namespace

// The fork handlers and the reaper reach into the writers.
struct JournalCacheAccess {
    static std::mutex &Mutex(JournalWriter &w) { return w.mu_; }
    // In a child made by fork: the descriptors are closed by number, whoever
    // held them in the parent (a thread that is not in the child).
    static void DropInChild(JournalWriter &w) {
        if (w.fd_) {
            const int fd = w.fd_->release();
            if (fd >= 0)
                (void)close(fd);
        }
        w.fd_.reset();
        w.dirFd_.reset();
        w.failedMs_ = -1;
    }
    static void SetShared(JournalWriter &w) { w.shared_ = true; }
    static bool Shared(const JournalWriter &w) { return w.shared_; }
};

namespace {

void ForkPrepare() {
    JournalCache &c = Cache();
    c.mu.lock();
    for (auto &kv : c.writers)
        JournalCacheAccess::Mutex(*kv.second).lock();
}
void ForkParent() {
    JournalCache &c = Cache();
    for (auto &kv : c.writers)
        JournalCacheAccess::Mutex(*kv.second).unlock();
    c.mu.unlock();
}
void ForkChild() {
    JournalCache &c = Cache();
    for (auto &kv : c.writers) {
        JournalCacheAccess::DropInChild(*kv.second);
        JournalCacheAccess::Mutex(*kv.second).unlock();
    }
    c.reaper.ForgetInChild();
    c.mu.unlock();
}

JournalCache &Cache() {
    static JournalCache *cache = [] {
        JournalCache *c = new JournalCache;
        (void)pthread_atfork(ForkPrepare, ForkParent, ForkChild);
        return c;
    }();
    return *cache;
}

// Closes the writers idle past kIdleMs (for the reaper, with the cache's
// lock held); true while one is still open.
bool SweepWriters() {
    JournalCache &c = Cache();
    const int64_t now = NowMs();
    bool anyOpen = false;
    for (auto it = c.writers.begin(); it != c.writers.end();) {
        JournalWriter &w = *it->second;
        if (w.IsOpen() && now - w.LastUseMs() >= kIdleMs)
            w.Close();
        const bool open = w.IsOpen();
        anyOpen = anyOpen || open;
        if (!open && it->second.use_count() == 1)
            it = c.writers.erase(it);
        else
            ++it;
    }
    return anyOpen;
}

// Starts the reaper when it is not running. false when no thread could be
// made: the caller then closes its writer itself.
bool EnsureReaper() {
    JournalCache &c = Cache();
    std::lock_guard<std::mutex> lock(c.mu);
    return c.reaper.EnsureLocked();
}

}  // namespace

std::shared_ptr<JournalWriter> JournalShared(const char *szSharePath) {
    try {
        JournalCache &c = Cache();
        std::lock_guard<std::mutex> lock(c.mu);
        std::shared_ptr<JournalWriter> &w = c.writers[szSharePath ? szSharePath : ""];
        if (!w) {
            w = std::make_shared<JournalWriter>();
            JournalCacheAccess::SetShared(*w);
        }
        return w;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void JournalSharedRelease() {
    {
        JournalCache &c = Cache();
        std::lock_guard<std::mutex> lock(c.mu);
        for (auto &kv : c.writers)
            kv.second->Close();
    }
    HeldDirsRelease();
    AlarmRelease();
}

void JournalOffForBench(bool blOff) {
    g_off.store(blOff, std::memory_order_relaxed);
}

bool JournalWriter::Append(const char *szSharePath, const JournalRecord *pRecords, size_t n) {
    if (n == 0 || g_off.load(std::memory_order_relaxed))
        return true;
    const int savedErrno = errno;
    try {
        std::string buf;
        for (size_t i = 0; i < n; ++i)
            JournalEncode(pRecords[i], &buf);
        const int64_t now = NowMs();
        lastUseMs_.store(now, std::memory_order_relaxed);
        std::shared_ptr<UniqueFd> fd;
        bool opened = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (fd_) {
                struct stat st;
                if (sys::Fstat(fd_->get(), &st) != 0 || st.st_nlink == 0)
                    CloseLocked();  // removed: the journal is made again
                else if (static_cast<uint64_t>(st.st_size) >= segmentBytes_)
                    Rotate();
            }
            if (!fd_ && (failedMs_ < 0 || now - failedMs_ >= kRetryMs))
                opened = Open(szSharePath);
            fd = fd_;
        }
        // A shared writer's descriptors go once it is idle; without a
        // thread to see to that, they go after this write.
        const bool closeAfter = opened && shared_ && !EnsureReaper();
        bool ok = false;
        if (fd) {
            const ssize_t w = sys::Write(fd->get(), buf.data(), buf.size());
            ok = w >= 0 && static_cast<size_t>(w) == buf.size();
            if (w >= 0 && !ok)
                errno = ENOSPC;  // cut short: the reader skips the rest
        }
        if (ok)
            AlarmCount(szSharePath, pRecords, n);  // after the write, outside the writer's lock
        if (!ok) {
            std::lock_guard<std::mutex> lock(mu_);
            if (!logged_) {
                logged_ = true;
                RECYCLE_LOG("the deletion journal of %s could not be written (%m)", szSharePath ? szSharePath : "?");
            }
        }
        if (closeAfter)
            Close();
        errno = savedErrno;
        return ok;
    } catch (const std::bad_alloc &) {
        errno = savedErrno;
        return false;
    }
}

void JournalBatch::Add(JournalRecord r, const std::string &dir) {
    try {
        if (!records_.empty() && (dir != dir_ || records_.size() >= kBatch))
            Flush();
        records_.push_back(std::move(r));
        if (dir != dir_)
            dir_ = dir;
    } catch (const std::bad_alloc &) {
        // best effort: the removal stands
    }
}

void JournalBatch::Flush() {
    if (records_.empty())
        return;
    if (!writer_) {
        records_.clear();
        return;
    }
    if (rootHook_ && !rootHook_(true)) {
        if (!logged_)
            RECYCLE_LOG("the deletion journal of %s could not be written (%m)", share_.c_str());
        logged_ = true;
        records_.clear();
        return;
    }
    (void)writer_->Append(share_.c_str(), records_.data(), records_.size());
    if (rootHook_)
        (void)rootHook_(false);
    records_.clear();
}

int JournalReadShare(const char *szSharePath, const std::function<bool(const JournalRecord &)> &fn,
                     uint64_t *pSkipped) {
    std::string dir, name;
    if (!JournalPathOf(szSharePath, &dir, &name)) {
        errno = ENOENT;
        return -1;
    }
    UniqueFd dirFd(JournalDirOpen(dir, false));
    if (!dirFd.valid())
        return -1;
    // The newest segment is opened first and read last from that descriptor:
    // a writer may close it (rename it to the next number) while the older
    // ones are read, or while fn works (a reader that restores files appends
    // to this very journal), and its records must still be read, once.
    UniqueFd newest(JournalOpenBeneath(dirFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    struct stat newestSt;
    if (newest.valid() && (!JournalTrusted(newest.get()) || sys::Fstat(newest.get(), &newestSt) != 0))
        newest.reset();
    std::vector<uint64_t> seqs;
    if (SegmentsOf(dirFd.get(), name, &seqs) != 0)
        return -1;
    uint64_t skipped = 0;
    bool stopped = false;
    auto readSegment = [&](int fd) {
        uint64_t s = 0;
        if (JournalRead(fd, [&](const JournalRecord &r) { return (stopped = !fn(r)) == false; }, &s) != 0)
            return false;
        skipped += s;
        return true;
    };
    for (uint64_t seq : seqs) {
        const std::string n = name + "." + std::to_string(seq);
        UniqueFd fd(JournalOpenBeneath(dirFd.get(), n.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
        struct stat st;
        if (!fd.valid() || !JournalTrusted(fd.get()) || sys::Fstat(fd.get(), &st) != 0)
            continue;
        if (newest.valid() && st.st_dev == newestSt.st_dev && st.st_ino == newestSt.st_ino)
            break;  // the newest, closed since: read below, and nothing after it is older
        if (!readSegment(fd.get()))
            return -1;
        if (stopped)
            break;
    }
    if (!stopped && newest.valid() && !readSegment(newest.get()))
        return -1;
    if (pSkipped)
        *pSkipped = skipped;
    return 0;
}

UniqueFd JournalOpenForRead(const char *szSharePath) {
    std::string dir, name;
    if (!JournalPathOf(szSharePath, &dir, &name)) {
        errno = ENOENT;
        return UniqueFd();
    }
    UniqueFd dirFd(JournalDirOpen(dir, false));
    if (!dirFd.valid())
        return UniqueFd();
    UniqueFd fd(JournalOpenBeneath(dirFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd.valid() || !JournalTrusted(fd.get()))
        return UniqueFd();
    return fd;
}

int JournalRead(int fd, const std::function<bool(const JournalRecord &)> &fn, uint64_t *pSkipped) {
    std::vector<unsigned char> buf(kReadBlock + kHeader + kJournalMaxBody);
    size_t pos = 0, end = 0;
    bool eof = false;
    uint64_t skipped = 0;
    JournalRecord r;
    // Makes at least want bytes available from pos; false at the end.
    auto fill = [&](size_t want) -> int {
        while (end - pos < want && !eof) {
            if (pos > 0) {
                memmove(buf.data(), buf.data() + pos, end - pos);
                end -= pos;
                pos = 0;
            }
            const ssize_t got = sys::Read(fd, buf.data() + end, buf.size() - end);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (got == 0)
                eof = true;
            end += static_cast<size_t>(got);
        }
        return end - pos >= want ? 1 : 0;
    };
    for (;;) {
        const int have = fill(kHeader);
        if (have < 0)
            return -1;
        if (have == 0)
            break;
        const unsigned char *h = buf.data() + pos;
        const size_t len = static_cast<size_t>(Get(h + 4, 4));
        if (memcmp(h, kMagic, sizeof(kMagic)) != 0 || len < kFixedBody || len > kJournalMaxBody) {
            ++pos, ++skipped;  // not the start of a record: look for the next
            continue;
        }
        const int whole = fill(kHeader + len);
        if (whole < 0)
            return -1;
        if (whole == 0) {  // a torn tail, or a length that is no record's
            ++pos, ++skipped;
            continue;
        }
        h = buf.data() + pos;
        if (Crc32(h + kHeader, len) != static_cast<uint32_t>(Get(h + 8, 4)) || !Decode(h + kHeader, len, &r)) {
            ++pos, ++skipped;
            continue;
        }
        pos += kHeader + len;
        if (!fn(r))
            break;
    }
    skipped += end - pos;
    if (pSkipped)
        *pSkipped = skipped;
    return 0;
}

std::string JournalEscape(const std::string &text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

namespace {

// The key a file's records are paired by: its path in the bin and its inode.
uint64_t PairKey(const JournalRecord &r) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    for (char c : r.binRel)
        mix(static_cast<unsigned char>(c));
    mix(0);
    for (int i = 0; i < 8; ++i)
        mix(static_cast<unsigned char>((r.inode >> (8 * i)) & 0xFF));
    return h;
}

// Reads the segment name of dirFd into fn; *pSt gets its status as read.
int ReadSegment(int dirFd, const std::string &name, struct stat *pSt,
                const std::function<bool(const JournalRecord &)> &fn) {
    UniqueFd fd(JournalOpenBeneath(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    if (!fd.valid() || !JournalTrusted(fd.get()) || sys::Fstat(fd.get(), pSt) != 0)
        return -1;
    return JournalRead(fd.get(), fn);
}

// Writes all of buf to fd. 0 or -1.
int WriteAll(int fd, const std::string &buf) {
    size_t done = 0;
    while (done < buf.size()) {
        const ssize_t w = sys::Write(fd, buf.data() + done, buf.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

int JournalCompact(const char *szSharePath, const JournalCompactOptions &opts, JournalCompactStats *pStats) {
    JournalCompactStats stats;
    try {
        std::string dir, name;
        if (!JournalPathOf(szSharePath, &dir, &name))
            return 0;  // on no volume: no journal
        UniqueFd dirFd(JournalDirOpen(dir, false));
        if (!dirFd.valid())
            return errno == ENOENT ? 0 : -1;
        const std::string lockName = name.substr(0, name.size() - strlen(".journal")) + ".lock";
        UniqueFd lockFd(JournalOpenBeneath(dirFd.get(), lockName.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600));
        if (!lockFd.valid() || !JournalTrusted(lockFd.get()))
            return -1;
        // A rotation holds the lock for a moment: that is waited out. A
        // compaction elsewhere holds it for long: this one is then left out.
        int locked = -1;
        for (int tries = 0; tries < 50; ++tries) {
            locked = sys::Flock(lockFd.get(), LOCK_EX | LOCK_NB);
            if (locked == 0 || errno != EWOULDBLOCK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (locked != 0)
            return errno == EWOULDBLOCK ? 0 : -1;

        // The fine clock: a file's change time can be a tick ahead of the
        // coarse one time() reads, and a segment written this second would
        // then look written in the future, never settled.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        const int64_t wallNow = static_cast<int64_t>(ts.tv_sec);
        const int64_t now = opts.now ? opts.now : wallNow;
        const int64_t cutoff = now - opts.retentionSeconds;
        std::vector<uint64_t> seqs;
        if (SegmentsOf(dirFd.get(), name, &seqs) != 0)
            return -1;
        std::vector<std::string> names;
        for (uint64_t seq : seqs) {
            const std::string seg = name + "." + std::to_string(seq);
            struct stat st;
            if (sys::Fstatat(dirFd.get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                static_cast<int64_t>(st.st_mtime) <= wallNow - opts.settleSeconds)
                names.push_back(seg);
        }

        // The old left records: their keys, each with the latest time it left.
        std::vector<std::pair<uint64_t, int64_t>> left;
        for (const std::string &seg : names) {
            struct stat st;
            (void)ReadSegment(dirFd.get(), seg, &st, [&](const JournalRecord &r) {
                if (JournalKindLeft(r.kind) && r.time < cutoff)
                    left.emplace_back(PairKey(r), r.time);
                return left.size() < opts.maxLeft;
            });
            if (left.size() >= opts.maxLeft)
                break;  // the rest waits for the next run
        }
        std::sort(left.begin(), left.end());
        std::vector<std::pair<uint64_t, int64_t>> latest;
        for (const auto &kv : left) {
            if (!latest.empty() && latest.back().first == kv.first)
                latest.back().second = std::max(latest.back().second, kv.second);
            else
                latest.push_back(kv);
        }
        left.clear();
        left.shrink_to_fit();
        auto leftAt = [&latest](uint64_t key, int64_t *pTime) {
            auto it = std::lower_bound(latest.begin(), latest.end(), std::make_pair(key, INT64_MIN));
            if (it == latest.end() || it->first != key)
                return false;
            *pTime = it->second;
            return true;
        };
        auto drop = [&](const JournalRecord &r) {
            int64_t leftTime = 0;
            if (r.kind == JournalKind::kAlarm)
                return r.time < cutoff;
            if (JournalKindLeft(r.kind))
                return r.time < cutoff && leftAt(PairKey(r), &leftTime);
            if (JournalKindEntered(r.kind))
                return leftAt(PairKey(r), &leftTime) && r.time <= leftTime;
            return false;
        };

        // Oldest first: a file's entry goes no later than its left record,
        // so a run cut short leaves at most left records without their entry
        // (dropped by the next run), never an entry without its left record.
        const std::string tmp = name + ".compact";
        for (const std::string &seg : names) {
            std::string out;
            uint64_t kept = 0, dropped = 0;
            struct stat before;
            if (ReadSegment(dirFd.get(), seg, &before, [&](const JournalRecord &r) {
                    if (drop(r)) {
                        ++dropped;
                    } else {
                        ++kept;
                        JournalEncode(r, &out);
                    }
                    return true;
                }) != 0)
                continue;  // unreadable: left as it is
            if (dropped == 0)
                continue;
            (void)sys::Unlinkat(dirFd.get(), tmp.c_str(), 0);  // a run that stopped half-way
            UniqueFd outFd(JournalOpenBeneath(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600));
            if (!outFd.valid())
                return -1;
            struct stat after;
            if (WriteAll(outFd.get(), out) != 0 || sys::Fsync(outFd.get()) != 0 ||
                sys::Fstatat(dirFd.get(), seg.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                (void)sys::Unlinkat(dirFd.get(), tmp.c_str(), 0);
                errno = err;
                return -1;
            }
            if (after.st_ino != before.st_ino || after.st_size != before.st_size) {
                (void)sys::Unlinkat(dirFd.get(), tmp.c_str(), 0);  // written to meanwhile: next run
                continue;
            }
            if (sys::Renameat(dirFd.get(), tmp.c_str(), dirFd.get(), seg.c_str()) != 0) {
                const int err = errno;
                (void)sys::Unlinkat(dirFd.get(), tmp.c_str(), 0);
                errno = err;
                return -1;
            }
            ++stats.segments;
            stats.kept += kept;
            stats.dropped += dropped;
            if (pStats)
                *pStats = stats;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    if (pStats)
        *pStats = stats;
    return 0;
}

}  // namespace vornrecycle
