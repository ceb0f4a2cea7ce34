// The one wake-up of the process: a thread that has finished what another
// waits for ends that wait at once instead of letting it run out.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct PLAT_WAKE_S {
    std::mutex mtx;
    std::condition_variable cv;
    bool bWoken = false;
};

// Never destroyed: a detached thread may wake while the process exits.
PLAT_WAKE_S &PLAT_TheWake()
{
    static PLAT_WAKE_S *s_pst = new PLAT_WAKE_S;
    return *s_pst;
}

} // namespace

bool PLAT_WaitForWake(double dSeconds)
{
    PLAT_WAKE_S &st = PLAT_TheWake();
    std::unique_lock<std::mutex> lock(st.mtx);
    if (dSeconds > 0.0) {
        (void)st.cv.wait_for(lock, std::chrono::duration<double>(dSeconds), [&st] { return st.bWoken; });
    }
    // A wake-up ends one wait only, whether it came before or during it.
    bool bWoken = st.bWoken;
    st.bWoken = false;
    return bWoken;
}

void PLAT_Wake()
{
    PLAT_WAKE_S &st = PLAT_TheWake();
    {
        std::lock_guard<std::mutex> lock(st.mtx);
        st.bWoken = true;
    }
    st.cv.notify_all();
}
