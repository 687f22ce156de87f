// mkbin and delete: making bins and moving into them, by share name.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/recycle_exclude.h"
#include "internal/recycle_move.h"
#include "internal/walk.h"
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {
namespace {

using vornrecycle::UniqueFd;

// Plain words for a failed delete, by the code the library recorded.
std::string DeleteFailureText(const ShareInfo &share, const std::string &rel, bool exists, bool permanent) {
    const std::string where = " in share " + share.name + ": " + rel;
    switch (VLIBCErrGet()) {
    case ERR_STAT_FAILED:
        return exists ? "not a file, directory or link" + where : "no such file" + where;
    case ERR_PERMISSION_DENIED:
        return "you may not delete" + where;
    case ERR_BAD_RELATIVE_PATH:
        return "the path does not name a file" + where;
    case ERR_SYSTEM_FAILED:
        return CanBecomeRoot() ? "the platform refused the move" + where
                               : "root is needed to move into the bin" + where;
    case ERR_REMOVE_FAILED:
        return permanent ? "could not remove" + where
                         : "some entries stayed" + SeeLinesAbove() + ", so the directory stays" + where;
    case ERR_MKDIR_FAILED:
    case ERR_NO_SPACE:
    case ERR_READ_ONLY_FS:
        return "cannot make the directory in the bin for" + where;
    case ERR_RENAME_FAILED:
        return "cannot move into the bin" + where;
    case ERR_OPEN_FAILED:
        return "cannot open the bin or the directory of" + where;
    default:
        return std::string(permanent ? "cannot delete for good" : "cannot move into the bin") + where;
    }
}

// How much of a tree a move left behind, as the tool sees it afterwards
// (the library's own lines may be hidden by -q or go to the system log
// only): "3 entries of tree". Empty when the tree cannot be opened.
std::string TreeStayedCount(int shareFd, const std::string &rel) {
    UniqueFd top = vornrecycle::OpenBeneath(shareFd, rel.c_str(), O_RDONLY | O_DIRECTORY, vornrecycle::Links::kNone);
    if (!top.valid())
        return std::string();
    unsigned long long n = 0;
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;
    opts.nMaxFds = WalkFdBudget();
    (void)vornrecycle::Walk(top.get(), opts, [&n](const vornrecycle::WalkItem &item) {
        if (item.kind != vornrecycle::WalkKind::kDirPost && item.kind != vornrecycle::WalkKind::kError)
            ++n;
        return vornrecycle::WalkStep::kContinue;
    });
    return std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + " of " + rel;
}

// The rights of the bin "#recycle" of the directory holderFd as they are on
// disk, never as they were asked: "mode 0700, owner 0:0" (", with an ACL"
// where the platform keeps one for it).
std::string BinRightsOnDisk(int holderFd) {
    struct stat st;
    if (fstatat(holderFd, kBinName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "not there";
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    char text[96];
    snprintf(text, sizeof(text), "mode %04o, owner %u:%u", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    std::string rights = text;
    // Asking the platform must not change the record a failure shows.
    const int code = VLIBCErrGet();
    const std::string file = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
    const int line = VLIBCErrorGetLine();
    if (PVORNACL acl = VORNACLGet(vornrecycle::FdPath(holderFd, kBinName).c_str())) {
        rights += ", with an ACL";
        VORNACLFree(acl);
    }
    VLIBCErrSetEx(code, file.c_str(), line);
    return rights;
}

// Gives existing bins again the rights the share record asks for (after
// recyclebin_admin_only changed). The library gets a path through the held
// directory that holds the bin, and refuses a bin that is a link.
int ResetRights(const ShareInfo &share, bool home) {
    std::vector<std::string> holders;
    if (home) {
        ClearError();
        PVSZLIST raw = VLIBCSzListAlloc(64);
        const int n = raw ? VORNServiceHomeEnumRecyclePath(&raw) : -1;
        std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
        if (n < 0)
            return Failure("cannot list the bins of the homes");
        for (int i = 0; i < raw->nItem; ++i) {
            const std::string bin = VLIBCSzListGet(raw, i);
            holders.push_back(bin.substr(0, bin.rfind('/')));
        }
    } else {
        holders.push_back(share.path);
    }
    int failures = 0;
    for (const std::string &holder : holders) {
        const std::string bin = holder + "/" + kBinName;
        UniqueFd fd(open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ClearError();
        if (!fd.valid() || VORNRecycleACLChmodBin(vornrecycle::FdPath(fd.get(), kBinName).c_str(),
                                                  share.adminOnly ? 1 : 0) != 0) {
            if (!ErrorRecorded())
                VORNCLI_ERR(ERR_OPEN_FAILED);
            Failure("cannot set the rights of the bin " + bin + " of share " + share.name +
                    (fd.valid() ? "; on disk: " + BinRightsOnDisk(fd.get()) : std::string()));
            ++failures;
            continue;
        }
        printf("rights set: %s (%s)\n", bin.c_str(), BinRightsOnDisk(fd.get()).c_str());
    }
    return failures ? 1 : 0;
}

struct SzHashFree {
    void operator()(PVSZHASH p) const { VLIBCSzHashFree(p); }
};
using UniqueSzHash = std::unique_ptr<VSZHASH, SzHashFree>;

// The directories a tree move leaves where they are: the platform's mount
// points and the share's directories named in keepDirs (comma-separated,
// relative to the share). Null after a reported failure.
UniqueSzHash KeepDirsHash(const ShareInfo &share, const std::string &keepDirs) {
    UniqueSzHash hash(VLIBCSzHashAlloc(512));
    // The enumeration may move the list: it is owned once the call is back.
    PVSZLIST raw = VLIBCSzListAlloc(64);
    ClearError();
    const int n = raw ? FSPathEnum(0, &raw) : -1;
    std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
    if (!hash || n < 0) {
        if (!ErrorRecorded())
            VORNCLI_ERR(ERR_OUT_OF_MEMORY);
        Failure("cannot read the mount points of the platform");
        return nullptr;
    }
    std::vector<std::string> keys;
    for (int i = 0; i < raw->nItem; ++i)
        keys.push_back(VLIBCSzListGet(raw, i));
    size_t pos = 0;
    while (pos <= keepDirs.size()) {
        size_t comma = keepDirs.find(',', pos);
        if (comma == std::string::npos)
            comma = keepDirs.size();
        std::string rel, why;
        if (CleanRelativePath(keepDirs.substr(pos, comma - pos), &rel, &why))
            keys.push_back(share.path + "/" + rel);
        pos = comma + 1;
    }
    // Setting a value may move the table too.
    PVSZHASH p = hash.release();
    bool ok = true;
    for (const std::string &k : keys)
        ok = ok && VLIBCSzHashSetValue(&p, k.c_str(), "1") >= 0;
    hash.reset(p);
    if (!ok) {
        VORNCLI_ERR(ERR_OUT_OF_MEMORY);
        Failure("cannot allocate the list of directories to keep");
        return nullptr;
    }
    return hash;
}

struct TreeRemoval {
    long nRemoved = 0;
    long nMountsKept = 0;
    long nFailed = 0;
    int firstErr = 0;
};

/*
** Removes the directory szName of parentFd and everything below it, from
** the descriptors the walk inspected: links are removed, never followed;
** attribute directories go with the rest; a mount point (a bind mount of
** the same volume too) is neither entered nor removed, and the directories
** that hold it stay. Each removal checks that the name still leads to what
** was inspected. A failure fails that entry and the walk goes on. 0 when
** everything went.
*/
int RemoveTree(int parentFd, const char *szName, const struct stat &inspected, TreeRemoval *pOut) {
    auto fail = [pOut](int err) {
        ++pOut->nFailed;
        if (!pOut->firstErr)
            pOut->firstErr = err;
    };
    UniqueFd dirFd = vornrecycle::OpenDirAt(parentFd, szName);
    struct stat st;
    if (!dirFd.valid() || fstat(dirFd.get(), &st) != 0) {
        fail(errno);
        return -1;
    }
    if (st.st_dev != inspected.st_dev || st.st_ino != inspected.st_ino) {
        fail(ESTALE);  // the name leads elsewhere now
        return -1;
    }
    if (vornrecycle::IsOtherMount(parentFd, dirFd.get())) {
        ++pOut->nMountsKept;
        return -1;
    }
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kWalk;
    opts.folderFile = vornrecycle::FolderFile::kFile;
    opts.blPostOrder = true;
    opts.nMaxFds = WalkFdBudget();
    // A directory that holds what stays (a mount point, a failed entry)
    // cannot go; that is no failure of its own.
    std::vector<int> keptAtDepth;  // per depth: something below stays
    auto keep = [&](int depth) {
        for (int d = 0; d < depth && d < static_cast<int>(keptAtDepth.size()); ++d)
            keptAtDepth[d] = 1;
    };
    const auto visit = [&](const vornrecycle::WalkItem &item) {
        switch (item.kind) {
        case vornrecycle::WalkKind::kDir:
            if (static_cast<int>(keptAtDepth.size()) < item.nDepth)
                keptAtDepth.resize(item.nDepth, 0);
            keptAtDepth[item.nDepth - 1] = 0;
            return vornrecycle::WalkStep::kContinue;
        case vornrecycle::WalkKind::kMount:
            ++pOut->nMountsKept;
            keep(item.nDepth - 1);
            return vornrecycle::WalkStep::kContinue;
        case vornrecycle::WalkKind::kError:
            fail(item.iErrno);
            keep(item.nDepth - 1);
            return vornrecycle::WalkStep::kContinue;
        case vornrecycle::WalkKind::kDirPost:
            if (keptAtDepth[item.nDepth - 1]) {
                keep(item.nDepth - 1);
                return vornrecycle::WalkStep::kContinue;
            }
            break;
        default: break;
        }
        if (vornrecycle::RemoveInspected(item.parentFd, item.szName, item.pSt) == 0) {
            ++pOut->nRemoved;
        } else if (item.kind == vornrecycle::WalkKind::kDirPost && (errno == ENOTEMPTY || errno == EEXIST) &&
                   item.nPass < 3) {
            return vornrecycle::WalkStep::kRepeat;  // something was made in it meanwhile: that goes too
        } else {
            fail(errno);
            keep(item.nDepth - 1);
        }
        return vornrecycle::WalkStep::kContinue;
    };
    // The top is walked again while it is not empty although nothing below
    // failed: an entry made meanwhile, or one a listing skipped.
    for (int pass = 0;; ++pass) {
        (void)vornrecycle::Walk(dirFd.get(), opts, visit);
        if (pOut->nFailed || pOut->nMountsKept)
            return -1;
        if (vornrecycle::RemoveInspected(parentFd, szName, &st) == 0)
            break;
        if ((errno != ENOTEMPTY && errno != EEXIST) || pass == 2) {
            fail(errno);
            return -1;
        }
    }
    ++pOut->nRemoved;
    return 0;
}

// The key that makes rules delete the file rel of size cb for good, for
// the lines that say so.
const char *ExcludedBy(const vornrecycle::ExcludeRules &rules, const std::string &rel, off_t cb) {
    return rules.Matches(rel) ? "recyclebin_exclude" : (cb < rules.belowSize ? "recyclebin_exclude_below" : "");
}

// The tree move with the share's exclusion rules: the library's walk moves
// what is kept and deletes what is excluded for good, as the caller, and
// tells each of those, which get a line here. 0, or -1 recorded.
int RmDirExcluding(const ShareInfo &share, const std::string &rel, bool caseless, PVSZHASH pKeep,
                   const vornrecycle::ExcludeRules &rules) {
    const vornrecycle::ExcludedFn told = [&rules](const std::string &fileRel, const struct stat &st, int rc) {
        if (rc == 0) {
            printf("deleted for good (excluded by %s): %s\n", ExcludedBy(rules, fileRel, st.st_size),
                   fileRel.c_str());
        } else {
            fprintf(stderr, "vornrecycle: could not delete %s for good (excluded by %s): %s\n", fileRel.c_str(),
                    ExcludedBy(rules, fileRel, st.st_size), strerror(errno));
        }
    };
    ClearError();
    try {
        return vornrecycle::RmDirWithSharePathEx(share.path.c_str(), rel.c_str(), caseless ? 1 : 0,
                                                 share.adminOnly ? 1 : 0, pKeep, &rules, &told);
    } catch (const std::bad_alloc &) {
        VORNCLI_ERR(ERR_OUT_OF_MEMORY);
        return -1;
    }
}

}  // namespace

int CmdMkbin(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("mkbin", argc, argv,
                   {{"--caseless", false}, {"--other-homes", false}, {"--deeper-homes", false}, {"--reset-rights", false}},
                   &a, &status))
        return status;
    if (a.operands.size() != 1)
        return UsageError("mkbin", a.operands.empty() ? "give the share name (or home)" : "give one share only");
    const std::string name = a.operands[0];
    const bool home = strcasecmp(name.c_str(), "home") == 0;
    ShareInfo share;
    // The homes take their rights from the share that holds them.
    if (!LookUpShare(home ? "homes" : name, &share))
        return 1;
    if (!share.recycleBin)
        return Failure("the recycle bin of share " + share.name + " is off (recyclebin=no): no bin made");
    if (a.Has("--reset-rights"))
        return ResetRights(share, home);
    ClearError();
    const int rc = VORNRecycleMkdirBinShare(name.c_str(), a.Has("--caseless") ? 1 : 0, share.adminOnly ? 1 : 0,
                                            a.Has("--other-homes") ? 1 : 0, a.Has("--deeper-homes") ? 1 : 0);
    // Per-bin failures are only logged by the library; the error record shows them.
    if (rc != 0 || ErrorRecorded()) {
        if (home)
            return Failure("cannot make every home bin" + SeeLinesAbove());
        const std::string bin = share.path + "/" + kBinName;
        struct stat st;
        if (lstat(bin.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return Failure("cannot make the bin of share " + share.name + ": " + bin + " is there and is not a directory");
        return Failure("cannot make the bin of share " + share.name + ": " + bin, share.path);
    }
    if (home) {
        printf("bins ready in every home of share %s\n", share.name.c_str());
    } else {
        UniqueFd fd(open(share.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        printf("bin ready: %s/%s (%s)\n", share.path.c_str(), kBinName,
               fd.valid() ? BinRightsOnDisk(fd.get()).c_str() : "not there");
    }
    return 0;
}

// Moves each path; a directory through the tree move. Every failure is
// reported; the status is 1 when any path failed.
int CmdDelete(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("delete", argc, argv, {{"--permanent", false}, {"--caseless", false}, {"--keep-dirs", true}}, &a,
                   &status))
        return status;
    if (a.operands.size() < 2)
        return UsageError("delete", a.operands.empty() ? "give a share name and the paths to delete"
                                                       : "give the paths to delete in share " + a.operands[0]);
    std::vector<std::string> rels;
    for (size_t i = 1; i < a.operands.size(); ++i) {
        std::string rel, why;
        if (!CleanRelativePath(a.operands[i], &rel, &why))
            return UsageError("delete", why);
        rels.push_back(rel);
    }
    const bool permanent = a.Has("--permanent");
    const bool caseless = a.Has("--caseless");
    const std::string keepDirs = a.Value("--keep-dirs");
    if (a.Has("--keep-dirs")) {
        size_t pos = 0;
        while (pos <= keepDirs.size()) {
            size_t comma = keepDirs.find(',', pos);
            if (comma == std::string::npos)
                comma = keepDirs.size();
            std::string rel, why;
            if (!CleanRelativePath(keepDirs.substr(pos, comma - pos), &rel, &why))
                return UsageError("delete", "--keep-dirs: " + why);
            pos = comma + 1;
        }
        if (permanent)
            return UsageError("delete", "--keep-dirs goes with moves into the bin, not with --permanent");
    }
    ShareInfo share;
    if (!LookUpShare(a.operands[0], &share))
        return 1;
    if (!share.recycleBin && !permanent)
        return Failure("the recycle bin of share " + share.name +
                       " is off (recyclebin=no): nothing deleted; give --permanent to delete for good");
    bool moves = false;
    for (const std::string &rel : rels)
        moves = moves || (!permanent && !InBin(rel, caseless));
    if (moves && !CanBecomeRoot())
        return Failure("root is needed to move files into the bin of share " + share.name +
                       " (the mover takes root for the work in the bin)");
    UniqueFd shareFd(open(share.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!shareFd.valid())
        return Failure("cannot open share " + share.name + " at " + share.path + ": " + strerror(errno));
    // What the share deletes for good instead of keeping: a record that
    // cannot be read stops every move, so no rule is silently off.
    vornrecycle::ExcludeRules rules;
    if (moves) {
        std::string why;
        ClearError();
        if (vornrecycle::ExcludeRulesLoad(share.name.c_str(), &rules, &why) != 0)
            return Failure("cannot read the exclusion rules of the share record: " +
                           (why.empty() ? "share " + share.name : why) + "; nothing deleted");
    }
    const bool excluding = !rules.patterns.empty() || rules.belowSize > 0;

    int failures = 0;
    for (const std::string &rel : rels) {
        const std::string::size_type slash = rel.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // What the path is, seen beneath the share without following links.
        UniqueFd parentFd = vornrecycle::OpenBeneath(shareFd.get(), dir.c_str(), O_PATH | O_DIRECTORY,
                                                     vornrecycle::Links::kNone);
        struct stat st;
        const bool exists = parentFd.valid() && fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool forGood = permanent || InBin(rel, caseless);
        if (InBin(rel, caseless) && slash == std::string::npos) {
            fprintf(stderr, "vornrecycle: %s of share %s is the bin itself; 'vornrecycle empty %s' empties it\n",
                    rel.c_str(), share.name.c_str(), share.name.c_str());
            ++failures;
            continue;
        }
        if (InBin(rel, caseless) && !permanent) {
            fprintf(stderr,
                    "vornrecycle: %s of share %s lies in the bin: deleting it there is for good; give --permanent\n",
                    rel.c_str(), share.name.c_str());
            ++failures;
            continue;
        }
        // A regular file the share's rules exclude is deleted for good, as
        // the caller.
        const char *excludedBy = nullptr;
        if (!forGood && excluding && exists && S_ISREG(st.st_mode) && rules.ForGood(rel, st.st_size))
            excludedBy = ExcludedBy(rules, rel, st.st_size);
        ClearError();
        int rc;
        if (excludedBy) {
            const std::string full = share.path + "/" + rel;
            rc = VORNRecycleUnlinkDirectly(full.c_str(), caseless ? 1 : 0);
        } else if (forGood) {
            if (!parentFd.valid()) {
                const int err = errno;
                VORNCLI_ERR(ERR_STAT_FAILED);
                Failure(err == ENOENT ? "no such file in share " + share.name + ": " + rel
                                      : "a link or a file on the way is not followed in share " + share.name +
                                            ": " + rel);
                ++failures;
                continue;
            }
            // In the bin, root deletes for the file's owner: the file and
            // every bin directory on its way must be root's or the owner's.
            if (InBin(rel, caseless) && exists) {
                const std::string::size_type first = rel.find('/');
                const std::string binComp = rel.substr(0, first);
                const std::string below = dir.size() > binComp.size() ? dir.substr(binComp.size() + 1) : "";
                std::vector<ChainDir> chain;
                UniqueFd binFd = vornrecycle::OpenDirAt(shareFd.get(), binComp.c_str());
                UniqueFd last = binFd.valid() ? OpenBinChain(binFd.get(), below, &chain) : UniqueFd();
                struct stat lastSt, parentSt;
                std::string why;
                if (!last.valid() || fstat(last.get(), &lastSt) != 0 || fstat(parentFd.get(), &parentSt) != 0 ||
                    lastSt.st_dev != parentSt.st_dev || lastSt.st_ino != parentSt.st_ino)
                    why = "the bin directories on its way changed while they were looked at";
                else
                    why = UntrustedOnTheWay(chain, st.st_uid);
                if (!why.empty()) {
                    VORNCLI_ERR(ERR_PERMISSION_DENIED);
                    Failure("not deleting " + rel + " of share " + share.name + " for good: " + why);
                    ++failures;
                    continue;
                }
            }
            if (exists && S_ISDIR(st.st_mode)) {
                // A tree goes in this process, from descriptors: links are
                // removed, never followed, and mount points stay.
                TreeRemoval stats;
                if (RemoveTree(parentFd.get(), name.c_str(), st, &stats) != 0) {
                    VORNCLI_ERR(ERR_REMOVE_FAILED);
                    errno = stats.firstErr;
                    Failure(stats.nMountsKept && !stats.nFailed
                                ? std::to_string(stats.nMountsKept) + " mount point" +
                                      (stats.nMountsKept == 1 ? " was" : "s were") +
                                      " kept, so the directory stays in share " + share.name + ": " + rel
                                : "could not remove all of " + rel + " in share " + share.name + ": " +
                                      std::to_string(stats.nFailed) + " entr" + (stats.nFailed == 1 ? "y" : "ies") +
                                      " stayed (" + strerror(stats.firstErr) + ")" +
                                      (stats.nMountsKept ? ", and " + std::to_string(stats.nMountsKept) +
                                                               " mount point" + (stats.nMountsKept == 1 ? "" : "s") +
                                                               " kept"
                                                         : ""));
                    ++failures;
                    continue;
                }
                printf("deleted for good: %s (%ld entries)\n", rel.c_str(), stats.nRemoved);
                continue;
            }
            // The library resolves the path with no link followed below the
            // volume, as it was checked above.
            const std::string full = share.path + "/" + rel;
            rc = VORNRecycleUnlinkDirectly(full.c_str(), caseless ? 1 : 0);
        } else if (exists && S_ISDIR(st.st_mode) && excluding) {
            UniqueSzHash keep = KeepDirsHash(share, keepDirs);  // the mount points, and --keep-dirs
            if (!keep) {
                ++failures;
                continue;
            }
            rc = RmDirExcluding(share, rel, caseless, keep.get(), rules);
        } else if (exists && S_ISDIR(st.st_mode) && a.Has("--keep-dirs")) {
            UniqueSzHash keep = KeepDirsHash(share, keepDirs);
            if (!keep) {
                ++failures;
                continue;
            }
            ClearError();
            rc = VORNRecycleRmDirWithSharePathEx(share.path.c_str(), rel.c_str(), caseless ? 1 : 0,
                                                 share.adminOnly ? 1 : 0, keep.get());
        } else if (exists && S_ISDIR(st.st_mode)) {
            rc = VORNRecycleRmDirWithSharePath(share.path.c_str(), rel.c_str(), caseless ? 1 : 0,
                                               share.adminOnly ? 1 : 0);
        } else {
            rc = VORNRecycleUnlinkFileWithSharePath(share.path.c_str(), rel.c_str(), caseless ? 1 : 0,
                                                    share.adminOnly ? 1 : 0);
        }
        if (rc != 0) {
            if (excludedBy) {
                Failure(DeleteFailureText(share, rel, exists, true) + " (excluded by " + excludedBy + ")",
                        share.path);
                ++failures;
                continue;
            }
            if (!ErrorRecorded() && forGood)
                VLIBCErrSetEx(ERR_REMOVE_FAILED, __FILE__, __LINE__);  // "/bin/rm" failed; it records nothing
            std::string text = DeleteFailureText(share, rel, exists, forGood);
            // How much stayed, in a line of its own, also under -q.
            if (!forGood && exists && S_ISDIR(st.st_mode) && VLIBCErrGet() == ERR_REMOVE_FAILED) {
                const int code = VLIBCErrGet();
                const std::string file = VLIBCErrorGetFile() ? VLIBCErrorGetFile() : "";
                const int line = VLIBCErrorGetLine();
                const std::string stayed = TreeStayedCount(shareFd.get(), rel);
                if (!stayed.empty())
                    text += "\n  stayed: " + stayed;
                VLIBCErrSetEx(code, file.c_str(), line);
            }
            Failure(text, share.path);
            ++failures;
        } else if (excludedBy) {
            printf("deleted for good (excluded by %s): %s\n", excludedBy, rel.c_str());
        } else if (forGood) {
            printf("deleted for good: %s\n", rel.c_str());
        } else if (exists && S_ISLNK(st.st_mode)) {
            printf("removed link: %s (links are not kept in the bin)\n", rel.c_str());
        } else {
            printf("moved to the bin: %s\n", rel.c_str());
        }
    }
    return failures ? 1 : 0;
}

}  // namespace vorncli
