// Writing the recycle-bin settings: the enabled and administrators-only
// flags of a share's record, and the switch of the home bins.
#include <strings.h>

#include "internal/recycle_settings.h"
#include "internal/unique.h"
#include "vornsvc.h"

namespace {

constexpr char kHomeKey[] = "enable_homeshare_recyclebin";

bool IsHomeName(const char *szShare) {
    return strcasecmp(szShare, "home") == 0;
}

// Sets one flag of the share's record and commits the record, unless the
// flag already holds iValue (compared as a plain integer): then nothing is
// written. 0 or -1; the platform's record of a failure is kept.
int ShareFlagSet(const char *szShare, int (*getFlag)(const VORNSHARE *, int *), int (*setFlag)(PVORNSHARE, int),
                 int iValue) {
    PVORNSHARE raw = nullptr;
    if (VORNShareGet(szShare, &raw) < 0 || !raw)
        return -1;
    vornrecycle::UniqueShare share(raw);
    int current = 0;
    if (getFlag(share.get(), &current) < 0)
        return -1;
    if (current == iValue)
        return 0;
    if (setFlag(share.get(), iValue) < 0 || VORNShareUpdate(share.get()) < 0)
        return -1;
    return 0;
}

}  // namespace

namespace vornrecycle {

int HomeShareStatusSet(int blEnabled) {
    return VLIBCINFOSetKeyValue(kHomeKey, blEnabled == 1 ? "yes" : "no");
}

int StatusSet(const char *szShare, int blEnabled) {
    if (IsHomeName(szShare))
        return HomeShareStatusSet(blEnabled);
    return ShareFlagSet(szShare, VLIBShareRecycleStatusGet, VLIBShareRecycleStatusSet, blEnabled);
}

int AdminOnlyStatusSet(const char *szShare, int blAdminOnly) {
    if (IsHomeName(szShare))
        return 0;  // the home bins have no such flag; nothing is written
    return ShareFlagSet(szShare, VLIBShareRecycleAdminOnlyStatusGet, VLIBShareRecycleAdminOnlyStatusSet,
                        blAdminOnly);
}

}  // namespace vornrecycle
