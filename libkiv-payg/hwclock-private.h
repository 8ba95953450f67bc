/* Test seam of the hardware clock upkeep.  Not for use outside the tests. */
#pragma once

#include <ctime>
#include <linux/rtc.h>

#include <glib.h>

G_BEGIN_DECLS

#define PAYG_HWCLOCK_RTC_DEVICE "/dev/rtc"

/* The device and the time sources the upkeep uses.  Each function follows the
 * system call it stands for: -1 with errno set on failure. */
typedef struct
{
  int (*open) (const char *path, int flags);
  int (*read_time) (int fd, struct rtc_time *tm);   /* RTC_RD_TIME */
  int (*set_time) (int fd, const struct rtc_time *tm); /* RTC_SET_TIME */
  time_t (*now) (void);                             /* system time, seconds */
} PaygHwclockOps;

/* Replaces the operations (NULL restores the real ones) and resets the
 * process-wide state: the descriptor is forgotten without being closed (it
 * belonged to the previous operations), a queued update and the periodic
 * refresh are removed, and the "failure reported" mark is cleared.  The
 * table is borrowed and must outlive its use. */
void payg_hwclock_set_ops (const PaygHwclockOps *ops);

G_END_DECLS
