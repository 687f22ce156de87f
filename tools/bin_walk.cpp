// What the tool's walks share, and what emptying a bin would remove, read
// without changing anything: every entry below the bin but its folder file,
// links as links, mount points neither entered nor counted as removable.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/walk.h"

namespace vorncli {

using vornrecycle::UniqueFd;

int WalkFdBudget() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 32;
    // Half of what is left once the tool's own descriptors (standard
    // streams, the log, the bins and shares it holds) are set aside.
    const long cur = rl.rlim_cur > 4096 ? 4096 : static_cast<long>(rl.rlim_cur);
    return static_cast<int>(std::max(4L, std::min(32L, (cur - 16) / 2)));
}

std::string PathSortKey(const std::string &path) {
    std::string key = path;
    std::replace(key.begin(), key.end(), '/', '\0');
    return key;
}

void SayUnread(const std::string &base, const char *szPath, int iErrno) {
    fflush(stdout);  // after the rows before it, also when both streams go to one file
    fprintf(stderr, "vornrecycle: cannot read %s/%s: %s\n", base.c_str(), szPath, strerror(iErrno));
}

void SayUnreadTotal(unsigned long long nUnread, const std::string &what, const char *szConsequence) {
    fflush(stdout);
    fprintf(stderr, "vornrecycle: %llu entr%s of the bins of %s could not be read: %s\n", nUnread,
            nUnread == 1 ? "y" : "ies", what.c_str(), szConsequence);
}

int WalkBinForEmpty(const std::string &bin, const BinVisitor &visit, BinTotals *pTotals) {
    const std::string::size_type slash = bin.rfind('/');
    const std::string holder = slash == 0 ? "/" : bin.substr(0, slash);
    UniqueFd holderFd = vornrecycle::OpenDirNoLinks(holder.c_str());
    if (!holderFd.valid())
        return -1;
    UniqueFd binFd = vornrecycle::OpenDirAt(holderFd.get(), bin.substr(slash + 1).c_str());
    if (!binFd.valid())
        return -1;

    // Emptying removes the attribute directories with everything else: each
    // is one entry here, its stamps are no files. The bin keeps its folder
    // file.
    vornrecycle::WalkOptions opts;
    opts.attrDirs = vornrecycle::AttrDirs::kReport;
    opts.folderFile = vornrecycle::FolderFile::kSkip;
    opts.blPostOrder = true;
    opts.nMaxFds = WalkFdBudget();
    BinTotals t;
    (void)vornrecycle::Walk(binFd.get(), opts, [&](const vornrecycle::WalkItem &item) {
        BinEntry e;
        switch (item.kind) {
        case vornrecycle::WalkKind::kFile:
        case vornrecycle::WalkKind::kLink:
        case vornrecycle::WalkKind::kFolderFile:
            e.kind = item.kind == vornrecycle::WalkKind::kLink ? BinEntry::kLink : BinEntry::kFile;
            e.size = static_cast<unsigned long long>(item.pSt->st_size);
            ++t.nFiles;
            t.nBytes += e.size;
            break;
        case vornrecycle::WalkKind::kOther: e.kind = BinEntry::kOther; ++t.nOther; break;
        case vornrecycle::WalkKind::kDir: return vornrecycle::WalkStep::kContinue;  // shown after its content
        case vornrecycle::WalkKind::kDirPost: e.kind = BinEntry::kDir; ++t.nDirs; break;
        case vornrecycle::WalkKind::kMount: e.kind = BinEntry::kMount; ++t.nMounts; break;
        case vornrecycle::WalkKind::kAttrDir: e.kind = BinEntry::kAttrDir; break;
        case vornrecycle::WalkKind::kError:
            e.kind = BinEntry::kError;
            e.iErrno = item.iErrno;
            ++t.nUnread;
            break;
        }
        if (visit) {
            e.path = item.szPath;
            e.blPathCut = item.blPathCut;
            visit(e);
        }
        return vornrecycle::WalkStep::kContinue;
    });
    pTotals->Add(t);
    return 0;
}

}  // namespace vorncli
