/*
 * Prints a notice on stderr and fails with status 1.
 */
#include "emu/emu_core.h"

#include <cstdio>

int main()
{
    fprintf(stderr, "nvrupd-emu: not built yet\n");
    return 1;
}
