// String lists and the string hash.
//
// Lists are plain malloc'd C records because callers read nItem directly and
// free them with VLIBCSzListFree; the hash is opaque and may be C++ inside.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "plat_internal.h"

struct VSzHash {
    // Values are kept in the nodes of the map, which never move on rehash:
    // a pointer from GetValue stays good until its key is set again.
    std::unordered_map<std::string, std::string> map;
};

namespace {

constexpr int kDefaultListCapacity = 16;

// Makes room for one more item.
bool ListGrow(VSZLIST *pList) {
    if (pList->nItem < pList->nCapacity)
        return true;
    if (pList->nCapacity > INT_MAX / 2)
        return false;
    const int nNew = pList->nCapacity > 0 ? pList->nCapacity * 2 : kDefaultListCapacity;
    void *p = realloc(pList->rgszItem, sizeof(char *) * static_cast<size_t>(nNew));
    if (!p)
        return false;
    pList->rgszItem = static_cast<char **>(p);
    pList->nCapacity = nNew;
    return true;
}

}  // namespace

namespace vornplat {

// The push of the platform's own enumerations: no fault point of its own, so
// that "VLIBCSzListPush@N" counts the caller's pushes only.
int ListPush(PVSZLIST *ppList, const char *szItem) {
    if (!ppList || !*ppList || !szItem)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    PVSZLIST pList = *ppList;
    char *szCopy = strdup(szItem);
    if (!szCopy || !ListGrow(pList)) {
        free(szCopy);
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
    pList->rgszItem[pList->nItem++] = szCopy;
    return 0;
}

int ListPushAll(PVSZLIST *ppList, const std::vector<std::string> &items) {
    for (const std::string &s : items) {
        if (ListPush(ppList, s.c_str()) < 0)
            return -1;
    }
    return static_cast<int>(items.size());
}

}  // namespace vornplat

extern "C" {

VORNPLATFORM_EXPORT PVSZLIST VLIBCSzListAlloc(int nInitSize) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
    const int nCapacity = nInitSize > 0 ? nInitSize : kDefaultListCapacity;
    PVSZLIST pList = static_cast<PVSZLIST>(calloc(1, sizeof(VSZLIST)));
    if (!pList) {
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
    // Only the first nItem slots are ever read, so the room needs no zeroing.
    pList->rgszItem = static_cast<char **>(malloc(static_cast<size_t>(nCapacity) * sizeof(char *)));
    if (!pList->rgszItem) {
        free(pList);
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
    pList->nCapacity = nCapacity;
    return pList;
}

VORNPLATFORM_EXPORT int VLIBCSzListPush(PVSZLIST *ppList, const char *szItem) {
    VORN_FAULT_POINT(ERR_OUT_OF_MEMORY, ENOMEM);
    return vornplat::ListPush(ppList, szItem);
}

VORNPLATFORM_EXPORT const char *VLIBCSzListGet(const VSZLIST *pList, int iIndex) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
        return nullptr;
    }
    if (!pList || iIndex < 0 || iIndex >= pList->nItem) {
        VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
        return nullptr;
    }
    return pList->rgszItem[iIndex];
}

VORNPLATFORM_EXPORT int VLIBCSzListCaseFind(const VSZLIST *pList, const char *szItem) {
    VORN_FAULT_POINT(ERR_NOT_FOUND, ENOENT);
    if (!pList || !szItem)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    for (int i = 0; i < pList->nItem; ++i) {
        if (strcasecmp(pList->rgszItem[i], szItem) == 0)
            return i;
    }
    // A miss is an answer, not a failure: the record keeps what it had.
    return -1;
}

VORNPLATFORM_EXPORT void VLIBCSzListFree(PVSZLIST pList) {
    if (!pList)
        return;
    for (int i = 0; i < pList->nItem; ++i)
        free(pList->rgszItem[i]);
    free(pList->rgszItem);
    free(pList);
}

VORNPLATFORM_EXPORT int VLIBCStrSep(const char *szString, const char *szSep, PVSZLIST *ppList) {
    VORN_FAULT_POINT(ERR_OUT_OF_MEMORY, ENOMEM);
    if (!szString || !szSep || !ppList || !*ppList)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    int nAdded = 0;
    const char *p = szString;
    while (*p) {
        const size_t cch = strcspn(p, szSep);
        if (cch > 0) {
            char *szPiece = strndup(p, cch);
            if (!szPiece)
                return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
            // Pieces already appended stay: the list is the caller's.
            if (!ListGrow(*ppList)) {
                free(szPiece);
                return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
            }
            (*ppList)->rgszItem[(*ppList)->nItem++] = szPiece;
            ++nAdded;
        }
        p += cch;
        if (*p)
            ++p;
    }
    return nAdded;
}

VORNPLATFORM_EXPORT PVSZHASH VLIBCSzHashAlloc(int nInitSize) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
    try {
        PVSZHASH pHash = new VSzHash;
        if (nInitSize > 0)
            pHash->map.reserve(static_cast<size_t>(nInitSize));
        return pHash;
    } catch (const std::bad_alloc &) {
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
}

VORNPLATFORM_EXPORT void VLIBCSzHashFree(PVSZHASH pHash) { delete pHash; }

VORNPLATFORM_EXPORT int VLIBCSzHashSetValue(PVSZHASH *ppHash, const char *szKey, const char *szValue) {
    VORN_FAULT_POINT(ERR_OUT_OF_MEMORY, ENOMEM);
    if (!ppHash || !*ppHash || !szKey || !szValue)
        return VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
    try {
        (*ppHash)->map[szKey] = szValue;
    } catch (const std::bad_alloc &) {
        return VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
    }
    return 0;
}

VORNPLATFORM_EXPORT const char *VLIBCSzHashGetValue(const VSZHASH *pHash, const char *szKey) {
    if (vornplat::FaultHit(__func__)) {
        VORN_PLAT_FAIL(ERR_NOT_FOUND, ENOENT);
        return nullptr;
    }
    if (!pHash || !szKey) {
        VORN_PLAT_FAIL(ERR_BAD_PARAMETERS, EINVAL);
        return nullptr;
    }
    try {
        auto it = pHash->map.find(szKey);
        // A miss records nothing: lookups such as the mount table's run for
        // every directory and must not bury the caller's last real failure.
        return it == pHash->map.end() ? nullptr : it->second.c_str();
    } catch (const std::bad_alloc &) {
        // Building the std::string key may allocate.
        VORN_PLAT_FAIL(ERR_OUT_OF_MEMORY, ENOMEM);
        return nullptr;
    }
}

}  // extern "C"
