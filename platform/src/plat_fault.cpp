// The fault switch and the platform root.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "plat_internal.h"
#include "vornfault.h"

namespace vornplat {
namespace {

std::mutex g_faultMutex;
std::map<std::string, long> g_callCount;
std::string g_lastSpec;

// Does the comma-separated list name szFunc for call number nCall?
bool ListSelects(const char *szList, const char *szFunc, long nCall) {
    const size_t cchFunc = strlen(szFunc);
    const char *p = szList;
    while (*p) {
        const char *end = strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
        std::string item(p, len);
        std::string::size_type at = item.find('@');
        std::string name = item.substr(0, at);
        if (name.size() == cchFunc && name == szFunc) {
            if (at == std::string::npos)
                return true;
            char *stop = nullptr;
            long n = strtol(item.c_str() + at + 1, &stop, 10);
            if (stop && *stop == '\0' && n == nCall)
                return true;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

}  // namespace

// Calls are counted from the moment the switch took its current value, so a
// test that sets "Name@2" means the second call after setting it.
bool FaultHit(const char *szFunc) {
    const char *szList = getenv("VORN_FAULT");
    if ((!szList || !*szList) && g_lastSpec.empty())
        return false;  // off, and no counts to reset: the common case costs nothing
    const std::string spec = szList ? szList : "";
    long nCall;
    {
        std::lock_guard<std::mutex> lock(g_faultMutex);
        if (spec != g_lastSpec) {
            g_callCount.clear();
            g_lastSpec = spec;
        }
        nCall = ++g_callCount[szFunc];
    }
    return !spec.empty() && ListSelects(spec.c_str(), szFunc, nCall);
}

int Fail(int iCode, int iErrno, const char *szFile, int iLine) {
    const char *base = strrchr(szFile, '/');
    VLIBCErrSetEx(iCode, base ? base + 1 : szFile, iLine);
    errno = iErrno;
    return -1;
}

std::string SysRootPrefix() {
    const char *root = getenv("VORN_SYSROOT");
    std::string s = (root && *root) ? root : "/";
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

std::string SysPath(const char *szAbsPath) {
    std::string s = SysRootPrefix();
    if (!szAbsPath || szAbsPath[0] != '/')
        s += '/';
    if (szAbsPath)
        s += szAbsPath;
    return s;
}

}  // namespace vornplat

// The counts belong to the switch's current value: a value read now that
// differs from the one the counts were made under means no calls yet.
extern "C" VORNPLATFORM_EXPORT long VORNFaultCallCount(const char *szFunc) {
    const char *szList = getenv("VORN_FAULT");
    const std::string spec = szList ? szList : "";
    std::lock_guard<std::mutex> lock(vornplat::g_faultMutex);
    if (!szFunc || spec.empty() || spec != vornplat::g_lastSpec)
        return 0;
    auto it = vornplat::g_callCount.find(szFunc);
    return it == vornplat::g_callCount.end() ? 0 : it->second;
}

extern "C" VORNPLATFORM_EXPORT int VORNFaultCallNames(PVSZLIST *ppList) {
    if (!ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    const char *szList = getenv("VORN_FAULT");
    const std::string spec = szList ? szList : "";
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(vornplat::g_faultMutex);
        if (!spec.empty() && spec == vornplat::g_lastSpec) {
            for (const auto &entry : vornplat::g_callCount)
                names.push_back(entry.first);
        }
    }
    return vornplat::ListPushAll(ppList, names);
}

extern "C" VORNPLATFORM_EXPORT const char *VLIBCSysRoot(void) {
    static thread_local std::string root;
    root = vornplat::SysRootPrefix();
    if (root.empty())
        root = "/";
    return root.c_str();
}
