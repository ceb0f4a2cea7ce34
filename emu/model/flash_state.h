// The state files of the emulated chip, shared by the layout, the state commands
// and the open devices (not part of the model's interface).
//
// ROOT/.emu/chip       the chip, stored inverted so that a hole (never written, or
//                      punched by an erase) reads as erased flash, 0xFF
// ROOT/.emu/mtd        the node table: "K offset size erasesize writesize nor|nand name"
// ROOT/.emu/badblocks  bad erase blocks as chip byte ranges: "offset length"
// ROOT/.emu/faults     injected faults: "mtdK key=value ..."
// ROOT/.emu/powercut   the armed or fired power cut: "at=N count=C" or
//                      "fired erase|write mtdK OFFSET LENGTH DONE"
// ROOT/.emu/lock       flock()ed around every look at or change of the three above;
//                      its first four bytes, mapped by every open device, count
//                      the changes, so that an open device reads the files again
//                      only when they changed
#pragma once

#include "emu/model/flash.h"
#include "platform/sysio.h"

#include <sys/file.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr size_t EMU_IO_CHUNK = 64 * 1024;

[[nodiscard]] std::string EMU_StatePath(const std::string &strRoot, const char *pszName);

// Holds an flock() on the state lock for one scope.
class EMU_StateLock {
public:
    explicit EMU_StateLock(int iFd) : iFd_(iFd)
    {
        while (flock(iFd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~EMU_StateLock()
    {
        int iErr = errno;
        flock(iFd_, LOCK_UN);
        errno = iErr;
    }
    EMU_StateLock(const EMU_StateLock &) = delete;
    EMU_StateLock &operator=(const EMU_StateLock &) = delete;

private:
    int iFd_;
};

// A decimal or 0x-prefixed number, nothing else on the word.
[[nodiscard]] bool EMU_StateParseU64(const char *psz, uint64_t &ull);

// Whole content of a state file, read from offset 0 (the files are rewritten in
// place, so an open descriptor stays current).
[[nodiscard]] int EMU_ReadState(int iFd, std::string &str);
// pwrite of all uLen bytes.
[[nodiscard]] int EMU_PwriteAll(int iFd, const uint8_t *pBuf, size_t uLen, uint64_t ullOff);
// Replaces the whole content of a state file.
[[nodiscard]] int EMU_WriteState(int iFd, const std::string &str);
// Creates or truncates strPath and writes strData into it.
[[nodiscard]] int EMU_WriteFileAll(const std::string &strPath, const std::string &strData);

struct EMU_BAD_RANGE_S {
    uint64_t ullOffset;
    uint64_t ullLength;
};

[[nodiscard]] std::vector<EMU_BAD_RANGE_S> EMU_ParseBad(const std::string &str);
[[nodiscard]] std::string EMU_FormatBad(const std::vector<EMU_BAD_RANGE_S> &v);
// First bad range that overlaps [ullStart, ullStart + ullLen) of the chip, or nullptr.
[[nodiscard]] const EMU_BAD_RANGE_S *EMU_FindBad(const std::vector<EMU_BAD_RANGE_S> &v, uint64_t ullStart,
                                                 uint64_t ullLen);

[[nodiscard]] std::map<uint32_t, EMU_FAULT_S> EMU_ParseFaults(const std::string &str);
[[nodiscard]] std::string EMU_FormatFaults(const std::map<uint32_t, EMU_FAULT_S> &m);

// The change count of the state files, shared by every process of the root
// through a mapping of the lock file.
class EMU_STATE_GEN_S {
public:
    EMU_STATE_GEN_S() = default;
    ~EMU_STATE_GEN_S();
    EMU_STATE_GEN_S(const EMU_STATE_GEN_S &) = delete;
    EMU_STATE_GEN_S &operator=(const EMU_STATE_GEN_S &) = delete;

    // Maps the count of the open lock file (made long enough to hold it).
    [[nodiscard]] int Map(int iLockFd);
    [[nodiscard]] uint32_t Load() const { return __atomic_load_n(puGen_, __ATOMIC_ACQUIRE); }
    // After a change of a state file, under the lock.
    void Bump() { (void)__atomic_add_fetch(puGen_, 1u, __ATOMIC_ACQ_REL); }

private:
    uint32_t *puGen_ = nullptr;
};

// Descriptors of the state files of one root.
struct EMU_STATE_FDS_S {
    PLAT_OsFd fdLock;
    PLAT_OsFd fdBad;
    PLAT_OsFd fdFaults;
    PLAT_OsFd fdPowerCut;
    EMU_STATE_GEN_S stGen;
};

[[nodiscard]] bool EMU_ParsePowerCut(const std::string &str, EMU_POWER_CUT_S &st);
[[nodiscard]] std::string EMU_FormatPowerCut(const EMU_POWER_CUT_S &st);

[[nodiscard]] int EMU_OpenState(const std::string &strRoot, EMU_STATE_FDS_S &st);
// Replaces the content of one of the state files (an open descriptor of st)
// and counts the change. Caller holds the lock.
[[nodiscard]] int EMU_ChangeStateFile(EMU_STATE_FDS_S &st, int iFd, const std::string &str);
// Counts a change of the state files made without an open device (a new chip).
[[nodiscard]] int EMU_NoteStateChange(const std::string &strRoot);
