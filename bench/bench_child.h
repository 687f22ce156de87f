// Helpers of the benchmarks that run the tool (or another program) as a
// child: set-up of files, the child's time and peak memory, medians.
#ifndef VORN_BENCH_CHILD_H
#define VORN_BENCH_CHILD_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace benchchild {

[[noreturn]] inline void Die(const std::string &what) {
    fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), strerror(errno));
    exit(2);
}

inline void MakeDirs(const std::string &path, mode_t mode) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string cur = path.substr(0, pos);
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            Die("mkdir " + cur);
    }
}

inline void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0)
        Die("write " + path);
}

// "10000,100000": positive numbers; exits 2 on anything else.
inline std::vector<long> ParseList(const char *s) {
    std::vector<long> out;
    for (const char *p = s; *p;) {
        char *end = nullptr;
        out.push_back(strtol(p, &end, 10));
        if (end == p || out.back() <= 0) {
            fprintf(stderr, "%s: bad list %s\n", program_invocation_short_name, s);
            exit(2);
        }
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

struct Sample {
    double ms;
    long rssKiB;
    int status;
};

// Runs argv (looked up in PATH when it has no slash) with VORN_SYSROOT=root,
// standard output to outPath: its wall time, peak resident set (wait4) and
// exit status (-1 when it did not exit).
inline Sample Run(std::vector<std::string> argv, const std::string &root, const std::string &outPath = "/dev/null") {
    std::vector<char *> cArgv;
    for (std::string &a : argv)
        cArgv.push_back(&a[0]);
    cArgv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0)
        Die("fork");
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0)
            _exit(127);
        setenv("VORN_SYSROOT", root.c_str(), 1);
        execvp(cArgv[0], cArgv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    if (wait4(pid, &status, 0, &ru) != pid)
        Die("wait4");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return Sample{ms, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void RemoveTree(const std::string &path) {
    const std::string cmd = "rm -rf -- '" + path + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "%s: could not remove %s\n", program_invocation_short_name, path.c_str());
}

}  // namespace benchchild

#endif
