// Shared by the sandbox platform's sources; not installed.
#ifndef VORN_PLAT_INTERNAL_H
#define VORN_PLAT_INTERNAL_H

#include <string>

#include "vlibc.h"

namespace vornplat {

// True when the fault switch ($VORN_FAULT) selects this call of szFunc. Every
// public platform function asks once at entry; each call counts, whether it
// fails or not. "Name" fails every call, "Name@N" only the N-th call of this
// process since $VORN_FAULT took its current value.
bool FaultHit(const char *szFunc);

// Fails the current call as the platform would: records iCode at the caller's
// place and sets errno to iErrno. Returns -1 for "return vornplat::Fail(...)".
int Fail(int iCode, int iErrno, const char *szFile, int iLine);

// $VORN_SYSROOT with no trailing slash ("" for "/").
std::string SysRootPrefix();
// An absolute platform path ("/etc/x") resolved below the sysroot.
std::string SysPath(const char *szAbsPath);

}  // namespace vornplat

#define VORN_PLAT_FAIL(code, err) ::vornplat::Fail((code), (err), __FILE__, __LINE__)
// At the top of a public function returning int.
#define VORN_FAULT_POINT(code, err)                         \
    do {                                                    \
        if (::vornplat::FaultHit(__func__))                 \
            return VORN_PLAT_FAIL((code), (err));           \
    } while (0)

#endif
