// Moves for a file-system front (the mount) that has resolved what it acts
// on itself: it holds the directory of each name as a descriptor, so nothing
// is named by a path that a user could change between the front's check and
// the library's work.
//
// Every call runs on the requesting thread with that thread's effective
// identity the caller's (its real or saved user id 0, so that the work as
// root can be taken up and given back per thread); the caller's rights are
// checked as the path forms check them, and the thread's identity is as it
// was on every way out. Failures are recorded in the thread's error record
// with the codes of the path forms.
#ifndef VORN_RECYCLE_FRONT_H
#define VORN_RECYCLE_FRONT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/recycle_journal.h"
#include "internal/unique.h"

namespace vornrecycle {

// A share served by a front, opened once by the front (as root).
struct FrontShare {
    std::string sharePath;  // as the share record names it: texts, the bin, the index
    UniqueFd shareFd;       // O_PATH directory of the share
    std::string realShare;  // the share as the kernel names it
    int blCaseless = 0;
    int blAdminOnly = 0;
    // The bin's journal, opened on the first move and kept for the front's
    // life: each move then costs it one write.
    std::shared_ptr<JournalWriter> journal = std::make_shared<JournalWriter>();
};

// Fills *pShare; shareFd is duplicated. 0, or -1 recorded (ERR_STAT_FAILED).
int FrontShareOpen(FrontShare *pShare, const char *szSharePath, int shareFd, int blCaseless, int blAdminOnly);

// Where a name went.
// Who asked for a move, when the front knows: its process and program name
// (as the caller's system tells it: user text, kept as given).
struct FrontCaller {
    int32_t pid = 0;
    std::string program;
};

struct FrontMoved {
    const FrontCaller *caller = nullptr;  // given by the front (optional): journaled with the move
    std::string relPath;  // its path below the share before the move
    std::string binPath;  // its full path in the bin, after numbering; "" when deleted for good
};

// Moves szName of parentFd (a directory below the share, held by the front)
// into the bin: a regular file with every check and step of the path form
// (UnlinkFileWithSharePath), a symbolic link as itself (renamed as it is,
// never followed, stamped like a file); a name inside the bin is deleted for
// good, as the path form does. Anything else records ERR_STAT_FAILED. 0, or
// -1 recorded.
int FrontMoveAt(const FrontShare &share, int parentFd, const char *szName, FrontMoved *pOut);

// Moves szName of parentFd, a regular file or a symbolic link (status *pSt,
// as the front saw it) that the caller's rename has just taken from the name
// szPlaceName of placeDirFd (exchanged with it, so that it lies here now),
// into the bin in the place a deletion of that name would give it. The
// kernel checked the caller's right with the rename; everything else is as
// for FrontMoveAt. 0, or -1 recorded: then the object is still at szName.
int FrontMoveReplacedAt(const FrontShare &share, int parentFd, const char *szName, const struct stat &st,
                        int placeDirFd, const char *szPlaceName, FrontMoved *pOut);

// A version kept in the bin, for as long as the front may still take it back.
struct FrontVersion {
    UniqueFd binDirFd;  // the bin directory that holds it
    std::string name;   // its name there
    dev_t dev = 0;
    ino_t ino = 0;
    FrontMoved where;
    // For the record that it left the bin again when taken back.
    std::shared_ptr<JournalWriter> journal;
    std::string sharePath;
    uint64_t size = 0;
    FrontCaller keptFor;  // who the version was kept for
};

// Keeps the regular file szName of parentFd (status *pSt, checked by the
// front) before a rename replaces it: after the checks of the caller's right
// to delete it, a hard link to it is made in the bin under the name a
// deletion would get (numbered), with copies of its attributes and its
// stamp. The file itself is not touched. The name must still lead to *pSt's
// inode (ERR_STAT_FAILED); a file inside the bin gets no version
// (ERR_BAD_RELATIVE_PATH). 0, or -1 recorded.
int FrontKeepVersionAt(const FrontShare &share, int parentFd, const char *szName, const struct stat &st,
                       FrontVersion *pOut);

// Takes a kept version back (the rename it was kept for failed): its name in
// the bin is removed, with its attributes and stamp, while it still leads to
// the same inode. Under the thread's identity as the other calls (root for
// the removal); the thread's error record is left as it was, except
// ERR_SYSTEM_FAILED when the identity could not be put back. Call once: the
// version is emptied.
void FrontVersionUndo(FrontVersion *pVersion);

// Copies the content of the regular file szName of parentFd, open as fileFd
// (one link, not empty: else ERR_BAD_PARAMETERS), into the bin as a version
// before a truncation: owner, group, mode and times as the file's, copies of
// its attributes, the name a deletion would get, its stamp. The file itself
// is not touched, nor fileFd's offset; a descriptor not open for reading
// (O_PATH, O_WRONLY) is opened again for reading as root. No right to delete
// is asked: the truncation is the caller's to make, with its own rights.
// Nothing of a copy that failed stays in the bin. A file inside the bin gets
// no version (ERR_BAD_RELATIVE_PATH). 0, or -1 recorded.
int FrontCopyVersionAt(const FrontShare &share, int parentFd, const char *szName, int fileFd, FrontMoved *pOut);

}  // namespace vornrecycle

#endif
