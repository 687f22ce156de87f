/* A program of a library user: stamps a file and reads the stamp back. */
#include <stdio.h>
#include <time.h>

#include "vlibc.h"
#include "vornrecycle.h"

int main(int argc, char **argv) {
    time_t t = 0;
    if (argc != 2)
        return 2;
    if (VORNShareRecycleDtimeGet("", &t) != -1 || VLIBCErrGet() != ERR_BAD_PARAMETERS) {
        fprintf(stderr, "an empty path was not refused\n");
        return 1;
    }
    if (VORNShareRecycleDtimeSet(argv[1], 1300000000) != 0 || VORNShareRecycleDtimeGet(argv[1], &t) != 0) {
        fprintf(stderr, "stamp failed: %s\n", VLIBCErrName(VLIBCErrGet()));
        return 1;
    }
    if (t != 1300000000) {
        fprintf(stderr, "stamp read back as %ld\n", (long)t);
        return 1;
    }
    printf("consumer ok\n");
    return 0;
}
