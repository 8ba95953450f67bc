/*
 * Checks the boot-time timer source and the boot-time clock reading. Each test builds a source
 * with kpg_boottime_source_new, reads its timer descriptor back with timerfd_gettime, attaches it
 * to the default main context, and spins that context through run_for or its own loop until
 * count_cb records a firing. A Counter is shared by pointer between a test and count_cb, so it
 * must outlive the attached source; each test destroys and unrefs its own source. The readings
 * test brackets kpg_get_boottime between direct CLOCK_BOOTTIME reads.
 */
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/timerfd.h>

#include <glib.h>

#include "boottime-source.h"
#include "boottime-source-private.h"

// Per-test record passed to count_cb as user data. The result field is what the callback returns,
// so G_SOURCE_REMOVE makes the source fire once. A non-NULL loop makes the first firing end the
// run.
struct Counter
{
  guint fired = 0;
  gint64 first_fired_us = 0;
  gboolean result = G_SOURCE_CONTINUE;
  GMainLoop *loop = NULL;
};

static gboolean
count_cb (gpointer user_data)
{
  auto *counter = static_cast<Counter *> (user_data);

  // The post-increment compares the old count, so only the first firing stores its monotonic
  // timestamp.
  if (counter->fired++ == 0)
    counter->first_fired_us = g_get_monotonic_time ();
  if (counter->loop != NULL)
    g_main_loop_quit (counter->loop);
  return counter->result;
}

// Timeout callback that ends a loop and removes itself, so each guard timeout fires at most once.
static gboolean
quit_cb (gpointer user_data)
{
  g_main_loop_quit (static_cast<GMainLoop *> (user_data));
  return G_SOURCE_REMOVE;
}

/* Runs the default main context for @ms milliseconds. */
static void
run_for (guint ms)
{
  // The quit timeout is the only thing that stops this loop. Sources attached to the default
  // context dispatch in the meantime.
  g_autoptr(GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  g_timeout_add (ms, quit_cb, loop);
  g_main_loop_run (loop);
}

// fcntl F_GETFD fails with EBADF only for a closed descriptor. Any other error still counts the
// descriptor as open.
static gboolean
fd_is_open (int fd)
{
  return fcntl (fd, F_GETFD) != -1 || errno != EBADF;
}

static void
test_zero_never_fires (void)
{
  g_autoptr(GError) error = NULL;
  Counter counter;

  // A period of 0 must give a source whose timerfd is disarmed, with all four itimerspec fields
  // reading back as zero.
  GSource *source = kpg_boottime_source_new (0, &error);
  g_assert_no_error (error);
  g_assert_nonnull (source);

  struct itimerspec timer;
  g_assert_cmpint (timerfd_gettime (kpg_boottime_source_get_fd (source), &timer), ==, 0);
  g_assert_cmpint (timer.it_value.tv_sec, ==, 0);
  g_assert_cmpint (timer.it_value.tv_nsec, ==, 0);
  g_assert_cmpint (timer.it_interval.tv_sec, ==, 0);
  g_assert_cmpint (timer.it_interval.tv_nsec, ==, 0);

  g_source_set_callback (source, count_cb, &counter, NULL);
  g_source_attach (source, NULL);
  // 300 ms of running shows that the disarmed source never dispatches.
  run_for (300);
  g_assert_cmpuint (counter.fired, ==, 0);

  g_source_destroy (source);
  g_source_unref (source);
}

static void
test_one_shot_closes_descriptor (void)
{
  g_autoptr(GError) error = NULL;
  Counter counter;
  // Returning G_SOURCE_REMOVE from the first dispatch destroys the source.
  counter.result = G_SOURCE_REMOVE;

  GSource *source = kpg_boottime_source_new (20, &error);
  g_assert_no_error (error);
  int fd = kpg_boottime_source_get_fd (source);
  g_assert_cmpint (fd, >=, 0);
  // The descriptor must be both close-on-exec and non-blocking.
  g_assert_cmpint (fcntl (fd, F_GETFD) & FD_CLOEXEC, ==, FD_CLOEXEC);
  g_assert_cmpint (fcntl (fd, F_GETFL) & O_NONBLOCK, ==, O_NONBLOCK);

  g_source_set_callback (source, count_cb, &counter, NULL);
  g_source_attach (source, NULL);
  /* The timer keeps expiring every 20 ms, but the callback ended it. */
  run_for (250);
  // With a 20 ms period, 250 ms would give roughly a dozen expiries. A count of 1 shows the
  // callback's REMOVE ended the source after its first dispatch.
  g_assert_cmpuint (counter.fired, ==, 1);
  g_assert_true (g_source_is_destroyed (source));

  /* The main context has let go; ours is the last reference. */
  g_assert_true (fd_is_open (fd));
  g_source_unref (source);
  // Dropping the last reference must close the timerfd, so the same number reads as closed
  // afterwards.
  g_assert_false (fd_is_open (fd));
}

static void
test_period_lower_bound (void)
{
  g_autoptr(GError) error = NULL;
  g_autoptr(GMainLoop) loop = g_main_loop_new (NULL, FALSE);
  Counter counter;
  // Setting loop makes count_cb stop the run at the first firing.
  counter.loop = loop;

  // start is taken before the source exists, so the measured delay covers the whole first period.
  gint64 start = g_get_monotonic_time ();
  GSource *source = kpg_boottime_source_new (1500, &error);
  g_assert_no_error (error);

  struct itimerspec timer;
  g_assert_cmpint (timerfd_gettime (kpg_boottime_source_get_fd (source), &timer), ==, 0);
  // 1500 ms is armed as 1 s plus 500000000 ns, showing milliseconds split into seconds and
  // nanoseconds.
  g_assert_cmpint (timer.it_interval.tv_sec, ==, 1);
  g_assert_cmpint (timer.it_interval.tv_nsec, ==, 500000000);

  g_source_set_callback (source, count_cb, &counter, NULL);
  g_source_attach (source, NULL);
  // Guard so that a source that never fires fails the test after 30 s instead of hanging. It is
  // removed once the loop returns, because the first firing ended the loop.
  guint guard = g_timeout_add_seconds (30, quit_cb, loop);
  g_main_loop_run (loop);
  g_source_remove (guard);

  g_assert_cmpuint (counter.fired, ==, 1);
  // The first firing comes no earlier than 1500 ms after start, so the first expiry is a full
  // period away.
  g_assert_cmpint (counter.first_fired_us - start, >=, 1500 * G_TIME_SPAN_MILLISECOND);

  g_source_destroy (source);
  g_source_unref (source);
}

static void
test_dispatch_without_callback (void)
{
  g_autoptr(GError) error = NULL;

  GSource *source = kpg_boottime_source_new (10, &error);
  g_assert_no_error (error);
  g_source_attach (source, NULL);

  // With no callback set, dispatch must log this warning, and the source then ends up destroyed.
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                         "Boottime source dispatched without callback. "
                         "You must call g_source_set_callback().");
  // Iterates until the source is destroyed, bounded by a 10 s deadline so a source that stays
  // alive cannot hang the test.
  gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  while (!g_source_is_destroyed (source) && g_get_monotonic_time () < deadline)
    g_main_context_iteration (NULL, TRUE);
  g_test_assert_expected_messages ();
  g_assert_true (g_source_is_destroyed (source));

  g_source_unref (source);
}

static void
test_boottime_readings (void)
{
  struct timespec before, after;

  g_assert_cmpint (clock_gettime (CLOCK_BOOTTIME, &before), ==, 0);
  gint64 first = kpg_get_boottime ();
  gint64 second = kpg_get_boottime ();
  g_assert_cmpint (clock_gettime (CLOCK_BOOTTIME, &after), ==, 0);

  // Converts both readings to microseconds, truncating the nanoseconds. For example, 5 s and 1999
  // ns gives 5000001 us.
  gint64 lo = (gint64) before.tv_sec * G_USEC_PER_SEC + before.tv_nsec / 1000;
  gint64 hi = (gint64) after.tv_sec * G_USEC_PER_SEC + after.tv_nsec / 1000;
  g_assert_cmpint (first, >=, lo);
  g_assert_cmpint (second, >=, first);
  g_assert_cmpint (second, <=, hi);

  /* Boot time runs at least as far as the monotonic clock. */
  gint64 mono0 = g_get_monotonic_time ();
  gint64 boot0 = kpg_get_boottime ();
  g_usleep (50 * G_TIME_SPAN_MILLISECOND);
  gint64 boot1 = kpg_get_boottime ();
  gint64 mono1 = g_get_monotonic_time ();
  // Across a 50 ms sleep, boot time must advance at least 50 ms and at most the monotonic span
  // plus one second of slack.
  g_assert_cmpint (boot1 - boot0, >=, 50 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpint (boot1 - boot0, <=, mono1 - mono0 + G_TIME_SPAN_SECOND);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/time/boottime/zero-never-fires", test_zero_never_fires);
  g_test_add_func ("/time/boottime/one-shot-closes-descriptor", test_one_shot_closes_descriptor);
  g_test_add_func ("/time/boottime/period-lower-bound", test_period_lower_bound);
  g_test_add_func ("/time/boottime/dispatch-without-callback", test_dispatch_without_callback);
  g_test_add_func ("/time/boottime/readings", test_boottime_readings);
  return g_test_run ();
}
