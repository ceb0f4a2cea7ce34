// The upgrade package (Program.bin): a 4096-byte header region (head text,
// compatibility list, descriptor table) followed by the images. All integers are
// unsigned 32-bit little-endian on disk, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#define UPDATE_PKG_HEAD_LEN 256          // szHead
#define UPDATE_PKG_COMPAT_LEN 1792       // szCompatList, at offset 256
#define UPDATE_PKG_COUNT_OFFSET 2048     // ulSubImageCount
#define UPDATE_PKG_TABLE_OFFSET 2052     // first descriptor
#define UPDATE_PKG_DATA_OFFSET 4096      // images; the CRC covers from here to the end
#define UPDATE_PKG_FILE_LEN 144          // one descriptor on disk
#define UPDATE_PKG_MAX_FILES 14          // descriptors that fit below offset 4096
#define UPDATE_PKG_NAME_COUNT 8          // entries of UPDATE_PKG_NAME_TBL
#define UPDATE_PKG_BUF_LEN 262144        // streaming buffer of the CRC and the extraction
#define UPDATE_PKG_VALUE_LIMIT 0x80000000u // FileLength/FileOffset/FlashOffset must stay below

struct UPDATE_PKG_HEAD_S {
    char szHead[UPDATE_PKG_HEAD_LEN];
    char szCompatList[UPDATE_PKG_COMPAT_LEN];
    uint32_t ulSubImageCount;
};
static_assert(sizeof(UPDATE_PKG_HEAD_S) == 2052, "package head is 2052 bytes");

// One sub-image descriptor, host byte order once read. FileLength 0: absent.
struct UPDATE_PKG_FILE_S {
    char FileName[128];
    uint32_t FileLength;
    uint32_t FileOffset;
    uint32_t FlashOffset;
    uint32_t Reserved;
};
static_assert(sizeof(UPDATE_PKG_FILE_S) == UPDATE_PKG_FILE_LEN, "descriptor is 144 bytes");

// The descriptor table as read. Only the descriptors that lie below offset 4096
// are ever read (at most 14); ulSubImageCount keeps the count the package states.
struct UPDATE_PKG_TABLE_S {
    uint32_t ulSubImageCount; // as stated by the package (never 0)
    uint32_t ulFileCount;     // descriptors held: min(ulSubImageCount, 14)
    UPDATE_PKG_FILE_S astFile[UPDATE_PKG_MAX_FILES];
};

// Names of the install steps by UPDATE_TYPE_E bit number 0..7 ("uImage.bin" ..
// "Oem.bin"); "All.bin" labels the whole package. Never indexed beyond 7.
extern const char *const UPDATE_PKG_NAME_TBL[UPDATE_PKG_NAME_COUNT];
#define UPDATE_PKG_ALL_NAME "All.bin"

// Reads the descriptor table of pszBinFile; nullptr on failure (logged). The
// caller owns the table. Descriptors the file does not supply stay all zero.
[[nodiscard]] std::unique_ptr<UPDATE_PKG_TABLE_S> UPDATE_GetPkgFileTable(const char *pszBinFile);

// Descriptor iIndex of the table: any index that is negative or at or beyond the
// descriptors held (and a null table) gives an all-zero descriptor, i.e. an
// absent image. The result never points outside the table.
[[nodiscard]] const UPDATE_PKG_FILE_S &UPDATE_GetPkgFile(const UPDATE_PKG_TABLE_S *pstTable, int32_t iIndex);

// 1 when a length/offset read from a descriptor is addressable (below 2^31).
[[nodiscard]] constexpr int UPDATE_PkgValueValid(uint32_t ulValue) { return ulValue < UPDATE_PKG_VALUE_LIMIT ? 1 : 0; }

// Copies FileLength bytes from FileOffset of the package into pszUnpackFileName,
// made afresh (whatever was at the name, a link included, is removed first and
// never written through; the package itself is refused). The package ending
// early is not an error. 0 or -1.
[[nodiscard]] int UPDATE_UnpackFile(const char *pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                                    const char *pszUnpackFileName);

// 0 when the CRC of pszBinFile from offset 4096 equals uCrcNum, else -1.
[[nodiscard]] int UPDATE_CheckPkgCrc(uint32_t uCrcNum, const char *pszBinFile);

// CRC of the open package from offset 4096 to its end into *puCrc, summed in
// place through bounded read-only mappings (one 256 KiB read buffer where the
// file cannot be mapped); the descriptor stays open, positioned at the end. 0 or
// -1.
[[nodiscard]] int UPDATE_CountPkgCrc(int iFd, uint32_t *puCrc);

// One CRC-32/MPEG-2 step over the buffer (polynomial 0x04C11DB7, MSB first,
// no reflection, no final XOR); start a new CRC with 0xFFFFFFFF.
[[nodiscard]] uint32_t UPDATE_CalcCrc32(const void *pBuf, size_t uLen, uint32_t uCrc);
#define UPDATE_CRC32_INIT 0xFFFFFFFFu
