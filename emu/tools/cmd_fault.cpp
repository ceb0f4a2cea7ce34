// nvrupd-emu fault: injects faults into an emulated MTD device node, or shows them.
#include "emu/model/flash.h"
#include "emu/tools/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

void EMU_PrintFault(const EMU_FAULT_S &st)
{
    struct {
        const char *pszOpt;
        uint32_t uValue;
    } astItems[] = {
        {"--fail-erases", st.uFailErases},   {"--fail-writes", st.uFailWrites}, {"--fail-erase-at", st.uFailEraseAt},
        {"--fail-write-at", st.uFailWriteAt}, {"--drop-writes", st.uDropWrites}, {"--flip-writes", st.uFlipWrites},
    };
    for (const auto &it : astItems) {
        if (it.uValue != 0) {
            printf("%s %" PRIu32 "\n", it.pszOpt, it.uValue);
        }
    }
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

} // namespace

int EMU_FaultMain(int argc, char *argv[])
{
    if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
        fprintf(stderr, "usage: nvrupd-emu fault ROOT DEVICE [OPTION...] (see nvrupd-emu --help)\n");
        return 1;
    }
    std::string strRoot;
    EMU_MTD_NODE_S stNode;
    if (EMU_OpenTarget(argv[1], argv[2], strRoot, stNode) != 0) {
        return 1;
    }
    EMU_FAULT_S stNew;
    struct {
        const char *pszOpt;
        uint32_t EMU_FAULT_S::*pMember;
        uint32_t EMU_FAULT_S::*pCounter; // restarts when the option is given
        bool bSet;
    } astOpts[] = {
        {"--fail-erases", &EMU_FAULT_S::uFailErases, nullptr, false},
        {"--fail-writes", &EMU_FAULT_S::uFailWrites, nullptr, false},
        {"--fail-erase-at", &EMU_FAULT_S::uFailEraseAt, &EMU_FAULT_S::uEraseCount, false},
        {"--fail-write-at", &EMU_FAULT_S::uFailWriteAt, &EMU_FAULT_S::uWriteCount, false},
        {"--drop-writes", &EMU_FAULT_S::uDropWrites, nullptr, false},
        {"--flip-writes", &EMU_FAULT_S::uFlipWrites, nullptr, false},
    };
    bool bClear = false, bNoBad = false;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--clear") == 0) {
            bClear = true;
            continue;
        }
        if (strcmp(argv[i], "--badblock-unsupported") == 0) {
            bNoBad = true;
            continue;
        }
        bool bKnown = false;
        for (auto &o : astOpts) {
            if (strcmp(argv[i], o.pszOpt) != 0) {
                continue;
            }
            uint64_t ull = 0;
            if (!EMU_ParseNumber(o.pszOpt, (i + 1 < argc) ? argv[i + 1] : nullptr, ull)) {
                return 1;
            }
            if (ull > UINT32_MAX) {
                fprintf(stderr, "nvrupd-emu fault: %s %s is too large\n", o.pszOpt, argv[i + 1]);
                return 1;
            }
            stNew.*o.pMember = static_cast<uint32_t>(ull);
            o.bSet = true;
            bKnown = true;
            i++;
            break;
        }
        if (!bKnown) {
            fprintf(stderr, "nvrupd-emu fault: unknown option '%s' (see nvrupd-emu --help)\n", argv[i]);
            return 1;
        }
    }
    EMU_FAULT_S stFault;
    if (EMU_FlashGetFault(strRoot, stNode.uIndex, stFault) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot read the faults of %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    bool bAny = bClear || bNoBad;
    for (const auto &o : astOpts) {
        bAny = bAny || o.bSet;
    }
    if (!bAny) {
        EMU_PrintFault(stFault);
        return (fflush(stdout) == 0) ? 0 : 1;
    }
    if (bClear) {
        stFault = EMU_FAULT_S{};
    }
    for (const auto &o : astOpts) {
        if (o.bSet) {
            stFault.*o.pMember = stNew.*o.pMember;
            if (o.pCounter != nullptr) {
                stFault.*o.pCounter = 0;
            }
        }
    }
    stFault.bBadBlockUnsupported = stFault.bBadBlockUnsupported || bNoBad;
    if (EMU_FlashSetFault(strRoot, stNode.uIndex, stFault) != 0) {
        fprintf(stderr, "nvrupd-emu fault: cannot set the faults of %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
