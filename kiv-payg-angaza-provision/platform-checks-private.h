/* Test seam of the platform checks: how the x86 I/O ports are reached.  The
 * program never changes it; tests replace it with fakes.  The DMI files and
 * the RTC are redirected through paths-private.h and rtc-private.h. */
#pragma once

#include "platform-checks.h"

G_BEGIN_DECLS

typedef struct
{
  int (*ioperm) (unsigned long from, unsigned long num, int turn_on);
  void (*outb) (unsigned char value, unsigned short port);
  unsigned char (*inb) (unsigned short port);
} KpaPlatformOps;

/* The operations in use; tests replace fields and call reset afterwards. */
KpaPlatformOps *kpa_platform_ops (void);

/* Restores the real operations and forgets the identification read. */
void kpa_platform_reset_for_tests (void);

G_END_DECLS
