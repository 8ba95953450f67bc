/* Hardware clock upkeep (hwclock.h): the RTC checked against the system
 * clock once, then set from it on request and periodically. */
#include "hwclock.h"

#include <cerrno>
#include <fcntl.h>

#include "guard.h"
#include "hwclock-private.h"
#include "log-text.h"
#include "paths.h"
#include "rtc.h"

/* Seconds between two periodic refreshes. */
static constexpr guint REFRESH_INTERVAL_SECONDS = 659;
/* The RTC counts as in step while the system clock is not in a later bucket
 * of 2^19 seconds. */
static constexpr int SYNC_BUCKET_SHIFT = 19;

// Descriptor from ops->open, or -1 while no RTC is open. It is never closed here, and a reset
// forgets it.
static int rtc_fd = -1;
static guint update_source_id = 0;   /* non-zero while an update is pending */
// Only the first failed update is logged, and later failures stay silent until a reset.
static gboolean update_failure_reported = FALSE;
static guint refresh_source_id = 0;

void
payg_hwclock_reset_for_testing (void)
{
  // Not closed: the descriptor came from the previous ops table.
  rtc_fd = -1;
  if (update_source_id != 0)
    g_source_remove (update_source_id);
  update_source_id = 0;
  if (refresh_source_id != 0)
    g_source_remove (refresh_source_id);
  refresh_source_id = 0;
  update_failure_reported = FALSE;
}

static struct tm
tm_from_rtc (const struct rtc_time *rtc)
{
  struct tm tm = {};
  tm.tm_sec = rtc->tm_sec;
  tm.tm_min = rtc->tm_min;
  tm.tm_hour = rtc->tm_hour;
  tm.tm_mday = rtc->tm_mday;
  tm.tm_mon = rtc->tm_mon;
  tm.tm_year = rtc->tm_year;
  tm.tm_wday = rtc->tm_wday;
  tm.tm_yday = rtc->tm_yday;
  tm.tm_isdst = rtc->tm_isdst;
  return tm;
}

static struct rtc_time
rtc_from_tm (const struct tm *tm)
{
  struct rtc_time rtc = {};
  rtc.tm_sec = tm->tm_sec;
  rtc.tm_min = tm->tm_min;
  rtc.tm_hour = tm->tm_hour;
  rtc.tm_mday = tm->tm_mday;
  rtc.tm_mon = tm->tm_mon;
  rtc.tm_year = tm->tm_year;
  rtc.tm_wday = tm->tm_wday;
  rtc.tm_yday = tm->tm_yday;
  rtc.tm_isdst = tm->tm_isdst;
  return rtc;
}

static gboolean
update_cb (gpointer)
{
  // Cleared first, so that a request made after this point queues a fresh update.
  update_source_id = 0;

  time_t now = kpg_rtc_get_ops ()->now ();
  struct tm tm = {};
  // The RTC is kept in UTC: the system time is broken down with gmtime_r and its fields are copied
  // one by one.
  gmtime_r (&now, &tm);
  struct rtc_time rtc = rtc_from_tm (&tm);

  if (kpg_rtc_get_ops ()->set_time (rtc_fd, &rtc) < 0)
    {
      int errsv = errno;
      if (!update_failure_reported)
        {
          update_failure_reported = TRUE;
          kpg_log_errno_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, errsv, "Failed to update hardware clock");
        }
      return G_SOURCE_REMOVE;
    }

  char text[64];
  kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to %s", asctime_r (&tm, text));
  return G_SOURCE_REMOVE;
}

void
payg_hwclock_queue_update (void)
{
  // Does nothing before init has opened the RTC, or while an update is already queued.
  if (rtc_fd == -1 || update_source_id != 0)
    return;

  update_source_id = g_idle_add (update_cb, nullptr);
}

static gboolean
refresh_cb (gpointer)
{
  payg_hwclock_queue_update ();
  // The timeout keeps firing every 659 s, and each firing only queues an update.
  return G_SOURCE_CONTINUE;
}

gboolean
payg_hwclock_init (void)
{
  // The path is read here, so a test redirection must be set before init.
  rtc_fd = kpg_rtc_get_ops ()->open (kpg_path_get (KPG_PATH_KIND_RTC), O_RDWR);
  if (rtc_fd < 0)
    {
      int errsv = errno;
      // Any negative result is stored as -1, the value queue_update checks for.
      rtc_fd = -1;
      kpg_log_errno_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, errsv, "Failed to open RTC device");
      return FALSE;
    }

  struct rtc_time rtc = {};
  if (kpg_rtc_get_ops ()->read_time (rtc_fd, &rtc) < 0)
    {
      kpg_log_errno_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, errno, "Failed to read RTC");
      return FALSE;
    }

  struct tm rtc_tm = tm_from_rtc (&rtc);
  // timegm reads the RTC fields as UTC.
  time_t rtc_secs = timegm (&rtc_tm);
  time_t system_secs = kpg_rtc_get_ops ()->now ();
  struct tm system_tm = {};
  gmtime_r (&system_secs, &system_tm);

  char text[64];
  g_debug ("RTC time:        %s", asctime_r (&rtc_tm, text));
  g_debug ("system UTC time: %s", asctime_r (&system_tm, text));
  g_debug ("RTC secs:        %ld\n", (long) rtc_secs);
  g_debug ("system UTC secs: %ld\n", (long) system_secs);

  // Buckets are 524288 s wide, and an RTC that is ahead is never flagged. For example, rtc 1048570
  // >> 19 = 1 and system 1048580 >> 19 = 2, so a 10 s lag across a bucket edge is flagged.
  if ((static_cast<gint64> (system_secs) >> SYNC_BUCKET_SHIFT) >
      (static_cast<gint64> (rtc_secs) >> SYNC_BUCKET_SHIFT))
    {
      kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "RTC out of sync with system clock at boot");
      return FALSE;
    }

  // Only the first init that gets this far adds the refresh; an earlier FALSE return leaves none.
  if (refresh_source_id == 0)
    refresh_source_id = g_timeout_add_seconds (REFRESH_INTERVAL_SECONDS, refresh_cb, nullptr);
  return TRUE;
}
