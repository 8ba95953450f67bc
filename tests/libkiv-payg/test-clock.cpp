/*
 * Tests the KpgClock interface wrappers and the real clock built on it. TestClock is a minimal
 * GObject that implements the interface with fixed return values and a call counter, which lets a
 * test tell whether a wrapper reached the implementation or stopped at its guard. The wrapper
 * tests pass NULL, a plain GObject, a preset error or a cleared vtable slot, and check the
 * critical message and the fallback result. Cleared slots are tested in a subprocess, because the
 * interface struct is shared by every TestClock. The real-clock tests check its type hierarchy,
 * the interval clamping of its timer sources, and its readings against time() and CLOCK_BOOTTIME.
 */
#include <ctime>
#include <sys/timerfd.h>

#include <glib-object.h>

#include "boottime-source-private.h"
#include "clock.h"
#include "real-clock.h"

/* A clock that counts the calls that reach it. */
#define TEST_TYPE_CLOCK (test_clock_get_type ())
G_DECLARE_FINAL_TYPE (TestClock, test_clock, TEST, CLOCK, GObject)

struct _TestClock
{
  GObject parent_instance;
  // Incremented by each of the three interface slots. The wrappers never touch it, so it counts
  // only calls that passed their guards.
  guint calls;
};

static void test_clock_iface_init (KpgClockInterface *iface);

// Registers TestClock as a GObject subclass implementing KPG_TYPE_CLOCK, filled in by
// test_clock_iface_init.
G_DEFINE_FINAL_TYPE_WITH_CODE (TestClock, test_clock, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (KPG_TYPE_CLOCK, test_clock_iface_init))

static gint64
test_clock_get_wallclock_time (KpgClock *self)
{
  TEST_CLOCK (self)->calls++;
  // The fixed values 1000 and 2000 let the dispatch test see which slot each wrapper reached.
  return 1000;
}

static gint64
test_clock_get_time (KpgClock *self)
{
  TEST_CLOCK (self)->calls++;
  return 2000;
}

static GSource *
test_clock_source_new_seconds (KpgClock *self, guint, GError **)
{
  TEST_CLOCK (self)->calls++;
  // Ignores the interval and returns an idle source, because the dispatch test only checks that
  // some source comes back.
  return g_idle_source_new ();
}

static void
test_clock_iface_init (KpgClockInterface *iface)
{
  iface->get_wallclock_time = test_clock_get_wallclock_time;
  iface->get_time = test_clock_get_time;
  iface->source_new_seconds = test_clock_source_new_seconds;
}

static void
test_clock_class_init (TestClockClass *)
{
}

static void
test_clock_init (TestClock *)
{
}

static void
test_types (void)
{
  g_autoptr(KpgClock) clock = kpg_real_clock_new ();

  g_assert_cmpstr (g_type_name (KPG_TYPE_CLOCK), ==, "KpgClock");
  g_assert_cmpstr (g_type_name (KPG_TYPE_REAL_CLOCK), ==, "KpgRealClock");
  g_assert_true (G_TYPE_IS_INTERFACE (KPG_TYPE_CLOCK));
  g_assert_true (KPG_IS_CLOCK (clock));
  g_assert_true (KPG_IS_REAL_CLOCK (clock));
  // KpgRealClock derives directly from GObject and implements exactly one interface, KpgClock.
  g_assert_cmpuint (g_type_parent (KPG_TYPE_REAL_CLOCK), ==, G_TYPE_OBJECT);

  guint n = 0;
  g_autofree GType *ifaces = g_type_interfaces (KPG_TYPE_REAL_CLOCK, &n);
  g_assert_cmpuint (n, ==, 1);
  g_assert_cmpuint (ifaces[0], ==, KPG_TYPE_CLOCK);
}

/* Each wrapper, called with something that is not a clock. */
static void
test_wrapper_guards (void)
{
  // A plain GObject fails the KPG_IS_CLOCK check just as NULL does, so both go through the same
  // loop.
  g_autoptr(GObject) not_a_clock = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  KpgClock *bad[] = { NULL, (KpgClock *) not_a_clock };

  for (KpgClock *self : bad)
    {
      g_autoptr(GError) error = NULL;

      g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                             "kpg_clock_get_wallclock_time: assertion 'KPG_IS_CLOCK (self)' failed");
      // After a failed guard, the time readings return -1 and the source constructor returns NULL,
      // each logging a critical under the library's domain.
      g_assert_cmpint (kpg_clock_get_wallclock_time (self), ==, -1);
      g_test_assert_expected_messages ();

      g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                             "kpg_clock_get_time: assertion 'KPG_IS_CLOCK (self)' failed");
      g_assert_cmpint (kpg_clock_get_time (self), ==, -1);
      g_test_assert_expected_messages ();

      g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                             "kpg_clock_source_new_seconds: assertion 'KPG_IS_CLOCK (self)' failed");
      g_assert_null (kpg_clock_source_new_seconds (self, 1, &error));
      g_test_assert_expected_messages ();
      // A guard failure leaves the error location unset.
      g_assert_no_error (error);
    }
}

static void
test_wrapper_dispatch_and_error_guard (void)
{
  g_autoptr(TestClock) clock = TEST_CLOCK (g_object_new (TEST_TYPE_CLOCK, NULL));
  KpgClock *self = KPG_CLOCK (clock);

  g_assert_cmpint (kpg_clock_get_wallclock_time (self), ==, 1000);
  g_assert_cmpint (kpg_clock_get_time (self), ==, 2000);
  GSource *source = kpg_clock_source_new_seconds (self, 5, NULL);
  g_assert_nonnull (source);
  g_source_unref (source);
  // Three calls, one per wrapper, show that each wrapper dispatched to its TestClock slot. A NULL
  // error location is accepted.
  g_assert_cmpuint (clock->calls, ==, 3);

  /* An error already set stops the call before the implementation. */
  GError *error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_clock_source_new_seconds: assertion 'error == NULL || *error == NULL' failed");
  // The preset-error check fires before dispatch, so calls stays at 3 and the caller's error keeps
  // its domain, code and message.
  g_assert_null (kpg_clock_source_new_seconds (self, 5, &error));
  g_test_assert_expected_messages ();
  g_assert_cmpuint (clock->calls, ==, 3);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "earlier");
  g_error_free (error);
}

// One missing-slot case: the slot to clear, and the glob that the failing child's stderr must
// match.
struct MissingSlot
{
  const char *slot;
  const char *message;
};

static constexpr MissingSlot missing_slots[] = {
  { "get_wallclock_time", "*iface->get_wallclock_time != NULL*" },
  { "get_time", "*iface->get_time != NULL*" },
  { "source_new_seconds", "*iface->source_new_seconds != NULL*" },
};

static void
test_missing_slot (gconstpointer data)
{
  const auto *c = static_cast<const MissingSlot *> (data);

  // In the child, clears one slot of the TestClock interface struct and calls its wrapper, which
  // must fail. The struct is shared by the whole type, so this change would break later tests if
  // it were made in the parent process.
  if (g_test_subprocess ())
    {
      g_autoptr(GObject) object = G_OBJECT (g_object_new (TEST_TYPE_CLOCK, NULL));
      auto *iface = static_cast<KpgClockInterface *> (
        g_type_interface_peek (G_OBJECT_GET_CLASS (object), KPG_TYPE_CLOCK));
      if (g_str_equal (c->slot, "get_wallclock_time"))
        {
          iface->get_wallclock_time = NULL;
          kpg_clock_get_wallclock_time (KPG_CLOCK (object));
        }
      else if (g_str_equal (c->slot, "get_time"))
        {
          iface->get_time = NULL;
          kpg_clock_get_time (KPG_CLOCK (object));
        }
      else
        {
          iface->source_new_seconds = NULL;
          kpg_clock_source_new_seconds (KPG_CLOCK (object), 1, NULL);
        }
      return;
    }

  // Re-runs this same test path in a child process. The parent asserts that the child failed and
  // that its stderr matches the slot's message.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr (c->message);
}

/* The real clock's own slots refuse an object of another type. */
static void
test_real_clock_slot_guards (void)
{
  g_autoptr(KpgClock) real = kpg_real_clock_new ();
  g_autoptr(KpgClock) other = KPG_CLOCK (g_object_new (TEST_TYPE_CLOCK, NULL));
  // Calls the real clock's slots directly through its interface struct, skipping the wrappers, to
  // reach each implementation's own type check.
  KpgClockInterface *iface = KPG_CLOCK_GET_IFACE (real);

  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_real_clock_get_wallclock_time: assertion 'KPG_IS_REAL_CLOCK (self)' failed");
  // The real clock's slots reject a KpgClock that is not a KpgRealClock, logging a critical and
  // returning -1 or NULL.
  g_assert_cmpint (iface->get_wallclock_time (other), ==, -1);
  g_test_assert_expected_messages ();

  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_real_clock_get_time: assertion 'KPG_IS_REAL_CLOCK (self)' failed");
  g_assert_cmpint (iface->get_time (other), ==, -1);
  g_test_assert_expected_messages ();

  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_real_clock_source_new_seconds: assertion 'KPG_IS_REAL_CLOCK (self)' failed");
  g_assert_null (iface->source_new_seconds (other, 1, NULL));
  g_test_assert_expected_messages ();
}

static void
test_real_clock_interval_clamp (void)
{
  // Each case pairs a requested interval in seconds with the interval the timerfd is armed with.
  // Values up to 4294967 pass through unchanged. Anything larger, up to G_MAXUINT, is armed at
  // 4294967.
  static constexpr struct
  {
    guint requested;
    time_t armed;
  } cases[] = {
    { 0, 0 },
    { 1, 1 },
    { 3600, 3600 },
    { 4294967, 4294967 },
    { 4294968, 4294967 },
    { 5000000, 4294967 },
    { G_MAXUINT, 4294967 },
  };
  g_autoptr(KpgClock) clock = kpg_real_clock_new ();

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      g_test_message ("interval %u s", c.requested);

      // The source is never attached: only its timerfd settings are inspected before the unref.
      GSource *source = kpg_clock_source_new_seconds (clock, c.requested, &error);
      g_assert_no_error (error);
      g_assert_nonnull (source);

      struct itimerspec timer;
      g_assert_cmpint (timerfd_gettime (kpg_boottime_source_get_fd (source), &timer), ==, 0);
      g_assert_cmpint (timer.it_interval.tv_sec, ==, c.armed);
      g_assert_cmpint (timer.it_interval.tv_nsec, ==, 0);
      /* First expiry is one period away (less the time since arming). */
      g_assert_cmpint (timer.it_value.tv_sec, <=, c.armed);
      // For an armed interval of 0 or 1 s the lower bound would be 0 or less, so it is checked
      // only above 1 s.
      if (c.armed > 1)
        g_assert_cmpint (timer.it_value.tv_sec, >=, c.armed - 1);
      g_source_unref (source);
    }
}

static void
test_real_clock_readings (void)
{
  g_autoptr(KpgClock) clock = kpg_real_clock_new ();
  g_autoptr(KpgClock) another = kpg_real_clock_new ();
  struct timespec ts;

  // get_time counts whole seconds of CLOCK_BOOTTIME. t0 lies within one second of the direct
  // reading, and readings from two instances never go backwards.
  g_assert_cmpint (clock_gettime (CLOCK_BOOTTIME, &ts), ==, 0);
  gint64 t0 = kpg_clock_get_time (clock);
  gint64 t1 = kpg_clock_get_time (another);
  gint64 t2 = kpg_clock_get_time (clock);
  g_assert_cmpint (t0, >=, ts.tv_sec);
  g_assert_cmpint (t0, <=, ts.tv_sec + 1);
  g_assert_cmpint (t1, >=, t0);
  g_assert_cmpint (t2, >=, t1);

  // The wall clock also counts whole seconds. One second of slack is allowed below the time()
  // taken just before.
  time_t before = time (NULL);
  gint64 wall = kpg_clock_get_wallclock_time (clock);
  time_t after = time (NULL);
  g_assert_cmpint (wall, >=, before - 1);
  g_assert_cmpint (wall, <=, after);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/time/clock/types", test_types);
  g_test_add_func ("/time/clock/wrapper-guards", test_wrapper_guards);
  g_test_add_func ("/time/clock/wrapper-dispatch", test_wrapper_dispatch_and_error_guard);
  // Registers one missing-slot test per table row and passes the row's address as test data. The
  // table is static, so that address stays valid while the tests run.
  for (const auto &c : missing_slots)
    {
      g_autofree char *path = g_strdup_printf ("/time/clock/missing-slot/%s", c.slot);
      g_test_add_data_func (path, &c, test_missing_slot);
    }
  g_test_add_func ("/time/real-clock/slot-guards", test_real_clock_slot_guards);
  g_test_add_func ("/time/real-clock/interval-clamp", test_real_clock_interval_clamp);
  g_test_add_func ("/time/real-clock/readings", test_real_clock_readings);
  return g_test_run ();
}
