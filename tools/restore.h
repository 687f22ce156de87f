// Putting a file of a bin back where it was, as restore and undo do it
// (cmd_restore.cpp).
#ifndef VORN_TOOL_RESTORE_H
#define VORN_TOOL_RESTORE_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cli.h"
#include "internal/recycle_journal.h"
#include "internal/unique.h"

namespace vorncli {

// Where a restore works: a share or a user's home, with its bin, both held
// open for every file restored. Each file put back is recorded in the bin's
// journal as having left it (restored), a batch at a time: Flush writes
// what is pending (the destructor too).
struct Place {
    std::string label;  // "share work", "home alice"
    std::string path;   // of the share or the home
    vornrecycle::UniqueFd rootFd;
    vornrecycle::UniqueFd binFd;

    Place() = default;
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    ~Place() { Flush(); }
    void Restored(const std::string &binRel, const struct stat &st, const std::string &dstRel) const;
    void Flush() const;

private:
    mutable std::unique_ptr<vornrecycle::JournalWriter> journal_;
    mutable std::vector<vornrecycle::JournalRecord> pending_;
};

enum class Outcome { kRestored, kInTheWay, kGone, kFailed };

// Answers of OwnerMayWrite for one run, by the directory's identity and the
// bits the answer depends on (its owner, group and mode), so a run that puts
// many files into one directory asks once.
class OwnerWriteCache {
public:
    int MayWrite(int dirFd, uid_t uid);

private:
    std::map<std::tuple<dev_t, ino_t, uid_t, uid_t, gid_t, mode_t>, int> answers_;
};

// The directories of the last file a run restored, held for the next one:
// undo puts many files of one directory back in a row. A directory renamed
// by its owner meanwhile goes on getting the files that follow (where it is
// now, which she may write); nothing is followed or replaced either way.
struct RestoreDirs {
    std::string srcDir;  // below the bin
    vornrecycle::UniqueFd srcFd;
    std::vector<ChainDir> chain;  // the owners on the way to it
    std::string dstDir;           // below the share
    vornrecycle::UniqueFd dstFd;
};

// How RestoreOne works beyond restore's own way.
struct RestoreHow {
    // When not 0: the bin file must still be this inode (the one the journal
    // recorded); a file or link that took its place is not restored (kGone).
    uint64_t inode = 0;
    // Missing parent directories get the owner, group and mode of the bin
    // directories they correspond to (the bin keeps those of the originals).
    bool binDirRights = false;
    // Says what would be done, changes nothing.
    bool dryRun = false;
    // When set and a file (no directory) is in the way: called with the
    // target's relative path to move it away first (into the bin); false
    // when that failed (and was said).
    std::function<bool(const std::string &)> moveAside;
    // What an in-the-way refusal suggests ("give --to").
    std::string inTheWayHint = "give --to";
    // No message for a file gone from the bin (the caller says it).
    bool quietGone = false;
    // Paths written with control bytes and "\" as \xHH (paths from the
    // journal, which users named).
    bool escapePaths = false;
    OwnerWriteCache *pOwnerCache = nullptr;
    RestoreDirs *pDirs = nullptr;
};

// Opens the share's directory and its bin; prints the failure and returns
// false when it cannot.
bool OpenShare(const ShareInfo &share, Place *pPlace);

/*
** Restores binRel of the place's bin to dstRel of the place, with the
** rights checks for the file's owner, and prints what it did or why not.
** *pIncomplete: a tree came back with parts of it left in the bin.
*/
Outcome RestoreOne(const Place &place, const std::string &binRel, const std::string &dstRel, bool *pIncomplete,
                   const RestoreHow &how = RestoreHow());

// text with control bytes, DEL and "\" written \xHH (other bytes, UTF-8
// among them, as they are).
std::string EscapeControls(const std::string &text);

}  // namespace vorncli

#endif
