/* kiv-payg-angaza-provision: prepares this machine for Angaza PAYG.
 *
 * Exit status: 0 success, 1 usage error, 2 any other failure. */
#include <config.h>

#include <clocale>
#include <cstdio>

#include <glib/gi18n-lib.h>
#include <libintl.h>

#include "build-info.h"
#include "cmdline.h"
#include "efi.h"
#include "error.h"
#include "interrupt.h"
#include "journal.h"
#include "nvm-crypto.h"
#include "payg.h"
#include "platform-checks.h"
#include "provision-complete.h"
#include "provision-run.h"
#include "run-report-feed.h"
#include "run-report.h"
#include "simulate-send.h"

enum
{
  EXIT_STATUS_SUCCESS = 0,
  EXIT_STATUS_USAGE = 1,
  EXIT_STATUS_FAILURE = 2,
};

/* What a run leaves the device in, for its last line. */
typedef enum
{
  DEVICE_NO_VERDICT,          /* --version: no run */
  DEVICE_COMPLETE,            /* provisioned and every completion step passed */
  DEVICE_UNCHANGED,           /* the run stopped before it changed anything */
  DEVICE_ALREADY_PROVISIONED, /* provisioned before this run; nothing changed */
  DEVICE_NOT_PROVISIONED,     /* the run started on the device and did not provision it, as far as it knows */
  DEVICE_INCOMPLETE,          /* provisioned, a completion step left: --finish */
  DEVICE_SENT,                /* the simulated station sent its message */
  DEVICE_NOT_SENT,            /* the simulated station failed */
} DeviceState;

typedef struct
{
  DeviceState state;
  const char *tty_path; /* the simulated station's line */
  gboolean line_open;   /* the console's last line has no line end */
} Verdict;

/* A signal stopped the program (interrupt.h): the run report notes it,
 * with @error as the run's error.  The one place that tells the report. */
static void
note_interruption (const GError *error)
{
  kpa_run_report_set_gerror (error);
  kpa_run_report_set_interrupted (kpa_interrupt_get_signal_name ());
}

/* The end of a run that failed: "PROGRAM: TEXT" and a line end (none when
 * @line_end is FALSE) on the console with @console, the operator's text;
 * one err entry in the journal with @english, @outcome and the status; and
 * @report_error as the report's error (its English, domain and code).
 * Where standard error is the journal's stream, the entry is the line. */
static int
exit_failure (Verdict *verdict, DeviceState state, const char *prog, int status, KpaOutcome outcome,
              const char *english, const char *console, const GError *report_error, gboolean line_end = TRUE)
{
  verdict->state = state;
  verdict->line_open = !line_end;
  if (!kpa_journal_owns_stderr ())
    g_printerr (line_end ? "%s: %s\n" : "%s: %s", prog, console);
  kpa_journal_send_outcome (outcome, status, english);
  if (outcome == KPA_OUTCOME_INTERRUPTED)
    note_interruption (report_error);
  else
    kpa_run_report_set_gerror (report_error);
  return status;
}

/* A failure whose text is @error's message alone. */
static int
exit_error (Verdict *verdict, DeviceState state, const char *prog, int status, KpaOutcome outcome, const GError *error,
            gboolean line_end = TRUE)
{
  return exit_failure (verdict, state, prog, status, outcome, kpg_error_get_english (error), error->message, error,
                       line_end);
}

/* The failure line of a device that a signal left provisioned but not
 * completed. */
static int
interrupted_provisioned (Verdict *verdict, const char *prog)
{
  g_autoptr(GError) error = nullptr;
  kpg_error_set_l10n (&error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED,
                      "Interrupted by %s after the device was provisioned; run again with --finish to complete it",
                      kpa_interrupt_get_signal_name ());
  return exit_error (verdict, DEVICE_INCOMPLETE, prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_INTERRUPTED, error);
}

static int
provision_main (KpaCmdline *cmdline, int argc, char **argv, Verdict *verdict)
{
  g_autoptr(GError) error = nullptr;

  verdict->state = DEVICE_UNCHANGED;
  if (!kpa_cmdline_parse (cmdline, &argc, &argv, &error))
    {
      g_autoptr(GError) usage = nullptr;
      kpg_error_set_l10n (&usage, error->domain, error->code, "Option parsing failed: %s", error->message);
      return exit_error (verdict, DEVICE_UNCHANGED, argv[0], EXIT_STATUS_USAGE, KPA_OUTCOME_FAILED, usage);
    }
  const char *prog = argv[0];

  if (cmdline->version)
    {
      verdict->state = DEVICE_NO_VERDICT;
      std::printf ("%s\n", KPA_TOOL_VERSION);
      return EXIT_STATUS_SUCCESS;
    }

  /* Every journal entry from here on carries the serial number, and the
   * mode the options ask for (the run report's), also when the platform or
   * the options are then refused. */
  g_autofree char *serial = kpa_platform_read_identification ("product_serial");
  kpa_journal_set_product_serial (serial);
  kpa_journal_set_mode (kpa_run_mode_to_str (kpa_cmdline_requested_mode (cmdline)));

  /* A line that asked for a record gets no unit without one: the record at
   * the path is this run's before anything is touched. */
  if (cmdline->report_path != nullptr && !kpa_run_report_feed_begin (cmdline, &error))
    {
      /* One text, so that a language joins its parts as it does. */
      static constexpr char format[] = N_("Failed to write the run report: %s");
      g_autofree char *english = g_strdup_printf (format, kpg_error_get_english (error));
      g_autofree char *message = g_strdup_printf (_(format), error->message);
      return exit_failure (verdict, DEVICE_UNCHANGED, prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_FAILED, english, message,
                           error);
    }
  kpa_build_log ();

  cmdline->fake_keystore = g_getenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV) != nullptr;
  /* On a real machine this makes a run look successful while nothing
   * reaches the firmware. */
  if (cmdline->fake_keystore)
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING,
             "%s is set: UEFI variables and the data store key are kept in memory and lost at exit",
             KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);

  kpa_platform_identify ();

  if (cmdline->simulate != nullptr)
    kpa_cmdline_use_demonstration_identity (cmdline);

  if (!kivpayg_efi_init (cmdline->fake_keystore ? KIVPAYG_EFI_INIT_FAKE : 0, &error))
    return exit_error (verdict, DEVICE_UNCHANGED, prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_FAILED, error, FALSE);

  /* A failed check is its own critical line, the run's end in the
   * journal. */
  if (cmdline->skip_sanity_check)
    kpa_run_report_skip_checks ();
  else if (!kpa_platform_checks_run (kpa_run_report_feed_check, nullptr))
    return EXIT_STATUS_FAILURE;

  if (!kpa_cmdline_choose_mode (cmdline, &error))
    return exit_error (verdict, DEVICE_UNCHANGED, prog, EXIT_STATUS_USAGE, KPA_OUTCOME_FAILED, error);
  kpa_run_report_set_mode (kpa_run_mode_to_str (cmdline->mode));
  kpa_journal_set_mode (kpa_run_mode_to_str (cmdline->mode));
  /* The simulated station's identity is the other machine's. */
  if (cmdline->identity_given && cmdline->mode != KPA_RUN_MODE_SIMULATED_STATION)
    kpa_journal_set_payg_id (cmdline->identity);

  /* From here on every mode may wait (for the station, the line, the
   * enrollment script): a signal stops it in order. */
  kpa_interrupt_watch ();

  if (cmdline->mode == KPA_RUN_MODE_SIMULATED_STATION)
    {
      verdict->tty_path = cmdline->tty_path;
      if (!send_simulated_provisioning_message (cmdline->tty_path, kpa_interrupt_get_cancellable (), &error))
        {
          KpaOutcome outcome = g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED)
                                   ? KPA_OUTCOME_INTERRUPTED
                                   : KPA_OUTCOME_FAILED;
          return exit_error (verdict, DEVICE_NOT_SENT, prog, EXIT_STATUS_FAILURE, outcome, error);
        }
      verdict->state = DEVICE_SENT;
      return EXIT_STATUS_SUCCESS;
    }

  /* Station, command-line and demonstration provisioning: the run, then the
   * completion steps (capsule removal, key enrollment, platform key check). */
  KpaRunInputs inputs;
  kpa_run_inputs_from_cmdline (&inputs, cmdline);
  inputs.cancellable = kpa_interrupt_get_cancellable ();
  if (cmdline->mode == KPA_RUN_MODE_FINISH)
    {
      /* Only a device that is provisioned already gets the completion
       * steps; nothing is written before them. */
      if (!kpa_provision_find_provisioned (&inputs, &error))
        return exit_error (verdict, DEVICE_UNCHANGED, prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_FAILED, error);
    }
  else if (!run (&inputs, &error))
    {
      if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
        return interrupted_provisioned (verdict, prog);
      static constexpr char what[] = N_("Angaza provisioning failed");
      g_autofree char *english = g_strdup_printf ("%s: %s", what, kpg_error_get_english (error));
      g_autofree char *message = g_strdup_printf ("%s: %s", _(what), error->message);
      KpaOutcome outcome = KPA_OUTCOME_FAILED;
      /* A failure after the commit (the flush of what the engine changed
       * since) leaves the device provisioned. */
      DeviceState state =
          kpa_journal_outcome_logged (KPA_OUTCOME_PROVISIONED) ? DEVICE_INCOMPLETE : DEVICE_NOT_PROVISIONED;
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY))
        {
          outcome = KPA_OUTCOME_ALREADY_PROVISIONED;
          state = DEVICE_ALREADY_PROVISIONED;
        }
      else if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED))
        outcome = KPA_OUTCOME_INTERRUPTED;
      return exit_failure (verdict, state, prog, EXIT_STATUS_FAILURE, outcome, english, message, error);
    }
  if (!kpa_provision_complete (&inputs, &error))
    {
      if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
        return interrupted_provisioned (verdict, prog);
      /* The step's critical line was the failure. */
      verdict->state = DEVICE_INCOMPLETE;
      return EXIT_STATUS_FAILURE;
    }
  verdict->state = DEVICE_COMPLETE;
  return EXIT_STATUS_SUCCESS;
}

/* The run's last line: what the operator needs to know of the device. */
static void
log_verdict (const Verdict *verdict, int status)
{
  if (verdict->state == DEVICE_NO_VERDICT)
    return;
  /* The failure that could not be opened has no line end of its own. */
  if (verdict->line_open && !kpa_journal_owns_stderr ())
    g_printerr ("\n");

  KpaOutcome outcome = KPA_OUTCOME_NONE;
  switch (verdict->state)
    {
    case DEVICE_NO_VERDICT:
      break;
    case DEVICE_COMPLETE:
      /* A station that got no answer has not counted this unit and may hand
       * its identity out again: the unit does not leave before the line has
       * reconciled it, so its last line is no "completed" event. */
      if (kpa_journal_outcome_logged (KPA_OUTCOME_UNANSWERED))
        {
          kpa_log_verdict (outcome, status,
                           "Result: this device is provisioned with PAYG ID %u and complete, but the station was not "
                           "answered: reconcile PAYG ID %u with the station's records before the next unit",
                           payg_diag_get_payg_identity_le (), payg_diag_get_payg_identity_le ());
          break;
        }
      outcome = KPA_OUTCOME_COMPLETED;
      kpa_log_verdict (outcome, status, "Result: this device is provisioned with PAYG ID %u and complete",
                       payg_diag_get_payg_identity_le ());
      break;
    case DEVICE_UNCHANGED:
      kpa_log_verdict (outcome, status, "Result: failed; nothing was changed on this device");
      break;
    case DEVICE_ALREADY_PROVISIONED:
      kpa_log_verdict (outcome, status,
                       "Result: failed; this device was provisioned before this run (PAYG ID %u) and nothing was "
                       "changed: if that run did not complete, run again with --finish",
                       payg_diag_get_payg_identity_le ());
      break;
    case DEVICE_NOT_PROVISIONED:
      /* Which a flush that failed as it committed cannot tell: the next
       * run can. */
      kpa_log_verdict (outcome, status, "Result: failed; provisioning did not complete: fix the cause and run again");
      break;
    case DEVICE_INCOMPLETE:
      if (kpa_journal_outcome_logged (KPA_OUTCOME_UNANSWERED))
        {
          kpa_log_verdict (outcome, status,
                           "Result: failed; this device is provisioned (PAYG ID %u) but not complete, and the station "
                           "was not answered: reconcile PAYG ID %u with the station's records, fix the cause and run "
                           "again with --finish",
                           payg_diag_get_payg_identity_le (), payg_diag_get_payg_identity_le ());
          break;
        }
      kpa_log_verdict (outcome, status,
                       "Result: failed; this device is provisioned (PAYG ID %u) but not complete: fix the cause and "
                       "run again with --finish",
                       payg_diag_get_payg_identity_le ());
      break;
    case DEVICE_SENT:
      if (kpa_simulate_send_refusal () != nullptr)
        kpa_log_verdict (outcome, status,
                         "Result: the provisioning message for PAYG ID %u was sent on %s; the other end refused it: "
                         "%s",
                         KPA_DEMONSTRATION_PAYG_ID, verdict->tty_path, kpa_simulate_send_refusal ());
      else if (kpa_simulate_send_answers () > 0)
        kpa_log_verdict (outcome, status,
                         "Result: the provisioning message for PAYG ID %u was sent on %s; the other end answered "
                         "without refusing it",
                         KPA_DEMONSTRATION_PAYG_ID, verdict->tty_path);
      else
        kpa_log_verdict (outcome, status,
                         "Result: the provisioning message for PAYG ID %u was sent on %s; no answer came back",
                         KPA_DEMONSTRATION_PAYG_ID, verdict->tty_path);
      break;
    case DEVICE_NOT_SENT:
      kpa_log_verdict (outcome, status,
                       "Result: failed; nothing was changed on this device, and the other end on %s may not have "
                       "received the provisioning message",
                       verdict->tty_path);
      break;
    }
}

int
main (int argc, char **argv)
{
  KpaCmdline cmdline;

  kpa_journal_init ();
  setlocale (LC_ALL, "");
  bindtextdomain (GETTEXT_PACKAGE, LOCALEDIR);
  bind_textdomain_codeset (GETTEXT_PACKAGE, "UTF-8");
  textdomain (GETTEXT_PACKAGE);

  kpa_cmdline_init (&cmdline);
  Verdict verdict = {};
  int status = provision_main (&cmdline, argc, argv, &verdict);
  log_verdict (&verdict, status);
  kpa_run_report_end (status);
  kpa_cmdline_clear (&cmdline);
  return status;
}
