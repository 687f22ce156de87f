// The one walker for every walk below a bin or a share.
//
// Every place that reads, moves or removes a tree below a bin or a share
// (the tree move, the remover, the emptying job, the home staging, the
// policy scan and sweep, the platform's attribute remover, the tool's list,
// dry runs and restore) walks through this, with its rules spelt out in a
// WalkOptions record at the use. What it guarantees, whatever a user of the
// share does meanwhile:
//
//  - every entry is reached from the descriptor of its inspected parent, and
//    no link is ever followed: a link is reported as a link;
//  - a mount point is a directory whose mount differs from its parent's
//    (mount id as well as device, so a bind mount of the same file system
//    counts); it is reported as kMount and never entered;
//  - memory and descriptors are bounded whatever the depth and the width:
//    no recursion on the C stack, at most WalkOptions::nMaxFds directory
//    descriptors held, one path buffer; a directory whose descriptor was
//    released is found again by climbing with ".." from the held child and
//    checking device and inode, and its listing is resumed at the offset it
//    had reached. When the check fails (a directory of the chain was renamed
//    meanwhile) the chain is found again from the root by name, each level
//    checked the same way; the subtree of the first level that is not what
//    it was fails and is reported (ESTALE), and the walk goes on in its
//    parent. (A directory whose parent is still held is walked where it is
//    now, as with any descriptor: it is not looked for again.);
//  - a failure on one entry fails that entry (reported through kError and
//    counted in WalkResult::nFailed) and the walk goes on with the others.
#ifndef VORN_RECYCLE_WALK_H
#define VORN_RECYCLE_WALK_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "internal/unique.h"

namespace vornrecycle {

// What an entry is, as the walker saw it through fstatat(parent, name,
// AT_SYMLINK_NOFOLLOW) and, for directories, through the opened descriptor.
enum class WalkKind {
    kFile,        // a regular file
    kLink,        // a symbolic link (never followed)
    kOther,       // a FIFO, socket or device node
    kDir,         // a directory, before its content (pre-order)
    kDirPost,     // the same directory after its content (with WalkOptions::blPostOrder)
    kMount,       // a directory on another mount: never entered
    kAttrDir,     // an "@eaDir" with AttrDirs::kReport (not entered)
    kFolderFile,  // the bin's "desktop.ini" at depth 1 with FolderFile::kReport
    kError,       // an entry that could not be inspected, opened or returned to: WalkItem::iErrno says why
};

// What "@eaDir" is for this walk.
enum class AttrDirs {
    kSkip,    // neither reported nor entered (the files' attributes follow their files)
    kReport,  // reported as kAttrDir, not entered
    kWalk,    // walked as any directory (the attribute remover, emptying)
};

// What the "desktop.ini" directly below the walk's root is for this walk.
enum class FolderFile {
    kFile,    // a file like any other
    kSkip,    // not reported (the bin keeps it)
    kReport,  // reported as kFolderFile
};

struct WalkOptions {
    AttrDirs attrDirs = AttrDirs::kSkip;
    FolderFile folderFile = FolderFile::kFile;
    bool blPostOrder = false;  // also report kDirPost once a directory's content is done
    // Directory descriptors the walker may hold at once, its own of the root
    // included (at least 4). Fewer when the process meets its limit first:
    // an open that fails with EMFILE or ENFILE lets the shallowest held
    // directories go and is tried again, and the walk keeps to that number.
    int nMaxFds = 32;
    // false: files, links and other non-directories whose type the listing
    // gives are reported without a status call; their pSt then holds only
    // st_mode (the type) and st_ino. For walks that only remove.
    bool blStatEntries = true;
    bool blAttrDirAnyCase = false;  // "@eaDir" is matched ignoring case ("@EADIR" too)
    // ListDir only: a directory whose type the listing gives is reported as
    // kDir without being opened (dirFd -1, pSt holding only st_mode and
    // st_ino), so a mount point is not told apart from a directory. For
    // listings that look at names and kinds only and never act on a
    // directory they list.
    bool blNamesOnly = false;
};

// One entry. The pointers are valid during the callback only.
struct WalkItem {
    WalkKind kind;
    int parentFd;            // the inspected parent, held by the walker: act on (parentFd, szName)
    const char *szName;      // the entry's name in parentFd
    int dirFd;               // kDir, kDirPost: the directory itself, held by the walker; else -1
    const struct stat *pSt;  // status as inspected (for kDir/kDirPost/kMount: of the opened directory); null for kError without one
    const char *szPath;      // path relative to the root ("a/b/c"); cut when longer than the buffer
    bool blPathCut;          // szPath is shortened: act through the descriptors only
    int nDepth;              // 1 for the entries of the root (0: the root itself, for kError)
    int iErrno;              // kError: the failure
    int nPass;               // kDirPost: 0 after the first listing, 1 after a kRepeat, ...
};
// A kError item names what failed: an entry that could not be inspected or
// opened (parentFd, szName), a directory whose listing failed (dirFd may be
// its descriptor), the root itself (parentFd -1, szName "."), or the first
// directory of the chain that could not be found again (ESTALE; its parent
// is parentFd). pSt may be null.
// szPath is the path from the root while it fits in 4096 bytes; a longer one is
// given by its last components (blPathCut), for messages only.
// dirFd is for *at calls and fstat: the walker reads the listing through it,
// so it must not be read, seeked or closed by the callback.

// What the callback wants next.
enum class WalkStep {
    kContinue,  // go on (for kDir: enter it)
    kSkip,      // kDir: do not enter it (no kDirPost follows); else as kContinue
    kStop,      // end the walk now
    kRepeat,    // kDirPost: list the directory again from its start (at most 3 times), then kDirPost again
};

struct WalkResult {
    long nEntries = 0;  // entries reported
    long nFailed = 0;   // entries or subtrees that could not be seen or returned to (each one kError)
    long nMounts = 0;   // mount points met and left alone
    bool blStopped = false;  // the callback asked to stop
};

using WalkVisitor = std::function<WalkStep(const WalkItem &)>;

// Walks the content of the directory rootFd (not rootFd itself, which the
// caller holds and keeps). 0 when everything was seen (nFailed == 0 and not
// stopped), -1 otherwise; *pResult (may be null) gets the counts.
int Walk(int rootFd, const WalkOptions &opts, const WalkVisitor &visit, WalkResult *pResult = nullptr);

// The entries of the directory dirFd, one level: Walk with opts and
// nMaxFds 4, every directory reported (kDir) but never entered whatever the
// visitor answers, no kDirPost. The rules are Walk's: links are reported as
// links, mount points as kMount, and what could not be inspected as kError
// (the listing of dirFd itself with nDepth 0). 0 or -1 as Walk.
int ListDir(int dirFd, const WalkOptions &opts, const WalkVisitor &visit, WalkResult *pResult = nullptr);

// Whether the directory childFd is on another mount than its parent
// parentFd: mount id (statx STATX_MNT_ID, else name_to_handle_at's mount id)
// as well as device.
bool IsOtherMount(int parentFd, int childFd);

// Removes szName of parentFd after checking that the name still leads to
// the inspected inode (device and inode of *pSt): a directory by rmdir, any
// other entry by unlink. 0, or -1 with errno (ESTALE when the name leads to
// another object now).
int RemoveInspected(int parentFd, const char *szName, const struct stat *pSt);

// What a removal through the walk removed and left because it is a mount
// point (or below one); other failures are reported by the result.
struct RemoveStats {
    long nRemoved = 0;     // entries removed
    long nMountsKept = 0;  // mount points met and left in place
    // Told of each regular file removed, when set: its path below the
    // directory the removal started from (RemoveTreeWalk: parentFd, so the
    // path starts with szName) and its status as inspected. A file whose
    // path the walk had to shorten is not told.
    std::function<void(const std::string &path, const struct stat &st)> onFile;
};

// Removal through the walk (the library's RemoveTreeAt and RemoveContentsAt
// and the platform's attribute remover): files and links are unlinked from
// their inspected parent, never followed; a directory is removed once its
// content is gone and only while its name still leads to the inspected one
// (RemoveInspected); a mount point is neither entered nor removed (EBUSY).
// A failure keeps its entry and the directories above it, and the rest
// still goes. 0 when everything is gone, else -1 with errno of the first
// failure.
//
// szName of parentFd and, for a directory, everything below it; 0 also when
// it was not there.
int RemoveTreeWalk(int parentFd, const char *szName, RemoveStats *pStats = nullptr);
// Every entry of the directory dirFd for which keep (may be null) says false.
int RemoveContentsWalk(int dirFd, bool (*keep)(const char *szName), RemoveStats *pStats = nullptr);

// Tests: take the mount id from name_to_handle_at even where statx gives it.
void WalkNoStatxMountId(bool blOn);

}  // namespace vornrecycle

#endif
