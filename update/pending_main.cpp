// Placeholder until the main sequence lands.
#include <cstdio>

int UPDATE_Main(int argc, char *argv[])
{
    (void)argc;
    (void)argv;
    fprintf(stderr, "update: not built yet\n");
    return -1;
}
