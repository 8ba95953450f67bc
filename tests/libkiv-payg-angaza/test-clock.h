/* KpgTestClock: a KpgClock whose readings the test sets.
 *
 * Its sources fire when the test moves boot time past their deadline with
 * kpg_test_clock_advance; the main context is not woken by that, so iterate it
 * afterwards.  Like the real clock's, a source of interval 0 never fires and a
 * source that missed several periods fires once. */
#pragma once

#include "clock.h"

G_BEGIN_DECLS

#define KPG_TYPE_TEST_CLOCK (kpg_test_clock_get_type ())
G_DECLARE_FINAL_TYPE (KpgTestClock, kpg_test_clock, KPG, TEST_CLOCK, GObject)

KpgTestClock *kpg_test_clock_new (gint64 wallclock_seconds, gint64 boottime_seconds);

void kpg_test_clock_set_wallclock_time (KpgTestClock *self, gint64 seconds);
void kpg_test_clock_set_time (KpgTestClock *self, gint64 seconds);

/* Moves both readings forward by @seconds. */
void kpg_test_clock_advance (KpgTestClock *self, gint64 seconds);

/* Makes source_new_seconds fail (G_IO_ERROR_FAILED) while @fail is TRUE. */
void kpg_test_clock_set_fail_sources (KpgTestClock *self, gboolean fail);

/* Interval of the last source asked for; G_MAXUINT when none yet. */
guint kpg_test_clock_get_last_interval (KpgTestClock *self);

G_END_DECLS
