// list: what lies in the bins of a share or of the homes.
#include <dirent.h>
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
#include "vlibc.h"
#include "vornrecycle.h"
#include "vornsvc.h"

namespace vorncli {
namespace {

using vornrecycle::UniqueFd;

struct Row {
    std::string path;  // below the bin
    const char *type;  // "file", "link", "other"
    unsigned long long size;
    time_t mtime;
    time_t deleted;  // valid when stamped
    bool stamped;
};

struct BinRows {
    std::string bin;
    std::vector<Row> rows;
    long mountsSkipped = 0;
};

// Collects the rows below the directory dirFd (prefix: its path below the
// bin). Links are rows, never followed; a directory on another device is a
// mount point and is not entered; attribute directories are not rows.
void Walk(int dirFd, const std::string &prefix, dev_t binDev, int depth, BinRows *pOut) {
    if (depth > 512)
        return;
    vornrecycle::UniqueDir d(vornrecycle::OpenDirStream(dirFd));
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, VORN_EA_DIR) == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != binDev) {
                ++pOut->mountsSkipped;
                continue;
            }
            UniqueFd sub = vornrecycle::OpenDirAt(dirFd, name.c_str());
            if (sub.valid())
                Walk(sub.get(), rel, binDev, depth + 1, pOut);
            continue;
        }
        // The bin's folder file is furniture, not something deleted.
        if (prefix.empty() && name == "desktop.ini" && S_ISREG(st.st_mode))
            continue;
        Row r{rel, S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other",
              static_cast<unsigned long long>(st.st_size), st.st_mtime, 0, false};
        if (S_ISREG(st.st_mode)) {
            time_t t = 0;
            if (VORNShareRecycleDtimeGet(vornrecycle::FdPath(dirFd, name.c_str()).c_str(), &t) == 0 && t != 0) {
                r.deleted = t;
                r.stamped = true;
            }
        }
        pOut->rows.push_back(r);
    }
}

// Opens szName of the directory at parent, never through a link at either
// step's last component.
UniqueFd OpenBin(const std::string &parent, int *pErr) {
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid()) {
        *pErr = errno;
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
        if (!LookUpShare(name, &share))
            return 1;
        homes.push_back(share.path);
        label = "share " + share.name;
    }

    std::vector<BinRows> bins;
    int failures = 0;
    for (const std::string &home : homes) {
        BinRows b;
        b.bin = home + "/" + kBinName;
        int err = 0;
        UniqueFd binFd = OpenBin(home, &err);
        if (!binFd.valid()) {
            if (err == ENOENT)
                continue;  // no bin yet: nothing in it
            ClearError();
            Failure("cannot open the bin of " + label + ": " + b.bin + ": " + strerror(err));
            ++failures;
            continue;
        }
        struct stat st;
        if (fstat(binFd.get(), &st) != 0)
            continue;
        Walk(binFd.get(), "", st.st_dev, 0, &b);
        bins.push_back(std::move(b));
    }

    unsigned long long total = 0;
    long files = 0, unstamped = 0, mounts = 0;
    for (const BinRows &b : bins) {
        if (!json) {
            printf("bin %s\n", b.bin.c_str());
            if (!b.rows.empty())
                printf("  %-19s %-10s %10s  %s\n", "DELETED", "", "SIZE", "PATH");
        }
        for (const Row &r : b.rows) {
            ++files;
            total += r.size;
            if (!r.stamped)
                ++unstamped;
            if (json) {
                printf("{\"bin\":%s,\"path\":%s,\"type\":\"%s\",\"size\":%llu,\"deleted\":%s,\"mtime\":%lld}\n",
                       JsonString(b.bin).c_str(), JsonString(r.path).c_str(), r.type, r.size,
                       r.stamped ? std::to_string(static_cast<long long>(r.deleted)).c_str() : "null",
                       static_cast<long long>(r.mtime));
                continue;
            }
            const std::string shown = strcmp(r.type, "file") == 0 ? r.path : r.path + " (" + r.type + ")";
            printf("  %-19s %-10s %10s  %s\n", FormatTime(r.stamped ? r.deleted : r.mtime).c_str(),
                   r.stamped ? "" : "(modified)", FormatSize(r.size).c_str(), shown.c_str());
        }
        mounts += b.mountsSkipped;
    }
    if (!json) {
        if (files == 0)
            printf("nothing in the bins of %s\n", label.c_str());
        else
            printf("%ld file%s, %s (%llu bytes) in %zu bin%s of %s", files, files == 1 ? "" : "s",
                   FormatSize(total).c_str(), total, bins.size(), bins.size() == 1 ? "" : "s", label.c_str());
        if (files && unstamped)
            printf("; %ld without a deletion stamp (modification time shown)", unstamped);
        if (files)
            printf("\n");
        if (mounts)
            printf("%ld mount point%s in the bins not entered\n", mounts, mounts == 1 ? "" : "s");
    }
    return failures ? 1 : 0;
}

}  // namespace vorncli
