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
 * GLib fields of the line, and what the run's facts (run-facts.h) know so
 * far, so that every entry of a run is found by any of them:
 *
 *   KPA_RUN_ID            the run's ID (32 hexadecimal digits), on every entry
 *   KPA_PRODUCT_SERIAL, KPA_PRODUCT_UUID, KPA_VENDOR, KPA_PRODUCT
 *                         the platform's identification, where readable
 *   KPA_TOOL_VERSION, KPA_BUILD_FINGERPRINT
 *                         the program's version and its MAC key's fingerprint
 *   KPA_FAKE_KEYSTORE     1 when the UEFI variables are kept in memory
 *   KPA_MODE              the run mode ("station", "command-line", ...)
 *   KPA_TTY               the station's line, where the run has one
 *   KPA_STORAGE, KPA_STORAGE_LOCATION
 *                         the storage the store was bound to ("efi-variables",
 *                         "emmc", "file") and where it is
 *   KPA_PAYG_ID           the identity the device holds, once known (decimal)
 *   KPA_PAYG_ID_REQUESTED the identity typed on the command line, or the
 *                         demonstration identity
 *   KPA_STATION_ANSWERED  1 or 0 once a station run knows whether the
 *                         engine's answer left on the line
 *   KPA_ERROR_DOMAIN, KPA_ERROR_CODE
 *                         on the entries of a failure, the run's error
 *   KPA_OUTCOME, KPA_EXIT_STATUS
 *                         on the closing line, the run's verdict
 *                         ("complete", "unchanged", ...) and exit status
 *
 * The run's events carry a MESSAGE_ID each, described for the line in the
 * message catalog kiv-payg-angaza-provision.catalog; the closing line carries
 * its verdict's.
 *
 *   kpa_journal_init ();                       // first thing in main()
 *   kpa_log (KPA_OUTCOME_COMMITTED, G_LOG_LEVEL_MESSAGE, "Committed PAYG ID %u to %s storage", id, kind);
 *   kpa_log_verdict (KPA_VERDICT_COMPLETE, "Result: ...", ...);
 *
 * Nothing logged carries a secret, so no entry does either. */
#pragma once

#include <glib.h>

#include "run-facts.h"

G_BEGIN_DECLS

/* The run's events before its closing line, each with its own MESSAGE_ID. */
typedef enum
{
  KPA_OUTCOME_NONE,        /* an ordinary line: no MESSAGE_ID */
  KPA_OUTCOME_PROVISIONED, /* the engine took the identity */
  KPA_OUTCOME_NOT_READY,   /* a readiness check failed */
  KPA_OUTCOME_STEP_FAILED, /* a completion step failed */
  KPA_OUTCOME_FAILED,      /* any other final failure, usage errors included */
  KPA_OUTCOME_INTERRUPTED, /* a signal ended the run */
  KPA_OUTCOME_UNANSWERED,  /* committed, but the station's answer never left */
  KPA_OUTCOME_COMMITTED,   /* the store is on the medium; the station's answer may leave */
  KPA_OUTCOME_LAST
} KpaOutcome;

/* Installs the program's log writer.  Call it once, before the first log
 * line. */
void kpa_journal_init (void);

/* TRUE when standard error is the journal's own stream: whatever is written
 * there becomes a journal entry of its own. */
gboolean kpa_journal_owns_stderr (void);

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

/* The run's closing line, at message level: @verdict's MESSAGE_ID, and the
 * verdict and exit status the run's facts hold. */
void kpa_log_verdict (KpaVerdict verdict, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* An entry for the journal alone, at err, with @outcome's MESSAGE_ID and
 * the run's error: the journal's copy, in English, of a final failure that
 * the program writes on the console itself. */
void kpa_journal_send_outcome (KpaOutcome outcome, const char *message);

/* One line of the enrollment script's output: on the console as the script
 * wrote it, and in the journal at info with KPA_ENROLLMENT_OUTPUT=1 and the
 * run's fields. */
void kpa_journal_send_script_line (const char *line);

/* The MESSAGE_ID of @outcome (32 hexadecimal digits), NULL for
 * KPA_OUTCOME_NONE; of @verdict's closing line, NULL for KPA_VERDICT_NONE. */
const char *kpa_journal_outcome_id (KpaOutcome outcome);
const char *kpa_journal_verdict_id (KpaVerdict verdict);

G_END_DECLS
