// Shares (etc/vornshare.conf), local users (etc/passwd) and their homes.
//
// vornshare.conf is an INI file: one "[name]" section per share with the
// keys path (absolute), recyclebin and recyclebin_admin_only ("yes" or
// anything else for no; missing is no). Lines starting with ';' or '#' are
// comments; key names are read ignoring case, a value in double quotes
// loses them. Updates rewrite only the two flag keys of one section.
//
// A share's section may hold further keys, read with VORNShareKeyGet and
// left as they are by updates:
//   recyclebin_exclude        comma-separated name patterns whose deletion
//                             is for good (e.g. "*-journal,*.swp");
//   recyclebin_exclude_below  a size (bytes, or with K, M, G: 1024-based);
//                             smaller files are deleted for good;
//   recyclebin_exclude_young  seconds: files made through the mount and
//                             deleted sooner are deleted for good;
//   recyclebin_keep_truncated "yes": the mount keeps a copy of a file's
//                             content in the bin before a truncation.
// All of them are off when missing.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "plat_internal.h"
// The library's walker, compiled into the platform under a name of its own.
#define vornrecycle vornplat_walk
#include "internal/walk.h"
#undef vornrecycle
#include "vornsvc.h"

namespace {

const char kShareConf[] = "/etc/vornshare.conf";
const char kPasswd[] = "/etc/passwd";
const char kHomesShare[] = "homes";

struct ShareInfo {
    std::string name;
    std::string path;
    bool recyclebin = false;
    bool adminOnly = false;
};

// "[name]" gives true and the name.
bool ParseSection(const std::string &line, std::string *pName) {
    const std::string t = vornplat::Trim(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return false;
    *pName = vornplat::Trim(t.substr(1, t.size() - 2));
    return true;
}

// "key = value" gives true; comments and other lines false.
bool ParseKey(const std::string &line, std::string *pKey, std::string *pValue) {
    const std::string t = vornplat::Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
        return false;
    const std::string::size_type eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *pKey = vornplat::Trim(t.substr(0, eq));
    std::string value = vornplat::Trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    *pValue = std::move(value);
    return true;
}

// The share file's lines; a missing file is a system without shares.
// False (recorded) when it cannot be read.
bool ReadShareLines(std::vector<std::string> *pLines) {
    std::string content;
    if (!vornplat::ReadWholeFile(vornplat::SysPath(kShareConf), &content)) {
        if (errno != ENOENT) {
            VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
            return false;
        }
        content.clear();
    }
    *pLines = vornplat::SplitLines(content);
    return true;
}

bool ReadShares(std::vector<ShareInfo> *pShares) {
    std::vector<std::string> lines;
    if (!ReadShareLines(&lines))
        return false;
    std::vector<ShareInfo> shares;
    ShareInfo *cur = nullptr;
    std::string name, key, value;
    for (const std::string &line : lines) {
        if (ParseSection(line, &name)) {
            shares.push_back(ShareInfo());
            shares.back().name = name;
            cur = &shares.back();
            continue;
        }
        if (!cur || !ParseKey(line, &key, &value))
            continue;
        if (strcasecmp(key.c_str(), "path") == 0)
            cur->path = value;
        else if (strcasecmp(key.c_str(), "recyclebin") == 0)
            cur->recyclebin = strcasecmp(value.c_str(), "yes") == 0;
        else if (strcasecmp(key.c_str(), "recyclebin_admin_only") == 0)
            cur->adminOnly = strcasecmp(value.c_str(), "yes") == 0;
    }
    *pShares = std::move(shares);
    return true;
}

// The first share of that name with an absolute path. 1 found, 0 not there,
// -1 the file cannot be read (recorded).
int FindShare(const char *szName, ShareInfo *pShare) {
    std::vector<ShareInfo> shares;
    if (!ReadShares(&shares))
        return -1;
    for (ShareInfo &s : shares) {
        if (s.name != szName)
            continue;
        // A share without a usable path would make callers work relative to
        // their current directory; such a record does not exist for them.
        if (s.path.empty() || s.path[0] != '/')
            return 0;
        *pShare = std::move(s);
        return 1;
    }
    return 0;
}

struct PasswdEntry {
    std::string name;
    unsigned long uid;
};

bool ReadPasswd(std::vector<PasswdEntry> *pUsers) {
    std::string content;
    if (!vornplat::ReadWholeFile(vornplat::SysPath(kPasswd), &content)) {
        VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
        return false;
    }
    std::vector<PasswdEntry> users;
    for (const std::string &line : vornplat::SplitLines(content)) {
        if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-')
            continue;
        const std::string::size_type c1 = line.find(':');
        if (c1 == std::string::npos || c1 == 0)
            continue;
        const std::string::size_type c2 = line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        const std::string::size_type c3 = line.find(':', c2 + 1);
        const std::string uidText =
            line.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
        if (uidText.empty() || uidText.find_first_not_of("0123456789") != std::string::npos)
            continue;
        errno = 0;
        const unsigned long uid = strtoul(uidText.c_str(), nullptr, 10);
        if (errno != 0)
            continue;
        users.push_back(PasswdEntry{line.substr(0, c1), uid});
    }
    *pUsers = std::move(users);
    return true;
}

// Users with a home: uid 1000 and up, except nobody.
bool LocalUsers(std::vector<std::string> *pNames) {
    std::vector<PasswdEntry> users;
    if (!ReadPasswd(&users))
        return false;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const PasswdEntry &u : users) {
        if (u.uid >= 1000 && u.uid != 65534 && seen.insert(u.name).second)
            names.push_back(u.name);
    }
    *pNames = std::move(names);
    return true;
}

bool IsRealDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name that could be a home below the homes share: not hidden, not a
// service directory (@eaDir, @DH-...) and not a bin (#recycle).
bool IsHomeName(const char *szName) {
    return szName[0] != '\0' && szName[0] != '@' && szName[0] != '#' && szName[0] != '.';
}

// Names of the real directories directly in szDir that pass keep, sorted.
// False (recorded) when szDir cannot be read; a missing one is empty.
template <typename Keep>
bool SubDirs(const std::string &dir, Keep keep, std::vector<std::string> *pNames) {
    pNames->clear();
    vornplat::UniqueFd fd = vornplat::OpenDir(dir);
    if (!fd.valid()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        VORN_PLAT_FAIL(ERR_OPEN_FAILED, errno);
        return false;
    }
    // One level through the walker: links are not directories here; a
    // mount point is one (it is not entered).
    vornplat_walk::WalkOptions opts;
    opts.attrDirs = vornplat_walk::AttrDirs::kWalk;
    opts.blStatEntries = false;
    int listErr = 0;
    (void)vornplat_walk::ListDir(fd.get(), opts, [&](const vornplat_walk::WalkItem &it) {
        if (it.kind == vornplat_walk::WalkKind::kError) {
            if (it.nDepth == 0)
                listErr = it.iErrno;
        } else if ((it.kind == vornplat_walk::WalkKind::kDir || it.kind == vornplat_walk::WalkKind::kMount) &&
                   keep(it.szName)) {
            pNames->push_back(it.szName);
        }
        return vornplat_walk::WalkStep::kContinue;
    });
    if (listErr) {
        VORN_PLAT_FAIL(ERR_READ_FAILED, listErr);
        return false;
    }
    std::sort(pNames->begin(), pNames->end());
    return true;
}

// The homes of VORNServiceHomePathEnum. -1 recorded on failure.
int HomePaths(int iFlags, std::vector<std::string> *pHomes) {
    pHomes->clear();
    ShareInfo homes;
    const int r = FindShare(kHomesShare, &homes);
    if (r <= 0)
        return r;
    std::string base = homes.path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();

    std::vector<std::string> users;
    if ((iFlags & (VORN_HOME_LOCAL | VORN_HOME_OTHER)) && !LocalUsers(&users))
        return -1;
    if (iFlags & VORN_HOME_LOCAL) {
        for (const std::string &u : users) {
            if (u.find('/') != std::string::npos || u == "." || u == "..")
                continue;
            const std::string home = base + "/" + u;
            if (IsRealDir(home))
                pHomes->push_back(home);
        }
    }
    if (iFlags & VORN_HOME_OTHER) {
        const std::set<std::string> local(users.begin(), users.end());
        std::vector<std::string> names;
        if (!SubDirs(base, IsHomeName, &names))
            return -1;
        for (const std::string &n : names) {
            if (!local.count(n))
                pHomes->push_back(base + "/" + n);
        }
    }
    if (iFlags & VORN_HOME_DEEPER) {
        std::vector<std::string> domains;
        if (!SubDirs(base, [](const char *s) { return strncmp(s, "@DH-", 4) == 0; }, &domains))
            return -1;
        // Domains come sorted and so do their users: the paths are sorted.
        for (const std::string &dom : domains) {
            std::vector<std::string> names;
            if (!SubDirs(base + "/" + dom, IsHomeName, &names))
                return -1;
            for (const std::string &n : names)
                pHomes->push_back(base + "/" + dom + "/" + n);
        }
    }
    return static_cast<int>(pHomes->size());
}

// Copies into a fixed record field; false when it does not fit.
bool CopyField(char *dst, size_t cb, const std::string &src) {
    if (src.size() >= cb)
        return false;
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

// Rewrites "key = value" keeping what stands before the value.
std::string ReplaceValue(const std::string &line, const char *szValue) {
    std::string::size_type pos = line.find('=') + 1;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    return line.substr(0, pos) + szValue;
}

std::mutex g_shareMutex;

}  // namespace

extern "C" {

VORNPLATFORM_EXPORT int VORNShareGet(const char *szName, PVORNSHARE *ppShare) {
    VORN_FAULT_POINT(ERR_NOT_FOUND, ENOENT);
    if (!szName || !ppShare)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        ShareInfo info;
        const int r = FindShare(szName, &info);
        if (r < 0)
            return -1;
        if (r == 0)
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        PVORNSHARE pShare = static_cast<PVORNSHARE>(calloc(1, sizeof(VORNSHARE)));
        if (!pShare)
            return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        if (!CopyField(pShare->szName, sizeof(pShare->szName), info.name) ||
            !CopyField(pShare->szPath, sizeof(pShare->szPath), info.path)) {
            free(pShare);
            return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, ENAMETOOLONG);
        }
        pShare->blRecycleBin = info.recyclebin ? 1 : 0;
        pShare->blRecycleBinAdminOnly = info.adminOnly ? 1 : 0;
        *ppShare = pShare;
        return 0;
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT void VORNShareFree(PVORNSHARE pShare) { free(pShare); }

/*
** The value of key szKey (ignoring case) in the first section named szShare:
** the last line of that key in the section wins, as for the flags. 0 found,
** 1 the share has no such key; -1 recorded: no such share
** (ERR_NOT_FOUND), the file cannot be read, or the value does not fit
** (ERR_BAD_PARAMETERS, ERANGE).
*/
VORNPLATFORM_EXPORT int VORNShareKeyGet(const char *szShare, const char *szKey, char *szBuf, int cbBuf) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    if (!szShare || !szKey || !*szKey || !szBuf || cbBuf <= 0)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::vector<std::string> lines;
        if (!ReadShareLines(&lines))
            return -1;
        std::string name, key, value, found;
        bool inShare = false, seenShare = false, have = false;
        for (const std::string &line : lines) {
            if (ParseSection(line, &name)) {
                if (seenShare)
                    break;  // only the first section of that name counts
                inShare = name == szShare;
                seenShare = inShare;
                continue;
            }
            if (inShare && ParseKey(line, &key, &value) && strcasecmp(key.c_str(), szKey) == 0) {
                found = value;
                have = true;
            }
        }
        if (!seenShare)
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        if (!have)
            return 1;
        if (!CopyField(szBuf, static_cast<size_t>(cbBuf), found))
            return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, ERANGE);
        return 0;
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT int VORNShareEnum(PVSZLIST *ppList, int iFlags) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    (void)iFlags;
    if (!ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::vector<ShareInfo> shares;
        if (!ReadShares(&shares))
            return -1;
        std::vector<std::string> names;
        std::set<std::string> seen;
        for (const ShareInfo &s : shares) {
            if (!s.name.empty() && seen.insert(s.name).second)
                names.push_back(s.name);
        }
        return vornplat::ListPushAll(ppList, names);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT int VORNSharePathGet(const char *szName, char *szBuf, int cbBuf) {
    VORN_FAULT_POINT(ERR_NOT_FOUND, ENOENT);
    if (!szName || !szBuf || cbBuf <= 0)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        ShareInfo info;
        const int r = FindShare(szName, &info);
        if (r < 0)
            return -1;
        if (r == 0)
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        if (!CopyField(szBuf, static_cast<size_t>(cbBuf), info.path))
            return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, ERANGE);
        return 0;
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

/*
** Stores the record's two flags ("yes" for any non-zero value) in the first
** section of its name. Every other line of the file stays as it was (the
** section's other keys, recyclebin_exclude and the like, included); a
** missing flag is added after the last key line of the section.
*/
VORNPLATFORM_EXPORT int VORNShareUpdate(const VORNSHARE *pShare) {
    VORN_FAULT_POINT(ERR_WRITE_FAILED, EIO);
    if (!pShare || memchr(pShare->szName, '\0', sizeof(pShare->szName)) == nullptr)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::lock_guard<std::mutex> lock(g_shareMutex);
        std::vector<std::string> lines;
        if (!ReadShareLines(&lines))
            return -1;

        std::string name, key, value;
        size_t iHeader = lines.size();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (ParseSection(lines[i], &name) && name == pShare->szName) {
                iHeader = i;
                break;
            }
        }
        if (iHeader == lines.size())
            return VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);

        const char *szBin = pShare->blRecycleBin ? "yes" : "no";
        const char *szAdmin = pShare->blRecycleBinAdminOnly ? "yes" : "no";
        bool haveBin = false, haveAdmin = false;
        size_t iLastKey = iHeader;
        size_t i = iHeader + 1;
        for (; i < lines.size() && !ParseSection(lines[i], &name); ++i) {
            if (!ParseKey(lines[i], &key, &value))
                continue;
            iLastKey = i;
            if (strcasecmp(key.c_str(), "recyclebin") == 0) {
                lines[i] = ReplaceValue(lines[i], szBin);
                haveBin = true;
            } else if (strcasecmp(key.c_str(), "recyclebin_admin_only") == 0) {
                lines[i] = ReplaceValue(lines[i], szAdmin);
                haveAdmin = true;
            }
        }

        std::string indent;
        if (iLastKey != iHeader)
            indent = lines[iLastKey].substr(0, lines[iLastKey].find_first_not_of(" \t"));
        std::vector<std::string> added;
        if (!haveBin)
            added.push_back(indent + "recyclebin=" + szBin);
        if (!haveAdmin)
            added.push_back(indent + "recyclebin_admin_only=" + szAdmin);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(iLastKey + 1), added.begin(), added.end());

        std::string out;
        for (const std::string &line : lines) {
            out += line;
            out += '\n';
        }
        return vornplat::WriteFileAtomic(vornplat::SysPath(kShareConf), out, 0644);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT int VLIBShareRecycleStatusGet(const VORNSHARE *pShare, int *pblEnabled) {
    VORN_FAULT_POINT(ERR_BAD_PARAMETERS, EINVAL);
    if (!pShare || !pblEnabled)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    *pblEnabled = pShare->blRecycleBin;
    return 0;
}

VORNPLATFORM_EXPORT int VLIBShareRecycleStatusSet(PVORNSHARE pShare, int blEnabled) {
    VORN_FAULT_POINT(ERR_BAD_PARAMETERS, EINVAL);
    if (!pShare)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    pShare->blRecycleBin = blEnabled;
    return 0;
}

VORNPLATFORM_EXPORT int VLIBShareRecycleAdminOnlyStatusGet(const VORNSHARE *pShare, int *pblAdminOnly) {
    VORN_FAULT_POINT(ERR_BAD_PARAMETERS, EINVAL);
    if (!pShare || !pblAdminOnly)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    *pblAdminOnly = pShare->blRecycleBinAdminOnly;
    return 0;
}

VORNPLATFORM_EXPORT int VLIBShareRecycleAdminOnlyStatusSet(PVORNSHARE pShare, int blAdminOnly) {
    VORN_FAULT_POINT(ERR_BAD_PARAMETERS, EINVAL);
    if (!pShare)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    pShare->blRecycleBinAdminOnly = blAdminOnly;
    return 0;
}

/*
** Names of the users in etc/passwd, in file order. Flag 1 keeps the local
** users who have homes: uid 1000 and up, except nobody (65534).
*/
VORNPLATFORM_EXPORT int VORNUserEnum(PVSZLIST *ppList, int iFlags) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    if (!ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::vector<std::string> names;
        if (iFlags & 1) {
            if (!LocalUsers(&names))
                return -1;
        } else {
            std::vector<PasswdEntry> users;
            if (!ReadPasswd(&users))
                return -1;
            for (const PasswdEntry &u : users)
                names.push_back(u.name);
        }
        return vornplat::ListPushAll(ppList, names);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

/*
** Home directories below the share "homes" ("<homes>/<user>"), each a real
** directory (a symbolic link is never a home). VORN_HOME_LOCAL: the local
** users', in passwd order; VORN_HOME_OTHER: the other names directly in the
** share that are no service directory ('@', '#', '.'), sorted;
** VORN_HOME_DEEPER: "<homes>/@DH-<domain>/<user>", sorted. 0 without a
** homes share.
*/
VORNPLATFORM_EXPORT int VORNServiceHomePathEnum(PVSZLIST *ppList, int iFlags) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    if (!ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::vector<std::string> homes;
        if (HomePaths(iFlags, &homes) < 0)
            return -1;
        return vornplat::ListPushAll(ppList, homes);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

VORNPLATFORM_EXPORT int VORNServiceHomeEnumRecyclePath(PVSZLIST *ppList) {
    VORN_FAULT_POINT(ERR_OPEN_FAILED, EIO);
    if (!ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        std::vector<std::string> homes;
        if (HomePaths(VORN_HOME_LOCAL | VORN_HOME_OTHER | VORN_HOME_DEEPER, &homes) < 0)
            return -1;
        std::vector<std::string> bins;
        for (const std::string &h : homes) {
            const std::string bin = h + "/#recycle";
            if (IsRealDir(bin))
                bins.push_back(bin);
        }
        return vornplat::ListPushAll(ppList, bins);
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
}

}  // extern "C"
