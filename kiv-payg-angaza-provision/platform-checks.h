/* Platform identification and the readiness checks run before provisioning. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Reads the DMI vendor, product and BIOS version once and logs them.  The
 * strings are kept for the rest of the process; later calls read nothing. */
void kpa_platform_identify (void);

/* The identification read by kpa_platform_identify(); NULL when its file
 * could not be read (or was not read). */
const char *kpa_platform_get_vendor (void);
const char *kpa_platform_get_product (void);
const char *kpa_platform_get_bios_version (void);

/* Reads one more file of the DMI identification directory ("product_serial",
 * "product_uuid"), without its line end.  NULL when unreadable.  Free with
 * g_free. */
char *kpa_platform_read_identification (const char *name);

/* Whether a Secure Boot platform key is enrolled: the readiness checks
 * want none at all (an empty key variable is one too many), the completion
 * steps one that holds a key. */
typedef enum
{
  KPA_PLATFORM_KEY_ABSENT,   /* no "PK" variable, or it cannot be read */
  KPA_PLATFORM_KEY_EMPTY,    /* a "PK" variable without a value */
  KPA_PLATFORM_KEY_ENROLLED, /* a platform key */
} KpaPlatformKey;

KpaPlatformKey kpa_platform_key_get_state (void);

/* Runs the readiness checks in order.  The first failure logs its critical
 * message and returns FALSE; the caller ends with status 2.  Each outcome
 * goes to the run report. */
gboolean kpa_platform_checks_run (void);

G_END_DECLS
