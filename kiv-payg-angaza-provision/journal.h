/* The program's log writer and its log lines.
 *
 * Every log line goes to two readers.  The systemd journal gets it in
 * English, as a structured entry through GLib's journal writer, so that a
 * production line can query a thousand units' entries by text, field and
 * MESSAGE_ID whatever language each unit ran in.  The console (standard
 * error, standard output for debug lines, as GLib's default writer puts
 * them) gets the program's own texts in the operator's language.  Where
 * standard error is itself the journal's stream (a service), the journal
 * gets each line once and the console nothing.
 *
 * An entry carries SYSLOG_IDENTIFIER "kiv-payg-angaza-provision", a PRIORITY
 * by the line's level (a critical line, which ends a run, is err: 3), the
 * GLib fields of the line, and what is known of the run so far:
 *
 *   KPA_PAYG_ID         the PAYG ID, once known (decimal)
 *   KPA_MODE            the run mode ("station", "command-line", ...)
 *   KPA_STORAGE         the storage the store was bound to ("efi-variables",
 *                       "emmc", "file")
 *   KPA_PRODUCT_SERIAL  the platform's serial number, when readable
 *   KPA_EXIT_STATUS     on the entries that end the run
 *   KPA_STATION_ANSWERED  1 or 0 once a station run knows whether the
 *                       engine's answer left on the line
 *
 * The run's outcome events carry a MESSAGE_ID each, described for the
 * operator in the message catalog kiv-payg-angaza-provision.catalog.
 *
 *   kpa_journal_init ();                       // first thing in main()
 *   kpa_journal_set_mode ("station");
 *   kpa_log (KPA_OUTCOME_PROVISIONED, G_LOG_LEVEL_MESSAGE, "Provisioned PAYG ID %u", payg_id);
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

/* Installs the program's log writer.  Call it once, before the first log
 * line. */
void kpa_journal_init (void);

/* TRUE when standard error is the journal's own stream: whatever is written
 * there becomes a journal entry of its own. */
gboolean kpa_journal_owns_stderr (void);

/* What later entries carry; a new value replaces the old one. */
void kpa_journal_set_payg_id (guint32 payg_id);
void kpa_journal_set_mode (const char *mode);
void kpa_journal_set_storage (const char *kind);
void kpa_journal_set_product_serial (const char *serial);
void kpa_journal_set_station_answered (gboolean answered);

/* Logs the program's own text @format at @level, in the program's domain:
 * in the journal as written here (English), with @outcome's MESSAGE_ID, and
 * on the console translated, with the same arguments.  @format is a text to
 * translate (the program's catalogues hold it); mark nothing at the call. */
void kpa_log (KpaOutcome outcome, GLogLevelFlags level, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* The same for a text without arguments, marked elsewhere with N_(). */
void kpa_log_text (KpaOutcome outcome, GLogLevelFlags level, const char *msgid);

/* The same for a text whose one "%s" is @error's message: the journal gets
 * the error in English, the console as the error says it. */
void kpa_log_error (KpaOutcome outcome, GLogLevelFlags level, const GError *error, const char *format);

/* The run's last line, at message level: what became of the device, with
 * KPA_EXIT_STATUS @exit_status and @outcome's MESSAGE_ID. */
void kpa_log_verdict (KpaOutcome outcome, int exit_status, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* An entry for the journal alone, at err, with @outcome's MESSAGE_ID and
 * KPA_EXIT_STATUS: the journal's copy, in English, of a final failure that
 * the program writes on the console itself. */
void kpa_journal_send_outcome (KpaOutcome outcome, int exit_status, const char *message);

/* TRUE once @outcome's event has been logged by this process. */
gboolean kpa_journal_outcome_logged (KpaOutcome outcome);

/* The MESSAGE_ID of @outcome (32 hexadecimal digits), NULL for
 * KPA_OUTCOME_NONE. */
const char *kpa_journal_outcome_id (KpaOutcome outcome);

G_END_DECLS
