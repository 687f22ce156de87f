// The file mover's core, shared by the single-file call and the tree walk.
#ifndef VORN_RECYCLE_MOVE_H
#define VORN_RECYCLE_MOVE_H

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/identity.h"
#include "internal/recycle_dircache.h"
#include "internal/recycle_journal.h"
#include "internal/unique.h"

namespace vornrecycle {

struct ExcludeRules;

// Told of each file a tree move deleted for good by the share's exclusion
// rules instead of moving it: its real path below the share, its status as
// inspected, and 0, or -1 with errno when it could not be removed.
using ExcludedFn = std::function<void(const std::string &rel, const struct stat &st, int rc)>;

// One call of a mover: the share it works in, held open, and what it opened
// on the way (the bin, the last target directory), so a tree move opens each
// only once. The caller's identity is saved once per call. The share and
// the bin may be the process's held ones (recycle_dircache.h), checked again
// for this call; so may the target directory where blHoldTargets says so.
struct MoveContext {
    const char *szSharePath = nullptr;  // as the caller gave it; for texts
    SharedFd shareFd;                   // O_PATH directory of the share
    std::string realShare;              // the share as the kernel names it, once needed
    int blCaseless = 0;
    int blAdminOnly = 0;
    IdentityGuard *identity = nullptr;
    bool dropRootAfterEach = false;  // a tree: checks of the next file as the caller
    // A tree: files these rules exclude are deleted for good as the caller
    // instead of moved (internal callers only; the C entries set none).
    const ExcludeRules *exclude = nullptr;
    const ExcludedFn *onExcluded = nullptr;
    bool fatal = false;              // root could not be given up: stop at once

    SharedFd binFd;       // opened on first need, as root
    std::string binName;  // "#recycle" as on disk
    bool blBinHeld = false;  // binFd is the process's held bin; binSt its status
    struct stat binSt;
    std::string targetRel;      // source directory of the cached target
    std::string targetBinRel;   // its place below the bin, names as on disk
    SharedFd targetFd;
    // The held way targetFd is the last directory of (null: not held), and
    // targetFd's device and inode when the check of this call made sure of
    // them (blTargetId).
    std::shared_ptr<const HeldTarget> targetWay;
    bool blTargetId = false;
    dev_t targetDev = 0;
    ino_t targetIno = 0;
    // Single moves (a path's, a front's): the target directory is held for
    // the process's next moves from the same directory. A tree's are not.
    bool blHoldTargets = false;

    // The status of the directory the current file is moved from (held
    // open), which its directory in the bin stands for.
    bool blSrcDirSt = false;
    struct stat srcDirSt;

    // MoveKind::kCopyVersion: the file's content, open (or opened as root
    // through this descriptor when it cannot be read).
    int copyFromFd = -1;

    // MoveKind::kReplaced: the name and the directory (held, its real path
    // the realDir given) whose place in the bin the object takes.
    const char *szPlaceName = nullptr;
    int placeDirFd = -1;

    // What the last successful move made in the bin: its name in targetFd,
    // and its full path (share path, bin, directories, name).
    std::string placedName;
    std::string placedPath;
    uint64_t placedIno = 0;  // the inode of what stands there

    // The bin's journal: the process's writer of it, taken on the first
    // move, or the front's (open for its life) when set; the calling
    // program, when the caller knows it (a front knows its requester's).
    std::shared_ptr<JournalWriter> journal;
    JournalWriter *sharedJournal = nullptr;
    int32_t callerPid = 0;
    const char *szProgram = nullptr;
    // A tree: the records of its files are kept and written a directory (or
    // JournalBatch::kBatch records) at a time, while root; JournalFlush
    // writes the rest.
    bool batchJournal = false;
    std::vector<JournalRecord> pendingRecords;
    std::string pendingDir;
};

// The journal writer of the context's moves (null when none could be had).
JournalWriter *MoveJournal(MoveContext *pCtx);

// Writes the records a tree move still holds, as root for the write when the
// context's identity is not. Never fails the caller.
void JournalFlush(MoveContext *pCtx);

// What a move does with the checked name.
enum class MoveKind {
    kFile,         // renames the regular file into the bin
    kLink,         // renames the symbolic link itself into the bin, never following it
    kLinkVersion,  // hard-links the regular file into the bin as a version; the file stays
    kCopyVersion,  // copies the content of the regular file into a new file of the bin; the file stays
    kReplaced,     // renames a file or link that a rename replaced (the kernel checked the caller's
                   // right then) into the bin, in the place of the name it had (szPlaceName)
};

// Opens the share. Records ERR_STAT_FAILED.
int MoveContextOpen(MoveContext *pCtx, const char *szSharePath, int blCaseless, int blAdminOnly,
                    IdentityGuard *pIdentity);

// Resolves the directory szDir (share-relative, normalised, "" for the share
// itself) beneath the share with the caller's identity: links that stay in
// the share are followed, a path that leaves it fails with
// ERR_BAD_RELATIVE_PATH. *pRealDir gets its real path below the share (an
// "@eaDir" there is refused too). Other failures record ERR_STAT_FAILED.
UniqueFd ResolveDirBeneath(MoveContext *pCtx, const std::string &szDir, std::string *pRealDir, int iFlags);

// The status of szName in dirFd, never following a link; in caseless mode a
// name missing as written is matched ignoring case, and *pReal gets the name
// on disk. 0 or -1.
int StatName(int dirFd, const char *szName, int blCaseless, std::string *pReal, struct stat *pSt);

// What a share-relative path names, resolved for a mover: its parent
// directory held (O_PATH, beneath the share), the name as on disk, its
// status (not following it) and its real path below the share.
struct SourceAt {
    UniqueFd parentFd;
    std::string realDir;   // the parent's real path below the share
    std::string realName;  // the last name as on disk
    std::string realRel;   // realDir joined with realName
    struct stat st;
};

// Resolves the normalised relative path rel with ResolveDirBeneath and
// StatName. 0, or -1 with the failure recorded (ERR_STAT_FAILED when the
// name is not there).
int ResolveSource(MoveContext *pCtx, const std::string &rel, SourceAt *pSrc);

// Moves the regular file szName of parentFd (checked: status *pSt), whose
// directory is realDir below the share, into the bin, or as kind says. Checks
// the caller's right to delete it (except for a copy, which leaves the file
// as it is and makes a new one), becomes root for the work and gives root up
// after when the context says so. The bin name, with the next free number
// when taken, is placed without ever replacing anything, and what stands at
// it afterwards must be the object that was checked; its attributes follow
// it (copied for a version), the index is told and it is stamped. 0
// (pCtx->placedName, placedPath set), or -1 with the error recorded where
// the failure was found.
int MoveFileAt(MoveContext *pCtx, int parentFd, const std::string &realDir, const char *szName,
               const struct stat &st, MoveKind kind = MoveKind::kFile);

// The real path below the share (realShare, as the kernel names it) of the
// directory held by fd: "" for the share itself. ERR_STAT_FAILED when its
// path cannot be read (removed meanwhile), ERR_BAD_RELATIVE_PATH when it
// lies outside the share or below an "@eaDir". 0, or -1 recorded.
int RealDirBelowShare(const std::string &realShare, int fd, std::string *pRealDir);

// Moves what is left in "@eaDir" of the directory dirFd (realDir below the
// share) into the bin's "@eaDir" of the same directory, then removes the
// empty "@eaDir": attributes whose file is gone (a move stopped between the
// file's rename and its attributes') are never removed. Each goes under its
// own name, beside its file when that is in the bin without attributes, or
// under the first free numbered name, as files are numbered. Entries that
// are not directories hold no attributes and are removed. Called as root,
// once the directory holds nothing else. 0, or -1 (logged; a failure of the
// way into the bin is recorded).
int MoveLeftAttributesAt(MoveContext *pCtx, int dirFd, const std::string &realDir);

// Deletes szName of parentFd for good with the caller's identity: a
// directory without following a link or crossing a mount point, then the
// attributes (RemoveAttributesOf). Records the failure. pIdentity: the
// call's guard, when it has one.
int RemoveForGoodAt(int parentFd, const char *szName, const struct stat &st, IdentityGuard *pIdentity = nullptr);

// Removes the attributes ("@eaDir/<szName>") of szName, which the caller
// has just removed from parentFd: with the caller's identity first, then, for
// what the library made there as root, as root when the identity can become
// root again (through pIdentity, or a guard of its own when it is null).
// What stays is logged; neither the result nor the error record of the call
// changes, except ERR_SYSTEM_FAILED when root could not be given up again.
void RemoveAttributesOf(int parentFd, const char *szName, IdentityGuard *pIdentity);

// Appends the record of the file binRel (below the share) that left the bin
// (kind: for good, emptied, cleaned), with the status it had, for the caller
// of pIdentity: as root for the journal's open when the identity is not,
// and back after. Never fails the caller.
void JournalLeftBin(const char *szSharePath, JournalWriter *pJournal, IdentityGuard *pIdentity,
                    const std::string &binRel, const struct stat &st, JournalKind kind, int32_t pid = 0,
                    const char *szProgram = nullptr);

// For JournalBatch::SetRootHook: becomes root through pIdentity for a write
// when the thread is not root, and gives root up after. Null pIdentity: the
// thread must be root already.
std::function<bool(bool)> JournalRootHook(IdentityGuard *pIdentity);

// A job's pass over szSharePath's journal (JournalCompact), as root through
// pIdentity when the thread is not. Never fails the caller; logs a failure.
void JournalCompactFor(const char *szSharePath, IdentityGuard *pIdentity);

// The share a path in a bin belongs to: for "<share>/#recycle/..." (the bin's
// name matched ignoring case when blCaseless), *pShare gets "<share>" and
// *pBinRel "#recycle/...". false when the path lies in no bin.
bool BinOfPath(const std::string &path, int blCaseless, std::string *pShare, std::string *pBinRel);

// Whether a component of rel is an attribute directory ("@eaDir", in any
// case): what lies there is no file of the bin's, only what a file carries.
bool InAttrDir(const std::string &rel);

// Deletes szName of parentFd for good as RemoveForGoodAt does, and records
// each regular file that went (binRel: szName's path below the share, in
// the bin) in szSharePath's journal as kind, a directory at a time.
int RemoveForGoodJournaled(int parentFd, const char *szName, const struct stat &st, IdentityGuard *pIdentity,
                           const char *szSharePath, const std::string &binRel, JournalKind kind);

// ---- the cores of the exported movers (arguments checked by the caller) ----

// Moves the file szRelativePath of the share into its bin under the one
// identity switch of the call. 0, or -1 recorded.
int UnlinkFileWithSharePath(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly);

// Deletes szPath, a file or tree inside a bin, for good. 0, or -1 recorded.
int UnlinkDirectly(const char *szPath, int blCaseless);

// Builds the table of the mount points of the system into *pHash. 0, or -1
// recorded.
int MountTableBuild(UniqueSzHash *pHash);

// Moves the tree szRelativePath of the share into its bin file by file
// under the one identity switch of the call; pMountHash names the mount
// points. With pExclude, the regular files it excludes (ForGood of their
// real path below the share and size) are deleted for good with the
// caller's identity, each told to *pOnExcluded when given; a file that
// cannot be removed keeps its directory, as a failed move does. 0, or -1
// recorded.
int RmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
                         struct VSzHash *pMountHash, const ExcludeRules *pExclude = nullptr,
                         const ExcludedFn *pOnExcluded = nullptr);

}  // namespace vornrecycle

#endif
