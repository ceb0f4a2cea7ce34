// Flash write driver: composes flash tool command lines and runs them.
#pragma once

#include <cstdint>

#define FLASH_WRITE_TRIES 10

// Puts one image into its partition: NOR (ulFlashType 1) by flashcp, the
// configuration partition only erased; NAND by flash_eraseall and nandwrite.
// pszDevice is the device node as the tools must open it (PLAT_DevicePath of
// the profile's entry); the profile's fixed form is recognised as well.
// FLASH_WriteImage reads the image out of the package at pszBinFile and runs
// this program's applets through /tmp/busybox, copying NOR images into
// /dev/mtd0 at ulFlashOffset; FLASH_WriteImageFile writes a plain image file
// through /bin/busybox into the device itself. 0, -1 after FLASH_WRITE_TRIES
// failed attempts (or a path the tools cannot be given, an image longer than
// the partition, or an input that ends before the image does, refused before
// anything is erased; the NAND way does not erase for an input it cannot open
// either), or the NAND erase's
// non-zero status.
[[nodiscard]] int FLASH_WriteImage(const char *pszDevice, const char *pszBinFile, uint32_t ulFlashType,
                                   uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
[[nodiscard]] int FLASH_WriteImageFile(const char *pszDevice, const char *pszImageFile, uint32_t ulFlashType,
                                       uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
// Lines of /proc/mtd that begin with "mtd"; 0 when it cannot be read.
[[nodiscard]] int FLASH_CountMtd();
// killall -9 jffs2_gcd_mtdN for every MTD device, results ignored.
void FLASH_KillJffs2Gc();
// On a NOR profile only: MEMUNLOCK over the whole of /dev/mtd0. Failures are
// logged and otherwise ignored.
void FLASH_UnlockChip();
