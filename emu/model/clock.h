// Time on an emulated device: every pause, of the update tool or of the
// device's own shell, is scaled by $NVRUPD_TIMESCALE (default 1), so that a
// rehearsal need not wait the device's real seconds.
#pragma once

// The scale read from NVRUPD_TIMESCALE: 1 when unset, empty, not a number,
// negative or not finite.
[[nodiscard]] double EMU_TimeScale();

// Waits dSeconds (already scaled) of real time, through interruptions.
void EMU_PauseScaled(double dSeconds);
