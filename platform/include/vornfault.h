/*
** The platform's fault switch, for tests.
**
** $VORN_FAULT holds a comma-separated list: "Name" makes every call of the
** platform function Name fail, "Name@N" only the N-th call counted from the
** moment the variable took its current value. Any other non-empty value
** (a name no function has) only counts the calls.
*/
#ifndef VORNFAULT_H
#define VORNFAULT_H

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of the platform function szFunc counted since $VORN_FAULT took its
** current value; 0 while the switch is off. */
VORNPLATFORM_EXPORT long VORNFaultCallCount(const char *szFunc);
/* Appends the names of the functions with calls counted so far, in name
** order; their number, negative on failure. */
VORNPLATFORM_EXPORT int VORNFaultCallNames(PVSZLIST *ppList);

#ifdef __cplusplus
}
#endif

#endif /* VORNFAULT_H */
