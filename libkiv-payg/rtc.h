/* The hardware clock as the system calls reach it.
 *
 * Both users of the RTC, the readiness check of the program and the hardware
 * clock upkeep (hwclock.h), go through this one table, so a test replaces
 * the device in one place (rtc-private.h).  The device is at
 * kpg_path_get (KPG_PATH_KIND_RTC).
 */
#pragma once

#include <ctime>
#include <linux/rtc.h>

#include <glib.h>

G_BEGIN_DECLS

/* Each function follows the system call it stands for: -1 with errno set on
 * failure. */
typedef struct
{
  int (*open) (const char *path, int flags);           /* open(2) */
  int (*read_time) (int fd, struct rtc_time *tm);      /* ioctl (fd, RTC_RD_TIME, tm) */
  int (*set_time) (int fd, const struct rtc_time *tm); /* ioctl (fd, RTC_SET_TIME, tm) */
  time_t (*now) (void);                                /* time(2): the system clock, seconds */
} KpgRtcOps;

/* The operations in use: the real system calls unless a test replaced them. */
const KpgRtcOps *kpg_rtc_get_ops (void);

G_END_DECLS
