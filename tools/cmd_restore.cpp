// restore: one file or directory tree out of the bin, back into its share.
//
// Restore works with the caller's own rights and gains none. Bins and shares
// are directories users can change, so everything is reached from directory
// descriptors: the source beneath the bin and the target beneath the share,
// no link followed on either side, and the move itself refuses to replace.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "restore.h"
#include "internal/fs_at.h"
#include "internal/walk.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {
namespace {

using vornrecycle::UniqueFd;

void Split(const std::string &rel, std::string *pDir, std::string *pName) {
    const std::string::size_type slash = rel.rfind('/');
    *pDir = slash == std::string::npos ? "" : rel.substr(0, slash);
    *pName = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool HasComponent(const std::string &rel, const char *szName) {
    std::string::size_type pos = 0;
    for (;;) {
        const std::string::size_type end = rel.find('/', pos);
        if (rel.compare(pos, end == std::string::npos ? std::string::npos : end - pos, szName) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        pos = end + 1;
    }
}

// "a file of 12 B, modified 2026-01-31 12:00:00", "a directory", ...
std::string Describe(const struct stat &st) {
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISREG(st.st_mode))
        return "a file of " + FormatSize(static_cast<unsigned long long>(st.st_size)) + ", modified " +
               FormatTime(st.st_mtime);
    return "a special file";
}

// Gives the directory dirFd, just made, the owner, group and mode of the bin
// directory binDirFd: only when it is still the empty directory this process
// made (another user may have put one of hers in its place meanwhile).
void CopyBinDirRights(int dirFd, int binDirFd, const std::string &shown) {
    struct stat bin, made;
    if (fstat(binDirFd, &bin) != 0 || fstat(dirFd, &made) != 0 || !S_ISDIR(made.st_mode) ||
        made.st_uid != geteuid() || made.st_nlink != 2)
        return;
    if (fchown(dirFd, bin.st_uid, bin.st_gid) != 0 || fchmod(dirFd, bin.st_mode & 07777) != 0)
        fprintf(stderr, "vornrecycle: warning: the directory %s did not get the owner and mode of its bin "
                        "directory (%s)\n", shown.c_str(), strerror(errno));
}

// Opens (making what is missing) each directory of rel beneath rootFd, never
// through a link. On failure *pWhy says what is in the way, named below
// base (the path of rootFd in the share, "" for its top). binFd, when not
// -1, is the bin directory that corresponds to rootFd: each directory made
// takes the owner, group and mode of its counterpart there.
UniqueFd MakeParents(int rootFd, const std::string &rel, const std::string &base, int *pMade, std::string *pWhy,
                     int binFd = -1) {
    UniqueFd cur(fcntl(rootFd, F_DUPFD_CLOEXEC, 3));
    UniqueFd binCur(binFd >= 0 ? fcntl(binFd, F_DUPFD_CLOEXEC, 3) : -1);
    std::string done = base;
    std::string::size_type pos = 0;
    while (cur.valid() && pos < rel.size()) {
        std::string::size_type end = rel.find('/', pos);
        if (end == std::string::npos)
            end = rel.size();
        const std::string comp = rel.substr(pos, end - pos);
        done += (done.empty() ? "" : "/") + comp;
        pos = end + 1;
        if (binCur.valid())
            binCur = vornrecycle::OpenDirAt(binCur.get(), comp.c_str());
        UniqueFd next = vornrecycle::OpenDirAt(cur.get(), comp.c_str());
        if (!next.valid() && errno == ENOENT) {
            bool madeHere = false;
            if (mkdirat(cur.get(), comp.c_str(), 0777) == 0) {
                ++*pMade;
                madeHere = true;
            } else if (errno != EEXIST) {
                *pWhy = "cannot make the directory " + done + ": " + strerror(errno);
                VORNCLI_ERR(errno == ENOSPC ? ERR_NO_SPACE : errno == EROFS ? ERR_READ_ONLY_FS : ERR_MKDIR_FAILED);
                return UniqueFd();
            }
            next = vornrecycle::OpenDirAt(cur.get(), comp.c_str());
            if (madeHere && next.valid() && binCur.valid())
                CopyBinDirRights(next.get(), binCur.get(), done);
        }
        if (!next.valid()) {
            const int err = errno;
            struct stat st;
            if ((err == ENOTDIR || err == ELOOP) && fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                *pWhy = done + " is in the way: it is " + Describe(st) + ", not a directory";
            else
                *pWhy = "cannot open the directory " + done + ": " + strerror(err);
            VORNCLI_ERR(ERR_OPEN_FAILED);
            return UniqueFd();
        }
        cur = std::move(next);
    }
    return cur;
}

// Removes the deletion stamp of name in dirFd (dirFd/@eaDir/name/VORN_DTIME)
// and the attribute directories it leaves empty. 1 when a stamp went.
// *pAttrsLeft (when given): whether name may still have attributes there
// (its attribute directory did not go), which then move with the file.
// *pStamp (when given): the stamp's time as it read before it went, 0 for
// none (a stamp that is no regular file, or empty, counts as none).
int RemoveStamp(int dirFd, const char *szName, bool *pAttrsLeft = nullptr, time_t *pStamp = nullptr) {
    if (pAttrsLeft)
        *pAttrsLeft = false;
    if (pStamp)
        *pStamp = 0;
    UniqueFd ea = vornrecycle::OpenDirAt(dirFd, VORN_EA_DIR);
    if (!ea.valid()) {
        if (pAttrsLeft)
            *pAttrsLeft = errno != ENOENT;
        return 0;
    }
    UniqueFd n = vornrecycle::OpenDirAt(ea.get(), szName);
    if (!n.valid()) {
        if (pAttrsLeft)
            *pAttrsLeft = errno != ENOENT;
        return 0;
    }
    if (pStamp) {
        UniqueFd stamp(openat(n.get(), kStampName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        char text[32] = {0};
        if (stamp.valid() && fstat(stamp.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            read(stamp.get(), text, sizeof(text) - 1) > 0)
            *pStamp = static_cast<time_t>(strtol(text, nullptr, 10));  // the text the library writes
    }
    const int removed = unlinkat(n.get(), kStampName, 0) == 0 ? 1 : 0;
    if (unlinkat(ea.get(), szName, AT_REMOVEDIR) != 0 && pAttrsLeft)  // only when empty
        *pAttrsLeft = true;
    (void)unlinkat(dirFd, VORN_EA_DIR, AT_REMOVEDIR);
    return removed;
}

// Removes every deletion stamp in the tree below topFd: each attribute
// directory met (no link followed, no mount point entered, a bind mount of
// the same volume neither) is read for the names it holds stamps of.
// *pUnread counts the entries that could not be read, whose stamps may stay.
int RemoveStampsBelow(int topFd, long *pUnread) {
    int removed = 0;
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kReport;
    opts.folderFile = vornrecycle::FolderFile::kFile;
    opts.nMaxFds = std::max(4, WalkFdBudget() / 2);  // a second walk lists each attribute directory meanwhile
    vornrecycle::WalkResult result;
    (void)vornrecycle::Walk(
        topFd, opts,
        [&](const vornrecycle::WalkItem &item) {
            if (item.kind != vornrecycle::WalkKind::kAttrDir)
                return vornrecycle::WalkStep::kContinue;
            UniqueFd ea = vornrecycle::OpenDirAt(item.parentFd, VORN_EA_DIR);
            if (!ea.valid()) {
                ++*pUnread;
                return vornrecycle::WalkStep::kContinue;
            }
            // The names first: removing a stamp may remove its directory.
            std::vector<std::string> names;
            vornrecycle::WalkOptions one;
            one.nMaxFds = 4;
            vornrecycle::WalkResult listed;
            (void)vornrecycle::Walk(
                ea.get(), one,
                [&](const vornrecycle::WalkItem &e) {
                    if (e.kind == vornrecycle::WalkKind::kDir)
                        names.emplace_back(e.szName);
                    return vornrecycle::WalkStep::kSkip;
                },
                &listed);
            *pUnread += listed.nFailed;
            for (const std::string &name : names)
                removed += RemoveStamp(item.parentFd, name.c_str());
            return vornrecycle::WalkStep::kContinue;
        },
        &result);
    *pUnread += result.nFailed;
    return removed;
}

// Moves srcName to dstName, never replacing. Where the file system refuses
// RENAME_NOREPLACE a file goes by link and unlink (which refuses to replace
// too); a directory cannot go that way.
int MoveNoReplace(int srcFd, const char *szSrc, int dstFd, const char *szDst, bool isDir) {
    if (renameat2(srcFd, szSrc, dstFd, szDst, RENAME_NOREPLACE) == 0)
        return 0;
    if ((errno != EINVAL && errno != ENOSYS) || isDir)
        return -1;
    if (linkat(srcFd, szSrc, dstFd, szDst, 0) != 0)
        return -1;
    if (unlinkat(srcFd, szSrc, 0) != 0) {
        const int err = errno;
        (void)unlinkat(dstFd, szDst, 0);
        errno = err;
        return -1;
    }
    return 0;
}

// What the moves of one restore did.
struct Moved {
    long nMoved = 0;   // entries moved (a directory moved whole counts once)
    long nStamps = 0;  // deletion stamps removed
    long nUnread = 0;  // entries that could not be read (stamps may stay there)
    std::vector<std::string> inTheWay;  // below the target: names taken there, nothing replaced
    std::vector<std::string> failed;    // "path: reason"
};

// The stamp of szName in dirFd, when it has one that reads.
bool ReadStamp(int dirFd, const char *szName, time_t *pT) {
    *pT = 0;
    const bool blHas = VORNShareRecycleDtimeGet(vornrecycle::FdPath(dirFd, szName).c_str(), pT) == 0 && *pT != 0;
    ClearError();
    return blHas;
}

/*
** Moves szSrc of srcFd to szDst of dstFd, never replacing, with its
** deletion stamps going first: a file's own, and for a directory every stamp
** below it. So a restore killed at any step leaves no restored file with a
** stamp: what was moved has none, and what is still in the bin is restored
** by the next run. A file whose move fails gets its stamp back. What
** arrived must be what was inspected (inspected), else it goes back. The
** attributes follow through paths no one can redirect. 0, or -1 with errno
** (EEXIST: the name is taken; ESTALE: it changed meanwhile and was put
** back).
*/
int MoveOne(int srcFd, const char *szSrc, int dstFd, const char *szDst, const struct stat &inspected, Moved *pOut) {
    const bool isDir = S_ISDIR(inspected.st_mode);
    struct stat in;
    if (fstatat(dstFd, szDst, &in, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    time_t t = 0;
    bool attrsLeft = true;  // a directory's own are not looked at: they move with it
    int stamps = RemoveStamp(srcFd, szSrc, isDir ? nullptr : &attrsLeft,
                             !isDir && S_ISREG(inspected.st_mode) ? &t : nullptr);
    const bool hadStamp = t != 0;
    if (isDir) {
        UniqueFd top = vornrecycle::OpenDirAt(srcFd, szSrc);
        if (top.valid())
            stamps += RemoveStampsBelow(top.get(), &pOut->nUnread);
        else
            ++pOut->nUnread;
    }
    pOut->nStamps += stamps;
    if (MoveNoReplace(srcFd, szSrc, dstFd, szDst, isDir) != 0) {
        const int err = errno;
        if (hadStamp && stamps) {
            (void)VORNShareRecycleDtimeSet(vornrecycle::FdPath(srcFd, szSrc).c_str(), t);
            ClearError();
            --pOut->nStamps;
        }
        errno = err;
        return -1;
    }
    struct stat moved;
    if (fstatat(dstFd, szDst, &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != inspected.st_dev ||
        moved.st_ino != inspected.st_ino) {
        (void)renameat2(dstFd, szDst, srcFd, szSrc, RENAME_NOREPLACE);
        errno = ESTALE;
        return -1;
    }
    if (attrsLeft) {
        char result[8] = {0};
        ClearError();
        if (VORNEARename(vornrecycle::FdPath(srcFd, szSrc).c_str(), vornrecycle::FdPath(dstFd, szDst).c_str(), -1,
                         result) < 0) {
            const int code = VLIBCErrGet();
            fprintf(stderr, "vornrecycle: warning: the attributes of %s stayed in the bin (%s, 0x%04X)\n", szSrc,
                    VLIBCErrName(code), code);
        }
        ClearError();
        (void)unlinkat(srcFd, VORN_EA_DIR, AT_REMOVEDIR);  // only when the move left it empty
    }
    ++pOut->nMoved;
    return 0;
}

/*
** Restores the bin directory srcTopFd into the existing directory dstTopFd:
** what a killed restore left in the bin goes into the directories already
** restored. A directory missing in the target is moved whole; one that is
** there is entered; a name taken in the target is left in the bin and
** reported (nothing is replaced). Bin directories left empty are removed.
*/
void MergeInto(int srcTopFd, int dstTopFd, Moved *pOut) {
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;  // the attributes move with their files
    opts.folderFile = vornrecycle::FolderFile::kFile;
    opts.blPostOrder = true;
    opts.nMaxFds = std::max(4, WalkFdBudget() / 3);  // target descriptors and stamp walks meanwhile
    std::vector<UniqueFd> targets;  // [d]: the target of the directory at depth d (0: the top)
    targets.emplace_back(fcntl(dstTopFd, F_DUPFD_CLOEXEC, 3));
    vornrecycle::WalkResult result;
    (void)vornrecycle::Walk(
        srcTopFd, opts,
        [&](const vornrecycle::WalkItem &item) {
            const size_t d = static_cast<size_t>(item.nDepth);
            switch (item.kind) {
            case vornrecycle::WalkKind::kError: ++pOut->nUnread; return vornrecycle::WalkStep::kContinue;
            case vornrecycle::WalkKind::kMount:
                pOut->failed.push_back(std::string(item.szPath) + ": a mount point, not entered");
                return vornrecycle::WalkStep::kContinue;
            case vornrecycle::WalkKind::kAttrDir: return vornrecycle::WalkStep::kContinue;
            case vornrecycle::WalkKind::kDirPost:
                targets.resize(d);
                (void)unlinkat(item.dirFd, VORN_EA_DIR, AT_REMOVEDIR);  // each only when empty
                (void)unlinkat(item.parentFd, item.szName, AT_REMOVEDIR);
                return vornrecycle::WalkStep::kContinue;
            default: break;
            }
            targets.resize(d);
            const int parentT = targets[d - 1].valid() ? targets[d - 1].get() : -1;
            if (parentT < 0)
                return vornrecycle::WalkStep::kSkip;
            if (item.kind == vornrecycle::WalkKind::kDir) {
                UniqueFd there = vornrecycle::OpenDirAt(parentT, item.szName);
                if (there.valid()) {
                    (void)RemoveStamp(item.parentFd, item.szName);
                    targets.push_back(std::move(there));
                    return vornrecycle::WalkStep::kContinue;
                }
                if (errno != ENOENT) {
                    pOut->inTheWay.push_back(item.szPath);
                    return vornrecycle::WalkStep::kSkip;
                }
            }
            if (MoveOne(item.parentFd, item.szName, parentT, item.szName, *item.pSt, pOut) != 0) {
                if (errno == EEXIST)
                    pOut->inTheWay.push_back(item.szPath);
                else
                    pOut->failed.push_back(std::string(item.szPath) + ": " + strerror(errno));
            }
            return item.kind == vornrecycle::WalkKind::kDir ? vornrecycle::WalkStep::kSkip
                                                            : vornrecycle::WalkStep::kContinue;
        },
        &result);
    pOut->nUnread += result.nFailed;
}

// The deepest directory of rel beneath rootFd that exists, opened with no
// link followed; *pRest gets the part of rel still to be made.
UniqueFd ExistingPrefix(int rootFd, const std::string &rel, std::string *pRest) {
    UniqueFd cur(fcntl(rootFd, F_DUPFD_CLOEXEC, 3));
    std::string::size_type pos = 0;
    while (cur.valid() && pos < rel.size()) {
        std::string::size_type end = rel.find('/', pos);
        if (end == std::string::npos)
            end = rel.size();
        UniqueFd next = vornrecycle::OpenDirAt(cur.get(), rel.substr(pos, end - pos).c_str());
        if (!next.valid())
            break;  // missing, or in the way: MakeParents says which
        cur = std::move(next);
        pos = end + 1;
    }
    *pRest = pos < rel.size() ? rel.substr(pos) : std::string();
    return cur;
}

}  // namespace

static Outcome Fail(const std::string &message) {
    (void)Failure(message);
    return Outcome::kFailed;
}

// Opens the bin of place->rootFd. On failure prints it and returns false.
static bool OpenPlaceBin(Place *pPlace) {
    pPlace->binFd = vornrecycle::OpenDirAt(pPlace->rootFd.get(), kBinName);
    if (pPlace->binFd.valid())
        return true;
    const int err = errno;
    VORNCLI_ERR(ERR_OPEN_FAILED);
    Failure(err == ENOENT ? pPlace->label + " has no bin"
                          : "cannot open the bin of " + pPlace->label + ": " + strerror(err));
    return false;
}

// The share's directory is the administrator's (a link on the way to it is
// followed); its bin is not.
bool OpenShare(const ShareInfo &share, Place *pPlace) {
    pPlace->label = "share " + share.name;
    pPlace->path = share.path;
    ClearError();
    pPlace->rootFd.reset(open(share.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pPlace->rootFd.valid()) {
        VORNCLI_ERR(ERR_OPEN_FAILED);
        Failure("cannot open share " + share.name + " at " + share.path + ": " + strerror(errno));
        return false;
    }
    return OpenPlaceBin(pPlace);
}

// The homes the platform knows (every kind of them), as paths below the
// homes share: "alice", "@DH-corp/b/bob". False (printed) on a failure.
static bool ListHomes(std::string *pHomesPath, std::vector<std::string> *pHomes) {
    ShareInfo homes;
    if (!LookUpShare("homes", &homes))
        return false;
    *pHomesPath = homes.path;
    ClearError();
    PVSZLIST raw = VLIBCSzListAlloc(64);
    const int n = raw ? VORNServiceHomePathEnum(&raw, VORN_HOME_LOCAL | VORN_HOME_OTHER | VORN_HOME_DEEPER) : -1;
    std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
    if (n < 0) {
        Failure("cannot list the homes");
        return false;
    }
    const std::string prefix = homes.path == "/" ? "/" : homes.path + "/";
    for (int i = 0; i < raw->nItem; ++i) {
        const std::string home = VLIBCSzListGet(raw, i);
        if (home.compare(0, prefix.size(), prefix) == 0 && home.size() > prefix.size())
            pHomes->push_back(home.substr(prefix.size()));
    }
    return true;
}

// The home homeRel below the homes share: the share's directory is the
// administrator's, every directory below it (a user's home among them) is
// opened a component at a time without following a link.
static bool OpenHome(const std::string &homesPath, const std::string &homeRel, Place *pPlace) {
    pPlace->label = "home " + homeRel;
    pPlace->path = homesPath + "/" + homeRel;
    ClearError();
    UniqueFd cur(open(homesPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string::size_type pos = 0;
    while (cur.valid() && pos < homeRel.size()) {
        std::string::size_type end = homeRel.find('/', pos);
        if (end == std::string::npos)
            end = homeRel.size();
        cur = vornrecycle::OpenDirAt(cur.get(), homeRel.substr(pos, end - pos).c_str());
        pos = end + 1;
    }
    if (!cur.valid()) {
        const int err = errno;
        VORNCLI_ERR(ERR_OPEN_FAILED);
        Failure("cannot open the home " + homeRel + " at " + pPlace->path +
                (err == ELOOP || err == ENOTDIR ? ": a link is not followed" : std::string(": ") + strerror(err)));
        return false;
    }
    pPlace->rootFd = std::move(cur);
    return OpenPlaceBin(pPlace);
}

// "#recycle/docs/a.txt" names the same as "docs/a.txt". False (with why)
// for the bin itself.
static bool StripBin(std::string *pRel, std::string *pWhy) {
    if (!InBin(*pRel, false))
        return true;
    const std::string::size_type slash = pRel->find('/');
    if (slash == std::string::npos) {
        *pWhy = "give a path below the bin, not the bin itself";
        return false;
    }
    *pRel = pRel->substr(slash + 1);
    return true;
}

/*
** Restores binRel of the place's bin to dstRel of the place, with the
** rights checks for the file's owner, and prints what it did or why not.
** *pIncomplete: a tree came back with parts of it left in the bin. how says
** what undo asks beyond that (restore.h).
*/
Outcome RestoreOne(const Place &place, const std::string &binRel, const std::string &dstRel, bool *pIncomplete,
                   const RestoreHow &how) {
    *pIncomplete = false;
    auto out = [&](const std::string &text) { return how.escapePaths ? EscapeControls(text) : text; };
    const std::string shown = out(std::string(kBinName) + "/" + binRel);
    const std::string dstShown = out(dstRel);
    const std::string what = shown + " of " + place.label;
    ClearError();
    std::string srcDir, srcName, dstDir, dstName, why;
    Split(binRel, &srcDir, &srcName);
    Split(dstRel, &dstDir, &dstName);
    RestoreDirs *dirs = how.pDirs;
    std::vector<ChainDir> ownChain;
    UniqueFd srcOwn;
    if (!(dirs && dirs->srcFd.valid() && dirs->srcDir == srcDir)) {
        srcOwn = OpenBinChain(place.binFd.get(), srcDir, &ownChain);
        if (dirs && srcOwn.valid()) {
            dirs->srcDir = srcDir;
            dirs->chain = ownChain;
            dirs->srcFd = std::move(srcOwn);
        }
    }
    const bool srcHeld = dirs && dirs->srcFd.valid() && dirs->srcDir == srcDir;
    const std::vector<ChainDir> &chain = srcHeld ? dirs->chain : ownChain;
    const int srcFd = srcHeld ? dirs->srcFd.get() : srcOwn.get();
    struct stat st;
    if (srcFd < 0 || fstatat(srcFd, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        VORNCLI_ERR(ERR_STAT_FAILED);
        if (err == ENOENT) {
            if (!how.quietGone)
                (void)Failure("nothing in the bin of " + place.label + ": " + shown);
            return Outcome::kGone;
        }
        if (err == ELOOP || err == EXDEV || err == ENOTDIR)
            return Fail("a link or a file on the way in the bin of " + place.label + " is not followed: " + shown);
        return Fail("cannot look at " + shown + " in " + place.label + ": " + strerror(err));
    }
    if (how.inode != 0 && (static_cast<uint64_t>(st.st_ino) != how.inode || S_ISLNK(st.st_mode))) {
        // Another file (or a link) took the recorded one's name in the bin.
        if (!how.quietGone)
            (void)Failure("not restoring " + what + ": it is " + Describe(st) +
                          " that is not the one the journal recorded");
        return Outcome::kGone;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        VORNCLI_ERR(ERR_STAT_FAILED);
        return Fail("only files and directories are restored; " + what + " is " + Describe(st));
    }
    const bool isDir = S_ISDIR(st.st_mode);
    // Another user's directory on the way in the bin may have been handed
    // this file, or be where a neighbour's file was put: not restored.
    why = UntrustedOnTheWay(chain, st.st_uid);
    if (!why.empty()) {
        VORNCLI_ERR(ERR_PERMISSION_DENIED);
        return Fail("not restoring " + what + ": " + why);
    }

    // The target directory must be one the owner may write: root must not
    // put a user's file where she could not have put it.
    std::string rest;
    const bool dstHeld = dirs && dirs->dstFd.valid() && dirs->dstDir == dstDir;
    UniqueFd existingOwn;
    if (!dstHeld)
        existingOwn = ExistingPrefix(place.rootFd.get(), dstDir, &rest);
    const int existingFd = dstHeld ? dirs->dstFd.get() : existingOwn.get();
    if (existingFd < 0) {
        VORNCLI_ERR(ERR_OPEN_FAILED);
        return Fail("cannot open " + place.label + " at " + place.path + ": " + strerror(errno));
    }
    const char *top = place.label.compare(0, 5, "home ") == 0 ? "at the top of the home" : "at the top of the share";
    const int may = how.pOwnerCache ? how.pOwnerCache->MayWrite(existingFd, st.st_uid) : OwnerMayWrite(existingFd, st.st_uid);
    if (may == 0) {
        VORNCLI_ERR(ERR_PERMISSION_DENIED);
        std::string shownTarget = dstDir.substr(0, dstDir.size() - rest.size());
        while (!shownTarget.empty() && shownTarget.back() == '/')
            shownTarget.pop_back();
        return Fail("not restoring " + what + ": its owner (uid " + std::to_string(st.st_uid) +
                    ") may not write the directory " + (shownTarget.empty() ? std::string(top) : out(shownTarget)));
    }

    int made = 0;
    std::string base = dstDir.substr(0, dstDir.size() - rest.size());
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    struct stat in;
    if (how.dryRun) {
        const bool taken = rest.empty() && fstatat(existingFd, dstName.c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0;
        if (taken && (!how.moveAside || S_ISDIR(in.st_mode))) {
            printf("in the way: %s (%s) for %s\n", dstShown.c_str(), Describe(in).c_str(), shown.c_str());
            return Outcome::kInTheWay;
        }
        printf("would restore: %s -> %s in %s%s\n", shown.c_str(), dstShown.c_str(), place.label.c_str(),
               taken ? ", moving what is there now into the bin first" : "");
        return Outcome::kRestored;
    }
    // Missing directories take the rights of their bin counterparts when the
    // file comes back to the path it was deleted from.
    int dstFd = existingFd;
    UniqueFd dstOwn;
    if (!rest.empty()) {
        UniqueFd binBase;
        if (how.binDirRights && srcDir == dstDir) {
            std::vector<ChainDir> unused;
            binBase = OpenBinChain(place.binFd.get(), base, &unused);
        }
        dstOwn = MakeParents(existingFd, rest, base, &made, &why, binBase.valid() ? binBase.get() : -1);
        if (!dstOwn.valid())
            return Fail("cannot restore " + what + " to " + dstShown + ": " + out(why));
        dstFd = dstOwn.get();
    }
    if (dirs && !dstHeld) {
        dirs->dstDir = dstDir;
        dirs->dstFd = rest.empty() ? std::move(existingOwn) : std::move(dstOwn);
        dstFd = dirs->dstFd.get();
    }

    Moved moved;
    // (MoveOne looks again, for its refusal: only a tree to merge or a file
    // to move aside needs this look.)
    const bool taken = (isDir || how.moveAside) && fstatat(dstFd, dstName.c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0;
    const bool merge = isDir && taken && S_ISDIR(in.st_mode);
    if (taken && !merge && how.moveAside && !S_ISDIR(in.st_mode)) {
        if (!how.moveAside(dstRel))
            return Outcome::kFailed;
    }
    if (merge) {
        // A tree partly restored already (a restore that was stopped): the
        // rest goes into it, replacing nothing.
        UniqueFd srcTop = vornrecycle::OpenDirAt(srcFd, srcName.c_str());
        UniqueFd dstTop = vornrecycle::OpenDirAt(dstFd, dstName.c_str());
        if (!srcTop.valid() || !dstTop.valid()) {
            VORNCLI_ERR(ERR_OPEN_FAILED);
            return Fail("cannot open " + (srcTop.valid() ? dstShown : shown) + " in " + place.label + ": " +
                        strerror(errno));
        }
        moved.nStamps += RemoveStamp(srcFd, srcName.c_str());
        MergeInto(srcTop.get(), dstTop.get(), &moved);
        srcTop.reset();
        (void)unlinkat(srcFd, srcName.c_str(), AT_REMOVEDIR);  // only when all of it went
        char result[8] = {0};
        (void)VORNEARename(vornrecycle::FdPath(srcFd, srcName.c_str()).c_str(),
                           vornrecycle::FdPath(dstFd, dstName.c_str()).c_str(), -1, result);
        (void)unlinkat(srcFd, VORN_EA_DIR, AT_REMOVEDIR);
        ClearError();
    } else if (MoveOne(srcFd, srcName.c_str(), dstFd, dstName.c_str(), st, &moved) != 0) {
        const int err = errno;
        VORNCLI_ERR(err == EACCES || err == EPERM ? ERR_PERMISSION_DENIED : ERR_RENAME_FAILED);
        if (err == EEXIST || err == ENOTEMPTY) {
            if (fstatat(dstFd, dstName.c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0)
                (void)Failure("not restoring " + what + ": " + dstShown + " is in the way (" + Describe(in) +
                              "); nothing was replaced; " + how.inTheWayHint);
            else
                (void)Failure("not restoring " + what + ": " + dstShown + " is in the way");
            return Outcome::kInTheWay;
        }
        if (err == ESTALE)
            return Fail(what + " changed while it was restored; it was put back");
        if (err == ENOENT) {
            if (!how.quietGone)
                (void)Failure("nothing in the bin of " + place.label + ": " + shown + " (it went meanwhile)");
            return Outcome::kGone;
        }
        if (err == EACCES || err == EPERM)
            return Fail("permission denied: you may not move " + what + " to " + dstShown +
                        " (restore works with your own rights)");
        return Fail("cannot move " + what + " to " + dstShown + ": " + strerror(err));
    }
    place.Restored(binRel, st, dstRel);

    const std::string oldPath = place.path + "/" + std::string(kBinName) + "/" + binRel,
                      newPath = place.path + "/" + dstRel;
    (void)VORNIndex(newPath.c_str(), oldPath.c_str(), 2);
    (void)VLIBVornFileIndexAdd(newPath.c_str(), oldPath.c_str(), 2);
    ClearError();

    printf("restored: %s -> %s in %s", shown.c_str(), dstShown.c_str(), place.label.c_str());
    if (made)
        printf(" (made %d director%s)", made, made == 1 ? "y" : "ies");
    if (merge)
        printf(" (into the existing directory: %ld entr%s moved)", moved.nMoved, moved.nMoved == 1 ? "y" : "ies");
    printf(", %ld deletion stamp%s removed\n", moved.nStamps, moved.nStamps == 1 ? "" : "s");
    if (!moved.inTheWay.empty() || !moved.failed.empty()) {
        fflush(stdout);
        for (const std::string &p : moved.inTheWay)
            fprintf(stderr, "vornrecycle: not restored, in the way in %s: %s (nothing was replaced)\n",
                    dstShown.c_str(), out(p).c_str());
        for (const std::string &p : moved.failed)
            fprintf(stderr, "vornrecycle: not restored from %s: %s\n", shown.c_str(), out(p).c_str());
        const size_t n = moved.inTheWay.size() + moved.failed.size();
        VORNCLI_ERR(ERR_RENAME_FAILED);
        (void)Failure(std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + " of " + what +
                      " stayed in the bin (see the lines above)");
        *pIncomplete = true;
    }
    if (moved.nUnread) {
        fflush(stdout);
        fprintf(stderr,
                "vornrecycle: %ld entr%s of the restored tree %s could not be read: deletion stamps may stay there\n",
                moved.nUnread, moved.nUnread == 1 ? "y" : "ies", dstShown.c_str());
        *pIncomplete = true;
    }
    return Outcome::kRestored;
}

std::string EscapeControls(const std::string &text) {
    std::string o;
    o.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[5];
            snprintf(buf, sizeof(buf), "\\x%02X", c);
            o += buf;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

int OwnerWriteCache::MayWrite(int dirFd, uid_t uid) {
    struct stat st;
    if (fstat(dirFd, &st) != 0)
        return OwnerMayWrite(dirFd, uid);
    const auto key = std::make_tuple(st.st_dev, st.st_ino, uid, st.st_uid, st.st_gid, st.st_mode);
    const auto it = answers_.find(key);
    if (it != answers_.end())
        return it->second;
    const int answer = OwnerMayWrite(dirFd, uid);
    if (answer >= 0)
        answers_.emplace(key, answer);
    return answer;
}

void Place::Restored(const std::string &binRel, const struct stat &st, const std::string &dstRel) const {
    // Only root writes the journal; a restore with a user's own rights
    // leaves no record (the journal is not hers to write).
    if (geteuid() != 0)
        return;
    vornrecycle::JournalRecord r;
    r.time = static_cast<int64_t>(time(nullptr));
    r.uid = static_cast<uint32_t>(getuid());
    r.origRel = dstRel;
    r.binRel = std::string(kBinName) + "/" + binRel;  // below the share or home, as the movers write it
    r.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    r.inode = static_cast<uint64_t>(st.st_ino);
    r.kind = vornrecycle::JournalKind::kLeftRestored;
    pending_.push_back(std::move(r));
    if (pending_.size() >= 256)
        Flush();
}

void Place::Flush() const {
    if (pending_.empty())
        return;
    if (!journal_)
        journal_.reset(new vornrecycle::JournalWriter());
    (void)journal_->Append(path.c_str(), pending_.data(), pending_.size());
    pending_.clear();
}

namespace {

// A file of the bin that a bulk restore may take.
struct Candidate {
    std::string path;  // below the bin: the path it had in the share or home
    unsigned long long size = 0;
    time_t deleted = 0;  // its stamp, else the later of mtime and ctime
};

// The regular files below the bin whose path matches glob (fnmatch with
// FNM_PATHNAME; every file when glob is empty), in the order of a listing
// directory by directory. Through the walker: no link followed, no mount
// point entered; what could not be read is said and counted in *pUnread.
std::vector<Candidate> FindCandidates(const Place &place, const std::string &glob, bool blTimes, long *pUnread) {
    std::vector<Candidate> found;
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;
    opts.folderFile = vornrecycle::FolderFile::kSkip;
    opts.nMaxFds = WalkFdBudget();
    const std::string bin = place.path + "/" + kBinName;
    (void)vornrecycle::Walk(place.binFd.get(), opts, [&](const vornrecycle::WalkItem &item) {
        if (item.kind == vornrecycle::WalkKind::kError) {
            SayUnread(bin, item.szPath, item.iErrno);
            ++*pUnread;
            return vornrecycle::WalkStep::kContinue;
        }
        if (item.kind != vornrecycle::WalkKind::kFile)
            return vornrecycle::WalkStep::kContinue;
        if (item.blPathCut) {
            fflush(stdout);
            fprintf(stderr, "vornrecycle: not offered, its path is too long: .../%s\n", item.szPath);
            ++*pUnread;
            return vornrecycle::WalkStep::kContinue;
        }
        if (!glob.empty() && fnmatch(glob.c_str(), item.szPath, FNM_PATHNAME) != 0)
            return vornrecycle::WalkStep::kContinue;
        Candidate c;
        c.path = item.szPath;
        c.size = static_cast<unsigned long long>(item.pSt->st_size);
        c.deleted = std::max(item.pSt->st_mtime, item.pSt->st_ctime);
        time_t t = 0;
        if (blTimes && ReadStamp(item.parentFd, item.szName, &t))
            c.deleted = t;
        found.push_back(std::move(c));
        return vornrecycle::WalkStep::kContinue;
    });
    std::sort(found.begin(), found.end(), [](const Candidate &x, const Candidate &y) {
        return PathSortKey(x.path) < PathSortKey(y.path);
    });
    return found;
}

// Reads the admin's choice of 1..n: numbers, ranges "3-7" and "all",
// separated by blanks or commas. False with *pWhy for anything else.
bool ParseChoice(const std::string &line, size_t n, std::vector<bool> *pPicked, std::string *pWhy) {
    pPicked->assign(n, false);
    std::string::size_type pos = 0;
    while (pos < line.size()) {
        const std::string::size_type start = line.find_first_not_of(" \t,\r\n", pos);
        if (start == std::string::npos)
            break;
        std::string::size_type end = line.find_first_of(" \t,\r\n", start);
        if (end == std::string::npos)
            end = line.size();
        const std::string tok = line.substr(start, end - start);
        pos = end;
        if (tok == "all") {
            pPicked->assign(n, true);
            continue;
        }
        const std::string::size_type dash = tok.find('-');
        const std::string lo = tok.substr(0, dash), hi = dash == std::string::npos ? lo : tok.substr(dash + 1);
        auto number = [](const std::string &s, size_t *pV) {
            if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *pV = static_cast<size_t>(std::stoull(s));
            return true;
        };
        size_t a = 0, b = 0;
        if (!number(lo, &a) || !number(hi, &b)) {
            *pWhy = "not a number, a range (3-7) or all: '" + tok + "'";
            return false;
        }
        if (a < 1 || b > n || a > b) {
            *pWhy = "'" + tok + "' is not in the list (1-" + std::to_string(n) + ")";
            return false;
        }
        for (size_t i = a; i <= b; ++i)
            (*pPicked)[i - 1] = true;
    }
    return true;
}

// Restores what --path matches, or what the admin picks from the list (-i).
int RestoreMany(const Place &place, const std::string &glob, bool interactive) {
    long unread = 0;
    std::vector<Candidate> found = FindCandidates(place, glob, interactive, &unread);
    const std::string matching = glob.empty() ? std::string() : " matching " + glob;
    if (found.empty()) {
        VORNCLI_ERR(ERR_NOT_FOUND);
        return Failure("nothing in the bin of " + place.label + matching);
    }
    std::vector<bool> picked(found.size(), true);
    if (interactive) {
        printf("files in the bin of %s%s:\n", place.label.c_str(), matching.c_str());
        for (size_t i = 0; i < found.size(); ++i)
            printf("%5zu  %-19s %10s  %s\n", i + 1, FormatTime(found[i].deleted).c_str(),
                   FormatSize(found[i].size).c_str(), found[i].path.c_str());
        printf("restore which? (numbers, ranges as 3-7, all; nothing for none) ");
        fflush(stdout);
        std::string line;
        int c;
        while ((c = getchar()) != EOF && c != '\n')
            line += static_cast<char>(c);
        printf("\n");
        std::string why;
        if (!ParseChoice(line, found.size(), &picked, &why))
            return UsageError("restore", why + "; nothing was restored");
        if (std::find(picked.begin(), picked.end(), true) == picked.end()) {
            printf("nothing chosen, nothing restored\n");
            return 0;
        }
    }
    long nRestored = 0, nInTheWay = 0, nGone = 0, nFailed = 0;
    bool incomplete = false;
    for (size_t i = 0; i < found.size(); ++i) {
        if (!picked[i])
            continue;
        bool part = false;
        switch (RestoreOne(place, found[i].path, found[i].path, &part)) {
        case Outcome::kRestored: ++nRestored; break;
        case Outcome::kInTheWay: ++nInTheWay; break;
        case Outcome::kGone: ++nGone; break;
        case Outcome::kFailed: ++nFailed; break;
        }
        incomplete = incomplete || part;
    }
    printf("%ld restored, %ld in the way, %ld gone", nRestored, nInTheWay, nGone);
    if (nFailed)
        printf(", %ld failed", nFailed);
    printf(" (%s)\n", place.label.c_str());
    fflush(stdout);
    if (unread)
        SayUnreadTotal(static_cast<unsigned long long>(unread), place.label, "files there were not offered");
    return nInTheWay || nGone || nFailed || incomplete || unread ? 1 : 0;
}

}  // namespace

int CmdRestore(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("restore", argc, argv, {{"--to", true}, {"--path", true}, {"-i", false}}, &a, &status))
        return status;
    const bool many = a.Has("--path") || a.Has("-i");
    if (many && a.Has("--to"))
        return UsageError("restore", "--to names one target: not with --path or -i");
    if (a.operands.empty())
        return UsageError("restore", "give the share name (or home) and the path in its bin");
    const bool home = strcasecmp(a.operands[0].c_str(), "home") == 0;
    std::string why;

    // The home: "home USER [PATH]", or "home /HOME/#recycle/PATH" as list
    // home shows the bin.
    Place place;
    std::string binRel;
    std::vector<std::string> rest(a.operands.begin() + 1, a.operands.end());
    if (home) {
        std::string homesPath;
        std::vector<std::string> homes;
        const bool absolute = !rest.empty() && !rest[0].empty() && rest[0][0] == '/';
        if (absolute ? rest.size() != 1 || many : rest.size() != (many ? 1u : 2u))
            return UsageError("restore", "give home USER PATH, home USER --path GLOB|-i, or home and the path of "
                                         "a file in a home's bin as list home shows it");
        std::string homeRel;
        if (absolute) {
            std::string clean;
            if (!CleanRelativePath(rest[0].substr(1), &clean, &why))
                return UsageError("restore", why);
            if (!ListHomes(&homesPath, &homes))
                return 1;
            const std::string given = "/" + clean;
            for (const std::string &h : homes) {
                const std::string bin = homesPath + "/" + h + "/" + kBinName + "/";
                if (given.compare(0, bin.size(), bin) == 0 && given.size() > bin.size()) {
                    homeRel = h;
                    binRel = given.substr(bin.size());
                }
            }
            if (homeRel.empty()) {
                VORNCLI_ERR(ERR_NOT_FOUND);
                return Failure(rest[0] + " lies in the bin of no home of the homes share (" + homesPath + ")");
            }
        } else {
            if (!CleanRelativePath(rest[0], &homeRel, &why))
                return UsageError("restore", "home " + why);
            if (!ListHomes(&homesPath, &homes))
                return 1;
            if (std::find(homes.begin(), homes.end(), homeRel) == homes.end()) {
                VORNCLI_ERR(ERR_NOT_FOUND);
                return Failure("no home " + homeRel + " in the homes share (" + homesPath + ")");
            }
            if (!many)
                binRel = rest[1];
        }
        if (!OpenHome(homesPath, homeRel, &place))
            return 1;
    } else {
        if (rest.size() != (many ? 0u : 1u))
            return UsageError("restore", many ? "give the share name only with --path or -i"
                                              : rest.empty() ? "give the share name and the path in its bin"
                                                             : "give one path in the bin only");
        if (!many)
            binRel = rest[0];
    }

    std::string dstRel;
    if (!many) {
        std::string clean;
        if (!CleanRelativePath(binRel, &clean, &why) || !StripBin(&clean, &why))
            return UsageError("restore", why);
        binRel = clean;
        dstRel = binRel;
        if (a.Has("--to") && !CleanRelativePath(a.Value("--to"), &dstRel, &why))
            return UsageError("restore", "--to: " + why);
        if (InBin(dstRel, true))
            return UsageError("restore", "--to names a path in the bin: " + dstRel);
        if (HasComponent(binRel, VORN_EA_DIR) || HasComponent(dstRel, VORN_EA_DIR))
            return UsageError("restore", "attribute directories (" VORN_EA_DIR ") are not restored on their own");
    }

    if (!home) {
        ShareInfo share;
        if (!LookUpShare(a.operands[0], &share) || !OpenShare(share, &place))
            return 1;
    }
    if (many)
        return RestoreMany(place, a.Value("--path"), a.Has("-i"));
    bool incomplete = false;
    const Outcome o = RestoreOne(place, binRel, dstRel, &incomplete);
    return o == Outcome::kRestored && !incomplete ? 0 : 1;
}

}  // namespace vorncli
