/*
 * Implements KpgClock over the running system: wall-clock seconds from g_get_real_time, boot-time
 * seconds from kpg_get_boottime, and timeout sources from kpg_boottime_source_new. The instance
 * holds nothing beyond its GObject parent.
 */
#include "real-clock.h"

#include "boottime-source.h"
#include "guard.h"

/* The longest interval whose count of milliseconds still fits in a guint. */
static constexpr guint KPG_REAL_CLOCK_MAX_INTERVAL_SECONDS = G_MAXUINT32 / 1000u;
// 4294967295 / 1000 truncates to 4294967, and 4294967 * 1000 = 4294967000 still fits.
static_assert (KPG_REAL_CLOCK_MAX_INTERVAL_SECONDS == 4294967u);

struct _KpgRealClock
{
  GObject parent_instance;
};

static void kpg_real_clock_clock_iface_init (KpgClockInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpgRealClock, kpg_real_clock, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (KPG_TYPE_CLOCK,
                                                      kpg_real_clock_clock_iface_init))

static gint64
kpg_real_clock_get_wallclock_time (KpgClock *self)
{
  // A non-KpgRealClock gives -1 after the guard's report.
  KPG_RETURN_VAL_IF_FAIL (KPG_IS_REAL_CLOCK (self), -1);

  // Integer division drops the sub-second part.
  return g_get_real_time () / G_USEC_PER_SEC;
}

static gint64
kpg_real_clock_get_time (KpgClock *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPG_IS_REAL_CLOCK (self), -1);

  return kpg_get_boottime () / G_USEC_PER_SEC;
}

static GSource *
kpg_real_clock_source_new_seconds (KpgClock *self, guint interval_seconds, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPG_IS_REAL_CLOCK (self), NULL);

  // Clamping keeps seconds * 1000 from wrapping, so a longer interval fires after about 49.7 days.
  guint seconds = MIN (interval_seconds, KPG_REAL_CLOCK_MAX_INTERVAL_SECONDS);
  return kpg_boottime_source_new (seconds * 1000u, error);
}

static void
kpg_real_clock_clock_iface_init (KpgClockInterface *iface)
{
  iface->get_wallclock_time = kpg_real_clock_get_wallclock_time;
  iface->get_time = kpg_real_clock_get_time;
  iface->source_new_seconds = kpg_real_clock_source_new_seconds;
}

static void
kpg_real_clock_class_init (KpgRealClockClass *)
{
}

static void
kpg_real_clock_init (KpgRealClock *)
{
}

KpgClock *
kpg_real_clock_new (void)
{
  // The caller owns the returned reference.
  return KPG_CLOCK (g_object_new (KPG_TYPE_REAL_CLOCK, NULL));
}
