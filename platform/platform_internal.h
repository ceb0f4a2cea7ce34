// Shared between the two backends of the platform layer; not for callers.
#pragma once

// Waits dSeconds of real time or until PLAT_Wake, whichever comes first; true
// when woken (a wake-up that came before the wait ends it at once).
[[nodiscard]] bool PLAT_WaitForWake(double dSeconds);
