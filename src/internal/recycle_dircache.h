// The directories the movers keep open between calls: the share of the path
// form, its bin, and the directories of the bin that files went to last.
//
// Nothing held is trusted for what it was: every use looks again at the
// name that leads to it (the share's path as the calling thread, the bin's
// and each target directory's name beneath the directory above it as root,
// never following a link) and takes the held descriptor only while that
// name still leads to the same directory. Whatever fails that goes, and the
// caller opens it afresh with all of its checks. What is held goes once it
// has been idle for about a second (a volume can always be unmounted), and
// never into a child made by fork.
#ifndef VORN_RECYCLE_DIRCACHE_H
#define VORN_RECYCLE_DIRCACHE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/unique.h"

namespace vornrecycle {

// A descriptor with one owner or several (the process's held directories and
// the calls that use them, so that one let go by the cache stays open until
// the call that uses it ends), or one lent by an owner that outlives the
// user (a front's share).
class SharedFd {
public:
    SharedFd() = default;
    SharedFd &operator=(UniqueFd &&fd);
    static SharedFd Lent(int fd);
    static SharedFd Of(std::shared_ptr<UniqueFd> fd);

    int get() const { return fd_ ? fd_->get() : lent_; }
    bool valid() const { return get() >= 0; }
    // Lets go of this user's hold; reset(fd) holds fd alone.
    void reset() {
        fd_.reset();
        lent_ = -1;
    }
    void reset(int fd);
    const std::shared_ptr<UniqueFd> &Owner() const { return fd_; }

private:
    std::shared_ptr<UniqueFd> fd_;
    int lent_ = -1;
};

// Which movers share what is held: the share as the caller names it and the
// modes that decide how its bin is found and made.
struct HeldKey {
    std::string text;
    HeldKey(const char *szSharePath, int blCaseless, int blAdminOnly);
};

// One directory of a way below the bin: its name on disk in the one above,
// the descriptor and what it was when it was checked.
struct HeldDir {
    std::string name;
    std::shared_ptr<UniqueFd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The way from the bin to the target directory of one source directory
// (realDir below the share), each directory on it checked when it was
// opened. Never changed once kept.
struct HeldTarget {
    std::string realDir;
    dev_t binDev = 0;  // the bin it lies in
    ino_t binIno = 0;
    std::vector<HeldDir> dirs;  // empty: the bin itself

    // The "@eaDir" of the last directory once a stamp was written there,
    // with what it was then: taken only while that name of the directory,
    // never followed, still leads to it (HeldTargetEaGet, HeldTargetEaKeep).
    mutable std::shared_ptr<UniqueFd> eaFd;
    mutable dev_t eaDev = 0;
    mutable ino_t eaIno = 0;
};

// Directories deeper than this below the bin are opened afresh on every call.
constexpr size_t kHeldTargetDepth = 8;

// The held share of szSharePath when the path, looked up now with the
// calling thread's identity (its search right on every component asked as
// the open asks it), leads to that directory. false: open it afresh.
bool HeldShareGet(const HeldKey &key, const char *szSharePath, SharedFd *pFd);
// Holds the share just opened from szSharePath.
void HeldShareKeep(const HeldKey &key, const SharedFd &fd);

// The held bin of the share held by shareFd, when its name there (*pName),
// never followed, still leads to it, it is still linked and it is root's or
// on a volume that keeps no owners (what the bin's open asks of a bin it
// finds). *pSt: its status now. false: open it afresh.
bool HeldBinGet(const HeldKey &key, int shareFd, SharedFd *pBin, std::string *pName, struct stat *pSt);
// Holds the bin just opened as szName (its status *pSt filled). false
// when its status cannot be had (then nothing is held).
bool HeldBinKeep(const HeldKey &key, const SharedFd &bin, const std::string &name, struct stat *pSt);

// The way kept for realDir in the bin binSt, or null. The caller checks
// every directory on it before use (and drops it when one fails).
std::shared_ptr<const HeldTarget> HeldTargetGet(const HeldKey &key, const std::string &realDir,
                                                const struct stat &binSt);
void HeldTargetKeep(const HeldKey &key, std::shared_ptr<const HeldTarget> target);
// Lets the way go that failed its check (not one kept since in its place).
void HeldTargetDrop(const HeldKey &key, const HeldTarget *pTarget);

// The "@eaDir" held with the way, or null; *pDev and *pIno: what it was when
// it was opened. The caller checks its name before use.
std::shared_ptr<UniqueFd> HeldTargetEaGet(const HeldTarget &target, dev_t *pDev, ino_t *pIno);
// Holds (or, with a null fd, lets go of) the way's "@eaDir".
void HeldTargetEaKeep(const HeldTarget &target, std::shared_ptr<UniqueFd> fd, dev_t dev, ino_t ino);

// Lets every held directory go now (tests that count the process's
// descriptors, tools about to unmount). Calls in progress keep theirs until
// they end.
void HeldDirsRelease();

// Descriptors the process holds for the movers now (tests).
size_t HeldDirsCount();

}  // namespace vornrecycle

#endif
