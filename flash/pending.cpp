// Placeholders until the flash applets and the unlock land.
#include "flash/applets.h"
#include "flash/flash_write.h"

#include <cstdio>

int FLASHCP_Main(int, char *[])
{
    fprintf(stderr, "update: flashcp is not built yet\n");
    return 1;
}

int FLASH_EraseAllMain(int, char *[])
{
    fprintf(stderr, "update: flash_eraseall is not built yet\n");
    return 1;
}

void FLASH_UnlockChip() {}
