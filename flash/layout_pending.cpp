// Placeholder until the board tables land.
#include "flash/layout.h"

// Stubs with which each lookup finds nothing and each binding fails without touching the caller's
// output pointer.
FLASH_LAYOUT_S *g_pstFlashLayout = nullptr;
FLASH_LAYOUT_S *FLASH_FindLayout(int32_t) { return nullptr; }
FLASH_PART_S *FLASH_FindPartTable(int32_t) { return nullptr; }
int FLASH_InitLayout(FLASH_LAYOUT_S **) { return -1; }
int FLASH_BindLayout(int32_t, int32_t, FLASH_LAYOUT_S **) { return -1; }
