/* Test seams of the platform checks: where the DMI files and the RTC are, and
 * how the RTC and the x86 I/O ports are reached.  The program never changes
 * them; tests point them at temporary trees and fakes. */
#pragma once

#include "platform-checks.h"

G_BEGIN_DECLS

typedef struct
{
  const char *dmi_dir;  /* "/sys/class/dmi/id" */
  const char *rtc_path; /* "/dev/rtc" */
  int (*open) (const char *path, int flags);
  int (*rtc_read_time) (int fd, void *rtc_time); /* ioctl (fd, RTC_RD_TIME, rtc_time) */
  int (*ioperm) (unsigned long from, unsigned long num, int turn_on);
  void (*outb) (unsigned char value, unsigned short port);
  unsigned char (*inb) (unsigned short port);
} KpaPlatformOps;

/* The operations in use; tests replace fields and call reset afterwards. */
KpaPlatformOps *kpa_platform_ops (void);

/* Restores the real operations and forgets the identification read. */
void kpa_platform_reset_for_tests (void);

G_END_DECLS
