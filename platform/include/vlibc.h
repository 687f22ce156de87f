/*
** Core services of the sandbox platform: error record, string list, string
** hash, program execution, pid files and key/value configuration files.
**
** Every path the platform reads or writes of its own (configuration files,
** logs) lies below $VORN_SYSROOT ("/" when unset). Any function whose name is
** listed in $VORN_FAULT fails the way the platform would (see vornfault.h).
*/
#ifndef VLIBC_H
#define VLIBC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORNPLATFORM_BUILD)
#define VORNPLATFORM_EXPORT __attribute__((visibility("default")))
#else
#define VORNPLATFORM_EXPORT
#endif

/* Error codes. The first block is shared with the recycle library's header;
** the identical definitions there and here are deliberate. */
#ifndef ERR_ALLOC_FAILED
#define ERR_ALLOC_FAILED 0x0100
#define ERR_OUT_OF_MEMORY 0x0200
#define ERR_PERMISSION_DENIED 0x0300
#define ERR_OPEN_FAILED 0x0900
#define ERR_READ_FAILED 0x0A00
#define ERR_WRITE_FAILED 0x0B00
#define ERR_BAD_PARAMETERS 0x0D00
#define ERR_STAT_FAILED 0x2700
#define ERR_RENAME_FAILED 0x2800
#define ERR_NO_SPACE 0x2900
#define ERR_SYSTEM_FAILED 0x2A00
#define ERR_REMOVE_FAILED 0x3900
#define ERR_MKDIR_FAILED 0x3C00
#define ERR_READ_ONLY_FS 0x8400
#define ERR_BAD_RELATIVE_PATH 0x9A00
#endif
/* Codes only the platform records. */
#define ERR_NOT_FOUND 0x1400     /* a share, user, key or file is not there */
#define ERR_EXEC_FAILED 0x1500   /* a program could not be run or did not exit 0 */
#define ERR_NOT_SUPPORTED 0x1600 /* the volume cannot do what was asked */
#define ERR_FAULT_INJECTED 0x7F00 /* set by the fault switch when no better code fits */

/* ---- error record (per thread) ---- */
VORNPLATFORM_EXPORT void VLIBCErrSetEx(int iCode, const char *szFile, int iLine);
VORNPLATFORM_EXPORT int VLIBCErrGet(void);
VORNPLATFORM_EXPORT const char *VLIBCErrorGetFile(void);
VORNPLATFORM_EXPORT int VLIBCErrorGetLine(void);
/* Name of a code ("ERR_OPEN_FAILED"), or "ERR_UNKNOWN". */
VORNPLATFORM_EXPORT const char *VLIBCErrName(int iCode);

/* ---- string list ---- */
/* nItem is the number of items; the items are read with VLIBCSzListGet. A
** function that takes the list's address may move the list. */
typedef struct VSzList {
    int nItem;
    int nCapacity;
    char **rgszItem;
} VSZLIST, *PVSZLIST;

VORNPLATFORM_EXPORT PVSZLIST VLIBCSzListAlloc(int nInitSize);
VORNPLATFORM_EXPORT int VLIBCSzListPush(PVSZLIST *ppList, const char *szItem);
VORNPLATFORM_EXPORT const char *VLIBCSzListGet(const VSZLIST *pList, int iIndex);
VORNPLATFORM_EXPORT int VLIBCSzListCaseFind(const VSZLIST *pList, const char *szItem);
VORNPLATFORM_EXPORT void VLIBCSzListFree(PVSZLIST pList);
/* Appends the non-empty pieces of szString split at any character of szSep;
** the count appended, negative on failure. */
VORNPLATFORM_EXPORT int VLIBCStrSep(const char *szString, const char *szSep, PVSZLIST *ppList);

/* ---- string hash ---- */
typedef struct VSzHash VSZHASH, *PVSZHASH;

VORNPLATFORM_EXPORT PVSZHASH VLIBCSzHashAlloc(int nInitSize);
VORNPLATFORM_EXPORT void VLIBCSzHashFree(PVSZHASH pHash);
VORNPLATFORM_EXPORT int VLIBCSzHashSetValue(PVSZHASH *ppHash, const char *szKey, const char *szValue);
VORNPLATFORM_EXPORT const char *VLIBCSzHashGetValue(const VSZHASH *pHash, const char *szKey);

/* ---- programs and processes ---- */
/* Runs szProgram with the arguments up to the first NULL (fork + execv, no
** shell) and waits: 0 when it exited with status 0, negative otherwise. */
VORNPLATFORM_EXPORT int VLIBCExec(const char *szProgram, const char *szArg1, const char *szArg2,
                                  const char *szArg3, const char *szArg4);
VORNPLATFORM_EXPORT int VLIBCReadPidFile(const char *szPath);
VORNPLATFORM_EXPORT int VLIBCProcAlive(pid_t pid);

/* ---- key/value configuration files ---- */
/* szFile is an absolute platform path, resolved below $VORN_SYSROOT.
** 1: the key holds szValue; 0: it does not or is missing; negative: the file
** cannot be read. */
VORNPLATFORM_EXPORT int VLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue, int iFlags);
/* Reads the value of szKey into szBuf: its length, negative when missing. */
VORNPLATFORM_EXPORT int VLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int cbBuf);
/* Adds or replaces szKey in /etc/vorninfo.conf, atomically. 0 or negative. */
VORNPLATFORM_EXPORT int VLIBCINFOSetKeyValue(const char *szKey, const char *szValue);
/* Creates an empty file when missing (the path is used as given). */
VORNPLATFORM_EXPORT int VLIBCFileTouch(const char *szPath);

/* The platform root: $VORN_SYSROOT, or "/" when unset or empty. */
VORNPLATFORM_EXPORT const char *VLIBCSysRoot(void);

#ifdef __cplusplus
}
#endif

#endif /* VLIBC_H */
