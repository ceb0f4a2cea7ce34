// sleep of the emulated device: the device shell's pauses (those of the reboot
// line after a failed direct install) take the scaled time the update tool's
// own pauses take. The call itself is recorded like every tool's.
#include "emu/model/clock.h"
#include "emu/tools/tool_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Seconds as the device's sleep takes them: digits, optionally a fraction.
bool EMU_ParseSeconds(const char *psz, double &dSeconds)
{
    size_t uInt = strspn(psz, "0123456789");
    const char *pszRest = psz + uInt;
    size_t uFrac = 0;
    if (*pszRest == '.') {
        uFrac = strspn(pszRest + 1, "0123456789");
        pszRest += 1 + uFrac;
    }
    if (uInt + uFrac == 0 || *pszRest != '\0') {
        return false;
    }
    dSeconds = strtod(psz, nullptr);
    return true;
}

} // namespace

int EMU_SleepMain(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "Usage: sleep N\n");
        return 1;
    }
    double dTotal = 0;
    for (int i = 1; i < argc; i++) {
        double d = 0;
        if (!EMU_ParseSeconds(argv[i], d)) {
            fprintf(stderr, "sleep: invalid number '%s'\n", argv[i]);
            return 1;
        }
        dTotal += d;
    }
    EMU_PauseScaled(dTotal * EMU_TimeScale());
    return 0;
}
