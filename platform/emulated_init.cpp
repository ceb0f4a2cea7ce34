// The emulated init process (placeholder until the emulator's init lands).
#include "platform/platform.h"

int PLAT_SignalInit(int iSignal)
{
    (void)iSignal;
    return 0;
}
