// restore: one file or directory tree out of the bin, back into its share.
//
// Restore works with the caller's own rights and gains none. Bins and shares
// are directories users can change, so everything is reached from directory
// descriptors: the source beneath the bin and the target beneath the share,
// no link followed on either side, and the move itself refuses to replace.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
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

// Opens (making what is missing) each directory of rel beneath rootFd, never
// through a link. On failure *pWhy says what is in the way.
UniqueFd MakeParents(int rootFd, const std::string &rel, int *pMade, std::string *pWhy) {
    UniqueFd cur(fcntl(rootFd, F_DUPFD_CLOEXEC, 3));
    std::string done;
    std::string::size_type pos = 0;
    while (cur.valid() && pos < rel.size()) {
        std::string::size_type end = rel.find('/', pos);
        if (end == std::string::npos)
            end = rel.size();
        const std::string comp = rel.substr(pos, end - pos);
        done += (done.empty() ? "" : "/") + comp;
        pos = end + 1;
        UniqueFd next = vornrecycle::OpenDirAt(cur.get(), comp.c_str());
        if (!next.valid() && errno == ENOENT) {
            if (mkdirat(cur.get(), comp.c_str(), 0777) == 0)
                ++*pMade;
            else if (errno != EEXIST) {
                *pWhy = "cannot make the directory " + done + ": " + strerror(errno);
                VORNCLI_ERR(errno == ENOSPC ? ERR_NO_SPACE : errno == EROFS ? ERR_READ_ONLY_FS : ERR_MKDIR_FAILED);
                return UniqueFd();
            }
            next = vornrecycle::OpenDirAt(cur.get(), comp.c_str());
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
int RemoveStamp(int dirFd, const char *szName) {
    UniqueFd ea = vornrecycle::OpenDirAt(dirFd, VORN_EA_DIR);
    if (!ea.valid())
        return 0;
    UniqueFd n = vornrecycle::OpenDirAt(ea.get(), szName);
    if (!n.valid())
        return 0;
    const int removed = unlinkat(n.get(), kStampName, 0) == 0 ? 1 : 0;
    (void)unlinkat(ea.get(), szName, AT_REMOVEDIR);  // only when empty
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

}  // namespace

int CmdRestore(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("restore", argc, argv, {{"--to", true}}, &a, &status))
        return status;
    if (a.operands.size() != 2)
        return UsageError("restore", a.operands.size() < 2 ? "give the share name and the path in its bin"
                                                            : "give one path in the bin only");
    std::string binRel, why;
    if (!CleanRelativePath(a.operands[1], &binRel, &why))
        return UsageError("restore", why);
    // "#recycle/docs/a.txt" names the same as "docs/a.txt".
    if (InBin(binRel, false)) {
        const std::string::size_type slash = binRel.find('/');
        if (slash == std::string::npos)
            return UsageError("restore", "give a path below the bin, not the bin itself");
        binRel = binRel.substr(slash + 1);
    }
    std::string dstRel = binRel;
    if (a.Has("--to") && !CleanRelativePath(a.Value("--to"), &dstRel, &why))
        return UsageError("restore", "--to: " + why);
    if (InBin(dstRel, true))
        return UsageError("restore", "--to names a path in the bin: " + dstRel);
    if (HasComponent(binRel, VORN_EA_DIR) || HasComponent(dstRel, VORN_EA_DIR))
        return UsageError("restore", "attribute directories (" VORN_EA_DIR ") are not restored on their own");

    ShareInfo share;
    if (!LookUpShare(a.operands[0], &share))
        return 1;
    const std::string shown = std::string(kBinName) + "/" + binRel;
    ClearError();
    UniqueFd shareFd(open(share.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shareFd.valid()) {
        VORNCLI_ERR(ERR_OPEN_FAILED);
        return Failure("cannot open share " + share.name + " at " + share.path + ": " + strerror(errno));
    }
    UniqueFd binFd = vornrecycle::OpenDirAt(shareFd.get(), kBinName);
    if (!binFd.valid()) {
        const int err = errno;
        VORNCLI_ERR(ERR_OPEN_FAILED);
        return Failure(err == ENOENT ? "share " + share.name + " has no bin"
                                     : "cannot open the bin of share " + share.name + ": " + strerror(err));
    }

    std::string srcDir, srcName, dstDir, dstName;
    Split(binRel, &srcDir, &srcName);
    Split(dstRel, &dstDir, &dstName);
    UniqueFd srcFd = vornrecycle::OpenBeneath(binFd.get(), srcDir.c_str(), O_RDONLY | O_DIRECTORY,
                                              vornrecycle::Links::kNone);
    struct stat st;
    if (!srcFd.valid() || fstatat(srcFd.get(), srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        VORNCLI_ERR(ERR_STAT_FAILED);
        if (err == ENOENT)
            return Failure("nothing in the bin of share " + share.name + ": " + shown);
        if (err == ELOOP || err == EXDEV || err == ENOTDIR)
            return Failure("a link or a file on the way in the bin of share " + share.name +
                           " is not followed: " + shown);
        return Failure("cannot look at " + shown + " in share " + share.name + ": " + strerror(err));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        VORNCLI_ERR(ERR_STAT_FAILED);
        return Failure("only files and directories are restored; " + shown + " in share " + share.name + " is " +
                       Describe(st));
    }
    const bool isDir = S_ISDIR(st.st_mode);

    int made = 0;
    UniqueFd dstFd = MakeParents(shareFd.get(), dstDir, &made, &why);
    if (!dstFd.valid())
        return Failure("cannot restore " + shown + " of share " + share.name + " to " + dstRel + ": " + why);
    if (MoveNoReplace(srcFd.get(), srcName.c_str(), dstFd.get(), dstName.c_str(), isDir) != 0) {
        const int err = errno;
        struct stat in;
        VORNCLI_ERR(err == EACCES || err == EPERM ? ERR_PERMISSION_DENIED : ERR_RENAME_FAILED);
        if (err == EEXIST || err == ENOTEMPTY) {
            if (fstatat(dstFd.get(), dstName.c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0)
                return Failure("not restoring " + shown + " of share " + share.name + ": " + dstRel +
                               " is in the way (" + Describe(in) + "); nothing was replaced; give --to");
            return Failure("not restoring " + shown + " of share " + share.name + ": " + dstRel + " is in the way");
        }
        if (err == EACCES || err == EPERM)
            return Failure("permission denied: you may not move " + shown + " of share " + share.name + " to " +
                           dstRel + " (restore works with your own rights)");
        return Failure("cannot move " + shown + " of share " + share.name + " to " + dstRel + ": " + strerror(err));
    }
    // The name in the bin may have been swapped between the look and the
    // move: what arrived must be what was looked at, else it goes back.
    struct stat moved;
    if (fstatat(dstFd.get(), dstName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != st.st_dev ||
        moved.st_ino != st.st_ino) {
        (void)renameat2(dstFd.get(), dstName.c_str(), srcFd.get(), srcName.c_str(), RENAME_NOREPLACE);
        VORNCLI_ERR(ERR_RENAME_FAILED);
        return Failure(shown + " of share " + share.name + " changed while it was restored; it was put back");
    }

    // The attributes follow the file, through paths no one can redirect.
    char result[8] = {0};
    ClearError();
    if (VORNEARename(vornrecycle::FdPath(srcFd.get(), srcName.c_str()).c_str(),
                     vornrecycle::FdPath(dstFd.get(), dstName.c_str()).c_str(), -1, result) < 0) {
        const int code = VLIBCErrGet();
        fprintf(stderr, "vornrecycle: warning: the attributes of %s stayed in the bin of share %s (%s, 0x%04X)\n",
                shown.c_str(), share.name.c_str(), VLIBCErrName(code), code);
    }
    (void)unlinkat(srcFd.get(), VORN_EA_DIR, AT_REMOVEDIR);  // only when the move left it empty
    int stamps = RemoveStamp(dstFd.get(), dstName.c_str());
    long unread = 0;
    if (isDir) {
        UniqueFd top = vornrecycle::OpenDirAt(dstFd.get(), dstName.c_str());
        if (top.valid())
            stamps += RemoveStampsBelow(top.get(), &unread);
        else
            ++unread;
    }
    const std::string oldPath = share.path + "/" + shown, newPath = share.path + "/" + dstRel;
    (void)VORNIndex(newPath.c_str(), oldPath.c_str(), 2);
    (void)VLIBVornFileIndexAdd(newPath.c_str(), oldPath.c_str(), 2);
    ClearError();

    printf("restored: %s -> %s in share %s", shown.c_str(), dstRel.c_str(), share.name.c_str());
    if (made)
        printf(" (made %d director%s)", made, made == 1 ? "y" : "ies");
    printf(", %d deletion stamp%s removed\n", stamps, stamps == 1 ? "" : "s");
    if (unread) {
        fflush(stdout);
        fprintf(stderr,
                "vornrecycle: %ld entr%s of the restored tree %s could not be read: deletion stamps may stay there\n",
                unread, unread == 1 ? "y" : "ies", dstRel.c_str());
        return 1;
    }
    return 0;
}

}  // namespace vorncli
