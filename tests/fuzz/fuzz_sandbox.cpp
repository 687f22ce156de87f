/*
 * Confines the process behind read-only mounts, builds a sandbox tree below the working directory
 * and compares states to bring a run's side effects to light. Init has to come first: it sets
 * g_root, which Path builds on, and ends by recording the identity and descriptor count that
 * CheckProcessState later compares with. Around a run, Reset and Put lay out the tree and Files
 * takes snapshots of it. A process that cannot be isolated leaves through Skip with an exit code,
 * while a broken expectation aborts in Check.
 */
#include "fuzz_sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/mount.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "internal/fs_at.h"
#include "internal/recycle_journal.h"
#include "internal/unique.h"

namespace vornfuzz {
namespace {

std::string g_root;
std::string g_identity;
size_t g_fdCount = 0;

[[noreturn]] void Skip(const char *what) {
    fprintf(stderr, "fuzz sandbox: %s (%s): not fuzzing without isolation\n", what, strerror(errno));
    exit(79);  // libFuzzer fails with 77
}

// The struct is zeroed so that the fields not set here ask for no change. On failure the result is
// -1 with errno set, which Skip prints.
int SetAttr(const char *path, unsigned flags, unsigned long long set, unsigned long long clr) {
    struct mount_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.attr_set = set;
    attr.attr_clr = clr;
    return static_cast<int>(syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attr, sizeof(attr)));
}

std::string Identity() {
    uid_t r, e, s;
    gid_t gr, ge, gs;
    getresuid(&r, &e, &s);
    getresgid(&gr, &ge, &gs);
    gid_t groups[256];
    const int n = getgroups(256, groups);
    std::vector<gid_t> g(groups, groups + (n > 0 ? n : 0));
    // Sorted so that the same groups in another order give the same text. Root with the single
    // group 0 yields "0/0/0 0/0/0 0".
    std::sort(g.begin(), g.end());
    std::string out = std::to_string(r) + "/" + std::to_string(e) + "/" + std::to_string(s) + " " +
                      std::to_string(gr) + "/" + std::to_string(ge) + "/" + std::to_string(gs);
    for (gid_t x : g)
        out += " " + std::to_string(x);
    return out;
}

// Descriptors, less what the platform keeps open by design (its log files
// and the inotify instance of its caseless cache).
size_t FdCount(std::string *pList = nullptr) {
    size_t n = 0;
    // The stream's own descriptor is listed and counted too. That happens in the baseline and in
    // the later count alike, so it cancels out.
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        const std::string t(target, len > 0 ? static_cast<size_t>(len) : 0);
        if (t.find("/var/log/") != std::string::npos || t == "anon_inode:inotify")
            continue;
        ++n;
        if (pList)
            *pList += std::string(e->d_name) + "=" + t + " ";
    }
    closedir(d);
    return n;
}

void Walk(int dirFd, const std::string &prefix, std::map<std::string, std::string> *pOut) {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
    // the caller keeps dirFd. The two share one read position: a dirFd that was already listed
    // would appear empty, which is why Files and the recursion open a fresh one for each walk.
    const int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *d = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0)
            close(dup);
        return;
    }
    // Names are collected and the stream closed before descending, so each level of depth holds
    // one descriptor, not two.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        // Directories get no entry of their own, so an empty one leaves no trace in the map.
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                Walk(sub, rel, pOut);
                close(sub);
            }
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlinkat(dirFd, name.c_str(), target, sizeof(target));
            (*pOut)[rel] = "->" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            std::string content;
            const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            char buf[4096];
            ssize_t n;
            while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
                content.append(buf, static_cast<size_t>(n));
            if (fd >= 0)
                close(fd);
            (*pOut)[rel] = content;
        }
    }
}

}  // namespace

void Init() {
    if (!g_root.empty())
        return;
    if (geteuid() != 0) {
        errno = EPERM;
        Skip("needs root");
    }
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd)))
        Skip("getcwd");
    if (unshare(CLONE_NEWNS) != 0)
        Skip("unshare");
    // Must precede the bind below, which could otherwise propagate to the mount namespace the
    // process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Skip("private mounts");
    // Read-only is a property of a mount, not of a directory. Binding the directory onto itself
    // makes it a mount of its own, whose flag can be cleared after the recursive call has set it
    // everywhere.
    if (mount(cwd, cwd, nullptr, MS_BIND, nullptr) != 0)
        Skip("bind the working directory");
    if (SetAttr("/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0) != 0)
        Skip("read-only mounts");
    if (SetAttr(cwd, 0, 0, MOUNT_ATTR_RDONLY) != 0)
        Skip("writable working directory");
    // Proof: a write outside must fail.
    if (open("/tmp/.vorn-fuzz-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0 || errno != EROFS)
        Skip("isolation probe");
    // Set only once the isolation is proven; from here on Path works, and a second Init returns at
    // once.
    g_root = std::string(cwd) + "/sandbox";
    mkdir(g_root.c_str(), 0755);
    Reset(g_root);
    setenv("VORN_SYSROOT", g_root.c_str(), 1);
    unsetenv("VORN_FAULT");
    Put(Path("etc/vornshare.conf"),
        "[work]\npath=" + Path("volume1/work") + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n\n[other]\npath=" +
            Path("volume1/other") + "\nrecyclebin=yes\nrecyclebin_admin_only=no\n\n");
    Put(Path("etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    Put(Path("proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    mkdir(Path("var").c_str(), 0755);
    mkdir(Path("var/log").c_str(), 0755);
    Put(Path("outside/keep.txt"), "outside-keep");
    Put(Path("outside/dir/x.txt"), "outside-x");
    Put(Path("volume1/other/keep.txt"), "other-keep");
    // The system log's socket, opened now rather than at the first message.
    openlog("vorn-fuzz", LOG_NDELAY, LOG_USER);
    // The baselines come last, so that descriptors opened during the setup, such as the log
    // socket, do not count as leaks later.
    g_identity = Identity();
    g_fdCount = FdCount();
}

const std::string &Root() { return g_root; }

std::string Path(const std::string &rel) { return g_root + "/" + rel; }

void Put(const std::string &path, const std::string &content, mode_t mode) {
    // Makes each parent in turn: for "/s/etc/passwd" that is "/s", then "/s/etc". Results are
    // ignored because existing directories fail with EEXIST; a parent that is really missing makes
    // the open below fail.
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    Check(fd >= 0, "sandbox write", path);
    Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "sandbox write", path);
    close(fd);
}

void Reset(const std::string &path) {
    mkdir(path.c_str(), 0755);
    // If path is itself a link, mkdir leaves it alone and O_NOFOLLOW makes this open fail, so the
    // run aborts instead of emptying the link's target.
    vornrecycle::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Check(fd.valid(), "sandbox reset", path);
    Check(vornrecycle::RemoveContentsAt(fd.get(), nullptr) == 0, "sandbox reset", path);
}

std::map<std::string, std::string> Files(const std::string &root) {
    std::map<std::string, std::string> out;
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A root that cannot be opened gives an empty map, not an error.
    if (fd >= 0) {
        Walk(fd, "", &out);
        close(fd);
    }
    return out;
}

void Check(bool cond, const char *what, const std::string &detail) {
    if (cond)
        return;
    fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    abort();
}

void CheckProcessState() {
    Check(Identity() == g_identity, "identity not restored", Identity());
    std::string list;
    // The journal's writers are the process's, open between calls until
    // idle: let them go before counting.
    vornrecycle::JournalSharedRelease();
    // The detail parameter is a reference to list, so the message shows what FdCount filled in,
    // whichever argument is evaluated first.
    Check(FdCount(&list) == g_fdCount, "descriptor leaked", list);
}

}  // namespace vornfuzz
