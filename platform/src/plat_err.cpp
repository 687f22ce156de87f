// The per-thread error record and the names of the error codes.
#include <stdio.h>

#include "plat_internal.h"

namespace {

// The file name is copied: callers pass __FILE__ of a library that may be
// unloaded, or a buffer of their own, before the record is read.
struct ErrRecord {
    int iCode = 0;
    int iLine = 0;
    char szFile[256] = {0};
};

thread_local ErrRecord t_err;

}  // namespace

extern "C" {

VORNPLATFORM_EXPORT void VLIBCErrSetEx(int iCode, const char *szFile, int iLine) {
    t_err.iCode = iCode;
    t_err.iLine = iLine;
    snprintf(t_err.szFile, sizeof(t_err.szFile), "%s", szFile ? szFile : "");
}

VORNPLATFORM_EXPORT int VLIBCErrGet(void) { return t_err.iCode; }

VORNPLATFORM_EXPORT const char *VLIBCErrorGetFile(void) { return t_err.szFile; }

VORNPLATFORM_EXPORT int VLIBCErrorGetLine(void) { return t_err.iLine; }

VORNPLATFORM_EXPORT const char *VLIBCErrName(int iCode) {
    switch (iCode) {
#define VORN_ERR_NAME(code) \
    case code:              \
        return #code;
        VORN_ERR_NAME(ERR_ALLOC_FAILED)
        VORN_ERR_NAME(ERR_OUT_OF_MEMORY)
        VORN_ERR_NAME(ERR_PERMISSION_DENIED)
        VORN_ERR_NAME(ERR_OPEN_FAILED)
        VORN_ERR_NAME(ERR_READ_FAILED)
        VORN_ERR_NAME(ERR_WRITE_FAILED)
        VORN_ERR_NAME(ERR_BAD_PARAMETERS)
        VORN_ERR_NAME(ERR_STAT_FAILED)
        VORN_ERR_NAME(ERR_RENAME_FAILED)
        VORN_ERR_NAME(ERR_NO_SPACE)
        VORN_ERR_NAME(ERR_SYSTEM_FAILED)
        VORN_ERR_NAME(ERR_REMOVE_FAILED)
        VORN_ERR_NAME(ERR_MKDIR_FAILED)
        VORN_ERR_NAME(ERR_READ_ONLY_FS)
        VORN_ERR_NAME(ERR_BAD_RELATIVE_PATH)
        VORN_ERR_NAME(ERR_NOT_FOUND)
        VORN_ERR_NAME(ERR_EXEC_FAILED)
        VORN_ERR_NAME(ERR_NOT_SUPPORTED)
        VORN_ERR_NAME(ERR_FAULT_INJECTED)
#undef VORN_ERR_NAME
    default:
        return "ERR_UNKNOWN";
    }
}

}  // extern "C"
