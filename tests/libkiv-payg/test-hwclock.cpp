/*
 * Tests the hardware-clock module against a fake RTC that is installed through
 * kpg_rtc_set_ops_for_testing, whose four callbacks read and write the static fake record. Each
 * test first calls reset_fake. It then calls payg_hwclock_init, which opens /dev/rtc and reports
 * whether the RTC agrees with the fake system time. Next it queues updates and drains the default
 * main context so the deferred write runs. The fake counts opens and writes and keeps the last
 * written time, so tests can check how many writes reached the device and what they carried. Each
 * test ends by clearing the ops and resetting the module.
 */
#include <cerrno>
#include <cstring>

#include <glib.h>

#include "hwclock-private.h"
#include "hwclock.h"
#include "rtc-private.h"

/* A fake RTC: the test sets its time and the system time. */
static struct
{
  // Failure switches: when one is set, the matching callback sets errno and returns -1 instead of
  // acting.
  gboolean open_fails;
  gboolean read_fails;
  gboolean set_fails;
  // The RTC's time in seconds since the epoch, UTC; fake_set_time overwrites it so a later read
  // sees the written value.
  time_t rtc;
  // System time returned by fake_now; an update copies this value into the RTC.
  time_t now;
  guint n_opens;
  // Rises before the failure check, so failed writes are counted too.
  guint n_sets;
  time_t last_set;
} fake;

// Arbitrary descriptor returned by fake_open; the read and set callbacks assert that they get it
// back.
static constexpr int FAKE_FD = 1234;

static int
fake_open (const char *path, int)
{
  g_assert_cmpstr (path, ==, "/dev/rtc");
  fake.n_opens++;
  if (fake.open_fails)
    {
      errno = ENOENT;
      return -1;
    }
  return FAKE_FD;
}

static int
fake_read_time (int fd, struct rtc_time *tm)
{
  g_assert_cmpint (fd, ==, FAKE_FD);
  if (fake.read_fails)
    {
      errno = EIO;
      return -1;
    }
  // Splits fake.rtc into UTC calendar fields; the memset leaves the rtc_time fields not copied,
  // such as the weekday, at zero.
  struct tm t;
  gmtime_r (&fake.rtc, &t);
  memset (tm, 0, sizeof *tm);
  tm->tm_sec = t.tm_sec;
  tm->tm_min = t.tm_min;
  tm->tm_hour = t.tm_hour;
  tm->tm_mday = t.tm_mday;
  tm->tm_mon = t.tm_mon;
  tm->tm_year = t.tm_year;
  return 0;
}

static int
fake_set_time (int fd, const struct rtc_time *tm)
{
  g_assert_cmpint (fd, ==, FAKE_FD);
  fake.n_sets++;
  if (fake.set_fails)
    {
      errno = EIO;
      return -1;
    }
  struct tm t = {};
  t.tm_sec = tm->tm_sec;
  t.tm_min = tm->tm_min;
  t.tm_hour = tm->tm_hour;
  t.tm_mday = tm->tm_mday;
  t.tm_mon = tm->tm_mon;
  t.tm_year = tm->tm_year;
  // timegm is the UTC inverse of the gmtime_r in fake_read_time, so a written time reads back
  // unchanged.
  fake.last_set = timegm (&t);
  fake.rtc = fake.last_set;
  return 0;
}

static time_t
fake_now (void)
{
  return fake.now;
}

// Positional initialiser, so the order must match the fields of KpgRtcOps.
static const KpgRtcOps fake_ops = { fake_open, fake_read_time, fake_set_time, fake_now };

static void
reset_fake (time_t now, time_t rtc)
{
  // Clears counters, flags and last_set, then installs the fake and resets the module so every
  // test starts uninitialised.
  memset (&fake, 0, sizeof fake);
  fake.now = now;
  fake.rtc = rtc;
  kpg_rtc_set_ops_for_testing (&fake_ops);
  payg_hwclock_reset_for_testing ();
}

static void
run_pending (void)
{
  // Dispatches every ready source of the default context without blocking, so queued updates have
  // run before the asserts.
  while (g_main_context_iteration (NULL, FALSE))
    ;
}

static void
test_buckets (void)
{
  // The expected result does not follow the gap alone. 1048576 against 1048575 is one second apart
  // yet out of step, while 1048575 against 524288 is about six days apart and in step. An RTC a
  // year ahead is in step, but one 1048576 seconds behind is not.
  const struct
  {
    time_t now;
    time_t rtc;
    gboolean in_step;
  } cases[] = {
    { 1048576, 1048575, FALSE },            /* one second apart, next bucket */
    { 1048575, 524288, TRUE },              /* about six days apart, same bucket */
    { 1700000000, 1700000000 + 31536000, TRUE }, /* RTC a year ahead */
    { 1700000000, 1700000000 - 2 * 524288, FALSE },
  };

  for (const auto &c : cases)
    {
      reset_fake (c.now, c.rtc);
      if (!c.in_step)
        g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "RTC out of sync with system clock at boot");
      // Returns whether the clocks agreed; the warning is expected only when they did not.
      g_assert_cmpint (payg_hwclock_init (), ==, c.in_step);
      g_test_assert_expected_messages ();
      g_assert_cmpuint (fake.n_opens, ==, 1);

      /* The device stays open either way, so an update request is served. */
      g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to *");
      payg_hwclock_queue_update ();
      run_pending ();
      g_test_assert_expected_messages ();
      g_assert_cmpuint (fake.n_sets, ==, 1);
      // The update writes the system time, and the timegm round trip in the fake preserves it, so
      // the written value equals c.now.
      g_assert_cmpint (fake.last_set, ==, c.now);
    }
  kpg_rtc_set_ops_for_testing (NULL);
  payg_hwclock_reset_for_testing ();
}

static void
test_two_requests_one_write (void)
{
  reset_fake (1700000000, 1700000000);
  g_assert_true (payg_hwclock_init ());

  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to Tue Nov 14 22:13:20 2023*");
  payg_hwclock_queue_update ();
  // The second request arrives before the first is served and is merged into it, so the device
  // sees one write.
  payg_hwclock_queue_update ();
  run_pending ();
  g_test_assert_expected_messages ();
  g_assert_cmpuint (fake.n_sets, ==, 1);

  /* Once served, the next request writes again. */
  fake.now += 10;
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to *");
  payg_hwclock_queue_update ();
  run_pending ();
  g_test_assert_expected_messages ();
  g_assert_cmpuint (fake.n_sets, ==, 2);
  g_assert_cmpint (fake.last_set, ==, 1700000010);
  kpg_rtc_set_ops_for_testing (NULL);
  payg_hwclock_reset_for_testing ();
}

static void
test_failed_write_warned_once (void)
{
  reset_fake (1700000000, 1700000000);
  g_assert_true (payg_hwclock_init ());
  fake.set_fails = TRUE;

  g_autofree char *want = g_strdup_printf ("Failed to update hardware clock: %s", g_strerror (EIO));
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING, want);
  payg_hwclock_queue_update ();
  run_pending ();
  g_test_assert_expected_messages ();

  /* Later failures are retried but not logged (an unexpected warning would
   * end the test). */
  for (int i = 0; i < 3; i++)
    {
      payg_hwclock_queue_update ();
      run_pending ();
    }
  // One logged failure plus three silent retries: every request still reaches the device.
  g_assert_cmpuint (fake.n_sets, ==, 4);
  kpg_rtc_set_ops_for_testing (NULL);
  payg_hwclock_reset_for_testing ();
}

static void
test_no_device (void)
{
  /* Never initialised: requests do nothing. */
  reset_fake (1700000000, 1700000000);
  payg_hwclock_queue_update ();
  run_pending ();
  // Without payg_hwclock_init, no write reaches the fake.
  g_assert_cmpuint (fake.n_sets, ==, 0);

  /* A failed open leaves updates disabled. */
  fake.open_fails = TRUE;
  g_autofree char *want = g_strdup_printf ("Failed to open RTC device: %s", g_strerror (ENOENT));
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING, want);
  g_assert_false (payg_hwclock_init ());
  g_test_assert_expected_messages ();
  payg_hwclock_queue_update ();
  run_pending ();
  g_assert_cmpuint (fake.n_sets, ==, 0);

  /* A failed read keeps the device: updates still run. */
  reset_fake (1700000000, 1700000000);
  fake.read_fails = TRUE;
  g_autofree char *want_read = g_strdup_printf ("Failed to read RTC: %s", g_strerror (EIO));
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_WARNING, want_read);
  // Init reports failure when the read fails, yet the opened device is kept for later updates.
  g_assert_false (payg_hwclock_init ());
  g_test_assert_expected_messages ();
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to *");
  payg_hwclock_queue_update ();
  run_pending ();
  g_test_assert_expected_messages ();
  g_assert_cmpuint (fake.n_sets, ==, 1);
  kpg_rtc_set_ops_for_testing (NULL);
  payg_hwclock_reset_for_testing ();
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/hwclock/buckets", test_buckets);
  g_test_add_func ("/hwclock/two-requests-one-write", test_two_requests_one_write);
  g_test_add_func ("/hwclock/failed-write-warned-once", test_failed_write_warned_once);
  g_test_add_func ("/hwclock/no-device", test_no_device);
  return g_test_run ();
}
