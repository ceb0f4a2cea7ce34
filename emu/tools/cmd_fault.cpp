// nvrupd-emu fault: injects faults into an emulated MTD device node, or shows them.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The counted faults, in the order they are shown.
constexpr struct {
    const char *pszOpt;
    // Pointers to members let parsing, merging and printing walk this one table instead of
    // branching on each option.
    uint32_t EMU_FAULT_S::*pMember;
    uint32_t EMU_FAULT_S::*pCounter; // restarts when the option is given
} g_astFaultOpts[] = {
    {"--fail-erases", &EMU_FAULT_S::uFailErases, nullptr},
    {"--fail-writes", &EMU_FAULT_S::uFailWrites, nullptr},
    {"--fail-erase-at", &EMU_FAULT_S::uFailEraseAt, &EMU_FAULT_S::uEraseCount},
    {"--fail-write-at", &EMU_FAULT_S::uFailWriteAt, &EMU_FAULT_S::uWriteCount},
    {"--drop-writes", &EMU_FAULT_S::uDropWrites, nullptr},
    {"--flip-writes", &EMU_FAULT_S::uFlipWrites, nullptr},
};
// Taken from the table, so that index k means the same option in abSet as in g_astFaultOpts.
constexpr size_t EMU_FAULT_OPTS = sizeof(g_astFaultOpts) / sizeof(g_astFaultOpts[0]);

// The options of one `fault` command.
struct EMU_FAULT_ARGS_S {
    // A counted member here is meaningful only when its slot in abSet is true; the merge ignores
    // the others.
    EMU_FAULT_S stNew;
    // Kept apart from the value because 0 can be given too: --fail-writes 0 sets slot 1, and the
    // merge then overwrites the stored count with 0.
    bool abSet[EMU_FAULT_OPTS] = {};
    bool bClear = false;
    bool bNoBad = false;

    // False means that no option was given, and the command then shows the stored faults instead
    // of changing them.
    [[nodiscard]] bool Any() const
    {
        bool bAny = bClear || bNoBad;
        for (bool b : abSet) {
            bAny = bAny || b;
        }
        return bAny;
    }
};

// Writes the faults that are set in the spelling of their options, and nothing at all when none is
// set.
void EMU_PrintFault(const EMU_FAULT_S &st)
{
    for (const auto &o : g_astFaultOpts) {
        if (st.*o.pMember != 0) {
            printf("%s %" PRIu32 "\n", o.pszOpt, st.*o.pMember);
        }
    }
    // A count is shown only beside the fault it belongs to, since it restarts when that option is
    // given.
    if (st.uFailEraseAt != 0) {
        printf("erases since set: %" PRIu32 "\n", st.uEraseCount);
    }
    if (st.uFailWriteAt != 0) {
        printf("writes since set: %" PRIu32 "\n", st.uWriteCount);
    }
    if (st.bBadBlockUnsupported) {
        printf("--badblock-unsupported\n");
    }
}

// The counted option at argv[i] with its value (i moves past it); -1 with a
// message.
int EMU_ParseFaultCount(int argc, char *argv[], int &i, EMU_FAULT_ARGS_S &st)
{
    for (size_t k = 0; k < EMU_FAULT_OPTS; k++) {
        const auto &o = g_astFaultOpts[k];
        if (strcmp(argv[i], o.pszOpt) != 0) {
            continue;
        }
        uint64_t ull = 0;
        if (!EMU_ParseNumber(o.pszOpt, (i + 1 < argc) ? argv[i + 1] : nullptr, ull)) {
            return -1;
        }
        // Checked before the cast, which would wrap: 4294967297 would be stored as 1.
        if (ull > UINT32_MAX) {
            fprintf(stderr, "nvrupd-emu fault: %s %s is too large\n", o.pszOpt, argv[i + 1]);
            return -1;
        }
        st.stNew.*o.pMember = static_cast<uint32_t>(ull);
        st.abSet[k] = true;
        // Leaves i on the value, and the caller's loop step then moves on to the next option. When
        // an option is repeated, the last value wins.
        i++;
        return 0;
    }
    fprintf(stderr, "nvrupd-emu fault: unknown option '%s' (see nvrupd-emu fault --help)\n", argv[i]);
    return -1;
}

// The options after ROOT and DEVICE; -1 with a message.
int EMU_ParseFaultArgs(int argc, char *argv[], EMU_FAULT_ARGS_S &st)
{
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--clear") == 0) {
            st.bClear = true;
        } else if (strcmp(argv[i], "--badblock-unsupported") == 0) {
            st.bNoBad = true;
        } else if (EMU_ParseFaultCount(argc, argv, i, st) != 0) {
            return -1;
        }
    }
    return 0;
}

// The faults after the command: --clear first, then what was given.
void EMU_MergeFaults(const EMU_FAULT_ARGS_S &st, EMU_FAULT_S &stFault)
{
    // Position on the command line does not matter: --fail-writes 2 --clear still ends with
    // uFailWrites at 2 and the other faults at their defaults.
    if (st.bClear) {
        stFault = EMU_FAULT_S{};
    }
    for (size_t k = 0; k < EMU_FAULT_OPTS; k++) {
        const auto &o = g_astFaultOpts[k];
        if (st.abSet[k]) {
            stFault.*o.pMember = st.stNew.*o.pMember;
            // Giving the option again restarts its count even with the same number. A fault whose
            // option is absent keeps both its value and its count.
            if (o.pCounter != nullptr) {
                stFault.*o.pCounter = 0;
            }
        }
    }
    // Options can only turn this flag on; turning it off takes --clear.
    stFault.bBadBlockUnsupported = stFault.bBadBlockUnsupported || st.bNoBad;
}

// fault ROOT --power-cut-at N: arms the cut (0 disarms it and forgets a cut
// that happened), after a snapshot of every partition that `boot` compares with.
int EMU_PowerCutMain(int argc, char *argv[])
{
    uint64_t ull = 0;
    // The count of arguments is tested first, so argv[3] is read only when it is there.
    if (argc != 4 || !EMU_ParseNumber("--power-cut-at", argv[3], ull)) {
        fprintf(stderr, "usage: nvrupd-emu fault ROOT --power-cut-at N (see nvrupd-emu fault --help)\n");
        return EMU_EXIT_USAGE;
    }
    if (ull > UINT32_MAX) {
        fprintf(stderr, "nvrupd-emu fault: --power-cut-at %s is too large\n", argv[3]);
        return EMU_EXIT_USAGE;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    // Only strRoot is used afterwards; the node serves to open the root through the same check as
    // the other commands.
    if (EMU_OpenTarget(argv[1], "/dev/mtd0", strRoot, stNode) != 0) {
        return 1;
    }
    // Disarmed while the snapshot is taken, so the partitions stay as read.
    EMU_POWER_CUT_S stCut;
    // The order matters: the default state is stored first, and the snapshot is taken only when N
    // is not 0. If the snapshot fails, the function returns before the new cut is armed.
    if (EMU_FlashSetPowerCut(strRoot, stCut) != 0 || (ull != 0 && EMU_SnapshotPartitions(strRoot) != 0)) {
        fprintf(stderr, "nvrupd-emu fault: cannot take the partitions of %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    stCut.uAt = static_cast<uint32_t>(ull);
    if (EMU_FlashSetPowerCut(strRoot, stCut) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot arm the power cut of %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int EMU_FaultMain(int argc, char *argv[])
{
    // Must come before the check below, which refuses a second argument that starts with a dash.
    if (argc >= 3 && strcmp(argv[2], "--power-cut-at") == 0) {
        return EMU_PowerCutMain(argc, argv);
    }
    if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
        fprintf(stderr, "usage: nvrupd-emu fault ROOT DEVICE [OPTION...] | ROOT --power-cut-at N (see nvrupd-emu "
                        "fault --help)\n");
        return EMU_EXIT_USAGE;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(argv[1], argv[2], strRoot, stNode) != 0) {
        return 1;
    }
    EMU_FAULT_ARGS_S stArgs;
    if (EMU_ParseFaultArgs(argc, argv, stArgs) != 0) {
        return EMU_EXIT_USAGE;
    }
    // The stored faults are read first and changed in place, so options that were not given keep
    // their present values when the whole structure is written back.
    EMU_FAULT_S stFault;
    if (EMU_FlashGetFault(strRoot, stNode.uIndex, stFault) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot read the faults of %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    // Showing returns before the merge and the store, so it leaves the device's faults and counts
    // as they were. A failed flush gives exit code 1.
    if (!stArgs.Any()) {
        EMU_PrintFault(stFault);
        return (fflush(stdout) == 0) ? 0 : 1;
    }
    EMU_MergeFaults(stArgs, stFault);
    if (EMU_FlashSetFault(strRoot, stNode.uIndex, stFault) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot set the faults of %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
