/* Test seam of the hardware clock upkeep.  Not for use outside the tests.
 * The device itself is replaced through rtc-private.h. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Resets the process-wide state: the descriptor is forgotten without being
 * closed (it belonged to the previous RTC operations), a queued update and
 * the periodic refresh are removed, and the "failure reported" mark is
 * cleared. */
void payg_hwclock_reset_for_testing (void);

G_END_DECLS
