// The mass-deletion alarm: the shared table of counts, the settings cache
// and what an alarm does.
#include "internal/idle_reaper.h"
#include "internal/recycle_alarm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/identity.h"
#include "internal/recycle_exclude.h"
#include "internal/recycle_log.h"
#include "internal/sys.h"
#include "internal/unique.h"
#include "vlibc.h"
#include "vornsvc.h"

namespace vornrecycle {

namespace {

constexpr char kInfoFile[] = "/etc/vorninfo.conf";
constexpr char kCommandPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// A table unused this long is unmapped: a mapping keeps its volume busy.
constexpr int64_t kIdleMs = 1000;

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/*
** The table. A header, then kSlots slots of one user each, found by open
** addressing from the uid. A slot keeps the window as kBuckets slices: a
** slice's word holds the number of its slice (the low kTagBits bits of
** time / slice length) above its count, so a process that finds a word of
** an older slice starts it again from zero with the same compare-and-swap
** that adds to it, and no reset ever races an addition. The sum of the
** slices still current is the window's count: the window is between
** kBuckets - 1 and kBuckets slices long. alarmUntil is the end of the
** window of the last alarm; the process whose swap moves it on raises the
** next one, so there is one per window across all processes.
**
** A slot is taken by a compare-and-swap of its key (uid + 1) from 0, or from
** a user whose slices have all passed. Keys never go back to 0, so a search
** for a uid ends at the first empty slot. Two processes that take two slots
** for one uid at the same moment split its count: an alarm too late, never
** a wrong move.
*/
constexpr char kMagic[8] = {'V', 'R', 'A', 'L', 'A', 'R', 'M', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kSlots = 256;
constexpr uint32_t kProbe = 32;
constexpr uint32_t kBuckets = 10;
constexpr int kCountBits = 40;
constexpr uint64_t kCountMax = (1ull << kCountBits) - 1;
constexpr uint64_t kTagMask = (1ull << (64 - kCountBits)) - 1;

struct Header {
    char magic[8];
    uint32_t version;
    uint32_t slots;
    uint32_t buckets;
    uint32_t slotBytes;
    uint64_t reserved[5];
};

struct Slot {
    uint64_t key;         // uid + 1; 0: never taken
    int64_t alarmUntil;   // the end of the window of its last alarm
    uint64_t files[kBuckets];
    uint64_t bytes[kBuckets];
};

constexpr size_t kTableBytes = sizeof(Header) + kSlots * sizeof(Slot);
static_assert(sizeof(Header) == 64 && sizeof(Slot) % 8 == 0, "the table's layout is fixed");

// A table mapped into this process, unmapped with its last user.
struct Table {
    Table(void *p, dev_t d, ino_t i) : base(p), dev(d), ino(i) {}
    ~Table() {
        if (base)
            (void)sys::Munmap(base, kTableBytes);
    }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    Slot *Slots() const { return reinterpret_cast<Slot *>(static_cast<char *>(base) + sizeof(Header)); }
    void *base;
    dev_t dev;
    ino_t ino;
};

uint64_t Load(const uint64_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// The most recent slice number, at most idx, that slice position pos holds.
uint64_t SliceAt(uint64_t idx, uint32_t pos) {
    return idx - (idx % kBuckets + kBuckets - pos) % kBuckets;
}

void AddToSlice(uint64_t *pWord, uint64_t idx, uint64_t v) {
    const uint64_t tag = idx & kTagMask;
    uint64_t old = Load(pWord);
    for (;;) {
        const uint64_t base = (old >> kCountBits) == tag ? (old & kCountMax) : 0;
        const uint64_t sum = v > kCountMax - base ? kCountMax : base + v;
        if (__atomic_compare_exchange_n(pWord, &old, (tag << kCountBits) | sum, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return;
    }
}

uint64_t WindowSum(const uint64_t *pWords, uint64_t idx) {
    uint64_t sum = 0;
    for (uint32_t pos = 0; pos < kBuckets; ++pos) {
        const uint64_t w = Load(&pWords[pos]);
        if ((w >> kCountBits) == (SliceAt(idx, pos) & kTagMask)) {
            const uint64_t c = w & kCountMax;
            sum = c > UINT64_MAX - sum ? UINT64_MAX : sum + c;
        }
    }
    return sum;
}

bool SlotPassed(const Slot &s, uint64_t idx, int64_t now) {
    if (__atomic_load_n(&s.alarmUntil, __ATOMIC_RELAXED) > now)
        return false;
    return WindowSum(s.files, idx) == 0 && WindowSum(s.bytes, idx) == 0;
}

// The slot of uid, taken when it has none; nullptr when the table has no
// room near its place.
Slot *SlotOf(const Table &t, uint32_t uid, uint64_t idx, int64_t now) {
    const uint64_t key = static_cast<uint64_t>(uid) + 1;
    Slot *slots = t.Slots();
    const uint32_t start = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) % kSlots;
    for (int attempt = 0; attempt < 4; ++attempt) {
        Slot *free = nullptr;
        uint64_t freeKey = 0;
        for (uint32_t i = 0; i < kProbe; ++i) {
            Slot *s = &slots[(start + i) % kSlots];
            const uint64_t k = Load(&s->key);
            if (k == key)
                return s;
            if (k == 0) {
                if (!free)
                    free = s, freeKey = 0;
                break;
            }
            if (!free && SlotPassed(*s, idx, now))
                free = s, freeKey = k;
        }
        if (!free)
            return nullptr;
        uint64_t expected = freeKey;
        if (__atomic_compare_exchange_n(&free->key, &expected, key, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED) ||
            expected == key)
            return free;  // a passed user's slices count as nothing: no reset needed
    }
    return nullptr;
}

// Counts files and bytes of uid at now; true when this process raises the
// alarm of the window, with the window's counts in *pFiles and *pBytes.
bool CountIn(const Table &t, const AlarmSettings &set, uint32_t uid, uint64_t files, uint64_t bytes, int64_t now,
             uint64_t *pFiles, uint64_t *pBytes) {
    if (now <= 0)
        return false;
    const uint32_t slice = set.seconds / kBuckets > 0 ? set.seconds / kBuckets : 1;
    const uint64_t idx = static_cast<uint64_t>(now) / slice;
    Slot *s = SlotOf(t, uid, idx, now);
    if (!s)
        return false;
    const uint32_t pos = static_cast<uint32_t>(idx % kBuckets);
    AddToSlice(&s->files[pos], idx, files);
    AddToSlice(&s->bytes[pos], idx, bytes);
    const uint64_t f = WindowSum(s->files, idx);
    const uint64_t b = WindowSum(s->bytes, idx);
    if (!((set.files > 0 && f > set.files) || (set.bytes > 0 && b > set.bytes)))
        return false;
    int64_t until = __atomic_load_n(&s->alarmUntil, __ATOMIC_RELAXED);
    // A time beyond one window from now is no alarm's: the table was damaged.
    if (until > now && until <= now + static_cast<int64_t>(set.seconds))
        return false;
    if (!__atomic_compare_exchange_n(&s->alarmUntil, &until, now + static_cast<int64_t>(set.seconds), false,
                                     __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return false;  // another process raised it
    *pFiles = f;
    *pBytes = b;
    return true;
}

// ---- the table's file ----

bool HeaderSound(const Header &h) {
    return memcmp(h.magic, kMagic, sizeof(kMagic)) == 0 && h.version == kVersion && h.slots == kSlots &&
           h.buckets == kBuckets && h.slotBytes == sizeof(Slot);
}

/*
** Makes the table whole under the journal's lock: blocks allocated for all
** of it (a page of the mapping with no block behind it would take the
** process down on a full volume), and, when its header is not this
** version's, zeroed and given one. It never shrinks the file: another
** process may have it mapped.
*/
int RepairTable(int dirFd, const std::string &lockName, int fd) {
    UniqueFd lockFd(JournalOpenBeneath(dirFd, lockName.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st;
    if (!lockFd.valid() || !JournalTrusted(lockFd.get(), &st))
        return -1;
    while (sys::Flock(lockFd.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return -1;
    if (sys::Fallocate(fd, 0, 0, static_cast<off_t>(kTableBytes)) != 0)
        return -1;
    Header h;
    if (sys::Pread(fd, &h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h)) && HeaderSound(h))
        return 0;  // made by another process meanwhile
    std::vector<char> zero(kTableBytes, 0);
    if (sys::Pwrite(fd, zero.data(), zero.size(), 0) != static_cast<ssize_t>(zero.size()))
        return -1;
    memset(&h, 0, sizeof(h));
    memcpy(h.magic, kMagic, sizeof(kMagic));
    h.version = kVersion;
    h.slots = kSlots;
    h.buckets = kBuckets;
    h.slotBytes = sizeof(Slot);
    if (sys::Pwrite(fd, &h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h)))
        return -1;
    return 0;  // the lock goes with its descriptor
}

// Opens (or makes) the table "<base>.alarm" in dirFd and maps it.
std::shared_ptr<Table> MapTable(int dirFd, const std::string &base) {
    const std::string name = base + ".alarm";
    UniqueFd fd(JournalOpenBeneath(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st;
    if (!fd.valid() || !JournalTrusted(fd.get(), &st))
        return nullptr;
    Header h;
    const bool sound = static_cast<uint64_t>(st.st_size) >= kTableBytes &&
                       sys::Pread(fd.get(), &h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h)) && HeaderSound(h);
    if (!sound && RepairTable(dirFd, base + ".lock", fd.get()) != 0)
        return nullptr;
    if (sound && sys::Fallocate(fd.get(), 0, 0, static_cast<off_t>(kTableBytes)) != 0)
        return nullptr;
    void *p = sys::Mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED)
        return nullptr;
    return std::make_shared<Table>(p, st.st_dev, st.st_ino);
}

// ---- settings ----

// A count: decimal digits; empty or anything else is no value.
bool ParseCount(const std::string &text, uint64_t *pValue) {
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *pValue = v;
    return true;
}

struct Entry {
    int64_t nextRefresh = 0;
    AlarmSettings settings;
    std::string name;  // the share (and the home below it) for the log line
    std::string dir, base;  // the journal's directory, its name without ".journal"
    std::shared_ptr<Table> table;
    int64_t lastUseMs = 0;  // of the table, by the monotonic clock
    bool loggedTable = false;
    bool loggedSetting = false;
};

// The share whose bin szSharePath is: the share of that path, else the one
// it lies in (a home in the homes share). *pName: the share's name, with the
// path below it for a home.
bool ShareOf(std::string path, std::string *pShare, std::string *pName) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    UniqueSzList list(VLIBCSzListAlloc(16));
    if (!list || VORNShareEnum(Out(list), 0) < 0)
        return false;
    std::vector<char> buf(VORN_PATH_MAX);
    size_t best = 0;
    for (int i = 0; i < list->nItem; ++i) {
        const char *szName = VLIBCSzListGet(list.get(), i);
        if (!szName || VORNSharePathGet(szName, buf.data(), static_cast<int>(buf.size())) < 0)
            continue;
        std::string p = buf.data();
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        if (p.empty() || p.size() <= best)
            continue;
        if (path == p) {
            *pShare = szName;
            *pName = szName;
            return true;
        }
        if (path.compare(0, p.size(), p) == 0 && path[p.size()] == '/') {
            best = p.size();
            *pShare = szName;
            *pName = std::string(szName) + path.substr(p.size());
        }
    }
    return best > 0;
}

void ReadSettings(Entry *e, const std::string &path) {
    AlarmSettings set;
    std::string share, name;
    if (!ShareOf(path, &share, &name)) {
        e->settings = set;  // a bin of no share: the defaults
        e->name = path;
        return;
    }
    e->name = name;
    std::vector<char> buf(256);
    const char *keys[3] = {kAlarmFilesKey, kAlarmBytesKey, kAlarmMinutesKey};
    for (int k = 0; k < 3; ++k) {
        if (VORNShareKeyGet(share.c_str(), keys[k], buf.data(), static_cast<int>(buf.size())) != 0)
            continue;  // missing, or unreadable: the default
        const std::string value = buf.data();
        uint64_t v = 0;
        off_t size = 0;
        bool ok;
        if (k == 1) {
            ok = !value.empty() && ParseExcludeSize(value, &size);
            v = static_cast<uint64_t>(size);
        } else {
            ok = ParseCount(value, &v) && (k == 0 || v <= UINT32_MAX / 60);
        }
        if (!ok) {
            if (!e->loggedSetting)
                RECYCLE_LOG("share %s: %s=%s is no number; the default is used", share.c_str(), keys[k],
                            value.c_str());
            e->loggedSetting = true;
            continue;
        }
        if (k == 0)
            set.files = v;
        else if (k == 1)
            set.bytes = v;
        else
            set.seconds = static_cast<uint32_t>(v * 60);
    }
    e->settings = set;
}

// Reads the settings again and checks that the mapped table is still the
// one at its name (the administrator may have removed it), mapping it anew
// when not. Called with the cache's lock held, at most once a second.
void Refresh(Entry *e, const std::string &path, int64_t now) {
    e->nextRefresh = now + 1;
    ReadSettings(e, path);
    if (e->settings.Off())
        return;  // nothing counted, nothing made
    if (e->dir.empty()) {
        std::string journal;
        if (!JournalPathOf(path.c_str(), &e->dir, &journal))
            return;
        e->base = journal.substr(0, journal.size() - strlen(".journal"));
    }
    UniqueFd dirFd(JournalDirOpen(e->dir, false));
    if (!dirFd.valid() && e->table)
        return;  // this thread cannot look (not root now): the table stays
    struct stat st;
    if (dirFd.valid() && e->table &&
        sys::Fstatat(dirFd.get(), (e->base + ".alarm").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == e->table->dev && st.st_ino == e->table->ino)
        return;
    e->table.reset();
    if (dirFd.valid())
        e->table = MapTable(dirFd.get(), e->base);
    if (!e->table && !e->loggedTable) {
        e->loggedTable = true;
        RECYCLE_LOG("the deletion counts of %s/%s.alarm cannot be used, no mass-deletion alarm (%m)", e->dir.c_str(),
                    e->base.c_str());
    }
    if (e->table)
        e->loggedTable = false;
}

std::mutex g_mu;
// Never destroyed: a thread may still count while the process exits.
std::unordered_map<std::string, Entry> *g_entries = nullptr;
bool SweepTables();
IdleReaper g_reaper(&g_mu, SweepTables);  // unmaps idle tables

// Lets the entry's table go; the next deletion maps it again (the counts
// are in the file). A thread counting in it keeps it mapped until it is
// done. With g_mu held.
void DropTableLocked(Entry &e) {
    e.table.reset();
    e.nextRefresh = 0;
}

void ForkPrepare() {
    g_mu.lock();
}
void ForkParent() {
    g_mu.unlock();
}
// In a child made by fork the tables are unmapped by address: the threads
// that held them in the parent are not in the child, so their references
// would keep them mapped for the child's life.
void ForkChild() {
    if (g_entries) {
        for (auto &kv : *g_entries) {
            Entry &e = kv.second;
            if (e.table && e.table->base) {
                (void)sys::Munmap(e.table->base, kTableBytes);
                e.table->base = nullptr;
            }
            DropTableLocked(e);
        }
    }
    g_reaper.ForgetInChild();
    g_mu.unlock();
}

// The entries, made on first use. With g_mu held.
std::unordered_map<std::string, Entry> &EntriesLocked() {
    if (!g_entries) {
        g_entries = new std::unordered_map<std::string, Entry>();
        (void)pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    }
    return *g_entries;
}

// Unmaps the tables idle past kIdleMs (for the reaper, with g_mu held);
// true while one is still mapped.
bool SweepTables() {
    const int64_t now = NowMs();
    bool anyMapped = false;
    for (auto &kv : *g_entries) {
        Entry &e = kv.second;
        if (e.table && now - e.lastUseMs >= kIdleMs)
            DropTableLocked(e);
        anyMapped = anyMapped || e.table;
    }
    return anyMapped;
}

// ---- the alarm ----

/*
** The administrator's command, when there is one to run: the value of
** recyclebin_alarm_command in /etc/vorninfo.conf, used only when that file
** is a regular file of root's that no one else may write (a file users could
** write must never name a program root runs). "" when there is none.
*/
std::string CommandToRun() {
    const char *szRoot = VLIBCSysRoot();
    const std::string file = (strcmp(szRoot, "/") == 0 ? std::string() : std::string(szRoot)) + kInfoFile;
    UniqueFd fd(sys::Openat(AT_FDCWD, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.valid() || sys::Fstat(fd.get(), &st) != 0) {
        if (errno != ENOENT)
            RECYCLE_LOG("the mass-deletion command is not run: %s cannot be checked (%m)", file.c_str());
        return std::string();
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        RECYCLE_LOG("the mass-deletion command is not run: %s is not a file of root's that only root may write "
                    "(owner %u, mode %04o)",
                    file.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return std::string();
    }
    std::vector<char> buf(VORN_PATH_MAX);
    if (VLIBCFileGetKeyValue(kInfoFile, kAlarmCommandKey, buf.data(), static_cast<int>(buf.size())) <= 0)
        return std::string();
    std::string program = buf.data();
    if (program[0] != '/') {
        RECYCLE_LOG("the mass-deletion command is not run: %s=%s is no absolute path", kAlarmCommandKey,
                    program.c_str());
        return std::string();
    }
    // The program, as exec will find it: a file anyone else could change
    // would run as root with what they put in it.
    struct stat prog;
    if (sys::Fstatat(AT_FDCWD, program.c_str(), &prog, 0) == 0 &&
        (!S_ISREG(prog.st_mode) || prog.st_uid != 0 || (prog.st_mode & 022) != 0)) {
        RECYCLE_LOG("the mass-deletion command %s is not run: it is not a file of root's that only root may write "
                    "(owner %u, mode %04o)",
                    program.c_str(), static_cast<unsigned>(prog.st_uid), static_cast<unsigned>(prog.st_mode & 07777));
        return std::string();
    }
    if (sys::Faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
        RECYCLE_LOG("the mass-deletion command %s is not run: it cannot be executed (%m)", program.c_str());
        return std::string();
    }
    return program;
}

/*
** Starts argv detached: the child takes root's ids in full (the calling
** thread may carry a caller's effective ids, groups and group, which the
** fork copies), makes a session of its own and forks the command, then ends
** at once; this process reaps it, and the command, whose parent is gone,
** belongs to the system. The command gets its standard streams on
** "/dev/null", no other descriptor, the signals as a new program has them,
** "/" as its directory and envp as its environment. Everything the children
** use is made before the fork: between fork and exec they make only
** async-signal-safe calls.
*/
void StartDetached(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    char szPath[sizeof(kCommandPath)];
    memcpy(szPath, kCommandPath, sizeof(kCommandPath));
    char *envp[] = {szPath, nullptr};

    const pid_t child = sys::Fork();
    if (child < 0) {
        RECYCLE_LOG("the mass-deletion command %s could not be started (%m)", args[0].c_str());
        return;
    }
    if (child == 0) {
        if (BecomeRootWhollyInChild() != 0)
            _exit(2);
        (void)sys::Setsid();
        const pid_t command = sys::Fork();
        if (command != 0)
            _exit(command < 0 ? 3 : 0);
        int devNull = sys::Openat(AT_FDCWD, "/dev/null", O_RDWR);
        if (devNull < 0)
            _exit(127);
        if (devNull <= STDERR_FILENO) {
            // Opened close-on-exec: its copies below are not.
            if (sys::Dup2(devNull, STDERR_FILENO + 1) < 0)
                _exit(127);
            devNull = STDERR_FILENO + 1;
        }
        for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target)
            if (sys::Dup2(devNull, target) < 0)
                _exit(127);
        if (sys::CloseRange(STDERR_FILENO + 1, ~0u, 0) != 0) {
            for (int fd = STDERR_FILENO + 1; fd < 65536; ++fd)
                (void)close(fd);
        }
        (void)sys::Chdir("/");
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            (void)sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        (void)sys::Execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    int status = 0;
    while (sys::Waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        errno = WEXITSTATUS(status) == 2 ? EPERM : EAGAIN;
        RECYCLE_LOG("the mass-deletion command %s could not be started (%m)", args[0].c_str());
    }
}

void Raise(const std::string &path, const std::string &name, uint32_t uid, uint64_t files, uint64_t bytes,
           uint32_t seconds, int64_t now) {
    LogWrite(LOG_WARNING,
             "mass deletion in share %s: uid %u moved %llu files (%llu bytes) into the bin within %u minutes",
             name.c_str(), static_cast<unsigned>(uid), static_cast<unsigned long long>(files),
             static_cast<unsigned long long>(bytes), static_cast<unsigned>(seconds / 60));
    JournalRecord r;
    r.time = now;
    r.uid = uid;
    r.pid = static_cast<int32_t>(seconds);
    r.inode = files;
    r.size = bytes;
    r.kind = JournalKind::kAlarm;
    JournalWriter writer;
    (void)writer.Append(path.c_str(), &r, 1);

    const std::string program = CommandToRun();
    if (program.empty())
        return;
    StartDetached({program, name, std::to_string(uid), std::to_string(files), std::to_string(bytes),
                   std::to_string(seconds)});
}

void Count(const char *szSharePath, const JournalRecord *pRecords, size_t n) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const std::string path = szSharePath;
    AlarmSettings set;
    std::shared_ptr<Table> table;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        Entry &e = EntriesLocked()[path];
        if (now >= e.nextRefresh || now < e.nextRefresh - 1)
            Refresh(&e, path, now);
        if (!e.table || e.settings.Off())
            return;
        set = e.settings;
        table = e.table;
        e.lastUseMs = NowMs();
        if (!g_reaper.EnsureLocked())
            DropTableLocked(e);  // unmapped when this count is done
    }
    for (size_t i = 0; i < n; ++i) {
        const JournalRecord &r = pRecords[i];
        if (r.kind != JournalKind::kDeleted)
            continue;
        // The records of one append are mostly one caller's: counted as one.
        uint64_t files = 1, bytes = r.size;
        while (i + 1 < n && pRecords[i + 1].kind == JournalKind::kDeleted && pRecords[i + 1].uid == r.uid) {
            ++files;
            bytes += pRecords[++i].size;
        }
        uint64_t winFiles = 0, winBytes = 0;
        if (!CountIn(*table, set, r.uid, files, bytes, now, &winFiles, &winBytes))
            continue;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            name = (*g_entries)[path].name;
        }
        Raise(path, name, r.uid, winFiles, winBytes, set.seconds, now);
    }
}

}  // namespace

void AlarmCount(const char *szSharePath, const JournalRecord *pRecords, size_t n) noexcept {
    if (!szSharePath || !pRecords)
        return;
    bool any = false;
    for (size_t i = 0; i < n && !any; ++i)
        any = pRecords[i].kind == JournalKind::kDeleted;
    if (!any)
        return;
    const int savedErrno = errno;
    const int savedCode = VLIBCErrGet();
    char szSavedFile[128] = "";
    if (const char *szFile = VLIBCErrorGetFile())
        snprintf(szSavedFile, sizeof(szSavedFile), "%s", szFile);
    const int savedLine = VLIBCErrorGetLine();
    try {
        Count(szSharePath, pRecords, n);
    } catch (...) {
        // out of memory: an alarm missed, nothing else
    }
    VLIBCErrSetEx(savedCode, szSavedFile, savedLine);
    errno = savedErrno;
}

void AlarmRelease() noexcept {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_entries)
        for (auto &kv : *g_entries)
            DropTableLocked(kv.second);
}

void AlarmForget() noexcept {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_entries)
        g_entries->clear();
}

}  // namespace vornrecycle
