// Reading the recycle-bin settings: the enabled and administrators-only
// flags of a share's record, and the switch of the home bins.
#include <strings.h>

#include "internal/recycle_settings.h"
#include "internal/unique.h"
#include "vornsvc.h"

namespace {

constexpr char kInfoFile[] = "/etc/vorninfo.conf";
constexpr char kHomeKey[] = "enable_homeshare_recyclebin";

// "home" in any letter case stands for the users' home directories.
bool IsHomeName(const char *szShare) {
    return strcasecmp(szShare, "home") == 0;
}

// Reads one flag of the share's record with getFlag. 0 and *pValue set, or
// -1 with nothing stored; the platform's record of the failure is kept.
int ShareFlagGet(const char *szShare, int (*getFlag)(const VORNSHARE *, int *), int *pValue) {
    PVORNSHARE raw = nullptr;
    if (VORNShareGet(szShare, &raw) < 0 || !raw)
        return -1;
    vornrecycle::UniqueShare share(raw);
    int value = 0;
    if (getFlag(share.get(), &value) < 0)
        return -1;
    *pValue = value;
    return 0;
}

}  // namespace

namespace vornrecycle {

int HomeShareStatusGet() {
    return VLIBCFileCheckKeyValue(kInfoFile, kHomeKey, "yes", 0);
}

int StatusGet(const char *szShare, int *pblEnabled) {
    if (IsHomeName(szShare)) {
        // A key that cannot be read is a failure, never a value: a caller
        // would take a stored -1 for "enabled". The platform's record of
        // the failure stays; nothing is stored.
        const int r = HomeShareStatusGet();
        if (r < 0)
            return -1;
        *pblEnabled = r;
        return 0;
    }
    return ShareFlagGet(szShare, VLIBShareRecycleStatusGet, pblEnabled);
}

int AdminOnlyStatusGet(const char *szShare, int *pblAdminOnly) {
    if (IsHomeName(szShare)) {
        *pblAdminOnly = 0;  // the home bins have no such flag
        return 0;
    }
    return ShareFlagGet(szShare, VLIBShareRecycleAdminOnlyStatusGet, pblAdminOnly);
}

}  // namespace vornrecycle
