/* KpgClock: boot-time seconds, wall-clock seconds and boot-time timer sources. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define KPG_TYPE_CLOCK (kpg_clock_get_type ())
G_DECLARE_INTERFACE (KpgClock, kpg_clock, KPG, CLOCK, GObject)

struct _KpgClockInterface
{
  /* This must stay the first member: GLib reaches the interface struct through it. */
  GTypeInterface g_iface;

  gint64 (*get_wallclock_time) (KpgClock *self);
  gint64 (*get_time) (KpgClock *self);
  /* The wrappers in clock.cpp do not check a slot before calling it; they assert that it is not
     NULL, so an implementing type must fill all three. */
  GSource *(*source_new_seconds) (KpgClock *self, guint interval_seconds, GError **error);
};

gint64 kpg_clock_get_wallclock_time (KpgClock *self);
gint64 kpg_clock_get_time (KpgClock *self);
GSource *kpg_clock_source_new_seconds (KpgClock *self, guint interval_seconds, GError **error);

G_END_DECLS
