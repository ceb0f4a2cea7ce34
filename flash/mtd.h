// The MTD requests of the flash code, all in one place and all through the
// platform layer: what a device reports of itself, erasing, the bad-block query
// and unlocking. Each returns the request's own result (errno set as the
// system leaves it), so that callers keep their own messages.
#pragma once

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cstdint>

// MEMGETINFO into *pstInfo, which is cleared first.
[[nodiscard]] int FLASH_MtdGetInfo(int iFd, struct mtd_info_user *pstInfo);

// MEMERASE of ulLength bytes from ulStart, handed to the driver unaligned.
[[nodiscard]] int FLASH_MtdErase(int iFd, uint32_t ulStart, uint32_t ulLength);

// MEMGETBADBLOCK for the block at ullOffset: above 0 bad, 0 good, below 0 when
// the driver cannot tell (EOPNOTSUPP when it has no bad-block table).
[[nodiscard]] int FLASH_MtdBadBlock(int iFd, uint64_t ullOffset);

// MEMUNLOCK of ulLength bytes from ulStart.
[[nodiscard]] int FLASH_MtdUnlock(int iFd, uint32_t ulStart, uint32_t ulLength);
