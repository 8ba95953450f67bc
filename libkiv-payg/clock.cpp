/*
 * KpgClock's public calls each check that the instance implements the interface, fetch its vtable,
 * assert that the slot is filled and forward to it. A wrong instance gives -1 or NULL; an empty
 * slot is an assertion failure.
 */
#include "clock.h"

#include "guard.h"

G_DEFINE_INTERFACE (KpgClock, kpg_clock, G_TYPE_OBJECT)

static void
kpg_clock_default_init (KpgClockInterface *)
{
}

gint64
kpg_clock_get_wallclock_time (KpgClock *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPG_IS_CLOCK (self), -1);

  KpgClockInterface *iface = KPG_CLOCK_GET_IFACE (self);
  KPG_ASSERT (iface->get_wallclock_time != NULL);
  return iface->get_wallclock_time (self);
}

gint64
kpg_clock_get_time (KpgClock *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPG_IS_CLOCK (self), -1);

  KpgClockInterface *iface = KPG_CLOCK_GET_IFACE (self);
  KPG_ASSERT (iface->get_time != NULL);
  return iface->get_time (self);
}

GSource *
kpg_clock_source_new_seconds (KpgClock *self, guint interval_seconds, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPG_IS_CLOCK (self), NULL);
  // A caller must pass an unset error so the implementation can fill it.
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, NULL);

  KpgClockInterface *iface = KPG_CLOCK_GET_IFACE (self);
  KPG_ASSERT (iface->source_new_seconds != NULL);
  return iface->source_new_seconds (self, interval_seconds, error);
}
