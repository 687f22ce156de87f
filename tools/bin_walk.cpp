// What emptying a bin would remove, read without changing anything: every
// entry below the bin but its folder file, links as links, mount points
// neither entered nor counted as removable.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"

namespace vorncli {
namespace {

using vornrecycle::UniqueFd;

constexpr int kMaxDepth = 512;

void WalkDir(int dirFd, const std::string &prefix, dev_t binDev, int depth, const BinVisitor &visit,
             BinTotals *pTotals) {
    vornrecycle::UniqueDir d(vornrecycle::OpenDirStream(dirFd));
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // The bin keeps its folder file.
        if (depth == 0 && name == "desktop.ini" && S_ISREG(st.st_mode))
            continue;
        BinEntry e;
        e.path = prefix.empty() ? name : prefix + "/" + name;
        e.size = S_ISREG(st.st_mode) ? static_cast<unsigned long long>(st.st_size) : 0;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub = st.st_dev == binDev ? vornrecycle::OpenDirAt(dirFd, name.c_str()) : UniqueFd();
            if (!sub.valid() || vornrecycle::IsMountPointFd(sub.get()) || depth >= kMaxDepth) {
                e.kind = sub.valid() && depth >= kMaxDepth ? BinEntry::kOther : BinEntry::kMount;
                if (e.kind == BinEntry::kMount)
                    ++pTotals->nMounts;
                if (visit)
                    visit(e);
                continue;
            }
            WalkDir(sub.get(), e.path, binDev, depth + 1, visit, pTotals);
            e.kind = BinEntry::kDir;
            ++pTotals->nDirs;
        } else {
            e.kind = S_ISREG(st.st_mode) ? BinEntry::kFile : S_ISLNK(st.st_mode) ? BinEntry::kLink : BinEntry::kOther;
            ++pTotals->nFiles;
            pTotals->nBytes += e.size;
        }
        if (visit)
            visit(e);
    }
}

}  // namespace

int WalkBinForEmpty(const std::string &bin, const BinVisitor &visit, BinTotals *pTotals) {
    const std::string::size_type slash = bin.rfind('/');
    const std::string holder = slash == 0 ? "/" : bin.substr(0, slash);
    UniqueFd holderFd = vornrecycle::OpenDirNoLinks(holder.c_str());
    if (!holderFd.valid())
        return -1;
    UniqueFd binFd = vornrecycle::OpenDirAt(holderFd.get(), bin.substr(slash + 1).c_str());
    struct stat st;
    if (!binFd.valid() || fstat(binFd.get(), &st) != 0)
        return -1;
    WalkDir(binFd.get(), "", st.st_dev, 0, visit, pTotals);
    return 0;
}

}  // namespace vorncli
