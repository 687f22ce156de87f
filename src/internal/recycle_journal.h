// The deletion journal of a bin: who moved what into it, where it went, and
// when it left.
//
// One journal per bin (a share's bin, each home's bin), kept where no share
// user reaches it: "<volume>/@vornrecycle/<name>.journal", the directory
// root's with mode 0700, the file root's with mode 0600. <name> is the
// share's path below its volume, each "/" written "%2F" and each "%"
// "%25" ("work", "homes%2Falice").
//
// A record is framed: a magic, the length of its body and a CRC-32 of the
// body, then the body. Records are appended with O_APPEND, one write per
// call of JournalAppend (which may carry several records: a tree move
// batches), without fsync: what a crash takes is lost, nothing else. A
// journal that cannot be opened safely or written is reported once per
// writer in the log and never stops a move. A reader skips what is not a
// whole, sound record (a short write on a full volume, a torn tail, bytes
// that are no record) and finds the next one.
#ifndef VORN_RECYCLE_JOURNAL_H
#define VORN_RECYCLE_JOURNAL_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/unique.h"

namespace vornrecycle {

enum class JournalKind : uint8_t {
    kDeleted = 1,   // moved into the bin by a deletion
    kReplaced = 2,  // a version kept: the file was replaced or rewritten
    kLeftForGood = 3,  // left the bin: deleted for good
    kLeftEmptied = 4,  // left the bin: the bin was emptied
    kLeftCleaned = 5,  // left the bin: a policy clean took it
    kLeftRestored = 6,  // left the bin: put back where it was (restore, undo, a version taken back)
    // Not a file: a mass-deletion alarm was raised for uid. Its numbers sit
    // in the record's fields: inode holds the files counted, size the
    // bytes, pid the window's length in seconds; time is when it was raised.
    kAlarm = 7,
};

// True for the kinds that put a file into the bin.
inline bool JournalKindEntered(JournalKind k) {
    return k == JournalKind::kDeleted || k == JournalKind::kReplaced;
}

// True for the kinds that say a file left the bin.
inline bool JournalKindLeft(JournalKind k) {
    return k == JournalKind::kLeftForGood || k == JournalKind::kLeftEmptied || k == JournalKind::kLeftCleaned ||
           k == JournalKind::kLeftRestored;
}

// One record. Texts are kept as given; ProgramEscaped gives the program's
// name fit for a line of output.
struct JournalRecord {
    int64_t time = 0;     // seconds since the epoch
    uint32_t uid = 0;     // the caller's
    int32_t pid = 0;      // the calling program's, 0 when not known
    std::string program;  // its name, "" when not known
    std::string origRel;  // the path below the share it had
    std::string binRel;   // its path below the share in the bin, after numbering
    uint64_t size = 0;
    uint64_t inode = 0;
    JournalKind kind = JournalKind::kDeleted;
};

// The largest body a record may have: three texts of a path's length at most.
constexpr uint32_t kJournalMaxBody = 3 * 4096 + 64;

// The journal's path for the share (or home) szSharePath: "" when the share
// lies on no volume (*pDir gets "<volume>/@vornrecycle", *pName the file's
// name).
bool JournalPathOf(const char *szSharePath, std::string *pDir, std::string *pName);

// The size past which the newest segment ("<name>.journal") is closed:
// renamed "<name>.journal.<seq>" under the lock "<name>.lock", the next
// append starting a new one. A writer still holding the closed one sees its
// size past the limit at its next append and goes on in the newest; a
// record that slipped in before is read with the closed segment.
constexpr uint64_t kJournalSegmentBytes = 8u << 20;

// A writer of one journal, opened on first need (as root). One writer may
// serve many threads: the descriptor is opened once, and each append is a
// write of its own.
class JournalWriter {
public:
    explicit JournalWriter(uint64_t segmentBytes = kJournalSegmentBytes) : segmentBytes_(segmentBytes) {}
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;

    // Appends n records in one write. Never fails the caller: a journal that
    // cannot be opened (a link, no regular file, not root's alone, a second
    // name) or written is logged once for this writer, and the records are
    // dropped. Before the write the descriptor held is checked with one
    // fstat: a journal removed meanwhile (no link left) is opened again, a
    // segment past its size (closed by another writer, or to be closed now)
    // gives way to the newest. A failed open is tried again a second later.
    // true when they were written whole.
    bool Append(const char *szSharePath, const JournalRecord *pRecords, size_t n);

    // Lets the descriptors go; the next append opens the journal again.
    void Close();

    // Whether the writer holds a descriptor, and when it was last used
    // (milliseconds of the monotonic clock).
    bool IsOpen();
    int64_t LastUseMs() const { return lastUseMs_.load(std::memory_order_relaxed); }

private:
    friend struct JournalCacheAccess;
    bool Open(const char *szSharePath);
    void Rotate();
    void CloseLocked();
    const uint64_t segmentBytes_;
    std::mutex mu_;
    std::shared_ptr<UniqueFd> fd_;  // held by each append while it writes
    UniqueFd dirFd_;
    std::string name_;
    int64_t failedMs_ = -1;  // when the last open failed
    bool logged_ = false;
    bool shared_ = false;  // one of JournalShared's
    std::atomic<int64_t> lastUseMs_{0};
};

// The writer of szSharePath's journal shared by the whole process: every
// call that moves into that bin uses it, from any thread. Its descriptors
// are let go once it has been idle for about a second (so a volume can
// always be unmounted), and are never carried into a child made by fork.
// Null when no writer could be made (out of memory).
std::shared_ptr<JournalWriter> JournalShared(const char *szSharePath);

// Lets the descriptors of every shared writer go now, and the directories
// the movers hold (HeldDirsRelease) and the alarm's mapped tables of counts
// (AlarmRelease): tests that count a process's
// descriptors, tools about to unmount.
void JournalSharedRelease();

// Benchmarks only: with off, appends write nothing (the comparison without
// the journal). Nothing else calls it.
void JournalOffForBench(bool blOff);

// Several records that leave a bin, written a directory at a time: Add
// keeps each record, and writes the ones kept when the directory changes or
// kBatch are held; Flush writes the rest. The writer's open needs root: a
// caller without it runs with pIdentity, which becomes root for each write
// (and gives it up after).
class JournalBatch {
public:
    static constexpr size_t kBatch = 256;
    JournalBatch(const char *szSharePath, JournalWriter *pWriter) : share_(szSharePath), writer_(pWriter) {}
    JournalBatch(const JournalBatch &) = delete;
    JournalBatch &operator=(const JournalBatch &) = delete;
    ~JournalBatch() { Flush(); }
    // dir: the directory the record's file was in, to batch by.
    void Add(JournalRecord r, const std::string &dir);
    void Flush();
    void SetRootHook(std::function<bool(bool)> hook) { rootHook_ = std::move(hook); }

private:
    std::string share_;
    JournalWriter *writer_;
    std::vector<JournalRecord> records_;
    std::string dir_;
    std::function<bool(bool)> rootHook_;  // (true: become root, false: give it up); false when it failed
    bool logged_ = false;
};

// Compaction of the closed segments of a journal, under the journal's lock:
// the records of a file that left the bin longer than retention ago (the
// record it entered with, and the one it left with) are dropped, and the
// alarms older than that; everything else is kept as it was, in its order.
// Appends go on meanwhile into the newest segment, which is never touched;
// a closed segment written to within settle seconds (a writer may still hold
// it) waits for the next run. Each segment is written anew beside itself,
// synced, and renamed over itself, oldest first: a crash at any point leaves
// every segment either as it was or compacted, so no kept record is lost
// and none is seen twice.
struct JournalCompactOptions {
    int64_t retentionSeconds = 90LL * 24 * 3600;
    int64_t settleSeconds = 60;
    int64_t now = 0;  // 0: the clock's
    size_t maxLeft = size_t(1) << 22;  // old left records remembered at most in a run (8 bytes each)
};
struct JournalCompactStats {
    uint64_t segments = 0;  // closed segments rewritten
    uint64_t dropped = 0;   // records dropped
    uint64_t kept = 0;      // records of those segments kept
};
// 0 (also when there is no journal or the lock is taken: nothing done), or
// -1 with errno when a step failed: what was done stays done.
int JournalCompact(const char *szSharePath, const JournalCompactOptions &opts = JournalCompactOptions(),
                   JournalCompactStats *pStats = nullptr);

// The checks of every file root keeps beside the journals (the journal's
// segments, its lock, the alarm's table), in one place:
// opens szName beneath dirFd with openat2, no link followed on the way or at
// the end (O_NOFOLLOW is added); a descriptor or -1 with errno.
int JournalOpenBeneath(int dirFd, const char *szName, uint64_t flags, mode_t mode);
// Opens the journals' directory dir ("<volume>/@vornrecycle") as O_PATH,
// made 0700 when missing and create is set; refused (EPERM) unless it is
// root's with no group or other bits.
UniqueFd JournalDirOpen(const std::string &dir, bool create);
// Whether fd is a regular file of root's alone with one name (EPERM when
// not); *pSt, when given, gets its status.
bool JournalTrusted(int fd, struct stat *pSt = nullptr);

// Appends the frame of r to *pOut (the bytes one write puts in the journal).
void JournalEncode(const JournalRecord &r, std::string *pOut);

// Reads the journal at the descriptor fd from its start, a block at a time,
// telling fn each sound record in order; fn returns false to stop. Damaged
// bytes are skipped (*pSkipped, when given, counts the bytes skipped). 0, or
// -1 with errno when the file could not be read.
int JournalRead(int fd, const std::function<bool(const JournalRecord &)> &fn, uint64_t *pSkipped = nullptr);

// Reads every segment of szSharePath's journal, oldest first, as
// JournalRead; a segment that is no trusted file is left out, unread. 0, or -1 with errno when the journal's
// directory cannot be read (ENOENT: no journal).
int JournalReadShare(const char *szSharePath, const std::function<bool(const JournalRecord &)> &fn,
                     uint64_t *pSkipped = nullptr);

// Opens the journal of szSharePath for reading (as root), not following
// links: a regular file of root's. An invalid descriptor, errno set, when
// there is none.
UniqueFd JournalOpenForRead(const char *szSharePath);

// The program's name with every byte outside printable ASCII, and "\",
// written "\xHH".
std::string JournalEscape(const std::string &text);

}  // namespace vornrecycle

#endif
