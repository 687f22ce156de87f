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
#include "internal/recycle_journal.h"
#include "internal/walk.h"
#include "journal_args.h"
#include "journal_view.h"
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
};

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

// What the journal says of the files that are in the bin now, for the plain
// list: per (bin path, inode) of a record that put a file in and has no
// later record of it leaving, the record's uid and time, and its original
// path when that is not the bin path's. About 50 bytes a file, plus the
// original path of a numbered one; a file that left costs nothing once its
// record of leaving is read (its original path text stays until the end).
class JournalIndex {
public:
    struct Entry {
        int64_t time;
        uint32_t uid;
        uint32_t original;  // index into originals_, or kNone
    };
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    void Add(const JournalRecord &r) {
        if (r.binRel.compare(0, strlen(kBinPrefix), kBinPrefix) != 0)
            return;
        const uint64_t key = hash_(r.binRel, r.inode);
        if (!JournalKindEntered(r.kind)) {
            if (vornrecycle::JournalKindLeft(r.kind))
                map_.erase(key);
            return;
        }
        Entry e{r.time, r.uid, kNone};
        if (r.binRel.compare(strlen(kBinPrefix), std::string::npos, r.origRel) != 0) {
            e.original = static_cast<uint32_t>(originals_.size());
            originals_.push_back(r.origRel);
        }
        map_[key] = e;
    }
    const Entry *Find(const std::string &binRel, uint64_t inode) const {
        const auto it = map_.find(hash_(binRel, inode));
        return it == map_.end() ? nullptr : &it->second;
    }
    const std::string &Original(const Entry &e) const { return originals_[e.original]; }

private:
    KeyHash hash_;
    std::unordered_map<uint64_t, Entry> map_;
    std::vector<std::string> originals_;
};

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

// Fills the row's entry fields from its status; the stamp of a regular file
// is read through the held directory dirFd, which holds szName.
void FillRow(const struct stat &st, int dirFd, const char *szName, Row *pRow) {
    pRow->type = S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
    pRow->size = static_cast<unsigned long long>(st.st_size);
    pRow->mtime = st.st_mtime;
    // Without a stamp the cleaner goes by the later of the modification
    // and status-change times (the move into the bin set the latter).
    pRow->deleted = std::max(st.st_mtime, st.st_ctime);
    pRow->stamped = false;
    if (S_ISREG(st.st_mode)) {
        const time_t t = StampAt(dirFd, szName);
        if (t != 0) {
            pRow->deleted = t;
            pRow->stamped = true;
        }
    }
}

bool PathMatches(const ListOptions &o, const std::string &original) {
    return o.filter.glob.empty() || fnmatch(o.filter.glob.c_str(), original.c_str(), FNM_PATHNAME) == 0;
}

// Prints (or, to be sorted, keeps) one row.
class RowSink {
public:
    RowSink(const std::string &bin, const ListOptions &o, ListTotals *pTotals)
        : o_(o), totals_(pTotals), binJson_(o.json ? JsonString(bin) : std::string()) {
        if (!o.json)
            printf("bin %s\n", LineText(bin).c_str());
    }
    void Take(Row &&row) {
        Count(row, totals_);
        if (o_.sort == SortBy::kNone)
            PrintRow(binJson_, row, o_.json, &headed_);
        else
            rows_.push_back(std::move(row));
    }
    // Prints the kept rows in the asked order: oldest first, largest first,
    // or by path as a listing directory by directory.
    void Finish() {
        if (o_.sort == SortBy::kNone)
            return;
        auto cmp = [this](const Row &a, const Row &b) {
            switch (o_.sort) {
            case SortBy::kTime: return a.deleted != b.deleted ? a.deleted < b.deleted : a.path < b.path;
            case SortBy::kSize: return a.size != b.size ? a.size > b.size : a.path < b.path;
            default: return PathSortKey(a.path) < PathSortKey(b.path);
            }
        };
        std::stable_sort(rows_.begin(), rows_.end(), cmp);
        for (const Row &row : rows_)
            PrintRow(binJson_, row, o_.json, &headed_);
        rows_.clear();
    }

private:
    const ListOptions &o_;
    ListTotals *totals_;
    const std::string binJson_;
    bool headed_ = false;
    std::vector<Row> rows_;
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
// in the order it lists them. Links are rows, never followed; a directory on
// another mount (a bind mount of the same volume too) is not entered;
// attribute directories and the bin's folder file are not rows; what could
// not be read is said on standard error and counted.
void WalkRows(const std::string &bin, int binFd, const JournalIndex &idx, const ListOptions &o, RowSink *pSink,
              ListTotals *pTotals) {
    std::string binRel;  // one buffer for every row's journal path
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;  // the stamps are shown with their files
    opts.folderFile = vornrecycle::FolderFile::kSkip;
    opts.nMaxFds = WalkFdBudget();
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
        default: return vornrecycle::WalkStep::kContinue;
        }
        Row row;
        row.path = item.szPath;
        row.cut = item.blPathCut;
        FillRow(*item.pSt, item.parentFd, item.szName, &row);
        binRel.assign(kBinPrefix).append(item.szPath);
        if (const JournalIndex::Entry *e = item.blPathCut ? nullptr : idx.Find(binRel, item.pSt->st_ino)) {
            if (RecordOfThisStay(e->time, row.stamped ? row.deleted : 0)) {
                row.known = true;
                row.uid = e->uid;
                if (e->original != JournalIndex::kNone)
                    row.original = idx.Original(*e);
            }
        }
        if (!PathMatches(o, row.original.empty() ? row.path : row.original))
            return vornrecycle::WalkStep::kContinue;
        pSink->Take(std::move(row));
        return vornrecycle::WalkStep::kContinue;
    });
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
        FillRow(st, probe.ParentFd(), probe.Name().c_str(), &row);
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
            RowSink sink(bin, o, &totals);
            if (!JournalRows(home, binLabel, binFd.get(), o, &sink))
                ++failures;
            sink.Finish();
        } else {
            // A journal that cannot be read (without root, say) leaves the
            // deleters unknown; the bin is listed all the same.
            JournalIndex idx;
            uint64_t skipped = 0;
            if (vornrecycle::JournalReadShare(home.c_str(), [&idx](const JournalRecord &r) {
                    idx.Add(r);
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
            RowSink sink(bin, o, &totals);
            WalkRows(bin, binFd.get(), idx, o, &sink, &totals);
            sink.Finish();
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
