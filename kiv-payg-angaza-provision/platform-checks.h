/* Platform identification and the readiness checks run before provisioning. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Reads the DMI vendor, product and BIOS version once and logs them.  The
 * strings are kept for the rest of the process; later calls read nothing. */
void kpa_platform_identify (void);

/* Runs the readiness checks in order.  The first failure logs its critical
 * message and returns FALSE; the caller ends with status 2. */
gboolean kpa_platform_checks_run (void);

G_END_DECLS
