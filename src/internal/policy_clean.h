// The policy cleaner's inner entry and steps, for the tool and the tests.
//
// VORNShareRecycleCleanByPolicy is PolicyClean with the default options.
// The tool runs PolicyClean itself to count what each row came to and to
// offer a dry run; the library keeps its exports as they are.
#ifndef VORN_RECYCLE_POLICY_CLEAN_H
#define VORN_RECYCLE_POLICY_CLEAN_H

#include <stdint.h>

#include <memory>

#include "vornrecycle.h"

struct sqlite3;

namespace vornrecycle {

enum class RowOutcome {
    kDeleted,      // attributes removed and the file unlinked
    kWouldDelete,  // dry run: the policy selects it
    kKept,         // within the budget
    kReserved,     // protected by a size or extension rule
    kRefused,      // the row names nothing below its bin, or a link or mount is on the way
    kFailed,       // attribute removal or unlink failed
};

struct RowReport {
    const char *szBin;   // the bin being cleaned
    const char *szPath;  // the row's path
    uint64_t size;
    RowOutcome outcome;
};

struct PolicyCleanOptions {
    bool blDryRun = false;  // select and report, delete nothing, sweep nothing
    bool blTrace = true;    // the "[Line N]" progress lines on standard error
    void (*onRow)(const RowReport &report, void *pArg) = nullptr;
    void *pArg = nullptr;
};

// The cleaner: 0 when the bins were walked, -1 on a bad argument or a
// failed set-up; failures inside bins are only reported.
int PolicyClean(const char *szShare, const RecyclePolicy *pPolicy, const PolicyCleanOptions &opts);

// ---- the steps, reachable for the tests ----

struct SqliteClose {
    void operator()(sqlite3 *db) const;
};
using UniqueSqlite = std::unique_ptr<sqlite3, SqliteClose>;

// Removes whatever is at szPath and at its "-journal", "-wal" and "-shm"
// companions without following links, creates the file afresh (O_EXCL,
// O_NOFOLLOW, 0600), opens it without following links and creates the
// table. Null after a reported failure.
// *pblNoRoom (when given) tells a failure for want of room on the volume.
UniqueSqlite PolicyDbInit(const char *szPath, bool *pblNoRoom = nullptr);

// Records every regular file and link below the bin szDir; 0, or -1 on a bad
// argument or when szDir cannot be opened.
int FileStatCollect(sqlite3 *db, const char *szDir);

// Runs the reserve rules over the rows below szBin ("<bin>/" prefix);
// 0 or -1.
int ReservePolicyCheck(sqlite3 *db, const char *szBin, RecyclePolicy policy, uint64_t *pnSizeUse);

// The pass of one bin: reserve rules, selection with deletion, sweep; with
// pOpts, under those options (else those of the running call, or the
// defaults).
void BinPolicyClean(sqlite3 *db, const char *szBin, RecyclePolicy policy, const PolicyCleanOptions *pOpts = nullptr);

// The row callbacks: the running total's address, and the bin's deletion
// context. Both refuse a missing context (-1).
int SizeSumCallback(void *pCtx, int nCol, char **rgVal, char **rgName);
int DeleteFileCallback(void *pCtx, int nCol, char **rgVal, char **rgName);

// Removes the directories below szPath that hold nothing but "@eaDir"
// entries and directories of that kind: 0 nothing left, 1 something left,
// -1 bad argument or szPath cannot be opened.
int EmptyDirClean(const char *szPath);

// The database path buffer, emptied.
void PolicyDbPathResetForTests();
// The database path of the last call.
const char *PolicyDbPathForTests();

}  // namespace vornrecycle

#endif
