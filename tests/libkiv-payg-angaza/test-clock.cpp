/*
 * Implements KpgClock with a wallclock and a boot time that the test sets by hand, plus GSources
 * that fire against the boot time. Each source keeps a reference on its clock and its own next
 * deadline. prepare gives no timeout, so a source can dispatch only when a main-context iteration
 * runs after the test has moved boot time to or past that deadline. source_new_seconds records
 * every interval asked for and can be told to fail instead.
 */
#include "test-clock.h"

struct _KpgTestClock
{
  GObject parent_instance;

  gint64 wallclock;
  gint64 boottime;
  gboolean fail_sources;
  // Starts at G_MAXUINT in init; set on every source_new_seconds call, even a refused one.
  guint last_interval;
};

static void kpg_test_clock_clock_iface_init (KpgClockInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpgTestClock, kpg_test_clock, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (KPG_TYPE_CLOCK, kpg_test_clock_clock_iface_init))

struct TestClockSource
{
  GSource source;
  KpgTestClock *clock;
  guint interval;
  gint64 deadline;
};

static gboolean
test_clock_source_ready (GSource *source)
{
  auto *self = reinterpret_cast<TestClockSource *> (source);
  // An interval of 0 is never ready, so such a source never dispatches.
  return self->interval > 0 && self->clock->boottime >= self->deadline;
}

static gboolean
test_clock_source_prepare (GSource *source, gint *timeout)
{
  *timeout = -1;
  // A timeout of -1 means this source never wakes the context by itself.
  return test_clock_source_ready (source);
}

static gboolean
test_clock_source_check (GSource *source)
{
  return test_clock_source_ready (source);
}

static gboolean
test_clock_source_dispatch (GSource *source, GSourceFunc callback, gpointer user_data)
{
  auto *self = reinterpret_cast<TestClockSource *> (source);

  // Skips every missed period so that it fires once. For example, deadline 60, interval 10 and
  // boot time 85 move the deadline to 70, 80, then 90.
  while (self->deadline <= self->clock->boottime)
    self->deadline += self->interval;
  if (callback == nullptr)
    return G_SOURCE_REMOVE;
  return callback (user_data);
}

static void
test_clock_source_finalize (GSource *source)
{
  auto *self = reinterpret_cast<TestClockSource *> (source);
  // Releases the clock reference taken in source_new_seconds.
  g_clear_object (&self->clock);
}

static GSourceFuncs test_clock_source_funcs = {
  test_clock_source_prepare, test_clock_source_check, test_clock_source_dispatch,
  test_clock_source_finalize, nullptr, nullptr,
};

static gint64
kpg_test_clock_get_wallclock_time (KpgClock *clock)
{
  return KPG_TEST_CLOCK (clock)->wallclock;
}

static gint64
kpg_test_clock_get_time (KpgClock *clock)
{
  return KPG_TEST_CLOCK (clock)->boottime;
}

static GSource *
kpg_test_clock_source_new_seconds (KpgClock *clock, guint interval_seconds, GError **error)
{
  auto *self = KPG_TEST_CLOCK (clock);

  self->last_interval = interval_seconds;
  if (self->fail_sources)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Test clock refuses sources");
      return nullptr;
    }

  GSource *source = g_source_new (&test_clock_source_funcs, sizeof (TestClockSource));
  auto *tsource = reinterpret_cast<TestClockSource *> (source);
  tsource->clock = KPG_TEST_CLOCK (g_object_ref (self));
  tsource->interval = interval_seconds;
  // The first deadline counts from boot time at creation: boot time 50 with interval 10 gives 60.
  tsource->deadline = self->boottime + interval_seconds;
  return source;
}

static void
kpg_test_clock_clock_iface_init (KpgClockInterface *iface)
{
  iface->get_wallclock_time = kpg_test_clock_get_wallclock_time;
  iface->get_time = kpg_test_clock_get_time;
  iface->source_new_seconds = kpg_test_clock_source_new_seconds;
}

static void
kpg_test_clock_class_init (KpgTestClockClass *)
{
}

static void
kpg_test_clock_init (KpgTestClock *self)
{
  // The other fields start at zero from GObject allocation, and fail_sources starts FALSE.
  self->last_interval = G_MAXUINT;
}

KpgTestClock *
kpg_test_clock_new (gint64 wallclock_seconds, gint64 boottime_seconds)
{
  auto *self = KPG_TEST_CLOCK (g_object_new (KPG_TYPE_TEST_CLOCK, NULL));
  self->wallclock = wallclock_seconds;
  self->boottime = boottime_seconds;
  return self;
}

void
kpg_test_clock_set_wallclock_time (KpgTestClock *self, gint64 seconds)
{
  self->wallclock = seconds;
}

void
kpg_test_clock_set_time (KpgTestClock *self, gint64 seconds)
{
  // Moving boot time backward leaves the deadlines of existing sources where they are.
  self->boottime = seconds;
}

void
kpg_test_clock_advance (KpgTestClock *self, gint64 seconds)
{
  self->wallclock += seconds;
  self->boottime += seconds;
}

void
kpg_test_clock_set_fail_sources (KpgTestClock *self, gboolean fail)
{
  self->fail_sources = fail;
}

guint
kpg_test_clock_get_last_interval (KpgTestClock *self)
{
  return self->last_interval;
}
