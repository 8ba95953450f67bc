/* Boot-time clock readings and main-loop timers on CLOCK_BOOTTIME.
 *
 * CLOCK_BOOTTIME is monotonic and keeps counting while the machine is
 * suspended, so a deadline measured on it is met even across a sleep. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Current time on CLOCK_BOOTTIME in microseconds.  A clock that cannot be read
 * is fatal. */
gint64 kpg_get_boottime (void);

/* A new periodic source (full reference, unattached, no callback) that
 * dispatches every @interval_ms milliseconds of boot time, the first time one
 * interval after creation.  An interval of 0 leaves the timer disarmed: the
 * source never dispatches.  The callback is an ordinary GSourceFunc and runs
 * once per dispatch, however many periods passed meanwhile. */
GSource *kpg_boottime_source_new (guint interval_ms, GError **error);

G_END_DECLS
