// What the tool's commands over the deletion journal share: the bin entry a
// record names, found again beneath the bin with no link followed.
#ifndef VORN_TOOL_JOURNAL_VIEW_H
#define VORN_TOOL_JOURNAL_VIEW_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "internal/recycle_journal.h"
#include "internal/unique.h"

namespace vorncli {

// The records' bin paths start with the bin: "#recycle/docs/a.txt".
constexpr char kBinPrefix[] = "#recycle/";

// Finds bin entries by their journal paths beneath the bin held by binFd.
// The directory of the last entry asked for stays open (opened beneath the
// bin with no link followed, on the bin's own mount), so records of one
// directory cost one fstatat each.
class BinProbe {
public:
    explicit BinProbe(int binFd);
    BinProbe(const BinProbe &) = delete;
    BinProbe &operator=(const BinProbe &) = delete;
    // True when binRel ("#recycle/...") names an entry that is no directory
    // and has the inode; *pSt gets its status. The entry can then be read
    // through ParentFd() and Name().
    bool Find(const std::string &binRel, uint64_t inode, struct stat *pSt);
    int ParentFd() const { return dirFd_.get(); }
    const std::string &Name() const { return name_; }

private:
    int binFd_;
    bool dirOk_ = false;
    std::string dir_;  // "" before the first, "." for the bin itself
    std::string name_;
    vornrecycle::UniqueFd dirFd_;
};

// The deletion stamp of the regular file szName of dirFd, read through the
// held directory (0 when it has none).
time_t StampAt(int dirFd, const char *szName);

// Whether a record made at recordTime can be the one of a file whose stamp
// is stamp (0: none). A move stamps the file just before its record is
// written; a stamp later than that says the file entered the bin again after
// the record (the same inode at the same path: put back and deleted again,
// or an inode number the file system gave out again), so the record is of
// an earlier stay.
inline bool RecordOfThisStay(int64_t recordTime, time_t stamp) {
    constexpr int64_t kSlack = 2;  // seconds between the stamp and the record
    return stamp == 0 || static_cast<int64_t>(stamp) <= recordTime + kSlack;
}

// What a kind says, for a line: "deleted", "replaced version",
// "deleted for good", "emptied", "cleaned", "restored", "alarm".
const char *KindWords(vornrecycle::JournalKind k);

}  // namespace vorncli

#endif
