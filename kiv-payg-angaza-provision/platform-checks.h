/* Platform identification and the readiness checks run before provisioning. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Reads the DMI vendor, product and BIOS version once and logs them.  The
 * strings are kept for the rest of the process; later calls read nothing. */
void kpa_platform_identify (void);

/* Reads one file of the DMI identification directory ("sys_vendor",
 * "product_serial", ...), without its line end.  NULL when unreadable.
 * Free with g_free. */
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

/* The readiness checks, in the order they run. */
typedef enum
{
  KPA_PLATFORM_CHECK_RTC_OPEN,
  KPA_PLATFORM_CHECK_RTC_READ,
  KPA_PLATFORM_CHECK_SECURE_BOOT_SETUP_MODE,
  KPA_PLATFORM_CHECK_MODEL_SETTING,
  KPA_PLATFORM_CHECK_NO_PLATFORM_KEY,
  KPA_PLATFORM_N_CHECKS,
} KpaPlatformCheck;

/* The check's name in the run report: "rtc-open", "rtc-read",
 * "secure-boot-off-setup-mode", "model-setting", "no-platform-key". */
const char *kpa_platform_check_to_str (KpaPlatformCheck check);

/* Told the outcome of each check that runs, as it is known; @message is the
 * critical line of a failure, NULL when the check passed. */
typedef void (*KpaPlatformCheckFunc) (KpaPlatformCheck check, gboolean passed, const char *message, gpointer user_data);

/* Runs the readiness checks in order, telling @func (may be NULL) each
 * outcome.  The first failure logs its critical message and returns FALSE;
 * the caller ends with status 2. */
gboolean kpa_platform_checks_run (KpaPlatformCheckFunc func, gpointer user_data);

G_END_DECLS
