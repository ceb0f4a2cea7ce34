// Boot loader environment: whether both copies must be re-checksummed over the
// other environment size, and the rewrite itself.
#pragma once

#include "version/eligibility.h"

#include <cstddef>
#include <cstdint>

#define ENV_SIZE_NEW 0x20000u // images of public version 22.15 and later
#define ENV_SIZE_OLD 0x80000u

// The erase request handed to MEMERASE (the layout of erase_info_user).
struct FLASH_ERASE_INFO_S {
    uint32_t ulStart;
    uint32_t ulLength;
};
static_assert(sizeof(FLASH_ERASE_INFO_S) == 8, "erase request is 8 bytes");

// Reflected CRC-32 (polynomial 0xEDB88320), continuing from ulCrc as zlib's
// crc32(ulCrc, data, len) does; a block checksum starts from 0.
[[nodiscard]] uint32_t UPDATE_EnvCrc32(uint32_t ulCrc, const unsigned char *pucData, size_t uLen);

// 1 when the environment must be rewritten, else 0, from the versions the
// eligibility check left (UPDATE_EligibleVersions) and the boot loader revision.
[[nodiscard]] int UPDATE_NeedEnvUpdate(const UPDATE_ELIGIBLE_VERSIONS_S &stVersions);

// The environment size the image public version calls for.
[[nodiscard]] uint32_t UPDATE_EnvSize(const char *pszImagePubVersion);

// Rewrites /dev/mtd2 and then /dev/mtd7 with a fresh checksum, content kept.
// The backup is touched only once the main copy is written, so one good copy
// exists throughout; the size is the one the image public version of stVersions
// calls for. 0, or a negative value on failure.
[[nodiscard]] int UPDATE_UpdateEnv(const UPDATE_ELIGIBLE_VERSIONS_S &stVersions);
