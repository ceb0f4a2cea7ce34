// nvrupd-emu: lays out an emulated device and works on its flash; started under
// the name of a device tool it plays that tool.
#include "emu/tools/commands.h"
#include "emu/tools/tools.h"
#include "package/crc32.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *g_pszIntro =
    "Usage: nvrupd-emu COMMAND ...\n"
    "\n"
    "Emulated network video recorder for the update tool. Numbers may be written in\n"
    "decimal or in hexadecimal with a 0x prefix.\n"
    "\n";

// The help of each command: all of it for COMMAND --help, one part of --help.
struct EMU_HELP_S {
    const char *pszCmd;
    const char *pszText; // create's holds its defaults as printf conversions
};

constexpr EMU_HELP_S g_astHelp[] = {
    {"create",
    "  nvrupd-emu create ROOT [options]\n"
    "      Lay out a new emulated device in ROOT, a new or empty folder whose\n"
    "      absolute path has at most 40 characters, all letters, digits or / . _ + -\n"
    "      (the device's path buffers are small and its shell commands name paths\n"
    "      under ROOT). It gets the flash chip with the partitions of the board\n"
    "      profile's partition map (/dev/mtd0 is the whole chip), /proc/mtd, the\n"
    "      kernel files, /.version, the work folders, the update tool as\n"
    "      /usr/bin/update and /bin/busybox, and the device tool doubles. ROOT\n"
    "      must be yours and writable by nobody else; every folder above it must\n"
    "      be root's or yours and writable by its owner alone or sticky (as /tmp),\n"
    "      since the tool runs the programs in ROOT/bin. update refuses any other\n"
    "      root. A new device is a working board: both boot loader environment\n"
    "      copies (/dev/mtd2, /dev/mtd7) hold the variables of its board with\n"
    "      their CRC-32 over the size its boot loader revision keeps (0x20000 from\n"
    "      revision 58, 0x80000 before; the partition's size where that is less),\n"
    "      and the kernel, program and web resources partitions hold small factory\n"
    "      images of the emulator's own.\n"
    "        --firmware PKG          put the images of the package PKG into their\n"
    "                                partitions instead, as the factory would (a\n"
    "                                NOR board at their flash offsets); /.version\n"
    "                                gets its versions unless --pub or --inn say\n"
    "                                otherwise\n"
    "        --blank                 an erased chip: no environment, no images\n"
    "        --profile N             board profile and partition map N (default %d)\n"
    "        --map M                 partition map M instead of the profile's own\n"
    "        --board-type TEXT       /proc/board_type (default %s)\n"
    "        --uboot-rev TEXT        /proc/uboot_rev (default %s)\n"
    "        --pub VERSION           PUB: of /.version (default %s)\n"
    "        --inn VERSION           INN: of /.version (default %s)\n"
    "        --build \"DATE TIME\"     BUILD: of /.version (default %s)\n"
    "        --update PATH           the update executable to install (default: update\n"
    "                                beside nvrupd-emu)\n"
    "        --init-ignores-signals  the emulated init ignores SIGTERM instead of\n"
    "                                rebooting\n"
    "        --nvram FILE            /proc/nvram is a copy of FILE (default: one\n"
    "                                line for each unit key)\n"
    "        --devcap FILE           /var/devcap/devcap.xml is a copy of FILE\n"
    "        --signing-key PUB.pem   the device installs only packages signed with\n"
    "                                the private half of this Ed25519 key\n"
    "      loadtools and flash_tool keep a copy of each file they are given in\n"
    "      ROOT/.emu/files/ and exit with 0, unless ROOT/.emu/exit/TOOL holds lines\n"
    "      \"STATUS [WORD]\": the first without WORD, or whose WORD is an argument\n"
    "      or its base name, gives the exit status.\n"
    "\n"},
    {"dump",
    "  nvrupd-emu dump ROOT DEVICE [--offset N] [--length N]\n"
    "      Write bytes of DEVICE (for example /dev/mtd4) to standard output; default:\n"
    "      the whole device.\n"
    "\n"},
    {"bad",
    "  nvrupd-emu bad ROOT DEVICE [BLOCK [--clear]]\n"
    "      Mark erase block BLOCK of a NAND device bad (counted in that device's erase\n"
    "      blocks), or clear it with --clear. A bad block is a place on the chip, so\n"
    "      /dev/mtd0 sees it too. Without BLOCK list the bad blocks of DEVICE, one\n"
    "      line each: the block number and its offset in DEVICE.\n"
    "\n"},
    {"fault",
    "  nvrupd-emu fault ROOT DEVICE [OPTION...]\n"
    "      Inject faults into the device node DEVICE (a fault of /dev/mtd0 touches\n"
    "      only what is done through /dev/mtd0). Counted faults hold across processes\n"
    "      until used up, --badblock-unsupported until --clear. Without options show\n"
    "      the faults that are set.\n"
    "        --fail-erases K         the next K erases fail with EIO\n"
    "        --fail-writes K         the next K writes fail with EIO\n"
    "        --fail-erase-at N       the Nth erase from now fails with EIO\n"
    "        --fail-write-at N       the Nth write from now fails with EIO\n"
    "        --drop-writes K         the next K writes report success but store nothing\n"
    "        --flip-writes K         the next K writes report success but flip one bit\n"
    "        --badblock-unsupported  MEMGETBADBLOCK fails with EOPNOTSUPP\n"
    "        --clear                 remove every fault of DEVICE (before the others)\n"
    "\n"
    "  nvrupd-emu fault ROOT --power-cut-at N\n"
    "      Rehearse a power cut: at the Nth flash operation (erase or write, on any\n"
    "      device node) from now, the operation is left half done (the first half\n"
    "      of its range erased or programmed), and every process running on ROOT\n"
    "      (those of your user whose NVRUPD_ROOT names ROOT) is killed with SIGKILL,\n"
    "      the one doing the operation last. A digest of every partition is taken\n"
    "      now, for boot to compare with. N = 0 disarms the cut and forgets one that\n"
    "      happened.\n"
    "\n"},
    {"boot",
    "  nvrupd-emu boot ROOT [--package FILE]\n"
    "      What the boot loader would find: the power cut (armed, or where it\n"
    "      happened), whether each environment copy (/dev/mtd2, /dev/mtd7) holds its\n"
    "      CRC-32 over 0x20000 or 0x80000 bytes (or its partition's size where\n"
    "      that is smaller), and what every other partition holds: \"new NAME\" (it\n"
    "      begins with the image NAME of the package FILE), \"factory\" or \"old\n"
    "      NAME\" (the image create put there), \"erased\", or \"torn\" (none of\n"
    "      these), after \"before, \" when it holds what it held when the power\n"
    "      cut was armed. The verdict says whether the board would come up: a\n"
    "      valid environment copy and whole kernel and program images. An image\n"
    "      the update wrote is known only from its package: without --package it\n"
    "      counts as torn. Exit status 0 when it would, 2 when it would not.\n"
    "\n"},
    {"status",
    "  nvrupd-emu status ROOT [--follow]\n"
    "      The device during a rehearsal: the overall progress (a bar on a\n"
    "      terminal, a plain line otherwise), the download state, the last ten\n"
    "      lines of the update log and the ten latest recorded calls; on a\n"
    "      terminal cut to its width and height, the bar on top. --follow keeps\n"
    "      it current (redrawn on a terminal; otherwise what changed, as plain\n"
    "      lines) until every update process of ROOT has ended, then shows the\n"
    "      final state; a final progress left by an earlier run is not taken for\n"
    "      the end. When no process of the run is seen, a progress file rewritten\n"
    "      to 100 or 101 ends it. Exit status 0 when the update succeeded (100, or\n"
    "      a check run that passed), 1 when it failed (101, a logged failure such\n"
    "      as a stall, or a run cut off).\n"
    "\n"},
    {"calls",
    "  nvrupd-emu calls ROOT [--times]\n"
    "      List the calls recorded by the device's tools, init and flash (a power\n"
    "      cut is recorded as POWERCUT DEVICE erase|write OFFSET LENGTH).\n"
    "\n"},
    {"--help",
    "  nvrupd-emu --help, nvrupd-emu COMMAND --help (or -h)\n"
    "      This text, or the part of it for COMMAND.\n"
    "\n"
    "  nvrupd-emu --version\n"
    "      The version and the settings of this build.\n"
    "\n"},
};

constexpr const char *g_pszOutro =
    "The flash behaves like the kernel's MTD devices on real flash: an erase must\n"
    "cover whole erase blocks and sets them to 0xFF, a write only clears bits (so on\n"
    "NOR a write without an erase corrupts), NAND writes whole 2048-byte pages and\n"
    "takes one write per page between erases (a second one fails with EIO), bad\n"
    "blocks refuse erase and write with EIO, MEMUNLOCK is recorded among the calls.\n"
    "\n"
    "Run the update tool on a device with NVRUPD_ROOT=ROOT (and NVRUPD_TIMESCALE to\n"
    "scale its pauses).\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 a command line that cannot be taken (an\n"
    "unknown option, a missing or malformed value, words missing or left over);\n"
    "boot also exits with 2 for a board that would not come up.\n";

// One command's help, with create's defaults filled in.
void EMU_PrintSection(FILE *pf, const EMU_HELP_S &st)
{
    if (strcmp(st.pszCmd, "create") == 0) {
        fprintf(pf, st.pszText, EMU_DefaultProfile(), g_pszDefBoardType, g_pszDefUbootRev, g_pszDefPub, g_pszDefInn,
                g_pszDefBuild);
    } else {
        fputs(st.pszText, pf);
    }
}

void EMU_PrintHelp(FILE *pf)
{
    fputs(g_pszIntro, pf);
    for (const auto &st : g_astHelp) {
        EMU_PrintSection(pf, st);
    }
    fputs(g_pszOutro, pf);
}

void EMU_PrintVersion()
{
    printf("nvrupd-emu %s\n%spackage CRC: %s\n", NVRUPD_VERSION, NVRUPD_BUILD_SETTINGS,
           UPDATE_Crc32AccelAvailable() != 0 ? "libisal" : "slicing-by-8");
}

} // namespace

int main(int argc, char *argv[])
{
    const char *pszName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "nvrupd-emu";
    const char *pszBase = strrchr(pszName, '/');
    pszBase = (pszBase != nullptr) ? pszBase + 1 : pszName;
    if (EMU_IsToolName(pszBase)) {
        return EMU_ToolMain(pszBase, argc, argv);
    }
    if (argc < 2) {
        EMU_PrintHelp(stderr);
        return EMU_EXIT_USAGE;
    }
    std::string strCmd = argv[1];
    if (strCmd == "--version") {
        EMU_PrintVersion();
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strCmd == "--help" || strCmd == "-h" || strCmd == "help") {
        EMU_PrintHelp(stdout);
        return 0;
    }
    // Help asked for anywhere after a command answers with its help and does nothing.
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            for (const auto &st : g_astHelp) {
                if (strCmd == st.pszCmd) {
                    EMU_PrintSection(stdout, st);
                    return 0;
                }
            }
        }
    }
    struct {
        const char *pszCmd;
        int (*pfnMain)(int, char *[]);
    } astCmds[] = {
        {"create", EMU_CreateMain}, {"dump", EMU_DumpMain},   {"bad", EMU_BadMain},
        {"fault", EMU_FaultMain},   {"calls", EMU_CallsMain}, {"boot", EMU_BootMain},
        {"status", EMU_StatusMain},
    };
    for (const auto &c : astCmds) {
        if (strCmd == c.pszCmd) {
            return c.pfnMain(argc - 1, argv + 1);
        }
    }
    fprintf(stderr, "nvrupd-emu: unknown command '%s' (see nvrupd-emu --help)\n", argv[1]);
    return EMU_EXIT_USAGE;
}
