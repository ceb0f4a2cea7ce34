// The flash write driver on emulated recorders: the NAND way through the
// device's nandwrite, the NOR way into the whole chip, retries and unlocking.
#include "flash/flash_write.h"
#include "flash/layout.h"
#include "platform/platform.h"
#include "tests/flash/flash_child.h"
#include "tests/flash/flash_data.h"
#include "tests/flash/write_rows.h"
#include "tests/support/emu_device.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Drives FLASH_WriteImage, FLASH_WriteImageFile and FLASH_UnlockChip against emulated boards and
// judges them mainly by the return value, the log text and the bytes dumped from the flash
// afterwards. WriteDevice builds one board with a package on it; its methods activate the board's
// layout and then make one driver call inside ft::RunOnDevice, whose ChildResult the tests
// inspect. Profile 0 is the NAND board and profile 3 the NOR one. Faults, sleep recording and old
// flash content have to be set up through dev() before the write they are meant to affect.
constexpr uint32_t kImageOffset = ft::kRowImageOffset; // where the image sits in the package
constexpr uint32_t kImageLength = ft::kRowImageLength; // not a whole number of pages

// A recorder of the given board with a package in /tmp/Program.bin and the
// first stage's copy of the tool in /tmp/busybox.
class WriteDevice {
public:
    // ADD_FAILURE with a return stands in for ASSERT_TRUE, which cannot be used in a constructor.
    // The test body still runs after such a failure, with image() empty and no package on the
    // device.
    explicit WriteDevice(int iProfile) : m_iProfile(iProfile), m_dev(Options(iProfile))
    {
        if (!m_dev.ok()) {
            ADD_FAILURE() << m_dev.createResult().err;
            return;
        }
        m_strImage = ft::Pattern(kImageLength, 77);
        // The image lies between 4096 bytes of other data and 5000 more, 309097 bytes in all, so a
        // write has to honour both the offset and the length to match image().
        std::string strPkg = ft::Pattern(kImageOffset, 1) + m_strImage + ft::Pattern(5000, 2);
        EXPECT_TRUE(m_dev.writeFile("/tmp/Program.bin", strPkg));
        // The NOR way runs this copy as "/tmp/busybox flashcp ...", hence the execute permission
        // set below.
        EXPECT_TRUE(m_dev.writeFile("/tmp/busybox", m_dev.readFile("/bin/busybox")));
        EXPECT_EQ(chmod(m_dev.path("/tmp/busybox").c_str(), 0755), 0);
    }
    ts::EmuDevice &dev() { return m_dev; }
    const std::string &image() const { return m_strImage; }

    // Writes the image with its full length. The result -100 marks a layout that could not be
    // activated, apart from the 0, 1 and -1 the tests expect of the driver itself.
    ft::ChildResult Write(const char *pszDevice, uint32_t ulFlashType, uint32_t ulFlashOffset)
    {
        // A local copy, because naming m_iProfile inside the [=] lambda would capture the this
        // pointer instead of the value.
        int iProfile = m_iProfile;
        return ft::RunOnDevice(m_dev.root(), [=] {
            if (FLASH_ActivateLayout(iProfile, iProfile) != 0) {
                return -100;
            }
            return FLASH_WriteImage(PLAT_DevicePath(pszDevice), PLAT_Path(PLAT_PATH_PKG_FILE), ulFlashType,
                                    kImageOffset, kImageLength, ulFlashOffset);
        });
    }
    // The same through FLASH_WriteImageFile, of an image file of the device.
    ft::ChildResult WriteFile(const char *pszDevice, uint32_t ulFlashType, const char *pszImage, uint32_t ulLength)
    {
        int iProfile = m_iProfile;
        // The lambda keeps its own copy of this string, so the c_str() pointer stays valid for the
        // whole driver call.
        std::string strImage = m_dev.path(pszImage);
        return ft::RunOnDevice(m_dev.root(), [=] {
            if (FLASH_ActivateLayout(iProfile, iProfile) != 0) {
                return -100;
            }
            // Both offsets are 0: the image begins at the file's first byte, and even on NOR it is
            // expected at the start of the named partition, not of the chip.
            return FLASH_WriteImageFile(PLAT_DevicePath(pszDevice), strImage.c_str(), ulFlashType, 0, ulLength, 0);
        });
    }
    // Here the caller picks the length, so a test can ask for one byte more than a partition
    // holds. The length comes before the flash offset: with three arguments the last one is still
    // the flash offset.
    ft::ChildResult Write(const char *pszDevice, uint32_t ulFlashType, uint32_t ulFileLength, uint32_t ulFlashOffset)
    {
        int iProfile = m_iProfile;
        return ft::RunOnDevice(m_dev.root(), [=] {
            if (FLASH_ActivateLayout(iProfile, iProfile) != 0) {
                return -100;
            }
            return FLASH_WriteImage(PLAT_DevicePath(pszDevice), PLAT_Path(PLAT_PATH_PKG_FILE), ulFlashType,
                                    kImageOffset, ulFileLength, ulFlashOffset);
        });
    }
    // Either twin from any input path of the device.
    ft::ChildResult WriteFrom(bool bFile, const char *pszDevice, uint32_t ulFlashType, const char *pszInput,
                              uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
    {
        int iProfile = m_iProfile;
        std::string strInput = m_dev.path(pszInput);
        return ft::RunOnDevice(m_dev.root(), [=] {
            if (FLASH_ActivateLayout(iProfile, iProfile) != 0) {
                return -100;
            }
            // Both calls take the same arguments in the same order, so a table row can switch
            // between them with one flag.
            return bFile ? FLASH_WriteImageFile(PLAT_DevicePath(pszDevice), strInput.c_str(), ulFlashType,
                                                ulFileOffset, ulFileLength, ulFlashOffset)
                         : FLASH_WriteImage(PLAT_DevicePath(pszDevice), strInput.c_str(), ulFlashType,
                                            ulFileOffset, ulFileLength, ulFlashOffset);
        });
    }
    // The result 0 says only that the layout was activated. What the unlocking did has to be read
    // from the output and from the device's recorded calls.
    ft::ChildResult Unlock()
    {
        int iProfile = m_iProfile;
        return ft::RunOnDevice(m_dev.root(), [=] {
            if (FLASH_ActivateLayout(iProfile, iProfile) != 0) {
                return -100;
            }
            FLASH_UnlockChip();
            return 0;
        });
    }

private:
    // Static, since it is called in the constructor's initializer list while m_dev is not yet
    // built.
    static ts::EmuOptions Options(int iProfile)
    {
        ts::EmuOptions st;
        st.profile = iProfile;
        return st;
    }
    int m_iProfile;
    ts::EmuDevice m_dev;
    std::string m_strImage;
};

TEST(FlashWriteE2e, NandWritesImageFromPackageOffset)
{
    WriteDevice wd(0);
    ft::ChildResult r = wd.Write("/dev/mtd4", FLASH_TYPE_NAND, 0xA00000);
    ASSERT_EQ(r.iResult, 0) << r.strOut;
    // Rounded up to whole 2048-byte pages: 300001 bytes take 147 pages, 301056 bytes.
    const size_t uPadded = (kImageLength + 2047) / 2048 * 2048;
    // Reads 0x20000 bytes beyond the last page as well, to see that nothing was written behind the
    // image.
    std::string strFlash = wd.dev().dump("/dev/mtd4", 0, uPadded + 0x20000);
    ASSERT_EQ(strFlash.size(), uPadded + 0x20000);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 300001 bytes.
    EXPECT_TRUE(strFlash.substr(0, kImageLength) == wd.image());
    // The 1055 bytes that fill up the last page and the 0x20000 after it must all read as erased
    // flash, 0xff.
    EXPECT_TRUE(strFlash.substr(kImageLength) == std::string(strFlash.size() - kImageLength, '\xff'));
    EXPECT_NE(r.strLog.find("Begin write flash, mtd:" + wd.dev().path("/dev/mtd4")), std::string::npos);
    // The command carries the package offset (-g) and the length (-l) but no flash offset: the
    // 0xA00000 passed above does not show up in it, and the image is found at offset 0 of the
    // partition.
    EXPECT_NE(r.strLog.find(wd.dev().path("/usr/sbin/nandwrite") + " -p " + wd.dev().path("/dev/mtd4") +
                            " -g 4096 -l 300001 -m " + wd.dev().path("/tmp/Program.bin")),
              std::string::npos);
    EXPECT_NE(r.strLog.find("Write flash over."), std::string::npos);

    // The program partition takes the other mode word.
    r = wd.Write("/dev/mtd5", FLASH_TYPE_NAND, 0);
    ASSERT_EQ(r.iResult, 0) << r.strOut;
    EXPECT_NE(r.strLog.find("nandwrite -o " + wd.dev().path("/dev/mtd5")), std::string::npos);
    EXPECT_TRUE(wd.dev().dump("/dev/mtd5", 0, kImageLength) == wd.image());
}

TEST(FlashWriteE2e, NandEraseFailureIsNotRetried)
{
    WriteDevice wd(0);
    // The fault is set after the device is built and before the write, so it hits the driver's own
    // erase.
    ASSERT_TRUE(wd.dev().fault("/dev/mtd4", {"--fail-erases", "1"}));
    ft::ChildResult r = wd.Write("/dev/mtd4", FLASH_TYPE_NAND, 0);
    // The erase tool's error 1 comes back as the result, unlike the -1 of a write refused
    // beforehand.
    EXPECT_EQ(r.iResult, 1);
    EXPECT_EQ(ft::Count(r.strLog, " flash_eraseall "), 1u);
    EXPECT_NE(r.strLog.find("Erase flash failed, err=1"), std::string::npos);
    EXPECT_NE(r.strLog.find("Erase flash failed."), std::string::npos);
    EXPECT_EQ(r.strLog.find("nandwrite"), std::string::npos);
    // The log holds what the driver reported and calls() what the device recorded, so the write
    // tool is ruled out from both sides.
    EXPECT_EQ(wd.dev().calls().find("nandwrite"), std::string::npos);
}

TEST(FlashWriteE2e, NorCopiesIntoWholeChipAtFlashOffset)
{
    WriteDevice wd(3);
    ft::ChildResult r = wd.Write("/dev/mtd4", FLASH_TYPE_NOR, 0x270000);
    ASSERT_EQ(r.iResult, 0) << r.strOut;
    // The caller names /dev/mtd4, but the data goes into the whole chip, /dev/mtd0, at the flash
    // offset.
    EXPECT_TRUE(wd.dev().dump("/dev/mtd0", 0x270000, kImageLength) == wd.image());
    // The same bytes seen through the partition, which shows that /dev/mtd4 begins at 0x270000 of
    // the chip.
    EXPECT_TRUE(wd.dev().dump("/dev/mtd4", 0, kImageLength) == wd.image());
    // The flash offset is printed in decimal: 0x270000 is 2555904.
    EXPECT_NE(r.strLog.find(wd.dev().path("/tmp/busybox") + " flashcp -g 4096 -l 300001 -o 2555904 " +
                            wd.dev().path("/tmp/Program.bin") + " " + wd.dev().path("/dev/mtd0")),
              std::string::npos);
}

TEST(FlashWriteE2e, NorWriteFailingThreeTimesSucceedsOnFourth)
{
    WriteDevice wd(3);
    // Three failures stay below the limit of ten tries that the missing-input test further down
    // counts.
    ASSERT_TRUE(wd.dev().fault("/dev/mtd0", {"--fail-writes", "3"}));
    ASSERT_TRUE(wd.dev().recordSleeps());
    ft::ChildResult r = wd.Write("/dev/mtd4", FLASH_TYPE_NOR, 0x270000);
    ASSERT_EQ(r.iResult, 0) << r.strOut;
    // A one-second pause after each failed try, none after the good one.
    EXPECT_EQ(wd.dev().sleeps(), (std::vector<std::string>{"sleep 1", "sleep 1", "sleep 1"}));
    // The log numbers the tries from 0, so the three failures are [0], [1] and [2].
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(r.strLog.find("NOR flash write failed[" + std::to_string(i) + "] error [1]"), std::string::npos);
    }
    EXPECT_EQ(ft::Count(r.strLog, "NOR flash write failed["), 3u);
    EXPECT_EQ(r.strLog.find("final failed"), std::string::npos);
    EXPECT_NE(r.strLog.find("Write flash over."), std::string::npos);
    EXPECT_TRUE(wd.dev().dump("/dev/mtd0", 0x270000, kImageLength) == wd.image());
}

TEST(FlashWriteE2e, UnlockOnlyOnNorBoard)
{
    WriteDevice wdNor(3);
    ft::ChildResult r = wdNor.Unlock();
    EXPECT_EQ(r.strOut, "unlock flash success!\n");
    // One request covers the range from 0 to 0x2000000 on the whole-chip device, not one request
    // for each partition.
    EXPECT_NE(wdNor.dev().calls().find("MEMUNLOCK /dev/mtd0 0x0 0x2000000"), std::string::npos);

    WriteDevice wdNand(0);
    r = wdNand.Unlock();
    // On the NAND board the call has to stay silent as well as do nothing.
    EXPECT_EQ(r.strOut, "");
    EXPECT_EQ(wdNand.dev().calls().find("MEMUNLOCK"), std::string::npos);
}

TEST(FlashWriteE2e, ImageLongerThanPartitionIsRefusedBeforeAnythingIsErased)
{
    // Each partition first holds old content; an image one byte longer than the
    // partition must leave it (and, on NOR, the next partition of the chip) as
    // it was, while an image of exactly the partition's size is written.
    struct Case {
        const char *pszWhat;
        int iProfile;
        const char *pszDevice;
        uint32_t ulFlashType;
        uint32_t ulSize;        // of the partition
        uint32_t ulFlashOffset; // where it starts in the chip
        bool bFile;             // FLASH_WriteImageFile instead of FLASH_WriteImage
    } const astCases[] = {
        {"NAND backup environment", 0, "/dev/mtd7", FLASH_TYPE_NAND, 0x20000, 0x7AA0000, false},
        {"NAND custom, image file", 0, "/dev/mtd8", FLASH_TYPE_NAND, 0x40000, 0x7AC0000, true},
        {"NOR slave boot loader, into the whole chip", 3, "/dev/mtd9", FLASH_TYPE_NOR, 0x20000, 0x16E0000, false},
        {"NOR slave boot loader, image file", 3, "/dev/mtd9", FLASH_TYPE_NOR, 0x20000, 0x16E0000, true},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        WriteDevice wd(c.iProfile);
        // Twice the partition's size, so that the old content also covers the stretch right behind
        // it, where an overlong write would spill.
        const std::string strOld = ft::Pattern(2 * c.ulSize, 5);
        ASSERT_TRUE(wd.dev().writeFile("/tmp/old.bin", strOld));
        // The old content goes in through the whole chip, at the partition's place in it, so one
        // command serves both kinds of board.
        ts::RunResult rr = wd.dev().update({"flashcp", "-l", std::to_string(2 * c.ulSize), "-o",
                                            std::to_string(c.ulFlashOffset), wd.dev().path("/tmp/old.bin"),
                                            wd.dev().path("/dev/mtd0")});
        ASSERT_EQ(rr.status, 0) << rr.err;
        const std::string strPkg = wd.dev().readFile("/tmp/Program.bin");
        // Cut from the package at the image offset, so both functions are given the same bytes.
        // The package has 305001 bytes from there on, enough for the largest row, 0x40000 + 1 =
        // 262145.
        ASSERT_TRUE(wd.dev().writeFile("/tmp/image.bin", strPkg.substr(kImageOffset, c.ulSize + 1)));

        ft::ChildResult r = c.bFile ? wd.WriteFile(c.pszDevice, c.ulFlashType, "/tmp/image.bin", c.ulSize + 1)
                                    : wd.Write(c.pszDevice, c.ulFlashType, c.ulSize + 1, c.ulFlashOffset);
        EXPECT_EQ(r.iResult, -1);
        const std::string strDev = wd.dev().path(c.pszDevice);
        // For the first row this reads "Image of 131073 bytes does not fit", then the path of
        // /dev/mtd7, then "of 131072 bytes".
        EXPECT_NE(r.strLog.find("Image of " + std::to_string(c.ulSize + 1) + " bytes does not fit " + strDev +
                                " of " + std::to_string(c.ulSize) + " bytes"),
                  std::string::npos)
            << r.strLog;
        EXPECT_EQ(r.strLog.find(" flash_eraseall "), std::string::npos) << r.strLog;
        EXPECT_EQ(r.strLog.find(" flashcp "), std::string::npos) << r.strLog;
        EXPECT_EQ(r.strLog.find("nandwrite"), std::string::npos) << r.strLog;
        EXPECT_EQ(r.strLog.find("Write flash over."), std::string::npos);
        // Read back through the chip, since a dump of the partition alone would miss damage to its
        // neighbour.
        EXPECT_TRUE(wd.dev().dump("/dev/mtd0", c.ulFlashOffset, 2 * c.ulSize) == strOld);

        // The limit itself is allowed. The image file still has its extra byte, so here the length
        // argument has to end the write.
        r = c.bFile ? wd.WriteFile(c.pszDevice, c.ulFlashType, "/tmp/image.bin", c.ulSize)
                    : wd.Write(c.pszDevice, c.ulFlashType, c.ulSize, c.ulFlashOffset);
        ASSERT_EQ(r.iResult, 0) << r.strLog;
        // Without a range the dump is the whole partition, which the image must fill to its last
        // byte.
        EXPECT_TRUE(wd.dev().dump(c.pszDevice) == strPkg.substr(kImageOffset, c.ulSize));
    }
}

TEST(FlashWriteE2e, InputThatCannotGiveTheImageLeavesThePartitionAsItWas)
{
    // A missing input, a directory, or a file that ends before the image does:
    // the write fails, and the partition keeps its old content instead of being
    // erased for nothing.
    enum Input { kMissing, kDirectory, kShort };
    struct Case {
        const char *pszWhat;
        int iProfile;
        uint32_t ulFlashType;
        uint32_t ulFlashOffset; // of /dev/mtd4 in the chip
        bool bFile;
        Input enInput;
    } const astCases[] = {
        {"NAND, missing package", 0, FLASH_TYPE_NAND, 0xA00000, false, kMissing},
        {"NAND, package is a directory", 0, FLASH_TYPE_NAND, 0xA00000, false, kDirectory},
        {"NAND, package ends inside the image", 0, FLASH_TYPE_NAND, 0xA00000, false, kShort},
        {"NAND, image file ends early", 0, FLASH_TYPE_NAND, 0xA00000, true, kShort},
        {"NOR, missing package", 3, FLASH_TYPE_NOR, 0x270000, false, kMissing},
        {"NOR, package is a directory", 3, FLASH_TYPE_NOR, 0x270000, false, kDirectory},
        {"NOR, package ends inside the image", 3, FLASH_TYPE_NOR, 0x270000, false, kShort},
        {"NOR, image file is a directory", 3, FLASH_TYPE_NOR, 0x270000, true, kDirectory},
    };
    const uint32_t ulOldLength = 0x40000;
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszWhat);
        WriteDevice wd(c.iProfile);
        const std::string strOld = ft::Pattern(ulOldLength, 6);
        ASSERT_TRUE(wd.dev().writeFile("/tmp/old.bin", strOld));
        // No -l here: the whole of old.bin goes to the place of /dev/mtd4 in the chip.
        ts::RunResult rr = wd.dev().update({"flashcp", "-o", std::to_string(c.ulFlashOffset),
                                            wd.dev().path("/tmp/old.bin"), wd.dev().path("/dev/mtd0")});
        ASSERT_EQ(rr.status, 0) << rr.err;
        ASSERT_EQ(mkdir(wd.dev().path("/tmp/dir").c_str(), 0755), 0);
        ASSERT_TRUE(wd.dev().writeFile("/tmp/image.bin", ft::Pattern(1000, 8)));

        // The input of a kShort row; the missing and directory rows replace the path below but
        // keep the offset and the length.
        const char *pszInput = c.bFile ? "/tmp/image.bin" : "/tmp/Program.bin";
        uint32_t ulOffset = c.bFile ? 0 : kImageOffset;
        uint32_t ulLength = kImageLength;
        if (c.enInput == kMissing) {
            pszInput = "/tmp/none.bin";
        } else if (c.enInput == kDirectory) {
            pszInput = "/tmp/dir";
        } else {
            // One byte more than the input has after the offset: 309097 - 4096 + 1 = 305002 for
            // the package, 1000 - 0 + 1 = 1001 for the image file.
            ulLength = static_cast<uint32_t>(wd.dev().readFile(pszInput).size()) - ulOffset + 1;
        }
        ft::ChildResult r = wd.WriteFrom(c.bFile, "/dev/mtd4", c.ulFlashType, pszInput, ulOffset, ulLength,
                                         c.bFile ? 0 : c.ulFlashOffset);
        EXPECT_EQ(r.iResult, -1);
        // This holds for the missing input too: although the write is tried again and again, no
        // erase may be logged.
        EXPECT_EQ(r.strLog.find(" flash_eraseall "), std::string::npos) << r.strLog;
        EXPECT_EQ(r.strLog.find("Write flash over."), std::string::npos);
        if (c.enInput == kMissing) {
            // The tool is tried and fails each time on its input.
            EXPECT_EQ(ft::Count(r.strLog, c.ulFlashType == FLASH_TYPE_NOR ? "NOR flash write failed["
                                                                            : "NAND flash write failed["),
                      10u);
        } else {
            // A directory and a short file are turned away before a write tool is started, so the
            // log has this line instead of failed tries. For the short package it names 305002
            // bytes at offset 4096.
            EXPECT_NE(r.strLog.find("Image file " + wd.dev().path(pszInput) + " does not hold " +
                                    std::to_string(ulLength) + " bytes at offset " + std::to_string(ulOffset)),
                      std::string::npos)
                << r.strLog;
            EXPECT_EQ(r.strLog.find(" flashcp "), std::string::npos) << r.strLog;
            EXPECT_EQ(r.strLog.find("nandwrite"), std::string::npos) << r.strLog;
        }
        EXPECT_TRUE(wd.dev().dump("/dev/mtd0", c.ulFlashOffset, ulOldLength) == strOld);
    }
}

// The rows shared with the driver's unit suite, with the real tools: the same
// lines in the log, and the image where they put it.
TEST(FlashWriteE2e, SharedRows)
{
    // One device serves all rows of a profile, so what one row writes is still in the flash when
    // the next begins. A row with a profile other than 0 or 3 would be skipped without notice.
    for (int iProfile : {0, 3}) {
        WriteDevice wd(iProfile);
        for (const ft::WRITE_ROW_S &row : ft::WriteRows()) {
            if (row.iProfile != iProfile) {
                continue;
            }
            SCOPED_TRACE(row.pszWhat);
            ft::ChildResult r = wd.Write(row.pszDevice, row.ulFlashType, row.ulFlashOffset);
            ASSERT_EQ(r.iResult, 0) << r.strOut;
            ft::ExpectWriteRowLog(row, r.strLog, wd.dev().root());
            // A row without a landing place still has to succeed, but its image is not looked for:
            // the first 4096 bytes of the named device must read as erased.
            if (row.pszLandsOn != nullptr) {
                EXPECT_TRUE(wd.dev().dump(row.pszLandsOn, row.ulLandsAt, kImageLength) == wd.image());
            } else {
                EXPECT_EQ(wd.dev().dump(row.pszDevice, 0, 4096), std::string(4096, '\xff'));
            }
        }
    }
}

} // namespace
