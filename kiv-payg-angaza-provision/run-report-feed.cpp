/* Feeds the run report from the options, the platform's identification and
 * the readiness checks. */
#include <config.h>

#include "run-report-feed.h"

#include "guard.h"
#include "run-report.h"

// Claims the record at cmdline's report path before anything else, fills in what is known before
// the run, then writes the first record in the running state; the identification is read once
// here, so the running record already names the unit, and a FALSE return means the claim may have
// been dropped again by kpa_run_report_write_running.
gboolean
kpa_run_report_feed_begin (const KpaCmdline *cmdline, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (cmdline != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (cmdline->report_path != NULL, FALSE);

  kpa_run_report_begin (cmdline->report_path);
  kpa_run_report_set_mode (kpa_run_mode_to_str (kpa_cmdline_requested_mode (cmdline)));

  /* Read-only files: the record names the unit from its first version on. */
  g_autofree char *vendor = kpa_platform_read_identification ("sys_vendor");
  g_autofree char *product = kpa_platform_read_identification ("product_name");
  g_autofree char *bios_version = kpa_platform_read_identification ("bios_version");
  g_autofree char *serial = kpa_platform_read_identification ("product_serial");
  g_autofree char *uuid = kpa_platform_read_identification ("product_uuid");
  kpa_run_report_set_platform (vendor, product, bios_version, serial, uuid);

  // Each check is registered by name in enum order, from 0 to KPA_PLATFORM_N_CHECKS - 1, before
  // any of them runs, so the running record already lists all of them.
  for (int check = 0; check < KPA_PLATFORM_N_CHECKS; check++)
    kpa_run_report_add_check (kpa_platform_check_to_str (static_cast<KpaPlatformCheck> (check)));
  if (cmdline->skip_sanity_check)
    kpa_run_report_skip_checks ();

  return kpa_run_report_write_running (error);
}

void
kpa_run_report_feed_check (KpaPlatformCheck check, gboolean passed, const char *message, gpointer)
{
  // Only a failure with a message sets the run's error; a passed check's message is ignored.
  kpa_run_report_check (kpa_platform_check_to_str (check), passed ? KPA_REPORT_PASSED : KPA_REPORT_FAILED);
  if (!passed && message != nullptr)
    kpa_run_report_set_error (message);
}
