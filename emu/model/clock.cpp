/*
 * Parses a multiplier from the environment afresh on each call, and sleeps for a duration without
 * applying that multiplier itself.
 */
#include "emu/model/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

double EMU_TimeScale()
{
    const char *psz = getenv("NVRUPD_TIMESCALE");
    if (psz == nullptr || psz[0] == '\0') {
        return 1.0;
    }
    char *pszEnd = nullptr;
    double d = strtod(psz, &pszEnd);
    // Trailing text is tolerated: "0.5x" gives 0.5.
    if (pszEnd == psz || !std::isfinite(d) || d < 0.0) {
        return 1.0;
    }
    return d;
}

void EMU_PauseScaled(double dSeconds)
{
    // The negated test also catches NaN.
    if (!(dSeconds > 0.0)) {
        return;
    }
    struct timespec stReq;
    stReq.tv_sec = static_cast<time_t>(dSeconds);
    stReq.tv_nsec = static_cast<long>((dSeconds - static_cast<double>(stReq.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time left in stReq, so each retry waits only for the
    // remainder.
    while (nanosleep(&stReq, &stReq) != 0 && errno == EINTR) {
    }
}
