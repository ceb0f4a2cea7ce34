// Flash write driver: composes flash tool command lines and runs them.
#pragma once

#include <cstdint>

#define FLASH_WRITE_TRIES 10

[[nodiscard]] int FLASH_WriteImage(const char *pszDevice, const char *pszBinFile, uint32_t ulFlashType,
                                   uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
[[nodiscard]] int FLASH_WriteImageFile(const char *pszDevice, const char *pszImageFile, uint32_t ulFlashType,
                                       uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
[[nodiscard]] int FLASH_CountMtd();
void FLASH_KillJffs2Gc();
void FLASH_UnlockChip();
