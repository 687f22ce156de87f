// The C interface of the library: every exported function, each a shell
// that checks its arguments, calls the C++ core and hands back the core's
// result. No exception leaves a shell: Guarded turns one into -1 with the
// error record's code.
//
// Log lines and error records made here name the source of the function's
// area (below), the file name callers know them by.
#include <stddef.h>
#include <time.h>

#include "internal/guard.h"
#include "internal/policy_clean.h"
#include "internal/recycle_bin.h"
#include "internal/recycle_clean.h"
#include "internal/recycle_dtime.h"
#include "internal/recycle_log.h"
#include "internal/recycle_move.h"
#include "internal/recycle_settings.h"
#include "internal/unique.h"
#include "vornrecycle.h"

namespace vr = vornrecycle;
using vr::Guarded;

namespace {

// These names are static arrays, so a pointer to one stays valid even if a log or error record
// keeps it after the call returns.
constexpr char kUnlink[] = "recycle_unlink.cpp";
constexpr char kDtime[] = "recycle_dtime.cpp";
constexpr char kClean[] = "recycle_clean.cpp";
constexpr char kCleanByPolicy[] = "recycle_clean_by_policy.cpp";
constexpr char kStatusGet[] = "recycle_status_get.cpp";
constexpr char kStatusSet[] = "recycle_status_set.cpp";

// The argument checks of the tree move, for both of its entries.
int RmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath, int blCaseless, int blAdminOnly,
                         struct VSzHash *pMountHash) {
    RECYCLE_ARG_CHECK_IN(kUnlink, ((void *)0) != szSharePath);
    RECYCLE_ARG_CHECK_IN(kUnlink, ((void *)0) != szRelativePath);
    // Both entries must bring a built table: the Ex entry hands on its caller's, the other one it
    // has just built.
    RECYCLE_ARG_CHECK_IN(kUnlink, NULL != pMountHash);
    // The vr:: prefix is needed: without it the name finds this helper itself, and the call would
    // recurse without end.
    return vr::RmDirWithSharePathEx(szSharePath, szRelativePath, blCaseless, blAdminOnly, pMountHash);
}

}  // namespace

// ---- bins ----

extern "C" int VORNRecycleACLChmodBin(const char *szPath, int blAdminOnly) {
    // Null is refused here, but an empty path passes the check and goes on to the core.
    RECYCLE_ARG_CHECK_IN(kUnlink, ((void *)0) != szPath);
    // The lambda borrows the arguments by reference. That holds because Guarded hands back the
    // lambda's result, so it has run before this frame ends.
    return Guarded(kUnlink, __LINE__, [&] { return vr::AclChmodBin(szPath, blAdminOnly); });
}

extern "C" int VORNRecycleMkdirBinShare(const char *szShare, int blCaseless, int blAdminOnly, int blHomeSwitchA,
                                        int blHomeSwitchB) {
    // An empty name is refused like a null one; the null test comes first so that *szShare is not
    // read through a null pointer. This branch makes a log line, where the deletion stamp
    // functions set ERR_BAD_PARAMETERS.
    if (!szShare || !*szShare) {
        vr::LogAt(kUnlink, __LINE__, "Bad parameter!!");
        return -1;
    }
    return Guarded(kUnlink, __LINE__, [&] {
        return vr::MkdirBinShare(szShare, blCaseless, blAdminOnly, blHomeSwitchA, blHomeSwitchB);
    });
}

// ---- moving into the bin ----

extern "C" int VORNRecycleUnlinkFileWithSharePath(const char *szSharePath, const char *szRelativePath, int blCaseless,
                                                  int blAdminOnly) {
    RECYCLE_ARG_CHECK_IN(kUnlink, ((void *)0) != szSharePath);
    RECYCLE_ARG_CHECK_IN(kUnlink, NULL != szRelativePath);
    return Guarded(kUnlink, __LINE__, [&] {
        return vr::UnlinkFileWithSharePath(szSharePath, szRelativePath, blCaseless, blAdminOnly);
    });
}

extern "C" int VORNRecycleUnlinkDirectly(const char *szPath, int blCaseless) {
    RECYCLE_ARG_CHECK_IN(kUnlink, ((void *)0) != szPath);
    return Guarded(kUnlink, __LINE__, [&] { return vr::UnlinkDirectly(szPath, blCaseless); });
}

extern "C" int VORNRecycleRmDirWithSharePathEx(const char *szSharePath, const char *szRelativePath, int blCaseless,
                                               int blAdminOnly, struct VSzHash *pMountHash) {
    // The argument checks run inside the guarded call, in the helper, so their result passes
    // through Guarded like the core's own. The table belongs to the caller and is neither built
    // nor freed here.
    return Guarded(kUnlink, __LINE__, [&] {
        return RmDirWithSharePathEx(szSharePath, szRelativePath, blCaseless, blAdminOnly, pMountHash);
    });
}

extern "C" int VORNRecycleRmDirWithSharePath(const char *szSharePath, const char *szRelativePath, int blCaseless,
                                             int blAdminOnly) {
    return Guarded(kUnlink, __LINE__, [&] {
        // The table lives in the lambda, so its owner is destroyed on the early return, after the
        // move and when an exception unwinds, all before Guarded returns.
        vr::UniqueSzHash hash;
        // The table is built anew on each call and before the paths are checked, so a null path
        // still costs a build. If the build fails, the result is -1 and nothing has been moved.
        if (vr::MountTableBuild(&hash) != 0)
            return -1;
        return RmDirWithSharePathEx(szSharePath, szRelativePath, blCaseless, blAdminOnly, hash.get());
    });
}

// ---- deletion stamp ----

extern "C" int VORNShareRecycleDtimeSet(const char *szPath, time_t tDeleted) {
    // The time is not checked: zero or a negative tDeleted reaches the core as given.
    if (!szPath || !*szPath) {
        VLIBCErrSetEx(ERR_BAD_PARAMETERS, kDtime, __LINE__);
        return -1;
    }
    return Guarded(kDtime, __LINE__, [&] { return vr::DtimeSet(szPath, tDeleted); });
}

extern "C" int VORNShareRecycleDtimeGet(const char *szPath, time_t *pTime) {
    // A null pTime is refused with the same code as a missing path, before the core could write
    // through it.
    if (!szPath || !*szPath || !pTime) {
        VLIBCErrSetEx(ERR_BAD_PARAMETERS, kDtime, __LINE__);
        return -1;
    }
    return Guarded(kDtime, __LINE__, [&] { return vr::DtimeGet(szPath, pTime); });
}

// ---- emptying ----

extern "C" int VORNShareRecycleClean(const char *szShare) {
    // There is no argument check in this shell or the next three: a null or empty argument reaches
    // the core as it is.
    return Guarded(kClean, __LINE__, [&] { return vr::Clean(szShare); });
}

extern "C" int VORNShareRecycleCleanStatusGet(const char *szShare) {
    return Guarded(kClean, __LINE__, [&] { return vr::CleanStatusGet(szShare); });
}

extern "C" int VORNShareRecycleCleanStop(const char *szShare) {
    return Guarded(kClean, __LINE__, [&] { return vr::CleanStop(szShare); });
}

extern "C" int VORNShareRecycleUserHomeClean(const char *szHomesPath) {
    return Guarded(kClean, __LINE__, [&] { return vr::UserHomeClean(szHomesPath); });
}

// ---- policy cleaning (it only logs: nothing is recorded) ----

extern "C" int VORNShareRecycleCleanByPolicy(const char *szShare, const RecyclePolicy *pPolicy) {
    // Neither the share nor the policy is checked before the core gets them. The default options
    // are a temporary made for each call, which lives until PolicyClean has returned.
    return Guarded(
        kCleanByPolicy, __LINE__, [&] { return vr::PolicyClean(szShare, pPolicy, vr::PolicyCleanOptions()); },
        vr::GuardRecord::kLogOnly);
}

// ---- settings ----

extern "C" int VORNRecycleStatusGet(const char *szShare, int *pblEnabled) {
    RECYCLE_ARG_CHECK_IN(kStatusGet, ((void *)0) != szShare);
    RECYCLE_ARG_CHECK_IN(kStatusGet, NULL != pblEnabled);
    return Guarded(kStatusGet, __LINE__, [&] { return vr::StatusGet(szShare, pblEnabled); });
}

extern "C" int VORNRecycleStatusSet(const char *szShare, int blEnabled) {
    // The flag is not reduced to 0 or 1: a blEnabled of 2 arrives in the core as 2.
    RECYCLE_ARG_CHECK_IN(kStatusSet, ((void *)0) != szShare);
    return Guarded(kStatusSet, __LINE__, [&] { return vr::StatusSet(szShare, blEnabled); });
}

// This shares its source name with the other status getters, so in a log it is the line number
// that tells them apart.
extern "C" int VORNRecycleAdminOnlyStatusGet(const char *szShare, int *pblAdminOnly) {
    RECYCLE_ARG_CHECK_IN(kStatusGet, ((void *)0) != szShare);
    RECYCLE_ARG_CHECK_IN(kStatusGet, NULL != pblAdminOnly);
    return Guarded(kStatusGet, __LINE__, [&] { return vr::AdminOnlyStatusGet(szShare, pblAdminOnly); });
}

extern "C" int VORNRecycleAdminOnlyStatusSet(const char *szShare, int blAdminOnly) {
    RECYCLE_ARG_CHECK_IN(kStatusSet, ((void *)0) != szShare);
    return Guarded(kStatusSet, __LINE__, [&] { return vr::AdminOnlyStatusSet(szShare, blAdminOnly); });
}

// The status is the return value itself, not stored through a pointer as in the two getters above.
// An exception also comes out here, as -1, so a caller that tests just for non-zero would take
// that failure for a set status.
extern "C" int VORNRecycleHomeShareStatusGet(void) {
    return Guarded(kStatusGet, __LINE__, [] { return vr::HomeShareStatusGet(); });
}

extern "C" int VORNRecycleHomeShareStatusSet(int blEnabled) {
    return Guarded(kStatusSet, __LINE__, [&] { return vr::HomeShareStatusSet(blEnabled); });
}
