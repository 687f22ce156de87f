/* Leaks on purpose: the sanitizer build's test that LeakSanitizer really
** runs here (it does not under ptrace or in some containers). */
#include <stdio.h>
#include <stdlib.h>

int main(void) {
    char *volatile p = malloc(77);
    if (p)
        p[0] = 'x';
    p = NULL;
    puts("leaked 77 bytes");
    return 0;
}
