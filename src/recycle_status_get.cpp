// Reading the recycle-bin settings: the enabled and administrators-only
// flags of a share's record, and the switch of the home bins.
#include <strings.h>

#include "internal/recycle_log.h"
#include "internal/unique.h"
#include "vornrecycle.h"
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

extern "C" int VORNRecycleHomeShareStatusGet(void) {
    return VLIBCFileCheckKeyValue(kInfoFile, kHomeKey, "yes", 0);
}

extern "C" int VORNRecycleStatusGet(const char *szShare, int *pblEnabled) {
    RECYCLE_ARG_CHECK(((void *)0) != szShare);
    RECYCLE_ARG_CHECK(NULL != pblEnabled);
    if (IsHomeName(szShare)) {
        // Whatever the key check says, a failure value included.
        *pblEnabled = VORNRecycleHomeShareStatusGet();
        return 0;
    }
    return ShareFlagGet(szShare, VLIBShareRecycleStatusGet, pblEnabled);
}

extern "C" int VORNRecycleAdminOnlyStatusGet(const char *szShare, int *pblAdminOnly) {
    RECYCLE_ARG_CHECK(((void *)0) != szShare);
    RECYCLE_ARG_CHECK(NULL != pblAdminOnly);
    if (IsHomeName(szShare)) {
        *pblAdminOnly = 0;  // the home bins have no such flag
        return 0;
    }
    return ShareFlagGet(szShare, VLIBShareRecycleAdminOnlyStatusGet, pblAdminOnly);
}
