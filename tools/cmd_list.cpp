// list: what lies in the bins of a share or of the homes.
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

// The running totals of the list: nothing of a row is kept once printed.
struct ListTotals {
    unsigned long long bytes = 0;
    long files = 0, others = 0, unstamped = 0, mounts = 0, unread = 0;
};

// Prints the rows below the bin binFd as the walk finds them, a directory's
// entries in the order it lists them. Links are rows, never followed; a
// directory on another mount (a bind mount of the same volume too) is not
// entered; attribute directories and the bin's folder file are not rows;
// what could not be read is said on standard error and counted.
void PrintRows(const std::string &bin, int binFd, bool json, ListTotals *pTotals) {
    if (!json)
        printf("bin %s\n", bin.c_str());
    const std::string binJson = json ? JsonString(bin) : std::string();
    bool headed = false;
    std::string shown;  // one buffer for every row's path
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kSkip;  // the stamps are shown with their files
    opts.folderFile = vornrecycle::FolderFile::kSkip;
    opts.nMaxFds = WalkFdBudget();
    (void)vornrecycle::Walk(binFd, opts, [&](const vornrecycle::WalkItem &item) {
        const char *type = nullptr;
        switch (item.kind) {
        case vornrecycle::WalkKind::kFile:
        case vornrecycle::WalkKind::kFolderFile: type = "file"; break;
        case vornrecycle::WalkKind::kLink: type = "link"; break;
        case vornrecycle::WalkKind::kOther: type = "other"; break;
        case vornrecycle::WalkKind::kMount: ++pTotals->mounts; break;
        case vornrecycle::WalkKind::kError:
            SayUnread(bin, item.szPath, item.iErrno);
            ++pTotals->unread;
            break;
        case vornrecycle::WalkKind::kDir:
        case vornrecycle::WalkKind::kDirPost:
        case vornrecycle::WalkKind::kAttrDir: break;
        }
        if (!type)
            return vornrecycle::WalkStep::kContinue;
        const struct stat &st = *item.pSt;
        const unsigned long long size = static_cast<unsigned long long>(st.st_size);
        // Without a stamp the cleaner goes by the later of the modification
        // and status-change times (the move into the bin set the latter).
        time_t deleted = std::max(st.st_mtime, st.st_ctime);
        bool stamped = false;
        if (S_ISREG(st.st_mode)) {
            // Read through the held directory: the name cannot be redirected.
            time_t t = 0;
            if (VORNShareRecycleDtimeGet(vornrecycle::FdPath(item.parentFd, item.szName).c_str(), &t) == 0 && t != 0) {
                deleted = t;
                stamped = true;
            }
        }
        // A file is a user's regular file or link.
        if (strcmp(type, "other") == 0) {
            ++pTotals->others;
        } else {
            ++pTotals->files;
            pTotals->bytes += size;
            if (!stamped)
                ++pTotals->unstamped;
        }
        if (json) {
            // "deleted" is the stamp or null; "judged" is the time the
            // cleaner goes by (the later of mtime and ctime without one).
            printf("{\"bin\":%s,\"path\":%s,\"type\":\"%s\",\"size\":%llu,\"deleted\":%s,\"judged\":%lld,"
                   "\"mtime\":%lld%s}\n",
                   binJson.c_str(), JsonString(item.szPath).c_str(), type, size,
                   stamped ? std::to_string(static_cast<long long>(deleted)).c_str() : "null",
                   static_cast<long long>(deleted), static_cast<long long>(st.st_mtime),
                   item.blPathCut ? ",\"path_shortened\":true" : "");
            return vornrecycle::WalkStep::kContinue;
        }
        if (!headed) {
            printf("  %-19s %-10s %10s  %s\n", "DELETED", "", "SIZE", "PATH");
            headed = true;
        }
        shown = item.szPath;
        if (strcmp(type, "file") != 0)
            shown.append(" (").append(type).append(")");
        if (item.blPathCut)
            shown += " (path shortened)";
        printf("  %-19s %-10s %10s  %s\n", FormatTime(deleted).c_str(), stamped ? "" : "(no stamp)",
               FormatSize(size).c_str(), shown.c_str());
        return vornrecycle::WalkStep::kContinue;
    });
}

// Opens szName of the directory at parent, never through a link at either
// step's last component. *pParentGone says the directory that holds the bin
// could not be opened (then *pErr is its errno).
UniqueFd OpenBin(const std::string &parent, int *pErr, bool *pParentGone) {
    *pParentGone = false;
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid()) {
        *pErr = errno;
        *pParentGone = true;
        return parentFd;
    }
    UniqueFd fd = vornrecycle::OpenDirAt(parentFd.get(), kBinName);
    *pErr = fd.valid() ? 0 : errno;
    return fd;
}

}  // namespace

int CmdList(int argc, char **argv) {
    Args a;
    int status = 0;
    if (!ParseArgs("list", argc, argv, {{"--json", false}}, &a, &status))
        return status;
    if (a.operands.size() != 1)
        return UsageError("list", a.operands.empty() ? "give the share name (or home)" : "give one share only");
    const bool json = a.Has("--json");
    const std::string name = a.operands[0];
    std::vector<std::string> homes;  // directories that hold the bins
    std::string label;
    if (strcasecmp(name.c_str(), "home") == 0) {
        ClearError();
        // The enumeration may move the list: it is owned once the call is back.
        PVSZLIST raw = VLIBCSzListAlloc(64);
        const int n = raw ? VORNServiceHomeEnumRecyclePath(&raw) : -1;
        std::unique_ptr<VSZLIST, void (*)(PVSZLIST)> list(raw, VLIBCSzListFree);
        if (n < 0)
            return Failure("cannot list the bins of the homes");
        for (int i = 0; i < raw->nItem; ++i) {
            std::string bin = VLIBCSzListGet(raw, i);
            homes.push_back(bin.substr(0, bin.rfind('/')));
        }
        label = "the homes";
    } else {
        ShareInfo share;
        if (!LookUpShare(name, &share) || !ShareDirUsable(share))
            return 1;
        homes.push_back(share.path);
        label = "share " + share.name;
    }

    StreamRows();
    ListTotals totals;
    size_t nBins = 0;
    int failures = 0;
    for (const std::string &home : homes) {
        const std::string bin = home + "/" + kBinName;
        int err = 0;
        bool parentGone = false;
        UniqueFd binFd = OpenBin(home, &err, &parentGone);
        if (!binFd.valid()) {
            if (err == ENOENT && !parentGone)
                continue;  // no bin yet: nothing in it
            ClearError();
            if (parentGone) {
                Failure("cannot open the directory of " + label + ": " + home + ": " + strerror(err));
                ++failures;
                continue;
            }
            Failure("cannot open the bin of " + label + ": " + bin + ": " + strerror(err));
            ++failures;
            continue;
        }
        PrintRows(bin, binFd.get(), json, &totals);
        ++nBins;
    }

    const unsigned long long total = totals.bytes;
    const long files = totals.files, others = totals.others, unstamped = totals.unstamped, mounts = totals.mounts,
               unread = totals.unread;
    if (!json) {
        // After a failure the failure line says it, not "nothing".
        if (files == 0 && others == 0) {
            if (failures == 0)
                printf("nothing in the bins of %s\n", label.c_str());
        } else {
            printf("%ld file%s, %s (%llu bytes) in %zu bin%s of %s", files, files == 1 ? "" : "s",
                   FormatSize(total).c_str(), total, nBins, nBins == 1 ? "" : "s", label.c_str());
        }
        if (files && unstamped)
            printf("; %ld without a deletion stamp (the later of modification and change time shown)", unstamped);
        if (files || others)
            printf("\n");
        if (others)
            printf("%ld other entr%s (FIFOs, sockets, devices) in the bins\n", others, others == 1 ? "y" : "ies");
        if (mounts)
            printf("%ld mount point%s in the bins not entered\n", mounts, mounts == 1 ? "" : "s");
    }
    fflush(stdout);
    if (unread) {
        SayUnreadTotal(static_cast<unsigned long long>(unread), label, "the list is not complete");
        return 1;
    }
    return failures ? 1 : 0;
}

}  // namespace vorncli
