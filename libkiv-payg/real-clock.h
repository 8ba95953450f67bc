/* KpgRealClock: the KpgClock of the running system. */
#pragma once

#include "clock.h"

G_BEGIN_DECLS

#define KPG_TYPE_REAL_CLOCK (kpg_real_clock_get_type ())
G_DECLARE_FINAL_TYPE (KpgRealClock, kpg_real_clock, KPG, REAL_CLOCK, GObject)

/* A new real clock (full reference).  It holds no state: every instance gives
 * the same readings. */
KpgClock *kpg_real_clock_new (void);

G_END_DECLS
