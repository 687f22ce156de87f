// Small helpers of the emptying suites: listing and filling directories.
#ifndef VORN_TEST_CLEAN_HELPERS_H
#define VORN_TEST_CLEAN_HELPERS_H

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/ioctl.h>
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
