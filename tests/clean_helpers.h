// Small helpers of the emptying suites: listing and filling directories.
#ifndef VORN_TEST_CLEAN_HELPERS_H
#define VORN_TEST_CLEAN_HELPERS_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox.h"

namespace vorntest {

// The names in dir (not "." and ".."), sorted; empty when dir cannot be read.
inline std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// A chain of nDepth directories "d" below the directory dirFd, made from
// descriptors and closing as it goes (no path gets long), with a file "f"
// at the bottom. False when a level could not be made.
inline bool MakeChainAt(int dirFd, int nDepth) {
    int cur = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; cur >= 0 && i < nDepth; ++i) {
        const int next = mkdirat(cur, "d", 0755) == 0 ? openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(cur);
        cur = next;
    }
    if (cur < 0)
        return false;
    const int f = openat(cur, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(cur);
    if (f < 0)
        return false;
    close(f);
    return true;
}

// Removes a chain MakeChainAt made below dirFd (whatever is left of it), a
// level at a time: the level below the top is moved up in its place, so
// neither depth nor path length matters.
inline void RemoveChainAt(int dirFd) {
    for (;;) {
        const int top = openat(dirFd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (top < 0)
            return;
        (void)unlinkat(top, "f", 0);
        const bool more = renameat(top, "d", dirFd, "d.up") == 0;
        close(top);
        if (unlinkat(dirFd, "d", AT_REMOVEDIR) != 0)
            return;
        if (!more || renameat(dirFd, "d.up", dirFd, "d") != 0)
            return;
    }
}

// n empty files "<prefix><i>" in dir (made when missing).
inline void Fill(const std::string &dir, int n, const std::string &prefix = "f") {
    Sandbox::MakeDirs(dir);
    for (int i = 0; i < n; ++i) {
        const std::string path = dir + "/" + prefix + std::to_string(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
}

// A bin with a folder file, two files and a small tree.
inline void MakeBin(const std::string &bin) {
    Sandbox::WriteFile(bin + "/desktop.ini", "[.ShellClassInfo]\n");
    Sandbox::WriteFile(bin + "/a.txt", "a");
    Sandbox::WriteFile(bin + "/b.txt", "b");
    Sandbox::WriteFile(bin + "/docs/deep/c.txt", "c");
}

// Sets (or clears) the append-only flag of path; false where the file
// system or the caller cannot.
inline bool SetAppendOnly(const std::string &path, bool blOn) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = blOn ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

inline const std::vector<std::string> &OnlyFolderFile() {
    static const std::vector<std::string> v{"desktop.ini"};
    return v;
}

}  // namespace vorntest

#endif
