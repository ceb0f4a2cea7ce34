// The progress line of long passes over large files: on a terminal only, and
// only for files large enough to take a noticeable time.
#include "tools/fwpkg.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

bool g_bFwpkgQuiet = false;

namespace {

std::atomic<FWPKG_Meter *> g_pMeter{nullptr};
std::mutex g_mtxPrint;

} // namespace

FWPKG_Meter::FWPKG_Meter(const char *pszWhat, uint64_t ullTotal) : m_pszWhat(pszWhat), m_ullTotal(ullTotal)
{
    m_bOn = !g_bFwpkgQuiet && ullTotal >= FWPKG_METER_MIN && isatty(STDERR_FILENO) == 1;
    FWPKG_Meter *pNone = nullptr;
    // One meter at a time; an inner pass (the CRC of a verify) shows in the outer one's place.
    if (m_bOn && !g_pMeter.compare_exchange_strong(pNone, this)) {
        m_bOn = false;
    }
    if (m_bOn) {
        Show(0);
    }
}

FWPKG_Meter::~FWPKG_Meter()
{
    if (!m_bOn) {
        return;
    }
    g_pMeter.store(nullptr);
    std::lock_guard<std::mutex> lock(g_mtxPrint);
    fputc('\n', stderr);
}

void FWPKG_Meter::Add(uint64_t ullBytes)
{
    FWPKG_Meter *p = g_pMeter.load();
    if (p == nullptr) {
        return;
    }
    uint64_t ullDone = p->m_ullDone.fetch_add(ullBytes) + ullBytes;
    if (p->Percent(ullDone) > p->m_iShown.load()) {
        p->Show(ullDone);
    }
}

int FWPKG_Meter::Percent(uint64_t ullDone) const
{
    return ullDone >= m_ullTotal ? 100 : static_cast<int>(ullDone * 100 / m_ullTotal);
}

void FWPKG_Meter::Show(uint64_t ullDone)
{
    // Threads report out of order: the line only ever moves forward.
    std::lock_guard<std::mutex> lock(g_mtxPrint);
    ullDone = std::max(ullDone, m_ullDone.load());
    const int iPercent = Percent(ullDone);
    if (iPercent <= m_iShown.load() && ullDone != 0) {
        return;
    }
    m_iShown.store(iPercent);
    const uint64_t ullMiB = 1u << 20;
    fprintf(stderr, "\rfwpkg: %s %3d%% (%llu of %llu MiB)", m_pszWhat, iPercent,
            static_cast<unsigned long long>(((ullDone < m_ullTotal ? ullDone : m_ullTotal) + ullMiB / 2) / ullMiB),
            static_cast<unsigned long long>((m_ullTotal + ullMiB / 2) / ullMiB));
    fflush(stderr);
}
