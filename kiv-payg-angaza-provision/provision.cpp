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
#include "run-facts.h"
#include "run-lock.h"
#include "run-report.h"
#include "simulate-send.h"
#include "uart.h"

enum
{
  EXIT_STATUS_SUCCESS = 0,
  EXIT_STATUS_USAGE = 1,
  EXIT_STATUS_FAILURE = 2,
};

/* What main() needs to end the run. */
typedef struct
{
  const char *prog;   /* the program path, as the parser leaves it */
  gboolean version;   /* --version: no run, no closing line */
  gboolean line_open; /* the console's last line has no line end */
  KpaRunLock *lock;   /* held until the process ends */
} Program;

/* A failure that ends the run: "PROGRAM: TEXT" and a line end (none when
 * @line_end is FALSE) on the console with @console, the operator's text;
 * one err entry in the journal with @english, @outcome's MESSAGE_ID and the
 * run's error, which @error becomes (its English, domain and code).  Where
 * standard error is the journal's stream, the entry is the line. */
static int
fail_with (Program *program, int status, KpaOutcome outcome, const GError *error, const char *english,
           const char *console, gboolean line_end = TRUE)
{
  kpa_run_facts_set_error (error);
  if (outcome == KPA_OUTCOME_INTERRUPTED && kpa_interrupt_get_signal () != 0)
    kpa_run_facts_set_interrupted (kpa_interrupt_get_signal_name ());
  program->line_open = !line_end;
  if (!kpa_journal_owns_stderr ())
    g_printerr (line_end ? "%s: %s\n" : "%s: %s", program->prog, console);
  kpa_journal_send_outcome (outcome, english);
  return status;
}

/* The event of a failure with @error: the run made its own domain for a
 * signal, and for nothing else. */
static KpaOutcome
failure_outcome (const GError *error)
{
  return error->domain == KPA_PROVISION_ERROR ? KPA_OUTCOME_INTERRUPTED : KPA_OUTCOME_FAILED;
}

/* A failure whose text is @error's message alone. */
static int
fail (Program *program, int status, const GError *error, gboolean line_end = TRUE)
{
  return fail_with (program, status, failure_outcome (error), error, kpg_error_get_english (error), error->message,
                    line_end);
}

/* A failure shown as @msgid (translated), ": " and @error's message. */
static int
fail_prefixed (Program *program, int status, const char *msgid, const GError *error)
{
  g_autofree char *english = g_strdup_printf ("%s: %s", msgid, kpg_error_get_english (error));
  g_autofree char *console = g_strdup_printf ("%s: %s", _(msgid), error->message);
  return fail_with (program, status, failure_outcome (error), error, english, console);
}

/* What is known of the run from its start: the platform's identification
 * (read-only files), the mode the options ask for and its line.  Every
 * journal entry and the record carry them from here on. */
static void
note_start (const KpaCmdline *cmdline)
{
  g_autofree char *vendor = kpa_platform_read_identification ("sys_vendor");
  g_autofree char *product = kpa_platform_read_identification ("product_name");
  g_autofree char *bios_version = kpa_platform_read_identification ("bios_version");
  g_autofree char *serial = kpa_platform_read_identification ("product_serial");
  g_autofree char *uuid = kpa_platform_read_identification ("product_uuid");
  kpa_run_facts_set_platform (vendor, product, bios_version, serial, uuid);
  kpa_run_facts_set_fake_keystore (g_getenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV) != nullptr);

  if (cmdline == nullptr)
    return;
  KpaRunMode mode = kpa_cmdline_requested_mode (cmdline);
  kpa_run_facts_set_mode (mode);
  if (cmdline->tty_path != nullptr)
    kpa_run_facts_set_tty (cmdline->tty_path);
  for (int check = 0; check < KPA_PLATFORM_N_CHECKS; check++)
    kpa_run_facts_add_check (kpa_platform_check_to_str (static_cast<KpaPlatformCheck> (check)));
  if (cmdline->skip_sanity_check)
    kpa_run_facts_skip_checks ();
}

/* The record at --report's path is this run's before anything is touched:
 * a line that asked for a record gets no unit without one. */
static gboolean
begin_report (Program *program, const KpaCmdline *cmdline, int *status)
{
  if (cmdline->report_path == nullptr)
    return TRUE;

  g_autoptr(GError) error = nullptr;
  kpa_run_report_begin (cmdline->report_path);
  if (kpa_run_report_write_running (&error))
    return TRUE;
  *status = fail_prefixed (program, EXIT_STATUS_FAILURE, N_("Failed to write the run report"), error);
  return FALSE;
}

/* One run at a time on this machine, whatever started it (a second adapter,
 * a re-plug while a run waits): a second run touches nothing.  The
 * simulated station provisions the machine at the other end of its line,
 * and takes no lock here. */
static gboolean
take_lock (Program *program, const KpaCmdline *cmdline, int *status)
{
  if (kpa_cmdline_requested_mode (cmdline) == KPA_RUN_MODE_SIMULATED_STATION)
    return TRUE;

  g_autoptr(GError) error = nullptr;
  const char *line = cmdline->tty_path;
  if (line == nullptr && kpa_cmdline_requested_mode (cmdline) == KPA_RUN_MODE_STATION)
    line = KPA_UART_DEFAULT_TTY_PATH;
  program->lock = kpa_run_lock_acquire (kpa_run_facts_get ()->run_id.c_str (), line, &error);
  if (program->lock != nullptr)
    return TRUE;
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_BUSY))
    kpa_run_facts_set_busy ();
  *status = fail (program, EXIT_STATUS_FAILURE, error);
  return FALSE;
}

/* After a failed readiness check: a laptop that holds an identity already
 * (a finished one plugged again, most often, whose keys make the checks
 * fail) is told so, read-only. */
static void
look_up_provisioned (const KpaCmdline *cmdline)
{
  if (kpa_cmdline_requested_mode (cmdline) != KPA_RUN_MODE_SIMULATED_STATION)
    kpa_provision_look_up (cmdline->nvm_path);
}

/* Options, platform, EFI variables and readiness; the mode chosen.  FALSE
 * with *@status when the run ends here. */
static gboolean
prepare (Program *program, KpaCmdline *cmdline, int *status)
{
  g_autoptr(GError) error = nullptr;

  if (!begin_report (program, cmdline, status) || !take_lock (program, cmdline, status))
    return FALSE;
  kpa_build_log ();

  cmdline->fake_keystore = kpa_run_facts_get ()->fake_keystore;
  /* On a real machine this makes a run look successful while nothing
   * reaches the firmware. */
  if (cmdline->fake_keystore)
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING,
             "%s is set: UEFI variables and the data store key are kept in memory and lost at exit",
             KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);

  kpa_run_facts_reach (KPA_RUN_STEP_READINESS);
  kpa_platform_identify ();

  if (cmdline->simulate != nullptr)
    kpa_cmdline_use_demonstration_identity (cmdline);

  if (!kivpayg_efi_init (cmdline->fake_keystore ? KIVPAYG_EFI_INIT_FAKE : 0, &error))
    {
      *status = fail (program, EXIT_STATUS_FAILURE, error, FALSE);
      return FALSE;
    }

  /* A failed check is its own critical line. */
  if (!cmdline->skip_sanity_check && !kpa_platform_checks_run (kpa_run_facts_feed_check, nullptr))
    {
      look_up_provisioned (cmdline);
      *status = EXIT_STATUS_FAILURE;
      return FALSE;
    }

  if (!kpa_cmdline_choose_mode (cmdline, &error))
    {
      *status = fail (program, EXIT_STATUS_USAGE, error);
      return FALSE;
    }
  kpa_run_facts_set_mode (cmdline->mode);
  if (cmdline->tty_path != nullptr)
    kpa_run_facts_set_tty (cmdline->tty_path);
  /* The simulated station's identity is the other machine's. */
  if (cmdline->identity_given && cmdline->mode != KPA_RUN_MODE_SIMULATED_STATION)
    kpa_run_facts_set_payg_id_requested (cmdline->identity);
  return TRUE;
}

static int
run_simulated_station (Program *program, const KpaCmdline *cmdline)
{
  g_autoptr(GError) error = nullptr;

  gboolean sent = send_simulated_provisioning_message (cmdline->tty_path, kpa_interrupt_get_cancellable (), &error);
  kpa_run_facts_set_sent (sent, kpa_simulate_send_answers (), kpa_simulate_send_refusal ());
  if (!sent)
    return fail (program, EXIT_STATUS_FAILURE, error);
  return EXIT_STATUS_SUCCESS;
}

/* Station, command-line and demonstration provisioning (or --finish's
 * lookup), then the completion steps: capsule removal, key enrollment,
 * platform key check. */
static int
run_provisioning (Program *program, const KpaCmdline *cmdline)
{
  g_autoptr(GError) error = nullptr;
  KpaRunInputs inputs;

  kpa_run_inputs_from_cmdline (&inputs, cmdline);
  inputs.cancellable = kpa_interrupt_get_cancellable ();
  if (cmdline->mode == KPA_RUN_MODE_FINISH)
    {
      /* Only a device that is provisioned already gets the completion
       * steps; nothing is written before them. */
      if (!kpa_provision_find_provisioned (&inputs, &error))
        return fail (program, EXIT_STATUS_FAILURE, error);
    }
  else if (!run (&inputs, &error))
    {
      if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
        return fail (program, EXIT_STATUS_FAILURE, error);
      return fail_prefixed (program, EXIT_STATUS_FAILURE, N_("Angaza provisioning failed"), error);
    }

  if (!kpa_provision_complete (&inputs, &error))
    {
      if (g_error_matches (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
        return fail (program, EXIT_STATUS_FAILURE, error);
      /* The step's critical line was the failure. */
      return EXIT_STATUS_FAILURE;
    }
  return EXIT_STATUS_SUCCESS;
}

static int
provision_main (Program *program, KpaCmdline *cmdline, int argc, char **argv)
{
  g_autoptr(GError) error = nullptr;

  program->prog = argv[0];
  if (!kpa_cmdline_parse (cmdline, &argc, &argv, &error))
    {
      note_start (nullptr);
      g_autoptr(GError) usage = nullptr;
      kpg_error_set_l10n (&usage, error->domain, error->code, "Option parsing failed: %s", error->message);
      return fail (program, EXIT_STATUS_USAGE, usage);
    }
  program->prog = argv[0];

  if (cmdline->version)
    {
      program->version = TRUE;
      std::printf ("%s\n", KPA_TOOL_VERSION);
      return EXIT_STATUS_SUCCESS;
    }

  note_start (cmdline);
  int status = EXIT_STATUS_FAILURE;
  if (!prepare (program, cmdline, &status))
    return status;

  /* From here on every mode may wait (for the station, the line, the
   * enrollment script): a signal stops it in order. */
  kpa_interrupt_watch ();
  if (cmdline->mode == KPA_RUN_MODE_SIMULATED_STATION)
    return run_simulated_station (program, cmdline);
  return run_provisioning (program, cmdline);
}

/* The closing line of a device that holds an identity and did not
 * complete: what the failure left it with says what to do. */
static void
log_incomplete (const KpaRunFacts *f, guint32 payg_id)
{
  if (f->verdict == KPA_VERDICT_INCOMPLETE_UNANSWERED)
    kpa_log_verdict (f->verdict,
                     "Result: failed; hold this device: it is provisioned (PAYG ID %u) but not complete, and the "
                     "station was not answered: reconcile PAYG ID %u with the station's records, fix the cause and "
                     "run again with --finish",
                     payg_id, payg_id);
  else if (f->enrollment.has_value () && f->platform_key == KPA_PLATFORM_KEY_ENROLLED)
    kpa_log_verdict (f->verdict,
                     "Result: failed; this device is provisioned (PAYG ID %u) and a platform key is enrolled, but "
                     "the enrollment script failed: the keys are in place; check the script's log before the unit "
                     "leaves, and do not reset its Secure Boot keys",
                     payg_id);
  else
    kpa_log_verdict (f->verdict,
                     "Result: failed; this device is provisioned (PAYG ID %u) but not complete: fix the cause and "
                     "run again with --finish",
                     payg_id);
}

/* The run's closing line: what the operator needs to know of the device,
 * rendered from the verdict and the facts alone. */
static void
log_closing_line (const KpaRunFacts *f)
{
  guint32 payg_id = f->payg_id.value_or (0);
  const char *tty = f->tty_path ? f->tty_path->c_str () : "";

  switch (f->verdict)
    {
    case KPA_VERDICT_NONE:
    case KPA_VERDICT_LAST:
      break;
    case KPA_VERDICT_COMPLETE:
      kpa_log_verdict (f->verdict, "Result: this device is provisioned with PAYG ID %u and complete", payg_id);
      break;
    case KPA_VERDICT_COMPLETE_UNANSWERED:
      /* A station that got no answer has not counted this unit and may hand
       * its identity out again: the unit does not leave before the line has
       * reconciled it. */
      kpa_log_verdict (f->verdict,
                       "Result: hold this device: it is provisioned with PAYG ID %u and complete, but the station "
                       "was not answered: reconcile PAYG ID %u with the station's records before the next unit",
                       payg_id, payg_id);
      break;
    case KPA_VERDICT_INCOMPLETE:
    case KPA_VERDICT_INCOMPLETE_UNANSWERED:
      log_incomplete (f, payg_id);
      break;
    case KPA_VERDICT_ALREADY_COMPLETE:
      kpa_log_verdict (f->verdict,
                       "Result: this device was provisioned before this run with PAYG ID %u and a platform key is "
                       "enrolled: it is complete; do not reset its Secure Boot keys. Nothing was changed",
                       payg_id);
      break;
    case KPA_VERDICT_ALREADY_PROVISIONED:
      kpa_log_verdict (f->verdict,
                       "Result: failed; this device was provisioned before this run (PAYG ID %u) and nothing was "
                       "changed; no platform key is enrolled, so it is not complete: run again with --finish",
                       payg_id);
      break;
    case KPA_VERDICT_UNCHANGED:
      kpa_log_verdict (f->verdict, "Result: failed; nothing was changed on this device");
      break;
    case KPA_VERDICT_NOT_PROVISIONED:
      /* Which a flush that failed as it committed cannot tell: the next
       * run can. */
      kpa_log_verdict (f->verdict, "Result: failed; this device was not provisioned: fix the cause and run again");
      break;
    case KPA_VERDICT_BUSY:
      kpa_log_verdict (f->verdict,
                       "Result: failed; another provisioning run holds this device, and this one changed nothing: "
                       "wait for that run's result");
      break;
    case KPA_VERDICT_SENT:
      if (f->refusal.has_value ())
        kpa_log_verdict (f->verdict,
                         "Result: the provisioning message for PAYG ID %u was sent on %s; the other end refused it: "
                         "%s",
                         KPA_DEMONSTRATION_PAYG_ID, tty, f->refusal->c_str ());
      else if (f->answers > 0)
        kpa_log_verdict (f->verdict,
                         "Result: the provisioning message for PAYG ID %u was sent on %s; the other end answered "
                         "without refusing it",
                         KPA_DEMONSTRATION_PAYG_ID, tty);
      else
        kpa_log_verdict (f->verdict,
                         "Result: the provisioning message for PAYG ID %u was sent on %s; no answer came back",
                         KPA_DEMONSTRATION_PAYG_ID, tty);
      break;
    case KPA_VERDICT_NOT_SENT:
      kpa_log_verdict (f->verdict,
                       "Result: failed; nothing was changed on this device, and the other end on %s may not have "
                       "received the provisioning message",
                       tty);
      break;
    }
}

/* The run ends: its verdict, decided once from its facts, on the console,
 * in the journal and in the record. */
static void
end_run (Program *program, int status)
{
  if (program->version)
    return;
  kpa_run_facts_decide (status);

  /* The failure that could not be opened has no line end of its own. */
  if (program->line_open && !kpa_journal_owns_stderr ())
    g_printerr ("\n");
  log_closing_line (kpa_run_facts_get ());
  kpa_run_report_end ();
  g_clear_pointer (&program->lock, kpa_run_lock_release);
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
  kpa_run_facts_begin ();

  kpa_cmdline_init (&cmdline);
  Program program = {};
  int status = provision_main (&program, &cmdline, argc, argv);
  end_run (&program, status);
  kpa_cmdline_clear (&cmdline);
  return status;
}
