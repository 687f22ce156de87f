// key=value configuration files, the system information file and touch.
//
// Also home of the file and text helpers of plat_internal.h that the other
// sources share.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "plat_internal.h"

namespace vornplat {

namespace {

// Removes the temporary file on every way out but the successful rename.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    ~TempFileGuard() {
        if (!path_.empty()) {
            const int saved = errno;
            unlink(path_.c_str());
            errno = saved;
        }
    }
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

// The code a failed write-side call records for its errno.
int WriteCode(int iErr, int iDefault) {
    switch (iErr) {
    case EROFS:
        return ERR_READ_ONLY_FS;
    case ENOSPC:
    case EDQUOT:
        return ERR_NO_SPACE;
    case EACCES:
    case EPERM:
        return ERR_PERMISSION_DENIED;
    default:
        return iDefault;
    }
}

}  // namespace

bool ReadAll(int fd, std::string *pContent, size_t cbMax) {
    std::string content;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > cbMax) {
            errno = EFBIG;
            return false;
        }
    }
    *pContent = std::move(content);
    return true;
}

bool ReadWholeFile(const std::string &path, std::string *pContent) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    return ReadAll(fd.get(), pContent, SIZE_MAX);
}

bool WriteAll(int fd, const char *p, size_t cb) {
    while (cb > 0) {
        const ssize_t n = write(fd, p, cb);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

/*
** Replaces path with content so that readers see the old file or the new one,
** never a part: a temporary file in the same directory is written, synced
** and renamed over it. A new file gets modeNew; an existing one keeps its
** mode and, where we may, its owner. Records the failure; 0 or -1.
*/
int WriteFileAtomic(const std::string &path, const std::string &content, mode_t modeNew) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;

    std::string tmpl = dir + (dir == "/" ? "." : "/.") + base + ".XXXXXX";
    std::vector<char> szTmp(tmpl.begin(), tmpl.end());
    szTmp.push_back('\0');
    UniqueFd fd(mkostemp(szTmp.data(), O_CLOEXEC));
    if (!fd.valid())
        return VORN_PLAT_FAIL(WriteCode(errno, ERR_OPEN_FAILED), errno);
    TempFileGuard guard(szTmp.data());

    if (fchmod(fd.get(), exists ? (st.st_mode & 07777) : modeNew) != 0)
        return VORN_PLAT_FAIL(WriteCode(errno, ERR_WRITE_FAILED), errno);
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
        // Only root can give the file back to its owner; others keep theirs.
        if (fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
            return VORN_PLAT_FAIL(WriteCode(errno, ERR_WRITE_FAILED), errno);
    }

    if (!WriteAll(fd.get(), content.data(), content.size()))
        return VORN_PLAT_FAIL(WriteCode(errno, ERR_WRITE_FAILED), errno);
    if (fsync(fd.get()) != 0)
        return VORN_PLAT_FAIL(WriteCode(errno, ERR_WRITE_FAILED), errno);
    if (close(fd.release()) != 0)
        return VORN_PLAT_FAIL(WriteCode(errno, ERR_WRITE_FAILED), errno);
    if (rename(szTmp.data(), path.c_str()) != 0)
        return VORN_PLAT_FAIL(WriteCode(errno, ERR_RENAME_FAILED), errno);
    guard.Keep();

    // Make the rename itself durable; the new content is in place either way.
    UniqueFd dirFd = OpenDir(dir);
    if (dirFd.valid())
        fsync(dirFd.get());
    return 0;
}

std::string Trim(const std::string &s) {
    const char *ws = " \t\r\n";
    const std::string::size_type b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    const std::string::size_type e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitLines(const std::string &content) {
    std::vector<std::string> lines;
    std::string::size_type pos = 0;
    while (pos < content.size()) {
        std::string::size_type nl = content.find('\n', pos);
        if (nl == std::string::npos)
            nl = content.size();
        lines.push_back(content.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

}  // namespace vornplat

namespace {

// One line of a key=value file; false for comments, blank and other lines.
bool ParseLine(const std::string &line, std::string *pKey, std::string *pValue) {
    const std::string::size_type start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
        return false;
    const std::string::size_type eq = line.find('=', start);
    if (eq == std::string::npos)
        return false;
    *pKey = vornplat::Trim(line.substr(start, eq - start));
    std::string value = vornplat::Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    *pValue = std::move(value);
    return !pKey->empty();
}

// The value of the first line that sets szKey. 1 found, 0 missing, -1 the
// file cannot be read (recorded).
int LookUp(const char *szFile, const char *szKey, std::string *pValue) {
    std::string content;
    if (!vornplat::ReadWholeFile(vornplat::SysPath(szFile), &content))
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    std::string key, value;
    for (const std::string &line : vornplat::SplitLines(content)) {
        if (ParseLine(line, &key, &value) && key == szKey) {
            *pValue = std::move(value);
            return 1;
        }
    }
    return 0;
}

std::mutex g_infoMutex;

}  // namespace

extern "C" {

VORNPLATFORM_EXPORT int VLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue,
                                               int iFlags) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    (void)iFlags;
    if (!szFile || !szKey || !szValue)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::string value;
        const int r = LookUp(szFile, szKey, &value);
        if (r <= 0)
            return r;
        return value == szValue ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT int VLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    if (!szFile || !szKey || !szBuf || cbBuf <= 0)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::string value;
        const int r = LookUp(szFile, szKey, &value);
        if (r < 0)
            return r;
        if (r == 0)
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        if (value.size() >= static_cast<size_t>(cbBuf))
            return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, ERANGE);
        memcpy(szBuf, value.c_str(), value.size() + 1);
        return static_cast<int>(value.size());
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

/*
** Rewrites /etc/vorninfo.conf with szKey="szValue": the first line that sets
** the key is replaced in place, later ones are dropped so that the file says
** one thing; every other line stays as it was. A missing key is appended.
** Writers of one process are serialised; the file is not locked against
** other processes.
*/
VORNPLATFORM_EXPORT int VLIBCINFOSetKeyValue(const char *szKey, const char *szValue) {
    VORN_FAULT_POINT(ERR_WRITE_FAILED, EIO);
    if (!szKey || !szValue || !*szKey || strpbrk(szKey, "\n\r\"=") || strpbrk(szValue, "\n\r\"") ||
        szKey[0] == '#' || szKey[0] == ' ' || szKey[0] == '\t' || szKey[strlen(szKey) - 1] == ' ' ||
        szKey[strlen(szKey) - 1] == '\t')
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::lock_guard<std::mutex> lock(g_infoMutex);
        const std::string path = vornplat::SysPath("/etc/vorninfo.conf");
        std::string content;
        if (!vornplat::ReadWholeFile(path, &content)) {
            if (errno != ENOENT)
                return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
            content.clear();
        }

        const std::string newLine = std::string(szKey) + "=\"" + szValue + "\"";
        std::string out;
        bool done = false;
        std::string key, value;
        for (const std::string &line : vornplat::SplitLines(content)) {
            if (ParseLine(line, &key, &value) && key == szKey) {
                if (!done)
                    out += newLine + "\n";
                done = true;
                continue;
            }
            out += line;
            out += '\n';
        }
        if (!done)
            out += newLine + "\n";
        return vornplat::WriteFileAtomic(path, out, 0644);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT int VLIBCFileTouch(const char *szPath) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    if (!szPath || !*szPath)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    vornplat::UniqueFd fd(open(szPath, O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
    return 0;
}

}  // extern "C"
