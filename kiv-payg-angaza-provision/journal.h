/* The program's log output: every log line on standard error (or standard
 * output for debug lines) as GLib's default writer puts it, and also, when
 * the systemd journal is there, as a structured journal entry that a
 * production line can query.
 *
 * An entry carries SYSLOG_IDENTIFIER "kiv-payg-angaza-provision", a PRIORITY
 * by the line's level (a critical line, which ends a run, is err), the GLib
 * fields of the line, and what is known of the run so far:
 *
 *   KPA_PAYG_ID         the PAYG ID, once known (decimal)
 *   KPA_MODE            the run mode ("station", "command-line", ...)
 *   KPA_STORAGE         the storage the store was bound to ("efi-variables",
 *                       "emmc", "file")
 *   KPA_PRODUCT_SERIAL  the platform's serial number, when readable
 *   KPA_EXIT_STATUS     on the entry of the run's final failure
 *   KPA_STATION_ANSWERED  1 or 0 once a station run knows whether the
 *                       engine's answer left on the line
 *
 * The run's outcome events carry a MESSAGE_ID each, described for the
 * operator in the message catalog kiv-payg-angaza-provision.catalog.
 *
 *   kpa_journal_init ();                       // first thing in main()
 *   kpa_journal_set_mode ("station");
 *   kpa_journal_log_outcome (KPA_OUTCOME_PROVISIONED, G_LOG_LEVEL_MESSAGE,
 *                            "Provisioned PAYG ID %u", payg_id);
 *   kpa_journal_send_outcome (KPA_OUTCOME_FAILED, 1, "Incorrect magic phrase");
 *
 * Nothing logged carries a secret, so no entry does either. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The run's outcome events, each with its own MESSAGE_ID. */
typedef enum
{
  KPA_OUTCOME_NONE,                /* an ordinary line: no MESSAGE_ID */
  KPA_OUTCOME_PROVISIONED,         /* the engine took the identity */
  KPA_OUTCOME_COMPLETED,           /* the run and its completion steps passed */
  KPA_OUTCOME_ALREADY_PROVISIONED, /* the device already holds an identity */
  KPA_OUTCOME_NOT_READY,           /* a readiness check failed */
  KPA_OUTCOME_STEP_FAILED,         /* a completion step failed */
  KPA_OUTCOME_FAILED,              /* any other final failure, usage errors included */
  KPA_OUTCOME_INTERRUPTED,         /* a signal ended the run */
  KPA_OUTCOME_UNANSWERED,          /* committed, but the station's answer never left */
  KPA_OUTCOME_LAST
} KpaOutcome;

/* Decides once whether the journal is there (standard error is the
 * journal's stream, or its socket can be reached) and installs the
 * program's log writer.  Call it once, before the first log line. */
void kpa_journal_init (void);

/* TRUE when entries are being sent to the journal. */
gboolean kpa_journal_connected (void);

/* What later entries carry; NULL (or a new value) replaces the old one. */
void kpa_journal_set_payg_id (guint32 payg_id);
void kpa_journal_set_mode (const char *mode);
void kpa_journal_set_storage (const char *kind);
void kpa_journal_set_product_serial (const char *serial);
void kpa_journal_set_station_answered (gboolean answered);

/* Logs the line as g_log() would at @level, in the program's domain; its
 * journal entry carries @outcome's MESSAGE_ID. */
void kpa_journal_log_outcome (KpaOutcome outcome, GLogLevelFlags level, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* An entry for the journal alone, at err, with @outcome's MESSAGE_ID and
 * KPA_EXIT_STATUS: the journal's copy of a final failure that the program
 * writes on standard error itself.  Nothing when the journal is not there. */
void kpa_journal_send_outcome (KpaOutcome outcome, int exit_status, const char *message);

/* The MESSAGE_ID of @outcome (32 hexadecimal digits), NULL for
 * KPA_OUTCOME_NONE. */
const char *kpa_journal_outcome_id (KpaOutcome outcome);

G_END_DECLS
