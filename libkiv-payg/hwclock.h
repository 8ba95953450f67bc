/* Hardware clock upkeep: keeps the RTC in step with the system clock.
 *
 * Process-wide.  Until payg_hwclock_init has opened the RTC,
 * payg_hwclock_queue_update does nothing. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Opens the RTC, checks that it is not behind the system clock and starts a
 * periodic refresh.  FALSE, after a warning, when any step fails. */
gboolean payg_hwclock_init (void);

/* Asks for the RTC to be set from the system clock from an idle callback on
 * the default main context.  Requests made while one is queued are absorbed
 * by it. */
void payg_hwclock_queue_update (void);

G_END_DECLS
