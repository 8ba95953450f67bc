/*
 * Holds the real KpgRtcOps table, whose entries wrap open(2), the two RTC ioctls and time(2), and
 * the pointer to the table in use.
 */
#include "rtc-private.h"

#include <fcntl.h>
#include <sys/ioctl.h>

static int
real_open (const char *path, int flags)
{
  return open (path, flags);
}

static int
real_read_time (int fd, struct rtc_time *tm)
{
  return ioctl (fd, RTC_RD_TIME, tm);
}

static int
real_set_time (int fd, const struct rtc_time *tm)
{
  return ioctl (fd, RTC_SET_TIME, tm);
}

static time_t
real_now (void)
{
  return time (nullptr);
}

static constexpr KpgRtcOps real_ops = {
  real_open, real_read_time, real_set_time, real_now,
};

static const KpgRtcOps *ops = &real_ops;

const KpgRtcOps *
kpg_rtc_get_ops (void)
{
  return ops;
}

void
kpg_rtc_set_ops_for_testing (const KpgRtcOps *new_ops)
{
  // Only the pointer is kept, so a test table must outlive its use; NULL restores the real table.
  ops = new_ops != nullptr ? new_ops : &real_ops;
}
