// The platform layer: the one place that touches device paths, MTD devices, the
// init process and the clock. Everything above it is the same code in the device
// build and in the emulator build; only the backend behind this header differs.
//
//   device   (platform/device.cpp):   real paths, thin pass-through system calls.
//   emulator (platform/emulated.cpp): fixed paths live under $NVRUPD_ROOT, MTD
//            devices are served by the flash emulator (emu/), signals to init are
//            recorded, sleeps are scaled by $NVRUPD_TIMESCALE.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// ---- device paths ----------------------------------------------------------
// Every fixed path of the device, named once. Resolve with PLAT_Path().
enum PLAT_PATH_E {
    PLAT_PATH_PKG_FILE,       // /tmp/Program.bin
    PLAT_PATH_TMP_DIR,        // /tmp/
    PLAT_PATH_MEMUPDATE,      // /tmp/memupdate
    PLAT_PATH_TMP_BUSYBOX,    // /tmp/busybox
    PLAT_PATH_TMP_UPDATE,     // /tmp/update
    PLAT_PATH_PS_RESULT,      // /tmp/psResult
    PLAT_PATH_UPDATE_RATE,    // /tmp/update_rate.log
    PLAT_PATH_DOWNLOAD_STAT,  // /tmp/download_stat.log
    PLAT_PATH_CUSTOM_ZIP,     // /tmp/custom.zip
    PLAT_PATH_OEM_DIR,        // /tmp/oem/
    PLAT_PATH_OEM_TREE,       // /tmp/oem (the folder itself, as the shell removes it)
    PLAT_PATH_MANUINFO_TMP,   // /tmp/oem/manuinfoTmp.txt
    PLAT_PATH_CFGINFO,        // /tmp/cfginfo.txt
    PLAT_PATH_RES_TAR,        // /tmp/res_compress.tar.gz
    PLAT_PATH_TMP_REBOOT,     // /tmp/reboot
    PLAT_PATH_UPDATE_LOG,     // /var/log/update.log
    PLAT_PATH_CFG_MOUNT,      // /var/runtime (where the configuration partition is mounted)
    PLAT_PATH_UPDATE_RECORD,  // /var/runtime/log/update_record.log
    PLAT_PATH_DEVCAP,         // /var/devcap/devcap.xml
    PLAT_PATH_VERSION,        // /.version
    PLAT_PATH_BOARD_TYPE,     // /proc/board_type
    PLAT_PATH_UBOOT_REV,      // /proc/uboot_rev
    PLAT_PATH_NVRAM,          // /proc/nvram
    PLAT_PATH_RMC_TEST,       // /proc/rmc/test
    PLAT_PATH_PROC_MTD,       // /proc/mtd
    PLAT_PATH_SELF_EXE,       // /proc/self/exe (the kernel's own; never rerooted)
    PLAT_PATH_MTD0,           // /dev/mtd0
    PLAT_PATH_MTD_ENV,        // /dev/mtd2
    PLAT_PATH_MTD_BACKENV,    // /dev/mtd7
    PLAT_PATH_MTDBLOCK_CFG,   // /dev/mtdblock3
    PLAT_PATH_NANDWRITE,      // /usr/sbin/nandwrite
    PLAT_PATH_BUSYBOX,        // /bin/busybox
    PLAT_PATH_PIDOF,          // /bin/pidof
    PLAT_PATH_BUTT
};

// The resolved path: the device path itself on the device, $NVRUPD_ROOT + path in
// the emulator. The pointer stays valid for the life of the process.
[[nodiscard]] const char *PLAT_Path(PLAT_PATH_E enPath);

// The same for a fixed device path that is not in the table above (for instance
// a device node of a board profile, "/dev/mtd5"). Interned: the pointer stays
// valid for the life of the process. Operator paths are never passed here.
[[nodiscard]] const char *PLAT_DevicePath(const char *pszFixed);

// The device path as written in the table ("/tmp/Program.bin"), for messages that
// must read the same on every flavour.
[[nodiscard]] const char *PLAT_FixedPath(PLAT_PATH_E enPath);

// "" on the device; the emulated root (no trailing slash) in the emulator.
[[nodiscard]] const char *PLAT_Root();

// Called first by every executable that touches the device. Emulator: refuses
// (one line on stderr, returns -1) when NVRUPD_ROOT is unset, empty or not a
// directory, and puts $NVRUPD_ROOT/bin first on PATH. Device: returns 0.
[[nodiscard]] int PLAT_Init();

// 1 in the emulator build, 0 in the device build.
[[nodiscard]] int PLAT_IsEmulated();

// The board profile and partition map of the device this runs on, when the
// device says so: the emulated device keeps the pair it was made with. 0 and
// both ids, or -1: bind the build's settings (always on the device build).
[[nodiscard]] int PLAT_BoardIds(int *piProfile, int *piMap);

// ---- file and MTD I/O --------------------------------------------------------
// Same contracts as the system calls (result, errno). In the emulator, a path that
// is one of the emulated device's MTD nodes opens the emulated flash; everything
// else is passed through.
[[nodiscard]] int PLAT_Open(const char *pszPath, int iFlags, mode_t uMode = 0);
int PLAT_Close(int iFd);
[[nodiscard]] ssize_t PLAT_Read(int iFd, void *pBuf, size_t uLen);
[[nodiscard]] ssize_t PLAT_Write(int iFd, const void *pBuf, size_t uLen);
[[nodiscard]] off_t PLAT_Lseek(int iFd, off_t lOffset, int iWhence);
[[nodiscard]] int PLAT_Fstat(int iFd, struct stat *pstStat);
// MEMGETINFO, MEMERASE, MEMUNLOCK, MEMGETBADBLOCK (and anything else on a real fd).
[[nodiscard]] int PLAT_Ioctl(int iFd, unsigned long ulRequest, void *pArg);

// Called after each write of the progress file. The emulator records the value
// with the writer's process id among the device's calls ("progress PID VALUE"),
// so that a rehearsal shows every value of every stage, not just the last one
// left in the file. Nothing on the device.
void PLAT_NoteProgress(unsigned int uProgress);

// ---- processes, signals, time ------------------------------------------------
// Flush the file systems (sync).
void PLAT_Sync();
// Send a signal to the init process (device: kill(1, sig)). In the emulator the
// emulated init records it and, unless the device was created with init ignoring
// signals, a SIGTERM reboots: the calling process is ended as a shutdown would.
int PLAT_SignalInit(int iSignal);
// Every sleep of the tool goes through these (scaled by NVRUPD_TIMESCALE in the
// emulator; default 1). The emulator also appends each one, unscaled, to
// ROOT/.emu/sleeps while that file exists.
void PLAT_Sleep(unsigned int uSeconds);
void PLAT_USleep(unsigned long ulMicroseconds);
// PLAT_Sleep that PLAT_Wake (from any thread of the process) ends early: 1 when
// woken, 0 when the whole time passed. A wake-up that comes while nobody waits
// ends the next wait at once; each wake-up ends one wait. Only a wait that runs
// its full time is recorded (as "sleep S").
[[nodiscard]] int PLAT_SleepOrWake(unsigned int uSeconds);
void PLAT_Wake();
// A time limit that outside code enforces (a transfer's stall limit), scaled as
// the sleeps are: the emulator scales it by NVRUPD_TIMESCALE and never goes
// below one second; the device keeps it as given.
[[nodiscard]] long PLAT_ScaleSeconds(long lSeconds);

// ---- TLS trust ---------------------------------------------------------------
// The CA bundle that HTTPS downloads trust, alone: the build's NVRUPD_CA_BUNDLE
// on the device (nullptr when that is empty: libcurl's built-in default), the
// same path under the emulated root in the emulator, so that a test trusts only
// what it put there.
[[nodiscard]] const char *PLAT_CaBundle();

// ---- network -----------------------------------------------------------------
// Whether the tool may connect to this address: always on the device; in the
// emulator only to 127.0.0.0/8 and ::1, as the emulated device's own clients.
[[nodiscard]] int PLAT_NetConnectAllowed(const struct sockaddr *pstAddr);

// ---- package signing ---------------------------------------------------------
// The public key this device trusts for packages, as PEM text: on the device
// the key embedded by the build (NVRUPD_SIGNING_PUBKEY), in the emulator the
// key the emulated device was made with (ROOT/.emu/signing-key.pem). 1 and the
// text, 0 when there is none, -1 when there is one that cannot be read.
[[nodiscard]] int PLAT_TrustedKeyPem(std::string &strPem);
