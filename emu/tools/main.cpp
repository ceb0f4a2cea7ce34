// nvrupd-emu: lays out an emulated device and works on its flash; started under
// the name of a device tool it plays that tool.
#include "emu/tools/commands.h"
#include "emu/tools/tools.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Decides from the command line what the process is and hands over to it. The base name of argv[0]
// is looked at first: if it is a device tool's name, the tool's own entry point takes the whole
// command line. Otherwise a request for help is answered, and then argv[1] selects a command from
// a table of functions with main's signature. The chosen function's return value becomes the exit
// status. Nothing is shared between these paths except the help text, which is also printed when
// no argument is given.
constexpr const char *g_pszHelp =
    "Usage: nvrupd-emu COMMAND ...\n"
    "\n"
    "Emulated network video recorder for the update tool. Numbers may be written in\n"
    "decimal or in hexadecimal with a 0x prefix.\n"
    "\n"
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
    "      root.\n"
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
    "\n"
    "  nvrupd-emu dump ROOT DEVICE [--offset N] [--length N]\n"
    "      Write bytes of DEVICE (for example /dev/mtd4) to standard output; default:\n"
    "      the whole device.\n"
    "\n"
    "  nvrupd-emu bad ROOT DEVICE [BLOCK [--clear]]\n"
    "      Mark erase block BLOCK of a NAND device bad (counted in that device's erase\n"
    "      blocks), or clear it with --clear. A bad block is a place on the chip, so\n"
    "      /dev/mtd0 sees it too. Without BLOCK list the bad blocks of DEVICE, one\n"
    "      line each: the block number and its offset in DEVICE.\n"
    "\n"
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
    "\n"
    "  nvrupd-emu boot ROOT [--package FILE]\n"
    "      What the boot loader would find: the power cut (armed, or where it\n"
    "      happened), whether each environment copy (/dev/mtd2, /dev/mtd7) holds its\n"
    "      CRC-32 over 0x20000 or 0x80000 bytes, and for every other partition\n"
    "      \"before\" (what it held when the cut was armed), \"new NAME\" (it begins\n"
    "      with the image NAME of the package FILE) or \"changed\". Exit status 0\n"
    "      when at least one environment copy is valid, 2 when none is.\n"
    "\n"
    "  nvrupd-emu status ROOT [--follow]\n"
    "      The device during a rehearsal: the overall progress (a bar on a\n"
    "      terminal, a plain line otherwise), the download state, the last ten\n"
    "      lines of the update log and the ten latest recorded calls. --follow keeps\n"
    "      it current (redrawn on a terminal; otherwise what changed, as plain\n"
    "      lines) until the progress reaches 100 or 101, or its file is removed.\n"
    "\n"
    "  nvrupd-emu calls ROOT [--times]\n"
    "      List the calls recorded by the device's tools, init and flash (a power\n"
    "      cut is recorded as POWERCUT DEVICE erase|write OFFSET LENGTH).\n"
    "\n"
    "  nvrupd-emu --help\n"
    "      This text.\n"
    "\n"
    "The flash behaves like the kernel's MTD devices on real flash: an erase must\n"
    "cover whole erase blocks and sets them to 0xFF, a write only clears bits (so on\n"
    "NOR a write without an erase corrupts), NAND writes whole 2048-byte pages and\n"
    "takes one write per page between erases (a second one fails with EIO), bad\n"
    "blocks refuse erase and write with EIO, MEMUNLOCK is recorded among the calls.\n"
    "\n"
    "Run the update tool on a device with NVRUPD_ROOT=ROOT (and NVRUPD_TIMESCALE to\n"
    "scale its pauses).\n";

// The stream is a parameter because help that was asked for is normal output, while help shown for
// a missing command is an error message.
void EMU_PrintHelp(FILE *pf)
{
    // The help text is a printf format. The arguments have to follow the order of its
    // placeholders: the profile number for %d, then board type, boot loader revision, PUB, INN and
    // build for the five %s. A new default needs a placeholder and an argument at the same
    // position, and a literal percent sign in the text must be doubled.
    fprintf(pf, g_pszHelp, EMU_DefaultProfile(), g_pszDefBoardType, g_pszDefUbootRev, g_pszDefPub, g_pszDefInn,
            g_pszDefBuild);
}

} // namespace

int main(int argc, char *argv[])
{
    // A program can be started with an empty argument list, in which case argv[0] is null or
    // absent; the fixed name keeps strrchr from reading a null pointer.
    const char *pszName = (argc > 0 && argv[0] != nullptr) ? argv[0] : "nvrupd-emu";
    // Cuts the folder off, so "/tmp/dev/bin/flash_tool" is matched as "flash_tool". A name without
    // a slash, as when found through PATH, is used whole.
    const char *pszBase = strrchr(pszName, '/');
    pszBase = (pszBase != nullptr) ? pszBase + 1 : pszName;
    // Must stay ahead of the argument checks below: a tool may be called without arguments or with
    // an option such as --help, and both are for the tool to handle. It receives argc and argv
    // unshifted.
    if (EMU_IsToolName(pszBase)) {
        return EMU_ToolMain(pszBase, argc, argv);
    }
    // This check also guards the read of argv[1] that follows.
    if (argc < 2) {
        EMU_PrintHelp(stderr);
        return 1;
    }
    std::string strCmd = argv[1];
    // Looks through every argument before any command runs, so "create ROOT --help" prints the
    // text and creates nothing. This also means that no command can receive --help as a value or a
    // file name.
    for (int i = 1; i < argc; i++) {
        // The forms -h and help count in first place alone. Further on they may be ordinary words,
        // such as a root folder called help, and are left to the command.
        if (strcmp(argv[i], "--help") == 0 || (i == 1 && (strCmd == "-h" || strCmd == "help"))) {
            EMU_PrintHelp(stdout);
            return 0;
        }
    }
    // Adding a command takes an entry here, its declaration in the shared header and its section
    // in the help text; the lookup itself needs no change.
    struct {
        const char *pszCmd;
        int (*pfnMain)(int, char *[]);
    } astCmds[] = {
        {"create", EMU_CreateMain}, {"dump", EMU_DumpMain},   {"bad", EMU_BadMain},
        {"fault", EMU_FaultMain},   {"calls", EMU_CallsMain}, {"boot", EMU_BootMain},
        {"status", EMU_StatusMain},
    };
    // The match is exact and case-sensitive, with no abbreviations: "Dump" or "stat" ends up at
    // the message below.
    for (const auto &c : astCmds) {
        if (strCmd == c.pszCmd) {
            // Drops the program name, so the command's own name becomes argv[0]. For "nvrupd-emu
            // dump ROOT /dev/mtd4", argc goes from 4 to 3 and the operands start at argv[1]. The
            // shifted array still ends with the null pointer that main's argv has, which option
            // parsers may rely on.
            return c.pfnMain(argc - 1, argv + 1);
        }
    }
    // Reached when no entry matched, which includes an empty first argument. The message goes to
    // stderr, so output redirected to a file stays empty.
    fprintf(stderr, "nvrupd-emu: unknown command '%s' (see nvrupd-emu --help)\n", argv[1]);
    return 1;
}
