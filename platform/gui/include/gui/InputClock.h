// The user's last input as the process knows it: the text GUI stamps each
// command it reads; the panel core reads the stamp for the user's idle time.
// Times are milliseconds of the monotonic clock; 0 means no input yet, so a
// panel nobody has touched counts as idle since the clock's start rather
// than inventing activity.
#pragma once

#include <cstdint>

namespace PanelInputClock {
// Milliseconds of the monotonic clock (CLOCK_MONOTONIC).
uint64_t NowMs();
// Stamps an input now.
void Touch();
// The last input's stamp (0: none yet).
uint64_t LastInputMs();
// Sets the stamp to a given time (tests).
void SetLastInputMs(uint64_t ms);
}  // namespace PanelInputClock
