// vornrecycle mount / umount: a share shown through FUSE, every deletion
// sent to its bin. The file system itself is in mount/fusefs.cpp; this file
// checks what the administrator asked for before anything is mounted.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "internal/fs_at.h"
#include "internal/unique.h"
#include "vlibc.h"
#include "mount/fusefs.h"
#include "vornsvc.h"

namespace vorncli {

const char kMountHelp[] =
    "Shows the share SHARE (named as in the share file) at MOUNTPOINT. Every\n"
    "operation through the mount runs with the identity of the program that\n"
    "makes it; deleting a file or a link moves it into the share's bin\n"
    "\"#recycle\" (files inside the bin are deleted for good), and a file replaced\n"
    "by a rename is kept there too. The share's keys recyclebin_exclude,\n"
    "recyclebin_exclude_below and recyclebin_exclude_young name what goes for good\n"
    "instead. \"@eaDir\" is not shown.\n"
    "\n"
    "  --caseless           handle file names ignoring case when moving to the bin\n"
    "  --foreground         stay in the foreground (default: detach once mounted)\n"
    "  --keep-truncated     copy a file's content into the bin before it is truncated\n"
    "                       (also the share key recyclebin_keep_truncated=yes)\n"
    "  --permanent-deletes  mount a share whose bin is off; deletions are for good\n"
    "  --threads N          serve with N threads (default 32; each user gets at most a quarter)\n"
    "  --node-descriptors N keep at most N descriptors of looked-up names open (default:\n"
    "                       half the descriptor limit); the others are found again by handle\n"
    "\n"
    "Runs as root. SIGTERM, SIGINT or `vornrecycle umount MOUNTPOINT` unmounts.\n";

const char kUmountHelp[] =
    "Unmounts a share mounted with `vornrecycle mount`; the serving process then\n"
    "exits. Other mounts are refused, and so is a busy mount that still serves;\n"
    "one whose serving process died is detached even while files are open on it.\n";

namespace {

using vornrecycle::UniqueFd;

constexpr char kFsType[] = "fuse.vornrecycle";

struct ShareFree {
    void operator()(PVORNSHARE p) const { VORNShareFree(p); }
};

// Whether the directory innerFd is outerSt or lies below it, going up by ".."
// (which crosses mount points to the parent mount) until the root.
bool WithinDir(int innerFd, const struct stat &outerSt) {
    UniqueFd cur(fcntl(innerFd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; cur.valid() && depth < PATH_MAX; ++depth) {
        struct stat st, up;
        if (fstat(cur.get(), &st) != 0)
            return false;
        if (st.st_dev == outerSt.st_dev && st.st_ino == outerSt.st_ino)
            return true;
        UniqueFd parent(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid() || fstat(parent.get(), &up) != 0)
            return false;
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
            return false;  // the root
        cur = std::move(parent);
    }
    return false;
}

// A field of /proc/self/mountinfo with its octal escapes (\040) decoded.
std::string Unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            out += static_cast<char>(strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The file-system type of the top-most mount at szPath, "" when none.
std::string MountTypeAt(const std::string &path) {
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return "";
    std::string type;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        std::vector<std::string> fields;
        for (char *save = nullptr, *tok = strtok_r(line, " \n", &save); tok; tok = strtok_r(nullptr, " \n", &save))
            fields.emplace_back(tok);
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size())
            continue;
        if (Unescape(fields[4]) == path)
            type = fields[dash + 1];  // later lines are mounted on top
    }
    free(line);
    fclose(f);
    return type;
}

// The absolute path of a mount point as the mount table names it. The
// mount of a process that died answers nothing (ENOTCONN), so its parent is
// resolved and the last component added as written.
bool ResolveMountPoint(const char *szPath, std::string *pReal) {
    char buf[PATH_MAX];
    if (realpath(szPath, buf)) {
        *pReal = buf;
        return true;
    }
    if (errno != ENOTCONN)
        return false;
    std::string path = szPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string::size_type slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !realpath(parent.c_str(), buf))
        return false;
    *pReal = std::string(buf) + (strcmp(buf, "/") == 0 ? "" : "/") + name;
    return true;
}

// Whether every directory above szPath may be searched by others; else
// *pBlocked names the first that may not.
bool ReachableByUsers(const std::string &path, std::string *pBlocked) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf))
        return true;  // the opening of the share says what is wrong
    std::string real = buf;
    for (size_t slash = real.rfind('/'); slash != std::string::npos && slash > 0; slash = real.rfind('/', slash - 1)) {
        const std::string dir = real.substr(0, slash);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) {
            *pBlocked = dir;
            return false;
        }
    }
    struct stat st;
    if (stat("/", &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        *pBlocked = "/";
        return false;
    }
    return true;
}

}  // namespace

int RunMount(int argc, char **argv) {
    vornmount::Options opt;
    bool permanent = false;
    std::vector<std::string> args;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (!options || a.empty() || a[0] != '-')
            args.push_back(a);
        else if (a == "--")
            options = false;
        else if (a == "--caseless")
            opt.caseless = true;
        else if (a == "--foreground")
            opt.foreground = true;
        else if (a == "--permanent-deletes")
            permanent = true;
        else if (a == "--keep-truncated")
            opt.keepTruncated = true;
        else if (a == "--threads") {
            char *end = nullptr;
            const long n = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || !end || *end || n < 2 || n > 256)
                return UsageError("mount", "--threads needs a number from 2 to 256");
            opt.threads = static_cast<int>(n);
            ++i;
        } else if (a == "--node-descriptors") {
            char *end = nullptr;
            const long n = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
            if (i + 1 >= argc || !end || *end || n < 16 || n > (1L << 24))
                return UsageError("mount", "--node-descriptors needs a number from 16 to 16777216");
            opt.nodeDescriptors = static_cast<size_t>(n);
            ++i;
        } else if (a == "--passthrough-deletes")  // benchmark only: what FUSE alone costs
            opt.passthroughDeletes = true;
        else
            return UsageError("mount", "unknown option " + a);
    }
    if (args.size() != 2)
        return UsageError("mount", "needs SHARE and MOUNTPOINT");
    opt.shareName = args[0];
    opt.mountPoint = args[1];
    if (geteuid() != 0)
        return Failure("root is needed to mount share " + opt.shareName + ": the mount serves every user with her own identity");

    ClearError();
    PVORNSHARE pRaw = nullptr;
    if (VORNShareGet(opt.shareName.c_str(), &pRaw) < 0 || !pRaw)
        return Failure("no such share: " + opt.shareName + " (not in " + std::string(VLIBCSysRoot()) + "/etc/vornshare.conf)");
    std::unique_ptr<VORNSHARE, ShareFree> share(pRaw);
    int blEnabled = 0, blAdminOnly = 0;
    if (VLIBShareRecycleStatusGet(share.get(), &blEnabled) < 0 ||
        VLIBShareRecycleAdminOnlyStatusGet(share.get(), &blAdminOnly) < 0)
        return Failure("cannot read the recycle-bin settings of share " + opt.shareName);
    opt.sharePath = share->szPath;
    opt.binEnabled = blEnabled != 0;
    opt.adminOnly = blAdminOnly != 0;
    if (!opt.binEnabled && !permanent)
        return Failure("the recycle bin of share " + opt.shareName +
                       " is off, so deletions through the mount would be for good; give --permanent-deletes to "
                       "mount it anyway");
    ClearError();

    UniqueFd shareFd(vornrecycle::OpenDirNoLinks(opt.sharePath.c_str()));
    if (!shareFd.valid())
        return Failure("cannot open the directory " + opt.sharePath + " of share " + opt.shareName + ": " +
                       strerror(errno));
    UniqueFd mountFd(open(opt.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mountFd.valid())
        return Failure("cannot open the mount point " + opt.mountPoint + ": " + strerror(errno));
    struct stat shareSt, mountSt;
    if (fstat(shareFd.get(), &shareSt) != 0 || fstat(mountFd.get(), &mountSt) != 0)
        return Failure(std::string("cannot take the status of the share or the mount point: ") + strerror(errno));
    // A mount inside the share would show itself; a share below the mount
    // would be reached by the library through the mount, whose threads
    // would wait for themselves.
    if (WithinDir(mountFd.get(), shareSt))
        return Failure("the mount point " + opt.mountPoint + " lies inside share " + opt.shareName + " (" +
                       opt.sharePath + ")");
    if (WithinDir(shareFd.get(), mountSt))
        return Failure("share " + opt.shareName + " (" + opt.sharePath + ") lies below the mount point " +
                       opt.mountPoint);
    // A mount on top of another would hide it and stack with every retry.
    struct statx mx;
    if (statx(mountFd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &mx) == 0 &&
        (mx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (mx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return Failure("the mount point " + opt.mountPoint + " is in use: a file system is mounted there");
    // The share's users must reach it as they would without the mount: a
    // directory above it that others cannot search says so now, rather than
    // through a failure of every deletion later.
    std::string blocked;
    if (!ReachableByUsers(opt.sharePath, &blocked))
        return Failure("share " + opt.shareName + " (" + opt.sharePath + ") cannot be reached by its users: " +
                       blocked + " is not searchable by others; not mounted");
#ifdef VORN_HAVE_FUSE3
    return vornmount::Serve(opt, shareFd.get(), mountFd.get());
#else
    return Failure("this vornrecycle was built without FUSE 3 (libfuse3-dev)");
#endif
}

int RunUmount(int argc, char **argv) {
    if (argc != 1 || argv[0][0] == '-')
        return UsageError("umount", "needs MOUNTPOINT and nothing else");
    if (geteuid() != 0)
        return Failure(std::string("root is needed to unmount ") + argv[0] + ", as it was to mount it");
    std::string real;
    if (!ResolveMountPoint(argv[0], &real))
        return Failure(std::string("cannot resolve ") + argv[0] + ": " + strerror(errno));
    const std::string type = MountTypeAt(real);
    if (type != kFsType)
        return Failure(real + " is not a share mounted by vornrecycle" +
                       (type.empty() ? "" : " (it is " + type + ")"));
    if (umount2(real.c_str(), UMOUNT_NOFOLLOW) == 0) {
        printf("unmounted %s\n", real.c_str());
        return 0;
    }
    const int err = errno;
    // A mount whose serving process died answers every request with
    // ENOTCONN and can never serve again; while a program still holds a
    // file or a directory on it, only a detach takes it away. A busy mount
    // that still serves is refused, as umount refuses one.
    struct statvfs sv;
    if (err != EBUSY || statvfs(real.c_str(), &sv) == 0 || errno != ENOTCONN)
        return Failure("cannot unmount " + real + ": " + strerror(err));
    if (umount2(real.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
        return Failure("cannot detach " + real + ", whose serving process is gone: " + strerror(errno));
    printf("detached %s, whose serving process is gone; what is still open on it fails\n", real.c_str());
    return 0;
}

}  // namespace vorncli
