// Volumes, file-system types and the mount table.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>

#include <new>
#include <string>
#include <vector>

#include "plat_internal.h"
#include "vornsvc.h"

namespace {

// "volume12" is volume 12; any other name has no number.
int VolumeId(const std::string &name) {
    static const char kPrefix[] = "volume";
    const size_t cchPrefix = sizeof(kPrefix) - 1;
    if (name.size() <= cchPrefix || name.compare(0, cchPrefix, kPrefix) != 0)
        return 0;
    const std::string digits = name.substr(cchPrefix);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    errno = 0;
    const long v = strtol(digits.c_str(), nullptr, 10);
    return (errno != 0 || v > INT_MAX) ? 0 : static_cast<int>(v);
}

bool IsOctal(char c, char max = '7') { return c >= '0' && c <= max; }

// Undoes the octal escapes of the mount table ("\040" for a space).
std::string DecodeMountField(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1], '3') && IsOctal(field[i + 2]) &&
            IsOctal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

extern "C" {

/*
** The volume of a path is the first directory below the platform root:
** "<root>/volume1" for "<root>/volume1/work". The root is matched by whole
** components and the path is taken as written (no links are resolved).
*/
VORNPLATFORM_EXPORT int VolumePathParseEx(const char *szPath, VORNVOLPATH *pVol) {
    VORN_FAULT_POINT(ERR_NOT_FOUND, ENOENT);
    if (!szPath || !pVol)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        const std::string root = vornplat::SysRootPrefix();
        const std::string path = szPath;
        if (path.empty() || path[0] != '/')
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        size_t b = root.size();
        while (b < path.size() && path[b] == '/')
            ++b;
        const size_t e = path.find('/', b);
        const std::string name = path.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (name.empty() || name == "." || name == "..")
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        const std::string vol = root + "/" + name;
        if (vol.size() >= sizeof(pVol->szVolPath))
            return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, ENAMETOOLONG);
        memcpy(pVol->szVolPath, vol.c_str(), vol.size() + 1);
        pVol->iVolId = VolumeId(name);
        return 0;
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

/*
** The statfs magic of the file system as an int: its 32 bits unchanged, so
** magics above INT_MAX (btrfs 0x9123683E, ramfs 0x858458F6) come out
** negative and are still types. A failure is VORN_FSTYPE_UNKNOWN (-1, a
** magic no file system has) with the error record set.
*/
VORNPLATFORM_EXPORT int VORNGetFSType(const char *szPath, int iFlags) {
    VORN_FAULT_POINT(ERR_STAT_FAILED, EIO);
    (void)iFlags;
    if (!szPath)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    struct statfs sfs;
    if (statfs(szPath, &sfs) != 0)
        return VORN_PLAT_FAIL(ERR_STAT_FAILED, errno);
    return static_cast<int>(static_cast<uint32_t>(sfs.f_type));
}

/*
** The mount points of $VORN_SYSROOT/proc/mounts, in file order. iType is not
** read: every mount counts.
*/
VORNPLATFORM_EXPORT int FSPathEnum(int iType, PVSZLIST *ppList) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    (void)iType;
    if (!ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::string content;
        if (!vornplat::ReadWholeFile(vornplat::SysPath("/proc/mounts"), &content))
            return VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
        std::vector<std::string> points;
        size_t pos = 0;
        while (pos < content.size()) {
            size_t nl = content.find('\n', pos);
            if (nl == std::string::npos)
                nl = content.size();
            const std::string line = content.substr(pos, nl - pos);
            pos = nl + 1;
            // Fields are separated by blanks; blanks inside a field are escaped.
            const size_t f1 = line.find_first_not_of(" \t");
            const size_t s1 = f1 == std::string::npos ? std::string::npos : line.find_first_of(" \t", f1);
            const size_t f2 = s1 == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", s1);
            if (f2 == std::string::npos)
                continue;
            const size_t s2 = line.find_first_of(" \t", f2);
            const std::string point =
                DecodeMountField(line.substr(f2, s2 == std::string::npos ? std::string::npos : s2 - f2));
            if (!point.empty())
                points.push_back(point);
        }
        return vornplat::ListPushAll(ppList, points);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

}  // extern "C"
