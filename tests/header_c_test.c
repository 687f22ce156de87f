/* The public header compiles as strict C99 and its functions link. */
#include "vornrecycle.h"

#include <stddef.h>
#include <stdio.h>

int main(void) {
    RecyclePolicy policy = {RECYCLE_POLICY_AGE, 30, 1, 0, 0, 0, NULL};
    int (*mkbin)(const char *, int, int, int, int) = VORNRecycleMkdirBinShare;
    int (*chmodBin)(const char *, int) = VORNRecycleACLChmodBin;
    if (policy.days != 30 || !mkbin || !chmodBin)
        return 1;
    /* An absent argument is refused, not dereferenced. */
    if (VORNRecycleACLChmodBin(NULL, 0) != -1)
        return 1;
    printf("ok\n");
    return 0;
}
