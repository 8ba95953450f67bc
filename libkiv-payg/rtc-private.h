/* Test seam of the hardware clock (rtc.h).  The program never includes this
 * header. */
#pragma once

#include "rtc.h"

G_BEGIN_DECLS

/* Replaces the operations; NULL puts back the real ones.  The table is
 * borrowed and must outlive its use.  A descriptor opened through the
 * previous table is not closed: tests that keep one (the hardware clock
 * upkeep) also call payg_hwclock_reset_for_testing(). */
void kpg_rtc_set_ops_for_testing (const KpgRtcOps *ops);

G_END_DECLS
