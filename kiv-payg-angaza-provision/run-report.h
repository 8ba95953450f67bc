/* The run report (--report PATH): one JSON document describing a run, for
 * the line's manufacturing system.
 *
 * The record at PATH is always this run's: it is replaced by a record in the
 * "running" state before anything else is done, and by the final record at
 * the end.  A run killed outright leaves its running record.  The parts of
 * the program note what happens as it happens.  Until kpa_run_report_begin()
 * has been called every other function returns at once and keeps nothing,
 * so a run without --report does no work for it.
 *
 *   kpa_run_report_begin (path);                  // after option parsing
 *   kpa_run_report_set_mode ("station");
 *   kpa_run_report_add_check ("rtc-open");
 *   ...
 *   if (!kpa_run_report_write_running (&error))   // stop: status 2
 *   ...
 *   kpa_run_report_check ("rtc-open", KPA_REPORT_PASSED);
 *   ...
 *   kpa_run_report_set_payg_id (payg_id);           // the store is committed
 *   kpa_run_report_write_committed (&error);       // warn on failure
 *   ...
 *   kpa_run_report_end (status);                  // writes, warns on failure
 *
 * The report never holds the secret, the provisioning MAC key or the data
 * store key: nothing here takes them. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef enum
{
  KPA_REPORT_NOT_RUN, /* not reached: the run ended before */
  KPA_REPORT_PASSED,
  KPA_REPORT_FAILED,
  KPA_REPORT_SKIPPED, /* left out by an option */
} KpaReportOutcome;

/* The completion steps, in the order they run. */
typedef enum
{
  KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE,
  KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS,
  KPA_REPORT_STEP_CHECK_PLATFORM_KEY,
  KPA_REPORT_N_STEPS,
} KpaReportStep;

/* Starts a report to be written to @path (copied); notes the start time and
 * what joins the run to its machine and its journal. */
void kpa_run_report_begin (const char *path);

/* TRUE between begin and end. */
gboolean kpa_run_report_active (void);

/* Replaces the file at the report's path by the record so far, in the
 * "running" state.  On failure the caller ends the run before doing
 * anything.  A record that did not reach the path is forgotten (nothing more
 * is written); one that did, but whose directory could not be synced, stays
 * claimed, so that kpa_run_report_end() replaces it by the final record and
 * its error. */
gboolean kpa_run_report_write_running (GError **error);

/* The run mode's name ("station", "command-line", "demonstration",
 * "simulated-station", "finish"). */
void kpa_run_report_set_mode (const char *mode);

/* The platform's identification; NULL for what could not be read. */
void kpa_run_report_set_platform (const char *vendor, const char *product, const char *bios_version,
                                  const char *product_serial, const char *product_uuid);

/* The readiness checks, in order, each "not-run" until its outcome is
 * noted by name. */
void kpa_run_report_add_check (const char *name);
void kpa_run_report_check (const char *name, KpaReportOutcome outcome);
/* --skip-sanity-check: every check is skipped. */
void kpa_run_report_skip_checks (void);

/* @kind: "file", "emmc" or "efi-variables"; @location: the file's path, the
 * eMMC device, or where the UEFI variables are kept. */
void kpa_run_report_set_storage (const char *kind, const char *location);

/* The identity the engine holds. */
void kpa_run_report_set_payg_id (guint32 payg_id);

/* Replaces the file at the report's path by the record so far, in the
 * "committed" state: the engine's store is on the medium, the run goes on.
 * On failure the report stays (the final record is still tried). */
gboolean kpa_run_report_write_committed (GError **error);

/* Whether the engine's answer to the station left on the line; a run
 * without a station never says, and the record has null. */
void kpa_run_report_set_station_answered (gboolean answered);

void kpa_run_report_step (KpaReportStep step, KpaReportOutcome outcome);

/* The run's final error; the last call wins.  @error: its English
 * (kpg_error_get_english ()), its domain and its code.  @english: a text of
 * the program's own in English, with no GError behind it (a critical line),
 * whose domain and code are null. */
void kpa_run_report_set_gerror (const GError *error);
void kpa_run_report_set_error (const char *english);

/* The run was stopped by @signal_name (e.g. "SIGTERM"): the final record
 * says it was interrupted, and by which signal. */
void kpa_run_report_set_interrupted (const char *signal_name);

/* Notes the end time and @exit_status, writes the final record atomically
 * (mode 0644) and forgets the report.  A record that cannot be written is a
 * warning; the exit status stays as it is. */
void kpa_run_report_end (int exit_status);

G_END_DECLS
