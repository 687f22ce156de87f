// The index service of the sandbox: every request becomes one line of
// /var/log/vornindex.log below the platform root.
//
// Also home of the log-line helpers that the kernel calls share.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "plat_internal.h"
#include "vornsvc.h"

namespace vornplat {

// Tab, newline and backslash would break the line format.
void AppendEscaped(std::string *pOut, const char *sz) {
    for (const char *p = sz ? sz : ""; *p; ++p) {
        switch (*p) {
        case '\t':
            *pOut += "\\t";
            break;
        case '\n':
            *pOut += "\\n";
            break;
        case '\\':
            *pOut += "\\\\";
            break;
        default:
            *pOut += *p;
        }
    }
}

namespace {

// The open log file of this process for each log name, with the path it was
// opened by. A new platform root opens it again at once; a log that was
// removed (st_nlink 0) is noticed by a status call made at most every
// kRecheckNs, so lines in quick succession (the two index requests of one
// move) cost a write each and nothing more.
constexpr long long kRecheckNs = 100 * 1000 * 1000;
struct OpenLogFile {
    std::string path;
    UniqueFd fd;
    long long checkedNs = 0;
};

long long NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}
std::mutex g_logMutex;
std::map<std::string, OpenLogFile> g_logs;

int OpenLog(const std::string &root, const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    for (const char *dir : {"/var", "/var/log"}) {
        if (mkdir((root + dir).c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

std::string ShownPath(const char *szPath) {
    static const char kPrefix[] = "/proc/self/fd/";
    const size_t cp = sizeof(kPrefix) - 1;
    if (!szPath || strncmp(szPath, kPrefix, cp) != 0)
        return szPath ? szPath : "";
    const char *p = szPath + cp;
    const char *end = p;
    while (*end >= '0' && *end <= '9')
        ++end;
    if (end == p || (*end != '/' && *end != '\0'))
        return szPath;
    char link[VORN_PATH_MAX];
    const std::string fdPath(szPath, static_cast<size_t>(end - szPath));
    const ssize_t n = readlink(fdPath.c_str(), link, sizeof(link) - 1);
    if (n <= 0 || link[0] != '/')
        return szPath;
    std::string real(link, static_cast<size_t>(n));
    if (*end == '/' && end[1] != '\0')
        real += real == "/" ? end + 1 : end;
    return real;
}

// A single write, so that lines of concurrent writers never interleave.
int AppendLog(const char *szName, const std::string &line) {
    const std::string root = SysRootPrefix();
    const std::string path = root + "/var/log/" + szName;
    std::lock_guard<std::mutex> lock(g_logMutex);
    OpenLogFile &log = g_logs[szName];
    UniqueFd &fd = log.fd;
    struct stat st;
    const long long now = NowNs();
    if (fd.valid() && log.path != path)
        fd.reset();
    if (fd.valid() && now - log.checkedNs >= kRecheckNs) {
        if (fstat(fd.get(), &st) != 0 || st.st_nlink == 0)
            fd.reset();
        else
            log.checkedNs = now;
    }
    if (!fd.valid()) {
        fd.reset(OpenLog(root, path));
        if (!fd.valid())
            return VORN_PLAT_FAIL(errno == ENOENT ? ERR_MKDIR_FAILED : ERR_OPEN_FAILED, errno);
        log.path = path;
        log.checkedNs = now;
    }
    ssize_t n;
    do {
        n = write(fd.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return VORN_PLAT_FAIL(errno == ENOSPC ? ERR_NO_SPACE : ERR_WRITE_FAILED, errno);
    if (static_cast<size_t>(n) != line.size())
        return VORN_PLAT_FAIL(ERR_WRITE_FAILED, EIO);
    return 0;
}

}  // namespace vornplat

namespace {

int IndexRequest(const char *szFunc, const char *szNewPath, const char *szOldPath, int iOp) {
    std::string line = szFunc;
    line += '\t';
    line += std::to_string(iOp);
    line += '\t';
    vornplat::AppendEscaped(&line, szOldPath);
    line += '\t';
    vornplat::AppendEscaped(&line, szNewPath);
    line += '\n';
    return vornplat::AppendLog("vornindex.log", line);
}

}  // namespace

extern "C" VORNPLATFORM_EXPORT int VORNIndex(const char *szNewPath, const char *szOldPath, int iOp) {
    VORN_FAULT_POINT(ERR_SYSTEM_FAILED, EIO);
    return IndexRequest(__func__, szNewPath, szOldPath, iOp);
}

extern "C" VORNPLATFORM_EXPORT int VLIBVornFileIndexAdd(const char *szNewPath, const char *szOldPath, int iOp) {
    VORN_FAULT_POINT(ERR_SYSTEM_FAILED, EIO);
    return IndexRequest(__func__, szNewPath, szOldPath, iOp);
}
