// Process entry of the multi-call update executable.
#include "platform/platform.h"
#include "update/update.h"

int main(int argc, char *argv[])
{
    if (UPDATE_OpenStdFds() != 0 || PLAT_Init() != 0) {
        return 1;
    }
    return UPDATE_Main(argc, argv);
}
