// list: what lies in the bins of a share or of the homes, and who put it
// there as the bins' deletion journals say.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/recycle_dtime.h"
#include "internal/recycle_journal.h"
#include "internal/walk.h"
#include "journal_args.h"
#include "journal_view.h"
#include "spill_sort.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {
namespace {

using vornrecycle::JournalRecord;
using vornrecycle::UniqueFd;

// The running totals of the list: nothing of a row is kept once printed.
struct ListTotals {
    unsigned long long bytes = 0;
    long files = 0, others = 0, unstamped = 0, mounts = 0, unread = 0;
};

enum class SortBy { kNone, kTime, kSize, kPath };

struct ListOptions {
    bool json = false;
    JournalFilter filter;  // --by, --since, --until, --path (on the original path)
    SortBy sort = SortBy::kNone;
    // Rows come from the journal (each record looked up in the bin) rather
    // than from a walk of the bin.
    bool FromJournal() const { return filter.hasBy || filter.hasSince || filter.hasUntil; }
};

// One row: a file (or link, or other entry) in a bin.
struct Row {
    std::string path;  // below the bin
    const char *type = "file";
    unsigned long long size = 0;
    time_t deleted = 0;  // the stamp, else the later of mtime and ctime
    time_t mtime = 0;
    bool stamped = false;
    bool cut = false;
    bool known = false;  // a journal record was found for it
    uid_t uid = 0;
    std::string original;  // its path before the bin, when it is not path
    uint64_t inode = 0;
    uint64_t seq = 0;  // the order it was found in
};

const char *const kTypes[] = {"file", "link", "other"};

size_t SpillCost(const Row &r) {
    return sizeof(Row) + (r.path.capacity() > 15 ? r.path.capacity() + 1 : 0) +
           (r.original.capacity() > 15 ? r.original.capacity() + 1 : 0);
}
void SpillEncode(const Row &r, std::string *pOut) {
    const uint64_t type = strcmp(r.type, "file") == 0 ? 0 : strcmp(r.type, "link") == 0 ? 1 : 2;
    PutU64(pOut, r.seq);
    PutU64(pOut, r.inode);
    PutU64(pOut, r.size);
    PutU64(pOut, static_cast<uint64_t>(static_cast<int64_t>(r.deleted)));
    PutU64(pOut, static_cast<uint64_t>(static_cast<int64_t>(r.mtime)));
    PutU64(pOut, type | (r.stamped ? 4 : 0) | (r.cut ? 8 : 0) | (r.known ? 16 : 0) |
                     (static_cast<uint64_t>(r.uid) << 32));
    PutText(pOut, r.path);
    PutText(pOut, r.original);
}
bool SpillDecode(SpillReader *pIn, Row *pRow) {
    uint64_t size = 0, deleted = 0, mtime = 0, bits = 0;
    if (!pIn->U64(&pRow->seq) || !pIn->U64(&pRow->inode) || !pIn->U64(&size) || !pIn->U64(&deleted) ||
        !pIn->U64(&mtime) || !pIn->U64(&bits) || (bits & 3) > 2 || !pIn->Text(&pRow->path) ||
        !pIn->Text(&pRow->original))
        return false;
    pRow->size = size;
    pRow->deleted = static_cast<time_t>(static_cast<int64_t>(deleted));
    pRow->mtime = static_cast<time_t>(static_cast<int64_t>(mtime));
    pRow->type = kTypes[bits & 3];
    pRow->stamped = (bits & 4) != 0;
    pRow->cut = (bits & 8) != 0;
    pRow->known = (bits & 16) != 0;
    pRow->uid = static_cast<uid_t>(bits >> 32);
    return true;
}

// 64-bit keyed hashes (SipHash-2-4) of a record's bin path and inode: the
// key is drawn at random per run, so names a user picks cannot be made to
// meet another file's.
class KeyHash {
public:
    KeyHash() {
        if (getrandom(k_, sizeof(k_), 0) != static_cast<ssize_t>(sizeof(k_))) {
            k_[0] = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(time(nullptr));
            k_[1] = reinterpret_cast<uintptr_t>(this) * 0xC2B2AE3D27D4EB4Full;
        }
    }
    uint64_t operator()(const std::string &path, uint64_t inode) const {
        uint64_t v0 = 0x736f6d6570736575ull ^ k_[0], v1 = 0x646f72616e646f6dull ^ k_[1];
        uint64_t v2 = 0x6c7967656e657261ull ^ k_[0], v3 = 0x7465646279746573ull ^ k_[1];
        auto rounds = [&](int n) {
            for (int i = 0; i < n; ++i) {
                v0 += v1, v1 = Rot(v1, 13), v1 ^= v0, v0 = Rot(v0, 32);
                v2 += v3, v3 = Rot(v3, 16), v3 ^= v2;
                v0 += v3, v3 = Rot(v3, 21), v3 ^= v0;
                v2 += v1, v1 = Rot(v1, 17), v1 ^= v2, v2 = Rot(v2, 32);
            }
        };
        auto block = [&](uint64_t m) {
            v3 ^= m;
            rounds(2);
            v0 ^= m;
        };
        block(inode);
        const size_t n = path.size();
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t m = 0;
            for (int b = 0; b < 8; ++b)
                m |= static_cast<uint64_t>(static_cast<unsigned char>(path[i + b])) << (8 * b);
            block(m);
        }
        uint64_t last = static_cast<uint64_t>(n + 8) << 56;
        for (int b = 0; i + b < n; ++b)
            last |= static_cast<uint64_t>(static_cast<unsigned char>(path[i + b])) << (8 * b);
        block(last);
        v2 ^= 0xFF;
        rounds(4);
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    static uint64_t Rot(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    uint64_t k_[2];
};

// What one journal record says of the entry (bin path, inode) it names: the
// record of a file put into the bin, or of one leaving it.
struct EntryRecord {
    std::string binRel;
    uint64_t inode = 0;
    uint64_t seq = 0;  // its place in the journal
    int64_t time = 0;
    uint32_t uid = 0;
    bool entered = false;
    std::string original;  // the original path, when it is not the bin path's
};

size_t SpillCost(const EntryRecord &e) {
    return sizeof(EntryRecord) + (e.binRel.capacity() > 15 ? e.binRel.capacity() + 1 : 0) +
           (e.original.capacity() > 15 ? e.original.capacity() + 1 : 0);
}
void SpillEncode(const EntryRecord &e, std::string *pOut) {
    PutU64(pOut, e.inode);
    PutU64(pOut, e.seq);
    PutU64(pOut, static_cast<uint64_t>(e.time));
    PutU64(pOut, e.uid | (e.entered ? (1ull << 32) : 0));
    PutText(pOut, e.binRel);
    PutText(pOut, e.original);
}
bool SpillDecode(SpillReader *pIn, EntryRecord *pE) {
    uint64_t time = 0, bits = 0;
    if (!pIn->U64(&pE->inode) || !pIn->U64(&pE->seq) || !pIn->U64(&time) || !pIn->U64(&bits) ||
        !pIn->Text(&pE->binRel) || !pIn->Text(&pE->original))
        return false;
    pE->time = static_cast<int64_t>(time);
    pE->uid = static_cast<uint32_t>(bits);
    pE->entered = (bits >> 32) != 0;
    return true;
}

// The order of (bin path, inode), and of the journal within one.
int CompareEntryKey(const std::string &binRel, uint64_t inode, const std::string &binRel2, uint64_t inode2) {
    const int c = binRel.compare(binRel2);
    if (c != 0)
        return c;
    return inode < inode2 ? -1 : inode > inode2 ? 1 : 0;
}
bool EntryLess(const EntryRecord &a, const EntryRecord &b) {
    const int c = CompareEntryKey(a.binRel, a.inode, b.binRel, b.inode);
    return c != 0 ? c < 0 : a.seq < b.seq;
}

// What the journal says of the files that are in the bin now, for the plain
// list: per (bin path, inode), the last record that names it, when that put
// the file in (a later record of it leaving, or of the entry coming back,
// supersedes an earlier one). The records are sorted by that key in bounded
// memory: a journal whose files in the bin fit the budget is looked up in
// memory (Find); a larger one is read back in key order (Next) to be merged
// with the bin's rows sorted the same way.
class JournalEntries {
public:
    JournalEntries() : sorter_(EntryLess, 2u << 20, Compact) {}

    void Add(const JournalRecord &r) {
        if (r.binRel.compare(0, strlen(kBinPrefix), kBinPrefix) != 0)
            return;
        const bool entered = JournalKindEntered(r.kind);
        if (!entered && !vornrecycle::JournalKindLeft(r.kind))
            return;
        if (!entered && !sorter_.Spilled() && sorter_.Memory().empty())
            return;  // nothing before it to supersede
        EntryRecord e;
        e.binRel = r.binRel;
        e.inode = r.inode;
        e.seq = seq_++;
        e.time = r.time;
        e.uid = r.uid;
        e.entered = entered;
        if (entered && r.binRel.compare(strlen(kBinPrefix), std::string::npos, r.origRel) != 0)
            e.original = r.origRel;
        sorter_.Add(std::move(e));
    }
    void Finish() { sorter_.Finish(); }
    bool Empty() const { return !sorter_.Spilled() && sorter_.Memory().empty(); }
    bool InMemory() const { return !sorter_.Spilled(); }

    // In memory: the entry of (binRel, inode), or null.
    const EntryRecord *Find(const std::string &binRel, uint64_t inode) const {
        const std::vector<EntryRecord> &v = sorter_.Memory();
        auto it = std::lower_bound(v.begin(), v.end(), 0, [&](const EntryRecord &e, int) {
            return CompareEntryKey(e.binRel, e.inode, binRel, inode) < 0;
        });
        return it != v.end() && CompareEntryKey(it->binRel, it->inode, binRel, inode) == 0 ? &*it : nullptr;
    }

    // Read back: the next entry in key order, only the ones whose last
    // record put the file in.
    bool Next(EntryRecord *pOut) {
        for (;;) {
            if (!pending_ && !sorter_.Next(&next_))
                return false;
            EntryRecord cur = std::move(next_);
            pending_ = false;
            while (sorter_.Next(&next_)) {
                if (CompareEntryKey(next_.binRel, next_.inode, cur.binRel, cur.inode) != 0) {
                    pending_ = true;
                    break;
                }
                cur = std::move(next_);
            }
            if (cur.entered) {
                *pOut = std::move(cur);
                return true;
            }
        }
    }
    bool Failed() const { return sorter_.Failed(); }

private:
    // A sorted run keeps the last record of each entry; with no run set
    // aside before it, a record of leaving supersedes nothing and goes too.
    static void Compact(std::vector<EntryRecord> *pV, bool blSpilledBefore) {
        std::vector<EntryRecord> &v = *pV;
        size_t out = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            if (i + 1 < v.size() && CompareEntryKey(v[i].binRel, v[i].inode, v[i + 1].binRel, v[i + 1].inode) == 0)
                continue;
            if (!v[i].entered && !blSpilledBefore)
                continue;
            if (out != i)
                v[out] = std::move(v[i]);
            ++out;
        }
        v.resize(out);
    }

    SpillSorter<EntryRecord> sorter_;
    uint64_t seq_ = 0;
    bool pending_ = false;
    EntryRecord next_;
};

// Credits row with what entry e says of it, when e is the record of its
// current stay.
void Credit(const EntryRecord &e, Row *pRow) {
    if (!RecordOfThisStay(e.time, pRow->stamped ? pRow->deleted : 0))
        return;
    pRow->known = true;
    pRow->uid = e.uid;
    pRow->original = e.original;
}

void PrintHeader(bool *pHeaded) {
    if (*pHeaded)
        return;
    printf("  %-19s %-10s %10s  %-12s %s\n", "DELETED", "", "SIZE", "BY", "PATH");
    *pHeaded = true;
}

void PrintRow(const std::string &binJson, const Row &row, bool json, bool *pHeaded) {
    if (json) {
        // "deleted" is the stamp or null; "judged" is the time the cleaner
        // goes by (the later of mtime and ctime without one). "by" is the
        // deleter's name (its uid when it has none), null without a record.
        const std::string by = row.known ? JsonString(JournalUserName(row.uid)) : "null";
        const std::string uid = row.known ? std::to_string(static_cast<unsigned long>(row.uid)) : "null";
        const std::string original =
            row.known ? JsonString(row.original.empty() ? row.path : row.original) : "null";
        printf("{\"bin\":%s,\"path\":%s,\"type\":\"%s\",\"size\":%llu,\"deleted\":%s,\"judged\":%lld,"
               "\"mtime\":%lld%s,\"by\":%s,\"uid\":%s,\"original\":%s}\n",
               binJson.c_str(), JsonString(row.path).c_str(), row.type, row.size,
               row.stamped ? std::to_string(static_cast<long long>(row.deleted)).c_str() : "null",
               static_cast<long long>(row.deleted), static_cast<long long>(row.mtime),
               row.cut ? ",\"path_shortened\":true" : "", by.c_str(), uid.c_str(), original.c_str());
        return;
    }
    PrintHeader(pHeaded);
    std::string shown = LineText(row.path);
    if (strcmp(row.type, "file") != 0)
        shown.append(" (").append(row.type).append(")");
    if (row.cut)
        shown += " (path shortened)";
    if (!row.original.empty())
        shown += " (from " + LineText(row.original) + ")";
    printf("  %-19s %-10s %10s  %-12s %s\n", FormatTime(row.deleted).c_str(), row.stamped ? "" : "(no stamp)",
           FormatSize(row.size).c_str(), row.known ? LineText(JournalUserName(row.uid)).c_str() : "?", shown.c_str());
}

// Counts a row in the totals.
void Count(const Row &row, ListTotals *pTotals) {
    if (strcmp(row.type, "other") == 0) {
        ++pTotals->others;
        return;
    }
    ++pTotals->files;
    pTotals->bytes += row.size;
    if (!row.stamped)
        ++pTotals->unstamped;
}

// The "@eaDir" of the directory whose entries the walk reports, opened once
// for them (never through a link) and held while they come, so a stamp
// costs the reads of the stamp itself. The directory is told by the
// walker's descriptor of it together with its path: after a directory is
// entered (Forget) a descriptor number may be given again to another one,
// and the entries that follow a subdirectory's are its parent's, whose path
// differs.
class EaDirCache {
public:
    // The stamp of the regular file item (0: none).
    time_t Stamp(const vornrecycle::WalkItem &item) {
        if (item.blPathCut)
            return StampAt(item.parentFd, item.szName);  // no path to tell the directory by
        const size_t nameLen = strlen(item.szName), pathLen = strlen(item.szPath);
        const size_t dirLen = pathLen > nameLen ? pathLen - nameLen - 1 : 0;
        if (item.parentFd != dirFd_ || dir_.size() != dirLen || dir_.compare(0, dirLen, item.szPath, dirLen) != 0) {
            dirFd_ = item.parentFd;
            dir_.assign(item.szPath, dirLen);
            // No "@eaDir" (or anything but a directory there): no stamps.
            ea_ = vornrecycle::OpenDirAt(item.parentFd, VORN_EA_DIR);
        }
        time_t t = 0;
        if (!ea_.valid() || vornrecycle::DtimeGetInEaDir(ea_.get(), item.szName, &t) != 0)
            return 0;
        return t;
    }
    void Forget() {
        dirFd_ = -1;
        ea_.reset();
    }

private:
    int dirFd_ = -1;
    std::string dir_;
    UniqueFd ea_;
};

// Fills the row's entry fields from its status; stamp gives the stamp of a
// regular file (0: none).
template <class StampFn>
void FillRow(const struct stat &st, const StampFn &stamp, Row *pRow) {
    pRow->type = S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
    pRow->size = static_cast<unsigned long long>(st.st_size);
    pRow->mtime = st.st_mtime;
    pRow->inode = static_cast<uint64_t>(st.st_ino);
    // Without a stamp the cleaner goes by the later of the modification
    // and status-change times (the move into the bin set the latter).
    pRow->deleted = std::max(st.st_mtime, st.st_ctime);
    pRow->stamped = false;
    if (S_ISREG(st.st_mode)) {
        const time_t t = stamp();
        if (t != 0) {
            pRow->deleted = t;
            pRow->stamped = true;
        }
    }
}

bool PathMatches(const ListOptions &o, const std::string &original) {
    return o.filter.glob.empty() || fnmatch(o.filter.glob.c_str(), original.c_str(), FNM_PATHNAME) == 0;
}

// a before b in PathSortKey order ('/' sorts before every other byte), with
// no key built.
bool PathKeyLess(const std::string &a, const std::string &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
        const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Prints one row, or, to be sorted, sets it aside (in bounded memory).
// kFound prints in the order the rows were found (their seq) once all are
// in, for rows that reach the sink in another order.
class RowSink {
public:
    enum class Order { kAsTaken, kFound, kTime, kSize, kPath };

    RowSink(const std::string &bin, const ListOptions &o, ListTotals *pTotals, Order order)
        : o_(o), totals_(pTotals), binJson_(o.json ? JsonString(bin) : std::string()), order_(order) {
        if (!o.json)
            printf("bin %s\n", LineText(bin).c_str());
        if (order_ != Order::kAsTaken)
            sorted_.reset(new SpillSorter<Row>(Less(order_)));
    }
    static Order OrderOf(SortBy s, bool blFoundOrder) {
        switch (s) {
        case SortBy::kTime: return Order::kTime;
        case SortBy::kSize: return Order::kSize;
        case SortBy::kPath: return Order::kPath;
        default: return blFoundOrder ? Order::kFound : Order::kAsTaken;
        }
    }
    void Take(Row &&row) {
        Count(row, totals_);
        if (!sorted_)
            PrintRow(binJson_, row, o_.json, &headed_);
        else
            sorted_->Add(std::move(row));
    }
    // Prints the rows set aside in the asked order: oldest first, largest
    // first, or by path as a listing directory by directory; ties in the
    // order they were found. False when they could not be read back (said).
    bool Finish() {
        if (!sorted_)
            return true;
        sorted_->Finish();
        Row row;
        while (sorted_->Next(&row))
            PrintRow(binJson_, row, o_.json, &headed_);
        if (sorted_->Failed()) {
            Failure("cannot read back the rows set aside in a temporary file to be sorted");
            return false;
        }
        return true;
    }

private:
    static SpillSorter<Row>::Less Less(Order order) {
        switch (order) {
        case Order::kTime:
            return [](const Row &a, const Row &b) {
                if (a.deleted != b.deleted)
                    return a.deleted < b.deleted;
                const int c = a.path.compare(b.path);
                return c != 0 ? c < 0 : a.seq < b.seq;
            };
        case Order::kSize:
            return [](const Row &a, const Row &b) {
                if (a.size != b.size)
                    return a.size > b.size;
                const int c = a.path.compare(b.path);
                return c != 0 ? c < 0 : a.seq < b.seq;
            };
        case Order::kPath:
            return [](const Row &a, const Row &b) {
                if (PathKeyLess(a.path, b.path))
                    return true;
                if (PathKeyLess(b.path, a.path))
                    return false;
                return a.seq < b.seq;
            };
        default: return [](const Row &a, const Row &b) { return a.seq < b.seq; };
        }
    }

    const ListOptions &o_;
    ListTotals *totals_;
    const std::string binJson_;
    Order order_;
    bool headed_ = false;
    std::unique_ptr<SpillSorter<Row>> sorted_;
};

// Reads the journal of the share (or home) at holder, telling fn each
// record; false (and says why) when it is there and cannot be read. A
// missing journal is an empty one.
bool ReadJournal(const std::string &holder, const std::string &label,
                 const std::function<bool(const JournalRecord &)> &fn) {
    uint64_t skipped = 0;
    if (vornrecycle::JournalReadShare(holder.c_str(), fn, &skipped) != 0) {
        if (errno == ENOENT)
            return true;
        Failure("cannot read the deletion journal of " + label + " (" + holder + "): " + strerror(errno));
        return false;
    }
    if (skipped) {
        fflush(stdout);
        fprintf(stderr, "vornrecycle: %llu damaged bytes of the deletion journal of %s were skipped\n",
                static_cast<unsigned long long>(skipped), label.c_str());
    }
    return true;
}

// The rows below the bin binFd as the walk finds them, a directory's entries
// in the order it lists them, each told to fn (with seq counting from 0).
// Links are rows, never followed; a directory on another mount (a bind
// mount of the same volume too) is not entered; attribute directories and
// the bin's folder file are not rows; what could not be read is said on
// standard error and counted.
template <class RowFn>
void WalkRows(const std::string &bin, int binFd, ListTotals *pTotals, const RowFn &fn) {
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;  // the stamps are shown with their files
    opts.folderFile = vornrecycle::FolderFile::kSkip;
    opts.nMaxFds = WalkFdBudget();
    EaDirCache ea;
    uint64_t seq = 0;
    (void)vornrecycle::Walk(binFd, opts, [&](const vornrecycle::WalkItem &item) {
        switch (item.kind) {
        case vornrecycle::WalkKind::kFile:
        case vornrecycle::WalkKind::kFolderFile:
        case vornrecycle::WalkKind::kLink:
        case vornrecycle::WalkKind::kOther: break;
        case vornrecycle::WalkKind::kMount: ++pTotals->mounts; return vornrecycle::WalkStep::kContinue;
        case vornrecycle::WalkKind::kError:
            SayUnread(bin, item.szPath, item.iErrno);
            ++pTotals->unread;
            return vornrecycle::WalkStep::kContinue;
        default:
            ea.Forget();  // a directory is entered: its entries come next
            return vornrecycle::WalkStep::kContinue;
        }
        Row row;
        row.path = item.szPath;
        row.cut = item.blPathCut;
        row.seq = seq++;
        FillRow(*item.pSt, [&] { return ea.Stamp(item); }, &row);
        fn(std::move(row));
        return vornrecycle::WalkStep::kContinue;
    });
}

// The plain list of one bin: its rows with the deleters the journal names.
// A journal whose entries fit in memory is looked up as the walk goes and
// the rows come out as they are found; a larger one is merged with the
// bin's rows, both sorted by (bin path, inode) in bounded memory, and the
// rows come out in the order they were found all the same.
bool BinRows(const std::string &bin, int binFd, JournalEntries *pEntries, const ListOptions &o, RowSink *pSink,
             ListTotals *pTotals) {
    auto take = [&](Row &&row) {
        if (PathMatches(o, row.original.empty() ? row.path : row.original))
            pSink->Take(std::move(row));
    };
    if (pEntries->InMemory()) {
        std::string binRel;  // one buffer for every row's journal path
        WalkRows(bin, binFd, pTotals, [&](Row &&row) {
            if (!row.cut && !pEntries->Empty()) {
                binRel.assign(kBinPrefix).append(row.path);
                if (const EntryRecord *e = pEntries->Find(binRel, row.inode))
                    Credit(*e, &row);
            }
            take(std::move(row));
        });
        return true;
    }
    SpillSorter<Row> byKey([](const Row &a, const Row &b) {
        const int c = CompareEntryKey(a.path, a.inode, b.path, b.inode);
        return c != 0 ? c < 0 : a.seq < b.seq;
    });
    WalkRows(bin, binFd, pTotals, [&](Row &&row) { byKey.Add(std::move(row)); });
    byKey.Finish();
    EntryRecord e;
    bool has = pEntries->Next(&e);
    std::string binRel;
    Row row;
    while (byKey.Next(&row)) {
        if (!row.cut) {
            binRel.assign(kBinPrefix).append(row.path);
            while (has && CompareEntryKey(e.binRel, e.inode, binRel, row.inode) < 0)
                has = pEntries->Next(&e);
            if (has && CompareEntryKey(e.binRel, e.inode, binRel, row.inode) == 0)
                Credit(e, &row);
        }
        take(std::move(row));
    }
    if (byKey.Failed() || pEntries->Failed()) {
        Failure("cannot read back the rows and journal records set aside in a temporary file");
        return false;
    }
    return true;
}

// The rows of the journal's records that match the options, in the
// journal's order, each looked up in the bin binFd: the entry must be there
// with the record's inode, and the record must be the last one of that bin
// path and inode (a later one says the file left, or that the same inode
// came back at the same path for someone else). Two reads of the journal:
// the first finds the candidates, keeping a keyed hash, the time and the uid
// of each (about 50 bytes per matching file still in the bin), and drops
// those a later record supersedes; the second prints them. Memory does not
// grow with the journal's length (unless the rows are to be sorted).
bool JournalRows(const std::string &holder, const std::string &label, int binFd, const ListOptions &o,
                 RowSink *pSink) {
    struct Candidate {
        int64_t time;
        uint32_t uid;
        bool valid;
        bool done;
    };
    std::unordered_map<uint64_t, Candidate> cand;
    KeyHash hash;
    BinProbe probe(binFd);
    struct stat st;
    auto wanted = [&o](const JournalRecord &r) {
        return JournalKindEntered(r.kind) && o.filter.Matches(r);
    };
    uint64_t seq = 0;
    const bool read = ReadJournal(holder, label, [&](const JournalRecord &r) {
        if (!JournalKindEntered(r.kind) && !vornrecycle::JournalKindLeft(r.kind))
            return true;
        if (r.binRel.compare(0, strlen(kBinPrefix), kBinPrefix) != 0)
            return true;
        const bool want = wanted(r);
        if (!want && cand.empty())
            return true;
        const uint64_t key = hash(r.binRel, r.inode);
        if (want && probe.Find(r.binRel, r.inode, &st) &&
            RecordOfThisStay(r.time, S_ISREG(st.st_mode) ? StampAt(probe.ParentFd(), probe.Name().c_str()) : 0)) {
            cand[key] = Candidate{r.time, r.uid, true, false};
            return true;
        }
        const auto it = cand.find(key);
        if (it != cand.end())
            it->second.valid = false;
        return true;
    });
    if (!read || cand.empty())
        return read;
    return ReadJournal(holder, label, [&](const JournalRecord &r) {
        if (!wanted(r) || r.binRel.compare(0, strlen(kBinPrefix), kBinPrefix) != 0)
            return true;
        const auto it = cand.find(hash(r.binRel, r.inode));
        if (it == cand.end() || !it->second.valid || it->second.done || it->second.time != r.time ||
            it->second.uid != r.uid)
            return true;
        it->second.done = true;
        if (!probe.Find(r.binRel, r.inode, &st))
            return true;  // gone meanwhile
        Row row;
        row.path = r.binRel.substr(strlen(kBinPrefix));
        FillRow(st, [&] { return StampAt(probe.ParentFd(), probe.Name().c_str()); }, &row);
        row.seq = seq++;
        row.known = true;
        row.uid = r.uid;
        if (r.origRel != row.path)
            row.original = r.origRel;
        pSink->Take(std::move(row));
        return true;
    });
}

// Opens szName of the directory at parent, never through a link at either
// step's last component. *pParentGone says the directory that holds the bin
// could not be opened (then *pErr is its errno).
UniqueFd OpenBin(const std::string &parent, int *pErr, bool *pParentGone) {
    *pParentGone = false;
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid()) {
        *pErr = errno;
        *pParentGone = true;
        return parentFd;
    }
    UniqueFd fd = vornrecycle::OpenDirAt(parentFd.get(), kBinName);
    *pErr = fd.valid() ? 0 : errno;
    return fd;
}

// Takes the options of list; false (with the usage error's status) on a bad
// one.
bool ListOptionsOf(const Args &a, ListOptions *pOut, int *pStatus) {
    ListOptions &o = *pOut;
    o.json = a.Has("--json");
    if (!ParseJournalFilter("list", a, &o.filter, pStatus))
        return false;
    if (a.Has("--sort")) {
        const std::string s = a.Value("--sort");
        if (s == "time")
            o.sort = SortBy::kTime;
        else if (s == "size")
            o.sort = SortBy::kSize;
        else if (s == "path")
            o.sort = SortBy::kPath;
        else {
            *pStatus = UsageError("list", "--sort takes time, size or path, not '" + s + "'");
            return false;
        }
    }
    return true;
}

}  // namespace

int CmdList(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("list", argc, argv,
                   {{"--json", false}, {"--by", true}, {"--since", true}, {"--until", true}, {"--path", true},
                    {"--sort", true}},
                   &a, &status))
        return status;
    if (a.operands.size() != 1)
        return UsageError("list", a.operands.empty() ? "give the share name (or home)" : "give one share only");
    ListOptions o;
    if (!ListOptionsOf(a, &o, &status))
        return status;
    const bool json = o.json;
    const std::string name = a.operands[0];
    std::vector<std::string> homes;  // directories that hold the bins
    std::string label;
    if (strcasecmp(name.c_str(), "home") == 0) {
        ClearError();
        // The enumeration may move the list: it is owned once the call is back.
        PVSZLIST raw = VLIBCSzListAlloc(64);
        const int n = raw ? VORNServiceHomeEnumRecyclePath(&raw) : -1;
        std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
        if (n < 0)
            return Failure("cannot list the bins of the homes");
        for (int i = 0; i < raw->nItem; ++i) {
            std::string bin = VLIBCSzListGet(raw, i);
            homes.push_back(bin.substr(0, bin.rfind('/')));
        }
        label = "the homes";
    } else {
        ShareInfo share;
        if (!LookUpShare(name, &share) || !ShareDirUsable(share))
            return 1;
        homes.push_back(share.path);
        label = "share " + share.name;
    }

    StreamRows();
    ListTotals totals;
    size_t nBins = 0;
    int failures = 0;
    for (const std::string &home : homes) {
        const std::string bin = home + "/" + kBinName;
        const std::string binLabel = homes.size() == 1 ? label : "the home " + home;
        int err = 0;
        bool parentGone = false;
        UniqueFd binFd = OpenBin(home, &err, &parentGone);
        if (!binFd.valid()) {
            if (err == ENOENT && !parentGone)
                continue;  // no bin yet: nothing in it
            ClearError();
            if (parentGone) {
                Failure("cannot open the directory of " + label + ": " + home + ": " + strerror(err));
                ++failures;
                continue;
            }
            Failure("cannot open the bin of " + label + ": " + bin + ": " + strerror(err));
            ++failures;
            continue;
        }
        if (o.FromJournal()) {
            RowSink sink(bin, o, &totals, RowSink::OrderOf(o.sort, false));
            if (!JournalRows(home, binLabel, binFd.get(), o, &sink))
                ++failures;
            if (!sink.Finish())
                ++failures;
        } else {
            // A journal that cannot be read (without root, say) leaves the
            // deleters unknown; the bin is listed all the same.
            JournalEntries entries;
            uint64_t skipped = 0;
            if (vornrecycle::JournalReadShare(home.c_str(), [&entries](const JournalRecord &r) {
                    entries.Add(r);
                    return true;
                }, &skipped) != 0 && errno != ENOENT) {
                fflush(stdout);
                fprintf(stderr, "vornrecycle: cannot read the deletion journal of %s (%s): %s; deleters shown as ?\n",
                        binLabel.c_str(), home.c_str(), strerror(errno));
            } else if (skipped) {
                fflush(stdout);
                fprintf(stderr, "vornrecycle: %llu damaged bytes of the deletion journal of %s were skipped\n",
                        static_cast<unsigned long long>(skipped), binLabel.c_str());
            }
            entries.Finish();
            RowSink sink(bin, o, &totals, RowSink::OrderOf(o.sort, !entries.InMemory()));
            if (!BinRows(bin, binFd.get(), &entries, o, &sink, &totals))
                ++failures;
            if (!sink.Finish())
                ++failures;
        }
        ++nBins;
    }

    const unsigned long long total = totals.bytes;
    const long files = totals.files, others = totals.others, unstamped = totals.unstamped, mounts = totals.mounts,
               unread = totals.unread;
    if (!json) {
        // After a failure the failure line says it, not "nothing".
        if (files == 0 && others == 0) {
            if (failures == 0)
                printf("nothing in the bins of %s%s\n", label.c_str(),
                       o.FromJournal() || !o.filter.glob.empty() ? " that matches" : "");
        } else {
            printf("%ld file%s, %s (%llu bytes) in %zu bin%s of %s", files, files == 1 ? "" : "s",
                   FormatSize(total).c_str(), total, nBins, nBins == 1 ? "" : "s", label.c_str());
        }
        if (files && unstamped)
            printf("; %ld without a deletion stamp (the later of modification and change time shown)", unstamped);
        if (files || others)
            printf("\n");
        if (others)
            printf("%ld other entr%s (FIFOs, sockets, devices) in the bins\n", others, others == 1 ? "y" : "ies");
        if (mounts)
            printf("%ld mount point%s in the bins not entered\n", mounts, mounts == 1 ? "" : "s");
    }
    fflush(stdout);
    if (unread) {
        SayUnreadTotal(static_cast<unsigned long long>(unread), label, "the list is not complete");
        return 1;
    }
    return failures ? 1 : 0;
}

}  // namespace vorncli
