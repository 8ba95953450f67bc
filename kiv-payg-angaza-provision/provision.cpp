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

/* A signal stopped the program (interrupt.h): the run report notes it,
 * with @error as the run's error.  The one place that tells the report. */
static void
note_interruption (const GError *error)
{
  kpa_run_report_set_gerror (error);
  kpa_run_report_set_interrupted (kpa_interrupt_get_signal_name ());
}

/* The end of a run that failed with @message: "PROGRAM: MESSAGE" and a line
 * end (none when @line_end is FALSE) on standard error, an err entry in the
 * journal with @outcome, and @report_error as the report's error (its
 * English, domain and code). */
static int
exit_failure (const char *prog, int status, KpaOutcome outcome, const char *message, const GError *report_error,
              gboolean line_end = TRUE)
{
  g_printerr (line_end ? "%s: %s\n" : "%s: %s", prog, message);
  kpa_journal_send_outcome (outcome, status, message);
  if (outcome == KPA_OUTCOME_INTERRUPTED)
    note_interruption (report_error);
  else
    kpa_run_report_set_gerror (report_error);
  return status;
}

/* The failure line of a device that a signal left provisioned but not
 * completed. */
static int
interrupted_provisioned (const char *prog)
{
  g_autoptr(GError) error = nullptr;
  kpg_error_set_l10n (&error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED,
                      "Interrupted by %s after the device was provisioned; run again with --finish to complete it",
                      kpa_interrupt_get_signal_name ());
  return exit_failure (prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_INTERRUPTED, error->message, error);
}

static int
provision_main (KpaCmdline *cmdline, int argc, char **argv)
{
  g_autoptr(GError) error = nullptr;

  if (!kpa_cmdline_parse (cmdline, &argc, &argv, &error))
    {
      g_autoptr(GError) usage = nullptr;
      kpg_error_set_l10n (&usage, error->domain, error->code, "Option parsing failed: %s", error->message);
      return exit_failure (argv[0], EXIT_STATUS_USAGE, KPA_OUTCOME_FAILED, usage->message, usage);
    }
  const char *prog = argv[0];

  if (cmdline->version)
    {
      std::printf ("%s\n", KPA_TOOL_VERSION);
      return EXIT_STATUS_SUCCESS;
    }

  /* Every journal entry from here on carries the serial number. */
  g_autofree char *serial = kpa_platform_read_identification ("product_serial");
  kpa_journal_set_product_serial (serial);

  /* A line that asked for a record gets no unit without one: the record at
   * the path is this run's before anything is touched. */
  if (cmdline->report_path != nullptr && !kpa_run_report_feed_begin (cmdline, &error))
    {
      g_autofree char *message = g_strdup_printf ("%s: %s", _("Failed to write the run report"), error->message);
      return exit_failure (prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_FAILED, message, error);
    }
  kpa_build_log ();

  cmdline->fake_keystore = g_getenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV) != nullptr;
  /* On a real machine this makes a run look successful while nothing
   * reaches the firmware. */
  if (cmdline->fake_keystore)
    g_warning (_("%s is set: UEFI variables and the data store key are kept in memory and lost at exit"),
               KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);

  kpa_platform_identify ();

  if (cmdline->simulate != nullptr)
    kpa_cmdline_use_demonstration_identity (cmdline);

  if (!kivpayg_efi_init (cmdline->fake_keystore ? KIVPAYG_EFI_INIT_FAKE : 0, &error))
    return exit_failure (prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_FAILED, error->message, error, FALSE);

  if (cmdline->skip_sanity_check)
    kpa_run_report_skip_checks ();
  else if (!kpa_platform_checks_run (kpa_run_report_feed_check, nullptr))
    return EXIT_STATUS_FAILURE;

  if (!kpa_cmdline_choose_mode (cmdline, &error))
    return exit_failure (prog, EXIT_STATUS_USAGE, KPA_OUTCOME_FAILED, error->message, error);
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
      if (!send_simulated_provisioning_message (cmdline->tty_path, kpa_interrupt_get_cancellable (), &error))
        {
          KpaOutcome outcome =
              g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? KPA_OUTCOME_INTERRUPTED : KPA_OUTCOME_FAILED;
          return exit_failure (prog, EXIT_STATUS_FAILURE, outcome, error->message, error);
        }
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
        return exit_failure (prog, EXIT_STATUS_FAILURE, KPA_OUTCOME_FAILED, error->message, error);
    }
  else if (!run (&inputs, &error))
    {
      if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
        return interrupted_provisioned (prog);
      g_autofree char *message = g_strdup_printf ("%s: %s", _("Angaza provisioning failed"), error->message);
      KpaOutcome outcome = KPA_OUTCOME_FAILED;
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY))
        outcome = KPA_OUTCOME_ALREADY_PROVISIONED;
      else if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED))
        outcome = KPA_OUTCOME_INTERRUPTED;
      return exit_failure (prog, EXIT_STATUS_FAILURE, outcome, message, error);
    }
  if (!kpa_provision_complete (&inputs, &error))
    {
      if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
        return interrupted_provisioned (prog);
      /* The failed step's critical line is the program's last word. */
      return EXIT_STATUS_FAILURE;
    }
  kpa_journal_send_outcome (KPA_OUTCOME_COMPLETED, EXIT_STATUS_SUCCESS, "Provisioning run completed");
  return EXIT_STATUS_SUCCESS;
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
  int status = provision_main (&cmdline, argc, argv);
  kpa_run_report_end (status);
  kpa_cmdline_clear (&cmdline);
  return status;
}
