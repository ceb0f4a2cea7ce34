// The slave board's share of an install step: its kernel, program and boot
// loader from the package, each when the step asks for its master counterpart
// or for the slave kind itself, and the bound map has the slave partition.
#include "flash/layout.h"
#include "install/install.h"

namespace {

// Each slave image goes with its master kind or its own, on a map that has its
// partition; the marks 90 and 95 come whether or not the image before them was
// written. The slave boot loader fails with the master's text.
constexpr UPDATE_WRITE_STEP_S g_astSlaveSteps[] = {
    {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL, FLASH_IMAGE_SLAVE_KERNEL, FLASH_PART_SLAVE_KERNEL, nullptr,
     "update slave uImage......", false, "update slave uImage failed.", 90},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM, FLASH_IMAGE_SLAVE_PROGRAM, FLASH_PART_SLAVE_PROGRAM, nullptr,
     "update slave program......", false, "update slave program failed.", 95},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, FLASH_IMAGE_SLAVE_UBOOT, FLASH_PART_SLAVE_UBOOT, nullptr,
     "loading slave u-boot.bin....", false, "update uboot failed.", -1},
};

} // namespace

int UPDATE_InstallSlave(UPDATE_INSTALL_CTX_S *pstCtx)
{
    if (pstCtx == nullptr || FLASH_ActiveLayout() == nullptr) {
        return -1;
    }
    return UPDATE_RunWriteSteps(pstCtx, g_astSlaveSteps);
}
